#!/usr/bin/env python3
"""The publishing tool against real minisign and lumora_check: a published
tree audits clean and each way of breaking it is named; bad inputs leave the
served tree byte for byte as it was; two channels published one after the
other both stay valid; a publish killed at any phase leaves the old tree or
wholly the new one.

    publish_test.py LUMORA_PUBLISH_PY LUMORA_CHECK WORKDIR
"""

import hashlib
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

PUBLISH = CHECKER = WORK = None
ARCHES = [".Win32", ".x64", ".ARM64"]
URL = "http://127.0.0.1:8080/pkgs"


def run(*args, stdin=None, env=None):
    return subprocess.run([sys.executable, PUBLISH, *args], capture_output=True, text=True, input=stdin,
                          env=env, timeout=120)


def checksums(root):
    """Every file under the served root, the link followed: name -> SHA-256."""
    sums = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = Path(folder, name)
            sums[str(path.relative_to(root))] = hashlib.sha256(path.read_bytes()).hexdigest()
    return sums


def make_packages(folder, arches=ARCHES, size=4000):
    folder.mkdir(parents=True, exist_ok=True)
    for arch in arches:
        (folder / f"Lumora{arch}.msi").write_bytes(os.urandom(size))
    return folder


def b2(path):
    return hashlib.blake2b(path.read_bytes(), digest_size=64).hexdigest()


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = Path(WORK) / self.id().rsplit(".", 1)[-1]
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        for pair in ("key", "other"):
            subprocess.run(["minisign", "-G", "-W", "-p", self.dir / f"{pair}.pub", "-s", self.dir / f"{pair}.key"],
                           check=True, capture_output=True, timeout=30)
        self.www = self.dir / "www"

    def publish(self, *extra, packages=None, channel="stable", number="5", key="key.key", pub="key.pub", out=None,
                **kw):
        args = ["publish", "--packages", str(packages or self.dir / "packages"), "--channel", channel,
                "--package-url", URL, "--number", number, "--text", "Lumora 5.14",
                "--secret-key", str(self.dir / key), "--public-key", str(self.dir / pub),
                "--out", str(out or self.www), "--checker", CHECKER, *extra]
        return run(*args, **kw)

    def check(self, *extra, tree=None):
        return run("check", "--tree", str(tree or self.www), "--public-key", str(self.dir / "key.pub"),
                   "--checker", CHECKER, *extra)

    def assert_ok(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def assert_clean(self, *extra, tree=None):
        result = self.check(*extra, tree=tree)
        self.assert_ok(result)
        self.assertIn(" 0 problems", result.stdout)


class PublishedTree(Fixture):
    def test_layout_link_and_audit(self):
        make_packages(self.dir / "packages")
        (self.dir / "packages" / "notes.txt").write_text("not a package")
        result = self.publish(channel="stable,beta")
        self.assert_ok(result)
        self.assertIn("skipped notes.txt", result.stderr)

        target = os.readlink(self.www)
        self.assertRegex(target, r"^www\.releases/000001-\d{8}T\d{6}Z$")
        expected = "5\nLumora 5.14\nhttp://127.0.0.1:8080/pkgs/stable/\n" + "".join(
            f"package Lumora{a}.msi {b2(self.dir / 'packages' / f'Lumora{a}.msi')}\n" for a in sorted(ARCHES))
        for name in ("Kestrup/win11-stable.txt", "Kestrup/win8_1-stable.txt", "Kestrup-stable.txt"):
            self.assertEqual((self.www / "Lumora" / name).read_text(), expected, name)
        self.assertIn("http://127.0.0.1:8080/pkgs/beta/\n", (self.www / "Lumora/Kestrup/win7-beta.txt").read_text())
        self.assertRegex((self.www / "Lumora/Kestrup/win10-stable.txt.minisig").read_text(),
                         r"\ntrusted comment: timestamp:\d+\tfile:win10-stable.txt\thashed\n")
        for channel in ("stable", "beta"):
            package = self.www / "pkgs" / channel / "Lumora.ARM64.msi"
            self.assertEqual(package.read_bytes(), (self.dir / "packages/Lumora.ARM64.msi").read_bytes())
            subprocess.run(["minisign", "-V", "-q", "-p", self.dir / "key.pub", "-m", package], check=True)
        self.assert_clean("--channel", "stable", "--channel", "beta")

    def test_audit_names_each_fault(self):
        """Each case breaks a copy of a published tree; the audit names it."""
        make_packages(self.dir / "packages")
        self.assert_ok(self.publish(channel="stable,beta"))
        key, other = self.dir / "key.key", self.dir / "other.key"

        def sign(tree, name, *options, secret=key):
            subprocess.run(["minisign", "-S", "-s", secret, "-m", tree / name, *options], check=True,
                           capture_output=True)

        def write(tree, name, data):
            (tree / name).write_bytes(data)
            sign(tree, name)

        def append(tree, name):
            with open(tree / name, "ab") as f:
                f.write(b"x")

        def copy_signed(tree, source, target):
            shutil.copyfile(tree / source, tree / target)
            shutil.copyfile(tree / (source + ".minisig"), tree / (target + ".minisig"))

        def alter_comment(tree, name):
            copy_signed(tree, "pkgs/stable/Lumora.x64.msi", name)
            path = tree / (name + ".minisig")
            lines = path.read_text().split("\n")
            lines[2] += " (edited)"
            path.write_text("\n".join(lines))

        x64 = "pkgs/stable/Lumora.x64.msi"
        cases = [
            ("extra byte", lambda t: append(t, x64), [], f"{x64}: Invalid Minisign signature"),
            ("another signed package", lambda t: write(t, x64, os.urandom(4000)), [],
             f"Lumora/Kestrup/win10-stable.txt: package {x64} does not match its package line"),
            ("signature for another file", lambda t: copy_signed(t, x64, "pkgs/stable/Lumora.ARM64.msi"), [],
             "pkgs/stable/Lumora.ARM64.msi: Minisign signature is for another file"),
            ("altered trusted comment", lambda t: alter_comment(t, "pkgs/stable/Lumora.ARM64.msi"), [],
             "pkgs/stable/Lumora.ARM64.msi: Invalid Minisign signature"),
            ("package line without hash",
             lambda t: write(t, "Lumora/Kestrup/win11-beta.txt", f"1\nt\n{URL}/beta/\npackage Lumora.Win32.msi 12ab\n"
                             .encode()), [],
             "Lumora/Kestrup/win11-beta.txt: package line of Lumora.Win32.msi has no BLAKE2b-512 of 128 hex digits"),
            ("package not listed", lambda t: write(t, "Lumora/Kestrup/win11-beta.txt", f"1\nt\n{URL}/beta/\n".encode()),
             [], "Lumora/Kestrup/win11-beta.txt: package pkgs/beta/Lumora.x64.msi not listed in the descriptor"),
            ("missing language package", lambda t: None, ["--language", ".sl"],
             "package pkgs/stable/Lumora.x64.sl.msi missing"),
            ("other key", lambda t: sign(t, "Lumora/Kestrup/win7-beta.txt", secret=other), [],
             "Lumora/Kestrup/win7-beta.txt: Untrusted Minisign key"),
            ("legacy signature", lambda t: sign(t, "Lumora/Kestrup/win7-beta.txt", "-l"), [],
             "Lumora/Kestrup/win7-beta.txt: Unsupported Minisign signature"),
            ("unsupported scheme", lambda t: write(t, "Lumora/Kestrup/win8-beta.txt", b"1\nt\nftp://host/dir/\n"), [],
             "Lumora/Kestrup/win8-beta.txt: Unrecognized scheme"),
            ("relative URL", lambda t: write(t, "Lumora/Kestrup/win8-beta.txt", b"1\nt\n/relative/only\n"), [],
             "Lumora/Kestrup/win8-beta.txt: Failed to parse URL"),
            ("third line without line feed",
             lambda t: write(t, "Lumora/Kestrup/win8-beta.txt", b"1\nt\nhttp://host/x"), [],
             "Lumora/Kestrup/win8-beta.txt: update URL unavailable"),
            ("missing descriptor", lambda t: (t / "Lumora/Kestrup/win11-stable.txt").unlink(), ["--channel", "stable"],
             "Lumora/Kestrup/win11-stable.txt: descriptor missing for channel stable"),
            ("unsigned package", lambda t: (t / "pkgs/beta/Lumora.Win32.msi.minisig").unlink(), [],
             "pkgs/beta/Lumora.Win32.msi: no .minisig beside it"),
        ]
        for name, damage, options, expected in cases:
            with self.subTest(name):
                tree = self.dir / "case"
                shutil.rmtree(tree, ignore_errors=True)
                shutil.copytree(self.www, tree)
                damage(tree)
                result = self.check(*options, tree=tree)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)


class BadInput(Fixture):
    def test_each_bad_input_is_named_and_changes_nothing(self):
        make_packages(self.dir / "packages")
        self.assert_ok(self.publish(channel="stable,beta", number="1A2B"))
        subprocess.run(["minisign", "-G", "-p", self.dir / "locked.pub", "-s", self.dir / "locked.key"],
                       input=b"right\nright\n", check=True, capture_output=True, timeout=60)
        make_packages(self.dir / "misnamed", [".Win32"])
        (self.dir / "misnamed/Lumora.X64.msi").write_bytes(b"x")
        (self.dir / "misnamed/Lumora.amd64.msi").write_bytes(b"x")
        signed = (self.www / "Lumora/Kestrup-stable.txt.minisig").read_text()
        live_time = int(signed.split("timestamp:")[1].split("\t")[0])
        tab = "\t"

        cases = [
            ("missing package folder", dict(packages=self.dir / "nowhere"), "package folder", "does not exist"),
            ("misnamed packages", dict(packages=self.dir / "misnamed"),
             "Lumora.X64.msi, Lumora.amd64.msi would be skipped", "one of .Win32, .x64, .ARM64"),
            ("channel ..", dict(channel=".."), "channel name '..' is not allowed", "a-z 0-9"),
            ("channel escapes", dict(channel="%2e%2e%2fx"), "channel name '%2e%2e%2fx' is not allowed", "a-z"),
            ("channel upper case", dict(channel="Beta"), "channel name 'Beta' is not allowed", "a-z"),
            ("URL not http", dict(channel="stable=ftp://host/p"), "not an absolute http:// or https://", "ftp"),
            ("URL escaping its folder", dict(channel="stable=http://h/a/%2e%2e/b"), "path segment '%2e%2e'",
             "out of its folder"),
            ("URL with query", dict(channel="stable=http://h/a?x=1"), "query or fragment", "appends"),
            ("lower number", dict(number="1A2A"), "--number 1A2A is lower than 1A2B", "channel stable"),
            ("older signing time", dict(extra=["--trusted-comment", f"timestamp:{live_time - 1}{tab}r"]),
             f"older than {live_time}", "channel stable"),
            ("comment without timestamp", dict(extra=["--trusted-comment", "Lumora 5.14"]),
             "lacks a tab-separated part timestamp:", "LUMORA_SIGNATURE_FRESHNESS"),
            ("comment with file", dict(extra=["--trusted-comment", f"timestamp:{live_time + 5}{tab}file:x.txt"]),
             "holds a file: part", "another file"),
            ("comment in milliseconds", dict(extra=["--trusted-comment", f"timestamp:{live_time * 1000}"]),
             "lies in the future", "milliseconds"),
            ("public key as secret key", dict(key="key.pub"), "--secret-key", "is a minisign public key"),
            ("secret key as public key", dict(pub="key.key"), "--public-key", "is a minisign secret key"),
            ("missing key file", dict(key="gone.key"), "--secret-key", "gone.key does not exist"),
            ("wrong password", dict(key="locked.key", pub="locked.pub", stdin="wrong\n"),
             "wrong password for secret key", "locked.key"),
            ("public key of another pair", dict(pub="other.pub"), "is not the public half of secret key", "other.pub"),
            ("checker missing", dict(extra=["--checker", str(self.dir / "no-checker")]), "lumora_check",
             "--target lumora_check"),
        ]
        before = checksums(self.www)
        link = os.readlink(self.www)
        for name, options, *expected in cases:
            with self.subTest(name):
                options = dict(options)
                options.setdefault("number", "1A2B")  # equal to the live one: allowed
                result = self.publish(*options.pop("extra", []), **options)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertNotIn("Traceback", result.stderr)
                for text in expected:
                    self.assertIn(text, result.stderr)
                self.assertEqual(os.readlink(self.www), link)
                self.assertEqual(checksums(self.www), before)
                self.assertEqual(sorted(p.name for p in (self.dir / "www.releases").iterdir()),
                                 [".lock", link.split("/")[1]])

    def test_plain_folder_is_refused_and_adoptable(self):
        # Two architectures only: check without --arch asks for no third.
        make_packages(self.dir / "packages", [".Win32", ".x64"])
        old = self.dir / "old"
        self.assert_ok(self.publish(channel="stable,beta", out=old))
        shutil.copytree(old, self.www)  # a tree made before publishing swapped links
        before = checksums(self.www)
        result = self.publish(channel="beta", number="6")
        self.assertEqual(result.returncode, 1)
        self.assertIn("is a plain folder", result.stderr)
        self.assertEqual(checksums(self.www), before)
        self.assertFalse(self.www.is_symlink())
        self.assertFalse((self.dir / "www.releases").exists())
        # The commands the message names make it the first release.
        command = result.stderr.split("while nothing publishes: ")[1].split(" (the server")[0]
        subprocess.run(command, shell=True, check=True, cwd=self.dir)
        self.assertEqual(checksums(self.www), before)
        self.assert_ok(self.publish(channel="beta", number="6"))
        self.assert_clean("--channel", "stable", "--channel", "beta")


class Channels(Fixture):
    def test_channels_published_one_after_the_other_stay_valid(self):
        make_packages(self.dir / "packages")
        self.assert_ok(self.publish(channel="stable", number="7"))
        stable = checksums(self.www)
        # Beta-only, with the same package URL, other packages and no ARM64.
        make_packages(self.dir / "beta-packages", [".Win32", ".x64"])
        result = self.publish(packages=self.dir / "beta-packages", channel="beta", number="1")
        self.assert_ok(result)
        self.assertIn("no package Lumora.ARM64.msi: .ARM64 machines on channel beta would get 404", result.stderr)
        after = checksums(self.www)
        self.assertEqual({k: v for k, v in after.items() if k in stable}, stable)
        problems = self.check().stdout  # by default every descriptor is held to all three published
        self.assertIn("Lumora/Kestrup/win10-beta.txt: package pkgs/beta/Lumora.ARM64.msi missing", problems)
        self.assertNotIn("-stable.txt:", problems)
        self.assert_clean("--arch", ".x64", "--arch", ".Win32", "--channel", "stable", "--channel", "beta")

        # A new stable release carries beta over; the oldest release folders go.
        for number in ("8", "9"):
            self.assert_ok(self.publish(number=number))
        self.assert_ok(self.publish("--keep", "2", number="A"))
        self.assertEqual({k: v for k, v in checksums(self.www).items() if "beta" in k},
                         {k: v for k, v in after.items() if "beta" in k})
        self.assertEqual((self.www / "Lumora/Kestrup-stable.txt").read_text().split("\n")[0], "A")
        releases = sorted(p.name[:6] for p in (self.dir / "www.releases").iterdir() if not p.name.startswith("."))
        self.assertEqual(releases, ["000004", "000005"])


class Killed(Fixture):
    def test_kill_at_each_phase_leaves_old_or_new_tree(self):
        make_packages(self.dir / "packages")
        self.assert_ok(self.publish(channel="stable,beta", number="1"))
        old = checksums(self.www)
        for phase, new_served in (("staged", False), ("signed", False), ("released", False), ("linked", False),
                                  ("swapped", True)):
            with self.subTest(phase):
                before = checksums(self.www)
                env = dict(os.environ, LUMORA_PUBLISH_PAUSE_AT=phase)
                args = [sys.executable, PUBLISH, "publish", "--packages", str(self.dir / "packages"),
                        "--channel", "stable", "--package-url", URL, "--number", "2",
                        "--secret-key", str(self.dir / "key.key"), "--public-key", str(self.dir / "key.pub"),
                        "--out", str(self.www), "--checker", CHECKER]
                process = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    line = b""
                    deadline = time.monotonic() + 60
                    while b"paused at" not in line and time.monotonic() < deadline:
                        line = process.stderr.readline()
                        if not line and process.poll() is not None:
                            break
                    self.assertIn(f"paused at {phase}".encode(), line)
                finally:
                    process.send_signal(signal.SIGKILL)
                    process.wait(timeout=10)
                    process.stderr.close()
                served = checksums(self.www)
                if new_served:
                    self.assertNotEqual(served, before)
                    self.assert_clean("--channel", "stable", "--channel", "beta")
                    self.assertTrue((self.www / "Lumora/Kestrup-stable.txt").read_text().startswith("2\n"))
                else:
                    self.assertEqual(served, old)
        # The next publish clears what the killed ones left.
        self.assert_ok(self.publish(channel="stable", number="3"))
        names = sorted(p.name for p in (self.dir / "www.releases").iterdir())
        self.assertFalse([n for n in names if n.startswith(".staging")], names)
        self.assertFalse(list(self.dir.glob(".www.link-*")))
        self.assert_clean("--channel", "stable", "--channel", "beta")


if __name__ == "__main__":
    PUBLISH, CHECKER, WORK = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], "-v"])
