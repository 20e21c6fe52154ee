"""A client of the report server, as the tests and the benches use it: a
certificate for the test host name (or address), connections from a source
address of their own, requests framed as the reporter frames them, and
replies read whole. Free of the fixture's set-up, so that a bench can use
it alone."""

import ipaddress
import os
import select
import socket
import ssl
import subprocess
import time

HOST = "porocila.test"
PATH = "/BrindlexSprejem/sprejem/"
PLAIN_TEXT = "text/plain; charset=utf-8"


def make_certificate(folder, name=HOST):
    """A self-signed certificate for `name`, a host name or an IP address,
    made once per folder: (chain, key)."""
    os.makedirs(folder, exist_ok=True)
    chain, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    if not os.path.exists(key):
        try:
            ipaddress.ip_address(name)
            alternative = "IP:" + name
        except ValueError:
            alternative = "DNS:" + name
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + alternative,
                        "-keyout", key, "-out", chain], check=True, timeout=60, capture_output=True)
    return chain, key


class Client:
    """One connection to nginx from `source`, TLS for HOST unless raw."""

    def __init__(self, port, chain, source, raw=False, seconds=60):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=seconds, source_address=(source, 0))
        if not raw:
            self.sock = ssl.create_default_context(cafile=chain).wrap_socket(self.sock, server_hostname=HOST)

    def closed_by_server(self):
        """Whether nginx has closed the connection: what it sent is read
        until its end is found, or until nothing more is there now."""
        try:
            while ((isinstance(self.sock, ssl.SSLSocket) and self.sock.pending())
                   or select.select([self.sock], [], [], 0)[0]):
                if not self.sock.recv(65536):
                    return True
        except (ssl.SSLError, OSError):
            return True
        return False

    def wait_closed(self, seconds):
        deadline = time.monotonic() + seconds
        while not self.closed_by_server():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True

    def reply(self):
        """(status, Content-Type, body) of the reply, or None when the
        connection ends without one."""
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                block = self.sock.recv(65536)
                if not block:
                    return None
                data += block
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            fields = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
            while len(body) < int(fields.get("content-length", 0)):
                block = self.sock.recv(65536)
                if not block:
                    break
                body += block
        except (ConnectionResetError, ssl.SSLError):
            return None
        return int(lines[0].split(" ", 2)[1]), fields.get("content-type"), body.decode("utf-8")

    def close(self):
        self.sock.close()


def head(host=HOST, fields="Transfer-Encoding: chunked\r\n"):
    return ("POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Brindlex/13.0\r\nAccept: */*\r\n"
            "Content-Type: application/x-brindlexz\r\n%s\r\n" % (PATH, host, fields)).encode()


def chunked(body):
    """The body as the reporter frames it: chunks of at most 8180 bytes."""
    return b"".join(b"%X\r\n%s\r\n" % (len(body[i:i + 8180]), body[i:i + 8180])
                    for i in range(0, len(body), 8180)) + b"0\r\n\r\n"


