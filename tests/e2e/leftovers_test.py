#!/usr/bin/env python3
"""End-to-end tests of what a check leaves behind: its credentials file when a signal ends it
during a stalled transfer, a core file or readable memory, and the leftovers of killed checks
that the next check removes from /tmp. The same namespace, fixtures and mock authorizer as
e2e_test.py; the named test classes run, or all.

  leftovers_test.py --executable build/check_nfe_status [--settings build/generated/settings.h]
                    [TestClass ...]
"""

import fcntl
import os
import random
import resource
import shutil
import signal as signals
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test as base  # noqa: E402
import harness  # noqa: E402

FIXTURES = base.FIXTURES
SCRATCH = Path("/tmp/e2e-leftovers")
NOBODY = 65534

# Every catchable signal whose default action ends the process; of the real-time ones, the
# first two and the last (the unit tests take every one of them).
ENDING = [
    signals.SIGHUP, signals.SIGINT, signals.SIGQUIT, signals.SIGILL, signals.SIGTRAP,
    signals.SIGABRT, signals.SIGBUS, signals.SIGFPE, signals.SIGUSR1, signals.SIGSEGV,
    signals.SIGUSR2, signals.SIGALRM, signals.SIGTERM, signals.SIGSTKFLT, signals.SIGXCPU,
    signals.SIGXFSZ, signals.SIGVTALRM, signals.SIGPROF, signals.SIGIO, signals.SIGPWR,
    signals.SIGSYS, signals.SIGRTMIN, signals.SIGRTMIN + 1, signals.SIGRTMAX,
]
# Those whose default action also writes a core file.
DUMPING = {
    signals.SIGQUIT, signals.SIGILL, signals.SIGTRAP, signals.SIGABRT, signals.SIGBUS,
    signals.SIGFPE, signals.SIGSEGV, signals.SIGXCPU, signals.SIGXFSZ, signals.SIGSYS,
}


# The faults whose handlers a sanitizer build installs for its reports.
SANITIZER_FAULTS = {signals.SIGBUS, signals.SIGFPE, signals.SIGSEGV}
# The fatal signals that the check turns into its internal-failure line (status 2) once the file
# is gone; a sanitizer build leaves them to the sanitizers, or to their default action.
FATAL = {signals.SIGSEGV, signals.SIGBUS, signals.SIGILL, signals.SIGFPE, signals.SIGABRT}


def signal_name(number):
    try:
        return signals.Signals(number).name
    except ValueError:
        return f"SIGRTMIN+{number - signals.SIGRTMIN}"


def generous_core_limit():
    """In the child: a core file of any size allowed, as a careless host might have it."""
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def wait_status(process):
    """The raw wait status, core-dump flag included (Popen keeps only the signal)."""
    _, status = os.waitpid(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return status


class Stalled:
    """A check whose transfer stalls: the authorizer has its request and does not answer."""

    def __init__(self, test, container, executable=None, **popen):
        self.authorizer = harness.MockAuthorizer(FIXTURES, "hang")
        self.process = subprocess.Popen(
            [executable or base.EXE, "-certificate", str(container), "-password", base.PASSWORD, "-uf", "SP"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **popen)
        deadline = time.monotonic() + 20
        while not self.authorizer.record.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        test.assertTrue(self.authorizer.record.exists(), "the request never arrived")
        # libcurl has read the file and it is gone: the check holds nothing in /tmp any more.
        test.assertEqual(harness.credentials_files(), [])

    def end(self, number):
        """Sends the signal; returns the raw wait status and what the check wrote."""
        try:
            self.process.send_signal(number)
            status = wait_status(self.process)
            stdout = self.process.stdout.read()
            self.process.stdout.close()
        finally:
            self.authorizer.stop()
        return status, stdout


class Signals(unittest.TestCase):
    def setUp(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        SCRATCH.mkdir(mode=0o777)
        SCRATCH.chmod(0o777)

    def tearDown(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)

    def test_each_ending_signal_removes_the_file_and_ends_the_check_without_a_core(self):
        # With the core size unlimited, a core file would land in the working directory. Once
        # the file is gone the check has the dispositions it started with: in a sanitizer build
        # the sanitizer's own handlers for faults, which report and exit.
        sanitized = b"__asan_init" in Path(base.EXE).read_bytes()
        for number in ENDING:
            with self.subTest(signal=signal_name(number)):
                check = Stalled(self, FIXTURES / "client.p12", cwd=SCRATCH,
                                preexec_fn=generous_core_limit)
                status, stdout = check.end(number)
                line = b""
                if sanitized and number in SANITIZER_FAULTS:
                    self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) != 0, status)
                elif not sanitized and number in FATAL:
                    self.assertEqual(os.waitstatus_to_exitcode(status), 2)
                    line = f"Erro - falha interna (sinal {number})\n".encode()
                else:
                    self.assertTrue(os.WIFSIGNALED(status), status)
                    self.assertEqual(os.WTERMSIG(status), number)
                self.assertFalse(os.WCOREDUMP(status), "the kernel wrote a core file")
                self.assertEqual(list(SCRATCH.iterdir()), [])
                self.assertEqual(stdout, line)
                self.assertEqual(harness.credentials_files(), [])

    def test_sigpipe_during_the_transfer_is_libcurls_to_ignore(self):
        # libcurl ignores SIGPIPE while it transfers; the check goes on, and is ended later.
        check = Stalled(self, FIXTURES / "client.p12")
        check.process.send_signal(signals.SIGPIPE)
        time.sleep(0.3)
        self.assertIsNone(check.process.poll())
        status, _ = check.end(signals.SIGTERM)
        self.assertEqual(os.WTERMSIG(status), signals.SIGTERM)
        self.assertEqual(harness.credentials_files(), [])

    def test_sigterm_then_sigkill_as_engines_end_a_stalled_check_leaves_nothing(self):
        # Icinga 2 ends a timed-out check with SIGTERM and kills its process group 0.4 to 17 ms
        # later; on a loaded machine the check may not run in between, so its handler cannot be
        # what removes the file. The check is ended while the answer is awaited, at a random
        # moment after the request arrived (0 to 5 ms), the SIGKILL 0 to 10 ms after the SIGTERM;
        # every other run is first stopped (SIGSTOP), as a check that is not scheduled between
        # the two signals.
        runs = int(os.environ.get("NFE_KILL_RUNS", "200"))
        rng = random.Random(25)
        left = {"stopped": 0, "running": 0}
        authorizer = harness.MockAuthorizer(FIXTURES, "hang", concurrent=True)
        try:
            for run in range(runs):
                held = "stopped" if run % 2 else "running"
                before = len(authorizer.requests_so_far())
                process = subprocess.Popen(
                    [base.EXE, "-certificate", str(FIXTURES / "client.p12"), "-password",
                     base.PASSWORD, "-uf", "SP"], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, start_new_session=True)
                deadline = time.monotonic() + 20
                while (len(authorizer.requests_so_far()) == before
                       and time.monotonic() < deadline):
                    time.sleep(0.001)
                time.sleep(rng.uniform(0, 0.005))
                if held == "stopped":
                    process.send_signal(signals.SIGSTOP)
                process.send_signal(signals.SIGTERM)
                fixed = os.environ.get("NFE_KILL_DELAY_MS")  # for a measurement at one delay
                time.sleep(float(fixed) / 1000 if fixed else rng.uniform(0, 0.010))
                try:
                    os.killpg(process.pid, signals.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait()
                found = harness.credentials_files()
                left[held] += len(found)
                for path in found:
                    os.unlink(path)
        finally:
            authorizer.stop()
        print(f"\nSIGTERM then SIGKILL after 0-10 ms, {runs} runs: files left {left}",
              file=sys.stderr)
        self.assertEqual(left, {"stopped": 0, "running": 0})

    def test_core_files_can_be_written_here(self):
        """The control: an ordinary process in the same conditions does leave a core, so the
        absence above means something. Skipped where the kernel writes no core files at all
        (or hands them to a program outside this test, which it must not start)."""
        pattern = Path("/proc/sys/kernel/core_pattern").read_text().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest(f"core files go elsewhere here: {pattern!r}")
        sleeper = subprocess.Popen(["sleep", "30"], cwd=SCRATCH, preexec_fn=generous_core_limit)
        time.sleep(0.1)
        sleeper.send_signal(signals.SIGQUIT)
        status = wait_status(sleeper)
        if not os.WCOREDUMP(status):
            self.skipTest("this kernel wrote no core file for an ordinary process either")
        self.assertNotEqual(list(SCRATCH.iterdir()), [])

    def test_memory_unreadable_by_another_process_of_the_same_user(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the check and its neighbour as another user")
        # Copies the unprivileged user can reach wherever the build tree is.
        executable = SCRATCH / "check_nfe_status"
        shutil.copy(base.EXE, executable)
        executable.chmod(0o755)
        container = SCRATCH / "client.p12"
        shutil.copy(FIXTURES / "client.p12", container)
        container.chmod(0o644)

        def neighbour_reads(pid):
            """Whether a process of the same (unprivileged) user opens /proc/PID/mem."""
            probe = subprocess.run(["sh", "-c", f"exec 3< /proc/{pid}/mem"],
                                   preexec_fn=as_nobody, capture_output=True)
            return probe.returncode == 0

        # The control: an ordinary process of that user, its /proc files its own.
        sleeper = subprocess.Popen(["sleep", "30"], preexec_fn=as_nobody)
        try:
            control_owner = Path(f"/proc/{sleeper.pid}/mem").stat().st_uid
            control_readable = neighbour_reads(sleeper.pid)
        finally:
            sleeper.kill()
            sleeper.wait()
        self.assertEqual(control_owner, NOBODY)

        check = Stalled(self, container, executable, cwd=SCRATCH, preexec_fn=as_nobody)
        readable = neighbour_reads(check.process.pid)
        owner = Path(f"/proc/{check.process.pid}/mem").stat().st_uid
        status, _ = check.end(signals.SIGTERM)
        self.assertEqual(owner, 0, "a non-dumpable process's /proc files belong to root")
        # Where a ptrace policy (Yama) already keeps the control apart, the read proves nothing.
        if control_readable:
            self.assertFalse(readable, "another process of the user read the check's memory")
        self.assertEqual(os.WTERMSIG(status), signals.SIGTERM)
        self.assertEqual(harness.credentials_files(), [])


class Sweep(unittest.TestCase):
    def test_leftovers_removed_and_nothing_else(self):
        tmp = Path("/tmp")
        stale = time.time() - 120
        planted = {}  # name -> whether the check must remove it

        def plant(name, removed, age=stale):
            path = tmp / name
            path.write_text("x")
            os.utime(path, (age, age))
            planted[name] = removed
            return path

        plant("nfe000000001", True)
        plant("nfe000000002", False, age=time.time())  # fresh
        locked = plant("nfe000000003", False)
        if os.geteuid() == 0:
            os.chown(plant("nfe000000004", False), NOBODY, NOBODY)
        plant("sweep-victim", False)
        os.symlink("/tmp/sweep-victim", tmp / "nfe000000005")
        os.utime(tmp / "nfe000000005", (stale, stale), follow_symlinks=False)
        planted["nfe000000005"] = False
        for name in ("nfe12345678", "nfe1234567890", "nfeabcdefghi", "xnfe123456789"):
            plant(name, False)
        # A hard link of the name to another file of this user: the name may go, the file
        # keeps every byte.
        state = plant("engine.state", False)
        state.write_text("engine state")
        os.link(state, tmp / "nfe000000006")
        os.utime(state, (stale, stale))
        planted["nfe000000006"] = True

        holder = open(locked, "rb")
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)  # a live check's lock
            authorizer = harness.MockAuthorizer(FIXTURES, "ok")
            try:
                process = subprocess.run(
                    [base.EXE, "-certificate", str(FIXTURES / "client.p12"), "-password",
                     base.PASSWORD, "-uf", "SP"], capture_output=True, timeout=60)
            finally:
                authorizer.stop()
        finally:
            holder.close()
        self.assertEqual(process.returncode, 0, process.stdout)
        self.assertRegex(process.stdout.decode(), r"\ATempo de Resposta .*Status 107")
        self.assertEqual(state.read_text(), "engine state")
        remaining = {name for name in planted if os.path.lexists(tmp / name)}
        for name in remaining:
            os.unlink(tmp / name)
        self.assertEqual(remaining, {name for name, removed in planted.items() if not removed})
        self.assertEqual(harness.credentials_files(), [])


def main():
    return base.main_on_its_fixtures(__file__, __doc__)


if __name__ == "__main__":
    sys.exit(main())
