#!/usr/bin/env python3
"""A local RFC 3161 time-stamp authority over HTTP, for tests and the demo.

usage: timestamp_server.py --cert TSA.pem --key TSA.key --state FOLDER
                           [--port N] [--garbage]

Listens on 127.0.0.1 (a free port unless --port), prints its URL on one
line once it accepts requests, and answers every POSTed time-stamp query
with `openssl ts -reply`, signed by the time-stamping certificate. With
--garbage it answers 200, with the media type of a time-stamp reply, bytes
that are no time-stamp response, as a broken or hijacked server would. SIGTERM or SIGINT stops it. The reply
serials and openssl's configuration live in the state folder.
"""

import argparse
import http.server
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

CONFIG = """[tsa]
default_tsa = local
[local]
dir = {state}
serial = {state}/serial
crypto_device = builtin
signer_cert = {cert}
signer_key = {key}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.57264.1.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""
# Bound on a query's size: real ones are well below 1 KiB.
MAX_QUERY = 64 * 1024
GARBAGE = b"<html><body>This is not a time-stamp response.</body></html>\n"


class TimestampServer:
    """The server on its own thread: start(), url, stop()."""

    def __init__(self, cert, key, state, port=0, garbage=False):
        self.state = Path(state)
        self.state.mkdir(parents=True, exist_ok=True)
        serial = self.state / "serial"
        if not serial.exists():
            serial.write_text("01\n")
        self.config = self.state / "tsa.cnf"
        self.config.write_text(CONFIG.format(state=self.state, cert=Path(cert).resolve(),
                                             key=Path(key).resolve()))
        self.garbage = garbage
        self.lock = threading.Lock()
        self.requests = 0
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), self._handler())
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = None

    def _handler(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if not 0 < length <= MAX_QUERY:
                    self.send_error(400, "a time-stamp query needs a body of at most 64 KiB")
                    return
                query = self.rfile.read(length)
                with server.lock:
                    server.requests += 1
                    reply = GARBAGE if server.garbage else server.reply(query)
                if reply is None:
                    self.send_error(400, "not a time-stamp query")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        return Handler

    def reply(self, query):
        with tempfile.TemporaryDirectory(dir=self.state) as folder:
            query_file = Path(folder) / "query.tsq"
            reply_file = Path(folder) / "reply.tsr"
            query_file.write_bytes(query)
            result = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.config), "-section", "local",
                                     "-queryfile", str(query_file), "-out", str(reply_file)],
                                    capture_output=True, timeout=30)
            if result.returncode != 0 or not reply_file.exists():
                sys.stderr.write(f"openssl ts -reply failed: {result.stderr.decode(errors='replace')}")
                return None
            return reply_file.read_bytes()

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        if self.thread:
            self.thread.join(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cert", required=True, help="the time-stamping certificate (PEM)")
    parser.add_argument("--key", required=True, help="its key (PEM, no password)")
    parser.add_argument("--state", required=True, help="folder for the serial file and openssl's configuration")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    parser.add_argument("--garbage", action="store_true", help="answer with bytes that are no time-stamp response")
    arguments = parser.parse_args()
    server = TimestampServer(arguments.cert, arguments.key, arguments.state, arguments.port, arguments.garbage)
    stopped = threading.Event()
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stopped.set())
    server.start()
    print(server.url, flush=True)
    stopped.wait()
    server.stop()


if __name__ == "__main__":
    main()
