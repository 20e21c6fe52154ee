#!/usr/bin/env python3
"""Debian's squid as the tests' company proxy, on 127.0.0.2.

Why 127.0.0.2: Wine's WinHTTP writes the whole URL in the request line only
when the server's host differs from the proxy's, whatever the ports; the
update server listens on 127.0.0.1, so a proxy there would be sent
"GET /path" and answer 400.

Two ports: AUTH asks for Basic authentication (squid's basic_ncsa_auth with
a password file made by `openssl passwd -apr1`), OPEN lets everything
through, CONNECT tunnels to any port included. squid runs as the user
`proxy`, which may not enter a build folder under /root: its configuration,
password file, logs and pid live in a folder of their own made under /tmp
with mkdtemp, removed by stop(). The system's squid (port 3128), if any, is
left alone: this one has its own service name, ports and files.

    proxy = lumora_squid.Squid(user="firma", password="...")
    proxy.auth_port, proxy.open_port
    proxy.requests()   # (method, URL, status, user, port name) per request
    proxy.stop()

Every wait is bounded, scaled by LUMORA_WINE_TIME_FACTOR as the other tests'.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import lumora_nginx
from lumora_nginx import wait_until

HOST = "127.0.0.2"
SQUID = "/usr/sbin/squid"
NCSA_AUTH = "/usr/lib/squid/basic_ncsa_auth"
TIME_FACTOR = float(os.environ.get("LUMORA_WINE_TIME_FACTOR", "1"))
START_SECONDS = 30 * TIME_FACTOR
STOP_SECONDS = 15 * TIME_FACTOR
# One line per request; the credentials themselves are never logged, only
# the user name squid accepted ("-" for none).
LOG_FORMAT = "%rm %ru %>Hs %un %>lp"


def free_port(host=HOST):
    """A port on `host` with nothing listening on it."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def accepts(port):
    return lumora_nginx.accepts(port, HOST)


def password_line(user, password):
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=password, capture_output=True,
                            text=True, check=True).stdout.strip()
    return f"{user}:{hashed}\n"


def config(folder, auth_port, open_port):
    return f"""# The tests' proxy (scripts/lumora_squid.py): nothing cached, nothing
# resolved, nothing written outside this folder.
http_port {HOST}:{auth_port} name=auth
http_port {HOST}:{open_port} name=open
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
logformat lumora {LOG_FORMAT}
access_log stdio:{folder}/access.log logformat=lumora
cache_store_log none
cache deny all
cache_mem 4 MB
coredump_dir {folder}
netdb_filename none
pinger_enable off
shutdown_lifetime 0 seconds
visible_hostname lumora-test-proxy
auth_param basic program {NCSA_AUTH} {folder}/passwd
auth_param basic realm Lumora test proxy
auth_param basic children 2 startup=1 idle=1
acl auth_port myportname auth
acl authenticated proxy_auth REQUIRED
http_access allow auth_port authenticated
http_access deny auth_port
http_access allow all
"""


class Squid:
    """squid on 127.0.0.2 with an authenticating and an open port, started at
    once; raises RuntimeError with squid's own log when it does not accept
    connections within START_SECONDS."""

    def __init__(self, user, password):
        if not os.path.exists(SQUID):
            raise RuntimeError(f"{SQUID} is missing: install Debian's squid (scripts/install-deps.sh)")
        self.folder = tempfile.mkdtemp(prefix="lumora-squid-")
        self.process = None
        try:
            proxy = pwd.getpwnam("proxy")
            self.auth_port, self.open_port = free_port(), free_port()
            while self.open_port == self.auth_port:
                self.open_port = free_port()
            with open(os.path.join(self.folder, "passwd"), "w") as f:
                f.write(password_line(user, password))
            with open(os.path.join(self.folder, "squid.conf"), "w") as f:
                f.write(config(self.folder, self.auth_port, self.open_port))
            for name in ("access.log", "cache.log"):
                open(os.path.join(self.folder, name), "w").close()
            for path in [self.folder] + [os.path.join(self.folder, n) for n in os.listdir(self.folder)]:
                os.chown(path, proxy.pw_uid, proxy.pw_gid)
            # -N: in the foreground, as our child, so that stop() can end it
            # by its process id; -n: a service name of its own, beside any
            # system squid.
            self.process = subprocess.Popen(
                [SQUID, "-N", "-n", f"lumora{self.auth_port}", "-f", os.path.join(self.folder, "squid.conf")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            ready = wait_until(lambda: self.process.poll() is not None or
                               (accepts(self.auth_port) and accepts(self.open_port)), START_SECONDS)
            if not ready or self.process.poll() is not None:
                raise RuntimeError(f"squid did not start on {HOST}:{self.auth_port}/{self.open_port}:\n"
                                   + self.read("cache.log"))
        except BaseException:
            self.stop()
            raise

    def read(self, name):
        try:
            with open(os.path.join(self.folder, name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def requests(self):
        """(method, URL, status, user, port) of every request squid logged:
        URL is absolute for plain HTTP, host:port for CONNECT; user is "-"
        when none was accepted; port is the squid port that took it."""
        out = []
        for line in self.read("access.log").splitlines():
            method, url, status, user, port = line.split(" ")
            # The start's own probes connect and send nothing.
            if method != "-":
                out.append((method, url, int(status), user, int(port)))
        return out

    def logged(self, wanted, seconds=10):
        """requests() once an entry satisfies `wanted`, or after `seconds`:
        squid writes an entry when the exchange has ended."""
        deadline = time.monotonic() + seconds * TIME_FACTOR
        while True:
            entries = self.requests()
            if any(wanted(entry) for entry in entries) or time.monotonic() > deadline:
                return entries
            time.sleep(0.1)

    def files_text(self):
        """Everything squid wrote, for the tests that look for a secret."""
        return "".join(self.read(name) for name in ("access.log", "cache.log"))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(STOP_SECONDS)
        shutil.rmtree(self.folder, ignore_errors=True)


class SilentProxy:
    """A proxy that takes connections on 127.0.0.2 and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind((HOST, 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.stopping = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        self.listener.settimeout(0.1)
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            self.connections.append(connection)

    def stop(self):
        self.stopping.set()
        for connection in self.connections:
            connection.close()
        self.listener.close()


def main():
    """`lumora_squid.py serve READY_FILE`: squid for a shell script (the
    bench) until SIGTERM; READY_FILE gets "AUTH_PORT OPEN_PORT" once it
    accepts connections."""
    import sys
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit("usage: lumora_squid.py serve READY_FILE")
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    proxy = Squid("lumora", "lumora-bench")
    try:
        with open(sys.argv[2], "w") as f:
            f.write(f"{proxy.auth_port} {proxy.open_port}\n")
        while not stop.wait(1):
            if proxy.process.poll() is not None:
                sys.exit("squid ended:\n" + proxy.read("cache.log"))
    finally:
        proxy.stop()


if __name__ == "__main__":
    main()
