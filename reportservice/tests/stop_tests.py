#!/usr/bin/env python3
"""The report server stops within seconds whatever its clients do, and loses
nothing it answered: signalled as systemd stops it with KillMode=mixed
(SIGTERM to the server; after the stop time-out, SIGKILL to every process
left) or killed outright, while a report is being read and uploads are
being received (a client that sends nothing, one whose body stalls, one
slow but steady, several in a row), and restarted on the same store and
index, it has every report it answered with success indexed exactly once,
read, and none filed unreadable for the stop.
"""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import view_fixture as fx
from report_writer import Crash
from view_case import AV, BACKENDS, ViewCase

import report_index  # noqa: E402 (reportservice/server, on the path through view_fixture)

# The whole stop, on an idle machine a few seconds (the upload grace and
# the reader's end); scaled by how busy the machine is.
STOP_BOUND_SECONDS = 10
# (name, seconds from SIGTERM to SIGKILL of the whole group; None: no
# SIGKILL, the server must end by itself; 0: SIGKILL alone).
STOPS = [("SIGTERM", None), ("SIGTERM, SIGKILL after the stop time-out", 1.0), ("SIGKILL", 0)]


def stop_bound():
    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    return STOP_BOUND_SECONDS * max(1.0, load)


def hanging_reader(folder):
    """A report reader stand-in that notes its process id and then reads for
    ten minutes: a stop always finds it in the middle of a report."""
    marks = os.path.join(folder, "reader-started")
    script = os.path.join(folder, "hanging-reader")
    with open(script, "w") as f:
        f.write("#!%s\nimport os, time\nwith open(%r, 'a') as f:\n    f.write('%%d\\n' %% os.getpid())\n"
                "time.sleep(600)\n" % (sys.executable, marks))
    os.chmod(script, 0o755)
    return script, marks


def started_readers(marks):
    try:
        with open(marks) as f:
            return [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def alive(pid):
    """Whether process `pid` runs; it may end (ESRCH) or be reaped (ENOENT)
    between any two of these steps."""
    try:
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


class ServerProcess:
    """report_server.py as its own process group, as systemd runs it."""

    def __init__(self, case, store, database, reader):
        command = [sys.executable, os.path.join(fx.ENV["CRASH_VIEW_SERVER_DIR"], "report_server.py"),
                   "--cert", case.certificate[0], "--key", case.certificate[1], "--store", store,
                   "--reader", reader, "--symbols", case.symbols]
        command += ["--database", database] if database.startswith("postgresql:") else ["--index"]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        start_new_session=True)
        case.addCleanup(self.kill_all)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._drain, daemon=True).start()
        self.port = int(self.next_line("port ").split()[1])

    def _drain(self):
        for line in self.process.stdout:
            self.output.append(line)
            self.lines.put(line.strip())
        self.process.stdout.close()

    def next_line(self, starting, seconds=60):
        deadline = time.monotonic() + seconds
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line.startswith(starting):
                return line

    def kill_all(self):
        fx.kill_group(self.process)

    def stop(self, kill_after):
        """Stops it as `kill_after` says (see STOPS); (seconds until the server
        process ended, its exit status)."""
        started = time.monotonic()
        if kill_after != 0:
            self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(stop_bound() if kill_after is None else kill_after)
        except subprocess.TimeoutExpired:
            if kill_after is None:
                raise
            self.kill_all()
        if kill_after == 0:
            self.kill_all()
        return time.monotonic() - started, self.process.returncode


class Client:
    """One upload on its own thread; `status` is the reply's status, None
    when the connection ended without one."""

    def __init__(self, port, chain, head_and_parts, pause=0.0, handshake=True):
        self.status = "running"
        self.thread = threading.Thread(target=self._run, args=(port, chain, head_and_parts, pause, handshake),
                                       daemon=True)
        self.thread.start()

    def _run(self, port, chain, parts, pause, handshake):
        status = None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as raw:
                s = fx.client_context(chain).wrap_socket(raw, server_hostname="127.0.0.1") if handshake else raw
                for part in parts:
                    s.sendall(part)
                    time.sleep(pause)
                status = fx.reply_status(s)
        except (OSError, ValueError):
            pass  # cut off: no status
        self.status = status

    def wait(self, seconds=60):
        self.thread.join(seconds)
        return self.status


def chunked(port, body, pieces):
    """The request head and the chunked body in `pieces` parts."""
    step = -(-len(body) // pieces)
    return [fx._request_head(port)] + [b"%X\r\n%s\r\n" % (len(body[i:i + step]), body[i:i + step])
                                       for i in range(0, len(body), step)] + [b"0\r\n\r\n"]


class StopTest(ViewCase):
    def crash(self, line):
        offsets = [self.offsets[f] + 3 for f in ("sample_parse_header", "sample_read_block")]
        return Crash(AV, [(fx.SAMPLE_MODULE, self.stamp, 0x400000, offsets)], trace=[line]).body()

    def test_stops_lose_nothing_and_end_within_seconds(self):
        for backend in BACKENDS:
            for name, kill_after in STOPS:
                with self.subTest(backend=backend, stop=name):
                    self.stop_while_busy(backend, name, kill_after)

    def stop_while_busy(self, backend, name, kill_after):
        store = fx.fresh_folder("stop-%s-%s" % (backend, name.split(",")[0]))
        database = self.database(backend, store)
        reader, marks = hanging_reader(store)
        server = ServerProcess(self, store, database, reader)
        chain = self.certificate[0]
        answered = []  # trace lines of the reports answered with 200
        for n in range(3):
            self.assertEqual(fx.upload(server.port, chain, self.crash("before %d" % n)), 200)
            answered.append("before %d" % n)
        deadline = time.monotonic() + 60
        while not started_readers(marks):
            self.assertLess(time.monotonic(), deadline, "the reader starts")
            time.sleep(0.05)

        silent_tcp = Client(server.port, chain, [], handshake=False)
        silent_tls = Client(server.port, chain, [])
        stalled = Client(server.port, chain, chunked(server.port, self.crash("stalled"), 4)[:2])
        stop_flood = threading.Event()
        flooded = []

        def flood(worker):
            for n in range(1000):
                if stop_flood.is_set():
                    return
                line = "flood %d.%d" % (worker, n)
                client = Client(server.port, chain, chunked(server.port, self.crash(line), 3))
                if client.wait() == 200:
                    flooded.append(line)
                elif client.status is None:
                    return  # refused or cut off: the server is stopping

        floods = [threading.Thread(target=flood, args=(w,), daemon=True) for w in range(2)]
        for thread in floods:
            thread.start()
        while len(flooded) < 2:  # uploads follow each other as the signal comes
            self.assertLess(time.monotonic(), deadline, "uploads answered before the stop")
            time.sleep(0.05)
        # Started as the signal comes: its body takes a second, within the grace.
        steady = Client(server.port, chain, chunked(server.port, self.crash("steady"), 5), pause=0.2)
        seconds, status = server.stop(kill_after)
        stop_flood.set()
        for thread in floods:
            thread.join(60)
        print("%s, %s: the server ended %.2f s after the signal; %d uploads in a row answered, the steady one %s"
              % (backend, name, seconds, len(flooded), "answered" if steady.wait() == 200 else "cut off"), flush=True)
        self.assertLess(seconds, stop_bound() if kill_after is None else kill_after + stop_bound())
        for client in (silent_tcp, silent_tls, stalled):
            self.assertIsNone(client.wait(), "a client that did not send its report is not answered")
        if kill_after is None:
            self.assertEqual(status, 0, "".join(server.output))
            self.assertEqual(steady.wait(), 200, "an upload received within the grace is answered")
        if steady.wait() == 200:
            answered.append("steady")
        answered += flooded
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in started_readers(marks)):
            self.assertLess(time.monotonic(), deadline, "no reader outlives the stop")
            time.sleep(0.05)

        index = report_index.Index(database)
        if kill_after is None:
            self.assertEqual(sorted(n for n in os.listdir(os.path.join(store, "reports")) if not n.startswith(".")),
                             sorted(index.files()), "no file stored that the index does not know")
        restarted = self.server(store, index=index)
        self.assert_all_read(restarted)
        with index.transaction() as c:
            rows = c.execute("SELECT file, readable, error, details FROM reports").fetchall()
        lines = [json.loads(details)["trace"][0] for _, readable, _, details in rows if readable]
        self.assertEqual([(f, report_index.as_text(e)) for f, readable, e, _ in rows if not readable], [],
                         "no report filed unreadable for the stop")
        self.assertEqual(sorted(set(lines)), sorted(lines), "no report indexed twice")
        self.assertEqual(sorted(set(answered) - set(lines)), [], "every report answered with 200 is indexed")
        self.assertNotIn("stalled", lines)
        if kill_after is None:
            self.assertEqual(sorted(lines), sorted(answered), "nothing stored but what was answered")


if __name__ == "__main__":
    unittest.main(verbosity=2)
