#!/usr/bin/env python3
"""Report server for Brindlex crash reports, for tests and for makers.

HTTPS, path "/BrindlexSprejem/sprejem/", request bodies in chunked transfer
coding (a plain Content-Length body is taken too). Each request is answered
with the next reply of the configured list; when the list is used up, with
the default reply.

Two ways to keep reports:
- Plain (tests of the reporter): every report received is stored as NNN.bin
  in the store folder, with NNN.json beside it (method, path, headers,
  whether the body came chunked), and kept in memory (`received`).
- Indexed (--index or --database; the maker's crash view): every report is
  stored atomically under a unique name in STORE/reports, read and
  symbolized by the report reader through the symbol store, and recorded in
  the index (SQLite STORE/index.sqlite3, or PostgreSQL by URL, shared by
  several servers on one folder). The crash groups are served as a web page
  on a separate administration address.

As a program:

  report_server.py (--cert CHAIN.pem --key KEY.pem [--address A] [--port N] | --unix-socket PATH)
                   --store DIR
                   [--reply REPLY]... [--default REPLY] [--ask-detailed]
                   [--index | --database postgresql://...] --reader REPORT_READER
                   [--symbols DIR] [--reader-memory MIB] [--admin-address A] [--admin-port N]

  --symbols is the symbol store (default STORE/symbols; see report-reader
  --file-symbols). --ask-detailed answers every .bxo report with 449, so
  that the .bxr report of the same crash follows. --reader-memory bounds the
  address space of each run of the report reader (default 1024 MiB).

  REPLY is STATUS[;DELAY_SECONDS]:CONTENT_TYPE:BODY, for example
  "200:text/plain; charset=utf-8:Hvala" or "449::" (no Content-Type, empty
  body). The special REPLY "drop" closes the connection without any reply.

  --unix-socket PATH: behind a proxy that terminates TLS (nginx, see
  deploy/crash-reports.nginx.conf), the uploads come as plain HTTP on a
  Unix socket at PATH instead of HTTPS on a port; no certificate is needed.
  The socket is made writable for everyone: who may connect is decided by
  its folder's permissions. Replies are the same in both modes.

It prints "port N" (or "socket PATH") once it listens (and "admin URL"
for the page) and runs until SIGTERM or SIGINT, which stop it cleanly
within seconds, whatever the clients do: it takes no new connection,
uploads being received get a short grace (UPLOAD_GRACE_SECONDS) and are
then cut off unstored, uploads received whole are stored and answered, and
a report being read stays to be read at the next start (see
upload_connections.py).
SIGHUP reads again the reports whose builds had no symbols and now have
(as the page's "Read again" button does).

Request bodies are framed as HTTP/1.1 frames them (request_body.py): a
malformed length or chunk size is answered with 400 at once.

As a module (the crash tests use it this way):

  server = ReportServer(cert, key, store, replies=[Reply(449, ...), ...])
  port = server.start()         # or ReportServer(None, None, ...).start(unix_socket=PATH)
  ...
  server.received   # list of Received(body, headers, chunked, path, method)
  server.stop()
"""

import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import stat
import sys
import threading
import time
import urllib.parse

import admin_page
import memory_return
import report_files
import report_index
import report_indexer
import report_reading
import request_body
import store_quota
import upload_connections

PATH = "/BrindlexSprejem/sprejem/"
LINGER_SECONDS = 2
LINGER_BYTES = 1 << 20
ASK_DETAILED = "Prosimo, pošljite še podrobno poročilo."
# Per read on an upload's socket: a client that stalls is given up on.
SOCKET_SECONDS = 30
# At a stop: how long uploads being received may still take, and how long
# those received whole then get to be stored and answered (an index write
# that waits for a busy database).
UPLOAD_GRACE_SECONDS = 3
STORING_SECONDS = 10


class Reply:
    """One answer: status, Content-Type (None: no such header), body bytes,
    seconds to wait before answering; drop=True closes without a reply."""

    def __init__(self, status=200, content_type="text/plain; charset=utf-8", body=b"Hvala", delay=0.0,
                 drop=False):
        self.status = status
        self.content_type = content_type
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.delay = delay
        self.drop = drop

    @staticmethod
    def parse(text):
        if text == "drop":
            return Reply(drop=True)
        status, content_type, body = text.split(":", 2)
        delay = 0.0
        if ";" in status:
            status, delay = status.split(";", 1)
        return Reply(int(status), content_type or None, body.encode("utf-8"), float(delay))


class Received:
    def __init__(self, method, path, headers, body, chunked):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.chunked = chunked


class ReportServer:
    """`index`: a report_index.Index to record reports in (indexed mode, with
    `reader` the report reader program and `symbols` the symbol store);
    None keeps them plainly. `cert` and `key` None: plain HTTP, for a TLS
    proxy in front (start with unix_socket)."""

    def __init__(self, cert, key, store, replies=None, default=None, index=None, reader=None, symbols=None,
                 ask_detailed=False, reader_memory=report_reading.READER_MEMORY, workers=report_indexer.WORKERS,
                 store_ceiling=None):
        self.context = None
        if cert is not None or key is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self.store = store
        os.makedirs(store, exist_ok=True)
        self.replies = list(replies or [])
        self.default = default or Reply()
        self.received = []
        self.requests_seen = 0
        self.lock = threading.Lock()
        self.httpd = None
        self.thread = None
        self.index = index
        self.ask_detailed = ask_detailed
        self.folder = os.path.join(store, "reports")
        self.indexer = None
        self.connections = upload_connections.UploadConnections()
        if index is not None:
            if not reader:
                raise ValueError("an indexed report server needs the report reader")
            os.makedirs(self.folder, exist_ok=True)
            quota = store_quota.StoreQuota(self.folder, index, store_ceiling, report_indexer.log) \
                if store_ceiling else None
            self.indexer = report_indexer.Indexer(index, self.folder, reader, symbols, reader_memory, workers,
                                                  quota=quota)
        self.admin = None

    def start_admin(self, address="127.0.0.1", port=0):
        """The crash groups page; returns its port."""
        self.admin = admin_page.AdminServer(self.index, self.folder, self.indexer)
        return self.admin.start(address, port)

    def next_reply(self):
        with self.lock:
            self.requests_seen += 1
            return self.replies.pop(0) if self.replies else self.default

    def record(self, received):
        with self.lock:
            number = len(self.received)
            self.received.append(received)
        base = os.path.join(self.store, "%03d" % number)
        with open(base + ".bin", "wb") as f:
            f.write(received.body)
        with open(base + ".json", "w") as f:
            json.dump({"method": received.method, "path": received.path, "headers": received.headers,
                       "chunked": received.chunked}, f, indent=1)

    def start(self, port=0, address="127.0.0.1", unix_socket=None):
        """Listens on `address` and `port` with TLS, or, without a
        certificate, on the Unix socket `unix_socket` in plain HTTP. Returns
        the port, or the socket's path."""
        if (unix_socket is None) == (self.context is None):
            raise ValueError("a report server listens either with TLS on a port or in plain HTTP on a Unix socket")
        server = self
        if self.indexer:
            self.indexer.catch_up()
            self.indexer.start()

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                if server.context is not None:
                    self.request.do_handshake()
                super().setup()

            def do_POST(self):
                # A client behind a proxy may name the whole URL even inside
                # its CONNECT tunnel (Wine's WinHTTP does); a server must
                # accept that form of the request target.
                target = urllib.parse.urlsplit(self.path)
                if target.path != PATH or target.query or target.scheme not in ("", "http", "https"):
                    self.refuse(404, "unknown path")
                    return
                chunked = bool(self.headers.get_all("Transfer-Encoding"))
                try:
                    body = request_body.read_body(self.headers, self.rfile)
                except request_body.BadRequest as e:
                    self.refuse(e.status, str(e))
                    return
                if server.index is not None:
                    if not server.connections.start_storing(self.connection):
                        self.close_connection = True  # cut off by the stop: nothing stored, nothing said
                        return
                    try:
                        self.store_and_answer(body)
                    finally:
                        server.connections.done_storing(self.connection)
                    return
                else:
                    server.record(Received("POST", self.path, dict(self.headers.items()), body, chunked))
                self.answer(server.next_reply())

            def store_and_answer(self, body):
                kind = report_files.kind_of(body)
                try:
                    server.indexer.store(body)
                except store_quota.StoreFull as e:
                    report_indexer.log(str(e))
                    self.answer(Reply(507, "text/plain; charset=utf-8", "the report store is full"))
                    return
                if server.ask_detailed and kind == ".bxo":
                    self.answer(Reply(449, "text/plain; charset=utf-8", ASK_DETAILED))
                else:
                    self.answer(server.next_reply())

            def do_GET(self):
                self.refuse(405, "POST reports here")

            def refuse(self, status, text):
                """Answers without reading the body, then reads what the client
                still sends for a moment: closing with unread data makes TCP
                reset the connection, and the reset can destroy the answer
                before the client has read it."""
                self.answer(Reply(status, "text/plain; charset=utf-8", text))
                try:
                    # On a TLS socket this sends no close_notify: the answer
                    # carries its length, and what follows is thrown away.
                    self.connection.shutdown(socket.SHUT_WR)
                    deadline = time.monotonic() + LINGER_SECONDS
                    drained = 0
                    while drained < LINGER_BYTES and time.monotonic() < deadline:
                        self.connection.settimeout(max(0.01, deadline - time.monotonic()))
                        block = self.connection.recv(65536)
                        if not block:
                            break
                        drained += len(block)
                except OSError:
                    pass  # the client is gone: nothing left to protect

            def answer(self, reply):
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.drop:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                    return
                self.send_response(reply.status)
                if reply.content_type is not None:
                    self.send_header("Content-Type", reply.content_type)
                self.send_header("Content-Length", str(len(reply.body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(reply.body)
                self.close_connection = True

        listener = http.server.ThreadingHTTPServer if unix_socket is None else socketserver.ThreadingUnixStreamServer

        class Server(listener):
            # An indexing server, when it stops, waits for its uploads in
            # the bounded way of upload_connections, so that none is cut off
            # between its storing and its answer. The plain one of the
            # reporter's tests leaves them, as a server that dies.
            daemon_threads = True
            block_on_close = False
            if unix_socket is not None:
                # A Unix socket whose queue is full refuses at once (TCP
                # would have the client try again): nginx hands on uploads
                # in bursts, and would answer those it cannot pass with 502.
                request_queue_size = 128

            def get_request(inner):
                # The TLS handshake waits for the client: it happens on the
                # connection's own thread (Handler.setup), never here, where
                # it would hold up every other client and the stop.
                sock, address = inner.socket.accept()
                sock.settimeout(SOCKET_SECONDS)
                if server.context is None:
                    return sock, address
                return server.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

            def process_request_thread(inner, request, client_address):
                if server.index is None:
                    super().process_request_thread(request, client_address)
                    return
                try:
                    server.connections.begin(request)
                except upload_connections.Stopping:
                    inner.shutdown_request(request)
                    return
                try:
                    super().process_request_thread(request, client_address)
                finally:
                    server.connections.end(request)

            def handle_error(inner, request, client_address):
                pass  # a client that gives up mid-request is no server failure

        if unix_socket is None:
            self.httpd = Server((address, port), Handler)
        else:
            remove_stale_socket(unix_socket)
            self.httpd = Server(unix_socket, Handler)
            os.chmod(unix_socket, 0o666)
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()
        return self.httpd.server_address[1] if unix_socket is None else unix_socket

    def read_again(self):
        """Reads again the reports whose builds had no symbols and now have;
        how many."""
        return self.indexer.read_again() if self.indexer else 0

    def stop(self):
        if self.admin:
            self.admin.stop()
            self.admin = None
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            if self.context is None:
                os.unlink(self.httpd.server_address)
            self.thread.join(10)
            self.httpd = None
            if self.indexer:
                # Readers end at once (their reports stay to be read) while
                # the uploads in hand finish.
                self.indexer.begin_stop()
                self.connections.stop(UPLOAD_GRACE_SECONDS, STORING_SECONDS)
        if self.indexer:
            self.indexer.stop()
            self.index.close()


def main():
    parser = argparse.ArgumentParser(description="Brindlex report server")
    parser.add_argument("--cert", help="certificate chain (PEM)")
    parser.add_argument("--key", help="private key (PEM)")
    parser.add_argument("--unix-socket", help="plain HTTP on this Unix socket, for a TLS proxy in front")
    parser.add_argument("--store", required=True, help="folder for the reports received")
    parser.add_argument("--address", default="127.0.0.1", help="upload address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--reply", action="append", default=[], help="next reply, STATUS[;DELAY]:TYPE:BODY")
    parser.add_argument("--default", help="reply once the list is used up")
    parser.add_argument("--ask-detailed", action="store_true", help="answer .bxo reports with 449")
    parser.add_argument("--index", action="store_true", help="index reports in STORE/index.sqlite3")
    parser.add_argument("--database", help="index reports in this PostgreSQL database (postgresql://...)")
    parser.add_argument("--reader", help="the report-reader program (needed to index)")
    parser.add_argument("--symbols", help="symbol store (default STORE/symbols)")
    parser.add_argument("--reader-memory", type=int, default=report_reading.READER_MEMORY >> 20,
                        help="address space of each report reader run, MiB (default %(default)s)")
    parser.add_argument("--store-ceiling", type=store_size,
                        help="disk for stored reports, e.g. 20G: the oldest unreadable ones go first, and beyond it"
                             " uploads are refused (default: no ceiling)")
    parser.add_argument("--workers", type=int, default=report_indexer.WORKERS,
                        help="threads reading reports (default %(default)s; 0: only take them, for"
                             " report_readers.py elsewhere)")
    parser.add_argument("--admin-address", default="127.0.0.1", help="address of the crash page (default 127.0.0.1)")
    parser.add_argument("--admin-port", type=int, default=0, help="port of the crash page (default: any free one)")
    args = parser.parse_args()
    if not memory_return.keep_large_blocks_returnable():
        print("report server: not glibc: the memory of large uploads may stay with the process", file=sys.stderr)
    if args.unix_socket and (args.cert or args.key):
        parser.error("--unix-socket takes plain HTTP from a proxy: no --cert or --key")
    if not args.unix_socket and not (args.cert and args.key):
        parser.error("--cert and --key are needed (or --unix-socket behind a proxy)")
    index = None
    if args.index or args.database:
        if not args.reader:
            parser.error("indexing needs --reader")
        index = report_index.Index(args.database or os.path.join(args.store, "index.sqlite3"))
    server = ReportServer(args.cert, args.key, args.store, [Reply.parse(s) for s in args.reply],
                          Reply.parse(args.default) if args.default else None, index=index, reader=args.reader,
                          symbols=args.symbols or os.path.join(args.store, "symbols"),
                          ask_detailed=args.ask_detailed, reader_memory=args.reader_memory << 20,
                          workers=args.workers, store_ceiling=args.store_ceiling)
    signals = Signals()
    where = server.start(args.port, args.address, args.unix_socket)
    if index is not None:
        admin_port = server.start_admin(args.admin_address, args.admin_port)
        print("admin http://%s:%d/" % (args.admin_address, admin_port), flush=True)
    print("socket" if args.unix_socket else "port", where, flush=True)
    while signals.wait() == signal.SIGHUP:
        print("reading %d reports again" % server.read_again(), flush=True)
    server.stop()
    print("stopped", flush=True)
    return 0


def store_size(text):
    """--store-ceiling's value, with the reason when it is none."""
    try:
        return store_quota.parse_size(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def remove_stale_socket(path):
    """A socket left by a server that was killed would make the bind fail;
    anything else at that path is kept, and the bind fails with its name."""
    try:
        if stat.S_ISSOCK(os.lstat(path).st_mode):
            os.unlink(path)
    except FileNotFoundError:
        pass


class Signals:
    """SIGTERM and SIGINT stop the server, SIGHUP asks for reading again.
    SIGINT stays ignored when the server was started ignoring it (in the
    background of a script): Ctrl-C in that terminal is not meant for it."""

    def __init__(self):
        self.received = []
        self.wanted = [signal.SIGTERM, signal.SIGHUP]
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            self.wanted.append(signal.SIGINT)
        for number in self.wanted:
            signal.signal(number, self._note)

    def _note(self, number, frame):
        self.received.append(number)

    def wait(self):
        """The next signal received. The handler only notes it, whatever the
        main thread was doing; the main thread looks five times a second."""
        while not self.received:
            time.sleep(0.2)
        return self.received.pop(0)


if __name__ == "__main__":
    sys.exit(main())
