#!/usr/bin/env python3
"""The demo product's major upgrade under Wine's msiexec: version 2 installed
over version 1 leaves one "Lumora Demo" in the list of programs (the
registry's Uninstall keys), of version 2, and version 2's file.

Settings come from the environment (set by setup/tests/demo_upgrade_tests.cmake):
  DEMO_WORK          folder for the packages (cleared at start)
  DEMO_FOLDER        the demo product's .wxs and file (setup/demo)
  DEMO_ARCHITECTURE  .x64 (a 64-bit prefix) or .Win32 (a 32-bit one)
  DEMO_WINE_RUN      scripts/wine-run.sh
  WINEPREFIX         a prefix of this test alone: it installs and removes
                     the product
"""

import glob
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import demo_package

env = os.environ
work = Path(env["DEMO_WORK"])
prefix = Path(env["WINEPREFIX"])
ARCHITECTURE = env["DEMO_ARCHITECTURE"]
PRODUCT = "Lumora Demo"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Windows' list of programs shows both registry views. Wine's msiexec puts a
# 32-bit package's entry in the 32-bit view of a 64-bit Windows.
UNINSTALL_KEYS = [UNINSTALL_KEY] + ([UNINSTALL_KEY.replace(r"\Software", r"\Software\Wow6432Node")]
                                    if (prefix / "drive_c" / "windows" / "syswow64").is_dir() else [])
# Bounds of one msiexec run and of a registry query; the emulated guest of
# scripts/vm32 makes Wine slower and sets the factor.
TIME_FACTOR = float(env.get("LUMORA_WINE_TIME_FACTOR", "1"))
INSTALL_SECONDS = 120 * TIME_FACTOR
QUERY_SECONDS = 60 * TIME_FACTOR


def wine(*arguments, seconds, settle=False):
    """A Windows program of the prefix, headless, within seconds. With
    settle, then waits, as bounded, for the prefix's Wine processes to end,
    so that nothing the program left running still changes the product."""
    command = [env["DEMO_WINE_RUN"], *arguments]
    try:
        result = subprocess.run(command, capture_output=True, text=True, errors="replace",
                                timeout=seconds, stdin=subprocess.DEVNULL)
        if settle:
            session = Path(env["DEMO_WINE_RUN"]).with_name("wine-session.sh")
            subprocess.run([str(session), "idle", env["WINEPREFIX"], str(int(seconds))], timeout=seconds + 10,
                           check=True)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"{' '.join(arguments)} did not end within {seconds:.0f} s")
    return result


def msiexec(*arguments):
    """msiexec without a user interface; fails with its exit status. Wine
    hands the host only the low 8 bits of the Windows exit code (1603 comes
    out as 67)."""
    result = wine("msiexec", *arguments, "/qn", seconds=INSTALL_SECONDS, settle=True)
    if result.returncode != 0:
        raise SystemExit(f"msiexec {' '.join(arguments)} /qn exited with {result.returncode}: {result.stderr.strip()}")


def uninstall_entries():
    """{product code: DisplayVersion} of the entries named PRODUCT under
    Windows' Uninstall keys of both views, as `reg query /s` prints them."""
    entries = {}
    for uninstall_key in UNINSTALL_KEYS:
        result = wine("reg", "query", uninstall_key, "/s", seconds=QUERY_SECONDS)
        if result.returncode == 1 and "Unable to find the specified registry key" in result.stdout:
            continue  # a view no product was ever listed in, as in a new 64-bit prefix
        if result.returncode != 0:
            raise SystemExit(f"reg query {uninstall_key} /s exited with {result.returncode}: {result.stderr.strip()}")
        entries_in(result.stdout, entries)
    return {code: values.get("DisplayVersion") for code, values in entries.items()
            if values.get("DisplayName") == PRODUCT}


def entries_in(text, entries):
    """Adds the keys and values of `reg query /s` output to entries, by the
    keys' last names."""
    key = None
    for line in text.splitlines():
        if line.startswith("HKEY_"):
            key = {}
            entries[line.rsplit("\\", 1)[1]] = key
            continue
        value = re.fullmatch(r"\s+(.+?)\s{4}(REG_\w+)\s{4}(.*)", line.rstrip("\r"))
        if value and key is not None:
            key[value.group(1)] = value.group(3)


def installed_text():
    """The installed file's content, or None when it is not there."""
    found = glob.glob(str(prefix / "drive_c" / "Program Files*" / PRODUCT / demo_package.FILE_NAME))
    if len(found) > 1:
        raise SystemExit(f"the product's file is installed twice: {found}")
    return Path(found[0]).read_text() if found else None


def remove_product():
    """Every installed "Lumora Demo", by its product code, and its folder."""
    for code in uninstall_entries():
        msiexec("/x", code)
    for folder in glob.glob(str(prefix / "drive_c" / "Program Files*" / PRODUCT)):
        shutil.rmtree(folder)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def main():
    shutil.rmtree(work, ignore_errors=True)
    versions = {"one": "1.0.0", "two": "2.0.0"}
    texts = {name: f"Lumora Demo {version}, {name}\n" for name, version in versions.items()}
    packages = {name: demo_package.build(env["DEMO_FOLDER"], work / name, ARCHITECTURE, version, texts[name])
                for name, version in versions.items()}
    remove_product()
    failures = []
    try:
        msiexec("/i", windows_path(packages["one"]))
        first = uninstall_entries()
        if list(first.values()) != [versions["one"]] or installed_text() != texts["one"]:
            raise SystemExit(f"version 1 did not install as one entry with its file: entries {first}, "
                             f"file {installed_text()!r}")
        msiexec("/i", windows_path(packages["two"]))
        after = uninstall_entries()
        print(f"entries after version 1 ({first}) then version 2: {after}")
        if list(after.values()) != [versions["two"]]:
            failures.append(f"expected one {PRODUCT!r} entry of version {versions['two']}, got {after}")
        elif set(after) == set(first):
            failures.append(f"version 2 kept version 1's product code {list(first)}: a new one belongs to every build")
        if installed_text() != texts["two"]:
            failures.append(f"installed file: expected {texts['two']!r}, got {installed_text()!r}")
    finally:
        remove_product()
    for failure in failures:
        print(f"FAILED: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
