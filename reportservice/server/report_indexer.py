"""Recording uploads in the index, and reading them from its queue.

An upload is stored atomically and gets its row in the index at once, in
one transaction, before the client hears that it was taken; so every stored
report has exactly one row. A body that arrived before (the same bytes, by
SHA-256) is not stored again: the new row names the file that holds it, so
every arrival still counts in its group.

Reading and symbolizing a report (the report reader, which runs addr2line)
takes far longer, so worker threads, in this server and in any number of
reader processes (report_readers.py) on any machine that reaches the
database and the store folder, take rows from the index's queue in batches
(Index.claim) and fill in each row's group. A claim lasts CLAIM_SECONDS and
its holder renews it while it reads; a reader that is killed, or its
machine, stops renewing, and the row is taken again when the claim runs
out. A lease rather than a row lock held by the reading transaction: the
attempt must be counted in a transaction that outlives the reader, SQLite
has no row locks, and no connection stays in a transaction for the minutes
a reading may take.

Each taking counts an attempt in the row. A reading that ends for a cause
outside the report (report_reading.read_again: a signal from outside, the
wall-clock backstop) gives the row back with its cause; a report that ended
READ_ATTEMPTS readings without a verdict, in any readers, across restarts,
is filed as unreadable with the reason "reader failed: <last cause> (N
times)" and taken no more. A database that fails while a verdict is
recorded is waited for, never a verdict itself.

An upload stored while the database is away is answered all the same; a
background step adds its row once the database is back, and fills in the
body hashes of rows from before they were kept. Reports whose builds had no
symbols are read again once the store has them: at start-up, and on request
(read_again: the page's button, SIGHUP), so that their groups merge with
the named ones.
"""

import hashlib
import os
import socket
import sys
import threading
import time
import uuid

import report_files
import report_reading
import symbol_builds

BATCH = 16
WORKERS = 3
# An idle worker looks for work in the queue this often; an upload to its
# own server wakes it at once.
IDLE_SECONDS = 1.0
# How long a claim on a report lasts unless renewed (every third of it): a
# killed reader's reports wait this long before another reader takes them.
CLAIM_SECONDS = 30
# The background step: rows of uploads stored while the database was away,
# body hashes of older rows (HASHES_PER_STEP at a time).
UPKEEP_SECONDS = 3
HASHES_PER_STEP = 200
# Waits between tries of a verdict that the database did not take.
RECORD_RETRY_SECONDS = 1
# Readings of a report that may end without a verdict (a reader killed, held
# up past its backstop): then the report is filed as unreadable.
READ_ATTEMPTS = 3
LOST_READER = "its reader process ended before filing it"


def received_time(name):
    """When a stored report arrived: from its name, else now."""
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.strptime(name[:16], "%Y%m%dT%H%M%SZ"))
    except ValueError:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())


def log(text):
    print("report server: " + text, file=sys.stderr, flush=True)


class Indexer:
    def __init__(self, index, folder, reader, symbols, memory=report_reading.READER_MEMORY, workers=WORKERS,
                 batch=BATCH, claim_seconds=CLAIM_SECONDS, quota=None):
        self.index = index
        self.quota = quota  # a store_quota.StoreQuota, or None: no ceiling
        self.folder = folder
        self.reader = reader
        self.symbols = symbols
        self.store_of_symbols = symbol_builds.SymbolStore(symbols)
        self.memory = memory
        self.workers = workers
        self.batch = batch
        self.claim_seconds = claim_seconds
        # Who holds a claim: unique across machines, processes and restarts.
        self.owner = "%s:%d:%s" % (socket.gethostname(), os.getpid(), uuid.uuid4().hex[:12])
        self.work = threading.Event()
        self.unrecorded = {}  # name -> add()'s arguments, of uploads stored while the database was away
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = []

    def catch_up(self):
        """Brings the index to the newest schema and up to the folder: files
        whose server stopped between storing and recording them get their row;
        reports whose symbols have been filed since are read again."""
        self.index.migrate()
        report_files.remove_stale_temporaries(self.folder)
        known = self.index.files()
        for name in report_files.stored_names(self.folder):
            if name not in known:
                self.index.add(name, received_time(name), report_files.kind_of_name(name), self._hash(name))
        self.read_again()

    def read_again(self):
        """Marks for reading again every report that lacked symbols for a build
        the store has now; returns how many."""
        marked = 0
        for module, time_stamp in self.index.missing_builds():
            if self.store_of_symbols.filed(module, time_stamp):
                marked += self.index.read_again(module, time_stamp)
        self.work.set()
        return marked

    def store(self, body):
        """Stores and records an upload; the name of its row. A body stored
        before is not stored again. Without the database the body gets a
        file of its own, and its row follows when the database is back
        (upkeep), or at the next start. Raises store_quota.StoreFull when a
        new file does not fit under the store's ceiling."""
        digest = hashlib.sha256(body).hexdigest()
        try:
            stored = self.index.stored_body(digest)
        except Exception as e:  # noqa: BLE001 - the database is away: stored as a file of its own
            log("looking for an equal body failed: %s" % e)
            stored = None
        if stored and os.path.isfile(os.path.join(self.folder, stored)):
            name = report_files.new_name(report_files.kind_of(body))
        else:
            if self.quota is not None:
                self.quota.reserve(len(body))
            name, stored = report_files.store(self.folder, body), None
        try:
            self.index.add(name, received_time(name), report_files.kind_of_name(name), digest, stored)
        except Exception as e:  # noqa: BLE001 - the file is safe: upkeep or the next start records it
            if stored is not None:  # an arrival without a file of its own would be lost with this process
                name = report_files.store(self.folder, body)
            log("%s stored but not recorded yet: %s" % (name, e))
            with self.lock:
                self.unrecorded[name] = (received_time(name), report_files.kind_of_name(name), digest, None)
            return name
        self.work.set()
        return name

    def start(self):
        self.stopping.clear()
        self.work.set()
        targets = [self._run] * self.workers + [self._upkeep] + ([self._renew] if self.workers else [])
        self.threads = [threading.Thread(target=target, daemon=True) for target in targets]
        for thread in self.threads:
            thread.start()

    def begin_stop(self):
        """Tells the workers to end: a reader run ends at once, its reports
        stay to be read."""
        self.stopping.set()
        self.work.set()

    def stop(self):
        """Ends the workers; a report being read stays to be read."""
        self.begin_stop()
        for thread in self.threads:
            thread.join(60)
        self.threads = []

    def wait_until_read(self, seconds):
        """Whether every row of the index was read within `seconds`."""
        deadline = time.monotonic() + seconds
        while self.index.unread(1):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def read(self, names):
        """Reads and records the stored files `names` outside the queue."""
        results = report_reading.read_reports(self.reader, self.symbols, [os.path.join(self.folder, n) for n in names],
                                              self.memory, self.stopping)
        for name, parsed in zip(names, results):
            if parsed.get("again"):
                log("%s to be read again: %s" % (name, parsed["error"]))
            else:
                self.record(name, parsed)

    def read_claimed(self, claims):
        """Reads the claimed reports (index.Claim) and records each; one whose
        reading ended for a cause outside it is given back, or, at its last
        attempt, filed as failed."""
        results = report_reading.read_reports(self.reader, self.symbols,
                                              [os.path.join(self.folder, c.body) for c in claims], self.memory,
                                              self.stopping)
        for claim, parsed in zip(claims, results):
            if not parsed.get("again"):
                self.record(claim.file, parsed)
                continue
            try:
                if claim.attempts < READ_ATTEMPTS:
                    self.index.release(claim.file, self.owner, parsed["error"])
                    log("%s to be read again: %s" % (claim.file, parsed["error"]))
                    self.work.set()
                else:
                    self.file_failed(claim.file, parsed["error"], claim.attempts)
            except Exception as e:  # noqa: BLE001 - its claim runs out, and the report is met again
                log("%s left to its claim's end: %s" % (claim.file, e))

    def file_failed(self, name, cause, attempts):
        """Files a report whose readings all ended without a verdict."""
        summary = report_reading.unreadable("reader failed: %s (%d times)" % (cause or LOST_READER, attempts))
        self._set_summary(name, summary)

    def record(self, name, parsed):
        """Records one report; one that the index refuses is filed as
        unreadable with the reason. A database that fails as a whole is
        waited for (while the server runs)."""
        try:
            summary = report_reading.summarize(parsed, self.store_of_symbols)
            self._set_summary(name, summary)
            return
        except Exception as e:  # noqa: BLE001 - whatever the report holds, it must not stop the rest
            if self.index.is_transient(e):
                log("%s not recorded, to be read again: %s" % (name, e))
                return
            summary = report_reading.unreadable("the report could not be indexed: %s" % e)
        try:
            self._set_summary(name, summary)
        except Exception as e:  # noqa: BLE001 - left to be read again
            log("%s not recorded, to be read again: %s" % (name, e))

    def _set_summary(self, name, summary):
        """Index.set_summary, tried again while the database is away, until it
        takes it or the server stops (the claim then runs out, and the
        report is read again)."""
        while True:
            try:
                self.index.set_summary(name, summary, report_reading.group_key(summary["signature"]))
                return
            except Exception as e:  # noqa: BLE001 - only the database's state is waited for
                if not self.index.is_transient(e) or self.stopping.is_set():
                    raise
                log("%s not recorded yet, trying again: %s" % (name, e))
                self.stopping.wait(RECORD_RETRY_SECONDS)

    def upkeep(self):
        """One background step: rows for the uploads stored while the database
        was away, then body hashes for up to HASHES_PER_STEP older rows."""
        with self.lock:
            waiting = dict(self.unrecorded)
        for name, row in sorted(waiting.items()):
            self.index.add(name, *row)
            with self.lock:
                self.unrecorded.pop(name, None)
            log("%s recorded" % name)
            self.work.set()
        for name in self.index.unhashed(HASHES_PER_STEP):
            self.index.set_hash(name, self._hash(name))

    def _hash(self, name):
        """The SHA-256 of a stored file; "" (matching no body) when it is gone."""
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return hashlib.sha256(f.read()).hexdigest()
        except FileNotFoundError:
            return ""

    def _upkeep(self):
        while not self.stopping.wait(UPKEEP_SECONDS):
            try:
                self.upkeep()
            except Exception as e:  # noqa: BLE001 - the database is still away: the next step tries again
                log("background step failed: %s" % e)

    def _renew(self):
        while not self.stopping.wait(self.claim_seconds / 3):
            try:
                self.index.renew(self.owner, self.claim_seconds)
            except Exception as e:  # noqa: BLE001 - claims that run out are taken again
                log("renewing claims failed: %s" % e)

    def _run(self):
        while not self.stopping.is_set():
            try:
                claims = self.index.claim(self.batch, self.claim_seconds, self.owner, LOST_READER, READ_ATTEMPTS)
            except Exception as e:  # noqa: BLE001 - a database hiccup must not end the worker
                log("taking reports to read failed: %s" % e)
                self.stopping.wait(1)
                continue
            if not claims:
                self.work.wait(IDLE_SECONDS)
                self.work.clear()
                continue
            for claim in claims:
                if claim.exhausted:
                    self._file(claim)
            to_read = [c for c in claims if not c.exhausted]
            try:
                if to_read:
                    self.read_claimed(to_read)
            except report_reading.ReaderStopped:
                for claim in to_read:  # the server stops: not the report's attempt
                    try:
                        self.index.release(claim.file, self.owner, counted=False)
                    except Exception as e:  # noqa: BLE001 - its claim runs out instead
                        log("%s not given back: %s" % (claim.file, e))
                return
            except Exception as e:  # noqa: BLE001 - a database hiccup must not end the worker
                log("reading reports failed: %s" % e)
                self.stopping.wait(1)

    def _file(self, claim):
        try:
            self.file_failed(claim.file, claim.cause, claim.attempts)
        except Exception as e:  # noqa: BLE001 - its claim runs out and it is met again
            log("%s not filed: %s" % (claim.file, e))
