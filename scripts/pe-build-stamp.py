#!/usr/bin/env python3
"""Gives a built program a PE time stamp that is a hash of its image.

  pe-build-stamp.py SHIPPED [UNSTRIPPED...]

The linker writes the wall-clock time into TimeDateStamp, and objcopy does
again when it strips, so two builds of the same sources differ. Crash reports
name a build by its module name and this field, and the symbol store files
builds under it, so the field must also tell different builds apart (32- and
64-bit, options on and off). Here it becomes the first four bytes of the
SHA-256 of SHIPPED (the stripped program users run) with its TimeDateStamp
and CheckSum fields zeroed: the same sources and options give the same value,
and any change to the shipped code or data changes it. The debug information
of the unstripped build is left out of the hash on purpose: it holds the
paths of prebuilt libraries, which differ from machine to machine. The same
value goes into each UNSTRIPPED file (LumoraSetup.full.exe), so that a report
of the shipped program finds the build filed from it. Each file's CheckSum
is computed anew when the linker had set one.
"""

import hashlib
import struct
import sys


class NotPE(Exception):
    pass


def header_offsets(image):
    """The file offsets of TimeDateStamp and CheckSum."""
    if len(image) < 64 or image[:2] != b"MZ":
        raise NotPE("no MZ header")
    pe = struct.unpack_from("<I", image, 60)[0]
    if pe + 24 + 68 > len(image) or image[pe:pe + 4] != b"PE\0\0":
        raise NotPE("no PE header")
    magic = struct.unpack_from("<H", image, pe + 24)[0]
    if magic not in (0x10B, 0x20B):
        raise NotPE("optional header magic 0x%X is neither PE32 nor PE32+" % magic)
    # The file header's TimeDateStamp is 8 bytes into the signature; CheckSum
    # is at offset 64 of the optional header in both PE32 and PE32+.
    return pe + 8, pe + 24 + 64


def checksum(image, checksum_offset):
    """The PE image checksum (as imagehlp's CheckSumMappedFile computes it):
    the folded 16-bit sum of the file, its CheckSum field left out, plus the
    file's length."""
    data = image + (b"\0" if len(image) % 2 else b"")
    words = struct.unpack("<%dH" % (len(data) // 2), data)
    skipped = checksum_offset // 2
    total = sum(words) - words[skipped] - words[skipped + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def image_hash(image):
    stamp_at, checksum_at = header_offsets(image)
    neutral = bytearray(image)
    neutral[stamp_at:stamp_at + 4] = bytes(4)
    neutral[checksum_at:checksum_at + 4] = bytes(4)
    # 0 means "no time stamp" to the crash reporter and the symbol store.
    return struct.unpack("<I", hashlib.sha256(neutral).digest()[:4])[0] or 1


def set_stamp(image, stamp):
    image = bytearray(image)
    stamp_at, checksum_at = header_offsets(image)
    struct.pack_into("<I", image, stamp_at, stamp)
    if struct.unpack_from("<I", image, checksum_at)[0]:
        struct.pack_into("<I", image, checksum_at, checksum(bytes(image), checksum_at))
    return bytes(image)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: pe-build-stamp.py SHIPPED [UNSTRIPPED...]\n")
        return 2
    images = {}
    for path in argv[1:]:
        try:
            with open(path, "rb") as f:
                images[path] = f.read()
            header_offsets(images[path])
        except (OSError, NotPE) as e:
            sys.stderr.write("pe-build-stamp.py: %s: %s\n" % (path, e))
            return 1
    stamp = image_hash(images[argv[1]])
    for path, image in images.items():
        with open(path, "wb") as f:
            f.write(set_stamp(image, stamp))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
