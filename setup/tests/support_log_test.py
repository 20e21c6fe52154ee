#!/usr/bin/env python3
"""The log for support of LumoraSetup.exe built with LUMORA_FRIENDLY_ERRORS:
one file per run in the user's temporary folder. One case per run.

usage: support_log_test.py CASE

The environment is that of e2e.py, plus E2E_PROGRAM_SUPPORT_LOG, the test
build that writes the log.
"""

import glob
import os
import re
import shutil
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e  # noqa: E402

# Planted in the descriptor's package URL: the log must hold neither.
USER = "lumora-user"
PASSWORD = "planted-Geslo-41c9"
LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} \+\d+ ms  (.*)$")
NAME = re.compile(r"^Lumora Setup \d{4}-\d\d-\d\d \d\d-\d\d-\d\d( \(\d+\))?\.log$")
KEPT = 5
PACKAGE = f"/Lumora/packages/{e2e.STEM}.msi"


def temporary_folders():
    drive_c = e2e.prefix / "drive_c"
    return [Path(p) for pattern in ("users/*/AppData/Local/Temp", "users/*/Temp")
            for p in glob.glob(str(drive_c / pattern))]


def logs():
    return sorted(Path(p) for folder in temporary_folders() for p in glob.glob(str(folder / "Lumora Setup *")))


def remove_stored_packages():
    """Packages, their installer logs and partial files of earlier runs; the
    logs for support stay."""
    drive_c = e2e.prefix / "drive_c"
    for folder in temporary_folders():
        for path in folder.glob("Lumora*"):
            if path.is_file() and not path.name.startswith("Lumora Setup "):
                path.unlink()
    for folder in glob.glob(str(drive_c / "Program Files*" / "Common Files" / "Varnex")):
        shutil.rmtree(folder)


def plant_earlier_logs():
    """KEPT logs of earlier runs, a day apart, and a file of the user's that
    only looks like one; returns them."""
    folder = temporary_folders()[0]
    earlier = []
    for day in range(1, KEPT + 1):
        path = folder / f"Lumora Setup 2026-01-{day:02d} 10-00-00.log"
        path.write_text("an earlier run\n")
        stamp = time.time() - (KEPT + 2 - day) * 86400
        os.utime(path, (stamp, stamp))
        earlier.append(path)
    users_own = folder / "Lumora Setup notes.log"
    users_own.write_text("not a log of the program\n")
    os.utime(users_own, (0, 0))
    return earlier, users_own


def read_log(before):
    """The one log that a run added, as its lines without their times."""
    added = [p for p in logs() if p not in before]
    e2e.check_equal(len(added), 1, "one new log for the run")
    if not added:
        return None, []
    path = added[0]
    e2e.check(NAME.match(path.name) is not None, f"the log's name {path.name!r}")
    text = path.read_bytes().decode("utf-8")
    print(f"--- {path.name} ---\n{text}")
    lines = text.splitlines()
    e2e.check(all(LINE.match(line) for line in lines), "every line starts with its time")
    e2e.check(PASSWORD not in text and USER not in text, "no planted credential in the log")
    e2e.check("?" not in text, "no query string in the log")
    return path, [LINE.match(line).group(1) if LINE.match(line) else line for line in lines]


def answers(lines):
    """{url: answer line} for each GET line followed by its answer."""
    return {line[4:]: lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith("GET ")}


def check_common(lines, exit_code):
    e2e.check(bool(lines) and re.match(r"Lumora Setup \d+\.\d+\.\d+", lines[0]) is not None, "the version first")
    platform = [line for line in lines if line.startswith("Windows: ")]
    e2e.check(platform and any(f"Windows: {name}," in platform[0] for name in e2e.WINDOWS_NAMES)
              and f"processor: {e2e.ARCHITECTURE[1:]}," in platform[0], f"Windows version and processor: {platform}")
    for phase in ("descriptor", "signature", "package", "download", "verification"):
        e2e.check(f"phase: {phase}" in lines, f"phase {phase} logged")
    e2e.check_equal(lines[-1:], [f"exit code: {exit_code}"], "the exit code last")


def run(name, commands):
    before = logs()
    app = e2e.app_folder(os.environ["E2E_PROGRAM_SUPPORT_LOG"])
    report = e2e.run_driver(name, app, commands)
    return report, read_log(before)


def case_runs_are_logged():
    """A run that installs and one refused by the package's signature, after
    KEPT logs of earlier runs: each log holds the phases, the URLs with
    their statuses and byte counts, what verification decided and the exit
    code, and no credential; the newest KEPT logs stay."""
    e2e.remove_stored_packages()
    for path in logs():
        path.unlink()
    earlier, users_own = plant_earlier_logs()
    folder_url = f"http://{USER}:{PASSWORD}@127.0.0.1:{e2e.PORT}/Lumora/packages"
    tree = e2e.standard_tree(e2e.package_bytes(200_000), folder_url=folder_url)
    server = e2e.Nginx(tree.root, e2e.work / "nginx")
    try:
        report, (_, lines) = run("installs", ["wait-progress-page", "60", "wait-exit", "90"])
        e2e.check_equal(e2e.first(report, "exit"), "0", "exit code of the run that installs")
        check_common(lines, 0)
        base = f"http://127.0.0.1:{e2e.PORT}"
        got = answers(lines)
        package = tree.packages / f"{e2e.STEM}.msi"
        for path, size in ((PACKAGE + ".minisig", Path(str(package) + ".minisig").stat().st_size),
                           (PACKAGE, package.stat().st_size)):
            e2e.check_equal(got.get(base + path), f"answer: status 200, {size} bytes received", f"answer to {path}")
        descriptor = [url for url in got if url.endswith("-stable.txt")]
        e2e.check(len(descriptor) == 1 and got[descriptor[0]].startswith("answer: status 200, "),
                  f"the descriptor's request and answer: {descriptor}")
        e2e.check_equal(lines.count("verification: accepted"), 2, "descriptor and package accepted")
        e2e.check("phase: installer start" in lines, "phase installer start logged")
        command = [line for line in lines if line.startswith("installer command line: msiexec.exe /i \"")]
        e2e.check(command and f"{e2e.STEM}.msi\" /l* \"" in command[0], f"the installer's command line: {command}")

        content = bytearray(package.read_bytes())
        content[1000] ^= 0x01
        package.write_bytes(bytes(content))
        remove_stored_packages()
        report, (_, lines) = run("refused", ["wait-progress-page", "60", "wait-error-box", "90",
                                                   "dismiss-error-box", "wait-exit", "60"])
        e2e.check_equal(e2e.first(report, "exit"), "1603", "exit code of the refused run")
        check_common(lines, 1603)
        e2e.check("verification: refused: Invalid Minisign signature" in lines, "the refusal and its reason")
        e2e.check(any(line.startswith("failure: ") and "Invalid Minisign signature" in line for line in lines),
                  "the failure as the user saw it")
        e2e.check("phase: installer start" not in lines, "no installer start after the refusal")
    finally:
        server.stop()

    remaining = logs()
    e2e.check(users_own in remaining, "a file of the user's that only looks like a log stays")
    runs = [p for p in remaining if p != users_own]
    e2e.check_equal(len(runs), KEPT, "logs kept")
    e2e.check(not any(p in runs for p in earlier[:2]), "the two oldest logs were removed")
    e2e.check(all(p in runs for p in earlier[2:]), "the newer earlier logs stay")


e2e.CASES.clear()
e2e.CASES.update({"runs_are_logged": case_runs_are_logged})

if __name__ == "__main__":
    e2e.main()
