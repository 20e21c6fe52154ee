"""A ceiling, set by the maker, on the disk that stored reports take.

Junk goes first: when an upload would take the store past its ceiling, the
oldest unreadable reports (bodies that are no report, reports the reader
refused) are removed, file and index row, until the upload fits. Readable
reports are never removed: when the store is full of them the upload is
refused (507), and the maker has to raise the ceiling or clear the store.

The bytes in use are counted once at start and kept up to date as reports
come and go; another server sharing the folder changes them behind this
one's back, so the folder is counted again every RECOUNT_SECONDS.
"""

import os
import threading
import time

import report_files

RECOUNT_SECONDS = 60
BATCH = 100


class StoreFull(Exception):
    """An upload that does not fit under the ceiling, with the junk removed."""


def parse_size(text):
    """Bytes from "500M", "20G", "1T" or a plain number of bytes."""
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
    text = text.strip().upper().removesuffix("B").removesuffix("I")
    factor = units.get(text[-1:], 1)
    number = text[:-1] if text[-1:] in units else text
    if not number.isdigit() or int(number) == 0:
        raise ValueError("a size is a positive whole number with K, M, G or T after it: %r" % text)
    return int(number) * factor


def used_bytes(folder):
    """Bytes of every file in `folder`, temporaries of uploads in progress included."""
    total = 0
    with os.scandir(folder) as entries:
        for entry in entries:
            try:
                if entry.is_file(follow_symlinks=False):
                    total += entry.stat(follow_symlinks=False).st_size
            except FileNotFoundError:
                pass  # removed meanwhile, by another server
    return total


class StoreQuota:
    def __init__(self, folder, index, ceiling, log):
        self.folder = folder
        self.index = index
        self.ceiling = ceiling
        self.log = log
        self.lock = threading.Lock()
        self.used = 0
        self.counted = None

    def reserve(self, size):
        """Makes room for a body of `size` bytes about to be stored; raises
        StoreFull when even without junk it would pass the ceiling."""
        with self.lock:
            if self.counted is None or time.monotonic() - self.counted > RECOUNT_SECONDS:
                self.used = used_bytes(self.folder)
                self.counted = time.monotonic()
            if self.used + size > self.ceiling:
                self.used -= self._remove_junk(self.used + size - self.ceiling)
            if self.used + size > self.ceiling:
                raise StoreFull("the report store is full: %d bytes of readable reports and a ceiling of %d bytes"
                                % (self.used, self.ceiling))
            self.used += size

    def _remove_junk(self, needed):
        """Removes the oldest unreadable reports until `needed` bytes are
        free or none is left; the bytes freed."""
        freed = 0
        while freed < needed:
            junk = self.index.oldest_unreadable(BATCH)
            if not junk:
                break
            removed = []
            for report_id, name in junk:
                if freed >= needed:
                    break
                if report_files.is_stored_name(name):
                    path = os.path.join(self.folder, name)
                    try:
                        freed += os.stat(path).st_size
                        os.unlink(path)
                    except FileNotFoundError:
                        pass  # removed already: its row goes too
                removed.append(report_id)
            self.index.remove(removed)
        if freed:
            self.log("%d bytes of unreadable reports removed to stay under the store's ceiling" % freed)
        return freed
