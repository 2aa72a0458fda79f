#!/usr/bin/env python3
"""End-to-end: handshakes that legacy or misconfigured authorizers break, what the check says
about each, and the workaround an operator can apply to that one check.

Each case starts a real TLS server from Debian's packages, configured as such an authorizer:
openssl s_server, or gnutls-serv where OpenSSL cannot play the part (a server without secure
renegotiation, one with triple DES alone). The check runs against it with -verbose 3; its status
line must be libcurl's description of the failure and its account must carry the TLS library's
reason. Then the case applies the workaround (an OPENSSL_CONF file in the check's environment
alone, or an intermediate added to the trust store) and runs the check again: it must complete
the handshake, and reach the answer where the server gives one. Where nothing on the check's
side helps, the case runs the obvious attempt and asserts what happens instead.

s_server answers the one connection it takes (-naccept 1) with the mock authorizer's OK answer,
which the test writes to its standard input; gnutls-serv answers a POST with no HTTP at all,
so a check that gets past its handshake ends with libcurl's "unsupported protocol".

  tls_causes_test.py --executable build/check_nfe_status [--settings settings.json]
"""

import contextlib
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import mock_authorizer as mock  # noqa: E402

EXE = None
SETTINGS = None
FIXTURES = Path("/tmp/tls-causes")
STORES = FIXTURES / "stores"
PORT = 443

# libcurl's result codes of these cases, by their names in curl.h.
CURLE_UNSUPPORTED_PROTOCOL = 1
CURLE_SSL_CONNECT_ERROR = 35
CURLE_RECV_ERROR = 56

# An authority that signs with its own dates, for an intermediate that expired long ago.
DATED_CA = """[ca]
default_ca = dated
[dated]
database = index.txt
new_certs_dir = .
default_md = sha256
policy = any
serial = serial.txt
unique_subject = no
x509_extensions = intermediate
[any]
commonName = supplied
[intermediate]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
"""

# The second Oakley group of RFC 2409: the 1024-bit group that legacy servers offer for DHE.
OAKLEY_GROUP_2 = (
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF"
)

CLIENT_EXTENSIONS = [
    "basicConstraints=critical,CA:FALSE",
    "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment",
    "extendedKeyUsage=clientAuth,emailProtection",
    f"subjectAltName=email:{harness.CLIENT_EMAIL}",
]
CA_EXTENSIONS = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]


def openssl(*args):
    return harness.openssl(*args, cwd=FIXTURES)


def make_cause_fixtures():
    """The harness's certificates, and beside them: an RSA server certificate (DHE and RSA key
    exchange need one), a server chain through an intermediate that also exists in an expired
    issue on the same key, a client chain through an intermediate with a container holding
    both, a 1024-bit DH group and the HTTP answer the servers give."""
    harness.make_fixtures(FIXTURES, SETTINGS)
    sp = SETTINGS.hosts["SP"]
    leaf = [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=" + ",".join(f"DNS:{h}" for h in sorted(set(SETTINGS.hosts.values()))),
    ]
    harness.issue(FIXTURES, "rsa-server", "server-ca", f"/C=BR/CN={sp}", leaf, key="rsa")

    harness.issue(FIXTURES, "intermediate", "server-ca", "/CN=Intermediaria dos Autorizadores",
                  CA_EXTENSIONS)
    harness.issue(FIXTURES, "chain-leaf", "intermediate", f"/C=BR/CN={sp}", leaf, key="rsa")
    (FIXTURES / "dated.cnf").write_text(DATED_CA)
    (FIXTURES / "index.txt").write_text("")
    (FIXTURES / "serial.txt").write_text("01\n")
    openssl("req", "-new", "-key", "intermediate.key", "-out", "old-intermediate.csr",
            "-subj", "/CN=Intermediaria dos Autorizadores")
    openssl("ca", "-batch", "-config", "dated.cnf", "-cert", "server-ca.pem", "-keyfile",
            "server-ca.key", "-in", "old-intermediate.csr", "-out", "old-intermediate.pem",
            "-startdate", "20200101000000Z", "-enddate", "20210101000000Z", "-notext")

    harness.make_ca(FIXTURES, "client-root", "/C=BR/O=ICP-Brasil/CN=Raiz de Testes", key="rsa")
    harness.issue(FIXTURES, "client-intermediate", "client-root",
                  "/C=BR/O=ICP-Brasil/CN=AC Intermediaria de Testes", CA_EXTENSIONS, key="rsa")
    harness.issue(FIXTURES, "chained-client", "client-intermediate", harness.CLIENT_SUBJECT,
                  CLIENT_EXTENSIONS, key="rsa")
    openssl("pkcs12", "-export", "-legacy", "-in", "chained-client.pem", "-inkey",
            "chained-client.key", "-certfile", "client-intermediate.pem", "-out", "chained.p12",
            "-passout", f"pass:{harness.PASSWORD}")
    openssl("pkcs12", "-export", "-legacy", "-in", "chained-client.pem", "-inkey",
            "chained-client.key", "-out", "chained-alone.p12", "-passout",
            f"pass:{harness.PASSWORD}")

    (FIXTURES / "dh1024.cnf").write_text(
        f"asn1 = SEQUENCE:dh\n[dh]\np = INTEGER:0x{OAKLEY_GROUP_2}\ng = INTEGER:2\n")
    openssl("asn1parse", "-genconf", "dh1024.cnf", "-out", "dh1024.der", "-noout")
    openssl("dhparam", "-inform", "DER", "-in", "dh1024.der", "-out", "dh1024.pem")
    status, content_type, body, _ = mock.SCENARIOS["ok"]
    body = body.encode()
    (FIXTURES / "answer.http").write_bytes(
        f"HTTP/1.1 {status} OK\r\nContent-Type: {content_type}\r\n"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)


def store(name, authorities):
    """A trust store as update-ca-certificates leaves it: the bundle, and each authority as a
    file with its hash link."""
    path = STORES / name
    if path.exists():
        return path
    path.mkdir(parents=True)
    (path / "ca-certificates.crt").write_text(
        "".join((FIXTURES / f"{ca}.pem").read_text() for ca in authorities))
    for ca in authorities:
        shutil.copy(FIXTURES / f"{ca}.pem", path / f"{ca}.pem")
        subject_hash = openssl("x509", "-hash", "-noout", "-in", str(path / f"{ca}.pem")).strip()
        n = 0
        while (path / f"{subject_hash}.{n}").is_symlink():
            n += 1
        os.symlink(f"{ca}.pem", path / f"{subject_hash}.{n}")
    return path


def openssl_conf(name, lines):
    """An OpenSSL configuration for one check: its lines in the section every TLS context of
    the process applies. It takes the place of /etc/ssl/openssl.cnf for that process alone."""
    path = FIXTURES / f"{name}.cnf"
    path.write_text(
        "openssl_conf = check_conf\n[check_conf]\nssl_conf = ssl_sect\n"
        "[ssl_sect]\nsystem_default = system_default_sect\n[system_default_sect]\n"
        + "".join(f"{line}\n" for line in lines))
    return path


def s_server(cert, *options, client_ca="client-ca"):
    """openssl s_server for one connection, requiring a client certificate that chains to
    client_ca (without -verify_return_error it would only note a failed verification)."""
    return ["openssl", "s_server", "-accept", str(PORT), "-naccept", "1", "-quiet",
            "-cert", f"{cert}.pem", "-key", f"{cert}.key", "-Verify", "2",
            "-verify_return_error", "-CAfile", f"{client_ca}.pem", *options]


def gnutls_serv(priority):
    """gnutls-serv in its HTTP mode with the given priority string, requiring a client
    certificate of the test client authority."""
    return ["gnutls-serv", "--port", str(PORT), "--http", "--x509certfile", "rsa-server.pem",
            "--x509keyfile", "rsa-server.key", "--require-client-cert",
            "--x509cafile", "client-ca.pem", "--priority", priority]


def listening(port):
    """Whether a socket listens on the port, seen without connecting (which would take
    s_server's one connection)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":
                return True
    return False


@contextlib.contextmanager
def serving(command):
    """Runs the server until the block ends; its standard input holds the answer, and stays
    open so that s_server never reads an end of input while it serves."""
    log = open(FIXTURES / "server.log", "w")
    server = subprocess.Popen(command, cwd=FIXTURES, stdin=subprocess.PIPE, stdout=log,
                              stderr=subprocess.STDOUT)
    try:
        server.stdin.write((FIXTURES / "answer.http").read_bytes())
        server.stdin.flush()
        deadline = time.monotonic() + 20
        while not listening(PORT):
            if server.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]} did not start:\n"
                                   + (FIXTURES / "server.log").read_text())
            time.sleep(0.02)
        yield
    finally:
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        server.stdin.close()
        log.close()


@dataclass
class Setup:
    """How the check runs: an OpenSSL configuration of its own (lines of the system_default
    section), the trust store over /etc/ssl/certs, the container."""
    conf: list = field(default_factory=list)
    store: list = field(default_factory=lambda: ["server-ca"])
    container: str = "client.p12"


ANSWERED = None  # the check reached the answer: status 0 and its "Tempo de Resposta" line


def status_line(line):
    """A line given as libcurl's result code is its description in the installed libcurl's
    wording (7.88 and 8.x word some differently)."""
    return harness.curl_text(line) if isinstance(line, int) else line


@dataclass
class Cause:
    name: str
    server: list           # the server's command line, run in the fixtures directory
    line: object           # the check's status line, or libcurl's result code
    reasons: list          # patterns the -verbose 3 account must match
    fix: Setup             # the workaround, or where none helps the obvious attempt
    fixed_line: object     # the same with the workaround, or ANSWERED
    handshake: bool = True  # the workaround completes the handshake
    broken: Setup = field(default_factory=Setup)  # the set-up that meets the cause
    absent: list = field(default_factory=list)    # patterns the account must not match
    server_says: list = field(default_factory=list)  # patterns of the server's own log


CAUSES = [
    Cause("DH key too small",
          s_server("rsa-server", "-no_tls1_3", "-dhparam", "dh1024.pem",
                   "-cipher", "DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0"),
          CURLE_SSL_CONNECT_ERROR,
          [r"\(IN\), TLS handshake, Server key exchange", r"error:0A00018A:.*dh key too small"],
          Setup(conf=["CipherString = DEFAULT:@SECLEVEL=1"]), ANSWERED),
    # gnutls-serv answers a POST without an HTTP status line: libcurl then calls the answer
    # HTTP/0.9, which it refuses; the handshake was complete by then.
    Cause("no secure renegotiation",
          gnutls_serv("NORMAL:-VERS-TLS1.3:%DISABLE_SAFE_RENEGOTIATION"),
          CURLE_SSL_CONNECT_ERROR,
          [r"\(IN\), TLS handshake, Server hello",
           r"error:0A000152:.*unsafe legacy renegotiation disabled"],
          Setup(conf=["Options = UnsafeLegacyServerConnect"]), CURLE_UNSUPPORTED_PROTOCOL),
    Cause("TLS 1.0 and 1.1 only",
          s_server("rsa-server", "-no_tls1_2", "-no_tls1_3", "-cipher", "DEFAULT:@SECLEVEL=0"),
          CURLE_SSL_CONNECT_ERROR,
          [r"error:[0-9A-F]+:SSL routines::(legacy sigalg disallowed or unsupported"
           r"|unsupported protocol|tlsv1 alert protocol version)"],
          Setup(conf=["MinProtocol = TLSv1", "CipherString = DEFAULT:@SECLEVEL=0"]), ANSWERED),
    # Debian builds OpenSSL without any triple DES suite: no configuration brings one back.
    Cause("triple DES only",
          gnutls_serv("NORMAL:-CIPHER-ALL:+3DES-CBC:-VERS-TLS1.3"),
          CURLE_SSL_CONNECT_ERROR,
          [r"\(IN\), TLS alert, handshake failure", r"error:0A000410:.*alert handshake failure"],
          Setup(conf=["CipherString = DEFAULT:3DES:@SECLEVEL=0"]), CURLE_SSL_CONNECT_ERROR,
          handshake=False, server_says=[r"No supported cipher suites"]),
    # The request allows SHA-1 signatures alone, which OpenSSL 3 will not make: the client
    # answers with an empty Certificate and no CertificateVerify, and the server gives up.
    Cause("client certificate not sent (SHA-1 only request)",
          s_server("rsa-server", "-no_tls1_3", "-client_sigalgs", "RSA+SHA1",
                   "-cipher", "DEFAULT:@SECLEVEL=0"),
          CURLE_SSL_CONNECT_ERROR,
          [r"\(IN\), TLS handshake, Request CERT", r"\(OUT\), TLS handshake, Certificate \(11\)",
           r"\(IN\), TLS alert, handshake failure", r"error:0A000410:.*alert handshake failure"],
          Setup(conf=["CipherString = DEFAULT:@SECLEVEL=0"]), ANSWERED,
          absent=[r"\(OUT\), TLS handshake, CERT verify"],
          server_says=[r"peer did not return a certificate"]),
    Cause("server sends its certificate without the intermediate",
          s_server("chain-leaf"),
          harness.CURLE_PEER_FAILED_VERIFICATION,
          [r"SSL certificate problem: unable to get local issuer certificate"],
          Setup(store=["server-ca", "intermediate"]), ANSWERED),
    Cause("server sends an expired intermediate",
          s_server("chain-leaf", "-cert_chain", "old-intermediate.pem"),
          harness.CURLE_PEER_FAILED_VERIFICATION,
          [r"SSL certificate problem: certificate has expired"],
          Setup(store=["server-ca", "intermediate"]), ANSWERED),
    # The server knows the client's root alone. The check sends the intermediates that the
    # container holds after the client certificate; a container without them cannot give the
    # server the path (it fails at depth 0), and a container that holds them gets the answer.
    Cause("client intermediate not in the container",
          s_server("rsa-server", client_ca="client-root"),
          CURLE_RECV_ERROR,
          [r"\(IN\), TLS alert, unknown CA", r"error:0A000418:.*alert unknown ca"],
          Setup(container="chained.p12"), ANSWERED,
          broken=Setup(container="chained-alone.p12"),
          server_says=[r"depth=0 .*EMPRESA DE TESTES.*\n"
                       r"verify error:num=20:unable to get local issuer certificate"]),
]


class TlsCauses(unittest.TestCase):
    maxDiff = None

    def run_check(self, server, setup):
        """The check with -verbose 3 against a fresh server; the server's log beside."""
        harness.bind_over(store("-".join(setup.store), setup.store), "/etc/ssl/certs")
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("OPENSSL_CONF", "SSL_CERT_FILE", "SSL_CERT_DIR")}
        if setup.conf:
            name = re.sub(r"[^a-z0-9]+", "-", "-".join(setup.conf).lower())
            environment["OPENSSL_CONF"] = str(openssl_conf(name, setup.conf))
        with serving(server):
            run = subprocess.run(
                [EXE, "-certificate", str(FIXTURES / setup.container), "-password",
                 harness.PASSWORD, "-uf", "SP", "-verbose", "3"],
                capture_output=True, text=True, timeout=60, env=environment)
        self.assertEqual(harness.credentials_files(), [], "a credentials file was left in /tmp")
        self.assertNotIn(harness.PASSWORD, run.stdout + run.stderr)
        return run, (FIXTURES / "server.log").read_text()

    def test_causes_and_workarounds(self):
        for cause in CAUSES:
            with self.subTest(cause.name):
                run, server_log = self.run_check(cause.server, cause.broken)
                self.assertEqual((run.stdout, run.returncode), (status_line(cause.line) + "\n", 2),
                                 run.stderr)
                for pattern in cause.reasons:
                    self.assertRegex(run.stderr, pattern)
                for pattern in cause.absent:
                    self.assertNotRegex(run.stderr, pattern)
                for pattern in cause.server_says:
                    self.assertRegex(server_log, pattern)

            with self.subTest(cause.name, workaround=cause.fix):
                run, _ = self.run_check(cause.server, cause.fix)
                handshake = re.search(r"(?m)^\* SSL connection using TLSv1", run.stderr)
                self.assertEqual(bool(handshake), cause.handshake, run.stderr)
                if cause.fixed_line is ANSWERED:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                    self.assertTrue(run.stdout.startswith("Tempo de Resposta "), run.stdout)
                else:
                    self.assertEqual((run.stdout, run.returncode),
                                     (status_line(cause.fixed_line) + "\n", 2), run.stderr)


def main():
    def configure(exe, settings):
        global EXE, SETTINGS
        EXE, SETTINGS = exe, settings

    return harness.namespaced_unittest_main(__file__, __doc__, FIXTURES,
                                            lambda settings: make_cause_fixtures(), configure)


if __name__ == "__main__":
    sys.exit(main())
