#!/usr/bin/env python3
"""Prints the ninja targets that a part of a build's tests needs, one a line.

  needed-targets.py BUILD [CTEST ARGUMENTS...]

ctest selects the tests with the arguments given (-L pe, -R NAME ...), with
the fixtures they require; every file of BUILD that one of their commands or
environments names and that ninja builds is a target. Building only those
(ninja -C BUILD $(needed-targets.py ...)) builds what these tests run, and
what those files depend on, and nothing else.
"""

import json
import re
import subprocess
import sys
from pathlib import Path


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = Path(sys.argv[1]).resolve()
    listing = subprocess.run(["ctest", "--test-dir", str(build), "-N", "--show-only=json-v1", *sys.argv[2:]],
                             check=True, capture_output=True, text=True).stdout
    words = []
    for test in json.loads(listing)["tests"]:
        words += test.get("command", [])
        for item in test.get("properties", []):
            if item["name"] == "ENVIRONMENT":
                words += item["value"]
    outputs = subprocess.run(["ninja", "-C", str(build), "-t", "targets", "all"],
                             check=True, capture_output=True, text=True).stdout
    known = {line.rsplit(": ", 1)[0] for line in outputs.splitlines() if ": " in line}
    # Paths inside BUILD, wherever they stand in a word (NAME=Z:/path, a;b).
    inside = re.compile(re.escape(str(build)) + r"/[^;:=\s]+")
    targets = set()
    for word in words:
        for path in inside.findall(word):
            relative = str(Path(path).relative_to(build))
            if relative in known:
                targets.add(relative)
    if not targets:
        sys.exit("needed-targets.py: the tests selected in %s name no file that ninja builds" % build)
    print("\n".join(sorted(targets)))


if __name__ == "__main__":
    main()
