#!/usr/bin/env python3
"""The reading queue: reader processes (report_readers.py) beside a server
that only takes uploads share one PostgreSQL queue, each report read once;
a reader killed mid-report leaves it to another, and a report that outlives
three of them is filed as "reader failed" and taken no more; a database
outage loses no upload and needs no restart; identical bodies are stored
once and counted at each arrival.
"""

import json
import os
import signal
import subprocess
import sys
import time
import unittest

import view_fixture as fx
from report_writer import Crash
from view_case import AV, BACKENDS, ViewCase

import report_index  # noqa: E402 (reportservice/server, on the path through view_fixture)
import report_indexer

NAMED = "EXCEPTION_ACCESS_VIOLATION in sample_parse_header"
# Claims of the readers here: a killed one's report waits this long.
CLAIM_SECONDS = 2
WAIT_SECONDS = 120


def stand_in(folder, name, hangs=False):
    """A report reader that notes the stored files of each run in its notes
    file (one line a run), then hangs, or waits half a second (so that the
    other reader finds work meanwhile) and runs the real reader."""
    notes = os.path.join(folder, name + ".notes")
    script = os.path.join(folder, name)
    with open(script, "w") as f:
        f.write("#!%s\nimport os, sys, time\n"
                "files = [os.path.basename(a) for a in sys.argv[1:] if os.path.basename(os.path.dirname(a)) =="
                " 'reports']\n"
                "with open(%r, 'a') as f:\n    f.write(' '.join(files) + '\\n')\n"
                "time.sleep(600 if %r else 0.5)\n"
                "os.execv(%r, [%r] + sys.argv[1:])\n" % (sys.executable, notes, hangs, fx.READER, fx.READER))
    os.chmod(script, 0o755)
    return script, notes


def noted(notes):
    """Every file a stand-in was given, once per run that was given it."""
    try:
        with open(notes) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def wait_for(condition, what, seconds=WAIT_SECONDS):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("%s within %d s" % (what, seconds))
        time.sleep(0.1)


class ReaderProcess:
    """report_readers.py in a session of its own (its reader runs in it too)."""

    def __init__(self, case, store, database, reader, *options):
        self.output = os.path.join(store, "readers-%d.log" % time.monotonic_ns())
        command = [sys.executable, os.path.join(fx.ENV["CRASH_VIEW_SERVER_DIR"], "report_readers.py"),
                   "--store", store, "--database", database, "--reader", reader, "--symbols", case.symbols,
                   "--claim-seconds", str(CLAIM_SECONDS), *options]
        with open(self.output, "w") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        case.addCleanup(self.kill)
        wait_for(lambda: "reading as" in self.log() or self.process.poll() is not None, "the readers start", 60)
        case.assertIsNone(self.process.poll(), self.log())

    def log(self):
        with open(self.output) as f:
            return f.read()

    def kill(self):
        """SIGKILL to the readers and their report reader, as a machine's end."""
        fx.kill_group(self.process)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(30)


class QueueTest(ViewCase):
    def crash(self, line, detailed=False):
        offsets = [self.offsets[f] + 3 for f in ("sample_parse_header", "sample_read_block")]
        return Crash(AV, [(fx.SAMPLE_MODULE, self.stamp, 0x400000, offsets)], trace=[line], detailed=detailed).body()

    def rows(self, index):
        """{trace line or file: (readable, error, attempts)} of every row."""
        with index.transaction() as c:
            rows = c.execute("SELECT file, readable, error, details, attempts FROM reports").fetchall()
        return {json.loads(details)["trace"][0] if readable else file: (readable, report_index.as_text(error), attempts)
                for file, readable, error, details, attempts in rows}

    def test_two_reader_processes_share_the_queue_and_read_each_report_once(self):
        store = fx.fresh_folder("two-readers")
        database = self.database("postgresql", store)
        intake = self.server(store, database=database, workers=0)
        readers = [stand_in(store, name) for name in ("first", "second")]
        processes = [ReaderProcess(self, store, database, reader, "--workers", "2", "--batch", "1")
                     for reader, _ in readers]
        lines = ["report %d" % n for n in range(10)]
        for line in lines:
            self.assertEqual(fx.upload(intake.port, self.certificate[0], self.crash(line)), 200)
        self.assert_all_read(intake)
        given = [noted(notes) for _, notes in readers]
        print("reports read by each reader: %s" % [len(files) for files in given], flush=True)
        self.assertTrue(all(given), "both readers read reports: %s" % given)
        self.assertEqual(sorted(given[0] + given[1]), sorted(intake.index.files()), "each report read once")
        self.assertEqual(self.rows(intake.index), {line: (1, None, 0) for line in lines})
        self.assertEqual(self.groups(intake), {NAMED: len(lines)})
        self.assertEqual([p.stop() for p in processes], [0, 0])

    def test_a_killed_reader_leaves_its_report_and_three_kills_fail_it(self):
        store = fx.fresh_folder("killed-readers")
        database = self.database("postgresql", store)
        intake = self.server(store, database=database, workers=0)
        hanging, hanging_notes = stand_in(store, "hanging", hangs=True)
        reading, reading_notes = stand_in(store, "reading")

        self.assertEqual(fx.upload(intake.port, self.certificate[0], self.crash("killed once")), 200)
        first = ReaderProcess(self, store, database, hanging)
        wait_for(lambda: len(noted(hanging_notes)) == 1, "the report is taken")
        first.kill()
        other = ReaderProcess(self, store, database, reading)
        self.assert_all_read(intake)
        self.assertEqual(noted(reading_notes), noted(hanging_notes), "the other reader took it")
        self.assertEqual(self.rows(intake.index), {"killed once": (1, None, 0)})
        self.assertEqual(other.stop(), 0)

        self.assertEqual(fx.upload(intake.port, self.certificate[0], self.crash("killed thrice")), 200)
        for kill in range(1, 4):
            reader = ReaderProcess(self, store, database, hanging)
            wait_for(lambda: len(noted(hanging_notes)) == 1 + kill, "the report is taken again")
            reader.kill()
        last = ReaderProcess(self, store, database, reading)
        self.assert_all_read(intake)
        failed = [row for line, row in self.rows(intake.index).items() if line != "killed once"]
        self.assertEqual(failed, [(0, "reader failed: %s (3 times)" % report_indexer.LOST_READER, 0)])
        time.sleep(2 * CLAIM_SECONDS)
        self.assertEqual(len(noted(reading_notes)), 1, "a failed report is taken no more")
        self.assertEqual(intake.index.count(unread_only=True), 0)
        self.assertEqual(last.stop(), 0)

    def test_an_upload_during_a_database_outage_is_indexed_once_it_is_back(self):
        store = fx.fresh_folder("outage")
        postgres = fx.PostgresServer(os.path.join(fx.WORK, "postgres-outage"))
        self.addCleanup(postgres.log.close)
        self.addCleanup(postgres.stop)
        database = postgres("outage")
        server = self.server(store, database=database)
        self.upload_all(server, [self.crash("before")])
        postgres.stop()
        self.assertEqual(fx.upload(server.port, self.certificate[0], self.crash("during")), 200)
        self.assertEqual(len(os.listdir(os.path.join(store, "reports"))), 2, "stored at once")
        postgres.start()
        checking = report_index.Index(database)
        self.addCleanup(checking.close)
        wait_for(lambda: checking.count() == 2 and not checking.unread(1), "indexed after the outage", 60)
        self.assertEqual(self.rows(checking), {"before": (1, None, 0), "during": (1, None, 0)})

    def test_identical_bodies_are_stored_once_and_counted_at_each_arrival(self):
        for backend in BACKENDS:
            with self.subTest(backend=backend):
                store = fx.fresh_folder("identical-" + backend)
                server = self.server(store, database=self.database(backend, store))
                crash, details = self.crash("the same"), self.crash("the same", detailed=True)
                self.upload_all(server, [crash, details, crash, details])
                folder = os.path.join(store, "reports")
                self.assertEqual(sorted(os.path.splitext(n)[1] for n in os.listdir(folder)), [".bxo", ".bxr"])
                self.assertEqual((server.index.count(), server.index.crashes(), self.groups(server)),
                                 (4, 2, {NAMED: 2}), "each .bxr report pairs with a .bxo report")
                with server.index.transaction(exclusive=True) as c:
                    ids = [r[0] for r in c.execute("SELECT id FROM reports").fetchall()]
                    # As a store of an earlier version left them: no hashes.
                    c.execute("UPDATE reports SET sha256 = NULL")
                for report_id in ids:
                    with open(os.path.join(folder, server.index.report_file(report_id)), "rb") as f:
                        self.assertIn(f.read(), (crash, details))
                server.indexer.upkeep()
                self.upload_all(server, [crash])
                self.assertEqual(len(os.listdir(folder)), 2, "an older row's body is found by its hash")
                self.assertEqual(self.groups(server), {NAMED: 3})


if __name__ == "__main__":
    unittest.main(verbosity=2)
