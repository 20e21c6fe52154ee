#!/usr/bin/env python3
"""A report reader run is bounded by its processor time, not by the wall
clock: a reader stand-in that burns processor time files its report as
unreadable, saying so; one that is merely held up (stopped and continued,
as on a machine busy with other work; asleep past the wall-clock backstop
once; ended by a signal from outside) leaves the report to be read again and
it is read; one that hangs on every run is filed as unreadable after a few,
as "reader failed" with the last cause.
"""

import os
import re
import signal
import stat
import time
import unittest

import view_fixture as fx
from report_writer import Crash
from view_case import AV, ViewCase

import report_indexer  # noqa: E402 (reportservice/server, on the path through view_fixture)
import report_reading

NAMED = "EXCEPTION_ACCESS_VIOLATION in sample_parse_header"
CPU_SECONDS = 1
# The backstop is many times the processor time, as the server's own (30 s
# and 600 s): on a machine that other work keeps busy, the stand-in that
# burns must still reach its processor time, and a normal reading end,
# before it (at a load of 10 on 2 cores it got 0.5 s in 5 s).
WALL_SECONDS = 20
# The stand-in's first run stops itself for this long, more than its
# processor time, less than the backstop.
STOPPED_SECONDS = 2.5

# (behaviour of the stand-in, what the report becomes, runs of the reader).
CASES = [
    ("burns", "unreadable: the report reader needed more than its 1 s of processor time", 1),
    ("stopped first", "read", 1),
    ("asleep first", "read", 2),
    ("killed first", "read", 2),
    ("asleep always", "unreadable: reader failed: the report reader did not end within 20 s, having used 0.0 s"
                      " of its 1 s of processor time (3 times)", report_indexer.READ_ATTEMPTS),
]


def stand_in(folder, behaviour):
    """A reader that notes each run's process id in `runs`, behaves as told,
    and then execs the real reader."""
    runs = os.path.join(folder, "runs")
    script = os.path.join(folder, "reader")
    with open(script, "w") as f:
        f.write("#!/usr/bin/python3\nimport os, signal, sys, time\n"
                "with open(%r, 'a') as f:\n    f.write('%%d\\n' %% os.getpid())\n"
                "first = len(open(%r).read().split()) == 1\n"
                "behaviour = %r\n"
                "if behaviour == 'burns':\n    while True:\n        pass\n"
                "if behaviour == 'stopped first' and first:\n    os.kill(os.getpid(), signal.SIGSTOP)\n"
                "if behaviour == 'asleep always' or behaviour == 'asleep first' and first:\n    time.sleep(600)\n"
                "if behaviour == 'killed first' and first:\n    os.kill(os.getpid(), signal.SIGKILL)\n"
                "os.execv(%r, [%r] + sys.argv[1:])\n" % (runs, runs, behaviour, fx.READER, fx.READER))
    os.chmod(script, stat.S_IRWXU)
    return script, runs


def process_ids(runs):
    try:
        with open(runs) as f:
            return [int(n) for n in f.read().split()]
    except FileNotFoundError:
        return []


def stopped(pid):
    """Whether process `pid` is stopped; False once it is gone, which it may
    be between opening its stat file (ENOENT) and reading it (ESRCH)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except (FileNotFoundError, ProcessLookupError):
        return False


class ReaderTimeTest(ViewCase):
    def setUp(self):
        super().setUp()
        for name, value in (("READER_CPU_SECONDS", CPU_SECONDS), ("READER_WALL_SECONDS", WALL_SECONDS)):
            self.addCleanup(setattr, report_reading, name, getattr(report_reading, name))
            setattr(report_reading, name, value)

    def crash(self):
        offsets = [self.offsets[f] + 3 for f in ("sample_parse_header", "sample_read_block")]
        return Crash(AV, [(fx.SAMPLE_MODULE, self.stamp, 0x400000, offsets)]).body()

    def test_a_reader_is_bounded_by_its_work_and_a_held_up_one_reads_again(self):
        for behaviour, outcome, runs in CASES:
            with self.subTest(behaviour=behaviour):
                work = fx.fresh_folder("reader-" + behaviour.replace(" ", "-"))
                reader, noted = stand_in(work, behaviour)
                server = self.server(os.path.join(work, "store"), reader=reader)
                self.assertEqual(fx.upload(server.port, self.certificate[0], self.crash()), 200)
                self.wait_until_filed(server, noted)
                if outcome == "read":
                    self.assertEqual(self.groups(server), {NAMED: 1})
                else:
                    group = self.group_of(server, "Unreadable reports")
                    reasons = server.index.errors(group.key)
                    self.assertEqual(len(reasons), 1, reasons)
                    self.assertRegex(reasons[0][0], "^" + re.escape(outcome.split(": ", 1)[1]).replace(
                        r"0\.0", r"0\.[0-9]"))
                self.assertEqual(len(process_ids(noted)), runs)
                server.stop()

    def wait_until_filed(self, server, noted):
        """Waits until the report is filed, continuing a stand-in that stopped
        itself after STOPPED_SECONDS, and asking for reports left unread to
        be read again at once instead of at the next look for them (30 s)."""
        deadline = time.monotonic() + 300
        continued = set()
        while server.index.count(unread_only=True):
            self.assertLess(time.monotonic(), deadline, "filed within five minutes")
            for pid in process_ids(noted):
                if pid not in continued and stopped(pid):
                    continued.add(pid)
                    time.sleep(STOPPED_SECONDS)
                    os.kill(pid, signal.SIGCONT)
            server.read_again()
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
