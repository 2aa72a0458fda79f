#!/usr/bin/env python3
"""Shared by the end-to-end tests and the demo: test certificates and container made with the
openssl command, a private network and mount namespace in which the real authorizer host names
lead to the local mock authorizer, and the mock authorizer's start and stop.

Inside the namespace: loopback only, a private tmpfs on /tmp, a hosts file mapping every
authorizer host to 127.0.0.1 over /etc/hosts, and a trust store holding only the test server CA
over /etc/ssl/certs. Nothing outside the namespace is touched.

Command line (used by contrib/demo.sh):
  harness.py refusal
  harness.py fixtures DIR [--settings settings.json]
  harness.py namespace --fixtures DIR [--settings settings.json] [--scenario NAME] -- COMMAND...
"""

import argparse
import ctypes
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
MOCK = HERE / "mock_authorizer.py"
INSIDE_MARK = "NFE_E2E_INSIDE_NAMESPACE"
SKIP_STATUS = 77

# Build defaults; the build's generated settings.json, when given, overrides them.
DEFAULT_NAMESPACE = "http://www.portalfiscal.inf.br/nfe"
DEFAULT_HOSTS = {
    "AM": "nfe.sefaz.am.gov.br",
    "AM_HOMOLOGATION": "homnfe.sefaz.am.gov.br",
    "AM_NFCE": "nfce.sefaz.am.gov.br",
    "AM_NFCE_HOMOLOGATION": "homnfce.sefaz.am.gov.br",
    "BA": "nfe.sefaz.ba.gov.br",
    "BA_HOMOLOGATION": "hnfe.sefaz.ba.gov.br",
    "GO": "nfe.sefaz.go.gov.br",
    "GO_HOMOLOGATION": "homolog.sefaz.go.gov.br",
    "MG": "nfe.fazenda.mg.gov.br",
    "MG_HOMOLOGATION": "hnfe.fazenda.mg.gov.br",
    "MG_NFCE": "nfce.fazenda.mg.gov.br",
    "MG_NFCE_HOMOLOGATION": "hnfce.fazenda.mg.gov.br",
    "MS": "nfe.sefaz.ms.gov.br",
    "MS_HOMOLOGATION": "hom.nfe.sefaz.ms.gov.br",
    "MS_NFCE": "nfce.sefaz.ms.gov.br",
    "MS_NFCE_HOMOLOGATION": "hom.nfce.sefaz.ms.gov.br",
    "MT": "nfe.sefaz.mt.gov.br",
    "MT_HOMOLOGATION": "homologacao.sefaz.mt.gov.br",
    "MT_NFCE": "nfce.sefaz.mt.gov.br",
    "PE": "nfe.sefaz.pe.gov.br",
    "PE_HOMOLOGATION": "nfehomolog.sefaz.pe.gov.br",
    "PR": "nfe.sefa.pr.gov.br",
    "PR_HOMOLOGATION": "homologacao.nfe.sefa.pr.gov.br",
    "PR_NFCE": "nfce.sefa.pr.gov.br",
    "PR_NFCE_HOMOLOGATION": "homologacao.nfce.sefa.pr.gov.br",
    "RS": "nfe.sefazrs.rs.gov.br",
    "RS_HOMOLOGATION": "nfe-homologacao.sefazrs.rs.gov.br",
    "RS_NFCE": "nfce.sefazrs.rs.gov.br",
    "RS_NFCE_HOMOLOGATION": "nfce-homologacao.sefazrs.rs.gov.br",
    "SP": "nfe.fazenda.sp.gov.br",
    "SP_HOMOLOGATION": "homologacao.nfe.fazenda.sp.gov.br",
    "SP_NFCE": "nfce.fazenda.sp.gov.br",
    "SP_NFCE_HOMOLOGATION": "homologacao.nfce.fazenda.sp.gov.br",
    "SVRS": "nfe.svrs.rs.gov.br",
    "SVRS_HOMOLOGATION": "nfe-homologacao.svrs.rs.gov.br",
    "SVRS_NFCE": "nfce.svrs.rs.gov.br",
    "SVRS_NFCE_HOMOLOGATION": "nfce-homologacao.svrs.rs.gov.br",
    "SVAN": "www.sefazvirtual.fazenda.gov.br",
    "SVAN_HOMOLOGATION": "hom.sefazvirtual.fazenda.gov.br",
}

PASSWORD = "e2e-Senha.7431"
CLIENT_SUBJECT = (
    "/C=BR/O=ICP-Brasil/ST=SP/OU=Certificado Digital A1/OU=Teste de Ponta a Ponta"
    "/CN=EMPRESA DE TESTES LTDA:00000000000000"
)
CLIENT_EMAIL = "nfe@empresa-de-testes.example"
CLIENT_CA_SUBJECT = "/C=BR/O=ICP-Brasil/OU=Autoridade Certificadora de Testes/CN=AC TESTES NFE"
SERVER_CA_SUBJECT = "/C=BR/O=Autorizador de Testes/CN=Raiz de Testes dos Autorizadores"
OTHER_CA_SUBJECT = "/C=BR/O=Outra Raiz/CN=Raiz Desconhecida"


DEFAULT_SERVER_AUTHORITIES = "/usr/share/check-nfe-status/icp-brasil"


class Settings:
    def __init__(self, namespace, hosts, server_authorities=DEFAULT_SERVER_AUTHORITIES):
        self.namespace = namespace
        self.hosts = hosts
        self.server_authorities = server_authorities


# libcurl's result codes that the tests meet, by their names in curl.h.
CURLE_COULDNT_CONNECT = 7
CURLE_PARTIAL_FILE = 18
CURLE_WRITE_ERROR = 23
CURLE_OPERATION_TIMEDOUT = 28
CURLE_PEER_FAILED_VERIFICATION = 60


def curl_text(code):
    """The line the check prints for a failed transfer: libcurl's own description of the code,
    in the wording of the libcurl installed here (8.x says "Could not" where 7.88 said
    "Couldn't")."""
    library = ctypes.CDLL("libcurl.so.4")
    library.curl_easy_strerror.restype = ctypes.c_char_p
    return "curl: " + library.curl_easy_strerror(code).decode()


def read_settings(path=None):
    """The NF-e namespace, the authorizer hosts and the server authorities' directory the
    executable was built with: from the build's generated settings.json, which CMake writes
    beside settings.h. PATH is either of the two files; without one, the build defaults."""
    if not path:
        return Settings(DEFAULT_NAMESPACE, dict(DEFAULT_HOSTS), DEFAULT_SERVER_AUTHORITIES)
    path = Path(path)
    if path.suffix != ".json":
        path = path.with_name("settings.json")
    # A build settings file that was asked for but is missing must not quietly become the
    # defaults: a packager's hosts would then be tested against the wrong names.
    settings = json.loads(path.read_text())
    return Settings(settings["namespace"], dict(settings["hosts"]),
                    settings["server_authorities"])


def settings_beside(executable):
    """The generated settings.json of the build tree that holds the executable, if there is
    one."""
    candidate = Path(executable).resolve().parent / "generated" / "settings.json"
    return str(candidate) if candidate.is_file() else None


def openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{result.stderr}")
    return result.stdout


def new_key(kind):
    if kind == "rsa":
        return ["-newkey", "rsa:2048"]
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]


# Every certificate made here is valid from an hour ago until VALID_DAYS whole days and twelve
# hours from now: a check run at any moment of a test sees exactly VALID_DAYS days left, never
# a count that the passing of a second changes. 29 is below the certificate check's default
# warning threshold (30) and clear of every threshold the tests set.
VALID_DAYS = 29
MARGIN_HOURS = 12

# `openssl ca` is the one signing command that takes both dates on OpenSSL 3.0 and 3.5.
SIGNING_CONFIG = """[ca]
default_ca = fixtures
[fixtures]
database = signing/index.txt
new_certs_dir = signing
serial = signing/serial.txt
default_md = sha256
policy = any
unique_subject = no
email_in_dn = yes
[any]
commonName = optional
"""

AUTHORITY_EXTENSIONS = [
    "basicConstraints=critical,CA:TRUE",
    "subjectKeyIdentifier=hash",
    "authorityKeyIdentifier=keyid:always",
]


def validity(days=None):
    """The -startdate and -enddate of a certificate valid for days (VALID_DAYS by default)
    whole days and MARGIN_HOURS from now, as openssl ca takes them."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    days = VALID_DAYS if days is None else days
    start = now - datetime.timedelta(hours=1)
    end = now + datetime.timedelta(days=days, hours=MARGIN_HOURS)
    return ["-startdate", start.strftime("%Y%m%d%H%M%SZ"),
            "-enddate", end.strftime("%Y%m%d%H%M%SZ")]


def sign(directory, name, issuer, extensions, days=None):
    """Signs name.csr into name.pem: by issuer's key, or by its own key when issuer is None."""
    directory = Path(directory)
    (directory / "signing").mkdir(exist_ok=True)
    (directory / "signing" / "index.txt").touch()
    (directory / "signing" / "serial.txt").write_text(os.urandom(8).hex().upper() + "\n")
    (directory / "signing.cnf").write_text(SIGNING_CONFIG)
    (directory / f"{name}.ext").write_text("\n".join(extensions) + "\n")
    signer = (["-selfsign", "-keyfile", f"{name}.key"] if issuer is None
              else ["-cert", f"{issuer}.pem", "-keyfile", f"{issuer}.key"])
    openssl("ca", "-batch", "-config", "signing.cnf", "-preserveDN", "-notext", *signer,
            "-extfile", f"{name}.ext", "-in", f"{name}.csr", "-out", f"{name}.pem",
            *validity(days), cwd=directory)
    (directory / f"{name}.csr").unlink()


def make_ca(directory, name, subject, key="ec", days=None):
    openssl("req", "-new", *new_key(key), "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", subject, cwd=directory)
    sign(directory, name, None, AUTHORITY_EXTENSIONS, days)


def issue(directory, name, ca, subject, extensions, key="ec", days=None):
    """A certificate for subject, signed by ca, with the given extension lines."""
    openssl("req", "-new", *new_key(key), "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", subject, cwd=directory)
    sign(directory, name, ca, extensions, days)


def make_fixtures(directory, settings, password=PASSWORD, days=None):
    """Writes every certificate, key and the client's container into directory; the client's
    authority and certificate valid for days (VALID_DAYS by default).

    server-ca: the only authority the namespace's trust store holds; server: its certificate
    for every authorizer host; untrusted: the same names under an unknown authority;
    wrong-name: a trusted certificate for another name; client-ca and client: the taxpayer's
    authority (absent from the trust store, as the real ones are) and certificate;
    client.p12: the container in the legacy form (SHA-1 MAC, triple DES and RC2).
    """
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    make_ca(d, "server-ca", SERVER_CA_SUBJECT)
    make_ca(d, "other-ca", OTHER_CA_SUBJECT)
    # The taxpayer's side is RSA, as the certificates of the real authorities are.
    make_ca(d, "client-ca", CLIENT_CA_SUBJECT, key="rsa", days=days)
    names = ",".join(f"DNS:{host}" for host in settings.hosts.values())
    server_ext = [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
        f"subjectAltName={names}",
    ]
    sp_host = settings.hosts["SP"]
    issue(d, "server", "server-ca", f"/C=BR/CN={sp_host}", server_ext)
    issue(d, "untrusted", "other-ca", f"/C=BR/CN={sp_host}", server_ext)
    issue(d, "wrong-name", "server-ca", "/C=BR/CN=outro.exemplo.test", [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature",
        "extendedKeyUsage=serverAuth",
        "subjectAltName=DNS:outro.exemplo.test",
    ])
    issue(d, "client", "client-ca", CLIENT_SUBJECT, [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment",
        "extendedKeyUsage=clientAuth,emailProtection",
        f"subjectAltName=email:{CLIENT_EMAIL}",
        "subjectKeyIdentifier=hash",
        "authorityKeyIdentifier=keyid",
    ], key="rsa", days=days)
    openssl(
        "pkcs12", "-export", "-legacy", "-in", "client.pem", "-inkey", "client.key",
        "-name", "EMPRESA DE TESTES LTDA", "-out", "client.p12", "-passout", f"pass:{password}",
        cwd=d,
    )
    openssl("x509", "-in", "client.pem", "-outform", "DER", "-out", "client.der", cwd=d)
    for leftover in d.glob("*.csr"):
        leftover.unlink()
    return d


# --- the namespace -------------------------------------------------------------------------


def namespace_command():
    command = ["unshare", "--mount", "--net", "--fork"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    return command


def root_is_a_mount_point(mountinfo="/proc/self/mountinfo"):
    """Whether / is a mount point of this mount namespace: in a plain chroot it is not, and
    unshare cannot make the mounts below it private."""
    try:
        return any(line.split()[4] == "/" for line in Path(mountinfo).read_text().splitlines())
    except (OSError, IndexError):
        return True


def refusal_reason(unshare_error, euid, root_mounted):
    """What to tell the user, from the probe's error, who runs it and whether / is a mount
    point."""
    if not root_mounted:
        return (f"{unshare_error}: / is not a mount point (a chroot?); bind-mount the root "
                "directory onto itself before entering it, or run on the machine itself")
    if euid != 0:
        return f"{unshare_error}: unprivileged user namespaces are refused here (run as root)"
    return unshare_error


def namespace_refusal():
    """None when a mount and network namespace can be made here, else the reason why not."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(
        namespace_command() + ["sh", "-c", "mount -t tmpfs tmpfs /tmp"],
        capture_output=True, text=True,
    )
    if probe.returncode != 0:
        error = probe.stderr.strip() or f"unshare ended with status {probe.returncode}"
        return refusal_reason(error, os.geteuid(), root_is_a_mount_point())
    return None


def reenter_in_namespace(argv):
    """Runs this program again inside a new namespace and ends with its status.

    Returns only when already inside. Ends with SKIP_STATUS when no namespace may be made.
    """
    if os.environ.get(INSIDE_MARK) == "1":
        return
    refusal = namespace_refusal()
    if refusal:
        print(f"SKIPPED: cannot make a private network and mount namespace: {refusal}",
              file=sys.stderr)
        sys.exit(SKIP_STATUS)
    env = dict(os.environ, **{INSIDE_MARK: "1"})
    sys.stdout.flush()
    sys.stderr.flush()
    result = subprocess.run(namespace_command() + [sys.executable, *argv], env=env)
    sys.exit(result.returncode)


def bind_over(source, target):
    subprocess.run(["mount", "--bind", str(source), str(target)], check=True)


def private_tmp(carry=()):
    """Mounts an empty tmpfs on /tmp. Files and directories under /tmp named in carry (fixtures,
    an executable built there) are copied into it at the same paths."""
    kept = {}
    # This harness and the mock authorizer too: a checkout under /tmp would vanish with it.
    for item in [HERE, *carry]:
        item = Path(item).resolve()
        if not item.is_relative_to("/tmp"):
            continue
        for path in [item] if item.is_file() else item.rglob("*"):
            if path.is_file():
                kept[path] = (path.read_bytes(), path.stat().st_mode)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    for path, (content, mode) in kept.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        path.chmod(mode & 0o7777)
    # A working directory under /tmp still points into the hidden one; move to its copy.
    cwd = os.environ.get("PWD") or os.getcwd()
    if Path(cwd).is_relative_to("/tmp") and Path(cwd).is_dir():
        os.chdir(cwd)


def system_store_copy(fixtures, target):
    """A copy of this machine's /etc/ssl/certs with the test server authority added to its
    bundle and as a hash link, as update-ca-certificates would have put it."""
    shutil.copytree("/etc/ssl/certs", target, symlinks=True)
    ca = (Path(fixtures) / "server-ca.pem").read_text()
    with open(target / "ca-certificates.crt", "a") as bundle:
        bundle.write(ca)
    (target / "nfe-test-server-ca.pem").write_text(ca)
    subject_hash = openssl("x509", "-hash", "-noout", "-in", "nfe-test-server-ca.pem",
                           cwd=target).strip()
    n = 0
    while (target / f"{subject_hash}.{n}").is_symlink():
        n += 1
    os.symlink("nfe-test-server-ca.pem", target / f"{subject_hash}.{n}")
    return target


def setup_namespace(fixtures, settings, work=Path("/tmp/e2e-namespace"), store="test",
                    authorizer="127.0.0.1", machines=None):
    """Loopback up, the hosts file and a trust store in place. /tmp must be private.

    The authorizer hosts lead to the address authorizer; machines maps further names to
    addresses. store "test" holds only the test server authority; "system" is a copy of the
    machine's own store with the test server authority added."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work.mkdir(parents=True, exist_ok=True)
    hosts = work / "hosts"
    hosts.write_text(
        "127.0.0.1 localhost\n::1 localhost\n"
        + "".join(f"{authorizer} {host}\n" for host in sorted(set(settings.hosts.values())))
        + "".join(f"{address} {name}\n" for name, address in (machines or {}).items())
    )
    bind_over(hosts, "/etc/hosts")
    nsswitch = Path("/etc/nsswitch.conf")
    if nsswitch.is_file():
        # Host names come from the hosts file alone; no resolver exists in here.
        text = re.sub(r"(?m)^hosts:.*$", "hosts: files", nsswitch.read_text())
        (work / "nsswitch.conf").write_text(text)
        bind_over(work / "nsswitch.conf", nsswitch)
    if store == "system":
        bind_over(system_store_copy(fixtures, work / "certs-system"), "/etc/ssl/certs")
        return
    certs = work / "certs"
    certs.mkdir(exist_ok=True)
    shutil.copy(Path(fixtures) / "server-ca.pem", certs / "ca-certificates.crt")
    subject_hash = openssl("x509", "-hash", "-noout", "-in", "ca-certificates.crt", cwd=certs)
    os.symlink("ca-certificates.crt", certs / f"{subject_hash.strip()}.0")
    bind_over(certs, "/etc/ssl/certs")


def place_server_authorities(settings, text):
    """Puts the certificates of the PEM text where the executable looks for the shipped server
    authorities, as the build lays them out (one file each, named by subject hash), through a
    copy-on-write layer over the nearest directory that exists, private to this mount namespace
    (/tmp must be private). None removes the directory."""
    target = Path(settings.server_authorities)
    existing = target.parent
    while not existing.is_dir():
        existing = existing.parent
    # Once a layer is over a directory, what an earlier call made below it is in that layer.
    layers = Path("/tmp/e2e-layers")
    if not any((layers / str(d).strip("/") / "upper").is_dir() for d in [existing, *existing.parents]):
        layer = layers / str(existing).strip("/")
        (layer / "upper").mkdir(parents=True)
        (layer / "work").mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={existing},upperdir={layer}/upper,workdir={layer}/work",
                        str(existing)], check=True)
    shutil.rmtree(target, ignore_errors=True)
    if text is None:
        return
    target.mkdir(parents=True)
    end = "-----END CERTIFICATE-----\n"
    for block in [b + end for b in text.split(end) if "-----BEGIN CERTIFICATE-----" in b]:
        (target / "next.pem").write_text(block)
        subject_hash = openssl("x509", "-hash", "-noout", "-in", "next.pem", cwd=target).strip()
        index = 0
        while (target / f"{subject_hash}.{index}").exists():
            index += 1
        (target / "next.pem").rename(target / f"{subject_hash}.{index}")


def credentials_files():
    return sorted(str(p) for p in Path("/tmp").glob("nfe*"))


# --- the mock authorizer -------------------------------------------------------------------


class MockAuthorizer:
    """Starts the mock authorizer for one scenario; stop() returns the requests it recorded."""

    def __init__(self, fixtures, scenario="ok", cert="server", log=False, by_host=None,
                 address="127.0.0.1", concurrent=False):
        fixtures = Path(fixtures)
        self.record = fixtures / "requests.jsonl"
        self.record.unlink(missing_ok=True)
        command = [
            sys.executable, str(MOCK), "--cert", str(fixtures / f"{cert}.pem"),
            "--key", str(fixtures / f"{cert}.key"), "--client-ca", str(fixtures / "client-ca.pem"),
            "--scenario", scenario, "--record", str(self.record), "--address", address,
        ]
        if concurrent:
            command.append("--concurrent")
        for host, host_scenario in (by_host or {}).items():
            command += ["--host-scenario", f"{host}={host_scenario}"]
        if log:
            command.append("--log")
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.process.kill()
            raise RuntimeError(f"the mock authorizer did not start (scenario {scenario})")

    def requests_so_far(self):
        """The requests recorded until now, while the authorizer runs on."""
        if not self.record.exists():
            return []
        lines = self.record.read_text().splitlines(keepends=True)
        return [json.loads(line) for line in lines if line.endswith("\n")]

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines()]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# --- command line --------------------------------------------------------------------------


def namespaced_unittest_main(script, doc, fixtures, make_fixtures, configure):
    """The main of a test script whose cases run in a namespace of their own: reads --executable
    and --settings, hands both to `configure(exe, settings)`, re-enters in the namespace with a
    private /tmp, makes the fixtures with `make_fixtures(settings)`, prepares the namespace and
    runs the chosen tests (all by default). Returns the exit status."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--executable", required=True)
    parser.add_argument("--settings", help="the build's generated settings.json (or settings.h beside it)")
    parser.add_argument("tests", nargs="*", help="test classes or methods to run")
    options = parser.parse_args()
    exe = str(Path(options.executable).resolve())
    if not Path(exe).is_file():
        print(f"no executable at {exe}", file=sys.stderr)
        return 1
    settings = read_settings(options.settings or settings_beside(exe))
    configure(exe, settings)
    reenter_in_namespace([str(Path(script).resolve()), *sys.argv[1:]])
    private_tmp(carry=[exe])
    make_fixtures(settings)
    setup_namespace(fixtures, settings)
    program = unittest.main(argv=[sys.argv[0], "-v", *options.tests], exit=False)
    return 0 if program.result.wasSuccessful() else 1


def main(argv):
    parser = argparse.ArgumentParser(description="end-to-end harness of check_nfe_status")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("refusal", help="why no private namespace can be made here (status 1), or "
                                   "nothing (status 0)")
    fixtures = sub.add_parser("fixtures", help="make the test certificates and container")
    fixtures.add_argument("directory")
    fixtures.add_argument("--settings", help="the build's generated settings.json (or settings.h beside it)")
    fixtures.add_argument("--password", default=PASSWORD)
    run = sub.add_parser("namespace", help="run a command against the mock authorizer")
    run.add_argument("--fixtures", required=True)
    run.add_argument("--settings", help="the build's generated settings.json (or settings.h beside it)")
    run.add_argument("--scenario", default="ok")
    run.add_argument("cmd", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv[1:])

    if options.command == "refusal":
        reason = namespace_refusal()
        if reason:
            print(reason)
        return 1 if reason else 0
    settings = read_settings(options.settings)
    if options.command == "fixtures":
        make_fixtures(options.directory, settings, options.password)
        return 0

    command = options.cmd[1:] if options.cmd[:1] == ["--"] else options.cmd
    if not command:
        parser.error("namespace: no command given")
    reenter_in_namespace([str(Path(argv[0]).resolve()), *argv[1:]])
    # The command's own executable too: a checkout under /tmp would vanish with the real /tmp.
    carry = [options.fixtures]
    if Path(command[0]).is_file():
        carry.append(command[0])
    private_tmp(carry=carry)
    setup_namespace(options.fixtures, settings)
    with MockAuthorizer(options.fixtures, options.scenario):
        sys.stdout.flush()
        status = subprocess.run(command).returncode
    leftovers = credentials_files()
    if leftovers:
        print(f"left behind in /tmp: {' '.join(leftovers)}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
