#!/usr/bin/env python3
"""End to end: check_nfe_certificate as installed (cmake --install into a scratch prefix), run
over containers the openssl command makes now, printing each of its four states.

The installed executable finds a bare container name beside itself, in the plugins directory, as
a monitoring system's command definition would rely on. No network is involved; the trust store
is a file holding one unrelated authority, so the client's own authority is unknown, as a real
one usually is. The man pages installed beside it send the reader to pages of the documentation
directory: those pages are installed too.

  installed_certificate_check.py --build BUILD_DIR [--cmake CMAKE]
"""

import argparse
import gzip
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PASSWORD = "e2e-Validade.2024"
SUBJECT = "/C=BR/O=ICP-Brasil/CN=EMPRESA DE TESTES LTDA:00000000000191"
WHO = "certificado de EMPRESA DE TESTES LTDA:00000000000191"
DATE = r"\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} UTC"


def self_signed(directory, name, subject, days):
    harness.make_ca(directory, name, subject, days=days)


def container(directory, name, days):
    self_signed(directory, name, SUBJECT, days)
    harness.openssl(
        "pkcs12", "-export", "-legacy", "-in", f"{name}.pem", "-inkey", f"{name}.key",
        "-out", f"{name}.p12", "-passout", f"pass:{PASSWORD}",
        cwd=directory,
    )
    return directory / f"{name}.p12"


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cmake", default="cmake")
    options = parser.parse_args(argv[1:])

    failures = []
    with tempfile.TemporaryDirectory(prefix="nfe-installed-") as scratch:
        scratch = Path(scratch)
        prefix = scratch / "prefix"
        subprocess.run([options.cmake, "--install", options.build, "--prefix", str(prefix)],
                       check=True, stdout=subprocess.DEVNULL)
        plugins = prefix / "lib" / "nagios" / "plugins"
        executable = plugins / "check_nfe_certificate"
        shipped = prefix / "share" / "check-nfe-status" / "icp-brasil.pem"
        for installed in [executable, plugins / "check_nfe_status",
                          prefix / "share" / "man" / "man1" / "check_nfe_certificate.1.gz",
                          shipped, prefix / "share" / "doc" / "check-nfe-status" / "icp-brasil.md"]:
            if not installed.is_file():
                failures.append(f"not installed: {installed}")
        # The ICP-Brasil authorities as one PEM file, exactly the certificates of the tree.
        if shipped.is_file():
            source = Path(__file__).resolve().parents[2] / "config" / "icp-brasil"
            expected = "".join(p.read_text() for p in sorted(source.glob("*.pem")))
            if shipped.read_text() != expected:
                failures.append(f"{shipped} is not the certificates of {source}")
        doc = prefix / "share" / "doc" / "check-nfe-status"
        for page in sorted((prefix / "share" / "man" / "man1").glob("check_nfe_*.1.gz")):
            named = set(re.findall(r"[\w-]+\.md\b", gzip.decompress(page.read_bytes()).decode()))
            for name in sorted(named):
                if not (doc / name).is_file():
                    failures.append(f"{page.name} names {name}, which is not installed in {doc}")

        work = scratch / "work"
        work.mkdir()
        self_signed(work, "store", "/C=BR/O=Outra Raiz/CN=Raiz Desconhecida", 30)
        (work / "empty").mkdir()
        beside = container(work, "beside", 365)
        beside.rename(plugins / "empresa.p12")
        env = dict(os.environ, SSL_CERT_FILE=str(work / "store.pem"),
                   SSL_CERT_DIR=str(work / "empty"), TZ="UTC")

        # Each certificate ends days whole days and some hours after its making.
        def left(days):
            return rf"\(faltam {days} dias\) \| dias_restantes={days};30:;7:;0;"

        cases = [
            ("empresa.p12", PASSWORD, 0, rf"OK - {WHO} vence em {DATE} {left(365)}"),
            (container(work, "warning", 20), PASSWORD, 1,
             rf"WARNING - {WHO} vence em {DATE} {left(20)}"),
            (container(work, "critical", 3), PASSWORD, 2,
             rf"CRITICAL - {WHO} vence em {DATE} {left(3)}"),
            (work / "critical.p12", "outra-senha", 3,
             r"UNKNOWN - pkcs12: decryption password incorrect"),
        ]
        for name, password, status, pattern in cases:
            command = [str(executable), "-certificate", str(name), "-password", password]
            run = subprocess.run(command, cwd=work, env=env, capture_output=True, text=True)
            print(f"$ check_nfe_certificate -certificate {Path(name).name} -password ...")
            print(run.stdout, end="")
            print(f"(exit status {run.returncode})")
            if run.returncode != status or not re.fullmatch(pattern + "\n", run.stdout):
                failures.append(f"{name}: status {run.returncode}, output {run.stdout!r}, "
                                f"errors {run.stderr!r}; expected status {status} and {pattern}")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
