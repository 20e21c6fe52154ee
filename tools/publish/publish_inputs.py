"""Checks what a maker hands to publish before anything is written: channel
names, package folder URLs, the package files, the descriptor number and
text, the keys and the trusted comment. Each check raises InputError with a
message that names the fault and what to give instead."""

import re
import time
import urllib.parse
from pathlib import Path

import minisign_files

ARCHITECTURES = [".Win32", ".x64", ".ARM64"]
# The language code is the program's, appended as is; it never holds a blank
# or a path separator.
PACKAGE_RE = re.compile(r"^Lumora(\.Win32|\.x64|\.ARM64)([^\s/\\]*)\.msi$")
VALID_PACKAGE_NAMES = ("Lumora<arch><language>.msi, <arch> one of .Win32, .x64, .ARM64 (this case), "
                       "<language> empty or the program's language code (e.g. Lumora.x64.msi, Lumora.Win32.sl.msi)")
# Narrower than what the client takes (it forbids only \ / ?): a name that is
# also a safe path segment and URL segment on every server.
CHANNEL_RE = re.compile(r"[a-z0-9][a-z0-9._-]{0,63}")
# A trusted comment timestamp further ahead than this is a mistake (often
# milliseconds), and would lock out every later release.
FUTURE_SLACK = 24 * 3600


class InputError(Exception):
    pass


def check_channel_name(name):
    if name in (".", "..") or not CHANNEL_RE.fullmatch(name):
        raise InputError(f"channel name {name!r} is not allowed: a channel name is 1 to 64 of a-z 0-9 . _ - "
                         "starting with a letter or digit")


def url_path_segments(url):
    """The decoded path segments of an http(s) folder URL, as the server maps
    them to folders. Raises InputError for a URL the tree cannot hold."""
    if any(ord(c) <= 0x20 or ord(c) == 0x7F for c in url):
        raise InputError(f"package folder URL {url!r} holds a blank or control character")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise InputError(f"package folder URL {url!r} is not an absolute http:// or https:// URL with a host")
    try:
        parts.port
    except ValueError:
        raise InputError(f"package folder URL {url!r} has an invalid port") from None
    if parts.query or parts.fragment or url.endswith(("?", "#")):
        raise InputError(f"package folder URL {url!r} has a query or fragment; the client appends "
                         "the package name to the path")
    segments = []
    for raw in parts.path.split("/"):
        if not raw:
            continue
        try:
            segment = urllib.parse.unquote(raw, errors="strict")
        except UnicodeDecodeError:
            raise InputError(f"package folder URL {url!r} has percent escapes that are not UTF-8") from None
        if segment in (".", "..") or any(c in segment for c in "/\\\0"):
            raise InputError(f"package folder URL {url!r} has the path segment {raw!r}, which leads "
                             "out of its folder on the server")
        segments.append(segment)
    return segments


def parse_channels(values, default_url):
    """{channel: base URL} from --channel NAME or NAME=URL values."""
    channels = {}
    for value in values:
        for item in value.split(","):
            name, _, url = item.partition("=")
            check_channel_name(name)
            url = url or default_url
            if not url:
                raise InputError(f"channel {name} has no package folder URL: give --package-url or {name}=URL")
            url_path_segments(url)
            channels[name] = url
    if not channels:
        raise InputError("no channel given")
    return channels


def channel_folder_url(base_url, channel):
    """Every channel's packages lie in their own folder under the base URL, so
    no channel's release can replace what another's descriptors name."""
    return (base_url if base_url.endswith("/") else base_url + "/") + channel + "/"


def find_packages(folder):
    """(packages, warnings): the package files of the folder, sorted by name."""
    folder = Path(folder)
    if not folder.exists():
        raise InputError(f"package folder {folder} does not exist")
    if not folder.is_dir():
        raise InputError(f"package folder {folder} is not a folder")
    packages, misnamed, others = [], [], []
    for path in sorted(folder.iterdir()):
        if not path.is_file():
            others.append(path.name)
        elif PACKAGE_RE.match(path.name):
            packages.append(path)
        elif path.name.lower().endswith(".msi"):
            misnamed.append(path.name)
        else:
            others.append(path.name)
    if misnamed:
        raise InputError(f"package folder {folder}: {', '.join(misnamed)} would be skipped; a package is named "
                         + VALID_PACKAGE_NAMES)
    if not packages:
        raise InputError(f"package folder {folder} holds no package named {VALID_PACKAGE_NAMES}")
    warnings = [f"skipped {name} in {folder}: not a package ({VALID_PACKAGE_NAMES})" for name in others]
    return packages, warnings


def missing_architectures(packages, channels):
    """Warnings for the architecture and language pairs the release lacks."""
    have = {PACKAGE_RE.match(p.name).group(1, 2) for p in packages}
    languages = sorted({language for _, language in have})
    warnings = []
    for language in languages:
        for arch in ARCHITECTURES:
            if (arch, language) not in have:
                warnings.append(f"no package Lumora{arch}{language}.msi: {arch} machines on channel "
                                f"{', '.join(channels)} would get 404 for their package")
    return warnings


def check_number(number):
    if not re.fullmatch(r"[0-9A-Fa-f]{1,8}", number):
        raise InputError(f"descriptor number {number!r} must be 1 to 8 hexadecimal digits")
    return int(number, 16)


def check_text(text):
    if "\n" in text or "\r" in text:
        raise InputError("the descriptor text must be one line")


def check_keys(secret_key, public_key):
    for option, path, wanted in (("--secret-key", secret_key, "secret"), ("--public-key", public_key, "public")):
        try:
            kind = minisign_files.key_kind(path)
        except minisign_files.KeyFileError as e:
            raise InputError(f"{option}: {e}") from None
        if kind == wanted:
            continue
        if kind is None:
            raise InputError(f"{option}: {path} is not a minisign {wanted} key file")
        raise InputError(f"{option}: {path} is a minisign {kind} key; give the {wanted} key of the pair "
                         f"({'the .key file' if wanted == 'secret' else 'the .pub file'})")


def check_trusted_comment(comment, now=None):
    """The signing time a custom trusted comment gives; InputError when the
    client's freshness checks could not use it."""
    now = time.time() if now is None else now
    if "\n" in comment or "\r" in comment:
        raise InputError("--trusted-comment must be one line")
    timestamp, file_name = minisign_files.comment_fields(comment)
    example = "e.g. --trusted-comment \"$(printf 'timestamp:%s\\tLumora 5.14' \"$(date +%s)\")\""
    if timestamp is None:
        raise InputError("--trusted-comment lacks a tab-separated part timestamp:<Unix seconds>; programs "
                         "with LUMORA_SIGNATURE_FRESHNESS refuse a signature without it once they accepted one "
                         f"for the same file ({example})")
    if file_name is not None:
        raise InputError("--trusted-comment holds a file: part; one comment signs every file, and the client "
                         "refuses a signature whose file: names another file. Leave file: out")
    if timestamp > now + FUTURE_SLACK:
        raise InputError(f"--trusted-comment timestamp:{timestamp} lies in the future (Unix seconds, not "
                         "milliseconds); a client that accepts it refuses every later release")
    return timestamp
