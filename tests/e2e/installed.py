#!/usr/bin/env python3
"""Shared by the tests that run the installed package inside real monitoring engines: the
build's Debian package made with cpack, installed with dpkg inside a private mount and network
namespace over copy-on-write layers on /etc, /usr and /var, and the engines run there in the
foreground.
"""

import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import harness


def run(*command, check=True, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} ended with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def overlay(directory):
    """A copy-on-write layer over a system directory, private to this namespace."""
    layer = Path("/tmp/e2e-layers") / directory.strip("/")
    (layer / "upper").mkdir(parents=True)
    (layer / "work").mkdir()
    run("mount", "-t", "overlay", "overlay", "-o",
        f"lowerdir={directory},upperdir={layer}/upper,workdir={layer}/work", directory)


def wait_for(predicate, seconds, what, daemon):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if daemon.process.poll() is not None:
            raise AssertionError(f"the engine ended while waiting for {what}")
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    raise AssertionError(f"gave up after {seconds} s waiting for {what}")


class Daemon:
    """An engine run in the foreground; stop() ends it with the signal it shuts down on and
    returns its output. With log, the output goes to that file, so that a long run never fills
    a pipe that nobody reads meanwhile."""

    def __init__(self, *command, stop_signal=signal.SIGTERM, log=None):
        self.stop_signal = stop_signal
        self.log = Path(log) if log else None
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
            return ""
        self.end()
        output = self.process.stdout.read()
        self.process.stdout.close()
        return output

    def end(self):
        if self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def build_package(build, directory):
    directory.mkdir(parents=True, exist_ok=True)
    for old in directory.glob("*.deb"):
        old.unlink()
    run("cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(directory))
    (deb,) = directory.glob("*.deb")
    shutil.rmtree(directory / "_CPack_Packages", ignore_errors=True)
    return deb


def enter_with_package(argv, build, tools):
    """Outside the namespace: checks for root and the tools, builds the package and runs this
    program again inside a namespace with --package naming it. Returns only inside."""
    if os.environ.get(harness.INSIDE_MARK) == "1":
        return
    if os.geteuid() != 0:
        # The engines run checks as their own users, which a user namespace cannot map.
        print("SKIPPED: the engine tests need root", file=sys.stderr)
        sys.exit(harness.SKIP_STATUS)
    missing = [tool for tool in ("dpkg", "cpack", *tools) if shutil.which(tool) is None]
    if missing:
        print(f"missing: {' '.join(missing)} (make deps installs them)", file=sys.stderr)
        sys.exit(1)
    build = Path(build).resolve()
    deb = build_package(build, build / f"e2e-{Path(argv[0]).stem}")
    harness.reenter_in_namespace([str(Path(argv[0]).resolve()), *argv[1:], "--package", str(deb)])


def prepare_namespace(deb, fixtures, settings, password, carry=()):
    harness.private_tmp(carry=[deb, *carry])
    for directory in ("/etc", "/usr", "/var"):
        overlay(directory)
    # Engines keep pid files and sockets under /run: a private one.
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    harness.make_fixtures(fixtures, settings, password)
    harness.setup_namespace(fixtures, settings)
    # Installed as an administrator would, but without running the deferred triggers of other
    # packages (man-db's index alone takes ten seconds, and plays no part here).
    run("dpkg", "--install", "--no-triggers", str(deb))
