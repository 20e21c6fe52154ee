#!/usr/bin/env python3
"""Signs a Lumora release with Authenticode and publishes it.

usage: lumora_release.py --program LumoraSetup.exe [--program ...] --packages DIR
         (--pkcs12 FILE | --cert FILE --key FILE) [--password-env NAME | --password-file FILE]
         --timestamp-url URL [--ca-file FILE] [--tsa-ca-file FILE]
         --release DIR -- PUBLISH-ARGUMENTS...

Signs LumoraSetup.exe (one or both builds) and every .msi package with
osslsigncode: SHA-256, an RFC 3161 time stamp from the given server. Every
signed file is verified against the CA files before anything is published;
then tools/publish/lumora_publish.py publish runs on the signed packages
(its arguments follow "--"; this command adds --packages), so the Minisign
signatures are made over the Authenticode-signed files.

The release folder (--release) is a symbolic link to the newest of the
folders beside it in DIR.releases/; it holds each program under its machine
(x64/LumoraSetup.exe, Win32/LumoraSetup.exe), the program's detached
signature beside it (LumoraSetup.exe.p7s, for `osslsigncode
attach-signature` on a build of the same commit) and the signed packages
(packages/). Everything is made in a staging folder and swapped in at the
end: any failure leaves the release folder as it was.

The password of the key never travels on a command line: it comes from an
environment variable or a file and reaches openssl and osslsigncode on a
pipe. Only options that Debian 12's osslsigncode 2.5 has are used.
"""

import argparse
import os
import re
import shutil
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

SYSTEM_CA_FILE = "/etc/ssl/certs/ca-certificates.crt"
PUBLISH_TOOL = Path(__file__).resolve().parents[1] / "publish" / "lumora_publish.py"
# The release folder is kept as the publishing tool keeps the served tree: a
# link swapped by rename(2), under the same lock and clean-up rules.
sys.path.insert(0, str(PUBLISH_TOOL.parent))
import release_folders  # noqa: E402
# PE machine field -> the architecture suffix the program's packages use.
MACHINES = {0x014C: "Win32", 0x8664: "x64", 0xAA64: "ARM64"}
OLE_MAGIC = bytes.fromhex("D0CF11E0A1B11AE1")
# osslsigncode verify's report on a signature's time stamp.
TIMESTAMP_VERIFIED = "Timestamp Server Signature verification: ok"
TIMESTAMP_FAILED = "Timestamp Server Signature verification: failed"
TIMESTAMP_SECONDS = 30
KEEP_RELEASES = 3


class ReleaseError(Exception):
    """A failure whose text names its cause; nothing has been changed."""


# --------------------------------------------------------------------------
# Running the tools


def run(command, what, password=None, stdin_data=None, check=True):
    """Runs a tool with no terminal input; with `password` (bytes) the
    command's "{fd}" is the read end of a pipe that holds it."""
    read = None
    if password == b"":
        # openssl takes an empty pipe for a failure, not an empty password.
        command = [part.replace("fd:{fd}", "pass:") for part in command]
        password = None
    if password is not None:
        read, write = os.pipe()
        os.write(write, password)
        os.close(write)
        command = [part.replace("{fd}", str(read)) for part in command]
    try:
        result = subprocess.run(command, input=stdin_data, stdin=None if stdin_data is not None else subprocess.DEVNULL,
                                capture_output=True, pass_fds=(read,) if read is not None else (), timeout=300)
    except FileNotFoundError as error:
        raise ReleaseError(f"{what}: {command[0]} is not installed ({error.strerror})") from None
    except subprocess.TimeoutExpired:
        raise ReleaseError(f"{what}: {Path(command[0]).name} did not end within 300 s") from None
    finally:
        if read is not None:
            os.close(read)
    if check and result.returncode != 0:
        raise ReleaseError(f"{what}: {tool_output(result)}")
    return result


def tool_output(result):
    """The first line of the tool's error output, where openssl and
    osslsigncode name the cause; else its last words but osslsigncode's
    closing "Failed"."""
    for stream, pick in ((result.stderr, 0), (result.stdout, -1)):
        lines = [line.strip() for line in stream.decode(errors="replace").splitlines()]
        lines = [line for line in lines if line and line != "Failed"]
        if lines:
            return lines[pick]
    return f"exit status {result.returncode}"


# --------------------------------------------------------------------------
# The certificate and the key


PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\s*", re.S)


class Signer:
    """The leaf certificate, the chain and what osslsigncode needs to sign."""

    def __init__(self, arguments, password, openssl):
        self.openssl = openssl
        self.password = password
        if arguments.pkcs12:
            self.sign_options = ["-pkcs12", arguments.pkcs12]
            source = arguments.pkcs12
            certificates = run([openssl, "pkcs12", "-in", arguments.pkcs12, "-nokeys", "-passin", "fd:{fd}"],
                               f"cannot open {source} (a wrong password, or no PKCS#12 file)", password).stdout
            key = run([openssl, "pkcs12", "-in", arguments.pkcs12, "-nocerts", "-nodes", "-passin", "fd:{fd}"],
                      f"cannot read the key in {source} (a wrong password?)", password).stdout
            public_key = run([openssl, "pkey", "-pubout"], f"cannot read the key in {source}",
                             stdin_data=key).stdout
            key_name = source
        else:
            self.sign_options = ["-certs", arguments.cert, "-key", arguments.key]
            source = arguments.cert
            certificates = Path(arguments.cert).read_bytes()
            public_key = run([openssl, "pkey", "-in", arguments.key, "-pubout", "-passin", "fd:{fd}"],
                             f"cannot read the key {arguments.key} (a wrong or missing password, or no key)",
                             password).stdout
            key_name = arguments.key
        pems = [match.group(0) for match in PEM_CERTIFICATE.finditer(certificates)]
        if not pems:
            raise ReleaseError(f"{source} holds no PEM certificate")
        leaves = [pem for pem in pems if self.public_key_of(pem) == public_key]
        if not leaves:
            raise ReleaseError(f"the key {key_name} does not match the certificate in {source}")
        self.leaf = leaves[0]
        self.subject = self.x509(["-subject", "-nameopt", "RFC2253"]).partition("=")[2].strip()
        self.check_validity(source)
        self.check_code_signing(source)

    def public_key_of(self, pem):
        return run([self.openssl, "x509", "-pubkey", "-noout"], "cannot read a certificate", stdin_data=pem).stdout

    def x509(self, options):
        return run([self.openssl, "x509", "-noout", *options], "cannot read the certificate",
                   stdin_data=self.leaf).stdout.decode()

    def check_validity(self, source):
        dates = dict(line.split("=", 1) for line in self.x509(["-startdate", "-enddate"]).splitlines())
        now = time.time()
        if ssl.cert_time_to_seconds(dates["notBefore"]) > now:
            raise ReleaseError(f"the certificate {self.subject} in {source} is not valid before "
                               f"{dates['notBefore']}")
        if ssl.cert_time_to_seconds(dates["notAfter"]) <= now:
            raise ReleaseError(f"the certificate {self.subject} in {source} expired on {dates['notAfter']}")

    def check_code_signing(self, source):
        """Windows accepts an Authenticode signature only from a certificate
        for code signing; osslsigncode signs with any."""
        usage = self.x509(["-ext", "extendedKeyUsage"])
        if "Code Signing" not in usage:
            found = ", ".join(line.strip() for line in usage.splitlines()[1:]) or "none"
            raise ReleaseError(f"the certificate {self.subject} in {source} is not for code signing: "
                               f"its extended key usage lacks Code Signing (it has: {found})")

    def osslsigncode_password(self):
        """The -readpass option for osslsigncode, or none for no password."""
        return ["-readpass", "/dev/fd/{fd}"] if self.password else []


# --------------------------------------------------------------------------
# The files


def pe_machine(path):
    """The architecture suffix of a PE file, or a ReleaseError."""
    data = Path(path).read_bytes()
    if data[:2] == b"MZ" and len(data) >= 0x40:
        offset = int.from_bytes(data[0x3C:0x40], "little")
        if data[offset:offset + 4] == b"PE\0\0":
            machine = int.from_bytes(data[offset + 4:offset + 6], "little")
            if machine in MACHINES:
                return MACHINES[machine]
            raise ReleaseError(f"{path}: a PE file for machine 0x{machine:04X}, not an x86 or Arm Windows one")
    raise ReleaseError(f"{path} is not a PE file (no MZ and PE headers): not a Windows program")


def check_msi(path):
    with open(path, "rb") as file:
        if file.read(8) != OLE_MAGIC:
            raise ReleaseError(f"{path} is not an MSI package (no compound file header)")


def probe_timestamp_server(url, openssl, work):
    """One time-stamp query of our own, so that a server that is down or
    answers garbage is named as such rather than as a failed signature."""
    data = work / "probe.txt"
    data.write_text("Lumora release time-stamp probe\n")
    query = run([openssl, "ts", "-query", "-data", str(data), "-sha256", "-cert"],
                "cannot make a time-stamp query").stdout
    request = urllib.request.Request(url, data=query, headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=TIMESTAMP_SECONDS) as response:
            reply = response.read(1 << 20)
    except urllib.error.HTTPError as error:
        raise ReleaseError(f"the time-stamp server {url} answered HTTP {error.code} {error.reason}") from None
    except (urllib.error.URLError, OSError) as error:
        reason = getattr(error, "reason", error)
        raise ReleaseError(f"the time-stamp server {url} cannot be reached: {reason}") from None
    reply_file = work / "probe.tsr"
    reply_file.write_bytes(reply)
    status = run([openssl, "ts", "-reply", "-in", str(reply_file), "-text"], "", check=False)
    if status.returncode != 0 or b"Status: Granted" not in status.stdout:
        raise ReleaseError(f"the time-stamp server {url} did not answer with an RFC 3161 time stamp "
                           f"({len(reply)} bytes that are no granted time-stamp response)")


def sign(signer, timestamp_url, source, target, osslsigncode):
    run([osslsigncode, "sign", *signer.sign_options, *signer.osslsigncode_password(), "-h", "sha256",
         "-ts", timestamp_url, "-in", str(source), "-out", str(target)],
        f"osslsigncode could not sign {source}", signer.password)


def verify(path, ca_file, tsa_ca_file, osslsigncode):
    """The signature verifies against the CA files, and so does its time
    stamp. osslsigncode's exit status covers only the signature: it passes a
    file without a time stamp, or with one that fails against the TSA CA
    file (it then judges the certificate at the present time), so its report
    on the time stamp is read too."""
    result = run([osslsigncode, "verify", "-CAfile", ca_file, "-TSA-CAfile", tsa_ca_file, "-in", str(path)],
                 f"the signed {path.name} does not verify against {ca_file}")
    report = result.stdout.decode(errors="replace")
    if TIMESTAMP_VERIFIED not in report:
        state = "does not verify against " + tsa_ca_file if TIMESTAMP_FAILED in report else "is missing"
        raise ReleaseError(f"the RFC 3161 time stamp of the signed {path.name} {state}")
    return report


def signer_in(report):
    """(the signer's subject, the time stamp's time) from osslsigncode
    verify's report."""
    signer = report.partition("Signer's certificate:")[2]
    subject = re.search(r"Subject: *(.+)", signer)
    stamped = re.search(r"Timestamp time: *(.+)", report)
    return (subject.group(1).strip() if subject else "(not named)",
            stamped.group(1).strip() if stamped else "(not given)")


def extract_signature(path, target, osslsigncode):
    run([osslsigncode, "extract-signature", "-in", str(path), "-out", str(target)],
        f"cannot extract the signature of {path}")


# --------------------------------------------------------------------------
# The release folder


# --------------------------------------------------------------------------


def read_password(arguments):
    if arguments.password_env:
        if arguments.password_env not in os.environ:
            raise ReleaseError(f"the environment variable {arguments.password_env} (--password-env) is not set")
        return os.environ[arguments.password_env].encode()
    if arguments.password_file:
        try:
            text = Path(arguments.password_file).read_bytes()
        except OSError as error:
            raise ReleaseError(f"cannot read the password file {arguments.password_file}: {error.strerror}") from None
        return text.splitlines()[0] if text.strip(b"\r\n") else b""
    return b""


def parse_arguments(argv):
    own, separator, publish = argv, [], []
    if "--" in argv:
        at = argv.index("--")
        own, publish = argv[:at], argv[at + 1:]
        separator = ["--"]
    parser = argparse.ArgumentParser(prog="lumora_release.py", description=__doc__.split("\n\n")[0],
                                     epilog="The arguments after -- go to lumora_publish.py publish "
                                            "(all but --packages).")
    parser.add_argument("--program", action="append", required=True,
                        help="a built LumoraSetup.exe, unsigned; repeat for the other build")
    parser.add_argument("--packages", required=True, help="folder of the unsigned Lumora<arch><language>.msi files")
    parser.add_argument("--pkcs12", help="certificate, chain and key in one PKCS#12 file")
    parser.add_argument("--cert", help="PEM certificate, followed by its chain (with --key)")
    parser.add_argument("--key", help="PEM key of the certificate (with --cert)")
    parser.add_argument("--password-env", metavar="NAME", help="environment variable holding the key's password")
    parser.add_argument("--password-file", metavar="FILE", help="file whose first line is the key's password")
    parser.add_argument("--timestamp-url", required=True, help="RFC 3161 time-stamp server")
    parser.add_argument("--ca-file", default=SYSTEM_CA_FILE,
                        help=f"CA certificates the signatures must verify against (default {SYSTEM_CA_FILE})")
    parser.add_argument("--tsa-ca-file", default=SYSTEM_CA_FILE,
                        help=f"CA certificates the time stamps must verify against (default {SYSTEM_CA_FILE})")
    parser.add_argument("--release", required=True, help="the release folder: a symbolic link this command keeps")
    parser.add_argument("--keep", type=int, default=KEEP_RELEASES,
                        help=f"release folders kept in RELEASE.releases (default {KEEP_RELEASES})")
    parser.add_argument("--publish-tool", default=str(PUBLISH_TOOL), help="lumora_publish.py")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--openssl", default="openssl")
    arguments = parser.parse_args(own)
    if bool(arguments.pkcs12) == bool(arguments.cert or arguments.key):
        parser.error("give either --pkcs12 or --cert with --key")
    if not arguments.pkcs12 and not (arguments.cert and arguments.key):
        parser.error("--cert and --key go together")
    if arguments.password_env and arguments.password_file:
        parser.error("give the password by --password-env or --password-file, not both")
    if not separator or not publish:
        parser.error("the publish arguments follow -- (channel, number, secret key, --out ...)")
    if any(a == "--packages" or a.startswith("--packages=") for a in publish):
        parser.error("--packages after -- : this command publishes the packages it signed")
    if arguments.keep < 1:
        parser.error("--keep must be at least 1")
    return arguments, publish


def check_inputs(arguments):
    for option, path in [("--pkcs12", arguments.pkcs12), ("--cert", arguments.cert), ("--key", arguments.key),
                         ("--ca-file", arguments.ca_file), ("--tsa-ca-file", arguments.tsa_ca_file),
                         *[("--program", p) for p in arguments.program]]:
        if path and not Path(path).is_file():
            raise ReleaseError(f"{option} {path}: no such file")
    packages = Path(arguments.packages)
    if not packages.is_dir():
        raise ReleaseError(f"--packages {packages}: no such folder")
    programs = {}
    for program in arguments.program:
        machine = pe_machine(program)
        if machine in programs:
            raise ReleaseError(f"{programs[machine]} and {program} are both {machine} programs: "
                               "give one build of each machine")
        programs[machine] = Path(program)
    msis = sorted(p for p in packages.iterdir() if p.is_file() and p.suffix.lower() == ".msi")
    if not msis:
        raise ReleaseError(f"{packages} holds no .msi package")
    for msi in msis:
        check_msi(msi)
    return programs, packages


def release(arguments, publish_arguments):
    programs, packages = check_inputs(arguments)
    password = read_password(arguments)
    signer = Signer(arguments, password, arguments.openssl)
    print(f"Signing as {signer.subject}")
    link = Path(arguments.release)
    releases = release_folders.releases_folder(link)
    release_folders.live_release(link)  # a plain folder is refused before anything is made beside it
    first = not releases.exists()
    with release_folders.ReleaseLock(releases):
        release_folders.remove_leftovers(link, release_folders.live_release(link))
        staging = release_folders.new_staging(link)
        try:
            sign_and_publish(arguments, publish_arguments, programs, packages, signer, staging)
            release_folders.release(link, staging)
        except BaseException:
            shutil.rmtree(releases if first else staging, ignore_errors=True)
            raise
        release_folders.prune(link, arguments.keep)
    print(f"release: {link} -> {link.resolve()}")


def sign_and_publish(arguments, publish_arguments, programs, packages, signer, staging):
    """Signs, verifies and publishes into the staging folder."""
    work = staging / ".work"
    work.mkdir()
    probe_timestamp_server(arguments.timestamp_url, arguments.openssl, work)
    signed = []
    for machine, program in sorted(programs.items()):
        target = staging / machine / "LumoraSetup.exe"
        target.parent.mkdir()
        sign(signer, arguments.timestamp_url, program, target, arguments.osslsigncode)
        detached = target.with_name("LumoraSetup.exe.p7s")
        extract_signature(target, detached, arguments.osslsigncode)
        check_reattached(program, detached, target, arguments, work)
        signed.append(target)
    staged_packages = staging / "packages"
    staged_packages.mkdir()
    for item in sorted(packages.iterdir()):
        if item.is_file() and item.suffix.lower() == ".msi":
            sign(signer, arguments.timestamp_url, item, staged_packages / item.name, arguments.osslsigncode)
            signed.append(staged_packages / item.name)
        elif item.is_file():
            # Not signed; lumora_publish.py says what it makes of it.
            shutil.copy2(item, staged_packages / item.name)
    for path in signed:
        verify(path, arguments.ca_file, arguments.tsa_ca_file, arguments.osslsigncode)
        print(f"signed and verified: {path.relative_to(staging)}")
    shutil.rmtree(work)
    command = [sys.executable, arguments.publish_tool, "publish", "--packages", str(staged_packages),
               *publish_arguments]
    published = subprocess.run(command, stdin=subprocess.DEVNULL if not sys.stdin.isatty() else None)
    if published.returncode != 0:
        raise ReleaseError(f"publishing failed ({Path(arguments.publish_tool).name} exit "
                           f"{published.returncode}, its message above)")


def check_reattached(unsigned, detached, signed, arguments, work):
    """The detached signature, attached to the unsigned build, gives the
    signed file byte for byte: what anyone checking the release will do."""
    again = work / "reattached.exe"
    run([arguments.osslsigncode, "attach-signature", "-sigin", str(detached), "-CAfile", arguments.ca_file,
         "-TSA-CAfile", arguments.tsa_ca_file, "-in", str(unsigned), "-out", str(again)],
        f"the detached signature of {signed.name} does not attach to {unsigned}")
    if again.read_bytes() != signed.read_bytes():
        raise ReleaseError(f"the detached signature attached to {unsigned} does not give the signed file")
    again.unlink()


def main(argv=None):
    arguments, publish_arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    try:
        release(arguments, publish_arguments)
    except (ReleaseError, release_folders.ReleaseError) as error:
        sys.exit(f"lumora_release.py: {error}; the release folder {arguments.release} is unchanged")
    except OSError as error:
        sys.exit(f"lumora_release.py: {error}; the release folder {arguments.release} is unchanged")


if __name__ == "__main__":
    main()
