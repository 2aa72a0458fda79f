#!/usr/bin/env python3
"""The package inside real monitoring engines: Nagios 4, Icinga 2 and the Zabbix agent, from
Debian's own packages, against the mock authorizer.

The build's Debian package is made with cpack and installed with dpkg inside a private mount
and network namespace, over copy-on-write layers on /etc, /usr and /var: dpkg, the engines'
stock configuration and the installed files are the real ones, and nothing outside the
namespace changes. Each engine then runs the installed check and the test reads the engine's
own record of the result.

  engines_test.py --build BUILD_DIR [--settings BUILD_DIR/generated/settings.json] [TestClass ...]
"""

import base64
import os
import platform
import re
import shutil
import signal
import ssl
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import engines  # noqa: E402
from engines import (  # noqa: E402
    CERTIFICATE_CASES, DOC, ICINGA2_COMMANDS, NAGIOS_COMMANDS, OK_LINE, OK_UF, PACKAGE, PASSWORD,
    PAUSED_LINE, PAUSED_UF, PERFDATA, PLUGIN_DIR, SECRET_FORMS, Daemon, certificate_line,
    documented, documented_script, files_holding_the_password, nagios_config, nagios_services,
    run, wait_for, write_password_file)

FIXTURES = Path("/tmp/e2e-fixtures")
# The operator's page, as installed, whose marked blocks the tests run.
PAGE = DOC / "engines.md"
SETTINGS = None
DEB = None  # the package file, once re-entered


def authorizer():
    """OK for one state, cStat 108 for the other."""
    return harness.MockAuthorizer(FIXTURES, "ok",
                                  by_host={SETTINGS.hosts[PAUSED_UF]: "paused"})


class CommandLineWatch(threading.Thread):
    """Reads every process's command line, over and over, while an engine runs checks: which
    check processes it saw, and every command line that held the password. Only processes of
    this namespace count: the machine's other processes are visible too, and other test runs
    there may use the same password."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stopping = threading.Event()
        self.checks_seen = set()
        self.leaks = []
        self.namespace = os.readlink("/proc/self/ns/mnt")

    def run(self):
        while not self.stopping.is_set():
            for entry in Path("/proc").iterdir():
                if not entry.name.isdigit():
                    continue
                try:
                    if os.readlink(entry / "ns" / "mnt") != self.namespace:
                        continue
                    cmdline = (entry / "cmdline").read_bytes()
                except OSError:
                    continue  # ended meanwhile
                if b"check_nfe_" in cmdline:
                    self.checks_seen.add((entry.name, cmdline.split(b"\0")[0]))
                if any(form in cmdline for form in SECRET_FORMS):
                    self.leaks.append(cmdline.replace(b"\0", b" "))
            time.sleep(0.005)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.join()


def certificate_perfdata(word):
    _, warning, critical = CERTIFICATE_CASES[word]
    return engines.certificate_perfdata(warning, critical)


class Package(unittest.TestCase):
    def test_installed_where_the_engines_look(self):
        contents = run("dpkg", "-L", PACKAGE).stdout.split()
        wanted = [DOC / "zabbix" / "nfe_status_template.json"]
        for check in ("check_nfe_status", "check_nfe_certificate"):
            wanted += [
                PLUGIN_DIR / check,
                NAGIOS_COMMANDS / f"{check}.cfg",
                ICINGA2_COMMANDS / f"{check}.conf",
                Path(f"/usr/share/man/man1/{check}.1.gz"),
                DOC / "zabbix" / f"{check}.conf",
            ]
        for example in ("nfe-services", "nfe-certificate"):
            wanted += [DOC / "nagios" / f"{example}.cfg", DOC / "icinga2" / f"{example}.conf"]
        for path in wanted:
            self.assertIn(str(path), contents)
            self.assertTrue(path.is_file(), path)
        conffiles = run("dpkg-query", "-W", "-f=${Conffiles}", PACKAGE).stdout
        self.assertIn(str(NAGIOS_COMMANDS / "check_nfe_status.cfg"), conffiles)
        self.assertIn(str(NAGIOS_COMMANDS / "check_nfe_certificate.cfg"), conffiles)
        # Every executable of the package is a stripped plugin that runs.
        plugins = [Path(p) for p in contents if Path(p).parent == PLUGIN_DIR]
        self.assertEqual(sorted(plugins), [PLUGIN_DIR / "check_nfe_certificate",
                                           PLUGIN_DIR / "check_nfe_status"])
        for plugin in plugins:
            self.assertNotIn(".symtab", run("readelf", "--section-headers", plugin).stdout)
            self.assertRegex(run(plugin, "-version", check=False).stdout, r"\d+\.\d+\.\d+")
        # Runtime dependencies are the linked libraries, nothing of the build or the tests.
        depends = run("dpkg-query", "-W", "-f=${Depends}", PACKAGE).stdout
        for library in ("libcurl4", "libssl3", "libexpat1"):
            self.assertIn(library, depends)
        self.assertNotRegex(depends, r"-dev\b|gtest|clang|python|cmake")
        # The try-it's interpreter is recommended, never required.
        recommends = run("dpkg-query", "-W", "-f=${Recommends}", PACKAGE).stdout
        self.assertIn("python3", re.split(r",\s*", recommends))
        self.assertTrue(os.access("/usr/share/check-nfe-status/try-it/try-it", os.X_OK))
        # Both Zabbix agents run the checks; apt shows the package beside either.
        enhances = run("dpkg-query", "-W", "-f=${Enhances}", PACKAGE).stdout
        self.assertEqual(sorted(re.split(r",\s*", enhances)),
                         ["icinga2", "nagios4", "zabbix-agent", "zabbix-agent2"])
        # The revision names the release, so that both releases' builds fit one repository.
        release = re.search(r'^VERSION_ID="?(\d+)', Path("/etc/os-release").read_text(), re.M)
        self.assertRegex(run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout,
                         rf"^\d+\.\d+\.\d+-1~deb{release.group(1)}u1$")

    def test_installed_pages_link_only_to_installed_files(self):
        links = 0
        for page in DOC.rglob("*.md"):
            for target in re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", page.read_text()):
                if re.match(r"[a-z]+://", target):
                    continue
                links += 1
                self.assertTrue((page.parent / target).resolve().is_file(), f"{page}: {target}")
        self.assertGreater(links, 20)

    def test_debian_policy_holds(self):
        # lintian's errors and warnings alike; its informational tags are not asked for.
        result = run("lintian", "--fail-on", "error,warning", str(DEB), check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((tags, result.returncode), ([], 0), result.stdout + result.stderr)
        # What lintian takes on trust: the copyright file names holders and a license, the
        # changelog is for this very version, and the maintainer is someone to write to.
        copyright = (DOC / "copyright").read_text()
        self.assertRegex(copyright, r"(?m)^Format: https://www\.debian\.org/doc/packaging-"
                                    r"manuals/copyright-format/1\.0/$")
        self.assertRegex(copyright, r"(?m)^Files: \*\nCopyright: \d{4} \S.*\nLicense: \S+$")
        version = run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout
        changelog = run("zcat", DOC / "changelog.Debian.gz").stdout
        self.assertTrue(changelog.startswith(f"{PACKAGE} ({version}) "), changelog)
        maintainer = run("dpkg-query", "-W", "-f=${Maintainer}", PACKAGE).stdout
        self.assertNotRegex(maintainer, r"root|localhost")


def toolchain_marks_control_flow():
    """Whether this machine's toolchain can mark a program linked as the checks are (the C++
    runtime linked in) for control-flow protection (IBT and SHSTK): Debian 12's own C start
    files carry no such mark, so no program linked there has it."""
    work = Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        (work / "probe.cpp").write_text(
            "#include <string>\nint main(int argc, char **argv) {\n"
            "    return std::string(argv[0]).size() > 1 ? 0 : argc;\n}\n")
        built = run("g++", "-O2", "-fcf-protection", "-static-libstdc++", "-static-libgcc",
                    str(work / "probe.cpp"), "-o", str(work / "probe"), check=False)
        return built.returncode == 0 and re.search(
            r"x86 feature: IBT, SHSTK", run("readelf", "-n", work / "probe").stdout) is not None
    finally:
        shutil.rmtree(work)


class Hardening(unittest.TestCase):
    def test_binaries_are_hardened_as_debian_builds_its_own(self):
        # Debian's own checker: PIE, stack protector, fortified functions, RELRO and immediate
        # binding, and control-flow protection wherever the toolchain can give it.
        plugins = [PLUGIN_DIR / check for check in ("check_nfe_status", "check_nfe_certificate")]
        # It looks for x86's control-flow marks and AArch64's branch protection on every binary
        # (Debian 13's looks for the latter): the other architecture's is left out.
        checker = Path(shutil.which("hardening-check")).read_text(errors="replace")
        options = [] if toolchain_marks_control_flow() else ["--nocfprotection"]
        if platform.machine() != "aarch64" and "nobranchprotection" in checker:
            options.append("--nobranchprotection")
        checked = run("hardening-check", *options, *plugins, check=False)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Nor does lintian, asked for everything, find the hardening or the sections that
        # dh_strip removes missing.
        result = run("lintian", "-I", "--pedantic", str(DEB), check=False)
        found = re.findall(r"\b(hardening-no-\S+|binary-has-unneeded-section)\b", result.stdout)
        self.assertEqual(found, [], result.stdout)
        for plugin in plugins:
            sections = run("readelf", "--section-headers", "--wide", plugin).stdout
            self.assertNotRegex(sections, r"\s\.(comment|note)\s")


class Nagios(unittest.TestCase):
    WORK = Path("/tmp/e2e-nagios")

    def test_page_setup_validates_and_runs_the_examples(self):
        # docs/engines.md's commands as written, from a directory holding the container, the
        # password typed: Debian's own nagios.cfg, with the package's definitions in its
        # cfg_dir and the examples in conf.d, validates with two states and the certificate
        # more than it has alone.
        def services_checked(output):
            self.assertRegex(output, r"Total Warnings:\s+0\nTotal Errors:\s+0")
            return int(re.search(r"Checked (\d+) services", output)[1])

        stock = services_checked(run("nagios4", "-v", "/etc/nagios4/nagios.cfg").stdout)
        resource = Path("/etc/nagios4/resource.cfg")
        stock_resource = resource.read_text()
        examples = [Path("/etc/nagios4/conf.d") / f"{e}.cfg"
                    for e in ("nfe-services", "nfe-certificate", "nfe-more-services")]
        further = examples[2]
        # The page's further services, by the kind of authorizer each asks.
        kinds = {f"NFC-e status {OK_UF}": "nfce", f"NF-e SVC status {OK_UF}": "svc",
                 f"NF-e homologation status {OK_UF}": "homologation"}
        self.WORK.mkdir(parents=True, exist_ok=True)
        shutil.copy(FIXTURES / "client.p12", self.WORK / "empresa.p12")
        try:
            run("bash", "-c", documented_script(PAGE, "nagios-container"), cwd=self.WORK,
                input=PASSWORD + "\n")
            self.assertEqual(self.PASSWORD_FILE.read_text(), PASSWORD + "\n")
            self.assertEqual(self.PASSWORD_FILE.stat().st_mode & 0o777, 0o640)
            with resource.open("a") as added:
                added.write(documented(PAGE, str(resource)) + "\n")
            checked = run("bash", "-c", documented_script(PAGE, "nagios-services",
                                                          services=["nagios4"]))
            self.assertEqual(services_checked(checked.stdout), stock + 3)
            # The page's further services of the state beside them, as written.
            further.write_text(documented(PAGE, str(further)) + "\n")
            validated = run("nagios4", "-v", "/etc/nagios4/nagios.cfg")
            self.assertEqual(services_checked(validated.stdout), stock + 6)
            # Nagios then runs the examples from where the page put them, with the paths the
            # page added to resource.cfg, on the test's fast schedule.
            paths = "".join(line + "\n" for line in resource.read_text().splitlines()
                            if re.match(r"\$USER1[01]\$=", line))
            config = nagios_config(self.WORK, [*examples, "/etc/nagios4/objects/localhost.cfg"],
                                   paths)
            wanted = [f"NF-e status {OK_UF}", f"NF-e status {PAUSED_UF}", "NF-e certificate expiry",
                      *kinds]
            with authorizer() as server:
                nagios = Daemon("nagios4", str(config))
                try:
                    services = wait_for(lambda: nagios_services(self.WORK / "status.dat", wanted),
                                        60, "the examples' services in status.dat", nagios)
                finally:
                    output = nagios.stop()
                asked = {r["server_name"] for r in server.requests_so_far()}
        finally:
            resource.write_text(stock_resource)
            for example in examples:
                example.unlink(missing_ok=True)
        ok, paused = services[wanted[0]], services[wanted[1]]
        self.assertEqual(ok["current_state"], "0", (ok, output))
        self.assertRegex(ok["plugin_output"], OK_LINE)
        self.assertEqual((paused["current_state"], paused["plugin_output"]), ("2", PAUSED_LINE))
        # The example's 30 and 7 days, with 29 left.
        certificate = services[wanted[2]]
        self.assertEqual(certificate["current_state"], "1", certificate)
        self.assertRegex(certificate["plugin_output"], certificate_line("WARNING"))
        # Each further service answered, from the authorizer of its kind.
        hosts = engines.further_hosts(SETTINGS)
        for name, kind in kinds.items():
            self.assertEqual(services[name]["current_state"], "0", (services[name], output))
            self.assertRegex(services[name]["plugin_output"], OK_LINE)
            self.assertIn(hosts[kind], asked, name)

    PASSWORD_FILE = Path("/etc/nagios4/nfe/password")

    def write_config(self, check_timeout=60):
        w = self.WORK
        shutil.rmtree(w, ignore_errors=True)
        w.mkdir(parents=True)
        # resource.cfg names the password file, which holds the password as it is.
        write_password_file(self.PASSWORD_FILE, "nagios")
        services = "".join(f"""
define service {{
    use                     generic-service
    host_name               sefaz
    service_description     NF-e status {uf}
    check_command           check_nfe_status!{uf}
    check_interval          2
    retry_interval          2
    notifications_enabled   0
}}
""" for uf in (OK_UF, PAUSED_UF)) + "".join(f"""
define service {{
    use                     generic-service
    host_name               sefaz
    service_description     NF-e certificate {word}
    check_command           check_nfe_certificate!{warning}!{critical}
    check_interval          2
    retry_interval          2
    notifications_enabled   0
}}
""" for word, (_, warning, critical) in CERTIFICATE_CASES.items())
        (w / "objects.cfg").write_text(f"""
define host {{
    use                     generic-host
    host_name               sefaz
    address                 127.0.0.1
    max_check_attempts      1
    contact_groups          admins
}}
{services}""")
        return nagios_config(w, [w / "objects.cfg"],
                             f"$USER10$={FIXTURES}/client.p12\n$USER11$={self.PASSWORD_FILE}\n",
                             service_check_timeout=check_timeout)

    def service_status(self):
        return nagios_services(self.WORK / "status.dat", 2 + len(CERTIFICATE_CASES))

    def test_password_on_no_command_line_nor_in_its_records_even_timed_out(self):
        # An authorizer that never answers in time: Nagios ends both status checks after 3 s.
        config = self.write_config(check_timeout=3)
        timed_out = "(Service check timed out after 3."

        def both_timed_out():
            services = self.service_status()
            return services and all(timed_out in services[f"NF-e status {uf}"]["plugin_output"]
                                    for uf in (OK_UF, PAUSED_UF)) and services

        with harness.MockAuthorizer(FIXTURES, "hang"), CommandLineWatch() as watch:
            nagios = Daemon("nagios4", str(config))
            try:
                wait_for(both_timed_out, 60, "both status checks timed out", nagios)
            except AssertionError as e:
                raise AssertionError(f"{e}\n{nagios.stop()}") from None
            finally:
                output = nagios.stop()
                # The killed checks' files, for the runs that follow.
                for leftover in harness.credentials_files():
                    Path(leftover).unlink()
        self.assertIn(b"/usr/lib/nagios/plugins/check_nfe_status",
                      {name for _, name in watch.checks_seen})
        self.assertEqual(watch.leaks, [])
        self.assertEqual(files_holding_the_password(self.WORK, texts=[output]), [])

    def test_runs_both_checks_and_records_state_line_and_perfdata(self):
        config = self.write_config()
        run("nagios4", "-v", config)
        with authorizer():
            nagios = Daemon("nagios4", str(config))
            try:
                services = wait_for(self.service_status, 60, "every service in status.dat", nagios)
            except AssertionError as e:
                raise AssertionError(f"{e}\n{nagios.stop()}") from None
            finally:
                nagios.stop()
        ok, paused = services[f"NF-e status {OK_UF}"], services[f"NF-e status {PAUSED_UF}"]
        self.assertEqual(ok["current_state"], "0", ok)
        self.assertRegex(ok["plugin_output"], OK_LINE)
        self.assertRegex(ok["performance_data"], PERFDATA)
        self.assertEqual(paused["current_state"], "2", paused)
        self.assertEqual(paused["plugin_output"], PAUSED_LINE)
        self.assertEqual(paused["performance_data"], "")
        for word in CERTIFICATE_CASES:
            certificate = services[f"NF-e certificate {word}"]
            self.assertEqual(certificate["current_state"], str(CERTIFICATE_CASES[word][0]),
                             certificate)
            self.assertRegex(certificate["plugin_output"], certificate_line(word))
            self.assertRegex(certificate["performance_data"], certificate_perfdata(word))
        self.assertEqual(harness.credentials_files(), [])


class Icinga2(unittest.TestCase):
    WORK = Path("/tmp/e2e-icinga2")

    def test_page_setup_and_examples_validate(self):
        # docs/engines.md's commands as written, from a directory holding the container, the
        # password typed: the container and password file in place, the examples in Debian's
        # conf.d, the configuration checked.
        examples = [Path("/etc/icinga2/conf.d") / example.name
                    for example in (DOC / "icinga2").glob("*.conf")]
        self.WORK.mkdir(parents=True, exist_ok=True)
        shutil.copy(FIXTURES / "client.p12", self.WORK / "empresa.p12")
        password = Path("/etc/icinga2/nfe/password")
        try:
            run("bash", "-c", documented_script(PAGE, "icinga2-services", services=["icinga2"]),
                cwd=self.WORK, input=PASSWORD + "\n")
            self.assertEqual(password.read_text(), PASSWORD + "\n")
            self.assertEqual((password.stat().st_mode & 0o777, password.group()),
                             (0o640, "nagios"))
            # Icinga 2.14 writes the object list that `object list` reads only when asked to.
            usage = run("icinga2", "daemon", "--help", check=False)
            dump = ["--dump-objects"] if "--dump-objects" in usage.stdout + usage.stderr else []
            run("icinga2", "daemon", "-C", *dump)
            services = run("icinga2", "object", "list", "--type", "Service").stdout
        finally:
            for example in examples:
                example.unlink(missing_ok=True)
        # The example applies one service per listed state, and the certificate's to the same
        # host.
        self.assertEqual(sorted(re.findall(r"Object 'sefaz!([^']*)'", services)),
                         ["nfe-certificate", "nfe-status-MG", "nfe-status-RS", "nfe-status-SP"])

    def run_icinga(self, scenario, check_timeout, extra="", during=None, asked=()):
        """Icinga 2 with the two status services and the certificate services, until it has
        asked the authorizer for each state (and the hosts in asked); then during(), if given,
        while it still runs. The last check result of each service from the state file, and the
        daemon's log."""
        w = self.WORK
        shutil.rmtree(w, ignore_errors=True)
        w.mkdir()
        # The stock constants (PluginDir) and the ITL with the package's CheckCommands, and a
        # one-second interval for the test. The host names the password file; the certificate
        # services take the container and the password file from the status check's variables,
        # as the CheckCommand's defaults do.
        (w / "icinga2.conf").write_text(f"""
include "/etc/icinga2/constants.conf"
include <itl>
include <plugins>
include <plugins-contrib>
object IcingaApplication "app" {{ }}
object CheckerComponent "checker" {{ }}
object Host "sefaz" {{
  check_command = "dummy"
  vars.nfe_status_certificate = "/etc/icinga2/nfe/empresa.p12"
  vars.nfe_status_password_file = "/etc/icinga2/nfe/password"
}}
{extra}""" + "".join(f"""
object Service "nfe-status-{uf}" {{
  host_name = "sefaz"
  check_command = "nfe_status"
  check_interval = 1s
  retry_interval = 1s
  check_timeout = {check_timeout}s
  vars.nfe_status_uf = "{uf}"
}}
""" for uf in (OK_UF, PAUSED_UF)) + "".join(f"""
object Service "nfe-certificate-{word}" {{
  host_name = "sefaz"
  check_command = "nfe_certificate"
  check_interval = 1s
  retry_interval = 1s
  vars.nfe_certificate_warning = {warning}
  vars.nfe_certificate_critical = {critical}
}}
""" for word, (_, warning, critical) in CERTIFICATE_CASES.items()))
        # As Debian runs it: as the nagios user, which alone may read the container and the
        # password file.
        for directory in ("/run/icinga2", "/run/icinga2/cmd", "/etc/icinga2/nfe"):
            Path(directory).mkdir(mode=0o750, exist_ok=True)
            shutil.chown(directory, "nagios", "nagios")
        container = Path("/etc/icinga2/nfe/empresa.p12")
        shutil.copy(FIXTURES / "client.p12", container)
        container.chmod(0o640)
        shutil.chown(container, "root", "nagios")
        write_password_file(Path("/etc/icinga2/nfe/password"), "nagios")
        state_file = Path("/var/lib/icinga2/icinga2.state")
        state_file.unlink(missing_ok=True)
        during_result = None
        with harness.MockAuthorizer(FIXTURES, scenario,
                                    by_host={SETTINGS.hosts[PAUSED_UF]: "paused"}
                                    if scenario == "ok" else None) as server:
            icinga = Daemon("icinga2", "daemon", "-c", str(w / "icinga2.conf"),
                            stop_signal=signal.SIGINT)
            # The authorizer answers one request at a time: a hanging one holds the others back.
            hosts = {SETTINGS.hosts[uf] for uf in ((OK_UF, PAUSED_UF) if scenario == "ok"
                                                   else (OK_UF,))} | set(asked)
            try:
                wait_for(lambda: hosts <= {r["server_name"] for r in server.requests_so_far()}
                         or (scenario == "hang" and server.requests_so_far()),
                         60, "a check of each state by Icinga 2", icinga)
                # The state file is written on shutdown: let the results of those checks (and of
                # the certificate checks, which started with them and need no network) in.
                time.sleep(2 + (check_timeout if scenario == "hang" else 0))
                if during:
                    during_result = during()
            except AssertionError as e:
                raise AssertionError(f"{e}\n{icinga.stop()}") from None
            finally:
                log = icinga.stop()
            server.stop()
        return engines.icinga2_results(state_file), log, during_result

    def test_runs_both_checks_and_records_state_line_and_perfdata(self):
        results, log, _ = self.run_icinga("ok", check_timeout=60)
        ok = results[f"sefaz!nfe-status-{OK_UF}"]
        paused = results[f"sefaz!nfe-status-{PAUSED_UF}"]
        self.assertEqual((ok["exit_status"], ok["state"]), (0, 0), log)
        self.assertRegex(ok["output"], OK_LINE)
        self.assertRegex(" ".join(ok["performance_data"]), PERFDATA)
        self.assertEqual((paused["exit_status"], paused["state"]), (2, 2))
        self.assertEqual(paused["output"], PAUSED_LINE)
        self.assertEqual(ok["command"][0], str(PLUGIN_DIR / "check_nfe_status"))
        for word in CERTIFICATE_CASES:
            certificate = results[f"sefaz!nfe-certificate-{word}"]
            self.assertEqual((certificate["exit_status"], certificate["state"]),
                             (CERTIFICATE_CASES[word][0],) * 2, certificate)
            self.assertRegex(certificate["output"], certificate_line(word))
            self.assertRegex(" ".join(certificate["performance_data"]),
                             certificate_perfdata(word))
            self.assertEqual(certificate["command"][0], str(PLUGIN_DIR / "check_nfe_certificate"))
        self.assertEqual(harness.credentials_files(), [])

    def test_page_further_services_run_through_the_check_command(self):
        # The page's NFC-e, SVC and homologation services of the state, as written but on the
        # test's schedule: each hands the check its options and answers from its own
        # authorizer; the state's NF-e service gets none of them.
        block = documented(PAGE, "/etc/icinga2/conf.d/nfe-more-services.conf")
        hosts = engines.further_hosts(SETTINGS)
        results, log, _ = self.run_icinga("ok", check_timeout=60,
                                          extra=re.sub(r"_interval = 5m", "_interval = 1s", block),
                                          asked=hosts.values())
        for name, options in ((f"nfe-status-{OK_UF}-nfce", ["-modelo", "65"]),
                              (f"nfe-status-{OK_UF}-svc", ["-contingencia"]),
                              (f"nfe-status-{OK_UF}-homologation", ["-ambiente", "homologacao"]),
                              (f"nfe-status-{OK_UF}", [])):
            with self.subTest(name):
                result = results[f"sefaz!{name}"]
                self.assertEqual((result["exit_status"], result["state"]), (0, 0), (result, log))
                self.assertRegex(result["output"], OK_LINE)
                command = result["command"]
                self.assertEqual([a for a in command if a in ("-modelo", "65", "-ambiente",
                                                             "homologacao", "-contingencia")],
                                 options, command)

    def test_password_on_no_command_line_nor_in_log_state_or_api_even_timed_out(self):
        # The API as an administrator enables it, and a user that may read check results. The
        # set-up makes the node's certificate, then fails to back up constants.conf across the
        # copy-on-write layer, which plays no part here: the certificate is what counts.
        run("icinga2", "api", "setup", check=False)
        self.assertTrue(list(Path("/var/lib/icinga2/certs").glob("*.key")))
        api = """
object ApiListener "api" { bind_host = "127.0.0.1" }
object ApiUser "e2e" { password = "e2e-api"; permissions = [ "*" ] }
object Endpoint NodeName { }
object Zone ZoneName { endpoints = [ NodeName ] }
"""

        def api_results():
            request = urllib.request.Request(
                "https://127.0.0.1:5665/v1/objects/services?attrs=last_check_result",
                headers={"Accept": "application/json",
                         "Authorization": "Basic " + base64.b64encode(b"e2e:e2e-api").decode()})
            context = ssl._create_unverified_context()  # the API's own test CA
            with urllib.request.urlopen(request, context=context, timeout=10) as answer:
                return answer.read().decode()

        # An authorizer that never answers in time: Icinga 2 ends the status checks after 2 s
        # and logs their command lines.
        with CommandLineWatch() as watch:
            results, log, api = self.run_icinga("hang", check_timeout=2, extra=api,
                                                during=api_results)
        self.assertIn(b"/usr/lib/nagios/plugins/check_nfe_status",
                      {name for _, name in watch.checks_seen})
        self.assertEqual(watch.leaks, [])
        for uf in (OK_UF, PAUSED_UF):
            result = results[f"sefaz!nfe-status-{uf}"]
            self.assertIn("Timeout", result["output"])
            self.assertNotIn("-password", result["command"])
        self.assertIn("last_check_result", api)
        self.assertRegex(log, r"terminated with exit code|Timeout")
        self.assertEqual(files_holding_the_password("/var/log/icinga2", "/var/lib/icinga2",
                                                    "/var/cache/icinga2", self.WORK,
                                                    texts=[log, api]), [])
        # Icinga 2 ended the timed-out checks with SIGTERM and then SIGKILL for their process
        # group, while they awaited the answer: libcurl had read each one's file by then, and it
        # was gone already.
        self.assertEqual(harness.credentials_files(), [])


class AddedRoot(unittest.TestCase):
    """An authorizer whose root the distribution's store lacks, added as docs/troubleshooting.md
    says."""

    def setUp(self):
        # The distribution's own store (in its private layer) instead of the test-only one.
        run("umount", "/etc/ssl/certs")

    def tearDown(self):
        harness.bind_over(Path("/tmp/e2e-namespace/certs"), "/etc/ssl/certs")

    def check(self):
        result = run(PLUGIN_DIR / "check_nfe_status", "-certificate", FIXTURES / "client.p12",
                     "-password", PASSWORD, "-uf", OK_UF, check=False)
        return result.returncode, result.stdout

    def test_root_added_with_update_ca_certificates_is_trusted(self):
        with authorizer():
            unknown_root = self.check()
            shutil.copy(FIXTURES / "server-ca.pem", "/usr/local/share/ca-certificates/nfe-root.crt")
            # Without the hooks of other packages (Java's keystore takes a minute where it is).
            run("update-ca-certificates", "--hooksdir", "/nonexistent")
            added_root = self.check()
        self.assertEqual(unknown_root,
                         (2, harness.curl_text(harness.CURLE_PEER_FAILED_VERIFICATION) + "\n"))
        self.assertEqual(added_root[0], 0, added_root)
        self.assertRegex(added_root[1], OK_LINE)


class Zabbix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # What the UserParameter files tell the administrator to do, done literally.
        for check in ("check_nfe_status", "check_nfe_certificate"):
            shutil.copy(DOC / "zabbix" / f"{check}.conf", "/etc/zabbix/zabbix_agentd.conf.d/")
        nfe = Path("/etc/zabbix/nfe")
        write_password_file(nfe / "password", "zabbix")
        container = nfe / "empresa.p12"
        container.write_bytes((FIXTURES / "client.p12").read_bytes())
        container.chmod(0o640)
        shutil.chown(container, group="zabbix")

    def agent_test(self, key, config="/etc/zabbix/zabbix_agentd.conf"):
        """The agent's test of key, run as the agent's user: its standard output and error."""
        result = run("runuser", "-u", "zabbix", "--", "zabbix_agentd", "-c", config, "-t", key)
        return result.stdout, result.stderr

    def agent_item(self, key):
        """The value the agent gets for key, with its stock config."""
        out, err = self.agent_test(key)
        match = re.fullmatch(re.escape(key) + r"\s+\[t\|(.*)\]\n", out, re.S)
        self.assertIsNotNone(match, out + err)
        return match[1]

    def test_password_on_no_command_line_nor_in_its_output_even_timed_out(self):
        # The stock configuration with a 3 s timeout after the shipped 30 s, against an
        # authorizer that never answers in time.
        config = Path("/tmp/e2e-zabbix-timeout.conf")
        config.write_text("Include=/etc/zabbix/zabbix_agentd.conf\nTimeout=3\n")
        with harness.MockAuthorizer(FIXTURES, "hang"), CommandLineWatch() as watch:
            out, err = self.agent_test(f"nfe.status[{OK_UF}]", str(config))
        for leftover in harness.credentials_files():
            Path(leftover).unlink()  # the killed check's file
        self.assertIn("Timeout while executing a shell script", out + err)
        self.assertIn(b"/usr/lib/nagios/plugins/check_nfe_status",
                      {name for _, name in watch.checks_seen})
        self.assertEqual(watch.leaks, [])
        self.assertEqual(files_holding_the_password("/var/log/zabbix", "/run/zabbix",
                                                    texts=[out, err]), [])

    def test_user_parameters_give_the_line_then_the_exit_status(self):
        # A second container, of another tax ID, in a directory of its own: the same container
        # here, with the same password.
        other = Path("/etc/zabbix/nfe/filial")
        write_password_file(other / "password", "zabbix")
        shutil.copy(Path("/etc/zabbix/nfe/empresa.p12"), other / "empresa.p12")
        shutil.chown(other / "empresa.p12", group="zabbix")
        certificate = re.compile(certificate_line("OK").pattern + r" \| "
                                 + engines.certificate_perfdata(0, 0).pattern + r"\n0")
        cases = {
            f"nfe.status[{OK_UF}]": OK_LINE.pattern + r" \| " + PERFDATA.pattern + r"\n0",
            f"nfe.status[{PAUSED_UF}]": re.escape(PAUSED_LINE) + r"\n2",
            f"nfe.status[{OK_UF},filial]": OK_LINE.pattern + r".*\n0",
            # The thresholds are the template's: the check runs with none.
            "nfe.certificate": certificate.pattern,
            "nfe.certificate[filial]": certificate.pattern,
            # Further services of the state, in the check's words: NFC-e, its SVC, homologation;
            # an unknown word, and a combination that names no service.
            f"nfe.status[{OK_UF},,65]": OK_LINE.pattern + r".*\n0",
            f"nfe.status[{OK_UF},,contingencia]": OK_LINE.pattern + r".*\n0",
            f"nfe.status[{OK_UF},filial,65/homologacao]": OK_LINE.pattern + r".*\n0",
            f"nfe.status[{OK_UF},,nfce]": r"serviço inválido: nfce\n3",
            f"nfe.status[{OK_UF},,65/contingencia]": r"Erro - [^\n]*\n2",
            # A container name is a name, never a path.
            f"nfe.status[{OK_UF},../nfe]": r"nome de contêiner inválido: \.\./nfe\n3",
            "nfe.certificate[x.y]": r"UNKNOWN - nome de contêiner inválido: x\.y\n3",
            f"nfe.status[{OK_UF},nenhum]":
                r"NFE_PASSWORD_FILE: open /etc/zabbix/nfe/nenhum/password: [^\n]*\n2",
        }
        with authorizer() as server:
            values = {key: self.agent_item(key) for key in cases}
            asked = {r["server_name"] for r in server.requests_so_far()}
        for key, pattern in cases.items():
            self.assertRegex(values[key], f"^{pattern}$", key)
        # NFC-e, the SVC (SVC-AN) and NFC-e homologation, each from its own host.
        self.assertLessEqual({SETTINGS.hosts[f"{OK_UF}_NFCE"], SETTINGS.hosts["SVAN"],
                              SETTINGS.hosts[f"{OK_UF}_NFCE_HOMOLOGATION"]}, asked)


# --- outside and inside the namespace -------------------------------------------------------


def main(argv):
    global SETTINGS, DEB
    options = engines.packaged_options(argv, __doc__)
    SETTINGS = harness.read_settings(options.settings)
    engines.enter_with_package(argv, options.build, ("nagios4", "icinga2", "zabbix_agentd",
                                                     "lintian", "hardening-check"),
                                name="engines")
    DEB = Path(options.package)
    engines.prepare_namespace(DEB, FIXTURES, SETTINGS, PASSWORD)
    return engines.run_tests(sys.modules[__name__], options.tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
