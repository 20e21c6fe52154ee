#!/usr/bin/env python3
"""Report readers without the HTTP intake: a process that reads the reports
of an index's queue, beside the report servers that take them, on this
machine or another one.

  report_readers.py --store STORE (--index | --database postgresql://...)
                    --reader REPORT-READER [--symbols STORE/symbols]
                    [--workers 3] [--batch 16] [--claim-seconds 30]

Every reader and every receiving server must see the same store folder
(a shared file system, mounted at any path): the index holds the names of
the stored files, the folder their bytes. The readers take rows with
Index.claim, so no report is read by two of them at once, and a reader
that is killed leaves its reports to the others once its claims run out.
SIGTERM or SIGINT ends it within seconds (a report being read is given back
uncounted); SIGHUP reads again the reports whose builds have symbols now.
"""

import argparse
import os
import signal
import sys

import report_index
import report_indexer
import report_reading
from report_server import Signals


def main():
    parser = argparse.ArgumentParser(description="Reads the reports in the queue of a report server's index")
    parser.add_argument("--store", required=True, help="the store folder the report servers write to")
    parser.add_argument("--index", action="store_true", help="the index is STORE/index.sqlite3")
    parser.add_argument("--database", help="the index is this PostgreSQL database (postgresql://...)")
    parser.add_argument("--reader", required=True, help="the report-reader program")
    parser.add_argument("--symbols", help="symbol store (default STORE/symbols)")
    parser.add_argument("--workers", type=int, default=report_indexer.WORKERS,
                        help="threads reading reports (default %(default)s)")
    parser.add_argument("--batch", type=int, default=report_indexer.BATCH,
                        help="reports taken and read in one run of the reader (default %(default)s)")
    parser.add_argument("--claim-seconds", type=float, default=report_indexer.CLAIM_SECONDS,
                        help="how long a killed reader's reports wait for another (default %(default)s)")
    parser.add_argument("--reader-memory", type=int, default=report_reading.READER_MEMORY >> 20,
                        help="address space of each report reader run, MiB (default %(default)s)")
    args = parser.parse_args()
    if bool(args.index) == bool(args.database):
        parser.error("name the index: --index or --database")
    if args.workers < 1 or args.batch < 1 or args.claim_seconds <= 0:
        parser.error("--workers, --batch and --claim-seconds must be positive")
    folder = os.path.join(args.store, "reports")
    if not os.path.isdir(folder):
        parser.error("%s is not a store: it has no reports folder (start a report server on it first, or mount"
                     " the store the servers share)" % args.store)
    if not os.access(args.reader, os.X_OK):
        parser.error("%s is not a program that can be run" % args.reader)
    index = report_index.Index(args.database or os.path.join(args.store, "index.sqlite3"))
    try:
        index.migrate()
    except Exception as e:  # noqa: BLE001 - only the database's state is said plainly, the rest raises
        if not index.is_transient(e):
            raise
        print("report_readers.py: the index cannot be opened: %s" % e, file=sys.stderr)
        return 1
    indexer = report_indexer.Indexer(index, folder, args.reader,
                                     args.symbols or os.path.join(args.store, "symbols"),
                                     args.reader_memory << 20, args.workers, args.batch, args.claim_seconds)
    signals = Signals()
    indexer.start()
    print("reading as %s" % indexer.owner, flush=True)
    while signals.wait() == signal.SIGHUP:
        print("reading %d reports again" % indexer.read_again(), flush=True)
    indexer.stop()
    index.close()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
