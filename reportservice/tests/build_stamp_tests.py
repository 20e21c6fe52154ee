#!/usr/bin/env python3
"""The build's PE time stamp (scripts/pe-build-stamp.py), the key a report
finds its build by in the symbol store: the same in the shipped and the
unstripped file whatever the link time was, different for another image, the
checksum still valid, and a report of the shipped file symbolized from the
unstripped one filed without --shipped.
"""

import importlib.util
import json
import os
import struct
import subprocess
import unittest

import view_fixture as fx
from report_writer import MACHINE_X64, Crash
from view_case import AV

SCRIPT = os.path.join(fx.ENV["CRASH_VIEW_SERVER_DIR"], "..", "..", "scripts", "pe-build-stamp.py")
_spec = importlib.util.spec_from_file_location("pe_build_stamp", SCRIPT)
pe_build_stamp = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(pe_build_stamp)


def checksum_field(path):
    with open(path, "rb") as f:
        data = f.read()
    return struct.unpack_from("<I", data, pe_build_stamp.header_offsets(data)[1])[0]


def stamped_pair(sample, objcopy, folder, link_time, strip_time):
    """The sample's shipped and unstripped files as a build leaves them, from
    a link and a strip at the given times."""
    full = fx.copy_with_time_stamp(sample, os.path.join(folder, "symbol_sample.full.exe"), link_time)
    shipped = os.path.join(folder, "symbol_sample.exe")
    fx.run([objcopy, "--strip-all", full, shipped])
    fx.copy_with_time_stamp(shipped, shipped, strip_time)
    fx.run([SCRIPT, shipped, full])
    return shipped, full


class BuildStampTest(unittest.TestCase):
    def test_the_stamp_is_the_shipped_image_s_hash_in_both_files(self):
        work = fx.fresh_folder("stamp")
        builds = {  # (link time, strip time) -> stamp of both files
            times: stamped_pair(fx.SAMPLE, "i686-w64-mingw32-objcopy", os.path.join(work, "%X-%X" % times), *times)
            for times in ((0x60000000, 0x60000005), (0x61000000, 0x61000009))}
        stamps = set()
        for (shipped, full) in builds.values():
            self.assertEqual(fx.pe_time_stamp(shipped), fx.pe_time_stamp(full))
            stamps.add(fx.pe_time_stamp(shipped))
            for path in (shipped, full):
                with open(path, "rb") as f:
                    image = f.read()
                computed = pe_build_stamp.checksum(image, pe_build_stamp.header_offsets(image)[1])
                self.assertEqual(checksum_field(path), computed)
        self.assertEqual(len(stamps), 1, "the link and strip times are not in the stamp")
        stamp = stamps.pop()
        self.assertNotIn(stamp, (0, 0x60000005, 0x61000009))

        # Another image: the x64 build, and the i686 build with one byte changed.
        x64_shipped, _ = stamped_pair(fx.SAMPLE64, "x86_64-w64-mingw32-objcopy", os.path.join(work, "x64"),
                                      0x60000000, 0x60000005)
        changed = os.path.join(work, "changed.exe")
        with open(builds[(0x60000000, 0x60000005)][0], "rb") as f:
            image = bytearray(f.read())
        image[-1] ^= 1
        with open(changed, "wb") as f:
            f.write(image)
        fx.run([SCRIPT, changed])
        self.assertEqual(len({stamp, fx.pe_time_stamp(x64_shipped), fx.pe_time_stamp(changed)}), 3)

        # A report of the shipped file finds the unstripped one filed alone.
        shipped, full = builds[(0x61000000, 0x61000009)]
        store = fx.fresh_folder("stamp-store")
        fx.file_symbols(store, full)
        report = os.path.join(work, "report.bxo")
        parse = fx.sample_offsets()["sample_parse_header"]
        with open(report, "wb") as f:
            f.write(Crash(AV, [(fx.SAMPLE_MODULE, fx.pe_time_stamp(shipped), 0x400000, [parse + 1])]).body())
        frame = json.loads(fx.run([fx.READER, "--json", "--store", store, report]).stdout)["frames"][0]
        self.assertEqual(frame.get("function"), "sample_parse_header")
        with open(report, "wb") as f:
            f.write(Crash(AV, [(fx.SAMPLE_MODULE, fx.pe_time_stamp(shipped), 0x140000000, [parse + 1])],
                          machine=MACHINE_X64).body())
        frame = json.loads(fx.run([fx.READER, "--json", "--store", store, report]).stdout)["frames"][0]
        self.assertIsNone(frame.get("function"), "an x64 report under the i386 build's name and stamp")

    def test_the_linker_s_checksum_is_what_the_tool_computes(self):
        with open(fx.SAMPLE, "rb") as f:
            image = f.read()
        self.assertNotEqual(checksum_field(fx.SAMPLE), 0, "ld writes a checksum for the tool to keep valid")
        self.assertEqual(pe_build_stamp.checksum(image, pe_build_stamp.header_offsets(image)[1]),
                         checksum_field(fx.SAMPLE))

    def test_a_file_that_is_no_pe_file_is_named_and_left_alone(self):
        work = fx.fresh_folder("stamp-bad")
        cases = [(b"not a program", "no MZ header"),
                 (b"MZ" + bytes(58) + struct.pack("<I", 64) + b"NE\0\0" + bytes(96), "no PE header")]
        for content, reason in cases:
            path = os.path.join(work, "bad.exe")
            with open(path, "wb") as f:
                f.write(content)
            done = subprocess.run([SCRIPT, path], capture_output=True, text=True, timeout=60)
            self.assertEqual((done.returncode, done.stderr.strip()), (1, "pe-build-stamp.py: %s: %s" % (path, reason)))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content)


if __name__ == "__main__":
    unittest.main()
