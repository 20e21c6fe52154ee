#!/usr/bin/env python3
"""Tests of lumora_release.py against real tools: openssl, osslsigncode,
minisign, wixl and the publishing tool, a certificate chain made here and a
time-stamp server on 127.0.0.1.

usage: release_test.py WORK PROGRAM [unittest options]
  WORK     folder for everything the tests make (cleared at start)
  PROGRAM  an unsigned LumoraSetup.exe
"""

import hashlib
import os
import shutil
import socket
import stat
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
import certificate_chain  # noqa: E402
from lumora_release import pe_machine  # noqa: E402
from timestamp_server import TimestampServer  # noqa: E402

RELEASE = HERE.parent / "lumora_release.py"
PUBLISH = HERE.parents[1] / "publish" / "lumora_publish.py"
DEMO = HERE.parents[2] / "setup" / "demo"
PASSWORD = "Vrtnica-v-snegu 42"
WORK = Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else None
PROGRAM = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None


def tree_digest(root):
    """Every file under root with its SHA-256 and every link with its
    target: what a failed release must leave as it was."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = Path(folder) / name
            relative = str(path.relative_to(root))
            if path.is_symlink():
                found[relative] = "-> " + os.readlink(path)
            elif path.is_file():
                found[relative] = hashlib.sha256(path.read_bytes()).hexdigest()
            elif path.is_dir():
                found[relative] = "folder"
    return found


def free_port():
    """A port on 127.0.0.1 that nothing listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def osslsigncode_verify(path, root, tsa_root):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(root), "-TSA-CAfile", str(tsa_root),
                           "-in", str(path)], capture_output=True, text=True, stdin=subprocess.DEVNULL)


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if WORK.exists():
            shutil.rmtree(WORK)
        WORK.mkdir(parents=True)
        cls.chain = certificate_chain.make_chain(WORK / "chain", PASSWORD)
        chain = cls.chain
        # Leaves that must be refused, from the same intermediate.
        certificate_chain.issue(chain, "expired", "/CN=Varnex Expired", "code-signing", issuer="intermediate",
                                start="20200101000000Z", end="20210101000000Z")
        certificate_chain.issue(chain, "server", "/CN=Varnex TLS only", "server", issuer="intermediate")
        certificate_chain.make_key(chain / "other.key")
        # A PEM key with a password, for the --cert/--key form.
        subprocess.run(["openssl", "pkey", "-in", str(chain / "signer.key"), "-aes256", "-passout",
                        "file:" + str(cls.write(WORK / "password.txt", PASSWORD + "\n")),
                        "-out", str(chain / "signer.encrypted.key")], check=True)
        cls.other_root = certificate_chain.issue(WORK / "chain", "other-root", "/CN=Someone Else", "root")
        cls.packages = WORK / "packages"
        cls.packages.mkdir()
        build = WORK / "demo-build"
        shutil.copytree(DEMO, build)
        subprocess.run(["wixl", "-o", str(cls.packages / "Lumora.Win32.msi"), "LumoraDemo.wxs"], cwd=build, check=True)
        subprocess.run(["wixl", "-a", "x64", "-D", "Platform=x64", "-o", str(cls.packages / "Lumora.x64.msi"),
                        "LumoraDemo.wxs"], cwd=build, check=True)
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", str(WORK / "minisign.pub"), "-s",
                        str(WORK / "minisign.key")], check=True, stdout=subprocess.DEVNULL)
        cls.tsa = TimestampServer(chain / "tsa.pem", chain / "tsa.key", WORK / "tsa").start()
        cls.garbage_tsa = TimestampServer(chain / "tsa.pem", chain / "tsa.key", WORK / "tsa-garbage",
                                          garbage=True).start()
        help_text = subprocess.run([sys.executable, str(PUBLISH), "publish", "--help"], capture_output=True,
                                   text=True).stdout
        # The publishing tool that checks its signatures wants the public key.
        cls.public_key = ["--public-key", str(WORK / "minisign.pub")] if "--public-key" in help_text else []

    def setUp(self):
        # A site of its own for each case: publishing refuses a release
        # numbered lower than the live one, so one case's releases would
        # stand in another's way.
        self.site = WORK / f"site-{self._testMethodName}"
        shutil.rmtree(self.site, ignore_errors=True)
        self.site.mkdir(parents=True)

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        cls.garbage_tsa.stop()

    @staticmethod
    def write(path, text):
        path.write_text(text)
        return path

    def release(self, *own, signer=None, env=None, publish=None, number=1):
        """Runs lumora_release.py; signer: the options naming the
        certificate (default the PKCS#12 file, password in the environment)."""
        chain = self.chain
        signer = signer if signer is not None else ["--pkcs12", str(chain / "signer.p12"),
                                                    "--password-env", "RELEASE_TEST_PASSWORD"]
        options = {"--program": str(PROGRAM), "--packages": str(self.packages), "--timestamp-url": self.tsa.url,
                   "--ca-file": str(chain / "root.pem"), "--tsa-ca-file": str(chain / "root.pem"),
                   "--release": str(self.site / "release")}
        own = list(own)
        for name in list(options):
            if name in own:
                at = own.index(name)
                options[name] = own[at + 1]
                del own[at:at + 2]
        publish = publish if publish is not None else [
            "--channel", "stable", "--package-url", "http://127.0.0.1/Lumora/packages/", "--number", str(number),
            "--text", "Lumora release test", "--secret-key", str(WORK / "minisign.key"), *self.public_key,
            "--out", str(self.site / "www")]
        command = [sys.executable, str(RELEASE), *[x for item in options.items() for x in item], *signer, *own,
                   "--", *publish]
        environment = {**os.environ, "RELEASE_TEST_PASSWORD": PASSWORD, **(env or {})}
        return subprocess.run(command, capture_output=True, text=True, env=environment, stdin=subprocess.DEVNULL,
                              timeout=240)

    def released(self):
        result = self.release()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return self.site / "release"

    def test_signed_files_verify_and_are_published(self):
        # Wrappers that record every command line the tools get: the password
        # must be on none of them.
        log = WORK / "command-lines.txt"
        wrappers = {}
        (WORK / "recorders").mkdir(exist_ok=True)
        for tool in ("osslsigncode", "openssl"):
            wrapper = WORK / "recorders" / tool
            wrapper.write_text(f'#!/bin/sh\necho "$0 $*" >>"{log}"\nexec {shutil.which(tool)} "$@"\n')
            wrapper.chmod(wrapper.stat().st_mode | stat.S_IEXEC)
            wrappers[tool] = str(wrapper)
        result = self.release("--osslsigncode", wrappers["osslsigncode"], "--openssl", wrappers["openssl"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Signing as C=SI,O=Varnex,CN=Varnex Lumora Demo", result.stdout)
        self.assertIn("/osslsigncode sign -pkcs12", log.read_text())
        self.assertIn("/openssl pkcs12", log.read_text())
        self.assertNotIn(PASSWORD.split()[0], log.read_text())
        release = self.site / "release"
        machine = pe_machine(PROGRAM)
        self.assertTrue(release.is_symlink())
        self.assertEqual(sorted(str(p.relative_to(release)) for p in release.rglob("*") if p.is_file()),
                         sorted(["packages/Lumora.Win32.msi", "packages/Lumora.x64.msi",
                                 f"{machine}/LumoraSetup.exe", f"{machine}/LumoraSetup.exe.p7s"]))
        signed = [release / machine / "LumoraSetup.exe", *sorted((release / "packages").iterdir())]
        root = self.chain / "root.pem"
        for path in signed:
            with self.subTest(file=path.name):
                good = osslsigncode_verify(path, root, root)
                self.assertEqual(good.returncode, 0, good.stdout + good.stderr)
                self.assertIn("Timestamp Server Signature verification: ok", good.stdout)
                self.assertIn("Message digest algorithm         : SHA256"
                              if path.suffix == ".msi" else "Message digest algorithm  : SHA256", good.stdout)
                # The time stamp is checked on its own: against another root it fails.
                other = osslsigncode_verify(path, root, self.other_root)
                self.assertIn("Timestamp Server Signature verification: failed", other.stdout)
                self.assertNotEqual(osslsigncode_verify(path, self.other_root, root).returncode, 0)
                flipped = WORK / f"flipped-{path.name}"
                data = bytearray(path.read_bytes())
                # In an MSI, a byte of a stream (the string pool): its
                # signature covers the streams, not the compound file's
                # unused sectors.
                at = data.find(b"Lumora Demo") if path.suffix == ".msi" else len(data) // 3
                self.assertGreater(at, 0)
                data[at] ^= 0x01
                flipped.write_bytes(bytes(data))
                self.assertNotEqual(osslsigncode_verify(flipped, root, root).returncode, 0)
        # What the update server serves is what was signed, under Minisign too.
        for package in sorted((release / "packages").iterdir()):
            served = self.site / "www" / "Lumora" / "packages" / "stable" / package.name
            self.assertEqual(served.read_bytes(), package.read_bytes(), package.name)
            self.assertNotEqual(served.read_bytes(), (self.packages / package.name).read_bytes())
            checked = subprocess.run(["minisign", "-V", "-p", str(WORK / "minisign.pub"), "-m", str(served)],
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)
        # Anyone with the same build gets the released file from the
        # detached signature.
        again = WORK / "reattached.exe"
        subprocess.run(["osslsigncode", "attach-signature", "-sigin", str(release / machine / "LumoraSetup.exe.p7s"),
                        "-CAfile", str(root), "-TSA-CAfile", str(root), "-in", str(PROGRAM), "-out", str(again)],
                       check=True, capture_output=True)
        self.assertEqual(again.read_bytes(), (release / machine / "LumoraSetup.exe").read_bytes())

    def test_pem_key_and_later_releases(self):
        """The --cert/--key form with the password in a file; each release
        is a new folder, the link swapped, the oldest pruned."""
        chain = self.chain
        pem = ["--cert", str(chain / "chain.pem"), "--key", str(chain / "signer.encrypted.key"),
               "--password-file", str(WORK / "password.txt")]
        targets = []
        for number in range(1, 4):
            result = self.release("--keep", "2", signer=pem, number=number)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            targets.append((self.site / "release").resolve())
        self.assertEqual(len(set(targets)), 3)
        kept = sorted(p.name for p in (self.site / "release.releases").iterdir() if not p.name.startswith("."))
        self.assertEqual(kept, sorted(t.name for t in targets[1:]))
        self.assertIn("/", os.readlink(self.site / "release"))

    def test_bad_inputs_change_nothing(self):
        chain = self.chain
        self.released()
        not_pe = self.write(WORK / "not-a-program.exe", "MZ but nothing more\n")
        not_msi = WORK / "not-msi"
        not_msi.mkdir(exist_ok=True)
        shutil.copy(self.packages / "Lumora.x64.msi", not_msi)
        self.write(not_msi / "Lumora.Win32.msi", "<html>404</html>\n")
        down = f"http://127.0.0.1:{free_port()}/"
        pem = ["--cert", str(chain / "chain.pem"), "--key", str(chain / "signer.key")]
        cases = [
            ("wrong password", [], dict(env={"RELEASE_TEST_PASSWORD": "wrong"}),
             "cannot open .*signer.p12 \\(a wrong password"),
            ("password variable not set", ["--password-env", "RELEASE_TEST_NO_SUCH_VARIABLE"],
             dict(signer=["--pkcs12", str(chain / "signer.p12")]), "RELEASE_TEST_NO_SUCH_VARIABLE .* is not set"),
            ("expired certificate", [], dict(signer=["--cert", str(chain / "expired.pem"),
                                                     "--key", str(chain / "expired.key")]),
             "CN=Varnex Expired .* expired on Jan  1 00:00:00 2021 GMT"),
            ("no code-signing usage", [], dict(signer=["--cert", str(chain / "server.pem"),
                                                       "--key", str(chain / "server.key")]),
             "not for code signing: .*lacks Code Signing \\(it has: TLS Web Server Authentication\\)"),
            ("key of another certificate", [], dict(signer=["--cert", str(chain / "chain.pem"),
                                                            "--key", str(chain / "other.key")]),
             "the key .*other.key does not match the certificate in .*chain.pem"),
            ("time-stamp server down", ["--timestamp-url", down], dict(signer=pem),
             f"time-stamp server {down} cannot be reached: .*[Cc]onnection refused"),
            ("time-stamp server answering garbage", ["--timestamp-url", self.garbage_tsa.url], dict(signer=pem),
             "did not answer with an RFC 3161 time stamp"),
            ("time stamp not from the trusted authority", ["--tsa-ca-file", str(self.other_root)], dict(signer=pem),
             "time stamp of the signed LumoraSetup.exe does not verify against .*other-root.pem"),
            ("program that is no PE file", ["--program", str(not_pe)], dict(signer=pem),
             "not-a-program.exe is not a PE file"),
            ("package that is no MSI", ["--packages", str(not_msi)], dict(signer=pem),
             "Lumora.Win32.msi is not an MSI package"),
            ("publishing fails", [], dict(signer=pem, publish=[
                "--channel", "stable", "--number", "2", "--secret-key", str(WORK / "no-such.key"),
                *self.public_key, "--out", str(self.site / "www")]), "publishing failed"),
        ]
        # A first release that fails leaves nothing behind, not even the
        # folder of release folders.
        first = WORK / "first"
        first.mkdir()
        result = self.release("--release", str(first / "release"), "--timestamp-url", down)
        self.assertRegex(result.stderr, "cannot be reached")
        self.assertEqual(list(first.iterdir()), [])
        for name, own, keywords, message in cases:
            with self.subTest(name):
                before = tree_digest(self.site)
                result = self.release(*own, **keywords)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.stderr, message)
                self.assertIn("the release folder", result.stderr)
                self.assertEqual(tree_digest(self.site), before)


if __name__ == "__main__":
    if WORK is None or PROGRAM is None:
        sys.exit(__doc__)
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
