"""Reads minisign's key and signature files far enough to tell them apart and
to compare what the update client compares: key ids and trusted comments.

Key files: a comment line, then Base64 of "Ed" and the key; a public key is 42
bytes (algorithm 2, key id 8, key 32), a secret key 158. A signature file: a
comment line, the signature line (algorithm 2, key id 8, signature 64), then
"trusted comment: TEXT" and its global signature.
"""

import base64
import binascii
from pathlib import Path

PUBLIC_KEY_SIZE = 42
SECRET_KEY_SIZE = 158
TRUSTED_PREFIX = "trusted comment: "


class KeyFileError(Exception):
    pass


def _second_line_bytes(path):
    try:
        lines = Path(path).read_bytes().splitlines()
    except FileNotFoundError:
        raise KeyFileError(f"{path} does not exist") from None
    except IsADirectoryError:
        raise KeyFileError(f"{path} is a folder, not a minisign key file") from None
    except OSError as e:
        raise KeyFileError(f"{path} cannot be read: {e.strerror}") from None
    if len(lines) < 2:
        return b""
    try:
        return base64.b64decode(lines[1], validate=True)
    except (binascii.Error, ValueError):
        return b""


def key_kind(path):
    """'public', 'secret' or None for a file that is neither."""
    data = _second_line_bytes(path)
    if data[:2] == b"Ed" and len(data) == PUBLIC_KEY_SIZE:
        return "public"
    if data[:2] == b"Ed" and len(data) == SECRET_KEY_SIZE:
        return "secret"
    return None


def key_id_text(key_id):
    """The key id as minisign prints it: the 8 bytes read little-endian, hex."""
    return key_id[::-1].hex().upper()


def public_key_id(path):
    return _second_line_bytes(path)[2:10]


def signature_key_id(signature_path):
    """The key id of a signature file, or None when it has no signature line."""
    for line in Path(signature_path).read_bytes().splitlines():
        if not line or line.startswith(b"untrusted comment:"):
            continue
        try:
            data = base64.b64decode(line)
        except (binascii.Error, ValueError):
            return None
        return data[2:10] if len(data) >= 74 else None
    return None


def trusted_comment(signature_path):
    """The trusted comment text of a signature file, or None without one."""
    try:
        lines = Path(signature_path).read_bytes().split(b"\n")
    except FileNotFoundError:
        return None
    for line in lines:
        text = line.rstrip(b"\r").decode("utf-8", "replace")
        if text.startswith(TRUSTED_PREFIX):
            return text[len(TRUSTED_PREFIX):]
    return None


def comment_fields(text):
    """(timestamp, file) as the client reads them: the comment split at tabs,
    the first part starting with "timestamp:" (1 to 20 digits that fit in 64
    bits, else no time) and the first starting with "file:"."""
    timestamp = file_name = None
    timestamp_seen = False
    for part in text.split("\t"):
        if not timestamp_seen and part.startswith("timestamp:"):
            timestamp_seen = True
            digits = part[len("timestamp:"):]
            if 1 <= len(digits) <= 20 and digits.isascii() and digits.isdigit() and int(digits) < 1 << 64:
                timestamp = int(digits)
        elif file_name is None and part.startswith("file:"):
            file_name = part[len("file:"):]
    return timestamp, file_name
