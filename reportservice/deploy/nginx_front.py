#!/usr/bin/env python3
"""nginx in front of a report server, from crash-reports.nginx.conf.

  nginx_front.py render --listen 443 --listen [::]:443 --hosts "porocila.example.com" \\
      --cert CHAIN.pem --key KEY.pem --socket /run/crash-reports/uploads.sock
      prints the filled-in template (for /etc/nginx/sites-available/).

As a module (the tests use it): NginxFront runs nginx as a process of its
own, never the system's service: its prefix, pid, temporary and log files
all lie in one folder, it listens on 127.0.0.1 only, and it stops with the
object. Run as root, it runs as www-data (nginx's workers as the master's
user): an unprivileged process, as a server machine runs it.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import time

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "crash-reports.nginx.conf")
NGINX = "/usr/sbin/nginx"
UNPRIVILEGED_USER = "www-data"
START_SECONDS = 30
STOP_SECONDS = 15


def render(listens, hosts, certificate, key, socket_path):
    """The template with its placeholders filled in; a line with @LISTEN@
    once for each of `listens` (443 and [::]:443, say)."""
    for name, value in (("listen", " ".join(listens)), ("hosts", " ".join(hosts)), ("certificate", certificate),
                        ("key", key), ("socket", socket_path)):
        if not value.strip() or any(c in value for c in ";{}#\"'\n"):
            raise ValueError("%s cannot be %r in an nginx configuration" % (name, value))
    with open(TEMPLATE) as f:
        lines = f.read().splitlines(keepends=True)
    text = "".join("".join(line.replace("@LISTEN@", listen) for listen in listens) if "@LISTEN@" in line else line
                   for line in lines)
    for name, value in (("HOSTS", " ".join(hosts)), ("CERTIFICATE", certificate), ("KEY", key),
                        ("SOCKET", socket_path)):
        text = text.replace("@%s@" % name, value)
    return text


# What the system's nginx.conf gives around the sites: here every path lies
# in the process's own folder.
MAIN = """pid {folder}/nginx.pid;
worker_processes 1;
events {{
    worker_connections 1024;
}}
http {{
    access_log {folder}/logs/access.log;
    client_body_temp_path {folder}/temp/body;
    proxy_temp_path {folder}/temp/proxy;
    fastcgi_temp_path {folder}/temp/fastcgi;
    uwsgi_temp_path {folder}/temp/uwsgi;
    scgi_temp_path {folder}/temp/scgi;
    include {folder}/crash-reports.conf;
}}
"""


class NginxFront:
    """nginx on 127.0.0.1:`port` for `hosts`, in front of the report server's
    Unix socket `socket_path`, all its files in `folder` (made anew)."""

    def __init__(self, folder, port, hosts, certificate, key, socket_path):
        shutil.rmtree(folder, ignore_errors=True)
        for sub in ("logs", "temp"):
            os.makedirs(os.path.join(folder, sub))
        # Its own copies of the certificate: the unprivileged user reads them.
        certificate = shutil.copy(certificate, os.path.join(folder, "certificate.pem"))
        key = shutil.copy(key, os.path.join(folder, "key.pem"))
        with open(os.path.join(folder, "crash-reports.conf"), "w") as f:
            f.write(render(["127.0.0.1:%d" % port], hosts, certificate, key, socket_path))
        with open(os.path.join(folder, "nginx.conf"), "w") as f:
            f.write(MAIN.format(folder=folder))
        self.folder, self.port = folder, port
        self.as_user = []
        if os.geteuid() == 0:
            self.as_user = ["runuser", "-u", UNPRIVILEGED_USER, "--"]
            for path, _, files in os.walk(folder):
                shutil.chown(path, UNPRIVILEGED_USER)
                for name in files:
                    shutil.chown(os.path.join(path, name), UNPRIVILEGED_USER)
        self.log = os.path.join(folder, "logs", "error.log")
        self.process = None

    def start(self):
        command = self.as_user + [NGINX, "-p", self.folder, "-e", self.log, "-c",
                                  os.path.join(self.folder, "nginx.conf"), "-g", "daemon off;"]
        output = open(os.path.join(self.folder, "logs", "nginx.out"), "w")
        self.process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT)
        output.close()
        deadline = time.monotonic() + START_SECONDS
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("nginx ended at its start:\n" + self.errors())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return self
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError("nginx did not listen within %d s:\n%s" % (START_SECONDS, self.errors()))
                time.sleep(0.1)

    def errors(self):
        texts = []
        for name in ("nginx.out", "error.log"):
            try:
                with open(os.path.join(self.folder, "logs", name)) as f:
                    texts.append(f.read()[-4000:])
            except FileNotFoundError:
                pass
        return "\n".join(texts)

    def stop(self):
        """SIGTERM, nginx's fast stop; SIGKILL if it has not ended in time."""
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(STOP_SECONDS)
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    fill = commands.add_parser("render", help="print the filled-in template")
    fill.add_argument("--listen", required=True, action="append", help="443, [::]:443 or ADDRESS:PORT; repeated")
    fill.add_argument("--hosts", required=True, help="host names, separated by spaces")
    fill.add_argument("--cert", required=True)
    fill.add_argument("--key", required=True)
    fill.add_argument("--socket", required=True, help="the report server's --unix-socket")
    args = parser.parse_args()
    sys.stdout.write(render(args.listen, args.hosts.split(), args.cert, args.key, args.socket))
    return 0


if __name__ == "__main__":
    sys.exit(main())
