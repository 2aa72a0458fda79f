#!/usr/bin/env python3
"""What the removal of leftovers costs a check when /tmp is busy: the check's CPU time (user +
system, from wait4) against the mock authorizer with /tmp as the namespace has it and with 10,000
unrelated entries added, in alternating pairs; the medians and the median of the paired
differences.

  bench/sweep_cost.py --executable build/check_nfe_status [--rounds 41] [--entries 10000]
"""

import argparse
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402

FIXTURES = Path("/tmp/sweep-cost-fixtures")


def cpu_microseconds(argv):
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"the check ended with {process.returncode}")
    return (usage.ru_utime + usage.ru_stime) * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--executable", required=True)
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--entries", type=int, default=10000)
    options = parser.parse_args()
    executable = str(Path(options.executable).resolve())
    harness.reenter_in_namespace([str(Path(__file__).resolve()), *sys.argv[1:]])
    harness.private_tmp(carry=[executable])
    settings = harness.read_settings(harness.settings_beside(executable))
    harness.make_fixtures(FIXTURES, settings)
    harness.setup_namespace(FIXTURES, settings)
    argv = [executable, "-certificate", str(FIXTURES / "client.p12"), "-password",
            harness.PASSWORD, "-uf", "SP"]
    # Names of every kind a /tmp holds, none a credentials file's: most fail the name test at
    # once, some share its prefix or its length.
    names = [f"entry-{i:05}" if i % 3 else f"nfe-{i:08}" for i in range(options.entries)]
    plain, busy = [], []
    with harness.MockAuthorizer(FIXTURES, "ok"):
        cpu_microseconds(argv)  # warm the page cache
        for _ in range(options.rounds):
            plain.append(cpu_microseconds(argv))
            for name in names:
                Path("/tmp", name).touch()
            busy.append(cpu_microseconds(argv))
            for name in names:
                os.unlink(Path("/tmp", name))
    added = [b - p for p, b in zip(plain, busy)]
    print(f"/tmp as it is:         median {statistics.median(plain):8.0f} µs CPU per check")
    print(f"/tmp with {options.entries} more: median {statistics.median(busy):8.0f} µs CPU per check")
    print(f"added per check:       median {statistics.median(added):8.0f} µs "
          f"({options.rounds} pairs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
