#!/usr/bin/env python3
"""End-to-end tests: the built check_nfe_status, unmodified, against the mock authorizer.

Each run of this file makes its own network and mount namespace (see harness.py), its own
certificates and container, and runs the executable as a monitoring system would: real host
names, real TLS verification both ways, the real /tmp. The named test classes run, or all.

  e2e_test.py --executable build/check_nfe_status [--settings build/generated/settings.json]
              [TestClass ...]
"""

import argparse
import base64
import errno
import os
import re
import shutil
import signal as signal_module
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import mock_authorizer as mock  # noqa: E402

EXE = None
SHORT_TIMEOUT_EXE = None  # the same check with a transfer limit of 2 s
SETTINGS = None
FIXTURES = Path("/tmp/e2e-fixtures")
SCRATCH = Path("/tmp/e2e-scratch")
PASSWORD = harness.PASSWORD

SOAP_ACTION_TAIL = "/wsdl/NFeConsultaProtocolo4/nfeConsultaNF"
DATE = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

# UF, numeric code, authorizer (a settings key), path: an own authorizer of each path style,
# RS beside the shared virtual authorizer it shares a path with, both virtual ones (CE and PA
# among the shared one's states), a "?wsdl".
ENDPOINTS = [
    ("SP", "35", "SP", "/ws/nfestatusservico4.asmx"),
    ("RS", "43", "RS", "/ws/NfeStatusServico/NfeStatusServico4.asmx"),
    ("ES", "32", "SVRS", "/ws/NfeStatusServico/NfeStatusServico4.asmx"),
    ("MA", "21", "SVAN", "/NFeStatusServico4/NFeStatusServico4.asmx"),
    ("CE", "23", "SVRS", "/ws/NfeStatusServico/NfeStatusServico4.asmx"),
    ("PA", "15", "SVRS", "/ws/NfeStatusServico/NfeStatusServico4.asmx"),
    ("GO", "52", "GO", "/nfe/services/NFeStatusServico4?wsdl"),
    ("MG", "31", "MG", "/nfe2/services/NFeStatusServico4"),
]


def envelope(code):
    ns = SETTINGS.namespace
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        '<soap:Envelope xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
        'xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
        'xmlns:soap="http://www.w3.org/2003/05/soap-envelope">'
        "<soap:Body>"
        f'<nfeDadosMsg xmlns="{ns}/wsdl/NFeStatusServico4">'
        f'<consStatServ versao="4.00" xmlns="{ns}">'
        f"<tpAmb>1</tpAmb><cUF>{code}</cUF><xServ>STATUS</xServ>"
        "</consStatServ></nfeDadosMsg></soap:Body></soap:Envelope>"
    )


def renamed(body):
    """The body as the check collects it from a one-chunk answer."""
    return body.replace("nfeStatusServicoNFResult", "nfeResultMsg", 2)


class Run:
    def __init__(self, status, stdout, stderr, requests, peak_rss_kib, seconds):
        self.status = status
        self.stdout = stdout.decode("utf-8", "replace")
        self.stderr = stderr.decode("utf-8", "replace")
        self.requests = requests
        self.peak_rss_kib = peak_rss_kib  # the check's own peak resident memory
        self.seconds = seconds


def run_measured(argv, timeout=60):
    """Runs argv to its end; its status, output, peak RSS (KiB) and run time.

    GNU time measures the peak: Python's own wait4 would report at least this process's size,
    which an exec'd child inherits as its starting high-water mark.
    """
    with tempfile.NamedTemporaryFile(mode="r") as usage:
        started = time.monotonic()
        process = subprocess.run(["/usr/bin/time", "-q", "-f", "%M", "-o", usage.name, *argv],
                                 capture_output=True, timeout=timeout)
        seconds = time.monotonic() - started
        peak_rss = int(usage.read().split()[-1])
    return process.returncode, process.stdout, process.stderr, peak_rss, seconds


class CheckCase(unittest.TestCase):
    maxDiff = None

    def run_check(self, *options, uf="SP", scenario="ok", cert="server", server=True, exe=None):
        """Runs the check once; asserts what must hold after every run."""
        argv = [exe or EXE, "-certificate", str(FIXTURES / "client.p12"), "-password", PASSWORD,
                "-uf", uf, *options]
        authorizer = harness.MockAuthorizer(FIXTURES, scenario, cert) if server else None
        try:
            status, stdout, stderr, peak_rss, seconds = run_measured(argv)
        finally:
            requests = authorizer.stop() if authorizer else []
        run = Run(status, stdout, stderr, requests, peak_rss, seconds)
        self.assertEqual(harness.credentials_files(), [], "a credentials file was left in /tmp")
        for name, output in (("stdout", stdout), ("stderr", stderr)):
            self.assertNotIn(PASSWORD.encode(), output, f"the password shows on {name}")
        return run

    def assertOneLine(self, run, line, status):
        self.assertEqual((run.stdout, run.status), (line + "\n", status), run.stderr)


class Outcomes(CheckCase):
    def test_ok_line_with_and_without_average_time(self):
        cases = [
            ("ok", f" tempo_medio={mock.TMED};;;0;"),
            ("ok-no-tmed", ""),
        ]
        for scenario, tail in cases:
            with self.subTest(scenario=scenario):
                run = self.run_check(scenario=scenario)
                pattern = (
                    r"Tempo de Resposta (\d+\.\d{6}) Segundo\(s\) / Status 107 / Mensagem: "
                    + re.escape(f"({mock.MOTIVO_OK}) | tempo_total=")
                    + r"(\d+\.\d{6})"
                    + re.escape(";;;0;" + tail)
                    + "\n"
                )
                match = re.fullmatch(pattern, run.stdout)
                self.assertIsNotNone(match, run.stdout)
                self.assertEqual(match[1], match[2], "the total time differs between its places")
                self.assertGreater(float(match[1]), 0.0)
                self.assertEqual((run.status, run.stderr), (0, ""))
                self.assertEqual(len(run.requests), 1)

    def test_answers_that_are_not_ok(self):
        end_tag = mock.SPLIT_BODY.index("</nfeStatusServicoNFResult>")
        split_line = mock.SPLIT_BODY.count("\n", 0, end_tag) + 1
        cases = [
            ("fault", "Erro - StatusCode: 500 Internal Server Error"),
            ("paused", "Erro - Mensagem: " + mock.MOTIVO_PAUSED),
            ("split", f"XML syntax error on line {split_line}: element <nfeResultMsg> "
                      "closed by </nfeStatusServicoNFResult>"),
            ("html", "expected element type <Envelope> but have <html>"),
            ("empty", "EOF"),
            # The redirect is not followed: its own body is judged, and one request is made.
            ("redirect", "Erro - Mensagem: " + mock.MOTIVO_REDIRECT),
        ]
        for scenario, line in cases:
            with self.subTest(scenario=scenario):
                run = self.run_check(scenario=scenario)
                self.assertOneLine(run, line, 2)
                self.assertEqual([r["path"] for r in run.requests],
                                 ["/ws/nfestatusservico4.asmx"])

    def test_split_result_name_is_renamed_only_where_whole(self):
        run = self.run_check("-verbose", "2", scenario="split")
        response = run.stderr[run.stderr.index("RESPONSE:\n") + len("RESPONSE:\n"):]
        self.assertIn("<nfeResultMsg xmlns=", response)
        self.assertIn("</nfeStatusServicoNFResult></soap:Body>", response)


def traced_child(pid):
    """The process that strace (at pid) started."""
    children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
    return int(children[0])


class SharedPlaces(CheckCase):
    """What other users can reach: /tmp itself, and the file that SSLKEYLOGFILE names."""

    def test_tmp_writable_by_others_without_the_sticky_bit_is_refused(self):
        # The rule over every kind of mode is the unit test's (credentials_file_test); here the
        # real /tmp, the run's line and status, and no request.
        tmp = Path("/tmp")
        line = ("Erro - o diretório /tmp pode ser escrito por outros usuários e não tem o sticky "
                "bit; o arquivo temporário com o certificado não foi criado")
        for mode, refused in ((0o777, True), (0o1777, False)):
            with self.subTest(mode=oct(mode)):
                tmp.chmod(mode)
                try:
                    run = self.run_check()
                finally:
                    tmp.chmod(0o1777)
                if refused:
                    self.assertOneLine(run, line, 2)
                    self.assertEqual(run.requests, [])
                else:
                    self.assertEqual(run.status, 0, run.stdout)

    def test_key_log_used_only_when_it_names_a_regular_file(self):
        SCRATCH.mkdir(exist_ok=True)
        fifo = SCRATCH / "keylog.fifo"
        fifo.unlink(missing_ok=True)
        os.mkfifo(fifo)
        regular = SCRATCH / "keylog.txt"
        regular.write_text("")
        for name, path in (("fifo", fifo), ("absent", SCRATCH / "absent"), ("regular", regular)):
            with self.subTest(name):
                authorizer = harness.MockAuthorizer(FIXTURES, "ok")
                try:
                    # A FIFO nobody opens for reading would hold the check before its time limit.
                    process = subprocess.run(
                        [EXE, "-certificate", str(FIXTURES / "client.p12"), "-password",
                         PASSWORD, "-uf", "SP"], capture_output=True, timeout=20,
                        env={**os.environ, "SSLKEYLOGFILE": str(path)})
                finally:
                    authorizer.stop()
                self.assertEqual(process.returncode, 0, process.stdout)
                self.assertEqual(harness.credentials_files(), [])
        self.assertFalse((SCRATCH / "absent").exists())
        self.assertIn("CLIENT_", regular.read_text(), "the regular key log was not written")


class OneLine(CheckCase):
    """Error lines that carry what the operator gave: one line, and no performance data."""

    def test_operator_input_is_flattened(self):
        certificate = str(base_certificate_check())
        missing = "/nowhere/a\nb|c.p12"
        password_file = "/nowhere/pass\r\nword|x"
        cases = [
            ("container", [EXE, "-certificate", missing, "-password", PASSWORD, "-uf", "SP"], {},
             "open /nowhere/a b/c.p12: ", 2),
            ("password file", [EXE, "-certificate", str(FIXTURES / "client.p12"), "-uf", "SP"],
             {"NFE_PASSWORD_FILE": password_file},
             "NFE_PASSWORD_FILE: open /nowhere/pass  word/x: ", 2),
            ("certificate check", [certificate, "-certificate", missing, "-password", PASSWORD],
             {}, "UNKNOWN - open /nowhere/a b/c.p12: ", 3),
        ]
        environment = {k: v for k, v in os.environ.items() if not k.startswith("NFE_PASSWORD")}
        for name, argv, env, start, code in cases:
            with self.subTest(name):
                process = subprocess.run(argv, capture_output=True, timeout=20,
                                         env={**environment, **env})
                stdout = process.stdout.decode()
                self.assertEqual(process.returncode, code, stdout)
                self.assertTrue(stdout.startswith(start), stdout)
                self.assertTrue(stdout.endswith(os.strerror(errno.ENOENT).lower() + "\n"), stdout)
                self.assertEqual(stdout.count("\n"), 1, stdout)
                self.assertNotIn("|", stdout)


def base_certificate_check():
    return Path(EXE).with_name("check_nfe_certificate")


class TransferFailures(CheckCase):
    def test_failures_end_with_libcurl_text(self):
        cases = [
            ("refused", dict(server=False), harness.curl_text(harness.CURLE_COULDNT_CONNECT)),
            ("untrusted", dict(cert="untrusted"),
             harness.curl_text(harness.CURLE_PEER_FAILED_VERIFICATION)),
            ("wrong name", dict(cert="wrong-name"),
             harness.curl_text(harness.CURLE_PEER_FAILED_VERIFICATION)),
            ("cut mid-body", dict(scenario="cut"), harness.curl_text(harness.CURLE_PARTIAL_FILE)),
        ]
        for name, server, line in cases:
            with self.subTest(name):
                run = self.run_check("-verbose", "2", **server)
                self.assertOneLine(run, line, 2)
                # The request is traced, nothing of a body that did not arrive whole.
                self.assertIn("REQUEST:\n" + envelope("35") + "\n\n", run.stderr)
                self.assertNotIn("RESPONSE:", run.stderr)
                expected_requests = 1 if name == "cut mid-body" else 0
                self.assertEqual(len(run.requests), expected_requests)


class Bounds(CheckCase):
    def test_stalled_answer_ends_at_the_time_limit(self):
        if SHORT_TIMEOUT_EXE is None:
            self.skipTest("no --short-timeout-executable given")
        run = self.run_check(scenario="stall", exe=SHORT_TIMEOUT_EXE)
        self.assertOneLine(run, harness.curl_text(harness.CURLE_OPERATION_TIMEDOUT), 2)
        self.assertEqual(len(run.requests), 1)
        self.assertTrue(1.5 < run.seconds < 15, run.seconds)

    def test_oversized_answer_is_refused_in_little_memory(self):
        run = self.run_check("-verbose", "2", scenario="huge")
        self.assertOneLine(run, harness.curl_text(harness.CURLE_WRITE_ERROR), 2)
        self.assertNotIn("RESPONSE:", run.stderr)
        # Against an ordinary check of the same build (sanitizers add tens of MiB to both): the
        # 16 MiB answer is never held, whole or in part beyond the bound.
        ordinary = self.run_check()
        self.assertEqual(ordinary.status, 0, ordinary.stdout)
        self.assertLess(run.peak_rss_kib - ordinary.peak_rss_kib, 12 * 1024, "peak RSS in KiB")
        self.assertLess(run.peak_rss_kib, 64 * 1024, "peak RSS in KiB")

    def test_padded_answer_is_read(self):
        self.assertGreater(len(mock.PADDED_BODY), 200_000)
        run = self.run_check(scenario="padded")
        self.assertEqual(run.status, 0, run.stdout)
        self.assertRegex(run.stdout, r"\ATempo de Resposta .* Status 107 .*tempo_medio=3;;;0;\n\Z")


class Request(CheckCase):
    def test_request_as_the_authorizer_sees_it(self):
        client_der = (FIXTURES / "client.der").read_bytes()
        action = f'"{SETTINGS.namespace}{SOAP_ACTION_TAIL}"'
        for uf, code, authorizer, path in ENDPOINTS:
            with self.subTest(uf=uf):
                run = self.run_check(uf=uf)
                self.assertEqual(run.status, 0, run.stdout)
                self.assertEqual(len(run.requests), 1)
                seen = run.requests[0]
                host = SETTINGS.hosts[authorizer]
                body = envelope(code).encode()
                self.assertEqual(seen["request_line"], f"POST {path} HTTP/1.1\r\n")
                headers = seen["headers"]
                for header in (
                    f"Host: {host}\r\n",
                    "Content-Type: application/soap+xml; charset=utf-8\r\n",
                    f"SOAPAction: {action}\r\n",
                    f"Content-Length: {len(body)}\r\n",
                ):
                    self.assertEqual(headers.count(header), 1, f"{header!r} in {headers!r}")
                names = [h.split(":", 1)[0].lower() for h in headers if ":" in h]
                self.assertEqual(names.count("content-type"), 1)
                self.assertEqual(names.count("soapaction"), 1)
                self.assertEqual(base64.b64decode(seen["body"]), body)
                self.assertEqual(seen["server_name"], host)
                self.assertEqual(base64.b64decode(seen["client_cert"]), client_der)


PEM_LINES = r"((?:[A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/]*={0,2}\n)"
CREDENTIALS_LAYOUT = re.compile(
    r"-----BEGIN CERTIFICATE-----\n" + PEM_LINES + r"-----END CERTIFICATE-----\n"
    r"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
    r"DEK-Info: AES-256-CBC,([0-9A-F]{32})\n\n" + PEM_LINES + r"-----END RSA PRIVATE KEY-----\n"
)


def rsa_modulus(path, password=None):
    command = ["openssl", "rsa", "-in", str(path), "-noout", "-modulus"]
    if password is not None:
        command += ["-passin", f"pass:{password}"]
    result = subprocess.run(command, capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else None


class CredentialsFile(CheckCase):
    def held_at_connection(self, fatal=None):
        """Runs the check with each connect(2) held for a while by strace: the TCP connection is
        under way and libcurl has not yet read the file. Returns the files seen then, and the
        requests the authorizer recorded. With `fatal`, that signal is sent to the check as soon
        as its file is there, and the check must end with its internal-failure line."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=connect",
                "-e", "inject=connect:delay_exit=700000", EXE, "-certificate",
                str(FIXTURES / "client.p12"), "-password", PASSWORD, "-uf", "SP"]
        authorizer = harness.MockAuthorizer(FIXTURES, "ok")
        try:
            process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            files = []
            deadline = time.monotonic() + 20
            while not files and process.poll() is None and time.monotonic() < deadline:
                files = mock.credentials_files()
                time.sleep(0.005)
            if fatal is not None and files:
                os.kill(traced_child(process.pid), fatal)
            stdout, stderr = process.communicate(timeout=30)
        finally:
            requests = authorizer.stop()
        if fatal is None:
            self.assertEqual(process.returncode, 0, (stdout, stderr))
        else:
            self.assertEqual(len(files), 1)
            self.assertEqual((stdout.decode(), process.returncode),
                             (f"Erro - falha interna (sinal {fatal})\n", 2), stderr)
        self.assertEqual(harness.credentials_files(), [])
        return files, requests

    def test_file_owner_read_write_whatever_the_umask(self):
        # A umask that takes the owner's own bits would leave libcurl a file it cannot read.
        for mask in (0o277, 0o777):
            with self.subTest(umask=oct(mask)):
                old = os.umask(mask)
                try:
                    files, requests = self.held_at_connection()
                finally:
                    os.umask(old)
                self.assertEqual(oct(files[0]["mode"]), oct(0o600))
                self.assertEqual(len(requests), 1)

    def test_fatal_signal_while_the_file_exists_removes_it_and_says_so(self):
        if b"__asan_init" in Path(EXE).read_bytes():
            self.skipTest("a sanitizer build leaves faults to the sanitizers' reports")
        for fatal in (signal_module.SIGSEGV, signal_module.SIGBUS, signal_module.SIGILL,
                      signal_module.SIGFPE, signal_module.SIGABRT):
            with self.subTest(signal=fatal.name):
                self.held_at_connection(fatal)

    def test_file_from_the_connection_until_libcurl_has_read_it(self):
        # By the time the request arrives libcurl has read the file, and it is gone.
        files, requests = self.held_at_connection()
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["credentials_files"], [], "the file outlived libcurl's reading")
        # The handshake presented the certificate that libcurl read from the file.
        self.assertEqual(base64.b64decode(requests[0]["client_cert"]),
                         (FIXTURES / "client.der").read_bytes())
        self.assertEqual(len(files), 1, files)
        found = files[0]
        self.assertRegex(found["path"], r"\A/tmp/nfe[0-9]{9}\Z")
        self.assertTrue(found["regular"])
        self.assertEqual(oct(found["mode"]), oct(0o600))
        content = base64.b64decode(found["content"]).decode("ascii")
        layout = CREDENTIALS_LAYOUT.fullmatch(content)
        self.assertIsNotNone(layout, content)
        for block in (layout[1], layout[3]):
            self.assertTrue(all(len(line) == 64 for line in block.splitlines()[:-1]))
            self.assertTrue(0 < len(block.splitlines()[-1]) <= 64)
        self.assertEqual(base64.b64decode(layout[1]), (FIXTURES / "client.der").read_bytes())

        SCRATCH.mkdir(exist_ok=True)
        copy = SCRATCH / "credentials.pem"
        copy.write_text(content)
        expected = rsa_modulus(FIXTURES / "client.key")
        self.assertIsNotNone(expected)
        self.assertEqual(rsa_modulus(copy, PASSWORD), expected)
        self.assertIsNone(rsa_modulus(copy, PASSWORD + "x"))

    def test_two_checks_draw_different_names(self):
        paths = [self.held_at_connection()[0][0]["path"] for _ in range(2)]
        self.assertNotEqual(paths[0], paths[1])

    def test_file_removed_when_the_check_is_ended_by_a_signal(self):
        # A monitoring system ends a check that takes too long; the key must not stay behind.
        # Held at its connection (strace holds connect(2)), the file is there and the signal's
        # handler removes it. With the answer stalled libcurl has read and removed it already:
        # every ending signal then is leftovers_test's (Signals).
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        held = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=connect",
                "-e", "inject=connect:delay_exit=700000"]
        for signal in (signal_module.SIGTERM, signal_module.SIGALRM):
            with self.subTest(signal=signal.name):
                authorizer = harness.MockAuthorizer(FIXTURES, "hang")
                try:
                    process = subprocess.Popen(
                        [*held, EXE, "-certificate", str(FIXTURES / "client.p12"),
                         "-password", PASSWORD, "-uf", "SP"],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    deadline = time.monotonic() + 20
                    while not harness.credentials_files() and time.monotonic() < deadline:
                        time.sleep(0.005)
                    self.assertEqual(len(harness.credentials_files()), 1)
                    # The check itself, not strace above it.
                    os.kill(traced_child(process.pid), signal)
                    stdout, _ = process.communicate(timeout=20)
                finally:
                    authorizer.stop()
                self.assertEqual(stdout, b"")
                self.assertEqual(harness.credentials_files(), [])

    def test_certificate_report_makes_no_file_and_no_request(self):
        run = self.run_check("-infocert")
        self.assertEqual((run.stdout, run.status, run.stderr), (expected_report(), 0, ""))
        self.assertEqual(run.requests, [])


def expected_report():
    """The certificate report of the fixture's client certificate."""

    def field(name):
        result = subprocess.run(["openssl", "x509", "-in", str(FIXTURES / "client.pem"), "-noout",
                                 f"-{name}"], capture_output=True, text=True, check=True)
        return result.stdout.strip().split("=", 1)[1]

    def date(text):
        t = time.strptime(text, "%b %d %H:%M:%S %Y GMT")
        return f"{t.tm_year}-{t.tm_mon}-{t.tm_mday} {t.tm_hour:02}:{t.tm_min:02}"

    rule = "+" + "-" * 60 + "+"
    lines = [
        rule, " Subject Name", rule,
        " Country              (C): BR",
        " Organization         (O): ICP-Brasil",
        " State               (ST): SP",
        " Organizational Unit (OU): Certificado Digital A1",
        " Organizational Unit (OU): Teste de Ponta a Ponta",
        " Common Name         (CN): EMPRESA DE TESTES LTDA:00000000000000",
        f" Email                   : {harness.CLIENT_EMAIL}",
        rule, " Issuer Name", rule,
        " Country              (C): BR",
        " Organization         (O): ICP-Brasil",
        " Organizational Unit (OU): Autoridade Certificadora de Testes",
        " Common Name         (CN): AC TESTES NFE",
        rule, " Issued Certificate", rule,
        " Version                 : 3",
        f" Serial Number           : {int(field('serial'), 16)}",
        " SigAlgName              : SHA256-RSA",
        f" Not Valid Before        : {date(field('startdate'))}",
        f" Not Valide After        : {date(field('enddate'))}",
        rule,
    ]
    return "".join(line + "\n" for line in lines)


class Trace(CheckCase):
    def records(self, stderr):
        """The trace records: each one starts with the date and ends with an empty line."""
        self.assertRegex(stderr, r"\A" + DATE)
        return re.split(r"\n\n(?=" + DATE + ")", stderr)

    def test_levels(self):
        container = str(FIXTURES / "client.p12")
        request = f"REQUEST:\n{envelope('35')}"
        response = f"RESPONSE:\n{renamed(mock.SCENARIOS['ok'][2])}"
        for level in ("1", "2", "3"):
            with self.subTest(level=level):
                before = time.time()
                run = self.run_check("-verbose", level)
                self.assertEqual(run.status, 0, run.stdout)
                self.assertRegex(run.stdout, r"\ATempo de Resposta .*\n\Z")
                if level != "3":
                    expected = [f"CERTIFICATE: {container}", "UF: SP"]
                    if level == "2":
                        expected += [request, response]
                    self.assertRegex(run.stderr, r"\n\n\Z")
                    records = self.records(run.stderr[:-2])
                    self.assertEqual([r[len("2000/01/01 00:00:00 "):] for r in records], expected)
                    stamp = time.mktime(time.strptime(records[0][:19], "%Y/%m/%d %H:%M:%S"))
                    self.assertLessEqual(abs(stamp - before), 120, records[0][:19])
                    continue
                # Level 3: the records of level 2, the dump, and libcurl's own account between.
                stderr = run.stderr
                positions = [
                    stderr.index(f" CERTIFICATE: {container}\n\n"),
                    stderr.index(" UF: SP\n\n"),
                    stderr.index(f" {request}\n\n"),
                    stderr.index(f" {response}\n\n"),
                    stderr.index(" XML PARSED:\n"),
                ]
                self.assertEqual(positions, sorted(positions))
                dump = stderr[positions[4]:].split("\n")[1]
                for field in ("XMLName", "Msg", "TpAmb", "VerAplic", "CStat", "XMotivo", "CUF",
                              "DhRecbto", "TMed"):
                    self.assertIn(field, dump)
                self.assertIn("107", dump)
                transfer = stderr[positions[2]:positions[3]].splitlines()
                self.assertTrue(any(line.startswith("* ") for line in transfer), stderr)
                self.assertIn("> POST /ws/nfestatusservico4.asmx HTTP/1.1", transfer)
                self.assertRegex(stderr, r"(?m)^< HTTP/1\.1 200 OK")

    def test_password_absent_at_every_level_on_failure(self):
        # run_check asserts the password's absence; this covers the verbose failure paths.
        for level in ("1", "2", "3", "9"):
            with self.subTest(level=level):
                run = self.run_check("-verbose", level, server=False)
                self.assertOneLine(run, harness.curl_text(harness.CURLE_COULDNT_CONNECT), 2)


SERVICE_TABLE_FILE = Path(__file__).resolve().parent.parent / "fixtures" / "status-services.txt"
SERVICE_TABLE = None  # read before /tmp is made private: a checkout under /tmp vanishes with it


def read_service_table(path):
    """The public table as (UF, cUF, model, environment, contingency, SVC name, URL) rows: every
    state in each model and environment, and at its contingency authorizer in each
    environment."""
    named, svcs, rows = {}, {}, []
    for line in path.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        if fields[0] == "url":
            named[fields[1]] = fields[2]
        elif fields[0] == "svc":
            svcs[fields[1]] = (named[fields[2]], named[fields[3]])
        else:
            uf, code, nfe_p, nfe_h, nfce_p, nfce_h, svc = fields
            url = lambda u: named.get(u, u)  # noqa: E731
            for model, environment, address in (("55", "producao", nfe_p),
                                                ("55", "homologacao", nfe_h),
                                                ("65", "producao", nfce_p),
                                                ("65", "homologacao", nfce_h)):
                rows.append((uf, code, model, environment, False, svc, url(address)))
            for environment, address in zip(("producao", "homologacao"), svcs[svc]):
                rows.append((uf, code, "55", environment, True, svc, address))
    return rows


class Services(CheckCase):
    """Every status service of the public table, asked where the table says, through the mock."""

    def built_url(self, url):
        """The table's URL with its host as this build names it: the setting whose default the
        public host is."""
        host = url.split("/")[2]
        by_default = {default: key for key, default in harness.DEFAULT_HOSTS.items()}
        self.assertIn(host, by_default, "a host of the public table is no build setting")
        return url.replace(host, SETTINGS.hosts[by_default[host]], 1)

    def test_every_service_is_asked_where_the_table_says(self):
        self.assertEqual(len(SERVICE_TABLE), 27 * 6)
        container = str(FIXTURES / "client.p12")
        # Production NF-e without any of the options, as the check has always asked it.
        cases = [(row, []) for row in SERVICE_TABLE if row[2:5] == ("55", "producao", False)]
        for row in SERVICE_TABLE:
            uf, code, model, environment, contingency, svc, url = row
            options = ["-modelo", model, "-ambiente", environment]
            cases.append((row, options + ["-contingencia"] if contingency else options))
        with harness.MockAuthorizer(FIXTURES, "ok") as authorizer:
            for (uf, code, model, environment, contingency, svc, url), options in cases:
                with self.subTest(uf=uf, options=" ".join(options)):
                    seen_before = len(authorizer.requests_so_far())
                    process = subprocess.run(
                        [EXE, "-certificate", container, "-password", PASSWORD, "-uf", uf,
                         "-verbose", "1", *options], capture_output=True, timeout=30)
                    stdout = process.stdout.decode()
                    self.assertEqual(process.returncode, 0, stdout)
                    self.assertTrue(stdout.startswith("Tempo de Resposta "), stdout)
                    requests = authorizer.requests_so_far()[seen_before:]
                    self.assertEqual(len(requests), 1)
                    seen = requests[0]
                    expected = self.built_url(url)
                    host = expected.split("/")[2]
                    path = expected[len("https://") + len(host):]
                    self.assertEqual(seen["server_name"], host)
                    self.assertEqual(seen["headers"].count(f"Host: {host}\r\n"), 1, seen["headers"])
                    self.assertEqual(seen["request_line"], f"POST {path} HTTP/1.1\r\n")
                    tp_amb = "2" if environment == "homologacao" else "1"
                    body = envelope(code).replace("<tpAmb>1</tpAmb>", f"<tpAmb>{tp_amb}</tpAmb>")
                    self.assertEqual(base64.b64decode(seen["body"]).decode(), body)
                    # The trace names the service asked when any of the options is given.
                    records = [r[len("2000/01/01 00:00:00 "):]
                               for r in process.stderr.decode().split("\n\n") if r]
                    expected_trace = [f"CERTIFICATE: {container}", f"UF: {uf}"]
                    if options:
                        service = f"modelo {model}, ambiente {environment}"
                        if contingency:
                            service += f", contingencia {svc}"
                        expected_trace.append(f"SERVICE: {service}, {expected}")
                    self.assertEqual(records, expected_trace)
        self.assertEqual(harness.credentials_files(), [])

    def test_values_that_name_no_service_are_refused_before_anything_is_read(self):
        accepted_models = " (use 55 para NF-e ou 65 para NFC-e)"
        accepted_environments = " (use producao ou homologacao)"
        cases = [
            (["-modelo", "57"], 'Erro - modelo desconhecido: "57"' + accepted_models),
            (["-ambiente", ""], 'Erro - ambiente desconhecido: ""' + accepted_environments),
            (["-ambiente=produção"],
             'Erro - ambiente desconhecido: "produção"' + accepted_environments),
            (["-contingencia", "-modelo", "65"],
             "Erro - não há autorizador de contingência (SVC) para a NFC-e: -contingencia vale "
             "apenas para o modelo 55"),
        ]
        for options, line in cases:
            with self.subTest(options=" ".join(options)):
                run = self.run_check("-verbose", "3", *options)
                self.assertOneLine(run, line, 2)
                self.assertEqual(run.stderr, "", "nothing was read, traced or sent")
                self.assertEqual(run.requests, [])


def main_on_its_fixtures(script, doc):
    """The main of a script whose cases use this module's check and the harness's fixtures, in a
    namespace of their own."""
    def configure(exe, settings):
        global EXE, SETTINGS
        EXE, SETTINGS = exe, settings

    return harness.namespaced_unittest_main(
        script, doc, FIXTURES, lambda settings: harness.make_fixtures(FIXTURES, settings),
        configure)


def main():
    global EXE, SHORT_TIMEOUT_EXE, SETTINGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--executable", required=True)
    parser.add_argument("--short-timeout-executable",
                        help="the check built with a transfer limit of 2 s")
    parser.add_argument("--settings", help="the build's generated settings.json (or settings.h beside it)")
    parser.add_argument("tests", nargs="*", help="test classes or methods to run")
    options = parser.parse_args()
    EXE = str(Path(options.executable).resolve())
    if options.short_timeout_executable:
        SHORT_TIMEOUT_EXE = str(Path(options.short_timeout_executable).resolve())
    SETTINGS = harness.read_settings(options.settings or harness.settings_beside(EXE))
    if not Path(EXE).is_file():
        print(f"no executable at {EXE}", file=sys.stderr)
        return 1

    harness.reenter_in_namespace([str(Path(__file__).resolve()), *sys.argv[1:]])
    global SERVICE_TABLE
    SERVICE_TABLE = read_service_table(SERVICE_TABLE_FILE)
    harness.private_tmp(carry=[e for e in (EXE, SHORT_TIMEOUT_EXE) if e])
    harness.make_fixtures(FIXTURES, SETTINGS)
    harness.setup_namespace(FIXTURES, SETTINGS)
    program = unittest.main(argv=[sys.argv[0], "-v", *options.tests], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
