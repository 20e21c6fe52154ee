#!/usr/bin/env python3
"""The report server behind nginx (deploy/crash-reports.nginx.conf) against
hostile clients: each comes from an address of its own (127.0.0.2 to
127.0.0.9) beside a real client on 127.0.0.1, whose uploads must be answered
as the server answers them (449 and its text for a .bxo report) and
indexed, while the hostile clients stay connected. Then nginx's own
refusals (a foreign host name, bodies over the limit), its time-outs, and a
burst of uploads from one address, which waits instead of being refused.
"""

import concurrent.futures
import os
import ssl
import sys
import threading
import time
import unittest

import view_fixture as fx
from front_client import HOST, PLAIN_TEXT, Client, chunked, head, make_certificate
from report_writer import Crash
from view_case import AV, ViewCase

import report_files  # noqa: E402 (reportservice/server, on the path through view_fixture)
import report_index
from report_server import ASK_DETAILED, ReportServer

sys.path.insert(0, os.path.join(os.environ["CRASH_VIEW_SERVER_DIR"], "..", "deploy"))
import nginx_front  # noqa: E402

LIMIT = (16 << 20) + (64 << 10)       # client_max_body_size 16448k
HEADER_SECONDS = BODY_SECONDS = 10    # client_header_timeout, client_body_timeout
RATE = 20                             # limit_req: uploads a second from one address


def trickle(client, data, interval):
    """Sends `data` a byte every `interval` seconds on a thread of its own,
    until the data ends or the connection does."""
    def run():
        for i in range(len(data)):
            try:
                client.sock.sendall(data[i:i + 1])
            except OSError:
                return
            time.sleep(interval)
    threading.Thread(target=run, daemon=True).start()


def client_hello():
    """The first bytes a TLS client sends (its ClientHello)."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname=HOST)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class NginxFrontTest(ViewCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.front_certificate = make_certificate(os.path.join(fx.WORK, "front-certificate"))
        cls.hello = client_hello()

    def setUp(self):
        super().setUp()
        self.store = fx.fresh_folder("store")
        self.reports = os.path.join(self.store, "reports")
        socket_path = os.path.join(self.store, "uploads.sock")
        index = report_index.Index(os.path.join(self.store, "index.sqlite3"))
        # No certificate: plain HTTP on the Unix socket, nginx in front.
        self.server = ReportServer(None, None, self.store, index=index, reader=fx.READER, symbols=self.symbols,
                                   ask_detailed=True)
        self.server.start(unix_socket=socket_path)
        self.servers.append(self.server)
        self.port = fx.free_port()
        self.front = nginx_front.NginxFront(os.path.join(fx.WORK, "nginx"), self.port, [HOST],
                                            *self.front_certificate, socket_path).start()
        self.addCleanup(self.front.stop)
        self.clients = []
        self.addCleanup(lambda: [c.close() for c in self.clients])
        self.crashes = 0

    def connect(self, source, raw=False):
        client = Client(self.port, self.front_certificate[0], source, raw)
        self.clients.append(client)
        return client

    def post(self, data, source="127.0.0.1"):
        client = self.connect(source)
        client.sock.sendall(data)
        reply = client.reply()
        client.close()
        return reply

    def crash_report(self):
        self.crashes += 1
        parse = self.offsets["sample_parse_header"]
        return Crash(AV, [(fx.SAMPLE_MODULE, self.stamp, 0x400000, [parse + 1])],
                     trace=["real upload %d" % self.crashes]).body()

    def assert_real_upload_answered(self):
        """A real client's .bxo report gets the server's 449 and its text as
        they are, and is stored before that answer."""
        report = self.crash_report()
        self.assertEqual(self.post(head() + chunked(report)), (449, PLAIN_TEXT, ASK_DETAILED))
        self.assertIn(report, self.stored_of_size(len(report)), "stored before the answer")

    def server_idle(self, seconds=5):
        """Whether the server soon has no connection at all: the real
        upload's ends just after its answer."""
        deadline = time.monotonic() + seconds
        while self.server.connections.count():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def stored_of_size(self, size):
        """The stored reports of `size` bytes (the large bodies stay unread)."""
        paths = [os.path.join(self.reports, name) for name in report_files.stored_names(self.reports)]
        contents = []
        for path in paths:
            if os.path.getsize(path) == size:
                with open(path, "rb") as f:
                    contents.append(f.read())
        return contents

    def test_real_uploads_are_answered_beside_hostile_clients(self):
        large = os.urandom(16 << 20)

        def silent(source):
            return [self.connect(source, raw=True)]

        def tls_hello_byte_by_byte(source):
            client = self.connect(source, raw=True)
            trickle(client, self.hello, 0.5)
            return [client]

        def slowloris_headers(source):
            client = self.connect(source)
            trickle(client, head() + b"X-Padding: " + b"a" * 200, 0.5)
            return [client]

        def stalled_body(source):
            client = self.connect(source)
            client.sock.sendall(head(fields="Content-Length: %d\r\n" % (1 << 20)) + large[:1 << 19])
            return [client]

        def large_bodies(source):
            """24 uploads of 16 MiB down to 4.5 MiB at once; each must be taken."""
            def send(i):
                return self.post(head() + chunked(large[:(16 << 20) - i * (512 << 10)]), source)
            pool = concurrent.futures.ThreadPoolExecutor(24)
            self.addCleanup(pool.shutdown)
            futures = [pool.submit(send, i) for i in range(24)]
            time.sleep(1)  # under way when the real upload comes
            self.large_replies = futures
            return []

        cases = [("silent TCP connection", "127.0.0.2", silent),
                 ("TLS hello byte by byte", "127.0.0.3", tls_hello_byte_by_byte),
                 ("slowloris headers", "127.0.0.4", slowloris_headers),
                 ("stalled body", "127.0.0.5", stalled_body),
                 ("24 concurrent large bodies", "127.0.0.6", large_bodies)]
        for name, source, hostile in cases:
            with self.subTest(name):
                connections = hostile(source)
                self.assert_real_upload_answered()
                for client in connections:
                    self.assertFalse(client.closed_by_server(), "the hostile client is still connected")
                if connections:
                    self.assertTrue(self.server_idle(), "the hostile client holds nothing of the server")
        for future in self.large_replies:
            self.assertEqual(future.result(timeout=300), (200, PLAIN_TEXT, "Hvala"))
        self.assertTrue(self.server.indexer.wait_until_read(300), "every report read within 5 minutes")
        self.assertEqual(self.server.index.count(), len(cases) + 24, "every upload indexed once")

    def test_nginx_refuses_before_the_server_sees_anything(self):
        body = os.urandom(1000)
        too_large = os.urandom(LIMIT + 1)
        cases = [
            # No answer at all for another host name, for the uploads and the rest.
            ("foreign Host", head(host="evil.test") + chunked(body), None),
            ("foreign Host, GET", b"GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n", None),
            ("announced over the limit", head(fields="Content-Length: %d\r\n" % (LIMIT + 1)), 413),
            ("chunked over the limit", head() + chunked(too_large), 413),
            # What Wine's WinHTTP sends (a Content-Length beside chunked
            # coding): nginx refuses it as a request that could be smuggled.
            # Windows' own WinHTTP sends no Content-Length there.
            ("Content-Length beside chunked", head(fields="Content-Length: 1\r\nTransfer-Encoding: chunked\r\n")
             + chunked(body), 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                reply = self.post(request, source="127.0.0.7")
                if status is None:
                    self.assertIsNone(reply)
                else:
                    self.assertEqual(reply[:2], (status, PLAIN_TEXT), "nginx's refusal, as plain text")
        self.assertEqual(report_files.stored_names(self.reports), [], "nothing reached the server")
        # The limit itself is taken whole.
        self.assertEqual(self.post(head() + chunked(too_large[:LIMIT]), source="127.0.0.7")[0], 200)

    def test_slow_and_silent_clients_are_cut_off_by_the_time_outs(self):
        started = time.monotonic()
        silent = self.connect("127.0.0.2", raw=True)
        hello = self.connect("127.0.0.3", raw=True)
        trickle(hello, self.hello, 0.5)
        slowloris = self.connect("127.0.0.4")
        trickle(slowloris, head() + b"X-Padding: " + b"a" * 200, 0.5)
        stalled = self.connect("127.0.0.5")
        stalled.sock.sendall(head(fields="Content-Length: 1000\r\n") + b"x" * 500)
        cut_offs = [("silent", silent, HEADER_SECONDS), ("TLS hello", hello, HEADER_SECONDS),
                    ("slowloris", slowloris, HEADER_SECONDS), ("stalled body", stalled, BODY_SECONDS)]
        for name, client, seconds in cut_offs:
            with self.subTest(name):
                self.assertTrue(client.wait_closed(seconds + 10 - (time.monotonic() - started)),
                                "closed by nginx within %d s" % (seconds + 10))
                self.assertGreater(time.monotonic() - started, seconds - 1, "not before the time-out")
        self.assertEqual(report_files.stored_names(self.reports), [])

    def test_a_burst_from_one_address_waits_and_is_answered(self):
        count = 60
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            replies = list(pool.map(lambda body: self.post(head() + chunked(body), source="127.0.0.9"),
                                    [self.crash_report() for _ in range(count)], timeout=300))
        elapsed = time.monotonic() - start
        self.assertEqual(replies, [(449, PLAIN_TEXT, ASK_DETAILED)] * count, "none refused")
        self.assertGreater(elapsed, 0.8 * (count - 1) / RATE, "the uploads beyond the rate waited")
        self.assertTrue(self.server.indexer.wait_until_read(120))
        self.assertEqual(self.server.index.count(), count)


if __name__ == "__main__":
    unittest.main(verbosity=2)
