"""A ceiling, set by the maker, on the disk that stored reports take.

Junk goes first: when an upload would take the store past its ceiling, the
oldest unreadable reports (bodies that are no report, reports the reader
refused) are removed, file and index rows (every arrival of an identical
body shares one file), until the upload fits. Readable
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
    size = text.strip().upper().removesuffix("B").removesuffix("I")
    factor = units.get(size[-1:], 1)
    number = size[:-1] if size[-1:] in units else size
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
        StoreFull when even without junk it would pass the ceiling. Without
        the database nothing can be told junk: the upload is let through (a
        refused upload is a lost report), and the ceiling holds again once
        the database is back."""
        with self.lock:
            if self.counted is None or time.monotonic() - self.counted > RECOUNT_SECONDS:
                self.used = used_bytes(self.folder)
                self.counted = time.monotonic()
            if self.used + size > self.ceiling:
                try:
                    self._remove_junk(self.used + size - self.ceiling)
                except Exception as e:  # noqa: BLE001 - only the database's own state is let through
                    if not self.index.is_transient(e):
                        raise
                    self.log("no room made under the store's ceiling, the index is away: %s" % e)
                    self.used += size
                    return
            if self.used + size > self.ceiling:
                raise StoreFull("the report store is full: %d bytes of readable reports and a ceiling of %d bytes"
                                % (self.used, self.ceiling))
            self.used += size

    def _remove_junk(self, needed):
        """Removes the oldest files that hold only unreadable reports, and
        their rows, until `needed` bytes are free or none is left."""
        freed = 0
        while freed < needed:
            junk = self.index.oldest_junk(BATCH)
            if not junk:
                break
            removed = []
            for stored in junk:
                if freed >= needed:
                    break
                if report_files.is_stored_name(stored):
                    path = os.path.join(self.folder, stored)
                    try:
                        size = os.stat(path).st_size
                        os.unlink(path)
                        freed += size
                        self.used -= size
                    except FileNotFoundError:
                        pass  # removed already: its rows go too
                removed.append(stored)
            self.index.remove(removed)
        if freed:
            self.log("%d bytes of unreadable reports removed to stay under the store's ceiling" % freed)
