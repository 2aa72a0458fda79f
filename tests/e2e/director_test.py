#!/usr/bin/env python3
"""The package's Icinga Director basket in Debian's Director, deployed to a running Icinga 2.

In one private namespace over copy-on-write layers, as in engines_test.py: PostgreSQL for
Director's database, an Icinga 2 master with an API user for Director, Director (the Icinga Web
2 module, through icingacli) set up and kickstarted from it. Then the commands of
docs/engines.md's Director section, run as written: the basket restored, the apply rules and a
host made, the configuration deployed. Icinga 2 must then run both checks.

  director_test.py --build BUILD_DIR [--settings settings.h]
"""

import argparse
import json
import secrets
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import engines  # noqa: E402
import harness  # noqa: E402
from engines import (  # noqa: E402
    DOC, OK_LINE, OK_UF, PAUSED_LINE, PAUSED_UF, Daemon, certificate_line, documented_script,
    run, wait_for, write_password_file)

FIXTURES = Path("/tmp/e2e-fixtures")
WORK = Path("/tmp/e2e-director")
PAGE = DOC / "engines.md"
SETTINGS = None
MASTER = "director-master"
API_PASSWORD = secrets.token_hex(16)
HOST = "invoicing1.example.com"
# The states of the page's host.
STATES = ("SP", "RS", "MG")
ICINGAWEB = Path("/etc/icingaweb2")


def start_postgresql():
    (bin_dir,) = sorted(Path("/usr/lib/postgresql").glob("*/bin"))[-1:]
    data = WORK / "pgdata"
    data.mkdir(parents=True)
    shutil.chown(data, "postgres", "postgres")
    Path("/run/postgresql").mkdir(exist_ok=True)
    shutil.chown("/run/postgresql", "postgres", "postgres")
    run("runuser", "-u", "postgres", "--", bin_dir / "initdb", "-D", data, "-A", "trust",
        "-U", "postgres", "--no-sync")
    server = Daemon("setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                    str(bin_dir / "postgres"), "-D", str(data), "-c", "listen_addresses=",
                    "-c", "fsync=off", stop_signal=signal.SIGINT, log=WORK / "postgresql.log")
    wait_for(lambda: run("runuser", "-u", "postgres", "--", bin_dir / "pg_isready",
                         check=False).returncode == 0, 30, "PostgreSQL", server)
    psql = ["runuser", "-u", "postgres", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1"]
    run(*psql, "-c", "create role director login")
    run(*psql, "-c", "create database director owner director encoding 'UTF8' "
        "template template0")
    return server


def start_icinga():
    """A master with an API user for Director, as Director's documentation asks for."""
    # Director reaches the master by its endpoint's name: the namespace's own hosts file.
    with open("/etc/hosts", "a") as hosts:
        hosts.write(f"127.0.0.1 {MASTER}\n")
    run("find", "/etc/icinga2", "-type", "f", "-exec", "touch", "{}", "+")
    run("icinga2", "node", "setup", "--master", "--cn", MASTER, "--disable-confd")
    Path("/etc/icinga2/zones.d/master").mkdir(parents=True, exist_ok=True)
    Path("/etc/icinga2/zones.d/master/director-api.conf").write_text(f"""
object ApiUser "director" {{
  password = "{API_PASSWORD}"
  permissions = [ "*" ]
}}
""")
    run("icinga2", "daemon", "-C")
    run("install", "-d", "-m", "0750", "-o", "nagios", "-g", "nagios", "/run/icinga2",
        "/run/icinga2/cmd")
    daemon = Daemon("icinga2", "daemon", stop_signal=signal.SIGINT, log=WORK / "icinga2.log")
    wait_for(api_up, 60, "Icinga 2's API", daemon)
    return daemon


def api(path, method="GET", body=None, **query):
    command = ["curl", "-s", "-k", "-u", f"director:{API_PASSWORD}", "-H",
               "Accept: application/json", f"https://127.0.0.1:5665/v1{path}"]
    if body is not None:
        command += ["-X", method, "-d", body]
    if query:
        command += ["-G"]
        for key, value in query.items():
            command += ["--data-urlencode", f"{key}={value}"]
    return subprocess.run(command, capture_output=True, text=True)


def api_up():
    return '"results"' in api("/status/IcingaApplication").stdout


def set_up_director():
    """Director's database resource, the module and its dependencies enabled, its schema, and
    the kickstart from the master: the part that Director's own documentation covers."""
    ICINGAWEB.mkdir(exist_ok=True)
    (ICINGAWEB / "resources.ini").write_text("""[director_db]
type = "db"
db = "pgsql"
host = "/run/postgresql"
dbname = "director"
username = "director"
password = ""
charset = "utf8"
""")
    module = ICINGAWEB / "modules" / "director"
    module.mkdir(parents=True, exist_ok=True)
    (module / "config.ini").write_text('[db]\nresource = "director_db"\n')
    (module / "kickstart.ini").write_text(f"""[config]
endpoint = "{MASTER}"
host = "127.0.0.1"
port = "5665"
username = "director"
password = "{API_PASSWORD}"
""")
    for name in ("incubator", "reactbundle", "director"):
        run("icingacli", "module", "enable", name)
    run("icingacli", "director", "migration", "run")
    run("icingacli", "director", "kickstart", "run")


def run_documented(name):
    return run("bash", "-c", documented_script(PAGE, name))


def services():
    """The host's services by name with their last check result, once every one has one."""
    answer = api("/objects/services", filter=f'host.name=="{HOST}"', attrs="last_check_result")
    try:
        results = json.loads(answer.stdout)["results"]
    except (ValueError, KeyError):
        return None
    found = {r["name"].split("!", 1)[1]: r["attrs"]["last_check_result"] for r in results}
    return found if found and all(found.values()) else None


class Director(unittest.TestCase):
    def test_basket_deploys_and_both_checks_run(self):
        WORK.mkdir(parents=True, exist_ok=True)
        write_password_file(Path("/etc/icinga2/nfe/password"), "nagios")
        run("install", "-m", "0640", "-o", "root", "-g", "nagios", FIXTURES / "client.p12",
            "/etc/icinga2/nfe/empresa.p12")
        daemons = {}
        mock = harness.MockAuthorizer(FIXTURES, "ok", by_host={
            SETTINGS.hosts[PAUSED_UF]: "paused"})
        try:
            daemons["postgresql"] = start_postgresql()
            daemons["icinga2"] = start_icinga()
            set_up_director()
            run_documented("director-basket")
            run_documented("director-host")
            expected = {f"nfe-status-{uf}" for uf in STATES} | {"nfe-certificate"}

            def checked():
                found = services()
                if found and set(found) >= expected:
                    return found
                # Run them now rather than at their first interval.
                api("/actions/reschedule-check", "POST",
                    '{ "type": "Service", "force": true, "filter": "match(\\"nfe-*\\", '
                    'service.name)" }')
                return None

            try:
                results = wait_for(checked, 120, "both checks' results from the deployed "
                                   "configuration", *daemons.values(), interval=2)
            except AssertionError:
                print(run("icingacli", "director", "config", "deployments", check=False).stdout,
                      api("/objects/services", attrs="last_check_result"),
                      api("/objects/hosts", attrs="name").stdout,
                      run("sh", "-c", "for f in $(find /var/lib/icinga2/api/packages/director "
                          "-name '*.conf' -o -name startup.log); do echo \"== $f\"; cat $f; done",
                          check=False).stdout[-8000:],
                      (WORK / "icinga2.log").read_text()[-1500:], file=sys.stderr)
                raise
            deployed = run("icingacli", "director", "config", "deploy").stdout
        finally:
            mock.stop()
            outputs = {name: daemon.stop() for name, daemon in daemons.items()}
        self.assertEqual(set(results), expected, outputs.get("icinga2", "")[-3000:])
        ok = results[f"nfe-status-{OK_UF}"]
        self.assertEqual(ok["state"], 0, ok)
        self.assertRegex(ok["output"], OK_LINE)
        paused = results[f"nfe-status-{PAUSED_UF}"]
        self.assertEqual((paused["state"], paused["output"]), (2, PAUSED_LINE), paused)
        certificate = results["nfe-certificate"]
        # The basket's 30 days: WARNING with the fixtures' 29 days left.
        self.assertEqual(certificate["state"], 1, certificate)
        self.assertRegex(certificate["output"], certificate_line("WARNING"))
        # The deployed configuration is what Director has: nothing left to deploy.
        self.assertIn("Config matches last deployed one", deployed)


def main(argv):
    global SETTINGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to package")
    parser.add_argument("--settings")
    parser.add_argument("--package", help=argparse.SUPPRESS)  # set when re-entered
    parser.add_argument("tests", nargs="*")
    options = parser.parse_args(argv[1:])
    SETTINGS = harness.read_settings(options.settings)
    engines.enter_with_package(argv, options.build, ("icinga2", "icingacli", "curl"))
    engines.prepare_namespace(Path(options.package), FIXTURES, SETTINGS, engines.PASSWORD)
    return engines.run_tests(sys.modules[__name__], options.tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
