"""Icinga 2 on the machines of nodes.py: the daemon, the master's REST API, and an agent that
keeps its container and joins its parent by the blocks of docs/distributed.md, as installed.
Shared by the tests of Icinga 2's own distribution and of Icinga Director with an agent.
"""

import base64
import json
import re
import shutil
import signal
import ssl
import urllib.request

import engines
import nodes
from engines import DOC, PASSWORD, documented_script

# The operator's page on the machines, as installed, whose marked blocks the tests run.
PAGE = DOC / "distributed.md"


class MasterApi:
    """The master's REST API from the test's namespace, trusting the master's own CA."""

    def __init__(self, master, user, password):
        self.master = master
        self.url = f"https://{master.address}:5665/v1"
        self.context = ssl.create_default_context(cafile=master.path("/var/lib/icinga2/ca/ca.crt"))
        self.context.check_hostname = False
        # Python 3.13 (Debian 13) checks chains by RFC 5280's letter by default, which the CA
        # that `node setup` makes does not meet; trust in that CA is what this test needs.
        self.context.verify_flags &= ~ssl.VERIFY_X509_STRICT
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        self.headers = {"Accept": "application/json", "Authorization": f"Basic {token}"}

    def call(self, path, body=None):
        request = urllib.request.Request(
            self.url + path, headers=self.headers, method="POST" if body else "GET",
            data=json.dumps(body).encode() if body else None)
        with urllib.request.urlopen(request, context=self.context, timeout=10) as answer:
            return json.load(answer)["results"]

    def up(self):
        try:
            return self.call("/status/IcingaApplication") is not None
        except OSError:
            return False

    def services(self):
        results = self.call("/objects/services?attrs=last_check_result&attrs=host_name")
        return {r["name"]: r["attrs"]["last_check_result"] for r in results}

    def host(self, name):
        """The host's latest check result, None before its first."""
        (result,) = self.call(f"/objects/hosts/{name}?attrs=last_check_result")
        return result["attrs"]["last_check_result"]

    def force_host_check(self, name):
        self.call("/actions/reschedule-check",
                  {"type": "Host", "filter": f'host.name == "{name}"', "force": True})

    def force_checks(self):
        """Runs the NF-e services now."""
        self.call("/actions/reschedule-check",
                  {"type": "Service", "filter": 'match("nfe-*", service.name)', "force": True})


def icinga_daemon(node, log=None):
    # As Debian's unit prepares it; the daemon drops to the nagios user itself.
    node.run("install", "-d", "-m", "0750", "-o", "nagios", "-g", "nagios", "/run/icinga2",
             "/run/icinga2/cmd")
    return node.daemon("icinga2", "daemon", stop_signal=signal.SIGINT, log=log)


def prepare_icinga(machines_by_name):
    for node in machines_by_name.values():
        # node setup keeps a copy of each file it rewrites, which the kernel's copy cannot make
        # from the layer below to the private one: bring them up first.
        node.run("find", "/etc/icinga2", "-type", "f", "-exec", "touch", "{}", "+")


def run_documented(node, name, typed=None, directory=None, page=PAGE, services=("icinga2",),
                   **values):
    """A marked block of the page, as written, on the node, in the directory if given; typed
    is what the operator types at its standard input; the named services' restarts are left to
    the test."""
    script = documented_script(node.path(page), name, services=services, **values)
    if directory:
        script = f"cd {directory}\n{script}"
    if typed is None:
        return node.run("sh", "-c", script)
    return engines.run(*node.command("sh", "-c", script), input=typed)


def keep_container_as_documented(agent):
    """The container and its password file on the agent by the page's block, run where the
    container is, the password typed (without a line break, as Ctrl-D ends it)."""
    shutil.copy(nodes.FIXTURES / "client.p12", agent.path("/root/empresa.p12"))
    run_documented(agent, "agent-container", typed=PASSWORD, directory="/root")


# The page's blocks that join a machine of the example to its parent: its certificate and the
# parent's saved, the parent's own fingerprint, node setup with the ticket.
JOINS = {
    "satellite.example.com": ("satellite-certificates", "parent-fingerprint", "satellite-setup"),
    "invoicing1.example.com": ("agent-certificates", "parent-fingerprint", "agent-setup"),
    "invoicing2.example.com": ("agent-under-satellite-certificates", "satellite-fingerprint",
                               "agent-under-satellite-setup"),
}


def join_as_documented(node, parent, ticket):
    """The node joined to its parent by the page's blocks: the fingerprint of the certificate it
    saved compared with the one the parent shows, then node setup with the ticket."""
    certificates, fingerprint, setup = JOINS[node.name]
    saved = run_documented(node, certificates).stdout.strip().splitlines()[-1]
    own = run_documented(parent, fingerprint).stdout.strip()
    if saved != own or "Fingerprint=" not in own:
        raise AssertionError(f"the saved parent certificate {saved!r} is not the parent's {own!r}")
    run_documented(node, setup, TICKET=ticket)


def settled(result):
    """A result the agent gave, not the master's note that it could not ask it yet."""
    return result is not None and not re.search(r"not connected|Remote Icinga instance",
                                                result["output"])
