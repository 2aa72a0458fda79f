#!/usr/bin/env python3
"""End-to-end tests of both checks under an address-space limit (RLIMIT_AS), the whole check
through the mock authorizer included: at every limit of a sweep a check prints exactly one line,
the right answer, the out-of-memory line or the internal-failure line of a fatal signal, or,
below what the dynamic loader needs, nothing with the loader's status 127; never a reason that
sends the operator after the password, the container or the network, and never a death by a
signal. The same namespace, fixtures and mock authorizer as e2e_test.py.

  memory_test.py --executable build/check_nfe_status [--settings build/generated/settings.json]
                 [TestClass ...]

The sweep goes in quarters of a MiB from 2 MiB to 48 MiB, then in steps of 8 KiB through each
check's window, from the last limit where the loader failed to the first from which it answers:
where it decodes the container, loads the legacy provider, starts libcurl's resolver and makes
the handshake, each within a few KiB. With NFE_MEMORY_TABLE set, the sweep's table (each run of
limits with the same outcome, and what each check printed there) goes to standard error.
"""

import concurrent.futures
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test as base  # noqa: E402
import harness  # noqa: E402

FIXTURES = base.FIXTURES
KIB = 1024
MIB = 1024 * KIB
# From below what the dynamic loader needs to above what a whole check needs.
LIMITS = [MIB * quarter // 4 for quarter in range(4 * 2, 4 * 48 + 1)]
FINE_STEP = 8 * KIB
LOADER_FAILED = 127
OUT_OF_MEMORY = {
    "status": ("Erro - memória insuficiente: cannot allocate memory\n", 2),
    "certificate": ("UNKNOWN - memória insuficiente: cannot allocate memory\n", 3),
}
INTERNAL_FAILURE = {
    "status": (re.compile(r"Erro - falha interna \(sinal [0-9]+\)\n"), 2),
    "certificate": (re.compile(r"UNKNOWN - falha interna \(sinal [0-9]+\)\n"), 3),
}
# Runs at once: each is a short process, mostly waiting on the loader and the handshake.
WORKERS = min(4, os.cpu_count() or 1)


def certificate_check():
    return str(Path(base.EXE).with_name("check_nfe_certificate"))


def commands():
    """Each command of the sweep: (name, argv, kind of out-of-memory line)."""
    container = str(FIXTURES / "client.p12")
    status = [base.EXE, "-certificate", container, "-password", base.PASSWORD, "-uf", "SP"]
    return [
        ("check_nfe_status", status, "status"),
        ("check_nfe_status -infocert", [*status, "-infocert"], "status"),
        ("check_nfe_certificate",
         [certificate_check(), "-certificate", container, "-password", base.PASSWORD],
         "certificate"),
    ]


def run_limited(argv, limit):
    """(standard output, status) of the command under the limit (None: no limit). prlimit sets it
    for the command alone, so that runs may go side by side from threads."""
    if limit:
        argv = ["prlimit", f"--as={limit}:{limit}", "--", *argv]
    process = subprocess.run(argv, capture_output=True, timeout=60)
    return process.stdout.decode("utf-8", "replace"), process.returncode


def outcome(run, right, kind):
    """What a run under a limit gave, by name, or None for anything else."""
    stdout, status = run
    if right(run):
        return "answer"
    if run == OUT_OF_MEMORY[kind]:
        return "out of memory"
    pattern, failed = INTERNAL_FAILURE[kind]
    if status == failed and pattern.fullmatch(stdout):
        return "internal failure"
    if run == ("", LOADER_FAILED):
        return "loader"
    return None


def fine_window(outcomes):
    """The limits in 8 KiB steps from the last coarse limit where the loader failed to the first
    coarse limit from which every one answers (with a step of margin each side)."""
    limits = sorted(outcomes)
    loader = [limit for limit in limits if outcomes[limit] == "loader"]
    answered = [limit for i, limit in enumerate(limits)
                if all(outcomes[later] == "answer" for later in limits[i:])]
    low = loader[-1] if loader else limits[0]
    high = answered[0] if answered else limits[-1]
    return range(low, high + FINE_STEP, FINE_STEP)


def runs_of_outcomes(results):
    """[(first limit, last limit, outcome, first line)] over the limits in order."""
    spans = []
    for limit in sorted(results):
        (stdout, status), named = results[limit]
        line = f"{status}: " + (stdout.splitlines()[0][:60] if stdout else "(no line)")
        if named == "answer":
            line = f"{status}: the answer"
        if spans and spans[-1][2] == named and spans[-1][3] == line:
            spans[-1][1] = limit
        else:
            spans.append([limit, limit, named, line])
    return spans


class AddressSpaceLimit(unittest.TestCase):
    maxDiff = None

    def test_every_limit_gives_one_line_or_the_loaders_failure(self):
        tables = {}
        with harness.MockAuthorizer(FIXTURES, "ok", concurrent=True), \
                concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            for name, argv, kind in commands():
                unlimited = run_limited(argv, None)
                self.assertIn(unlimited[1], (0, 1), unlimited[0])  # the fixture may warn
                # The status line holds the transfer's time, which differs from run to run.
                timed = "[0-9.]+".join(map(re.escape, re.split(r"[0-9.]+", unlimited[0])))

                def right(run):
                    return run[1] == unlimited[1] and (run == unlimited or
                                                       re.fullmatch(timed, run[0]))

                # A sanitizer's shadow memory needs more address space than any limit here.
                roomy = run_limited(argv, 256 * MIB)
                if not right(roomy):
                    self.skipTest(f"this build cannot run under an address-space limit: {roomy}")

                def sweep(limits):
                    runs = pool.map(lambda limit: run_limited(argv, limit), limits)
                    return {limit: (run, outcome(run, right, kind))
                            for limit, run in zip(limits, runs)}

                results = sweep(LIMITS)
                window = fine_window({limit: named for limit, (_, named) in results.items()})
                results.update(sweep([limit for limit in window if limit not in results]))
                tables[name] = results
                for limit, (run, named) in sorted(results.items()):
                    with self.subTest(check=name, limit_kib=limit // KIB):
                        self.assertIsNotNone(named, f"stdout {run[0]!r}, status {run[1]}")
                seen = {named for _, named in results.values()}
                # The sweep reaches from the loader's failure to the answer, through the lack
                # of memory.
                self.assertLessEqual({"loader", "out of memory", "answer"}, seen, name)
            self.assertEqual(harness.credentials_files(), [])
        if os.environ.get("NFE_MEMORY_TABLE"):
            for name, results in tables.items():
                print(f"\n{name}: limit KiB (from - to), outcome, what it printed",
                      file=sys.stderr)
                for first, last, named, line in runs_of_outcomes(results):
                    print(f"  {first // KIB:6d} - {last // KIB:6d}  {named or 'WRONG':16s} {line}",
                          file=sys.stderr)


def main():
    return base.main_on_its_fixtures(__file__, __doc__)


if __name__ == "__main__":
    sys.exit(main())
