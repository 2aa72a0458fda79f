#!/usr/bin/env python3
"""Shared by the tests of the package inside real monitoring engines: the package built with
cpack and installed with dpkg over private layers, engines run in the foreground, Nagios's
configuration and status file, and what every engine must show for the checks' results.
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

import harness
import mock_authorizer as mock

PACKAGE = "check-nfe-status"
PLUGIN_DIR = Path("/usr/lib/nagios/plugins")
NAGIOS_COMMANDS = Path("/etc/nagios-plugins/config")
ICINGA2_COMMANDS = Path("/usr/share/icinga2/include/plugins-contrib.d")
DOC = Path("/usr/share/doc") / PACKAGE
# Everything a shell or a macro processor could take for its own.
PASSWORD = "N F\"e'1;2&3$4 `x`|$USER1$"
OK_UF, PAUSED_UF = "SP", "RS"

# What every engine must show for the two states.
OK_LINE = re.compile(r"Tempo de Resposta \d+\.\d{6} Segundo\(s\) / Status 107 / Mensagem: "
                     + re.escape(f"({mock.MOTIVO_OK})"))
PERFDATA = re.compile(r"tempo_total=\d+\.\d{6};;;0; " + re.escape(f"tempo_medio={mock.TMED};;;0;"))
PAUSED_LINE = "Erro - Mensagem: " + mock.MOTIVO_PAUSED


def further_hosts(settings):
    """The hosts that OK_UF's services besides its NF-e one ask, by kind: its NFC-e authorizer,
    its contingency authorizer (SVC-AN) and its NF-e homologation. The page shows one of each in
    every engine."""
    return {"nfce": settings.hosts[f"{OK_UF}_NFCE"], "svc": settings.hosts["SVAN"],
            "homologation": settings.hosts[f"{OK_UF}_HOMOLOGATION"]}

# The certificate check on the fixtures' container, whose certificate has harness.VALID_DAYS
# whole days left at any moment of a test. The state word, its exit status and the thresholds
# that give it, each clear of that count.
CERTIFICATE_CASES = {"OK": (0, 20, 7), "WARNING": (1, 40, 7)}
CERTIFICATE_DAYS = str(harness.VALID_DAYS)
CERTIFICATE_NAME = harness.CLIENT_SUBJECT.split("/CN=")[1]


def write_password_file(path, group):
    """The password alone and a line break, 0640 root:group in a 0750 directory, as the
    definitions' comments tell the administrator."""
    path.parent.mkdir(mode=0o750, exist_ok=True)
    shutil.chown(path.parent, "root", group)
    path.write_text(PASSWORD + "\n")
    path.chmod(0o640)
    shutil.chown(path, "root", group)
    return path


# The password as it would show in a command line, a log line, JSON or a shell's quoting: the
# part without quotes or backslashes is in every one of them.
SECRET_FORMS = (PASSWORD.encode(), b"1;2&3")


def files_holding_the_password(*roots, texts=()):
    """Every file below the roots, and every given text, that holds the password."""
    found = []
    for root in map(Path, roots):
        for path in [root] if root.is_file() else root.rglob("*"):
            if path.is_file() and any(form in path.read_bytes() for form in SECRET_FORMS):
                found.append(str(path))
    found += [f"text {i}" for i, text in enumerate(texts)
              if any(form in text.encode() for form in SECRET_FORMS)]
    return found


def certificate_line(word):
    return re.compile(rf"{word} - certificado de {re.escape(CERTIFICATE_NAME)} vence em "
                      rf"\d{{2}}/\d{{2}}/\d{{4}} \d{{2}}:\d{{2}}:\d{{2}} \S+ "
                      rf"\(faltam {CERTIFICATE_DAYS} dias\)")


def certificate_perfdata(warning, critical):
    return re.compile(rf"dias_restantes={CERTIFICATE_DAYS};{warning}:;{critical}:;0;")


# A block of an operator page that a test runs as written: the fenced block right after a line
# "<!-- run: NAME -->" (commands) or "<!-- file: PATH -->" (a file's text).
DOCUMENTED_BLOCK = r"<!-- (?:run|file): {} -->\n```[a-z]*\n(.*?)\n```"


def documented(page, name):
    """The text of the block that the installed page marks with name."""
    text = Path(page).read_text()
    found = re.search(DOCUMENTED_BLOCK.format(re.escape(name)), text, re.S)
    if found is None:
        raise AssertionError(f"{page} has no block marked '{name}'")
    return found[1]


def documented_script(page, name, services=(), **values):
    """The commands of a marked block as one shell script, each placeholder (a word in capitals,
    such as TICKET) replaced by its value. What a test machine does otherwise is left to the
    test: the line that installs the packages (they are there already) and the commands that
    (re)start the named services (the test runs the daemons itself) become no-ops."""
    lines = []
    for line in documented(page, name).splitlines():
        if re.match(r"apt(-get)? install ", line):
            continue
        for service in services:
            line = re.sub(rf"(systemctl (restart|reload|start) {service}|"
                          rf"service {service} (restart|reload|start))\b", ":", line)
        line = re.sub(r"\s*&&\s*:$", "", line)
        for placeholder, value in values.items():
            line = re.sub(rf"\b{placeholder}\b", lambda _: str(value), line)
        lines.append(line)
    return "set -e\n" + "\n".join(lines) + "\n"


def packaged_options(argv, doc):
    """The command line of a test script of the package: the build tree to package, its
    settings, the tests to run (all when none are named), and the package once re-entered."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build tree to package")
    parser.add_argument("--settings")
    parser.add_argument("--package", help=argparse.SUPPRESS)  # set when re-entered
    parser.add_argument("tests", nargs="*")
    return parser.parse_args(argv[1:])


def run_tests(module, names):
    """The named tests of the module (all when none are named), verbosely; the exit status."""
    loader = unittest.TestLoader()
    suite = (loader.loadTestsFromNames(names, module) if names
             else loader.loadTestsFromModule(module))
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


def run(*command, check=True, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} ended with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def overlay(directory):
    """A copy-on-write layer over a system directory, private to this mount namespace. Where the
    kernel cannot stack one more overlay (the directory is already two overlays deep, as in a
    container of a container, or the try-it inside a test's layers), a private copy of the
    directory in the layer's tmpfs, mounted over it, serves the same purpose; mounts below the
    directory are left out of the copy."""
    layer = Path("/tmp/e2e-layers") / directory.strip("/")
    (layer / "upper").mkdir(parents=True)
    (layer / "work").mkdir()
    stacked = run("mount", "-t", "overlay", "overlay", "-o",
                  f"lowerdir={directory},upperdir={layer}/upper,workdir={layer}/work", directory,
                  check=False)
    if stacked.returncode == 0:
        return
    copy = layer / "copy"
    copy.mkdir()
    run("cp", "-a", "--one-file-system", f"{directory}/.", str(copy))
    run("mount", "--bind", str(copy), directory)


def private_system(deb, carry=()):
    """A private /tmp holding the package (and what carry names), private layers of /etc, /usr
    and /var, and an empty /run for the engines' pid files and sockets."""
    harness.private_tmp(carry=[deb, *carry])
    for directory in ("/etc", "/usr", "/var"):
        overlay(directory)
    run("mount", "-t", "tmpfs", "tmpfs", "/run")


def install_package(deb):
    # As an administrator would, but without running the deferred triggers of other packages
    # (man-db's index alone takes ten seconds, and plays no part here).
    run("dpkg", "--install", "--no-triggers", str(deb))


def build_package(build, directory):
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.glob("*.deb"):
        old.unlink()
    run("cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(directory))
    (deb,) = directory.glob("*.deb")
    shutil.rmtree(directory / "_CPack_Packages", ignore_errors=True)
    return deb


def refusal(tools):
    """None when the engine tests can run here, else the status to end with, once said why."""
    if os.geteuid() != 0:
        # The engines run checks as their own users, which a user namespace cannot map.
        print("SKIPPED: the engine tests need root", file=sys.stderr)
        return harness.SKIP_STATUS
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print(f"missing: {' '.join(missing)} (make deps installs them)", file=sys.stderr)
        return 1
    return None


def wait_for(predicate, seconds, what, *daemons, interval=0.2):
    """The predicate's first true value within the time; any of the daemons ending first fails
    the wait, with its output."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for daemon in daemons:
            if daemon.process.poll() is not None:
                raise AssertionError(f"{daemon.process.args[0]} ended while waiting for {what}:\n"
                                     f"{daemon.stop()}")
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"gave up after {seconds} s waiting for {what}")


class Daemon:
    """An engine run in the foreground; stop() ends it with the signal it shuts down on and
    returns its output, again on a later call. With log, the output goes to that file, so that
    a long run never fills a pipe that nobody reads meanwhile."""

    def __init__(self, *command, stop_signal=signal.SIGTERM, log=None):
        self.stop_signal = stop_signal
        self.log = Path(log) if log else None
        self.output = ""
        output = open(self.log, "w") if self.log else subprocess.PIPE
        self.process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT,
                                        text=True)
        if self.log:
            output.close()

    def stop(self):
        if self.log:
            self.end()
            return self.log.read_text(errors="replace")
        if self.process.stdout.closed:
            return self.output
        self.end()
        self.output = self.process.stdout.read()
        self.process.stdout.close()
        return self.output

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def enter_with_package(argv, build, tools, name=None):
    """Outside the namespace: checks for root and the tools, builds the package (in a directory
    of the build tree named after name, else this program) and runs this program again inside a
    namespace with --package naming it. Returns only inside."""
    if os.environ.get(harness.INSIDE_MARK) == "1":
        return
    status = refusal(("dpkg", "cpack", *tools))
    if status is not None:
        sys.exit(status)
    build = Path(build).resolve()
    deb = build_package(build, build / f"e2e-{name or Path(argv[0]).stem}")
    harness.reenter_in_namespace([str(Path(argv[0]).resolve()), *argv[1:], "--package", str(deb)])


def prepare_namespace(deb, fixtures, settings, password, carry=()):
    private_system(deb, carry)
    harness.make_fixtures(fixtures, settings, password)
    harness.setup_namespace(fixtures, settings)
    install_package(deb)


# --- Nagios --------------------------------------------------------------------------------


def nagios_config(work, object_files, resource="", outside=None, **more):
    """A nagios.cfg that keeps every file of its own under work: Debian's stock commands,
    contacts, time periods and templates, the command definitions of the plugin packages, the
    given object files, resource.cfg with the stock $USER1$ and the given lines, and the
    settings in more. outside is where work is seen from here, when Nagios runs on another
    machine."""
    w = Path(work)
    here = Path(outside or work)
    (here / "checkresults").mkdir(parents=True, exist_ok=True)
    stock_user1 = re.search(r"(?m)^\$USER1\$=.*$",
                            Path("/etc/nagios4/resource.cfg").read_text())[0]
    (here / "resource.cfg").write_text(f"{stock_user1}\n{resource}")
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
        **more,
    }
    stock = "/etc/nagios4/objects"
    lines = [f"{key}={value}" for key, value in settings.items()]
    lines += [f"cfg_file={stock}/{name}.cfg"
              for name in ("commands", "contacts", "timeperiods", "templates")]
    lines += [f"cfg_dir={NAGIOS_COMMANDS}"] + [f"cfg_file={path}" for path in object_files]
    (here / "nagios.cfg").write_text("\n".join(lines) + "\n")
    return w / "nagios.cfg"


def nagios_services(status_file, count):
    """The checked services of Nagios's status.dat by description, once there are count (a
    number, or the descriptions that must all be there)."""
    path = Path(status_file)
    if not path.exists():
        return None
    services = {}
    for block in re.findall(r"servicestatus \{\n(.*?)\n\s*\}", path.read_text(), re.S):
        fields = dict(line.strip().split("=", 1) for line in block.splitlines() if "=" in line)
        if fields.get("has_been_checked") == "1":
            services[fields["service_description"]] = fields
    if isinstance(count, int):
        return services if len(services) == count else None
    return services if set(count) <= set(services) else None


# --- Icinga 2 ------------------------------------------------------------------------------


def icinga2_results(state_file):
    """The last check result of each service by name ("host!service"), from the state file
    Icinga 2 writes on shutdown: netstrings (length:payload,) of JSON records."""
    results = {}
    data = Path(state_file).read_bytes()
    while data:
        length, _, rest = data.partition(b":")
        entry = json.loads(rest[:int(length)])
        data = rest[int(length) + 1:]
        if entry.get("type") == "Service":
            results[entry["name"]] = entry["update"]["last_check_result"]
    return results
