#!/usr/bin/env python3
"""Lays out, signs and audits the update tree that Lumora's setup program reads.

publish: from a folder of packages (Lumora<arch><language>.msi), a list of
channels, the URL under which package folders lie, a descriptor number and
text, and a minisign key pair, builds a new tree:

    Lumora/Kestrup/<windows>-<channel>.txt   for every Windows version name
    Lumora/Kestrup-<channel>.txt             for versions without a name
    <path of the package URL>/<channel>/Lumora<arch><language>.msi
    and a .minisig beside every one of these files (prehashed, minisign -S).

Every descriptor names its channel's own package folder on its third line and
lists, after its three lines, each package as "package <file name>
<BLAKE2b-512 hex>". Programs built with LUMORA_SIGNATURE_FRESHNESS refuse a
package that does not match its line; other programs stop reading after the
third line. The descriptors, signatures and package folders of the channels
not published are carried over from the live tree unchanged.

The new tree is built in a staging folder beside --out, signed, verified
against --public-key, audited as check does, and only then served: --out is
a symbolic link to a release folder in OUT.releases/, replaced at once by
rename(2). A failure or a kill at any moment leaves the old tree served, byte
for byte. The newest --keep release folders stay.

check: audits a tree against a public key with lumora_check (the program's own
signature, descriptor and URL code, built natively): every file signed by the
key, every descriptor readable with an absolute http or https URL on its third
line, every package line naming a package that is there with that hash,
every trusted comment verified by the key and naming the file it lies beside
when it names one, and the packages each descriptor implies present for every
architecture and language asked for (by default those the tree publishes).
"""

import argparse
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import minisign_files
import publish_inputs as inputs
import release_folders as releases
import tree_audit
from publish_inputs import InputError
from release_folders import ReleaseError
from tree_audit import AuditError

DEFAULT_KEEP = 3


def warn(message):
    print(f"lumora_publish: warning: {message}", file=sys.stderr, flush=True)


def place(source, target, link):
    """Puts a file at target as a new directory entry, never writing through
    an existing one: carried files are hard links into the live release."""
    target.parent.mkdir(parents=True, exist_ok=True)
    if target.exists() or target.is_symlink():
        target.unlink()
    if link:
        try:
            os.link(source, target)
            return
        except OSError:
            pass
    shutil.copyfile(source, target)


def carry_over(live, staging, published):
    """Copies the channels not published now from the live tree: their
    descriptors and signatures and every file of the package folders they
    name. Returns {package folder relative to the tree: channel}."""
    folders = {}
    for channel, paths in tree_audit.descriptors_of_tree(live).items():
        if channel in published:
            continue
        for path in paths:
            for name in (path, Path(str(path) + ".minisig")):
                if name.is_file():
                    place(name, staging / name.relative_to(live), link=True)
            lines = tree_audit.descriptor_lines(path)
            folder = tree_audit.folder_in_tree(live, lines[2]) if len(lines) >= 3 else None
            if folder is None or not folder.is_dir():
                continue
            folders.setdefault(folder.relative_to(live), channel)
            for item in folder.iterdir():
                if item.is_file():
                    place(item, staging / item.relative_to(live), link=True)
    return folders


def write_new(staging, channels, packages, number, text, carried_folders):
    """Writes the published channels' packages and descriptors. Returns the
    files to sign."""
    written = []
    staged = {}
    package_lines = "".join(f"package {p.name} {tree_audit.blake2b_512(p)}\n" for p in packages)
    for channel, base_url in channels.items():
        url = inputs.channel_folder_url(base_url, channel)
        folder = Path(*inputs.url_path_segments(url))
        if folder in carried_folders:
            raise InputError(f"channel {channel}'s package folder {folder}/ is the one the live descriptors of "
                             f"channel {carried_folders[folder]} name; give {channel} another package URL")
        for package in packages:
            target = staging / folder / package.name
            # The maker's own files are copied, so a later change to them
            # cannot reach a release; the second channel links to the copy.
            place(staged.get(package.name, package), target, link=package.name in staged)
            staged.setdefault(package.name, target)
            written.append(target)
        content = f"{number}\n{text}\n{url}\n{package_lines}".encode("utf-8")
        for path in tree_audit.descriptor_paths(staging, channel):
            path.parent.mkdir(parents=True, exist_ok=True)
            if path.exists():
                path.unlink()
            path.write_bytes(content)
            written.append(path)
    return written


def sign(minisign, secret_key, comment, files):
    """One minisign call signs everything, so an encrypted key asks for its
    password once. Its messages (the password prompt among them) pass
    through as they come and are kept to name the cause of a failure."""
    for path in files:
        signature = Path(str(path) + ".minisig")
        if signature.exists():
            signature.unlink()
    command = [minisign, "-S", "-s", secret_key, "-m", *map(str, files)]
    if comment is not None:
        command[2:2] = ["-t", comment]
    try:
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError as e:
        raise InputError(f"minisign program {minisign} cannot run: {e.strerror}") from None
    kept = bytearray()

    def relay():
        while block := os.read(process.stderr.fileno(), 4096):
            kept.extend(block)
            sys.stderr.buffer.write(block)
            sys.stderr.buffer.flush()

    thread = threading.Thread(target=relay)
    thread.start()
    process.wait()
    thread.join()
    process.stderr.close()
    if process.returncode != 0:
        said = kept.decode("utf-8", "replace")
        if "Wrong password" in said:
            raise InputError(f"wrong password for secret key {secret_key}; nothing was published")
        lines = [line for line in said.splitlines() if line.strip() and not line.startswith("Password")]
        cause = lines[-1] if lines else f"exit {process.returncode}"
        raise InputError(f"minisign could not sign with {secret_key}: {cause}")


def verify(staging, public_key, secret_key, checker, written, channels):
    """The new tree as a client would take it: signed by the key pair's
    public half, every descriptor and package line sound."""
    signed_with = minisign_files.signature_key_id(str(written[0]) + ".minisig")
    expected = minisign_files.public_key_id(public_key)
    if signed_with != expected:
        raise InputError(f"public key {public_key} (key id {minisign_files.key_id_text(expected)}) is not the public "
                         f"half of secret key {secret_key} (its signatures carry key id "
                         f"{minisign_files.key_id_text(signed_with or b'')}); give the .pub file of the same pair")
    # Coverage of architectures was warned about before; the audit here
    # holds the tree to what its descriptors say.
    problems, _ = tree_audit.audit(staging, public_key, checker, arches=[], languages=[], channels=list(channels))
    if problems:
        raise AuditError("the new tree fails its audit, so it was not published:\n  " + "\n  ".join(problems))


def check_against_live(live, channels, number, signing_time):
    """A release must not look older than what clients may already hold."""
    found = tree_audit.descriptors_of_tree(live)
    for channel in channels:
        paths = found.get(channel, [])
        live_number = max((tree_audit.descriptor_number(p) for p in paths), default=0)
        if number < live_number:
            raise InputError(f"--number {number:X} is lower than {live_number:X}, the live tree's number for channel "
                             f"{channel}; to roll back, publish the older packages under a higher number")
        times = []
        for path in paths:
            comment = minisign_files.trusted_comment(str(path) + ".minisig")
            times.append(minisign_files.comment_fields(comment)[0] if comment is not None else None)
        live_time = max((t for t in times if t is not None), default=None)
        if live_time is not None and signing_time < live_time:
            raise InputError(
                f"the signing time {signing_time} ({time.strftime('%Y-%m-%d %H:%M:%S', time.gmtime(signing_time))} "
                f"UTC) is older than {live_time}, the live tree's for channel {channel}; programs with "
                "LUMORA_SIGNATURE_FRESHNESS that took the live descriptors refuse it as older than one already "
                "accepted. Set the clock right, or give a later timestamp: in --trusted-comment")


def checker_program(checker):
    if not checker:
        raise AuditError(f"lumora_check not found beside this tool's build folders or on PATH; {tree_audit.BUILD_HINT}")
    if not (os.path.isfile(checker) and os.access(checker, os.X_OK)):
        raise AuditError(f"lumora_check {checker} does not exist or cannot run; {tree_audit.BUILD_HINT}")
    return checker


def publish(args):
    out = Path(os.path.abspath(args.out))
    channels = inputs.parse_channels(args.channel, args.package_url)
    number = inputs.check_number(args.number)
    inputs.check_text(args.text)
    inputs.check_keys(args.secret_key, args.public_key)
    comment_time = None if args.trusted_comment is None else inputs.check_trusted_comment(args.trusted_comment)
    if args.keep < 1:
        raise InputError("--keep must be at least 1")
    checker = checker_program(args.checker)
    packages, warnings = inputs.find_packages(args.packages)
    for warning in warnings + inputs.missing_architectures(packages, channels):
        warn(warning)
    if not out.parent.is_dir():
        raise InputError(f"the folder of --out, {out.parent}, does not exist")

    releases.live_release(out)  # a plain folder is refused before anything is made beside it
    with releases.ReleaseLock(releases.releases_folder(out)):
        live = releases.live_release(out)
        releases.remove_leftovers(out, live)
        if live is not None:
            check_against_live(live, channels, number, comment_time or int(time.time()))
        staging = releases.new_staging(out)
        try:
            carried = carry_over(live, staging, channels) if live is not None else {}
            written = write_new(staging, channels, packages, f"{number:X}", args.text, carried)
            releases.pause_point("staged")
            sign(args.minisign, args.secret_key, args.trusted_comment, written)
            releases.pause_point("signed")
            verify(staging, args.public_key, args.secret_key, checker, written, channels)
            folder = releases.release(out, staging)
        except BaseException:
            shutil.rmtree(staging, ignore_errors=True)
            raise
        kept = releases.prune(out, args.keep)
    for path in written:
        print(path.relative_to(staging))
    print(f"published {', '.join(channels)}: {out.name} -> {out.name}.releases/{folder.name} "
          f"(release folders kept: {', '.join(kept)})")
    return 0


def check(args):
    problems, summary = tree_audit.audit(Path(args.tree), args.public_key, checker_program(args.checker),
                                         arches=args.arch, languages=args.language, channels=args.channel or [])
    for problem in problems:
        print(problem)
    print(summary)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)

    p = sub.add_parser("publish", help="build, sign, verify and serve a new update tree")
    p.add_argument("--packages", required=True, help="folder of Lumora<arch><language>.msi files")
    p.add_argument("--channel", action="append", required=True,
                   help="channel name, or NAME=URL with its own package URL; repeat or separate by commas")
    p.add_argument("--package-url", help="URL under which each channel's package folder lies")
    p.add_argument("--number", required=True, help="descriptor number, hexadecimal; never lower than the live one")
    p.add_argument("--text", default="", help="descriptor text (line 2)")
    p.add_argument("--secret-key", required=True, help="minisign secret key file")
    p.add_argument("--public-key", required=True, help="its public key file: the new tree must verify with it")
    p.add_argument("--trusted-comment",
                   help="trusted comment of every signature: must hold timestamp:<Unix seconds>, no file:")
    p.add_argument("--out", required=True, help="the served root: a link to the newest release folder")
    p.add_argument("--keep", type=int, default=DEFAULT_KEEP,
                   help=f"release folders kept in OUT.releases (default {DEFAULT_KEEP})")
    p.add_argument("--minisign", default="minisign", help="the minisign program")
    p.add_argument("--checker", default=tree_audit.default_checker(), help="the lumora_check program")

    c = sub.add_parser("check", help="audit an update tree")
    c.add_argument("--tree", required=True)
    c.add_argument("--public-key", required=True, help="minisign public key file")
    c.add_argument("--arch", action="append", choices=inputs.ARCHITECTURES,
                   help="architecture suffix whose package must exist (default: those the tree publishes)")
    c.add_argument("--language", action="append",
                   help="language code whose package must exist (default: those the tree publishes)")
    c.add_argument("--channel", action="append", help="channel whose descriptors must all exist")
    c.add_argument("--checker", default=tree_audit.default_checker(), help="the lumora_check program")

    args = parser.parse_args()
    try:
        return publish(args) if args.command == "publish" else check(args)
    except (InputError, AuditError, ReleaseError) as e:
        sys.exit(f"lumora_publish: {e}")
    except OSError as e:
        sys.exit(f"lumora_publish: {e.strerror}: {e.filename}")


if __name__ == "__main__":
    sys.exit(main())
