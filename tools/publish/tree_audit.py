"""Audits an update tree with lumora_check, the program's own signature,
descriptor and URL code built natively: every file signed by the key, every
descriptor readable with an absolute http or https URL on its third line,
every package line naming a package that is there with that hash, every
trusted comment verified by the key and naming the file it lies beside when
it names one, and the packages each descriptor implies present for the
architectures and languages asked for."""

import hashlib
import json
import shutil
import subprocess
from pathlib import Path

from publish_inputs import PACKAGE_RE, InputError, url_path_segments

WINDOWS_NAMES = ["win11", "win10", "win8_1", "win8", "win7sp1", "win7"]
BUILD_HINT = ("build it with: cmake --preset host && cmake --build --preset host --target lumora_check; "
              "or give --checker PATH")


class AuditError(Exception):
    pass


def descriptor_paths(root, channel):
    kestrup = root / "Lumora" / "Kestrup"
    return [kestrup / f"{name}-{channel}.txt" for name in WINDOWS_NAMES] + [root / "Lumora" / f"Kestrup-{channel}.txt"]


def descriptors_of_tree(root):
    """{channel: [descriptor paths]} of the descriptors a tree holds."""
    found = {}
    kestrup = root / "Lumora" / "Kestrup"
    for path in sorted(kestrup.glob("*-*.txt")) if kestrup.is_dir() else []:
        name, channel = path.name[:-4].split("-", 1)
        if name in WINDOWS_NAMES:
            found.setdefault(channel, []).append(path)
    for path in sorted((root / "Lumora").glob("Kestrup-*.txt")) if (root / "Lumora").is_dir() else []:
        found.setdefault(path.name[len("Kestrup-"):-4], []).append(path)
    return found


def descriptor_lines(path):
    """The first three lines as the client reads them: only lines ended by a
    line feed, trimmed, a byte order mark dropped from the first."""
    lines = [line.strip(b" \t\n\v\f\r") for line in path.read_bytes().split(b"\n")[:-1]][:3]
    if lines and lines[0].startswith(b"\xef\xbb\xbf"):
        lines[0] = lines[0][3:]
    return [line.decode("utf-8", "replace") for line in lines]


def descriptor_number(path):
    """Line 1 as the client parses it (sign and 0x prefix as it allows)."""
    lines = descriptor_lines(path)
    text = lines[0] if lines else ""
    negative = text.startswith("-")
    text = text[1:] if text[:1] in "+-" else text
    if text[:2] in ("0x", "0X") and len(text) > 2:
        text = text[2:]
    digits = ""
    for c in text:
        if c not in "0123456789abcdefABCDEF":
            break
        digits += c
    magnitude = int(digits, 16) if digits else 0
    if negative:
        return 0 if magnitude > 0xFFFFFFFF else ~magnitude & 0xFFFFFFFF
    return min(magnitude, 0xFFFFFFFF)


def folder_in_tree(root, url):
    """The tree folder that serves the path of a package folder URL, or None
    when the URL is not one the tree can hold."""
    try:
        return root.joinpath(*url_path_segments(url))
    except (InputError, UnicodeDecodeError):
        return None


def blake2b_512(path):
    digest = hashlib.blake2b(digest_size=64)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def package_hash(hashes, path):
    if path not in hashes:
        hashes[path] = blake2b_512(path)
    return hashes[path]


def default_checker():
    here = Path(__file__).resolve()
    candidates = sorted(here.parents[2].glob("build/*/tools/publish/lumora_check"))
    return str(candidates[0]) if candidates else (shutil.which("lumora_check") or "")


def run_checker(checker, arguments):
    if not checker:
        raise AuditError(f"lumora_check not found beside this tool's build folders or on PATH; {BUILD_HINT}")
    try:
        result = subprocess.run([checker, *arguments], capture_output=True, text=True)
    except OSError as e:
        raise AuditError(f"lumora_check {checker} cannot run ({e.strerror}); {BUILD_HINT}") from None
    if result.returncode not in (0, 1):
        raise AuditError(f"lumora_check failed: {result.stderr.strip() or f'exit {result.returncode}'}")
    return [json.loads(line) for line in result.stdout.splitlines() if line.strip()]


def verify_signatures(root, public_key, checker):
    """Problems of the signatures: every file signed, every signature by the key."""
    problems = []
    files = sorted(p for p in root.rglob("*") if p.is_file())
    signed = [p for p in files if p.suffix != ".minisig"]
    for sig in (p for p in files if p.suffix == ".minisig"):
        if not sig.with_suffix("").is_file():
            problems.append(f"{sig.relative_to(root)}: signature of a missing file")
    have_sig = []
    for path in signed:
        if Path(str(path) + ".minisig").is_file():
            have_sig.append(str(path))
        else:
            problems.append(f"{path.relative_to(root)}: no .minisig beside it")
    for entry in run_checker(checker, ["verify", str(public_key), *have_sig]) if have_sig else []:
        if not entry["ok"]:
            problems.append(f"{Path(entry['file']).relative_to(root)}: {entry['error']}")
    return problems, len(signed)


def published_packages(root, folders):
    """The (architecture, language) pairs of the packages in these folders."""
    pairs = set()
    for folder in folders:
        for path in folder.iterdir() if folder and folder.is_dir() else []:
            match = PACKAGE_RE.match(path.name)
            if match and path.is_file():
                pairs.add(match.group(1, 2))
    return pairs


def audit(root, public_key, checker, arches=None, languages=None, channels=()):
    """(problems, summary line). arches and languages None: those of the
    packages the tree publishes."""
    root = Path(root)
    if not root.is_dir():
        raise AuditError(f"{root} is not a folder")
    problems, signed_count = verify_signatures(root, public_key, checker)

    found = descriptors_of_tree(root)
    descriptors = [path for paths in found.values() for path in paths]
    for channel in channels:
        for path in descriptor_paths(root, channel):
            if not path.is_file():
                problems.append(f"{path.relative_to(root)}: descriptor missing for channel {channel}")
    if not descriptors:
        problems.append("no descriptor in Lumora/Kestrup/ or Lumora/")

    entries = run_checker(checker, ["descriptor", *map(str, descriptors)]) if descriptors else []
    readable = []
    for entry in entries:
        where = Path(entry["file"]).relative_to(root)
        if not entry["ok"] or "url_error" in entry:
            problems.append(f"{where}: {entry.get('error') or entry['url_error']}")
            continue
        folder = folder_in_tree(root, entry["url"])
        if folder is None:
            problems.append(f"{where}: package folder URL {entry['url']} leads out of the tree")
            continue
        readable.append((where, folder, entry))

    published = published_packages(root, {folder for _, folder, _ in readable})
    if arches is None:
        arches = sorted({arch for arch, _ in published})
    if languages is None:
        languages = sorted({language for _, language in published})
    hashes = {}  # every descriptor of a channel lists the same packages: hash each once
    for where, folder, entry in readable:
        listed = {}
        for line in entry["packages"]:
            package = folder / line["name"]
            if line["name"] in listed:
                problems.append(f"{where}: package {line['name']} listed twice (the first line counts)")
                continue
            listed[line["name"]] = line["hash"]
            if line["hash"] is None:
                problems.append(f"{where}: package line of {line['name']} has no BLAKE2b-512 of 128 hex digits")
            elif not package.is_file():
                problems.append(f"{where}: listed package {package.relative_to(root)} missing")
            elif package_hash(hashes, package) != line["hash"].lower():
                problems.append(f"{where}: package {package.relative_to(root)} does not match its package line")
        for arch in arches:
            for language in languages:
                package = folder / f"Lumora{arch}{language}.msi"
                if not package.is_file():
                    problems.append(f"{where}: package {package.relative_to(root)} missing")
                elif package.name not in listed:
                    problems.append(f"{where}: package {package.relative_to(root)} not listed in the descriptor")

    names = sorted(set(found) | set(channels))
    summary = (f"{signed_count} files, {len(descriptors)} descriptors, channels: {', '.join(names)}; "
               f"architectures: {' '.join(arches) or 'none'}; {len(problems)} problems")
    return problems, summary

