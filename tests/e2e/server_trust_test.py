#!/usr/bin/env python3
"""End-to-end proof of what the handshake trusts: the system store as libcurl's defaults do, and
the shipped server authorities beside it.

The check gives OpenSSL the system's CA directory, searched by subject hash for the certificates
a chain needs, instead of the CA bundle that libcurl would decode whole, and the shipped set as a
small file. Each case puts a trust store of its own over /etc/ssl/certs and a shipped set where
the executable looks for it, serves a certificate chain from the mock authorizer, and runs both
the check and the curl command line in its default configuration against it. On a store kept by
update-ca-certificates (each authority in the bundle and as a hash link) both come to the same
outcome, and a failing check says what libcurl says; the cases where they differ by design are
named as such.

  server_trust_test.py --executable build/check_nfe_status [--settings settings.h]
"""

import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

EXE = None
SETTINGS = None
FIXTURES = Path("/tmp/trust-fixtures")
STORES = Path("/tmp/trust-stores")
UNTRUSTED = harness.curl_text(harness.CURLE_PEER_FAILED_VERIFICATION)

EXPIRING_CA = """[ca]
default_ca = expired
[expired]
database = index.txt
new_certs_dir = .
default_md = sha256
policy = any
serial = serial.txt
unique_subject = no
x509_extensions = root
[any]
commonName = supplied
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
"""


def openssl(*args):
    return harness.openssl(*args, cwd=FIXTURES)


def server_extensions(names):
    return [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=" + ",".join(f"DNS:{name}" for name in names),
    ]


def root_with_subject(name, key, subject_line, string_mask):
    """A self-signed authority on an existing key, its subject written with the string types
    the mask gives (default: PrintableString where it can; utf8only: UTF8String)."""
    (FIXTURES / f"{name}.cnf").write_text(
        "[req]\ndistinguished_name=dn\nprompt=no\nx509_extensions=ext\n"
        f"string_mask={string_mask}\n[dn]\nCN={subject_line}\n"
        "[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n")
    openssl("req", "-new", "-x509", "-key", f"{key}.key", "-out", f"{name}.pem", "-days", "30",
            "-config", f"{name}.cnf")
    shutil.copy(FIXTURES / f"{key}.key", FIXTURES / f"{name}.key")


def make_trust_fixtures():
    """Authorities and server chains for every case; the client side comes from the harness."""
    harness.make_fixtures(FIXTURES, SETTINGS)
    hosts = sorted(set(SETTINGS.hosts.values()))
    sp = SETTINGS.hosts["SP"]
    leaf = server_extensions(hosts)
    ca_ext = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign"]

    # The server's authority, and a leaf it signed: the bundle, directory and neither cases.
    # server-ca, server and wrong-name come from the harness.
    # An intermediate sent by the server, under a root of its own.
    harness.make_ca(FIXTURES, "chain-root", "/C=BR/O=Raiz da Cadeia/CN=Raiz da Cadeia")
    harness.issue(FIXTURES, "intermediate", "chain-root", "/C=BR/CN=Intermediaria", ca_ext)
    harness.issue(FIXTURES, "chain-leaf", "intermediate", f"/C=BR/CN={sp}", leaf)
    (FIXTURES / "chained.pem").write_text((FIXTURES / "chain-leaf.pem").read_text()
                                          + (FIXTURES / "intermediate.pem").read_text())
    shutil.copy(FIXTURES / "chain-leaf.key", FIXTURES / "chained.key")

    # One key, two encodings of the same name: the leaf names its issuer in PrintableString,
    # lower case, with extra blanks; the bundle holds the authority in UTF8String, upper case.
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", "typed.key")
    root_with_subject("typed-printable", "typed", "raiz   de  tipos", "default")
    root_with_subject("typed-utf8", "typed", "RAIZ DE TIPOS", "utf8only")
    harness.issue(FIXTURES, "typed-leaf", "typed-printable", f"/C=BR/CN={sp}", leaf)

    # An authority that expired long ago, and a leaf it signed.
    for name in ("index.txt", "serial.txt"):
        (FIXTURES / name).write_text("" if name == "index.txt" else "01\n")
    (FIXTURES / "expiring.cnf").write_text(EXPIRING_CA)
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "expired-ca.key", "-out", "expired-ca.csr", "-subj", "/CN=Raiz Vencida")
    openssl("ca", "-batch", "-config", "expiring.cnf", "-selfsign", "-keyfile", "expired-ca.key",
            "-in", "expired-ca.csr", "-out", "expired-ca.pem", "-startdate", "20200101000000Z",
            "-enddate", "20200201000000Z")
    harness.issue(FIXTURES, "expired-leaf", "expired-ca", f"/C=BR/CN={sp}", leaf)

    # A root re-issued on a new key under the same name; only the new one signed the server.
    harness.make_ca(FIXTURES, "reissued-old", "/C=BR/O=Raiz Reemitida/CN=Raiz Reemitida")
    harness.make_ca(FIXTURES, "reissued-new", "/C=BR/O=Raiz Reemitida/CN=Raiz Reemitida")
    harness.issue(FIXTURES, "reissued-leaf", "reissued-new", f"/C=BR/CN={sp}", leaf)


def store(name, authorities, bundle_only=(), directory_only=()):
    """A trust store as update-ca-certificates lays it out: each authority in the bundle and as
    a file with its OpenSSL hash link. bundle_only and directory_only are in one place only."""
    path = STORES / name
    path.mkdir(parents=True)
    (path / "ca-certificates.crt").write_text(
        "".join((FIXTURES / f"{ca}.pem").read_text() for ca in [*authorities, *bundle_only]))
    for ca in [*authorities, *directory_only]:
        shutil.copy(FIXTURES / f"{ca}.pem", path / f"{ca}.pem")
        subject_hash = openssl("x509", "-hash", "-noout", "-in", str(path / f"{ca}.pem")).strip()
        index = 0
        while (path / f"{subject_hash}.{index}").exists():
            index += 1
        os.symlink(f"{ca}.pem", path / f"{subject_hash}.{index}")
    return path


def pem_text(*names):
    return "".join((FIXTURES / f"{name}.pem").read_text() for name in names)


class ServerTrust(unittest.TestCase):
    maxDiff = None

    def outcomes(self, trust_store, chain, shipped=(), container="client.p12", extra=()):
        """The check's status and line, and curl's exit status, against the same server."""
        harness.bind_over(trust_store, "/etc/ssl/certs")
        harness.place_server_authorities(SETTINGS, pem_text(*shipped) if shipped else None)
        url = f"https://{SETTINGS.hosts['SP']}/ws/nfestatusservico4.asmx"
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")}
        with harness.MockAuthorizer(FIXTURES, "ok", cert=chain):
            check = subprocess.run(
                [EXE, "-certificate", str(FIXTURES / container), "-password",
                 harness.PASSWORD, "-uf", "SP", *extra],
                capture_output=True, text=True, timeout=60, env=environment)
            curl = subprocess.run(
                ["curl", "-q", "-s", "-o", "/dev/null", "--cert", str(FIXTURES / "client.pem"),
                 "--key", str(FIXTURES / "client.key"), "--data-binary", "<x/>", url],
                capture_output=True, text=True, timeout=60, env=environment)
        self.assertEqual(harness.credentials_files(), [])
        return check, curl.returncode

    def assert_outcome(self, check, trusted):
        if trusted:
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertTrue(check.stdout.startswith("Tempo de Resposta "), check.stdout)
        else:
            self.assertEqual((check.stdout, check.returncode), (UNTRUSTED + "\n", 2),
                             check.stderr)

    def test_same_trust_decisions_as_curl_on_a_maintained_store(self):
        cases = [
            # name, store (authorities), served chain, trusted
            ("authority in the store", ["other-ca", "server-ca"], "server", True),
            ("authority absent", ["other-ca", "chain-root"], "server", False),
            ("intermediate sent by the server", ["chain-root"], "chained", True),
            ("subject equal by OpenSSL's rules only", ["other-ca", "typed-utf8"],
             "typed-leaf", True),
            ("expired authority", ["expired-ca"], "expired-leaf", False),
            ("host name mismatch", ["server-ca"], "wrong-name", False),
            ("re-issued root, the new one signed", ["reissued-old", "reissued-new"],
             "reissued-leaf", True),
        ]
        for number, (name, authorities, chain, trusted) in enumerate(cases):
            with self.subTest(name):
                check, curl_status = self.outcomes(store(f"same{number}", authorities), chain)
                self.assertEqual(curl_status == 0, trusted, f"curl exit status {curl_status}")
                if not trusted:
                    self.assertEqual(check.stdout, harness.curl_text(curl_status) + "\n")
                self.assert_outcome(check, trusted)

    def test_where_the_check_and_curl_differ_by_design(self):
        cases = [
            # name, store (authorities, bundle only, directory only), shipped set, chain,
            # trusted by the check, by curl
            ("authority only in the system bundle file: the check reads the directory",
             ([], ["server-ca"], []), [], "server", False, True),
            ("authority only in the system directory", (["other-ca"], [], ["server-ca"]), [],
             "server", True, True),
            ("authority only in the shipped set", (["other-ca"], [], []),
             ["other-ca", "server-ca"], "server", True, False),
            ("intermediate only in the shipped set, the server sends its leaf alone",
             (["chain-root"], [], []), ["intermediate"], "chain-leaf", True, False),
            ("authority in neither", (["other-ca"], [], []), ["chain-root"], "server", False,
             False),
        ]
        for number, (name, (authorities, bundle_only, directory_only), shipped, chain,
                     by_check, by_curl) in enumerate(cases):
            with self.subTest(name):
                check, curl_status = self.outcomes(
                    store(f"differ{number}", authorities, bundle_only, directory_only), chain,
                    shipped)
                self.assertEqual(curl_status == 0, by_curl, f"curl exit status {curl_status}")
                self.assert_outcome(check, by_check)

    def test_verbose_account_names_the_issuer_and_both_places(self):
        check, _ = self.outcomes(store("verbose", ["other-ca"]), "server",
                                 ["other-ca", "server-ca"], extra=["-verbose", "3"])
        self.assert_outcome(check, True)
        self.assertRegex(check.stderr, r"(?m)^\*\s+issuer: .*Raiz de Testes dos Autorizadores")
        self.assertRegex(check.stderr, r"(?m)^\*\s+CAfile: "
                         + re.escape(SETTINGS.server_authorities) + "$")
        self.assertRegex(check.stderr, r"(?m)^\*\s+CApath: /etc/ssl/certs$")

    def test_the_validity_check_never_reads_the_shipped_set(self):
        # The client's own authority, found by the validity check, makes it judge the client
        # certificate's usages, which allow no server authentication: a failure in the system
        # store, and nothing at all in the shipped set.
        check, _ = self.outcomes(store("validity", ["server-ca"]), "server", ["client-ca"])
        self.assert_outcome(check, True)
        check, _ = self.outcomes(store("validity-system", ["server-ca", "client-ca"]), "server")
        self.assertEqual((check.stdout, check.returncode),
                         ("x509: certificate specifies an incompatible key usage\n", 2))


def main():
    def configure(exe, settings):
        global EXE, SETTINGS
        EXE, SETTINGS = exe, settings

    return harness.namespaced_unittest_main(__file__, __doc__, FIXTURES,
                                            lambda settings: make_trust_fixtures(), configure)


if __name__ == "__main__":
    sys.exit(main())
