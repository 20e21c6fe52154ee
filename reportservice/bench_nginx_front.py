#!/usr/bin/env python3
"""Benchmark of the report server behind nginx (not a test: it prints
figures and a ratio).

  bench_nginx_front.py BUILD_DIR

BUILD_DIR as for bench_uploads.py (its report reader). An indexing report
server on its Unix socket with nginx in front (deploy/crash-reports.nginx.conf,
on 127.0.0.1), both under BUILD_DIR/bench-work/nginx-front. A real client
uploads a .bxo report (answered 449 once stored and indexed) ROUNDS times,
first alone, then while 100 silent TCP connections from other addresses are
open: the time until the answer, median and worst, and the ratio of the
medians. Target: under 1 s with the silent connections.
"""

import os
import socket
import statistics
import subprocess
import sys
import time

from bench_reader import bench_folders

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../build/win"))
work, reader = bench_folders(build, "nginx-front")
sys.path[:0] = [os.path.join(here, "server"), os.path.join(here, "tests"), os.path.join(here, "deploy")]

from front_client import PLAIN_TEXT, Client, chunked, head, make_certificate  # noqa: E402
from nginx_front import NginxFront  # noqa: E402
import report_index  # noqa: E402
from report_server import ASK_DETAILED, ReportServer  # noqa: E402
from report_writer import Crash  # noqa: E402

ROUNDS = 10
SILENT = 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answer_seconds(port, chain, number):
    """Seconds from connecting to the whole answer of one real upload."""
    body = Crash(0xC0000005, [("bench.exe", 0x5EED0001, 0x400000, [0x1000 + number])],
                 trace=["bench %d" % number]).body()
    start = time.monotonic()
    client = Client(port, chain, "127.0.0.1")
    try:
        client.sock.sendall(head() + chunked(body))
        reply = client.reply()
    finally:
        client.close()
    if reply != (449, PLAIN_TEXT, ASK_DETAILED):
        raise RuntimeError("upload %d answered %r" % (number, reply))
    return time.monotonic() - start


certificate = make_certificate(os.path.join(work, "certificate"))
store = os.path.join(work, "store")
subprocess.run(["rm", "-rf", store], check=True)
socket_path = os.path.join(work, "uploads.sock")
server = ReportServer(None, None, store, index=report_index.Index(os.path.join(store, "index.sqlite3")),
                      reader=reader, symbols=os.path.join(store, "symbols"), ask_detailed=True)
server.start(unix_socket=socket_path)
port = free_port()
try:
    with NginxFront(os.path.join(work, "nginx"), port, ["porocila.test"], *certificate, socket_path):
        answer_seconds(port, certificate[0], -1)  # the first connection of each side warms up
        alone = [answer_seconds(port, certificate[0], i) for i in range(ROUNDS)]
        # nginx cuts a silent connection after 10 s: the rounds beside them
        # take a few seconds, and the count at the end shows they stayed.
        silent = [Client(port, None, "127.0.0.%d" % (2 + i % 8), raw=True) for i in range(SILENT)]
        try:
            beside = [answer_seconds(port, certificate[0], ROUNDS + i) for i in range(ROUNDS)]
            still_open = sum(1 for client in silent if not client.closed_by_server())
        finally:
            for client in silent:
                client.close()
finally:
    server.stop()

print("report upload behind nginx, answered (449) after storing and indexing; %d rounds each" % ROUNDS)
print("alone:                         median %.3f s, worst %.3f s" % (statistics.median(alone), max(alone)))
print("beside %d silent connections: median %.3f s, worst %.3f s (%d still open at the end; target < 1 s)"
      % (SILENT, statistics.median(beside), max(beside), still_open))
print("ratio of the medians: %.2f" % (statistics.median(beside) / statistics.median(alone)))
