#!/usr/bin/env python3
"""The program as a release ships it, Authenticode-signed by the release
command (tools/release/lumora_release.py), in e2e.py's happy path under Wine:
the signature appended to the file must change nothing the program does.

usage: signed_e2e.py happy_path
Environment: as e2e.py.
"""

import os
import subprocess
import sys
from pathlib import Path

import e2e
from e2e import check, demo_msi, env, work

TOOLS = Path(__file__).resolve().parents[2] / "tools"
sys.path.insert(0, str(TOOLS / "release"))
import certificate_chain  # noqa: E402
from timestamp_server import TimestampServer  # noqa: E402


def released_program():
    """The test program signed through a whole release: a chain and a
    time-stamp server of this case, the demo package, a publish into a
    folder nobody serves."""
    chain = certificate_chain.make_chain(work / "chain")
    packages = work / "packages"
    packages.mkdir()
    (packages / f"Lumora{e2e.ARCHITECTURE}.msi").write_bytes(demo_msi(work))
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(work / "release.pub"), "-s", str(work / "release.key")],
                   check=True, stdout=subprocess.DEVNULL)
    publish_help = subprocess.run([sys.executable, str(TOOLS / "publish" / "lumora_publish.py"), "publish", "--help"],
                                  capture_output=True, text=True).stdout
    public_key = ["--public-key", str(work / "release.pub")] if "--public-key" in publish_help else []
    server = TimestampServer(chain / "tsa.pem", chain / "tsa.key", work / "tsa").start()
    try:
        result = subprocess.run(
            [sys.executable, str(TOOLS / "release" / "lumora_release.py"), "--program", env["E2E_PROGRAM"],
             "--packages", str(packages), "--pkcs12", str(chain / "signer.p12"), "--timestamp-url", server.url,
             "--ca-file", str(chain / "root.pem"), "--tsa-ca-file", str(chain / "root.pem"),
             "--release", str(work / "release"), "--",
             "--channel", "stable", "--package-url", "http://127.0.0.1/Lumora/packages/", "--number", "1",
             "--secret-key", str(work / "release.key"), *public_key, "--out", str(work / "www")],
            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=240)
    finally:
        server.stop()
    print(result.stdout + result.stderr)
    if result.returncode != 0:
        raise SystemExit(f"the release command failed (exit {result.returncode})")
    signed = [path for path in (work / "release").glob("*/LumoraSetup.exe")]
    if len(signed) != 1:
        raise SystemExit(f"the release holds {len(signed)} programs, not one")
    return signed[0]


def case_happy_path():
    signed = released_program()
    unsigned = Path(env["E2E_PROGRAM"]).read_bytes()
    check(signed.read_bytes() != unsigned and len(signed.read_bytes()) > len(unsigned),
          "the released program carries a signature the built one lacks")
    os.environ["E2E_PROGRAM"] = str(signed)
    e2e.case_happy_path()


e2e.CASES = {"happy_path": case_happy_path}

if __name__ == "__main__":
    e2e.main()
