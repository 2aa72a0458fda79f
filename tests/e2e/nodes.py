#!/usr/bin/env python3
"""Machines for the tests of the engines' own distribution (Icinga 2's agents and satellites,
Nagios with NRPE): each node a network, mount and UTS namespace of its own, joined to the others
by a veth pair on a bridge in the test's namespace, where the mock authorizer listens.

A node has its own host name, /tmp, /run and private layers of /etc, /usr and /var with the
package installed from the built .deb. The test runs commands in it with nsenter and reads its
files through /proc/PID/root.

  nodes.py node NAME --package DEB --fixtures DIR --hosts JSON [--settings settings.json]
      (run by Node inside the new namespaces: sets the node up, says "ready PID" and waits
      until its standard input closes)
"""

import argparse
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import engines  # noqa: E402
import harness  # noqa: E402

BRIDGE = "nfe-lan"
LAN = "10.18.0"
AUTHORIZER = f"{LAN}.1"
# The fixtures, made in the test's own namespace; every node carries them.
FIXTURES = Path("/tmp/e2e-fixtures")


def make_lan():
    """The bridge all nodes join; the test's own namespace sits on it as the authorizer."""
    engines.run("ip", "link", "set", "lo", "up")
    engines.run("ip", "link", "add", BRIDGE, "type", "bridge")
    engines.run("ip", "addr", "add", f"{AUTHORIZER}/24", "dev", BRIDGE)
    engines.run("ip", "link", "set", BRIDGE, "up")


def prepare_lan(deb, settings_path):
    """The test's own namespace, once re-entered: a private /tmp holding the package, the
    fixtures, and the bridge."""
    harness.private_tmp(carry=[deb])
    harness.make_fixtures(FIXTURES, harness.read_settings(settings_path), engines.PASSWORD)
    make_lan()


def authorizer(settings_path, **scenarios):
    """The mock on the bridge: OK for every state, cStat 108 for one, and any scenario given by
    state; one thread per connection, since several machines ask at once."""
    settings = harness.read_settings(settings_path)
    by_host = {settings.hosts[engines.PAUSED_UF]: "paused"}
    by_host.update({settings.hosts[uf]: scenario for uf, scenario in scenarios.items()})
    return harness.MockAuthorizer(FIXTURES, "ok", by_host=by_host, address=AUTHORIZER,
                                  concurrent=True)


class Node:
    """A machine on the bridge. start() returns at once; ready() waits until it is set up, so
    that nodes install their packages in parallel."""

    def __init__(self, name, number, deb, fixtures, settings_path, machines):
        self.name = name
        self.number = number
        self.address = f"{LAN}.{number}"
        command = [
            "unshare", "--mount", "--net", "--uts", "--fork", sys.executable, __file__, "node",
            name, "--package", str(deb), "--fixtures", str(fixtures),
            "--hosts", json.dumps(machines),
        ]
        if settings_path:
            command += ["--settings", settings_path]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.pid = None

    def ready(self):
        line = self.process.stdout.readline().split()
        if line[:1] != ["ready"]:
            self.process.wait()
            raise AssertionError(f"node {self.name} was not set up (status "
                                 f"{self.process.returncode})")
        self.pid = int(line[1])
        outside = f"nfe-node{self.number}"
        engines.run("ip", "link", "add", outside, "type", "veth", "peer", "name", "eth0",
                    "netns", str(self.pid))
        engines.run("ip", "link", "set", outside, "master", BRIDGE, "up")
        self.run("ip", "addr", "add", f"{self.address}/24", "dev", "eth0")
        self.run("ip", "link", "set", "eth0", "up")
        return self

    def command(self, *args):
        return ["nsenter", "--target", str(self.pid), "--mount", "--net", "--uts", "--",
                *map(str, args)]

    def run(self, *args, check=True):
        return engines.run(*self.command(*args), check=check)

    def daemon(self, *args, **options):
        return engines.Daemon(*self.command(*args), **options)

    def path(self, inside):
        """A path of the node's own view of the file system, from outside."""
        return Path(f"/proc/{self.pid}/root") / str(inside).lstrip("/")

    def stop(self):
        """Ends the node; every daemon started in it must have ended before."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(timeout=20)
        self.process.stdout.close()


def start_nodes(names, deb, settings_path):
    """Nodes numbered from 11 on, each knowing all others by name; ready and on the bridge."""
    machines = {name: f"{LAN}.{11 + i}" for i, name in enumerate(names)}
    nodes = [Node(name, 11 + i, deb, FIXTURES, settings_path, machines)
             for i, name in enumerate(names)]
    try:
        return {node.name: node.ready() for node in nodes}
    except BaseException:
        for node in nodes:
            node.stop()
        raise


def stop_all(daemons, machines_by_name):
    """Daemons first, then the machines; the daemons' output by name."""
    outputs = {name: daemon.stop() for name, daemon in daemons.items()}
    for node in machines_by_name.values():
        node.stop()
    return outputs


def node_main(options):
    socket.sethostname(options.name)
    engines.private_system(options.package, carry=[options.fixtures])
    settings = harness.read_settings(options.settings)
    harness.setup_namespace(options.fixtures, settings, authorizer=AUTHORIZER,
                            machines=json.loads(options.hosts))
    engines.install_package(options.package)
    print(f"ready {os.getpid()}", flush=True)
    sys.stdin.read()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    node = sub.add_parser("node")
    node.add_argument("name")
    node.add_argument("--package", required=True, type=Path)
    node.add_argument("--fixtures", required=True, type=Path)
    node.add_argument("--hosts", required=True)
    node.add_argument("--settings")
    return node_main(parser.parse_args(argv[1:]))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
