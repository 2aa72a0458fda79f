#!/usr/bin/env python3
"""The package on machines of its own, run through the engines' own distribution: Icinga 2's
master, satellite and agents, and Nagios with NRPE, all from Debian's packages.

Each machine is a namespace of its own with the package installed from the build's .deb (see
nodes.py); the machines reach each other and the mock authorizer over a bridge. The set-up uses
only the engines' own tooling and the files the package ships; the test reads the results from
the engine's own record: the Icinga 2 master's API, Nagios's status.dat.

  distributed_test.py --build BUILD_DIR [--settings settings.json] TestClass[.test_method] ...
"""

import argparse
import json
import re
import secrets
import shutil
import sys
import time
import unittest
import urllib.error
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import engines  # noqa: E402
import nodes  # noqa: E402
from engines import (  # noqa: E402
    DOC, OK_LINE, OK_UF, PASSWORD, PAUSED_LINE, PAUSED_UF, PERFDATA, PLUGIN_DIR,
    certificate_line, certificate_perfdata, documented, files_holding_the_password,
    nagios_config, nagios_services, wait_for)
from icinga_nodes import (  # noqa: E402
    PAGE, MasterApi, icinga_daemon, join_as_documented, keep_container_as_documented,
    prepare_icinga, run_documented, settled)
from nodes import FIXTURES, stop_all  # noqa: E402

OPTIONS = None
# The certificate thresholds of the shipped examples: WARNING with the fixtures' 29 days left.
EXAMPLE_THRESHOLDS = (30, 7)


def authorizer(**scenarios):
    return nodes.authorizer(OPTIONS.settings, **scenarios)


def machines(*names):
    return nodes.start_nodes(names, OPTIONS.package, OPTIONS.settings)


def assert_certificate(test, state, output, perfdata):
    test.assertEqual(state, 1, output)
    test.assertRegex(output, certificate_line("WARNING"))
    test.assertRegex(perfdata, certificate_perfdata(*EXAMPLE_THRESHOLDS))


# --- Nagios with NRPE ----------------------------------------------------------------------


class NagiosNrpe(unittest.TestCase):
    WORK = Path("/tmp/e2e-nagios")

    def test_nagios_runs_the_checks_on_the_invoicing_machine_through_nrpe(self):
        m = machines("nagios.example.com", "invoicing1.example.com")
        nagios, invoicing = m["nagios.example.com"], m["invoicing1.example.com"]
        daemons = {}
        try:
            # The invoicing machine by the page's block, run where the container is, the
            # password typed: the commands in nrpe.d, the container and its password file kept
            # there, the Nagios server allowed in.
            shutil.copy(FIXTURES / "client.p12", invoicing.path("/root/empresa.p12"))
            run_documented(invoicing, "nrpe-invoicing", typed=PASSWORD, directory="/root",
                           services=["nagios-nrpe-server"],
                           **{"NAGIOS-SERVER-ADDRESS": nagios.address})
            # What Debian's unit does before it starts the daemon.
            invoicing.run("install", "-d", "-o", "nagios", "-g", "nagios", "/run/nagios")
            daemons["nrpe"] = invoicing.daemon("nrpe", "-c", "/etc/nagios/nrpe.cfg", "-f")
            # The Nagios server by the page's block: the shipped services, whose machine names
            # are the example's, checked with Debian's own configuration. Nagios then runs
            # them from where the block put them, with the test's fast schedule.
            run_documented(nagios, "nrpe-nagios", services=["nagios4"])
            config = nagios_config(self.WORK, ["/etc/nagios4/conf.d/nfe-nrpe.cfg"],
                                   outside=nagios.path(self.WORK))
            nagios.run("nagios4", "-v", config)
            with authorizer():
                daemons["nagios"] = nagios.daemon("nagios4", config)
                services = wait_for(
                    lambda: nagios_services(nagios.path(self.WORK / "status.dat"), 3), 90,
                    "every service in status.dat", daemons["nagios"])
            leftovers = list(invoicing.path("/tmp").glob("nfe*"))
        finally:
            outputs = stop_all(daemons, m)
        ok, paused = services[f"NF-e status {OK_UF}"], services[f"NF-e status {PAUSED_UF}"]
        self.assertEqual(ok["current_state"], "0", (ok, outputs))
        self.assertRegex(ok["plugin_output"], OK_LINE)
        self.assertRegex(ok["performance_data"], PERFDATA)
        self.assertEqual(paused["current_state"], "2", paused)
        self.assertEqual(paused["plugin_output"], PAUSED_LINE)
        certificate = services["NF-e certificate expiry"]
        assert_certificate(self, int(certificate["current_state"]), certificate["plugin_output"],
                           certificate["performance_data"])
        self.assertEqual(leftovers, [])
        # Nagios's own record, for whoever reads the test's output.
        for name, fields in sorted(services.items()):
            print(f"status.dat: {name}: current_state={fields['current_state']} "
                  f"{fields['plugin_output']} | {fields['performance_data']}")


# --- Icinga 2: master, satellite and agents ------------------------------------------------

MASTER, SATELLITE = "master.example.com", "satellite.example.com"
AGENTS = {"invoicing1.example.com": MASTER, "invoicing2.example.com": SATELLITE}
EXAMPLES = DOC / "icinga2" / "distributed"
API_USER = "nfe-test"
API_PASSWORD = secrets.token_hex(16)
# The states of the shipped example hosts.
EXAMPLE_STATES = ("SP", "RS", "MG")
STALLED_AGENT, STALLED_UF = "invoicing1.example.com", "BA"


API_USER_FILE = "/etc/icinga2/zones.d/master/api-users.conf"


def documented_tickets(master):
    """The master's tickets by the page's block, by certificate name in its order."""
    tickets = run_documented(master, "tickets").stdout.split()
    return dict(zip((SATELLITE, *AGENTS), tickets))


def set_up_master(master, zones):
    """The master as the page tells: node setup, the set-up's root ApiUser taken out, the
    example's zones (zones names the block: with or without a satellite), and the page's API
    user."""
    run_documented(master, "master-setup")
    run_documented(master, zones)
    text = documented(master.path(PAGE), API_USER_FILE)
    master.path(API_USER_FILE).write_text(text.replace("a long random string", API_PASSWORD))


def assert_no_full_permission_user(test, api, machines_by_name):
    """The only API users anywhere are the page's own, none allowed everything: the master's
    API lists its ApiUsers, and every node's compiled configuration lists its own."""
    users = {u["name"]: u["attrs"]["permissions"]
             for u in api.call("/objects/apiusers?attrs=permissions")}
    test.assertEqual(list(users), [API_USER], users)
    for name, node in machines_by_name.items():
        # Icinga 2.14 writes the objects file that `object list` reads only when asked to.
        dump = ["--dump-objects"] if "--dump-objects" in node.run(
            "icinga2", "daemon", "--help").stdout else []
        node.run("icinga2", "daemon", "-C", *dump)
        listed = node.run("icinga2", "object", "list", "--type", "ApiUser").stdout
        test.assertNotRegex(listed, r'permissions = \[ "\*" \]', name)
    # And the set-up's root user, were it there, would be refused too.
    with test.assertRaises(urllib.error.HTTPError) as refused:
        MasterApi(api.master, "root", "").call("/status")
    test.assertEqual(refused.exception.code, 401)


def results_by_documented_query(test, master, agent):
    """The page's two API calls, as written, on the master: the agent's NF-e checks run now,
    then every NF-e service's last result."""
    rescheduled = json.loads(run_documented(master, "api-reschedule",
                                            PASSWORD=API_PASSWORD).stdout)["results"]
    test.assertTrue(rescheduled and all(r["code"] == 200 for r in rescheduled), rescheduled)
    test.assertTrue(all(f"'{agent}!nfe-" in r["status"] for r in rescheduled), rescheduled)
    answer = json.loads(run_documented(master, "api-results", PASSWORD=API_PASSWORD).stdout)
    test.assertNotIn("error", answer)
    return {r["name"]: r["attrs"]["last_check_result"] for r in answer["results"]}


def leaked(node, output):
    """Where the node holds the password, but for the file that keeps it: the daemon's output,
    the engine's logs, state and caches."""
    return files_holding_the_password(
        *(node.path(d) for d in ("/var/log/icinga2", "/var/lib/icinga2", "/var/cache/icinga2")),
        texts=[output])


class IcingaDistributed(unittest.TestCase):
    def test_master_shows_what_agents_direct_and_behind_a_satellite_check(self):
        m = machines(MASTER, SATELLITE, *AGENTS)
        master, satellite = m[MASTER], m[SATELLITE]
        daemons = {}
        try:
            prepare_icinga(m)
            for agent in AGENTS:
                keep_container_as_documented(m[agent])
            # The master as the page tells: the shipped zones.conf and zones.d as they are laid
            # out, and its API user.
            set_up_master(master, "master-zones-with-satellite")
            # A service whose check_timeout is shorter than the check's own limit, against an
            # authorizer that stalls: Icinga kills the check, and logs what it killed.
            master.path("/etc/icinga2/zones.d/master/stalled.conf").write_text(f"""
object Service "nfe-status-stalled" {{
  host_name = "{STALLED_AGENT}"
  check_command = "nfe_status"
  command_endpoint = "{STALLED_AGENT}"
  check_timeout = 3s
  vars.nfe_status_uf = "{STALLED_UF}"
}}
""")
            master.run("icinga2", "daemon", "-C")
            with authorizer(**{STALLED_UF: "stall"}):
                daemons[MASTER] = icinga_daemon(master)
                api = MasterApi(master, API_USER, API_PASSWORD)
                wait_for(api.up, 60, "the master's API", daemons[MASTER])
                tickets = documented_tickets(master)
                join_as_documented(satellite, master, tickets[SATELLITE])
                daemons[SATELLITE] = icinga_daemon(satellite)
                for agent, parent in AGENTS.items():
                    join_as_documented(m[agent], m[parent], tickets[agent])
                for agent in AGENTS:
                    daemons[agent] = icinga_daemon(m[agent])

                expected = {f"{agent}!nfe-status-{uf}" for agent in AGENTS
                            for uf in EXAMPLE_STATES} | {f"{a}!nfe-certificate" for a in AGENTS}
                expected.add(f"{STALLED_AGENT}!nfe-status-stalled")

                def all_checked():
                    services = api.services()
                    if all(settled(services.get(name)) for name in expected):
                        return services
                    api.force_checks()
                    time.sleep(2)
                    return None

                services = wait_for(all_checked, 150, "a result of every service at the master",
                                    daemons[MASTER])
                assert_no_full_permission_user(self, api, m)
                queried = results_by_documented_query(self, master, STALLED_AGENT)
                gone = self.stopped_agent(api, daemons, STALLED_AGENT)
        finally:
            outputs = {name: daemon.stop() for name, daemon in daemons.items()}
            # With the daemons ended, their state files are written too.
            leaks = {name: leaked(node, outputs.get(name, "")) for name, node in m.items()}
            for node in m.values():
                node.stop()
        # An agent gone: its host DOWN at once by its cluster-zone check, while its services
        # keep their last result (Icinga judges them only 5 minutes after its own start).
        self.assertEqual(gone["state"], 2, gone)
        self.assertRegex(gone["output"], rf"^Zone '{re.escape(STALLED_AGENT)}' is not connected")
        stalled = services[f"{STALLED_AGENT}!nfe-status-stalled"]
        self.assertIn("<Timeout exceeded.>", stalled["output"])
        self.assertEqual(stalled["state"], 3, stalled)
        # The agent's log does hold the command line it killed: a password on it would show.
        self.assertRegex(outputs[STALLED_AGENT], rf"check_nfe_status.*{STALLED_UF}")
        self.assertEqual(leaks, {name: [] for name in m})
        self.assertEqual(files_holding_the_password(texts=[json.dumps(services)]), [])
        # The page's query gave every NF-e service of both agents with its result.
        self.assertEqual({n for n in queried if "stalled" not in n},
                         {n for n in expected if "stalled" not in n})
        self.assertEqual(queried[f"{STALLED_AGENT}!nfe-status-{OK_UF}"]["check_source"],
                         STALLED_AGENT)
        for agent in AGENTS:
            ok = services[f"{agent}!nfe-status-{OK_UF}"]
            self.assertEqual((ok["exit_status"], ok["state"]), (0, 0), (ok, outputs[agent]))
            self.assertRegex(ok["output"], OK_LINE)
            self.assertRegex(" ".join(ok["performance_data"]), PERFDATA)
            # Run where the container is: the check result names its endpoint.
            self.assertEqual(ok["check_source"], agent)
            self.assertEqual(ok["command"][0], str(PLUGIN_DIR / "check_nfe_status"))
            paused = services[f"{agent}!nfe-status-{PAUSED_UF}"]
            self.assertEqual((paused["exit_status"], paused["state"]), (2, 2), paused)
            self.assertEqual(paused["output"], PAUSED_LINE)
            certificate = services[f"{agent}!nfe-certificate"]
            assert_certificate(self, certificate["exit_status"], certificate["output"],
                               " ".join(certificate["performance_data"]))
        # The master's own record, for whoever reads the test's output.
        for name in sorted(expected):
            result = services[name]
            print(f"master API: {name}: state={result['state']} from {result['check_source']}: "
                  f"{result['output']} | {' '.join(result['performance_data'] or [])}")


    def stopped_agent(self, api, daemons, agent):
        """The master's latest check of the agent's host once the agent has stopped, forced
        until it has noticed."""
        daemons[agent].stop()

        def noticed():
            result = api.host(agent)
            if result and "not connected" in result["output"]:
                return result
            api.force_host_check(agent)
            time.sleep(1)
            return None

        return wait_for(noticed, 30, f"the master to notice {agent} is gone", daemons[MASTER])


class IcingaMasterAgent(unittest.TestCase):
    def test_master_and_agent_without_a_satellite_as_the_page_tells(self):
        agent_name = "invoicing1.example.com"
        m = machines(MASTER, agent_name)
        master, agent = m[MASTER], m[agent_name]
        daemons = {}
        try:
            prepare_icinga(m)
            keep_container_as_documented(agent)
            set_up_master(master, "master-zones-without-satellite")
            self.assertFalse(master.path("/etc/icinga2/zones.d/satellite").exists())
            with authorizer():
                daemons[MASTER] = icinga_daemon(master)
                api = MasterApi(master, API_USER, API_PASSWORD)
                wait_for(api.up, 60, "the master's API", daemons[MASTER])
                join_as_documented(agent, master, documented_tickets(master)[agent_name])
                daemons[agent_name] = icinga_daemon(agent)
                expected = {f"{agent_name}!nfe-status-{uf}" for uf in EXAMPLE_STATES}
                expected.add(f"{agent_name}!nfe-certificate")

                def all_checked():
                    services = results_by_documented_query(self, master, agent_name)
                    if all(settled(services.get(name)) for name in expected):
                        return services
                    time.sleep(2)
                    return None

                services = wait_for(all_checked, 120, "every service's result, by the page's "
                                    "query", daemons[MASTER])
                host = wait_for(lambda: api.host(agent_name) or api.force_host_check(agent_name),
                                30, "the agent's host check", daemons[MASTER])
                assert_no_full_permission_user(self, api, m)
        finally:
            outputs = stop_all(daemons, m)
        self.assertEqual(set(services), expected)
        self.assertEqual(host["state"], 0, host)
        ok = services[f"{agent_name}!nfe-status-{OK_UF}"]
        self.assertEqual((ok["state"], ok["check_source"]), (0, agent_name), (ok, outputs))
        self.assertRegex(ok["output"], OK_LINE)
        paused = services[f"{agent_name}!nfe-status-{PAUSED_UF}"]
        self.assertEqual((paused["state"], paused["output"]), (2, PAUSED_LINE), paused)
        certificate = services[f"{agent_name}!nfe-certificate"]
        assert_certificate(self, certificate["exit_status"], certificate["output"],
                           " ".join(certificate["performance_data"]))


def main(argv):
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to package")
    parser.add_argument("--settings")
    parser.add_argument("--package", type=Path, help=argparse.SUPPRESS)  # set when re-entered
    parser.add_argument("tests", nargs="+")
    OPTIONS = parser.parse_args(argv[1:])
    # A package directory per test class: ctest may run them at the same time.
    engines.enter_with_package(argv, OPTIONS.build, ("nagios4", "icinga2", "nrpe", "nsenter"),
                               name=OPTIONS.tests[0].split(".")[0])
    nodes.prepare_lan(OPTIONS.package, OPTIONS.settings)
    return engines.run_tests(sys.modules[__name__], OPTIONS.tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
