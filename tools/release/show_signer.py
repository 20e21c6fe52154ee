#!/usr/bin/env python3
"""Prints who signed a program or package, once its Authenticode signature
and time stamp verify against the given CA files.

usage: show_signer.py FILE... --ca-file ROOT.pem [--tsa-ca-file ROOT.pem]

Exits 1, naming the file and the cause, when one does not verify.
"""

import argparse
import sys
from pathlib import Path

from lumora_release import SYSTEM_CA_FILE, ReleaseError, signer_in, verify


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--ca-file", default=SYSTEM_CA_FILE)
    parser.add_argument("--tsa-ca-file", default=SYSTEM_CA_FILE)
    parser.add_argument("--osslsigncode", default="osslsigncode")
    arguments = parser.parse_args()
    for name in arguments.files:
        try:
            report = verify(Path(name), arguments.ca_file, arguments.tsa_ca_file, arguments.osslsigncode)
        except ReleaseError as error:
            sys.exit(f"show_signer.py: {error}")
        subject, stamped = signer_in(report)
        print(f"{name}\n  signed by: {subject}\n  its chain verifies to {arguments.ca_file}; "
              f"time stamp {stamped}, verified against {arguments.tsa_ca_file}")


if __name__ == "__main__":
    main()
