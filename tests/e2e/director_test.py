#!/usr/bin/env python3
"""The package's Icinga Director basket in Debian's Director, deployed to a running Icinga 2
master, with an agent on an invoicing machine joined to it.

Two machines of their own (nodes.py): the master, with PostgreSQL for Director's database,
Icinga 2 with an API user for Director, and Director (the Icinga Web 2 module, through
icingacli) set up and kickstarted from it; and the invoicing machine, which keeps its container.
Then the commands of docs/engines.md's Director section, run as written: the basket restored,
the apply rules and the host whose container is on the master, deployed; the agent's rules and
host, deployed, and the agent joined with the master's ticket by docs/distributed.md's blocks.
The master's API must then show both checks of each host, run where its container is.

  director_test.py --build BUILD_DIR [--settings settings.json]
"""

import secrets
import signal
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import engines  # noqa: E402
import nodes  # noqa: E402
from engines import (  # noqa: E402
    DOC, OK_LINE, OK_UF, PAUSED_LINE, PAUSED_UF, certificate_line, wait_for,
    write_password_file)
from icinga_nodes import (  # noqa: E402
    MasterApi, icinga_daemon, join_as_documented, keep_container_as_documented,
    prepare_icinga, run_documented, settled)

OPTIONS = None
PAGE = DOC / "engines.md"
MASTER, AGENT = "master.example.com", "invoicing1.example.com"
# The page's host whose container is on the master, and the states of both hosts.
LOCAL_HOST = "sefaz"
STATES = ("SP", "RS", "MG")
# The page's further services of SP on the first host, and the options each hands the check.
FURTHER = {"nfe-status-SP-nfce": ["-modelo", "65"], "nfe-status-SP-svc": ["-contingencia"],
           "nfe-status-SP-homologation": ["-ambiente", "homologacao"]}
API_USER, API_PASSWORD = "director", secrets.token_hex(16)
# On the master.
WORK = Path("/tmp/e2e-director")
ICINGAWEB = Path("/etc/icingaweb2")
STAGES = Path("/var/lib/icinga2/api/packages/director")


def start_postgresql(master):
    (bin_dir,) = sorted(Path("/usr/lib/postgresql").glob("*/bin"))[-1:]
    data = WORK / "pgdata"
    master.run("install", "-d", "-o", "postgres", "-g", "postgres", data, "/run/postgresql")
    master.run("runuser", "-u", "postgres", "--", bin_dir / "initdb", "-D", data, "-A", "trust",
               "-U", "postgres", "--no-sync")
    server = master.daemon("setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups",
                           bin_dir / "postgres", "-D", data, "-c", "listen_addresses=",
                           "-c", "fsync=off", stop_signal=signal.SIGINT,
                           log=master.path(WORK / "postgresql.log"))
    wait_for(lambda: master.run("runuser", "-u", "postgres", "--", bin_dir / "pg_isready",
                                check=False).returncode == 0, 30, "PostgreSQL", server)
    psql = ["runuser", "-u", "postgres", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1"]
    master.run(*psql, "-c", "create role director login")
    master.run(*psql, "-c", "create database director owner director encoding 'UTF8' "
               "template template0")
    return server


def start_icinga(master):
    """A master with an API user for Director, as Director's documentation asks for; the API's
    client for the test, once it answers."""
    master.run("icinga2", "node", "setup", "--master", "--cn", MASTER, "--disable-confd")
    users = master.path("/etc/icinga2/zones.d/master/director-api.conf")
    users.parent.mkdir(parents=True, exist_ok=True)
    users.write_text(f"""
object ApiUser "{API_USER}" {{
  password = "{API_PASSWORD}"
  permissions = [ "*" ]
}}
""")
    master.run("icinga2", "daemon", "-C")
    daemon = icinga_daemon(master, log=master.path(WORK / "icinga2.log"))
    api = MasterApi(master, API_USER, API_PASSWORD)
    wait_for(api.up, 60, "Icinga 2's API", daemon)
    return daemon, api


def set_up_director(master):
    """Director's database resource, the module and its dependencies enabled, its schema, and
    the kickstart from the master: the part that Director's own documentation covers."""
    module = master.path(ICINGAWEB / "modules" / "director")
    module.mkdir(parents=True, exist_ok=True)
    master.path(ICINGAWEB / "resources.ini").write_text("""[director_db]
type = "db"
db = "pgsql"
host = "/run/postgresql"
dbname = "director"
username = "director"
password = ""
charset = "utf8"
""")
    (module / "config.ini").write_text('[db]\nresource = "director_db"\n')
    (module / "kickstart.ini").write_text(f"""[config]
endpoint = "{MASTER}"
host = "127.0.0.1"
port = "5665"
username = "{API_USER}"
password = "{API_PASSWORD}"
""")
    for name in ("incubator", "reactbundle", "director"):
        master.run("icingacli", "module", "enable", name)
    master.run("icingacli", "director", "migration", "run")
    master.run("icingacli", "director", "kickstart", "run")


def run_page(master, name):
    """A block of this page, as written, on the master, where Director runs."""
    return run_documented(master, name, page=PAGE)


def results(api, host, further=()):
    """The host's NF-e services by name with their last result (the further ones too), once
    every one has a result from where it runs; else None, with the checks run now rather than
    at their interval."""
    expected = {f"nfe-status-{uf}" for uf in STATES} | {"nfe-certificate"} | set(further)
    try:
        found = {name.split("!", 1)[1]: result for name, result in api.services().items()
                 if name.startswith(f"{host}!")}
        if set(found) == expected and all(map(settled, found.values())):
            return found
        if found:
            api.force_checks()
    except OSError:
        pass  # the master restarting with a deployed configuration
    return None


def host_up(api, name):
    """The host's check result once it is UP; else None, with its check run now."""
    result = api.host(name)
    if result and result["state"] == 0:
        return result
    api.force_host_check(name)
    return None


def new_stage_status(master, before):
    """The status and startup.log of the configuration stage made since before, once Icinga 2
    has checked it."""
    for stage in set(master.path(STAGES).iterdir()) - before:
        if (stage / "status").exists() and (stage / "startup.log").exists():
            return (stage / "status").read_text().strip(), (stage / "startup.log").read_text()
    return None


def diagnosis(master):
    """What Director deployed and what Icinga 2 said of it, for a failed wait."""
    logs = [f"== {log}\n{log.read_text()[-3000:]}"
            for log in sorted(master.path(STAGES).glob("*/startup.log"))]
    return "\n".join([*logs, master.path(WORK / "icinga2.log").read_text()[-3000:]])


class Director(unittest.TestCase):
    def test_basket_deploys_both_checks_on_the_master_and_on_an_agent(self):
        m = nodes.start_nodes([MASTER, AGENT], OPTIONS.package, OPTIONS.settings)
        master, agent = m[MASTER], m[AGENT]
        daemons = {}
        try:
            prepare_icinga(m)
            master.run("install", "-d", WORK)
            # The page's first host has its container on the master; the agent keeps its own,
            # by distributed.md's block.
            write_password_file(master.path("/etc/icinga2/nfe/password"), "nagios")
            master.run("install", "-m", "0640", "-o", "root", "-g", "nagios",
                       nodes.FIXTURES / "client.p12", "/etc/icinga2/nfe/empresa.p12")
            keep_container_as_documented(agent)
            with nodes.authorizer(OPTIONS.settings):
                daemons["postgresql"] = start_postgresql(master)
                daemons[MASTER], api = start_icinga(master)
                set_up_director(master)
                run_page(master, "director-basket")
                run_page(master, "director-host")
                run_page(master, "director-services")
                try:
                    local = wait_for(lambda: results(api, LOCAL_HOST, FURTHER), 90,
                                     f"{LOCAL_HOST}'s results", daemons[MASTER], interval=2)
                    run_page(master, "director-agent")
                    ticket = run_page(master, "director-ticket").stdout.strip()
                    join_as_documented(agent, master, ticket)
                    daemons[AGENT] = icinga_daemon(agent)
                    remote = wait_for(lambda: results(api, AGENT), 90, f"{AGENT}'s results",
                                      daemons[MASTER], daemons[AGENT], interval=2)
                except AssertionError:
                    print(diagnosis(master), file=sys.stderr)
                    raise
                host = wait_for(lambda: host_up(api, AGENT), 30, "the agent's host UP",
                                daemons[MASTER])
                (endpoint,) = api.call(f"/objects/endpoints/{AGENT}?attrs=host")
                (zone,) = api.call(f"/objects/zones/{AGENT}?attrs=parent&attrs=endpoints")
                unchanged = master.run("icingacli", "director", "config", "deploy").stdout
                # Run on agent in the basket's template as well: the host on the master gets a
                # command_endpoint that names no endpoint, and Icinga refuses the stage.
                master.run("icingacli", "director", "service", "set", "nfe-status-template",
                           "--use_agent", "y")
                before = set(master.path(STAGES).iterdir())
                refused = master.run("icingacli", "director", "config", "deploy").stdout
                status, startup = wait_for(lambda: new_stage_status(master, before), 60,
                                           "Icinga 2's verdict on the stage", daemons[MASTER])
                (kept,) = api.call(f"/objects/services/{LOCAL_HOST}!nfe-status-{OK_UF}"
                                   "?attrs=command_endpoint")
        finally:
            outputs = nodes.stop_all(daemons, m)
        for name, services, source in ((LOCAL_HOST, local, MASTER), (AGENT, remote, AGENT)):
            with self.subTest(host=name):
                ok = services[f"nfe-status-{OK_UF}"]
                self.assertEqual((ok["state"], ok["check_source"]), (0, source),
                                 (ok, outputs.get(source, "")[-3000:]))
                self.assertRegex(ok["output"], OK_LINE)
                paused = services[f"nfe-status-{PAUSED_UF}"]
                self.assertEqual((paused["state"], paused["output"], paused["check_source"]),
                                 (2, PAUSED_LINE, source), paused)
                certificate = services["nfe-certificate"]
                # The basket's 30 days: WARNING with the fixtures' 29 days left.
                self.assertEqual((certificate["state"], certificate["check_source"]),
                                 (1, source), certificate)
                self.assertRegex(certificate["output"], certificate_line("WARNING"))
        # The further services' fields reach the check as its options, and each answers.
        for name, options in FURTHER.items():
            with self.subTest(service=name):
                result = local[name]
                self.assertEqual((result["state"], result["check_source"]), (0, MASTER), result)
                self.assertRegex(result["output"], OK_LINE)
                self.assertEqual([a for a in result["command"] if a in (
                    "-modelo", "65", "-ambiente", "homologacao", "-contingencia")], options)
        # The agent's host (UP: its cluster-zone check), endpoint and zone as Director rendered
        # them from the template.
        self.assertEqual(host["check_source"], MASTER, host)
        self.assertEqual(endpoint["attrs"]["host"], AGENT)
        self.assertEqual(zone["attrs"], {"parent": "master", "endpoints": [AGENT]})
        # The deployed configuration is what Director has: nothing left to deploy.
        self.assertIn("Config matches last deployed one", unchanged)
        # The page's account of Run on agent where there is no agent.
        self.assertIn("has been deployed", refused)
        self.assertEqual(status, "1", startup)
        self.assertIn(f"Attribute 'command_endpoint': Object '{LOCAL_HOST}' of type 'Endpoint' "
                      "does not exist.", startup)
        self.assertEqual(kept["attrs"]["command_endpoint"], "", kept)


def main(argv):
    global OPTIONS
    OPTIONS = engines.packaged_options(argv, __doc__)
    engines.enter_with_package(argv, OPTIONS.build, ("icinga2", "icingacli", "nsenter"))
    nodes.prepare_lan(OPTIONS.package, OPTIONS.settings)
    return engines.run_tests(sys.modules[__name__], OPTIONS.tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
