"""The demo product's package (setup/demo/LumoraDemo.wxs) built with wixl, as
the tests need it: for either architecture, of a chosen version, with a
chosen content of its one file."""

import re
import shutil
import subprocess
from pathlib import Path

# Windows Installer's product version: three numbers, the first two at most
# 255, the third at most 65535; nothing else is compared in an upgrade.
VERSION = re.compile(r"(\d{1,3})\.(\d{1,3})\.(\d{1,5})")
VERSION_LIMITS = (255, 255, 65535)
FILE_NAME = "Lumora-demo.txt"


def check_version(version):
    match = VERSION.fullmatch(version)
    if not match or any(int(number) > limit for number, limit in zip(match.groups(), VERSION_LIMITS)):
        raise ValueError(f"demo package version {version!r} is not X.Y.Z with X, Y <= 255 and Z <= 65535, "
                         "the only form Windows Installer compares")


def build(demo, folder, architecture, version=None, text=None):
    """Lumora<architecture>.msi (".Win32" or ".x64") in folder, built from a
    copy of the demo folder there. version: -D Version, else the package's
    default; text: the installed file's content, else the demo's own.
    Returns the package's path."""
    if architecture not in (".Win32", ".x64"):
        raise ValueError(f"demo package architecture {architecture!r} is neither .Win32 nor .x64")
    folder.mkdir(parents=True)
    for item in Path(demo).iterdir():
        shutil.copy(item, folder)
    if text is not None:
        (folder / FILE_NAME).write_text(text)
    options = ["-a", "x64", "-D", "Platform=x64"] if architecture == ".x64" else []
    if version is not None:
        check_version(version)
        options += ["-D", f"Version={version}"]
    msi = folder / f"Lumora{architecture}.msi"
    subprocess.run(["wixl", *options, "-o", str(msi), str(folder / "LumoraDemo.wxs")], check=True, cwd=folder)
    return msi
