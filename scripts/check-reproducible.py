#!/usr/bin/env python3
"""Builds LumoraSetup.exe a second time, in another folder, and compares it
byte for byte with a finished build's.

  check-reproducible.py REFERENCE_BUILD SECOND_BUILD

REFERENCE_BUILD is a configured and built Windows build folder; its cache
gives the toolchain, the build type and every value of the product profile
(the LUMORA_* variables). SECOND_BUILD is made anew with those, without the
tests, and only LumoraSetup is built in it. The shipped LumoraSetup.exe must
be the same bytes, and LumoraSetup.full.exe too: the release a maker signs is
checked against the source by building it again, and the unstripped twin is
what the crash view names functions by. On a difference, the first differing
offset and the section or header that holds it are printed.

Exit status: 0 identical, 1 different or the build failed, 2 wrong use.
"""

import os
import shutil
import struct
import subprocess
import sys

BUILD_SECONDS = 1800
PROGRAMS = ("setup/LumoraSetup.exe", "setup/LumoraSetup.full.exe")
COPIED_VARIABLES = ("CMAKE_TOOLCHAIN_FILE", "CMAKE_BUILD_TYPE")


def cache_of(build):
    """NAME -> (TYPE, VALUE) of a build folder's CMakeCache.txt."""
    entries = {}
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line[0] in "#/" or "=" not in line or ":" not in line.split("=", 1)[0]:
                continue
            head, value = line.split("=", 1)
            name, kind = head.split(":", 1)
            entries[name] = (kind, value)
    return entries


def profile_arguments(cache):
    """The -D arguments that configure a build like the cached one."""
    arguments = []
    for name, (kind, value) in sorted(cache.items()):
        # The profile's values and the cross-built libraries' folder; the
        # programs that configure found (FILEPATH) are found again.
        if name in COPIED_VARIABLES or (name.startswith("LUMORA_") and kind in ("STRING", "BOOL", "PATH")):
            arguments.append("-D%s:%s=%s" % (name, kind, value))
    return arguments


def where(image, offset):
    """The part of a PE file that holds `offset`: a header or a section."""
    try:
        pe = struct.unpack_from("<I", image, 60)[0]
        sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
        table = pe + 24 + optional_size
        if offset < pe + 24:
            return "the DOS or file header (offset 0x%X from the PE signature)" % (offset - pe)
        if offset < table:
            return "the optional header (offset 0x%X into it)" % (offset - pe - 24)
        for i in range(sections):
            entry = table + 40 * i
            name = image[entry:entry + 8].rstrip(b"\0").decode("latin-1")
            raw_size, raw_offset = struct.unpack_from("<II", image, entry + 16)
            if entry <= offset < entry + 40:
                return "the section table (entry of %s)" % name
            if raw_offset <= offset < raw_offset + raw_size:
                return "section %s (offset 0x%X into it)" % (name, offset - raw_offset)
    except struct.error:
        return "a file too short for its PE headers"
    return "no section (past the section data)"


def compare(first, second):
    """None when the files are equal, else what differs."""
    with open(first, "rb") as f:
        a = f.read()
    with open(second, "rb") as f:
        b = f.read()
    if a == b:
        return None
    if len(a) != len(b):
        return "%s is %d bytes, %s %d" % (first, len(a), second, len(b))
    offset = next(i for i in range(len(a)) if a[i] != b[i])
    count = sum(1 for x, y in zip(a, b) if x != y)
    return "%d bytes differ, the first at 0x%X, in %s" % (count, offset, where(a, offset))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    reference, second = (os.path.abspath(p) for p in argv[1:])
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cache = cache_of(reference)
    shutil.rmtree(second, ignore_errors=True)
    configure = ["cmake", "-S", source, "-B", second, "-G", "Ninja", "-DBUILD_TESTING=OFF"] + profile_arguments(cache)
    build = ["cmake", "--build", second, "--target", "LumoraSetup"]
    for command in (configure, build):
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=BUILD_SECONDS)
        except subprocess.TimeoutExpired:
            print("check-reproducible: %s took more than %d s" % (" ".join(command[:2]), BUILD_SECONDS))
            return 1
        if done.returncode != 0:
            print("check-reproducible: %s failed:\n%s%s"
                  % (" ".join(command), done.stdout[-4000:], done.stderr[-4000:]))
            return 1
    status = 0
    for program in PROGRAMS:
        difference = compare(os.path.join(reference, program), os.path.join(second, program))
        if difference:
            print("check-reproducible: %s differs between %s and %s: %s" % (program, reference, second, difference))
            status = 1
        else:
            print("check-reproducible: %s is the same in both builds" % program)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
