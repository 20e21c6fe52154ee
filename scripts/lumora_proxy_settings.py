#!/usr/bin/env python3
"""Proxy settings in a Wine test prefix's registry, as Windows keeps them.

- "WinHttpSettings" (HKLM ... Internet Settings\\Connections): WinHTTP's
  machine-wide default proxy, what `netsh winhttp set proxy` writes on
  Windows (Wine's netsh is a stub). DWORD 0x18, DWORD counter, DWORD flags,
  then length and text of the proxy and of the bypass list. Wine reads the
  value only when the counter is 0; without it, Wine falls back to the
  http_proxy environment variable, which the tests clear for every Wine
  process.
- "DefaultConnectionSettings" (the same key in HKCU): the user's settings,
  Settings -> Network -> Proxy: DWORD 0x46, DWORD counter, DWORD flags
  (1 direct, 2 fixed proxy, 4 configuration script, 8 automatic detection),
  then length and text of the proxy, the bypass list and the script's URL.
- "ProxyUporabnik" / "ProxyGeslo" (HKLM\\SOFTWARE\\Varnex\\Lumora, 64-bit
  view): the credentials the program gives a proxy that asks.

Values are written and removed with one `reg import` per registry view
(both views in a 64-bit prefix, where a 32-bit program reads the other).
"""

import os
import struct
import subprocess
import tempfile
from pathlib import Path

CONNECTIONS = r"Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"
MACHINE_CONNECTIONS = "HKEY_LOCAL_MACHINE\\" + CONNECTIONS
USER_CONNECTIONS = "HKEY_CURRENT_USER\\" + CONNECTIONS
LUMORA = r"HKEY_LOCAL_MACHINE\SOFTWARE\Varnex\Lumora"

DIRECT, FIXED, SCRIPT, DETECT = 1, 2, 4, 8


def counted(text):
    data = text.encode("ascii")
    return struct.pack("<I", len(data)) + data


def winhttp_settings(proxy, bypass=""):
    """WinHTTP's default proxy: `proxy` ("host:port") for every request but
    those the bypass list names."""
    return struct.pack("<III", 0x18, 0, DIRECT | FIXED) + counted(proxy) + counted(bypass)


def user_settings(flags, proxy="", bypass="", script_url=""):
    """The user's proxy settings with `flags` (DIRECT, FIXED, SCRIPT, DETECT
    combined)."""
    return (struct.pack("<III", 0x46, 0, flags) + counted(proxy) + counted(bypass) + counted(script_url)
            + bytes(32))


def reg_text(key, values):
    """A .reg file's text: values is name -> bytes (REG_BINARY), str (REG_SZ)
    or None (removed)."""
    lines = ["Windows Registry Editor Version 5.00", "", f"[{key}]"]
    for name, value in values.items():
        if value is None:
            lines.append(f'"{name}"=-')
        elif isinstance(value, bytes):
            lines.append(f'"{name}"=hex:' + ",".join(f"{b:02x}" for b in value))
        else:
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'"{name}"="{escaped}"')
    return "\r\n".join(lines) + "\r\n"


class Registry:
    """Writes and removes values in the prefix through Wine's reg.exe.
    `wine_run` is scripts/wine-run.sh; `env` the environment of the prefix."""

    def __init__(self, wine_run, env, work):
        self.wine_run = wine_run
        self.env = {k: v for k, v in env.items() if k.lower() not in ("http_proxy", "https_proxy")}
        self.env.pop("LUMORA_XVFB_DIR", None)
        self.work = Path(work)
        prefix = Path(env["WINEPREFIX"])
        made = (prefix / ".lumora-ready").read_text().strip() if (prefix / ".lumora-ready").is_file() else ""
        self.views = ["/reg:64", "/reg:32"] if made.startswith("win64") else ["/reg:32"]

    def apply(self, blocks):
        """blocks: a list of (key, values) as reg_text takes them."""
        text = "\r\n".join(reg_text(key, values) for key, values in blocks)
        with tempfile.NamedTemporaryFile("w", suffix=".reg", dir=self.work, delete=False,
                                         encoding="utf-16") as f:
            f.write(text)  # Python's utf-16 starts with the byte order mark reg.exe looks for
            path = f.name
        try:
            for view in self.views:
                result = subprocess.run([self.wine_run, "reg", "import", "Z:" + path.replace("/", "\\"), view],
                                        env=self.env, capture_output=True, text=True, timeout=60,
                                        stdin=subprocess.DEVNULL)
                if result.returncode != 0:
                    raise RuntimeError(f"reg import {view} failed: {result.stdout}{result.stderr}")
        finally:
            os.remove(path)

    def set(self, winhttp=None, user=None, credentials=None):
        """winhttp: a WinHttpSettings value; user: a DefaultConnectionSettings
        value; credentials: (user, password), either may be None."""
        blocks = []
        if winhttp is not None:
            blocks.append((MACHINE_CONNECTIONS, {"WinHttpSettings": winhttp}))
        if user is not None:
            blocks.append((USER_CONNECTIONS, {"DefaultConnectionSettings": user}))
        if credentials is not None:
            name, password = credentials
            blocks.append((LUMORA, {"ProxyUporabnik": name, "ProxyGeslo": password}))
        if blocks:
            self.apply(blocks)

    def clear(self):
        """Removes every value set() can write."""
        self.apply([(MACHINE_CONNECTIONS, {"WinHttpSettings": None}),
                    (USER_CONNECTIONS, {"DefaultConnectionSettings": None}),
                    (LUMORA, {"ProxyUporabnik": None, "ProxyGeslo": None})])


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 3 or sys.argv[1] != "winhttp-hex":
        sys.exit("usage: lumora_proxy_settings.py winhttp-hex HOST:PORT  (the value for reg add /t REG_BINARY /d)")
    print(winhttp_settings(sys.argv[2]).hex())
