#!/usr/bin/env python3
"""Measures a whole check against curl doing the same mutual-TLS POST to the same local mock
authorizer, against the floor (bench_floor: the least a libcurl client does for that exchange),
the same check of SP's NFC-e service, the -infocert path alone, and a run that stops right after
the validity check.

Runs inside a private network and mount namespace (loopback only) made by the end-to-end
harness, twice: with a trust store that holds only the test authority, and with a copy of this
machine's own /etc/ssl/certs (the test authority added), which is what users run with; the
shipped ICP-Brasil authorities are in place, as the package installs them. The figures are each process's own CPU time (user + system) and peak resident set size, both from
wait4 in a small launcher; runs of the commands alternate so that drift of the machine hits all alike. Medians are
printed, the median of the paired ratios check/curl and NFC-e/NF-e check, and the median of the paired differences
check - floor (each round runs every command once; a pair is the two runs of one round).

  bench.py EXECUTABLE [RUNS]
"""

import os
import re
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
FLOOR = None  # the bench_floor client beside it
# BASELINE=EXECUTABLE: another build of the check (an earlier tree's) run in the same rounds, so
# that a change is measured against it under the same load.
BASELINE_NAME = "baseline check (full)"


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
    pairs = list(zip(samples["check NFC-e (full)"], samples["check (full)"]))
    cpu_ratio = statistics.median(n[0] / c[0] for n, c in pairs)
    rss_ratio = statistics.median(n[1] / c[1] for n, c in pairs)
    print(f"  paired ratio NFC-e/NF-e check: CPU {cpu_ratio:.3f}   peak RSS {rss_ratio:.3f}")
    gaps = [("check", "floor", "check (full)", "floor (libcurl client)"),
            ("baseline check", "floor", BASELINE_NAME, "floor (libcurl client)"),
            ("check", "baseline check", "check (full)", BASELINE_NAME)]
    for first, second, first_name, second_name in gaps:
        if first_name not in samples or second_name not in samples:
            continue
        pairs = list(zip(samples[first_name], samples[second_name]))
        cpu_gap = statistics.median(a[0] - b[0] for a, b in pairs)
        rss_gap = statistics.median(a[1] - b[1] for a, b in pairs)
        print(f"  paired {first} - {second}: CPU {cpu_gap * 1000:.2f} ms   "
              f"peak RSS {rss_gap:.0f} KiB")


# Where the instructions of one run go, by inclusive cost of a function (callgrind_annotate's
# names, demangled, without arguments); the derivation under the bag decryption is taken out of
# it, so that "bag ciphers" is the decryption alone.
PHASES = [
    ("container decoding", "pkcs12::decodeContainer"),
    ("key derivation", "pkcs12::deriveKey"),
    ("bag ciphers", "pkcs12::pbeDecrypt"),
    ("store read", "trust::loadTrustStore"),
    ("transfer", "curl_easy_perform"),
    ("handshake", "SSL_do_handshake"),
]


def instructions(command, out):
    """Instructions of one run under callgrind: the total, and the inclusive count of each
    function of PHASES that it ran."""
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *command],
                   capture_output=True, check=True)
    tree = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--tree=calling",
                           "--threshold=100", str(out)],
                          capture_output=True, text=True, check=True).stdout
    totals = re.search(r"^\s*([\d,]+)\s+\(?[^\n]*PROGRAM TOTALS", tree, re.M)
    counts = {"total": int(totals.group(1).replace(",", ""))}
    current = None
    under_decryption = 0  # the derivation's count under the decryption
    for line in tree.splitlines():
        # "N (p%)  *  file:function(args) [object]" opens the listing of a function, "N (p%)  >
        # file:callee(args) (n x) [object]" is one of its callees. A function inlined from a
        # header is listed again under that file: its main listing is the largest.
        match = re.match(r"\s*([\d,]+) \([^)]*\)\s+([*>])\s+[^:\s]*:([^(\[]+)", line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        name = match.group(3).strip()
        if match.group(2) == "*":
            current = name
            if name in (function for _, function in PHASES) and count > counts.get(name, 0):
                counts[name] = count
        elif current == "pkcs12::pbeDecrypt" and name == "pkcs12::deriveKey":
            under_decryption = max(under_decryption, count)
    if "pkcs12::pbeDecrypt" in counts:
        counts["pkcs12::pbeDecrypt"] -= under_decryption
    return counts


def report_instructions(title, commands, prefix):
    print(f"\n{title}: instructions of one run (callgrind), millions")
    names = ["check (full)", "floor (libcurl client)"]
    if BASELINE_NAME in commands:
        names.append(BASELINE_NAME)
    measured = [instructions(commands[name][0], f"{prefix}-{index}.out")
                for index, name in enumerate(names)]
    print(f"  {'':<30} {'check':>8} {'floor':>8}{' baseline' if len(names) > 2 else ''}")
    for phase, function in [("whole run", "total"), *PHASES]:
        cells = [f"{c[function] / 1e6:8.1f}" if function in c else f"{'-':>8}" for c in measured]
        print(f"  {phase:<30} {' '.join(cells)}")
    gaps = [f"{(c['total'] - measured[1]['total']) / 1e6:.1f} M" for c in measured[::2]]
    baseline_gap = f"   baseline - floor: {gaps[1]}" if len(gaps) > 1 else ""
    print(f"  check - floor: {gaps[0]}{baseline_gap}")


def main(argv):
    global MEASURE, FLOOR
    executable = str(Path(argv[1]).resolve())
    MEASURE = str(Path(executable).parent / "bench_measure")
    FLOOR = str(Path(executable).parent / "bench_floor")
    runs = int(argv[2]) if len(argv) > 2 else 30
    settings = harness.read_settings(harness.settings_beside(executable))
    harness.reenter_in_namespace([str(Path(argv[0]).resolve()), *argv[1:]])

    fixtures = Path(tempfile.mkdtemp(prefix="nfe-bench-", dir=str(Path(executable).parent)))
    harness.make_fixtures(fixtures, settings)
    baseline = os.environ.get("BASELINE")
    baseline = str(Path(baseline).resolve()) if baseline else None
    carried = [executable, MEASURE, FLOOR, fixtures] + ([baseline] if baseline else [])
    harness.private_tmp(carry=carried)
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
    headers = ["Content-Type: application/soap+xml; charset=utf-8",
               f'SOAPAction: "{settings.namespace}/wsdl/NFeConsultaProtocolo4/nfeConsultaNF"']
    curl = ["curl", "-s", "-o", "/dev/null", "--cert", str(fixtures / "client.pem"), "--key",
            str(fixtures / "client.key"), "-H", headers[0], "-H", headers[1],
            "--data-binary", f"@{fixtures / 'envelope.xml'}", url]
    # The floor reads the certificate and its key from one file, as the check hands them over.
    (fixtures / "client-and-key.pem").write_text(
        (fixtures / "client.pem").read_text() + (fixtures / "client.key").read_text())
    floor = [FLOOR, url, str(fixtures / "client-and-key.pem"), str(fixtures / "envelope.xml"),
             "/etc/ssl/certs", *headers]
    commands = {
        "check (full)": (base + ["-uf", "SP"], 0),
        # SP's NFC-e service: another host and path, the same exchange.
        "check NFC-e (full)": (base + ["-uf", "SP", "-modelo", "65"], 0),
        "curl (same POST)": (curl, 0),
        "floor (libcurl client)": (floor, 0),
        "check -infocert": (base + ["-uf", "SP", "-infocert"], 0),
        # An unknown state ends the run right after the validity check and the handle.
        "check up to the validity check": (base + ["-uf", "XX"], 2),
    }
    if baseline:
        commands[BASELINE_NAME] = ([baseline, *base[1:], "-uf", "SP"], 0)

    # CALLGRIND=1: instructions of one run of the check and of the floor instead of times.
    counting = os.environ.get("CALLGRIND") == "1"
    profiles = Path(executable).parent / "callgrind"
    if counting:
        profiles.mkdir(exist_ok=True)

    def measure_all(title, store):
        if counting:
            report_instructions(title, commands, profiles / store)
        else:
            report(title, run_interleaved(commands, runs), runs)

    with harness.MockAuthorizer(fixtures, "ok"):
        measure_all("One-authority trust store (the test authority only)", "one")
        harness.bind_over(system_store, "/etc/ssl/certs")
        count = (Path("/etc/ssl/certs/ca-certificates.crt").read_text()
                 .count("-----BEGIN CERTIFICATE-----"))
        measure_all(f"This machine's trust store ({count} authorities in the bundle, "
                    f"{len(os.listdir('/etc/ssl/certs'))} entries in /etc/ssl/certs)", "system")
    shutil.rmtree(fixtures, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
