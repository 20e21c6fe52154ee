#!/usr/bin/env python3
"""Benchmark of reader processes on one PostgreSQL queue (not a test: it
prints figures and a ratio).

  bench_readers.py BUILD_DIR [REPORTS] [WORKERS]

BUILD_DIR is the Windows build or the host build (see bench_reader.py).
REPORTS (default 400) distinct reports, symbolized through the store, are
put in the queue at once, with one and then with two report_readers.py
processes of WORKERS threads each (default 1) waiting for them; the time
runs from the rows' commit to the last report read. Two processes add up
when the ratio is near 2, as far as the machine has cores for them: one
worker keeps about one core busy (the reader and its addr2line).
"""

import os
import subprocess
import sys
import time

from bench_reader import bench_folders

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../build/win"))
reports = int(sys.argv[2]) if len(sys.argv) > 2 else 400
workers = int(sys.argv[3]) if len(sys.argv) > 3 else 1
work, reader = bench_folders(build, "readers")
sample = os.path.join(work, "symbol_sample.full.exe")
subprocess.run(["i686-w64-mingw32-g++", "-g", "-O0", "-o", sample, os.path.join(here, "tests/symbol_sample.cpp")],
               check=True, timeout=300)
postgres_bin = sorted(os.path.join("/usr/lib/postgresql", v, "bin") for v in os.listdir("/usr/lib/postgresql"))[-1]
os.environ.update(CRASH_VIEW_READER=reader, CRASH_VIEW_SAMPLE=sample, CRASH_VIEW_SAMPLE64=sample,
                  CRASH_VIEW_WORK=work, POSTGRES_BIN=postgres_bin, CRASH_VIEW_SERVER_DIR=os.path.join(here, "server"))
sys.path.insert(0, os.path.join(here, "tests"))

import view_fixture as fx  # noqa: E402
from report_writer import Crash  # noqa: E402
import report_files  # noqa: E402
import report_index  # noqa: E402
import report_indexer  # noqa: E402

READY_SECONDS = 60
READ_SECONDS = 1800


def processor():
    with open("/proc/cpuinfo") as f:
        names = [line.split(":", 1)[1].strip() for line in f if line.startswith("model name")]
    return "%s, %d cores" % (names[0] if names else "unknown processor", os.cpu_count())


def fill_store(store):
    """REPORTS distinct reports in the store's folder; their names."""
    folder = os.path.join(store, "reports")
    os.makedirs(folder)
    stamp, offsets = fx.pe_time_stamp(sample), fx.sample_offsets()
    names = []
    for i in range(reports):
        body = Crash(0xC0000005, [(fx.SAMPLE_MODULE, stamp, 0x400000, [offsets["sample_parse_header"] + 1,
                                                                        offsets["sample_read_block"] + 5]),
                                  ("KERNEL32.dll", 0x5F000000, 0x7B000000, [i])], trace=["line %d" % i]).body()
        names.append(report_files.store(folder, body))
    return names


def rate(processes, store, names, database, symbols):
    """Reports read per second by `processes` reader processes."""
    index = report_index.Index(database)
    index.migrate()
    command = [sys.executable, os.path.join(here, "server", "report_readers.py"), "--store", store,
               "--database", database, "--reader", reader, "--symbols", symbols, "--workers", str(workers)]
    readers = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
               for _ in range(processes)]
    try:
        for process in readers:  # each says so once its workers wait for work
            if not process.stdout.readline().startswith("reading as"):
                raise RuntimeError("a reader process did not start")
        with index.transaction() as c:
            for name in names:
                c.execute("INSERT INTO reports (file, received, kind, frames, readable) VALUES (?, ?, ?, '[]', 0)",
                          (name, report_indexer.received_time(name), report_files.kind_of_name(name)))
        start = time.monotonic()
        while index.unread(1):
            if time.monotonic() - start > READ_SECONDS:
                raise RuntimeError("the reports were not read within %d s" % READ_SECONDS)
            time.sleep(0.05)
        seconds = time.monotonic() - start
        with index.transaction() as c:
            readable = c.execute("SELECT COUNT(*) FROM reports WHERE readable = 1").fetchone()[0]
        if readable != len(names):
            raise RuntimeError("%d of %d reports were read" % (readable, len(names)))
        return len(names) / seconds
    finally:
        for process in readers:
            process.terminate()
        for process in readers:
            process.wait(60)
        index.close()


store = fx.fresh_folder("store")
names = fill_store(store)
symbols = os.path.join(store, "symbols")
fx.file_symbols(symbols, sample)
with fx.postgres_server(os.path.join(work, "postgres")) as new_database:
    one = rate(1, store, names, new_database("one"), symbols)
    two = rate(2, store, names, new_database("two"), symbols)
print("reader processes on one PostgreSQL queue, %d reports, %d worker(s) each (%s; load average %.1f)"
      % (reports, workers, processor(), os.getloadavg()[0]))
print("one process: %.1f reports/s; two: %.1f reports/s; ratio %.2f" % (one, two, two / one))
