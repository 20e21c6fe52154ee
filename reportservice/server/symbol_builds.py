"""The symbol store as the server sees it. The report reader files builds as
STORE/<module name in lower case>/<machine: i386 or x64>/<PE time stamp, 8
hex digits>/<file> and finds them by the name and time stamp a report's
module record carries and the report's machine; the server asks the same
question to learn which builds of a report lack symbols (so that its reports
are read again once they are filed), and to name a build on the page with
the machine in the filed file's PE header and its version resource.

Builds filed before the machine was part of the key lie in
STORE/<name>/<time stamp>/<file>; as for the reader, one of them counts for a
machine only when its PE header names that machine.
"""

import os
import struct
import threading

import pe_version

TEMPORARY_PREFIX = ".tmp-"  # a build the reader is still copying in
MACHINES = {"i386": 0x014C, "x64": 0x8664}  # the report's machine name -> PE Machine


def lower_ascii(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def pe_machine(path):
    """The Machine field of a PE file's header, or None for a file that is
    no PE file."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:2] != b"MZ":
                return None
            f.seek(struct.unpack_from("<I", head, 60)[0])
            header = f.read(6)
    except OSError:
        return None
    if len(header) < 6 or header[:4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", header, 4)[0]


def _filed_in(folder):
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return None
    for name in names:
        path = os.path.join(folder, name)
        if not name.startswith(TEMPORARY_PREFIX) and os.path.isfile(path):
            return path
    return None


class SymbolStore:
    def __init__(self, folder):
        self.folder = folder
        self.facts = {}  # path of a filed build -> (machine, version); filed builds never change
        self.lock = threading.Lock()

    @staticmethod
    def usable(module):
        """Whether the reader would look `module` up at all: only a plain file
        name may become a folder name of the store."""
        return (0 < len(module.encode("utf-8", "surrogatepass")) <= 255 and module not in (".", "..")
                and not any(c in module for c in "/\\\0"))

    def filed_builds(self, module, time_stamp, machine=None):
        """The paths of the builds filed for `module` and `time_stamp`, for
        the report machine `machine` ("i386", "x64"), or for any machine when
        it is None."""
        if not self.folder or not self.usable(module):
            return []
        if machine is not None and machine not in MACHINES:
            return []
        module_folder = os.path.join(self.folder, lower_ascii(module))
        stamp = "%08X" % (time_stamp & 0xFFFFFFFF)
        found = []
        for name in sorted(MACHINES) if machine is None else [machine]:
            path = _filed_in(os.path.join(module_folder, name, stamp))
            if path:
                found.append(path)
        old = _filed_in(os.path.join(module_folder, stamp))
        if old:
            old_machine = pe_machine(old)
            if machine is None:
                # Hidden, for the reader, by a build of its machine in the current layout.
                if old_machine not in [pe_machine(path) for path in found]:
                    found.append(old)
            elif not found and old_machine == MACHINES[machine]:
                found.append(old)
        return found

    def filed(self, module, time_stamp, machine=None):
        """The path of the build filed for `module`, `time_stamp` and the
        report machine `machine` (any machine when None), or None."""
        found = self.filed_builds(module, time_stamp, machine)
        return found[0] if found else None

    def build_facts(self, module, time_stamp, machine=None):
        """[(machine, version)] of the builds filed for `module` and
        `time_stamp` (for the report machine `machine`, else for any): the
        machine ("i386", "x64") from the filed file's PE header, the version
        from its version resource (None without one). Empty when the store
        has no such build."""
        return [self._facts_of(path) for path in self.filed_builds(module, time_stamp, machine)]

    def _facts_of(self, path):
        with self.lock:
            if path in self.facts:
                return self.facts[path]
        machine_names = {number: name for name, number in MACHINES.items()}
        facts = (machine_names.get(pe_machine(path), "unknown machine"), pe_version.version_of(path))
        with self.lock:
            self.facts[path] = facts
        return facts
