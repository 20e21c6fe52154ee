#!/usr/bin/env python3
"""A code-signing certificate chain made with openssl, for tests and the demo.

usage: certificate_chain.py FOLDER [--password-file FILE]

Makes, in FOLDER: root.pem (a self-signed root), intermediate.pem,
signer.pem and signer.key (the code-signing leaf issued by the intermediate),
chain.pem (leaf and intermediate, as osslsigncode's -certs takes them),
signer.p12 (leaf, key and intermediate; its password from --password-file,
else none), and tsa.pem with tsa.key, a time-stamping certificate issued by
the root for a local RFC 3161 server (timestamp_server.py). No key is meant
to outlive the folder: these certificates are trusted by nothing but the
tests and the demo that name root.pem.
"""

import argparse
import datetime
import os
import subprocess
import sys
from pathlib import Path

OPENSSL = "openssl"

# Extensions of each kind of certificate, in openssl's configuration syntax.
EXTENSIONS = {
    "root": "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\n",
    "intermediate": "basicConstraints=critical,CA:true,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n",
    "code-signing": "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n",
    # A leaf for TLS servers only: what a maker might pick up by mistake.
    "server": "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n",
    "time-stamping": "basicConstraints=critical,CA:false\nkeyUsage=critical,digitalSignature\n"
                     "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
                     "authorityKeyIdentifier=keyid\n",
}

# openssl ca: the only openssl 3.0 command that issues certificates with a
# chosen validity period (an expired one, for the tests).
CA_CONFIG = """[ca]
default_ca = issuer
[issuer]
dir = {folder}
database = {folder}/index.txt
new_certs_dir = {folder}
serial = {folder}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
organizationName = optional
countryName = optional
"""


def run(*arguments, stdin=None):
    result = subprocess.run([OPENSSL, *arguments], input=stdin, capture_output=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {arguments[0]} failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def make_key(path):
    run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(path))
    path.chmod(0o600)


def issue(folder, name, subject, kind, issuer=None, key=None, start="-1d", end="+3650d"):
    """Issues FOLDER/NAME.pem for KIND (a key of EXTENSIONS) with the key
    NAME.key (made unless `key` names another), signed by `issuer` (a name in
    FOLDER) or by itself. start and end: "-1d"/"+3650d" relative days, or
    openssl's YYYYMMDDHHMMSSZ."""
    folder = Path(folder)
    key = Path(key) if key else folder / f"{name}.key"
    if not key.exists():
        make_key(key)
    ca = folder / f"ca-{issuer or name}"
    ca.mkdir(exist_ok=True)
    (ca / "index.txt").touch()
    serial = ca / "serial"
    if not serial.exists():
        serial.write_text("1000\n")
    (ca / "ca.cnf").write_text(CA_CONFIG.format(folder=ca))
    extensions = folder / f"{name}.ext.cnf"
    extensions.write_text(f"[extensions]\n{EXTENSIONS[kind]}")
    request = folder / f"{name}.csr"
    run("req", "-new", "-key", str(key), "-subj", subject, "-out", str(request))
    dates = []
    for option, value in (("-startdate", start), ("-enddate", end)):
        if value[0] in "+-":
            dates += [option, days_from_now(int(value[:-1]))]
        else:
            dates += [option, value]
    signer = ["-selfsign", "-keyfile", str(key)] if issuer is None else [
        "-cert", str(folder / f"{issuer}.pem"), "-keyfile", str(folder / f"{issuer}.key")]
    run("ca", "-batch", "-notext", "-config", str(ca / "ca.cnf"), "-in", str(request),
        "-out", str(folder / f"{name}.pem"), "-extfile", str(extensions), "-extensions", "extensions",
        *dates, *signer)
    request.unlink()
    extensions.unlink()
    return folder / f"{name}.pem"


def days_from_now(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y%m%d%H%M%SZ")


def make_p12(folder, name, certificates, key, password):
    """PKCS#12 of the leaf, its key and the rest of `certificates`; the
    password reaches openssl on a pipe, never on its command line."""
    chain = b"".join(Path(c).read_bytes() for c in certificates)
    read, write = os.pipe()
    os.write(write, password.encode() + b"\n")
    os.close(write)
    try:
        result = subprocess.run([OPENSSL, "pkcs12", "-export", "-inkey", str(key),
                                 "-out", str(Path(folder) / f"{name}.p12"), "-passout", f"fd:{read}",
                                 "-name", "code signing"],
                                input=chain, capture_output=True, pass_fds=(read,))
    finally:
        os.close(read)
    if result.returncode != 0:
        raise RuntimeError(f"openssl pkcs12 failed: {result.stderr.decode(errors='replace').strip()}")


def make_chain(folder, password=""):
    """The whole chain in FOLDER; returns FOLDER as a Path."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    issue(folder, "root", "/CN=Lumora Demo Root CA/O=Varnex", "root")
    issue(folder, "intermediate", "/CN=Lumora Demo Code Signing CA/O=Varnex", "intermediate", issuer="root")
    issue(folder, "signer", "/CN=Varnex Lumora Demo/O=Varnex/C=SI", "code-signing", issuer="intermediate",
          end="+825d")
    issue(folder, "tsa", "/CN=Lumora Demo Time Stamping/O=Varnex", "time-stamping", issuer="root")
    (folder / "chain.pem").write_bytes((folder / "signer.pem").read_bytes() +
                                       (folder / "intermediate.pem").read_bytes())
    make_p12(folder, "signer", [folder / "signer.pem", folder / "intermediate.pem"], folder / "signer.key",
             password)
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder")
    parser.add_argument("--password-file", help="the PKCS#12 file's password (first line)")
    arguments = parser.parse_args()
    password = ""
    if arguments.password_file:
        password = Path(arguments.password_file).read_text().splitlines()[0]
    try:
        make_chain(arguments.folder, password)
    except RuntimeError as error:
        sys.exit(f"certificate_chain.py: {error}")


if __name__ == "__main__":
    main()
