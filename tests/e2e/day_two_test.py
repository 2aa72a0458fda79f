#!/usr/bin/env python3
"""An operator's day two, as docs/engines.md tells it: the container renewed in every engine's
copy under a running Nagios with no failed check, then the engines' set-ups undone and the
package purged in the page's order, after which Nagios and Icinga 2 still validate their
configuration.

The package is installed with dpkg over private layers of /etc, /usr and /var, Nagios, Icinga 2
and Zabbix agent 2 set up by the page's own blocks, as the engine tests do.

  day_two_test.py --build BUILD_DIR [--settings BUILD_DIR/generated/settings.json] [tests]
"""

import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import engines  # noqa: E402
import harness  # noqa: E402
from engines import (  # noqa: E402
    DOC, OK_LINE, PACKAGE, PASSWORD, documented, documented_script, run)

FIXTURES = Path("/tmp/e2e-fixtures")
PAGE = DOC / "engines.md"
WORK = Path("/tmp/e2e-day-two")
SETTINGS = None
# The renewed certificate's days, clear of the old one's harness.VALID_DAYS.
NEW_DAYS = 400
NEW_PASSWORD = "n0vo 'senha' $x"


def page_block(name, typed="", cwd=WORK):
    """A block of the page as written (the engines' reloads are the test's to do); its
    output."""
    script = documented_script(PAGE, name, services=["nagios4", "icinga2", "zabbix-agent2",
                                                     "zabbix-agent"])
    result = subprocess.run(["bash", "-c", script], cwd=cwd, input=typed, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise AssertionError(f"the page's block '{name}' failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def set_up_engines():
    """The page's Nagios, Icinga 2 and Zabbix agent 2 set-ups, as written, from a directory
    holding the container, the password typed."""
    WORK.mkdir(parents=True, exist_ok=True)
    shutil.copy(FIXTURES / "client.p12", WORK / "empresa.p12")
    page_block("nagios-container", PASSWORD + "\n")
    with open("/etc/nagios4/resource.cfg", "a") as resource:
        resource.write(documented(PAGE, "/etc/nagios4/resource.cfg") + "\n")
    page_block("nagios-services")
    page_block("icinga2-services", PASSWORD + "\n")
    page_block("zabbix-agent", PASSWORD + "\n")


def new_container():
    """novo.p12 in WORK: the taxpayer's new certificate of NEW_DAYS days from the same
    authority, in a modern container (OpenSSL's default) under a password of its own."""
    harness.issue(FIXTURES, "novo", "client-ca", harness.CLIENT_SUBJECT, [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=clientAuth",
    ], key="rsa", days=NEW_DAYS)
    harness.openssl("pkcs12", "-export", "-in", "novo.pem", "-inkey", "novo.key", "-certfile",
                    "client-ca.pem", "-out", str(WORK / "novo.p12"),
                    "-passout", f"pass:{NEW_PASSWORD}", cwd=FIXTURES)


class NagiosWatch(threading.Thread):
    """Every check result Nagios records in its status file while it runs, by service: the
    (last_check, state, output) seen, in order."""

    def __init__(self, status_file):
        super().__init__(daemon=True)
        self.status_file = status_file
        self.stopping = threading.Event()
        self.seen = {}

    def run(self):
        while not self.stopping.is_set():
            for name, service in (engines.nagios_services(self.status_file, ()) or {}).items():
                result = (service["last_check"], service["current_state"],
                          service["plugin_output"])
                if result not in self.seen.setdefault(name, []):
                    self.seen[name].append(result)
            time.sleep(0.1)

    def stop(self):
        self.stopping.set()
        self.join()


def nagios_every_second():
    """A Nagios of its own, with the paths the page put in resource.cfg and the package's
    commands, checking SP and the certificate every second."""
    work = WORK / "nagios"
    work.mkdir(parents=True, exist_ok=True)
    (work / "objects.cfg").write_text("""
define host {
    use                     generic-host
    host_name               sefaz
    address                 127.0.0.1
    max_check_attempts      1
    contact_groups          admins
}
define service {
    use                     generic-service
    host_name               sefaz
    service_description     status
    check_command           check_nfe_status!SP
    check_interval          1
    retry_interval          1
}
define service {
    use                     generic-service
    host_name               sefaz
    service_description     certificate
    check_command           check_nfe_certificate!30!7
    check_interval          1
    retry_interval          1
}
""")
    paths = "".join(line + "\n" for line in Path("/etc/nagios4/resource.cfg").read_text()
                    .splitlines() if re.match(r"\$USER1[01]\$=", line))
    return engines.nagios_config(work, [work / "objects.cfg"], paths), work / "status.dat"


class DayTwo(unittest.TestCase):
    """In name order: the renewal, then the uninstallation."""

    def test_renewal_under_a_running_nagios_loses_no_check(self):
        new_container()
        config, status_file = nagios_every_second()
        with harness.MockAuthorizer(FIXTURES, "ok"):
            nagios = engines.Daemon("nagios4", str(config))
            watch = NagiosWatch(status_file)
            watch.start()
            try:
                engines.wait_for(lambda: len(watch.seen.get("certificate", [])) >= 2, 30,
                                 "the old certificate's checks", nagios)
                renewed = page_block("renew", NEW_PASSWORD + "\n")
                swapped = time.time()
                engines.wait_for(lambda: any(int(c) > swapped + 1 and f"faltam {NEW_DAYS} " in o
                                             for c, _, o in watch.seen["certificate"][-1:]),
                                 30, "the new certificate's checks", nagios)
                engines.wait_for(lambda: int(watch.seen["status"][-1][0]) > swapped + 1, 30,
                                 "a status check with the new container", nagios)
            finally:
                watch.stop()
                output = nagios.stop()
        # The page's loop renewed every engine's copy, each tried first.
        self.assertEqual(len(re.findall(rf"(?m)^OK - .*\(faltam {NEW_DAYS} dias\)", renewed)),
                         3, renewed)
        for directory, group in (("/etc/nagios4/nfe", "nagios"), ("/etc/icinga2/nfe", "nagios"),
                                 ("/etc/zabbix/nfe", "zabbix")):
            container = Path(directory) / "empresa.p12"
            self.assertEqual((container.stat().st_mode & 0o777, container.group()),
                             (0o640, group), directory)
            self.assertEqual(sorted(p.name for p in Path(directory).iterdir()),
                             ["empresa.p12", "password"])
        self.assertEqual(sorted(p.name for p in WORK.glob("novo*")), ["novo.p12"])
        # Every result across the swap: OK for the status, the old certificate's WARNING (29
        # days) or the new one's OK, never a failure.
        certificate = watch.seen["certificate"]
        kinds = {("1", harness.VALID_DAYS), ("0", NEW_DAYS)}
        self.assertEqual({(s, int(re.search(r"faltam (\d+) dias", o)[1])) if "faltam" in o
                          else (s, o) for _, s, o in certificate}, kinds, (certificate, output))
        self.assertEqual([(s, o) for _, s, o in watch.seen["status"]
                          if s != "0" or not OK_LINE.match(o)], [], output)
        print(f"across the swap: {len(certificate)} certificate and "
              f"{len(watch.seen['status'])} status results, none failed", flush=True)

    def test_uninstall_in_the_page_order_leaves_both_engines_valid(self):
        page_block("uninstall-engines")
        page_block("uninstall-package")
        self.assertNotEqual(run("dpkg-query", "-W", "-f=${Status}", PACKAGE,
                                check=False).stdout, "install ok installed")
        nagios = run("nagios4", "-v", "/etc/nagios4/nagios.cfg", check=False)
        self.assertRegex(nagios.stdout, r"Total Warnings:\s+0\nTotal Errors:\s+0", nagios.stdout)
        icinga = run("icinga2", "daemon", "-C", check=False)
        self.assertEqual(icinga.returncode, 0, icinga.stdout + icinga.stderr)
        left = [str(p) for pattern in ("/etc/nagios-plugins/config/check_nfe_*",
                                       "/etc/*/nfe", "/etc/nagios4/conf.d/nfe-*",
                                       "/etc/icinga2/conf.d/nfe-*",
                                       "/etc/zabbix/zabbix_agent2.d/check_nfe_*",
                                       "/usr/share/icinga2/include/plugins-contrib.d/*nfe*",
                                       "/usr/lib/nagios/plugins/check_nfe_*")
                for p in Path("/").glob(pattern.lstrip("/"))]
        self.assertEqual(left, [])
        self.assertNotIn("/etc/nagios4/nfe", Path("/etc/nagios4/resource.cfg").read_text())


def main(argv):
    global SETTINGS
    options = engines.packaged_options(argv, __doc__)
    SETTINGS = harness.read_settings(options.settings)
    engines.enter_with_package(argv, options.build, ("nagios4", "icinga2", "zabbix_agent2",
                                                     "openssl"))
    engines.prepare_namespace(Path(options.package), FIXTURES, SETTINGS, PASSWORD)
    set_up_engines()
    return engines.run_tests(sys.modules[__name__], options.tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
