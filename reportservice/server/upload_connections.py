"""The connections of an indexing report server, so that it can stop within
seconds whatever its clients do, and lose nothing it has answered.

A connection is either being received (the TLS handshake, the request line,
headers and body: the client decides how long that takes) or being stored
and answered (the server's own work, seconds at most). At a stop the server
accepts no more connections, gives those being received a short grace to
finish, then cuts the rest off. A body is stored only once it has been
received whole and its connection was not cut: a cut upload leaves no file,
and its client, answered with nothing, sends it again later. Those being
stored are waited for, so that each is both stored and answered.
"""

import socket
import threading
import time

RECEIVING, STORING, CUT = "receiving", "storing", "cut"


class Stopping(Exception):
    """The server is stopping: the connection is closed unanswered."""


class UploadConnections:
    def __init__(self):
        self.lock = threading.Condition()
        self.states = {}  # connection -> RECEIVING, STORING or CUT
        self.stopping = False

    def begin(self, connection):
        """Registers a new connection; raises Stopping once the server stops."""
        with self.lock:
            if self.stopping:
                raise Stopping()
            self.states[connection] = RECEIVING

    def end(self, connection):
        with self.lock:
            self.states.pop(connection, None)
            self.lock.notify_all()

    def start_storing(self, connection):
        """Whether the body received on `connection` may be stored: False
        when the stop cut it off meanwhile. From now on the stop waits for it."""
        with self.lock:
            if self.states.get(connection) != RECEIVING:
                return False
            self.states[connection] = STORING
            return True

    def done_storing(self, connection):
        """The answer is sent: what follows (reading what the client still
        sends) may be cut off."""
        with self.lock:
            if self.states.get(connection) == STORING:
                self.states[connection] = RECEIVING
                self.lock.notify_all()

    def stop(self, grace_seconds, storing_seconds):
        """Refuses new connections, lets those being received finish within
        `grace_seconds`, cuts off the rest, and waits up to `storing_seconds`
        more for every connection to end. Returns how many were cut off."""
        with self.lock:
            self.stopping = True
            deadline = time.monotonic() + grace_seconds
            while RECEIVING in self.states.values() and time.monotonic() < deadline:
                self.lock.wait(max(0.01, deadline - time.monotonic()))
            cut = [c for c, state in self.states.items() if state == RECEIVING]
            for connection in cut:
                self.states[connection] = CUT
                try:
                    # The plain socket's shutdown: a read blocked in another
                    # thread returns at once. (The TLS socket's own shutdown
                    # would also drop its TLS state under that thread.)
                    socket.socket.shutdown(connection, socket.SHUT_RDWR)
                except OSError:
                    pass  # closed already by its own thread
            deadline = time.monotonic() + storing_seconds
            while self.states and time.monotonic() < deadline:
                self.lock.wait(max(0.01, deadline - time.monotonic()))
            return len(cut)

    def count(self):
        with self.lock:
            return len(self.states)
