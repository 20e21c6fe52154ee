"""The served root as a symbolic link to one of the release folders beside it:

    www -> www.releases/000007-20261213T104500Z
    www.releases/000006-.../  000007-.../  (the last few)
    www.releases/.staging-PID/             (the release being built)
    www.releases/.lock                     (one publish at a time)

A release is built and synced in full before the link is replaced by
rename(2) of a new link over it, which the kernel does at once: a server, a
power cut or a kill sees the old release or the new one, never a mixture.
Older release folders are deleted only after the swap; a download that
opened a file of the previous release finishes from it.
"""

import datetime
import fcntl
import os
import re
import shlex
import shutil
import sys
import time

RELEASE_RE = re.compile(r"^(\d{6})-\d{8}T\d{6}Z$")
# Tests name a phase here to be killed there: publish stops at it and waits.
PAUSE_VARIABLE = "LUMORA_PUBLISH_PAUSE_AT"
PAUSE_SECONDS = 60


class ReleaseError(Exception):
    pass


def pause_point(phase):
    if os.environ.get(PAUSE_VARIABLE) == phase:
        print(f"lumora_publish: paused at {phase}", file=sys.stderr, flush=True)
        time.sleep(PAUSE_SECONDS)


def releases_folder(out):
    return out.parent / (out.name + ".releases")


def live_release(out):
    """The folder the served root shows now, or None before the first publish.
    A plain folder in its place is refused: it cannot be swapped atomically."""
    if out.is_symlink():
        target = out.resolve()
        if not target.is_dir():
            raise ReleaseError(f"{out} is a link to {os.readlink(out)}, which is not a folder; remove the link "
                               "to publish a new tree")
        return target
    if out.exists():
        releases = releases_folder(out)
        first = "000000-19700101T000000Z"
        q = shlex.quote
        raise ReleaseError(
            f"{out} is a plain {'folder' if out.is_dir() else 'file'}, not the link that publish replaces at once. "
            f"Make it the first release, once, while nothing publishes: mkdir -p {q(str(releases))} && "
            f"mv {q(str(out))} {q(str(releases / first))} && ln -s {q(releases.name + '/' + first)} {q(str(out))} "
            "(the server keeps serving through the link; its other channels are carried over)")
    return None


class ReleaseLock:
    """An exclusive lock on the releases folder, freed by the kernel when the
    process ends however it ends."""

    def __init__(self, releases):
        self.releases = releases

    def __enter__(self):
        self.releases.mkdir(parents=True, exist_ok=True)
        self.fd = os.open(self.releases / ".lock", os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise ReleaseError(f"another publish into {self.releases} is running") from None
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def release_numbers(releases):
    """{number: folder} of the complete release folders."""
    found = {}
    for path in releases.iterdir() if releases.is_dir() else []:
        match = RELEASE_RE.match(path.name)
        if match and path.is_dir() and not path.is_symlink():
            found[int(match.group(1))] = path
    return found


def remove_leftovers(out, live):
    """What publishes killed before their swap left: staging folders, new
    links not yet renamed, and releases newer than the live one. Called with
    the lock held, so none of them belongs to a running publish."""
    releases = releases_folder(out)
    for path in [*releases.glob(".staging-*"), *releases.glob(".deleting-*")]:
        shutil.rmtree(path)
    for path in out.parent.glob(f".{out.name}.link-*"):
        if path.is_symlink():
            path.unlink()
    live_numbers = [n for n, p in release_numbers(releases).items() if p == live]
    for number, path in release_numbers(releases).items():
        if live_numbers and number > live_numbers[0]:
            shutil.rmtree(path)


def new_staging(out):
    staging = releases_folder(out) / f".staging-{os.getpid()}"
    staging.mkdir()
    return staging


def sync_tree(root):
    """Every file and folder of the release on disk before any link names it."""
    for folder, _, files in os.walk(root):
        for name in files:
            sync_path(os.path.join(folder, name))
        sync_folder(folder)


def sync_folder(folder):
    sync_path(folder, os.O_DIRECTORY)


def sync_path(path, flags=0):
    fd = os.open(path, os.O_RDONLY | flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def release(out, staging):
    """Moves the staging folder to the next release folder and points the
    served root at it. Returns the release folder."""
    releases = releases_folder(out)
    number = max(release_numbers(releases), default=0) + 1
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    folder = releases / f"{number:06d}-{stamp}"
    sync_tree(staging)
    os.rename(staging, folder)
    sync_folder(releases)
    pause_point("released")

    link = out.parent / f".{out.name}.link-{os.getpid()}"
    os.symlink(f"{releases.name}/{folder.name}", link)
    pause_point("linked")
    os.rename(link, out)
    sync_folder(out.parent)
    pause_point("swapped")
    return folder


def prune(out, keep):
    """Deletes all but the newest `keep` release folders; never the live one.
    Each is renamed out of the release names first, so a kill during the
    deletion leaves no half release that looks whole."""
    live = out.resolve()
    releases = releases_folder(out)
    numbers = sorted(release_numbers(releases).items())
    for _, path in numbers[:-keep]:
        if path != live:
            doomed = releases / f".deleting-{path.name}"
            os.rename(path, doomed)
            shutil.rmtree(doomed)
    return [path.name for _, path in numbers[-keep:]]
