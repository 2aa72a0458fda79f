#!/usr/bin/env python3
"""Measures a whole check against curl doing the same mutual-TLS POST to the same local mock
authorizer, and the -infocert path alone.

Runs inside a private network and mount namespace (loopback only) made by the end-to-end
harness. The figures are each process's own CPU time (user + system, from wait4) and its wall
time; runs of the check and of curl alternate so that drift of the machine hits both alike.
Medians are printed, and the ratio check/curl of the medians.

  bench.py EXECUTABLE [RUNS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402


def measure(command):
    """CPU seconds (user + system) and wall seconds of one run; output is thrown away."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command[0]} failed with status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_utime + usage.ru_stime, wall


def report(name, samples):
    cpu = statistics.median(s[0] for s in samples)
    wall = statistics.median(s[1] for s in samples)
    print(f"{name:<24} cpu {cpu * 1000:8.2f} ms   wall {wall * 1000:8.2f} ms   (median of {len(samples)})")
    return cpu, wall


def main(argv):
    executable = str(Path(argv[1]).resolve())
    runs = int(argv[2]) if len(argv) > 2 else 30
    settings = harness.read_settings(harness.settings_beside(executable))
    harness.reenter_in_namespace([str(Path(argv[0]).resolve()), *argv[1:]])

    fixtures = Path(tempfile.mkdtemp(prefix="nfe-bench-", dir=str(Path(executable).parent)))
    harness.make_fixtures(fixtures, settings)
    harness.private_tmp(carry=[executable, fixtures])
    harness.setup_namespace(fixtures, settings)

    url = f"https://{settings.hosts['SP']}/ws/nfestatusservico4.asmx"
    envelope = subprocess.run([executable, "-certificate", str(fixtures / "client.p12"),
                               "-password", harness.PASSWORD, "-uf", "SP", "-verbose", "2"],
                              capture_output=True, text=True).stderr
    body = envelope.split("REQUEST:\n", 1)[1].split("\n\n", 1)[0]
    (fixtures / "envelope.xml").write_text(body)
    check = [executable, "-certificate", str(fixtures / "client.p12"), "-password",
             harness.PASSWORD, "-uf", "SP"]
    curl = ["curl", "-s", "-o", "/dev/null", "--cert", str(fixtures / "client.pem"), "--key",
            str(fixtures / "client.key"), "-H", "Content-Type: application/soap+xml; charset=utf-8",
            "-H", f'SOAPAction: "{settings.namespace}/wsdl/NFeConsultaProtocolo4/nfeConsultaNF"',
            "--data-binary", f"@{fixtures / 'envelope.xml'}", url]
    infocert = check + ["-infocert"]

    with harness.MockAuthorizer(fixtures, "ok"):
        for command in (check, curl, infocert):   # warm-up: caches, the server's first handshake
            measure(command)
        checks, curls, reports = [], [], []
        for _ in range(runs):
            checks.append(measure(check))
            curls.append(measure(curl))
            reports.append(measure(infocert))

    print(f"{runs} interleaved runs against the local mock authorizer (loopback, test trust store)")
    check_cpu, check_wall = report("check (full)", checks)
    curl_cpu, curl_wall = report("curl (same POST)", curls)
    report("check -infocert", reports)
    print(f"ratio check/curl         cpu {check_cpu / curl_cpu:8.3f}      wall {check_wall / curl_wall:8.3f}")
    shutil.rmtree(fixtures, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
