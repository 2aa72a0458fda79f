#!/usr/bin/env python3
"""Measures a whole check against curl doing the same mutual-TLS POST to the same local mock
authorizer, the -infocert path alone, and a run that stops right after the validity check.

Runs inside a private network and mount namespace (loopback only) made by the end-to-end
harness, twice: with a trust store that holds only the test authority, and with a copy of this
machine's own /etc/ssl/certs (the test authority added), which is what users run with; the
shipped ICP-Brasil authorities are in place, as the package installs them. The figures are each process's own CPU time (user + system) and peak resident set size, both from
wait4 in a small launcher; runs of the commands alternate so that drift of the machine hits all alike. Medians are
printed, and the median of the paired ratios check/curl.

  bench.py EXECUTABLE [RUNS]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness  # noqa: E402

WARM_UP = 3


MEASURE = None  # the bench_measure launcher beside the executable


def measure(command, expected_status=0):
    """CPU seconds (user + system) and peak RSS in KiB of one run; output is thrown away."""
    out = subprocess.run([MEASURE, *command], capture_output=True, text=True, check=True).stdout
    user, system, rss, status = (int(field) for field in out.split())
    if status != expected_status:
        raise RuntimeError(f"{command[0]} ended with status {status}")
    return (user + system) / 1e6, rss


def run_interleaved(commands, runs):
    """commands: name -> (argv, expected status). Returns name -> list of (cpu, rss)."""
    for argv, status in commands.values():
        for _ in range(WARM_UP):
            measure(argv, status)
    samples = {name: [] for name in commands}
    for _ in range(runs):
        for name, (argv, status) in commands.items():
            samples[name].append(measure(argv, status))
    return samples


def report(title, samples, runs):
    print(f"\n{title}: {runs} interleaved runs of each, medians")
    print(f"  {'command':<30} {'CPU ms':>8} {'peak RSS KiB':>13}")
    for name, values in samples.items():
        cpu = statistics.median(v[0] for v in values)
        rss = statistics.median(v[1] for v in values)
        print(f"  {name:<30} {cpu * 1000:8.2f} {rss:13.0f}")
    pairs = list(zip(samples["check (full)"], samples["curl (same POST)"]))
    cpu_ratio = statistics.median(c[0] / k[0] for c, k in pairs)
    rss_ratio = statistics.median(c[1] / k[1] for c, k in pairs)
    print(f"  paired ratio check/curl: CPU {cpu_ratio:.3f}   peak RSS {rss_ratio:.3f}")


def main(argv):
    global MEASURE
    executable = str(Path(argv[1]).resolve())
    MEASURE = str(Path(executable).parent / "bench_measure")
    runs = int(argv[2]) if len(argv) > 2 else 30
    settings = harness.read_settings(harness.settings_beside(executable))
    harness.reenter_in_namespace([str(Path(argv[0]).resolve()), *argv[1:]])

    fixtures = Path(tempfile.mkdtemp(prefix="nfe-bench-", dir=str(Path(executable).parent)))
    harness.make_fixtures(fixtures, settings)
    harness.private_tmp(carry=[executable, MEASURE, fixtures])
    # Copied before the test store is mounted over the machine's own.
    system_store = harness.system_store_copy(fixtures, Path("/tmp/bench-system-certs"))
    harness.setup_namespace(fixtures, settings)
    # The shipped ICP-Brasil authorities where the package puts them, as users run the check.
    shipped = Path(executable).parent / "share" / "icp-brasil.pem"
    if shipped.is_file():
        harness.place_server_authorities(settings, shipped.read_text())

    url = f"https://{settings.hosts['SP']}/ws/nfestatusservico4.asmx"
    envelope = subprocess.run([executable, "-certificate", str(fixtures / "client.p12"),
                               "-password", harness.PASSWORD, "-uf", "SP", "-verbose", "2"],
                              capture_output=True, text=True).stderr
    body = envelope.split("REQUEST:\n", 1)[1].split("\n\n", 1)[0]
    (fixtures / "envelope.xml").write_text(body)
    base = [executable, "-certificate", str(fixtures / "client.p12"), "-password",
            harness.PASSWORD]
    curl = ["curl", "-s", "-o", "/dev/null", "--cert", str(fixtures / "client.pem"), "--key",
            str(fixtures / "client.key"), "-H", "Content-Type: application/soap+xml; charset=utf-8",
            "-H", f'SOAPAction: "{settings.namespace}/wsdl/NFeConsultaProtocolo4/nfeConsultaNF"',
            "--data-binary", f"@{fixtures / 'envelope.xml'}", url]
    commands = {
        "check (full)": (base + ["-uf", "SP"], 0),
        "curl (same POST)": (curl, 0),
        "check -infocert": (base + ["-uf", "SP", "-infocert"], 0),
        # An unknown state ends the run right after the validity check and the handle.
        "check up to the validity check": (base + ["-uf", "XX"], 2),
    }

    with harness.MockAuthorizer(fixtures, "ok"):
        report("One-authority trust store (the test authority only)",
               run_interleaved(commands, runs), runs)
        harness.bind_over(system_store, "/etc/ssl/certs")
        count = (Path("/etc/ssl/certs/ca-certificates.crt").read_text()
                 .count("-----BEGIN CERTIFICATE-----"))
        report(f"This machine's trust store ({count} authorities in the bundle, "
               f"{len(os.listdir('/etc/ssl/certs'))} entries in /etc/ssl/certs)",
               run_interleaved(commands, runs), runs)
    shutil.rmtree(fixtures, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
