#!/usr/bin/env python3
"""End-to-end tests of both checks under an address-space limit (RLIMIT_AS): at every limit of a
sweep the line is the right answer, the out-of-memory line, or (below what the loader needs) no
line at all; never a reason that sends the operator after the password, the container or the
network. The same namespace, fixtures and mock authorizer as e2e_test.py.

  memory_test.py --executable build/check_nfe_status [--settings build/generated/settings.json]
                 [TestClass ...]

With NFE_MEMORY_TABLE set, the sweep's table (limit, what each check printed) goes to standard
error.
"""

import os
import re
import resource
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_test as base  # noqa: E402
import harness  # noqa: E402

FIXTURES = base.FIXTURES
MIB = 1024 * 1024
# From below what the dynamic loader needs to above what a whole check needs, in steps small
# enough to stop inside each phase (container, trust store, libcurl's start, the handshake).
LIMITS = [MIB * quarter // 4 for quarter in range(4 * 2, 4 * 48 + 1)]
OUT_OF_MEMORY = {
    "status": ("Erro - memória insuficiente: cannot allocate memory\n", 2),
    "certificate": ("UNKNOWN - memória insuficiente: cannot allocate memory\n", 3),
}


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
    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    process = subprocess.run(argv, capture_output=True, timeout=60,
                             preexec_fn=limit_address_space if limit else None)
    return process.stdout.decode("utf-8", "replace"), process.returncode


class AddressSpaceLimit(unittest.TestCase):
    maxDiff = None

    def test_every_limit_gives_the_answer_the_out_of_memory_line_or_nothing(self):
        table = {}
        with harness.MockAuthorizer(FIXTURES, "ok"):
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
                seen = {"answer": 0, "out of memory": 0, "no line": 0}
                for limit in LIMITS:
                    stdout, status = run_limited(argv, limit)
                    table.setdefault(limit, {})[name] = (stdout, status)
                    with self.subTest(check=name, limit_mib=limit / MIB):
                        if right((stdout, status)):
                            seen["answer"] += 1
                        elif (stdout, status) == OUT_OF_MEMORY[kind]:
                            seen["out of memory"] += 1
                        else:
                            self.assertEqual(stdout, "", f"status {status}")
                            seen["no line"] += 1
                        self.assertEqual(harness.credentials_files(), [])
                # The sweep reaches from no line at all to the answer, through the lack of memory.
                self.assertTrue(all(seen.values()), f"{name}: {seen}")
        if os.environ.get("NFE_MEMORY_TABLE"):
            names = [name for name, _, _ in commands()]
            print("\nlimit MiB | " + " | ".join(names), file=sys.stderr)
            for limit, lines in table.items():
                cells = []
                for name in names:
                    stdout, status = lines[name]
                    first = stdout.splitlines()[0] if stdout else "(no line)"
                    cells.append(f"{status}: {first[:60]}")
                print(f"{limit / MIB:8.2f} | " + " | ".join(cells), file=sys.stderr)


def main():
    return base.main_on_its_fixtures(__file__, __doc__)


if __name__ == "__main__":
    sys.exit(main())
