#!/usr/bin/env python3
"""The shipped Zabbix templates and agent files in a real Zabbix server, proxy and agents.

Everything comes from Debian's packages and runs inside one private mount and network namespace
over copy-on-write layers, as in engines_test.py: PostgreSQL, the Zabbix server, its web
frontend served by PHP's built-in server (the API), the proxy unpacked beside the server from
its .deb (the two packages conflict), agent 2 for the invoicing host and the classic agent for
the branch office's two hosts, monitored through the proxy, all in active mode. The operator's
page is followed as written: its marked blocks set up both agents, a second container and the
classic agent's host names, make the API calls, and have the proxy fetch its configuration;
the agents run on Debian's files as those commands left them. The mock authorizer answers each
state differently. The test talks to the server only through the API: it imports the templates,
creates the hosts and reads back what the server made of the agents' results.

  zabbix_test.py --build BUILD_DIR [--settings settings.h] [--proxy-deb zabbix-proxy.deb]
"""

import argparse
import gzip
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import unittest
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import engines  # noqa: E402
import mock_authorizer as mock  # noqa: E402
from engines import Daemon, run  # noqa: E402

DOC = Path("/usr/share/doc/check-nfe-status/zabbix")
FIXTURES = Path("/tmp/e2e-fixtures")
WORK = Path("/tmp/e2e-zabbix")
# A password the shell would take apart if it ever saw it.
PASSWORD = "N F\"e'1;2&3$4 `x`|$(id)"
SETTINGS = None
PROXY_DEB = None

STATUS = "NF-e status by Zabbix agent active"
CERTIFICATE = "NF-e certificate by Zabbix agent active"
SERVER_PORT, PROXY_PORT, API_PORT = 10051, 10061, 8080
# The invoicing host, on agent 2: one state answers, one is paused, one stalls, one blocks us.
INVOICING = "faturamento"
OK_UF, PAUSED_UF, STALLED_UF, BLOCKED_UF = "SP", "RS", "BA", "MG"
# The branch office, on the classic agent through the proxy, with a tax ID of its own: a host per
# state, as the page tells for that agent, one answering and one stalled.
BRANCH, BRANCH_STALLED = "filial-SP", "filial-PR"
BRANCH_STALLED_UF = "PR"
# The invoicing host's further services of OK_UF, as the page lists them: its NFC-e answers, its
# SVC is paused, its homologation answers.
SERVICE_LIST = f"{OK_UF}/65, {OK_UF}/contingencia, {OK_UF}/homologacao"
SERVICES = ("65", "contingencia", "homologacao")
# The branch's container, /etc/zabbix/nfe/filial/, with a password of its own and a certificate
# whose days left tell it from the invoicing host's.
CONTAINER = "filial"
CONTAINER_PASSWORD = "filial \\ 'dois' \"tr\"ês\" $4"
CONTAINER_DAYS = 45
# Intervals of the test, in seconds, in place of the templates' minutes and hours.
STATUS_INTERVAL = 10
CERTIFICATE_INTERVAL = 15
# The check gives up on a stalled transfer after this long (the build's transfer limit).
STALL = 25

TIMEOUT = 300  # for the whole scenario, far above what it needs


# --- the API --------------------------------------------------------------------------------


class Api:
    """JSON-RPC over HTTP. Calls that differ between Zabbix 6.0 and 7.0 branch on the version
    the server reports."""

    def __init__(self, url):
        self.url = url
        self.token = None
        self.version = tuple(int(p) for p in self.call("apiinfo.version", {}).split(".")[:2])

    def call(self, method, params):
        body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
        headers = {"Content-Type": "application/json-rpc"}
        if self.token and self.version >= (6, 4):
            headers["Authorization"] = f"Bearer {self.token}"
        elif self.token:
            body["auth"] = self.token
        request = urllib.request.Request(self.url, json.dumps(body).encode(), headers)
        with urllib.request.urlopen(request, timeout=60) as response:
            answer = json.loads(response.read())
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def login(self):
        user = "username" if self.version >= (6, 4) else "user"
        self.token = self.call("user.login", {user: "Admin", "password": "zabbix"})

    def create_proxy(self, name):
        if self.version >= (7, 0):
            params = {"name": name, "operating_mode": 0}
        else:
            params = {"host": name, "status": 5}
        return self.call("proxy.create", params)["proxyids"][0]

    def monitored_by(self, proxyid):
        if self.version >= (7, 0):
            return {"monitored_by": 1, "proxyid": proxyid}
        return {"proxy_hostid": proxyid}


def template_file(version):
    """The templates in the export format of the server's version: 7.0's own, else 6.0's."""
    return DOC / ("nfe_status_template_7.0.json" if version >= (7, 0) else
                  "nfe_status_template.json")


def history(api, item, limit=100):
    """The item's values, oldest first, as (clock, value)."""
    rows = api.call("history.get", {"itemids": [item["itemid"]], "history": item["value_type"],
                                    "sortfield": "clock", "sortorder": "DESC", "limit": limit})
    return sorted((int(r["clock"]) + int(r["ns"]) / 1e9, r["value"]) for r in rows)


# --- the processes --------------------------------------------------------------------------


def write(path, text, owner=None, mode=None):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    if mode is not None:
        path.chmod(mode)
    if owner:
        shutil.chown(path, owner, owner)
    return path


def config(path, settings, owner="zabbix"):
    return write(path, "".join(f"{k}={v}\n" for k, v in settings.items()), owner)


def as_user(user):
    """The command prefix that runs a daemon as user, with no process in between to pass on
    the signal that stops it."""
    return ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]


def private_directory(path, owner):
    Path(path).mkdir(parents=True, exist_ok=True)
    shutil.chown(path, owner, owner)
    return Path(path)


def start_postgresql():
    """A throwaway cluster whose socket is in the private /run, where libpq looks by default."""
    (bin_dir,) = sorted(Path("/usr/lib/postgresql").glob("*/bin"))[-1:]
    data = private_directory(WORK / "pgdata", "postgres")
    private_directory("/run/postgresql", "postgres")
    run("runuser", "-u", "postgres", "--", bin_dir / "initdb", "-D", data, "-A", "trust",
        "-U", "postgres", "--no-sync")
    server = Daemon(*as_user("postgres"), str(bin_dir / "postgres"), "-D", str(data),
                    "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off",
                    "-c", "full_page_writes=off", stop_signal=signal.SIGINT,
                    log=WORK / "postgresql.log")
    engines.wait_for(lambda: run("runuser", "-u", "postgres", "--", bin_dir / "pg_isready",
                                   check=False).returncode == 0, 30, "PostgreSQL", server)
    psql = ["runuser", "-u", "postgres", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1"]
    run(*psql, "-c", "create role zabbix login")
    run(*psql, "-c", "create database zabbix owner zabbix encoding 'UTF8' template template0")
    # Debian's schema, images and initial data, as the package's README loads them.
    schema_dir = Path("/usr/share/zabbix-server-pgsql")
    sql = b"".join(gzip.decompress((schema_dir / name).read_bytes())
                   for name in ("schema.sql.gz", "images.sql.gz", "data.sql.gz"))
    subprocess.run(["runuser", "-u", "zabbix", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1",
                    "-U", "zabbix", "zabbix"], input=sql, check=True, stdout=subprocess.DEVNULL)
    return server


def zabbix_version(binary):
    """(major, minor) of a Zabbix daemon, from its -V output."""
    text = run(binary, "-V").stdout
    return tuple(int(p) for p in re.search(r"(\d+)\.(\d+)\.\d+", text).groups())


def start_server():
    directory = private_directory(WORK / "server", "zabbix")
    conf = config(directory / "zabbix_server.conf", {
        "ListenPort": SERVER_PORT,
        "LogType": "console",
        "PidFile": directory / "server.pid",
        "SocketDir": directory,
        # No host: the socket in /run/postgresql.
        "DBHost": "",
        "DBName": "zabbix",
        "DBUser": "zabbix",
        "AllowUnsupportedDBVersions": 1,
        # Seconds where a real server waits a minute: configuration reaches the agents and the
        # proxy quickly.
        "CacheUpdateFrequency": 2,
        "HousekeepingFrequency": 0,
        "StartPollers": 2,
        "StartPollersUnreachable": 1,
        "StartPingers": 1,
        "StartDiscoverers": 1,
        "StartHTTPPollers": 1,
        "StartTrappers": 4,
        "StartLLDProcessors": 1,
        "StartDBSyncers": 1,
        "Timeout": 30,
    })
    return Daemon("zabbix_server", "-f", "-c", str(conf), log=directory / "output.log")


def start_frontend():
    # Debian's frontend reads its database settings from /etc/zabbix (the private layer).
    write("/etc/zabbix/zabbix.conf.php", f"""<?php
$DB['TYPE'] = 'POSTGRESQL';
$DB['SERVER'] = '';
$DB['PORT'] = '0';
$DB['DATABASE'] = 'zabbix';
$DB['USER'] = 'zabbix';
$DB['PASSWORD'] = '';
$DB['SCHEMA'] = '';
$DB['ENCRYPTION'] = false;
$DB['DOUBLE_IEEE754'] = true;
$ZBX_SERVER = '127.0.0.1';
$ZBX_SERVER_PORT = '{SERVER_PORT}';
$ZBX_SERVER_NAME = 'e2e';
$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
""")
    frontend = Daemon(*as_user("zabbix"), "php", "-d", "memory_limit=256M",
                      "-d", "max_execution_time=300", "-d", "post_max_size=16M",
                      "-S", f"127.0.0.1:{API_PORT}", "-t", "/usr/share/zabbix",
                      log=WORK / "frontend.log")
    url = f"http://127.0.0.1:{API_PORT}/api_jsonrpc.php"

    def ready():
        try:
            return Api(url)
        except OSError:
            return None

    return frontend, engines.wait_for(ready, 30, "the API", frontend)


PROXY_ROOT = WORK / "proxy-root"
# Where Debian's package puts the proxy's file, and where zabbix_proxy looks without -c.
PROXY_CONF = Path("/etc/zabbix/zabbix_proxy.conf")


def start_proxy():
    """The proxy from its .deb, unpacked beside the server; its SQLite database made from the
    package's own schema, its file where the package puts it."""
    root = PROXY_ROOT
    run("dpkg-deb", "-x", PROXY_DEB, root)
    directory = private_directory(WORK / "proxy", "zabbix")
    database = directory / "proxy.db"
    with sqlite3.connect(database) as db:
        db.executescript(gzip.decompress(
            (root / "usr/share/zabbix-proxy-sqlite3/schema.sql.gz").read_bytes()).decode())
    shutil.chown(database, "zabbix", "zabbix")
    binary = root / "usr/sbin/zabbix_proxy"
    # An active proxy asks the server for its configuration every ConfigFrequency seconds
    # (ProxyConfigFrequency from 7.0 on): here an hour, 6.0's default (7.0's is 10 s), so that
    # what the proxy learns after its start comes by the page's reload alone.
    frequency = "ProxyConfigFrequency" if zabbix_version(binary) >= (7, 0) else "ConfigFrequency"
    conf = config(PROXY_CONF, {
        "ProxyMode": 0,
        "Server": f"127.0.0.1:{SERVER_PORT}",
        "Hostname": "e2e-proxy",
        "ListenPort": PROXY_PORT,
        "LogType": "console",
        "PidFile": directory / "proxy.pid",
        "SocketDir": directory,
        "DBName": database,
        frequency: 3600,
        "DataSenderFrequency": 1,
        "StartPollers": 2,
        "StartPollersUnreachable": 1,
        "StartPingers": 1,
        "StartDiscoverers": 1,
        "StartHTTPPollers": 1,
        "StartTrappers": 2,
        "Timeout": 30,
    })
    return Daemon(str(binary), "-f", "-c", str(conf), log=directory / "output.log")


# The operator's page, as installed, whose marked blocks the test runs as written.
PAGE = Path("/usr/share/doc/check-nfe-status/engines.md")


def run_page(block, typed="", path=None, **placeholders):
    """A marked block of the page, run as written in WORK, with typed on its standard input and
    path before PATH; what it printed. Restarts of the agents are no-ops: the test starts them
    itself, once every block has run."""
    script = engines.documented_script(PAGE, block, services=["zabbix-agent2", "zabbix-agent"],
                                       **placeholders)
    env = dict(os.environ, PATH=f"{path}:{os.environ['PATH']}") if path else None
    result = subprocess.run(["bash", "-c", script], cwd=WORK, input=typed, env=env,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise AssertionError(f"the page's block '{block}' failed:\n{result.stdout}"
                             f"{result.stderr}")
    return result.stdout


def branch_container():
    """The branch's container as the page's block for a further tax ID takes it, NAME.p12 in the
    current directory: the taxpayer's key under a certificate of CONTAINER_DAYS days from the
    same authority, with CONTAINER_PASSWORD."""
    harness.issue(FIXTURES, CONTAINER, "client-ca", harness.CLIENT_SUBJECT, [
        "basicConstraints=critical,CA:FALSE",
        "keyUsage=critical,digitalSignature,keyEncipherment",
        "extendedKeyUsage=clientAuth",
    ], key="rsa", days=CONTAINER_DAYS)
    harness.openssl("pkcs12", "-export", "-legacy", "-in", f"{CONTAINER}.pem", "-inkey",
                    f"{CONTAINER}.key", "-out", str(WORK / f"{CONTAINER}.p12"),
                    "-passout", f"pass:{CONTAINER_PASSWORD}", cwd=FIXTURES)


def install_agent_files():
    """The page's commands for both agents, a further tax ID and the classic agent's host
    names, run as written in a directory holding the containers, with the passwords typed on
    their standard input. Returns what each block printed: the agents' Timeout lines and their
    tests of the keys, run as the agents' user."""
    shutil.copy(FIXTURES / "client.p12", WORK / "empresa.p12")
    branch_container()
    return {
        "zabbix-agent": run_page("zabbix-agent", PASSWORD + "\n"),
        "zabbix-agentd": run_page("zabbix-agentd"),
        "zabbix-container": run_page("zabbix-container", CONTAINER_PASSWORD + "\n",
                                     NAME=CONTAINER),
        "zabbix-agentd-hosts": run_page("zabbix-agentd-hosts"),
        "zabbix-services": run_page("zabbix-services"),
    }


def reload_proxy():
    """The page's zabbix_proxy -R, as written: the unpacked proxy's binary first in PATH, and
    its file where the command looks by default."""
    return run_page("zabbix-proxy-reload", path=PROXY_ROOT / "usr/sbin")


def proxy_items():
    """The keys of the items the proxy holds in its database, or None while it is busy."""
    try:
        with sqlite3.connect(f"file:{WORK / 'proxy/proxy.db'}?mode=ro", uri=True,
                             timeout=5) as db:
            return {key for (key,) in db.execute("select key_ from items")}
    except sqlite3.OperationalError:
        return None


def api_token(api):
    """An API token of the Admin user, as the page tells the administrator to make one."""
    (admin,) = api.call("user.get", {"output": ["userid"], "filter": {"username": "Admin"}})
    (tokenid,) = api.call("token.create", {"name": "nfe import", "userid": admin["userid"]})[
        "tokenids"]
    (token,) = api.call("token.generate", [tokenid])
    return token["token"]


def run_documented(api, block, token, **placeholders):
    """A marked API call of the page, as written, against this server; the answer (of the
    last call)."""
    return json.loads(run_page(block, TOKEN=token, API_URL=api.url, **placeholders))


# Each agent reads Debian's file as the page's commands left it, and with it the UserParameter
# files and the Timeout the page put there; then the settings of this machine, which come
# later and so win (both agents take the last value of a setting they read). None of them is a
# Timeout or an Include: those stay the page's.


def start_agent2():
    """Agent 2 for the invoicing host. Its file sits beside Debian's, whose Include of the
    plugins' files is relative to the directory of the file the agent is started with."""
    directory = private_directory(WORK / "agent2", "zabbix")
    conf = config("/etc/zabbix/zabbix_agent2-e2e.conf", {
        "Include": "/etc/zabbix/zabbix_agent2.conf",
        "Server": "127.0.0.1",
        "ListenPort": 10071,
        "ServerActive": f"127.0.0.1:{SERVER_PORT}",
        "Hostname": INVOICING,
        "RefreshActiveChecks": 60,
        "BufferSend": 1,
        "LogType": "console",
        "PidFile": directory / "agent.pid",
        "ControlSocket": directory / "agent.sock",
        "PluginSocket": directory / "plugin.sock",
    })
    return Daemon(*as_user("zabbix"), "zabbix_agent2", "-c", str(conf),
                  log=directory / "output.log")


def start_agent():
    """The classic agent for the branch's hosts, through the proxy; its host names are the
    page's too."""
    directory = private_directory(WORK / "agent", "zabbix")
    conf = config(directory / "zabbix_agentd.conf", {
        "Include": "/etc/zabbix/zabbix_agentd.conf",
        "StartAgents": 0,
        "ServerActive": f"127.0.0.1:{PROXY_PORT}",
        "RefreshActiveChecks": 60,
        "BufferSend": 1,
        "LogType": "console",
        "PidFile": directory / "agent.pid",
    })
    return Daemon("zabbix_agentd", "-f", "-c", str(conf), log=directory / "output.log")


# --- the scenario ---------------------------------------------------------------------------


def authorizer():
    hosts = SETTINGS.hosts
    return harness.MockAuthorizer(FIXTURES, "ok", by_host={
        hosts[PAUSED_UF]: "paused", hosts[STALLED_UF]: "hang", hosts[BLOCKED_UF]: "blocked",
        hosts[BRANCH_STALLED_UF]: "hang", engines.further_hosts(SETTINGS)["svc"]: "paused"})


class Zabbix(unittest.TestCase):
    """One server for every case: each waits for what it needs from the same running set."""

    @classmethod
    def setUpClass(cls):
        cls.daemons = {}
        cls.started = time.monotonic()
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        WORK.mkdir(parents=True, exist_ok=True)
        cls.mock = authorizer()
        cls.agent_setup_output = install_agent_files()
        cls.stage("the page's agent commands run")
        cls.daemons["postgresql"] = start_postgresql()
        cls.stage("database loaded")
        cls.daemons["server"] = start_server()
        cls.daemons["frontend"], api = start_frontend()
        cls.api = api
        api.login()
        cls.stage("API ready")
        print(f"Zabbix {'.'.join(map(str, api.version))}", flush=True)
        token = api_token(api)
        # Zabbix 7.0 cuts agent items at the server's own time-out unless the page's call
        # raises it: without it, the stalled state gets no value at all.
        cls.timeout_set = (run_documented(api, "zabbix-timeout-7.0", token)
                           if api.version >= (7, 0) else None)
        cls.imported = run_documented(api, "zabbix-import-7.0" if api.version >= (7, 0)
                                      else "zabbix-import-6.0", token)
        if "error" in cls.imported or "error" in (cls.timeout_set or {}):
            raise AssertionError(f"the page's API calls failed: {cls.imported} "
                                 f"{cls.timeout_set}")
        templates = {t["host"]: t["templateid"] for t in api.call(
            "template.get", {"output": ["host"], "filter": {"host": [STATUS, CERTIFICATE]}})}
        cls.templates = templates
        group = api.call("hostgroup.create", {"name": "NF-e e2e"})["groupids"][0]
        # The stock host of the server's own agent, which does not run here.
        stock = api.call("host.get", {"output": ["hostid"], "filter": {"host": "Zabbix server"}})
        api.call("host.update", [{"hostid": h["hostid"], "status": 1} for h in stock])
        proxy = api.create_proxy("e2e-proxy")

        def host(name, states, container="", services="", linked=True, **extra):
            macros = {"{$NFE.SERVICE.LIST}": services,
                      "{$NFE.CONTAINER}": container,
                      "{$NFE.STATUS.INTERVAL}": f"{STATUS_INTERVAL}s",
                      "{$NFE.STATUS.FAIL.PERIOD}": f"{2 * STATUS_INTERVAL + 5}s",
                      # The container is read this often; an unchanged result is recorded
                      # at the template's interval of 12 hours only.
                      "{$NFE.CERT.READ.INTERVAL}": f"{CERTIFICATE_INTERVAL}s",
                      # 29 days are left: no problem until the test raises it above that.
                      "{$NFE.CERT.WARNING}": "20"}
            if linked:
                macros["{$NFE.UF.LIST}"] = states
                extra["templates"] = [{"templateid": templates[t]} for t in (STATUS, CERTIFICATE)]
            hostid = api.call("host.create", {
                "host": name, "groups": [{"groupid": group}],
                "macros": [{"macro": k, "value": v} for k, v in macros.items()], **extra,
            })["hostids"][0]
            if not linked:
                # The page's linking call, as written; then this test's own states.
                cls.linked = run_documented(api, "zabbix-link-7.0" if api.version >= (7, 0)
                                            else "zabbix-link-6.0", token, HOST=name)
                (macro,) = api.call("usermacro.get", {"hostids": [hostid],
                                                      "filter": {"macro": "{$NFE.UF.LIST}"}})
                api.call("usermacro.update", {"hostmacroid": macro["hostmacroid"],
                                              "value": states})
            return hostid

        cls.hosts = {
            INVOICING: host(INVOICING, f"{OK_UF}, {PAUSED_UF} {STALLED_UF},{BLOCKED_UF}",
                            services=SERVICE_LIST, linked=False),
            BRANCH: host(BRANCH, OK_UF, CONTAINER, **api.monitored_by(proxy)),
            BRANCH_STALLED: host(BRANCH_STALLED, BRANCH_STALLED_UF, CONTAINER,
                                 **api.monitored_by(proxy)),
        }
        cls.daemons["proxy"] = start_proxy()
        # The discovery runs hourly; ask for it now, on the server and through the proxy, once
        # their configuration caches hold the new hosts (the server refuses a check of an item
        # it does not know yet). The proxy learns of them by the page's reload.
        rules = api.call("discoveryrule.get", {"output": ["itemid"],
                                               "hostids": list(cls.hosts.values())})

        def discovered():
            return all(any(i["flags"] == "4" for i in cls.items(cls, host).values())
                       for host in cls.hosts)

        for attempt in range(10):
            time.sleep(2 * 2)
            reload_proxy()
            time.sleep(2)
            api.call("task.create", [{"type": 6, "request": {"itemid": r["itemid"]}}
                                     for r in rules])
            try:
                cls.wait(cls, "the discovered items", discovered, seconds=10)
                break
            except AssertionError:
                if attempt == 9:
                    raise
        cls.stage("states discovered")
        # The discovered items reach the proxy by the page's reload, within the hour it would
        # otherwise wait.
        branch_keys = {f"nfe.status.state[{OK_UF}]", f"nfe.status.state[{BRANCH_STALLED_UF}]"}
        for attempt in range(5):
            time.sleep(2 * 2)
            cls.proxy_reloaded = reload_proxy()
            try:
                cls.wait(cls, "the discovered items on the proxy",
                         lambda: branch_keys <= (proxy_items() or set()), seconds=10)
                break
            except AssertionError:
                if attempt == 4:
                    raise
        cls.stage("the proxy has them")
        time.sleep(3 * 2)
        cls.agents_started = time.time()
        cls.daemons["agent2"] = start_agent2()
        cls.daemons["agent"] = start_agent()
        cls.stage("agents started")

    @classmethod
    def tearDownClass(cls):
        outputs = {}
        for name in ("agent", "agent2", "proxy", "frontend", "server", "postgresql"):
            if name in cls.daemons:
                outputs[name] = cls.daemons.pop(name).stop()
        if getattr(cls, "mock", None):
            cls.mock.stop()
        cls.outputs = outputs
        print(f"e2e_Zabbix: {time.monotonic() - cls.started:.0f} s from start to stop",
              flush=True)

    # helpers

    @classmethod
    def stage(cls, what):
        print(f"{time.monotonic() - cls.started:5.1f} s: {what}", flush=True)

    def wait(self, what, predicate, seconds=TIMEOUT):
        return engines.wait_for(predicate, seconds, what, *self.daemons.values(), interval=1)

    def items(self, host):
        """The host's items by key."""
        return {i["key_"]: i for i in self.api.call("item.get", {
            "hostids": [self.hosts[host]],
            "output": ["itemid", "key_", "value_type", "flags", "state", "error", "lastvalue"],
            "selectTags": ["tag", "value"]})}

    def values(self, host, key, count=1):
        """The last `count` values of the item, once it has that many."""
        item = self.items(host).get(key)
        if item is None:
            return None
        rows = history(self.api, item)
        return rows if len(rows) >= count else None

    def problems(self, host):
        """The host's open problems by name, with their tags and operational data."""
        problems = self.api.call("problem.get", {
            "hostids": [self.hosts[host]],
            "output": ["name", "severity", "opdata", "objectid", "clock"],
            "selectTags": ["tag", "value"]})
        return {p["name"]: p for p in problems}

    def problem(self, host, name):
        return self.wait(f"the problem '{name}' on {host}",
                         lambda: self.problems(host).get(name))

    def report(self, title, value):
        print(f"--- {title}\n{json.dumps(value, indent=1, ensure_ascii=False)}", flush=True)

    # the cases

    def test_documented_setup_and_import(self):
        # Each agent's own file sets the Timeout, none of its included files does, and the keys
        # work as the agent's user; the further tax ID's keys read its own directory, whose
        # certificate has other days left.
        for block, files, status, certificate, days in (
                ("zabbix-agent", ("zabbix_agent2.conf", "zabbix_agent2.d"),
                 f"nfe.status[{OK_UF}]", "nfe.certificate", harness.VALID_DAYS),
                ("zabbix-agentd", ("zabbix_agentd.conf", "zabbix_agentd.conf.d"),
                 f"nfe.status[{OK_UF}]", "nfe.certificate", harness.VALID_DAYS),
                ("zabbix-container", None, f"nfe.status[{OK_UF},{CONTAINER}]",
                 f"nfe.certificate[{CONTAINER}]", CONTAINER_DAYS)):
            with self.subTest(block):
                output = self.agent_setup_output[block]
                if files:
                    conf, directory = map(re.escape, files)
                    self.assertRegex(output, rf"(?m)^/etc/zabbix/{conf}:\d+:Timeout=30$")
                    self.assertNotRegex(output, rf"(?m)^\S+/{directory}/\S+:\d+:Timeout")
                self.assertRegex(output, rf"{re.escape(status)}\s+\[\w\|Tempo de Resposta "
                                         rf"[^\n]*Status 107[^\n]*\n0\]")
                self.assertRegex(output, rf"{re.escape(certificate)}\s+\[\w\|OK - certificado "
                                         rf"de [^\n]* \(faltam {days} dias\)[^\n]*\n0\]")
        # The page's further services of the state: NFC-e answers, the SVC is paused; the
        # invoicing host lists them as the page does.
        self.assertIn(f"`{SERVICE_LIST}`", PAGE.read_text())
        services = self.agent_setup_output["zabbix-services"]
        for service, line in (("65", r"Tempo de Resposta [^\n]*Status 107[^\n]*\n0"),
                              ("contingencia", re.escape(engines.PAUSED_LINE) + r"\n2"),
                              ("homologacao", r"Tempo de Resposta [^\n]*Status 107[^\n]*\n0")):
            self.assertRegex(services, rf"{re.escape(f'nfe.status[{OK_UF},,{service}]')}\s+"
                                       rf"\[\w\|{line}\]")
        self.assertEqual(self.imported, {"jsonrpc": "2.0", "result": True, "id": 1})
        self.assertEqual([str(h) for h in self.linked["result"]["hostids"]],
                         [self.hosts[INVOICING]], self.linked)
        linked = self.api.call("host.get", {"hostids": [self.hosts[INVOICING]],
                                            "selectParentTemplates": ["host"]})[0]
        self.assertEqual(sorted(t["host"] for t in linked["parentTemplates"]),
                         sorted([CERTIFICATE, STATUS]))
        if self.api.version >= (7, 0):
            self.assertIn("timeout_zabbix_agent", json.dumps(self.timeout_set.get("result")),
                          self.timeout_set)

    def test_discovery_makes_items_per_state_tagged_with_it(self):
        def discovered():
            found = {k: i for k, i in self.items(INVOICING).items() if i["flags"] == "4"}
            return found if len(found) == 5 * (4 + len(SERVICES)) else None

        items = self.wait("the items of four states and the further services", discovered)
        self.report("discovered items on the invoicing host", {
            k: {t["tag"]: t["value"] for t in i["tags"]} for k, i in sorted(items.items())})
        for uf in (OK_UF, PAUSED_UF, STALLED_UF, BLOCKED_UF):
            for name in ("nfe.status.state", "nfe.status.line", "nfe.status.time",
                         "nfe.status.tmed"):
                tags = {(t["tag"], t["value"]) for t in items[f"{name}[{uf}]"]["tags"]}
                self.assertEqual(tags, {("uf", uf), ("component", "nfe")})
            self.assertIn(f"nfe.status[{uf},{{$NFE.CONTAINER}}]", items)
        for service in SERVICES:
            for name in ("nfe.status.state", "nfe.status.line", "nfe.status.time",
                         "nfe.status.tmed"):
                tags = {(t["tag"], t["value"])
                        for t in items[f"{name}[{OK_UF},{service}]"]["tags"]}
                self.assertEqual(tags, {("uf", OK_UF), ("service", service),
                                        ("component", "nfe")})
            self.assertIn(f"nfe.status[{OK_UF},{{$NFE.CONTAINER}},{service}]", items)

    def test_further_services_have_values_and_triggers_of_their_own(self):
        # The state's NFC-e answers and its SVC is paused: the SVC's own CRITICAL problem,
        # tagged with its service, while the NFC-e and the state's NF-e stay OK.
        name = f"NF-e SVC status of {OK_UF}: CRITICAL for {2 * STATUS_INTERVAL + 5}s"
        problem = self.problem(INVOICING, name)
        self.report("the SVC's CRITICAL problem", problem)
        self.assertEqual(problem["severity"], "4")
        self.assertEqual(problem["opdata"], "Erro - Mensagem: " + mock.MOTIVO_PAUSED)
        self.assertLessEqual({("uf", OK_UF), ("service", "contingencia")},
                             {(t["tag"], t["value"]) for t in problem["tags"]})
        for key in (f"nfe.status.state[{OK_UF},65]", f"nfe.status.state[{OK_UF}]"):
            self.assertEqual(self.wait(key, lambda: self.values(INVOICING, key))[-1][1], "0")
        line = self.wait("the NFC-e's line", lambda: self.values(
            INVOICING, f"nfe.status.line[{OK_UF},65]"))[-1][1]
        self.assertRegex(line, r"Status 107 / Mensagem: \(" + mock.MOTIVO_OK)
        self.assertEqual({n for n in self.problems(INVOICING) if f"of {OK_UF}:" in n}, {name})

    def test_ok_state_gives_state_line_and_times(self):
        line = self.values(INVOICING, f"nfe.status.line[{OK_UF}]") or self.wait(
            "a line for the state that answers",
            lambda: self.values(INVOICING, f"nfe.status.line[{OK_UF}]"))
        values = {name: self.wait(name, lambda: self.values(INVOICING, f"{name}[{OK_UF}]"))[-1][1]
                  for name in ("nfe.status.state", "nfe.status.time", "nfe.status.tmed")}
        values["nfe.status.line"] = line[-1][1]
        self.report(f"values of {OK_UF} on the invoicing host", values)
        self.assertEqual(values["nfe.status.state"], "0")
        self.assertRegex(values["nfe.status.line"], r"Status 107 / Mensagem: \(" + mock.MOTIVO_OK)
        self.assertGreater(float(values["nfe.status.time"]), 0)
        self.assertEqual(float(values["nfe.status.tmed"]), mock.TMED)
        self.assertEqual(self.problems(INVOICING).keys() & {
            f"NF-e status of {OK_UF}: CRITICAL for {2 * STATUS_INTERVAL + 5}s"}, set())

    def test_paused_state_is_critical_with_its_uf_and_line(self):
        name = f"NF-e status of {PAUSED_UF}: CRITICAL for {2 * STATUS_INTERVAL + 5}s"
        problem = self.problem(INVOICING, name)
        self.report("the CRITICAL problem", problem)
        self.assertEqual(problem["severity"], "4")
        self.assertEqual(problem["opdata"], "Erro - Mensagem: " + mock.MOTIVO_PAUSED)
        tags = {(t["tag"], t["value"]) for t in problem["tags"]}
        self.assertLessEqual({("uf", PAUSED_UF), ("component", "nfe")}, tags)
        # Every answer of the paused state is CRITICAL; the history may lag the problem.
        states = self.wait(f"two values of {PAUSED_UF}'s state", lambda: self.values(
            INVOICING, f"nfe.status.state[{PAUSED_UF}]", 2))
        self.assertTrue(all(v == "2" for _, v in states), states)
        # A newly discovered state whose first answer fails: the period then holds one value
        # alone, which raises nothing; the problem comes with the second failed answer.
        self.assertGreaterEqual(int(problem["clock"]), int(states[1][0]),
                                (problem, states))

    def test_blocked_state_is_a_warning(self):
        problem = self.problem(INVOICING, f"NF-e status of {BLOCKED_UF}: Consumo Indevido "
                                          "(cStat 656)")
        self.report("the 656 WARNING", problem)
        self.assertEqual(problem["severity"], "2")
        self.assertEqual(problem["opdata"], "Erro - Mensagem: " + mock.MOTIVO_BLOCKED)
        self.assertIn({"tag": "uf", "value": BLOCKED_UF}, problem["tags"])
        self.assertNotIn(f"NF-e status of {BLOCKED_UF}: CRITICAL for "
                         f"{2 * STATUS_INTERVAL + 5}s", self.problems(INVOICING))

    def test_stalled_state_does_not_delay_the_others(self):
        # The stalled state's check hangs until its transfer gives up, within the Timeout the
        # page set; meanwhile the other state goes on at its own interval, and its values
        # arrive: on agent 2 on the same host, on the classic agent on a host of its own.
        for agent, stalled_host, stalled_uf, other_host in (
                ("agent 2", INVOICING, STALLED_UF, INVOICING),
                ("the classic agent", BRANCH_STALLED, BRANCH_STALLED_UF, BRANCH)):
            with self.subTest(agent):
                stalled = self.wait(f"a result of {stalled_uf}", lambda: self.values(
                    stalled_host, f"nfe.status.line[{stalled_uf}]"))
                self.assertRegex(stalled[0][1], r"^curl: ")  # the transfer gave up

                def a_stall(stalled_uf=stalled_uf, other_host=other_host):
                    # A stall that began when the other state was being asked already, with a
                    # value of that state after its end; and that state's values within it, by
                    # their seconds into it.
                    values = self.values(other_host, f"nfe.status.state[{OK_UF}]") or []
                    for start in [r["time"] for r in self.mock.requests_so_far()
                                  if r["server_name"] == SETTINGS.hosts[stalled_uf]]:
                        if values and values[0][0] - STATUS_INTERVAL <= start < \
                                values[-1][0] - STALL:
                            return start, [clock - start for clock, _ in values
                                           if start < clock < start + STALL]
                    return None

                _, arrived = self.wait(f"a stall of {stalled_uf} amid {OK_UF}'s values",
                                       a_stall)
                self.report(f"{OK_UF}'s values in the {STALL} s that {stalled_uf} stalled, on "
                            f"{agent} (seconds into the stall)", arrived)
                # At its interval of 10 s, two or more values of the other state.
                self.assertGreaterEqual(len(arrived), 2)

    def test_certificate_warning_follows_the_macro_without_agent_restart(self):
        days = self.wait("the certificate's days", lambda: self.values(
            INVOICING, "nfe.certificate.days"))
        self.assertEqual(float(days[-1][1]), harness.VALID_DAYS)
        name = "NF-e certificate: fewer than 40 days left"
        macro, = self.api.call("usermacro.get", {"hostids": [self.hosts[INVOICING]],
                                                 "filter": {"macro": "{$NFE.CERT.WARNING}"}})
        self.assertNotIn("NF-e certificate: fewer than 20 days left", self.problems(INVOICING))
        self.api.call("usermacro.update", {"hostmacroid": macro["hostmacroid"], "value": "40"})
        changed = time.monotonic()
        problem = self.problem(INVOICING, name)
        self.report("the certificate's WARNING after the macro change", problem)
        self.assertEqual(problem["severity"], "2")
        self.assertRegex(problem["opdata"], rf"^{harness.VALID_DAYS} days left$")
        self.assertLess(time.monotonic() - changed, 90)
        # The same item throughout: the key holds no threshold.
        self.assertEqual(self.items(INVOICING)["nfe.certificate[{$NFE.CONTAINER}]"]["state"], "0")
        self.assertEqual(self.daemons["agent2"].process.poll(), None)

    def test_certificate_first_value_comes_by_the_read_interval(self):
        # Linked before the agents started, with the template's 12 hours for recording an
        # unchanged result: the first value comes within a read interval of the agent's start
        # (its first request for active checks included), and no copy of it follows.
        key = "nfe.certificate[{$NFE.CONTAINER}]"
        (first, *_) = self.wait("the certificate's first value", lambda: self.values(
            INVOICING, key))
        self.assertLess(first[0] - self.agents_started, 2 * CERTIFICATE_INTERVAL + 5)
        time.sleep(max(0, first[0] + 3 * CERTIFICATE_INTERVAL - time.time()))
        self.assertEqual(len(self.values(INVOICING, key)), 1, "an unchanged result recorded")
        self.assertEqual(self.items(INVOICING)[key]["state"], "0")

    def test_status_dashboard_shows_each_state_beside_its_times(self):
        (dashboard,) = self.api.call("templatedashboard.get", {
            "templateids": [self.templates[STATUS]], "selectPages": "extend",
            "filter": {"name": "NF-e status"}})
        widgets = dashboard["pages"][0]["widgets"]
        prototypes = {p["key_"]: p["itemid"] for p in self.api.call("itemprototype.get", {
            "templateids": [self.templates[STATUS]], "output": ["key_"]})}
        graphs = {g["name"]: g["graphid"] for g in self.api.call("graphprototype.get", {
            "templateids": [self.templates[STATUS]], "output": ["name"]})}

        def showing(value):
            found = [w for w in widgets if any(str(f["value"]) == value for f in w["fields"])]
            return found[0] if found else None

        state = showing(prototypes["nfe.status.state[{#UF}]"])
        times = showing(graphs["NF-e {#UF}: response time"])
        self.assertIsNotNone(state, widgets)
        self.assertIsNotNone(times, widgets)
        # Side by side, the states in the same order down both.
        self.assertEqual((state["y"], state["height"]), (times["y"], times["height"]))
        self.assertEqual(int(state["x"]) + int(state["width"]), int(times["x"]))

    def test_shipped_export_is_this_zabbix_own(self):
        # What the server exports of the imported templates is the shipped file, but for its
        # date: an administrator who exports them to compare sees no difference.
        exported = json.loads(self.api.call("configuration.export", {
            "options": {"templates": list(self.templates.values())}, "format": "json"}))
        shipped = json.loads(template_file(self.api.version).read_text())
        for export in (exported, shipped):
            export["zabbix_export"].pop("date", None)
        if exported != shipped:
            print("=== the server's export\n" + json.dumps(exported, indent=4, ensure_ascii=False)
                  + "\n=== end of the export", flush=True)
        self.assertEqual(exported, shipped)

    def test_branch_host_through_the_proxy(self):
        # The proxy took the page's reload; the branch's hosts read their own container, the
        # macro's directory, whose certificate has CONTAINER_DAYS left.
        self.assertRegex(self.proxy_reloaded, r"command (was forwarded|sent) successfully")
        self.assertRegex(self.daemons["proxy"].log.read_text(errors="replace"),
                         r"(?s)forced reloading of the configuration cache.*"
                         r"received configuration data from server")
        values = {}
        for key in (f"nfe.status.state[{OK_UF}]", f"nfe.status.line[{OK_UF}]",
                    f"nfe.status.time[{OK_UF}]", "nfe.certificate.state", "nfe.certificate.days"):
            values[key] = self.wait(f"{key} through the proxy",
                                    lambda: self.values(BRANCH, key))[-1][1]
        self.report("values of the branch host through the proxy", values)
        self.assertEqual(values[f"nfe.status.state[{OK_UF}]"], "0")
        self.assertRegex(values[f"nfe.status.line[{OK_UF}]"], r"Status 107")
        self.assertEqual(values["nfe.certificate.state"], "0")
        self.assertEqual(float(values["nfe.certificate.days"]), CONTAINER_DAYS)
        self.assertEqual(self.problems(BRANCH), {})


def main(argv):
    global SETTINGS, PROXY_DEB
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to package")
    parser.add_argument("--settings")
    parser.add_argument("--proxy-deb", help="zabbix-proxy-sqlite3's .deb (make deps fetches it)")
    parser.add_argument("--package", help=argparse.SUPPRESS)  # set when re-entered
    parser.add_argument("tests", nargs="*")
    options = parser.parse_args(argv[1:])
    SETTINGS = harness.read_settings(options.settings)
    proxy_debs = ([Path(options.proxy_deb)] if options.proxy_deb else
                  sorted(Path(options.build).glob("zabbix-proxy/zabbix-proxy-sqlite3_*.deb")))
    if not proxy_debs or not proxy_debs[-1].is_file():
        print("missing: zabbix-proxy-sqlite3's .deb (make deps fetches it into the build tree)",
              file=sys.stderr)
        return 1
    PROXY_DEB = proxy_debs[-1].resolve()
    engines.enter_with_package(argv, options.build,
                                 ("zabbix_server", "zabbix_agent2", "zabbix_agentd", "php"))
    engines.prepare_namespace(Path(options.package), FIXTURES, SETTINGS, PASSWORD,
                                carry=[PROXY_DEB])
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = (loader.loadTestsFromNames(options.tests, module) if options.tests
             else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        # The daemons' last words; the frontend's access log says nothing the failure did not.
        for name, output in Zabbix.__dict__.get("outputs", {}).items():
            if name != "frontend":
                print(f"=== {name}\n{output[-3000:]}", file=sys.stderr)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
