#!/usr/bin/env python3
"""The report server's resources stay bounded: the disk its stored reports
take stays under the maker's ceiling, the oldest unreadable junk going
first (every arrival of a body with it) and readable reports never, and the memory of a burst of large
uploads goes back to the system once they are stored."""

import concurrent.futures
import os
import time
import unittest

import view_fixture as fx
from report_writer import Crash
from stop_tests import ServerProcess
from view_case import AV, BACKENDS, ViewCase

import store_quota  # noqa: E402 (reportservice/server, on the path through view_fixture)

CEILING = 200 << 10
JUNK = 40 << 10
BURST = 16
BODY = 16 << 20
# What a burst may leave with the server: far less than one body per upload
# (without returning it, 16 uploads left well over 100 MiB).
KEPT_AFTER_BURST = 48 << 20


def resident(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))


class ResourceTest(ViewCase):
    def crash(self, offset):
        return Crash(AV, [(fx.SAMPLE_MODULE, self.stamp, 0x400000,
                           [self.offsets["sample_parse_header"] + offset])]).body()

    def upload_one(self, server, body):
        """Uploads `body` and waits until it is read; the name it was stored under."""
        before = set(os.listdir(server.folder))
        self.upload_all(server, [body])
        (name,) = set(os.listdir(server.folder)) - before
        return name

    def test_the_store_stays_under_its_ceiling_and_junk_goes_first(self):
        for backend in BACKENDS:
            with self.subTest(backend=backend):
                store = fx.fresh_folder("ceiling-" + backend)
                server = self.server(store, self.database(backend, store), store_ceiling=CEILING)
                folder = server.folder
                first = os.urandom(JUNK)
                junk = [self.upload_one(server, first)] + [self.upload_one(server, os.urandom(JUNK)) for _ in range(3)]
                self.upload_all(server, [first])  # a second arrival of the oldest junk: its file, a row of its own
                readable = [self.upload_one(server, self.crash(offset)) for offset in (3, 5)]
                self.assertEqual(server.index.count(), 7)

                # 160 KiB of junk and two reports: 60 KiB more needs the oldest junk's room.
                self.upload_all(server, [os.urandom(60 << 10)])
                left = set(os.listdir(folder))
                self.assertNotIn(junk[0], left)
                self.assertTrue(set(junk[1:] + readable) <= left)
                self.assertEqual(server.index.files(), left)
                self.assertEqual(server.index.count(), 6, "both arrivals of the oldest junk removed, the new one in")
                self.assertLessEqual(store_quota.used_bytes(folder), CEILING)

                # More than the ceiling leaves after the readable reports: refused, all junk gone.
                self.assertEqual(fx.upload(server.port, self.certificate[0], os.urandom(CEILING)), 507)
                self.assertEqual(set(os.listdir(folder)), set(readable))
                self.assertEqual(server.index.files(), set(readable))
                self.assertEqual(self.groups(server), {"EXCEPTION_ACCESS_VIOLATION in sample_parse_header": 2})

    def test_parse_size(self):
        for text, size in (("500", 500), ("64K", 64 << 10), ("20G", 20 << 30), ("2GiB", 2 << 30), ("1t", 1 << 40)):
            self.assertEqual(store_quota.parse_size(text), size, text)
        for text in ("", "G", "0", "-1G", "1.5G", "12X"):
            with self.assertRaises(ValueError, msg=text):
                store_quota.parse_size(text)

    def test_a_burst_of_large_uploads_gives_its_memory_back(self):
        store = fx.fresh_folder("burst")
        server = ServerProcess(self, store, os.path.join(store, "index.sqlite3"), fx.READER)
        before = resident(server.process.pid)
        body = os.urandom(BODY)
        with concurrent.futures.ThreadPoolExecutor(BURST) as pool:
            statuses = list(pool.map(lambda _: fx.upload(server.port, self.certificate[0], body, 300),
                                     range(BURST)))
        self.assertEqual(statuses, [200] * BURST)
        deadline = time.monotonic() + 20
        while resident(server.process.pid) > before + KEPT_AFTER_BURST and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertLessEqual(resident(server.process.pid), before + KEPT_AFTER_BURST,
                             "resident %d MiB after the burst, %d MiB before" % (
                                 resident(server.process.pid) >> 20, before >> 20))


if __name__ == "__main__":
    unittest.main(verbosity=2)
