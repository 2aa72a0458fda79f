#!/usr/bin/env python3
"""The package inside real monitoring engines: Nagios 4, Icinga 2 and the Zabbix agent, from
Debian's own packages, against the mock authorizer.

The build's Debian package is made with cpack and installed with dpkg inside a private mount
and network namespace, over copy-on-write layers on /etc, /usr and /var: dpkg, the engines'
stock configuration and the installed files are the real ones, and nothing outside the
namespace changes. Each engine then runs the installed check and the test reads the engine's
own record of the result.

  engines_test.py --build BUILD_DIR [--settings BUILD_DIR/generated/settings.h] [TestClass ...]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from installed import Daemon, run, wait_for  # noqa: E402
import installed  # noqa: E402
import mock_authorizer as mock  # noqa: E402

PACKAGE = "check-nfe-status"
PLUGIN_DIR = Path("/usr/lib/nagios/plugins")
NAGIOS_COMMANDS = Path("/etc/nagios-plugins/config")
ICINGA2_COMMANDS = Path("/usr/share/icinga2/include/plugins-contrib.d")
DOC = Path("/usr/share/doc") / PACKAGE
FIXTURES = Path("/tmp/e2e-fixtures")
# Everything a shell or a macro processor could take for its own.
PASSWORD = "N F\"e'1;2&3$4 `x`|$USER1$"
OK_UF, PAUSED_UF = "SP", "RS"
SETTINGS = None


def authorizer():
    """OK for one state, cStat 108 for the other."""
    return harness.MockAuthorizer(FIXTURES, "ok",
                                  by_host={SETTINGS.hosts[PAUSED_UF]: "paused"})


# What every engine must show for the two states.
OK_LINE = re.compile(r"Tempo de Resposta \d+\.\d{6} Segundo\(s\) / Status 107 / Mensagem: "
                     + re.escape(f"({mock.MOTIVO_OK})"))
PERFDATA = re.compile(r"tempo_total=\d+\.\d{6};;;0; " + re.escape(f"tempo_medio={mock.TMED};;;0;"))
PAUSED_LINE = "Erro - Mensagem: " + mock.MOTIVO_PAUSED

# The certificate check on the same container, whose certificate the fixtures make valid for 30
# days: by the time of a check 29 whole days are left (30 within its first second). The state
# word, its exit status and the thresholds that give it.
CERTIFICATE_CASES = {"OK": (0, 20, 7), "WARNING": (1, 40, 7)}
CERTIFICATE_DAYS = "(29|30)"
CERTIFICATE_NAME = harness.CLIENT_SUBJECT.split("/CN=")[1]


def certificate_line(word):
    return re.compile(rf"{word} - certificado de {re.escape(CERTIFICATE_NAME)} vence em "
                      rf"\d{{2}}/\d{{2}}/\d{{4}} \d{{2}}:\d{{2}}:\d{{2}} \S+ "
                      rf"\(faltam {CERTIFICATE_DAYS} dias\)")


def certificate_perfdata(word):
    _, warning, critical = CERTIFICATE_CASES[word]
    return re.compile(rf"dias_restantes={CERTIFICATE_DAYS};{warning};{critical};0;")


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


class Nagios(unittest.TestCase):
    WORK = Path("/tmp/e2e-nagios")

    def test_stock_configuration_and_examples_validate(self):
        # Debian's own nagios.cfg with the package's definitions in its cfg_dir, then the same
        # with the example objects added as the README tells.
        def services_checked():
            result = run("nagios4", "-v", "/etc/nagios4/nagios.cfg")
            self.assertRegex(result.stdout, r"Total Errors:\s+0")
            return int(re.search(r"Checked (\d+) services", result.stdout)[1])

        stock = services_checked()
        conf = Path("/etc/nagios4/conf.d")
        for example in (DOC / "nagios").glob("*.cfg"):
            shutil.copy(example, conf)
        try:
            # Two states and the certificate.
            self.assertEqual(services_checked(), stock + 3)
        finally:
            for example in (DOC / "nagios").glob("*.cfg"):
                (conf / example.name).unlink()

    def write_config(self):
        w = self.WORK
        (w / "checkresults").mkdir(parents=True)
        # The password as an administrator writes it into resource.cfg: each ' as '\''.
        password = PASSWORD.replace("'", "'\\''")
        stock_user1 = re.search(r"(?m)^\$USER1\$=.*$",
                                Path("/etc/nagios4/resource.cfg").read_text())[0]
        (w / "resource.cfg").write_text(
            f"{stock_user1}\n$USER10$={FIXTURES}/client.p12\n$USER11$={password}\n")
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
        stock = "/etc/nagios4/objects"
        settings = {
            "log_file": w / "nagios.log",
            "resource_file": w / "resource.cfg",
            "status_file": w / "status.dat",
            "status_update_interval": 1,
            "object_cache_file": w / "objects.cache",
            "precached_object_file": w / "objects.precache",
            "temp_file": w / "nagios.tmp",
            "temp_path": w,
            "check_result_path": w / "checkresults",
            "lock_file": w / "nagios.lock",
            "state_retention_file": w / "retention.dat",
            "retain_state_information": 0,
            "check_external_commands": 0,
            "command_file": w / "nagios.cmd",
            "nagios_user": "root",
            "nagios_group": "root",
            "enable_notifications": 0,
            # Seconds instead of minutes, and no spreading of the first checks: test only.
            "interval_length": 1,
            "service_inter_check_delay_method": "n",
            "max_service_check_spread": 1,
            "host_inter_check_delay_method": "n",
        }
        lines = [f"{key}={value}" for key, value in settings.items()]
        lines += [f"cfg_file={stock}/{name}.cfg"
                  for name in ("commands", "contacts", "timeperiods", "templates")]
        lines += [f"cfg_dir={NAGIOS_COMMANDS}", f"cfg_file={w / 'objects.cfg'}"]
        (w / "nagios.cfg").write_text("\n".join(lines) + "\n")
        return w / "nagios.cfg"

    def service_status(self):
        path = self.WORK / "status.dat"
        if not path.exists():
            return None
        services = {}
        for block in re.findall(r"servicestatus \{\n(.*?)\n\s*\}", path.read_text(), re.S):
            fields = dict(line.strip().split("=", 1) for line in block.splitlines() if "=" in line)
            if fields.get("has_been_checked") == "1":
                services[fields["service_description"]] = fields
        return services if len(services) == 2 + len(CERTIFICATE_CASES) else None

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

    def test_stock_configuration_and_examples_validate(self):
        conf = Path("/etc/icinga2/conf.d")
        for example in (DOC / "icinga2").glob("*.conf"):
            shutil.copy(example, conf)
        try:
            run("icinga2", "daemon", "-C")
            services = run("icinga2", "object", "list", "--type", "Service").stdout
        finally:
            for example in (DOC / "icinga2").glob("*.conf"):
                (conf / example.name).unlink()
        # The example applies one service per listed state, and the certificate's to the same
        # host.
        self.assertEqual(sorted(re.findall(r"Object 'sefaz!([^']*)'", services)),
                         ["nfe-certificate", "nfe-status-MG", "nfe-status-RS", "nfe-status-SP"])

    def test_runs_both_checks_and_records_state_line_and_perfdata(self):
        w = self.WORK
        w.mkdir()
        # The stock constants (PluginDir) and the ITL with the package's CheckCommands, and a
        # one-second interval for the test. The password as an administrator writes it into
        # the configuration: Icinga 2 resolves $...$ in variables, so each $ as $$. The
        # certificate services take the container and password from the status check's
        # variables, as the CheckCommand's defaults do.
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
  vars.nfe_status_password = {json.dumps(PASSWORD.replace("$", "$$"))}
}}
""" + "".join(f"""
object Service "nfe-status-{uf}" {{
  host_name = "sefaz"
  check_command = "nfe_status"
  check_interval = 1s
  retry_interval = 1s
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
        # As Debian runs it: as the nagios user, which alone may read the container.
        for directory in ("/run/icinga2", "/run/icinga2/cmd", "/etc/icinga2/nfe"):
            Path(directory).mkdir(mode=0o750)
            shutil.chown(directory, "nagios", "nagios")
        container = Path("/etc/icinga2/nfe/empresa.p12")
        shutil.copy(FIXTURES / "client.p12", container)
        container.chmod(0o640)
        shutil.chown(container, "root", "nagios")
        state_file = Path("/var/lib/icinga2/icinga2.state")
        state_file.unlink(missing_ok=True)
        with authorizer() as server:
            icinga = Daemon("icinga2", "daemon", "-c", str(w / "icinga2.conf"),
                            stop_signal=signal.SIGINT)
            hosts = {SETTINGS.hosts[uf] for uf in (OK_UF, PAUSED_UF)}
            try:
                wait_for(lambda: hosts <= {r["server_name"] for r in server.requests_so_far()},
                         60, "a check of each state by Icinga 2", icinga)
                # The state file is written on shutdown: let the results of those checks (and of
                # the certificate checks, which started with them and need no network) in.
                time.sleep(2)
            except AssertionError as e:
                raise AssertionError(f"{e}\n{icinga.stop()}") from None
            finally:
                log = icinga.stop()
            server.stop()
        results = {}
        for record in read_netstrings(state_file.read_bytes()):
            entry = json.loads(record)
            if entry.get("type") == "Service":
                results[entry["name"]] = entry["update"]["last_check_result"]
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


def read_netstrings(data):
    """The records of Icinga 2's state file: length:payload, repeated."""
    while data:
        length, _, rest = data.partition(b":")
        size = int(length)
        yield rest[:size]
        data = rest[size + 1:]


class AddedRoot(unittest.TestCase):
    """An authorizer whose root the distribution's store lacks, added as the README says."""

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
                         (2, "curl: SSL peer certificate or SSH remote key was not OK\n"))
        self.assertEqual(added_root[0], 0, added_root)
        self.assertRegex(added_root[1], OK_LINE)


class Zabbix(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # What the UserParameter files tell the administrator to do, done literally.
        for check in ("check_nfe_status", "check_nfe_certificate"):
            shutil.copy(DOC / "zabbix" / f"{check}.conf", "/etc/zabbix/zabbix_agentd.conf.d/")
        nfe = Path("/etc/zabbix/nfe")
        nfe.mkdir(mode=0o750)
        shutil.chown(nfe, group="zabbix")
        for name, content in (("empresa.p12", (FIXTURES / "client.p12").read_bytes()),
                              ("password", PASSWORD.encode())):
            (nfe / name).write_bytes(content)
            (nfe / name).chmod(0o640)
            shutil.chown(nfe / name, group="zabbix")

    def agent_item(self, key):
        """The value the agent gets for key, run as the agent's user with its stock config."""
        result = run("runuser", "-u", "zabbix", "--", "zabbix_agentd",
                     "-c", "/etc/zabbix/zabbix_agentd.conf", "-t", key)
        match = re.fullmatch(re.escape(key) + r"\s+\[t\|(.*)\]\n", result.stdout, re.S)
        self.assertIsNotNone(match, result.stdout + result.stderr)
        return match[1]

    def template(self, name):
        """The named template of the export: its master item and its dependent items."""
        export = json.loads((DOC / "zabbix" / "nfe_status_template.json").read_text())
        self.assertEqual(export["zabbix_export"]["version"], "6.0")
        (template,) = [t for t in export["zabbix_export"]["templates"] if t["template"] == name]
        items = {item["key"]: item for item in template["items"]}
        (master,) = [item for item in items.values() if "master_item" not in item]
        del items[master["key"]]
        return master, items

    def dependent_values(self, master, items, value):
        """Each dependent item's value after the template's preprocessing of the master's
        value, or None when it discards the value; by key without parameters."""
        out = {}
        for key, item in items.items():
            self.assertEqual(item["master_item"]["key"], master["key"])
            (step,) = item["preprocessing"]
            pattern, output = step["parameters"]
            match = re.search(pattern, value)
            if match is None:
                self.assertEqual(step.get("error_handler"), "DISCARD_VALUE", key)
                out[key.split("[")[0]] = None
            else:
                out[key.split("[")[0]] = match.expand(output)
        return out

    def watched_items(self, name, master, items):
        """The items the template's triggers watch, all of them its own."""
        expressions = [t["expression"] for item in [master, *items.values()]
                       for t in item.get("triggers", [])]
        self.assertTrue(all(f"/{name}/" in e for e in expressions))
        # An item key is a name and, in brackets, its parameters (commas included).
        return {re.search(r"/[^/]+/([^,)\[]+(\[[^\]]*\])?)", e)[1] for e in expressions}

    def test_user_parameter_and_template_give_state_line_and_times(self):
        with authorizer():
            values = {uf: self.agent_item(f"nfe.status[{uf}]") for uf in (OK_UF, PAUSED_UF)}
        name = "NF-e status by Zabbix agent active"
        master, items = self.template(name)
        self.assertEqual(master["key"], "nfe.status[{$NFE.UF}]")
        self.assertEqual(master["delay"], "5m")
        ok, paused = (self.dependent_values(master, items, values[uf])
                      for uf in (OK_UF, PAUSED_UF))
        self.assertEqual(ok["nfe.status.state"], "0")
        self.assertRegex(ok["nfe.status.line"], OK_LINE)
        self.assertGreater(float(ok["nfe.status.time"]), 0)
        self.assertEqual(ok["nfe.status.tmed"], str(mock.TMED))
        self.assertEqual(paused, {"nfe.status.state": "2", "nfe.status.line": PAUSED_LINE,
                                  "nfe.status.time": None, "nfe.status.tmed": None})
        # The triggers watch the template's own items: not OK, no data, slow.
        self.assertEqual(self.watched_items(name, master, items),
                         {"nfe.status[{$NFE.UF}]", "nfe.status.state[{$NFE.UF}]",
                          "nfe.status.time[{$NFE.UF}]"})

    def test_certificate_user_parameter_and_template_give_state_line_and_days(self):
        name = "NF-e certificate by Zabbix agent active"
        master, items = self.template(name)
        self.assertEqual(master["key"], "nfe.certificate[{$NFE.CERT.WARNING},{$NFE.CERT.CRITICAL}]")
        self.assertEqual(master["delay"], "12h")
        for word, (status, warning, critical) in CERTIFICATE_CASES.items():
            value = self.agent_item(f"nfe.certificate[{warning},{critical}]")
            got = self.dependent_values(master, items, value)
            self.assertEqual(got["nfe.certificate.state"], str(status), value)
            self.assertRegex(got["nfe.certificate.line"], certificate_line(word))
            self.assertRegex(got["nfe.certificate.days"], f"^{CERTIFICATE_DAYS}$")
        # Without a judgement: the state and the reason, no days.
        value = self.agent_item("nfe.certificate[7,20]")
        self.assertEqual(self.dependent_values(master, items, value),
                         {"nfe.certificate.state": "3",
                          "nfe.certificate.line": "UNKNOWN - -warning (7) não pode ser menor que "
                                                  "-critical (20)",
                          "nfe.certificate.days": None})
        # No data, and each of WARNING, CRITICAL and UNKNOWN on the state.
        self.assertEqual(self.watched_items(name, master, items),
                         {master["key"], "nfe.certificate.state"})
        states = sorted(t["expression"].rsplit(")", 1)[1]
                        for t in items["nfe.certificate.state"]["triggers"])
        self.assertEqual(states, ["=1", "=2", ">=3"])


# --- outside and inside the namespace -------------------------------------------------------


def main(argv):
    global SETTINGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to package")
    parser.add_argument("--settings")
    parser.add_argument("--package", help=argparse.SUPPRESS)  # set when re-entered
    parser.add_argument("tests", nargs="*")
    options = parser.parse_args(argv[1:])
    SETTINGS = harness.read_settings(options.settings)
    installed.enter_with_package(argv, options.build, ("nagios4", "icinga2", "zabbix_agentd"))
    installed.prepare_namespace(Path(options.package), FIXTURES, SETTINGS, PASSWORD)
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = (loader.loadTestsFromNames(options.tests, module) if options.tests
             else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
