#!/usr/bin/env python3
"""The package's try-it, as installed: both checks, and Nagios 4, Icinga 2 and both Zabbix
agents with the package's definitions, OK against its own mock authorizer, and nothing of it
left on the machine afterwards.

The package is installed with dpkg over private layers of /etc, /usr and /var, as the engine
tests do; the try-it then makes a namespace of its own inside that one, as on an operator's
machine.

  try_it_test.py --build BUILD_DIR [--settings BUILD_DIR/generated/settings.json]
"""

import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import engines  # noqa: E402
import harness  # noqa: E402
from engines import OK_LINE  # noqa: E402

TRY_IT = Path("/usr/share/check-nfe-status/try-it/try-it")
PAGE = engines.DOC / "engines.md"
# What the try-it may change while it runs: nothing, here or in the layers over /etc, /usr and
# /var that hold what this namespace wrote (the package's installation among it).
WATCHED = ("/tmp", "/run")
CERTIFICATE_OK = r"OK - certificado de EMPRESA DE TESTES LTDA:00000000000000 vence em .*" \
                 r"\(faltam 365 dias\).*"


# libmount's lock directory, which any mount command makes where it is missing (a systemd
# machine has it from its start): empty, and no file of the try-it's.
MOUNT_LOCKS = "/run/mount"


def tree(*roots):
    """Every path below the roots, with its size and modification time."""
    found = {}
    for root in roots:
        for directory, subdirectories, files in os.walk(root):
            for name in subdirectories + files:
                path = Path(directory) / name
                try:
                    status = path.lstat()
                except OSError:
                    continue
                found[str(path)] = (status.st_size, status.st_mtime_ns)
    found.pop(MOUNT_LOCKS, None)
    return found


def try_it(block=None, arguments=()):
    """The installed page's block of that name as written, else the try-it with the arguments,
    as an operator runs it: outside any namespace of the tests'. Its result and duration."""
    env = {k: v for k, v in os.environ.items() if k != harness.INSIDE_MARK}
    command = (["bash", "-c", engines.documented_script(PAGE, block)] if block
               else [str(TRY_IT), *arguments])
    started = time.monotonic()
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=240)
    return result, time.monotonic() - started


class TryIt(unittest.TestCase):
    def test_every_check_and_engine_is_ok_and_nothing_is_left(self):
        before = tree(*WATCHED)
        result, seconds = try_it("try-it")
        print(result.stdout, result.stderr, f"({seconds:.1f} s)", sep="\n", flush=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        status = OK_LINE.pattern + r".*"
        certificate = CERTIFICATE_OK
        wanted = {
            "check_nfe_status": status,
            "check_nfe_certificate": certificate,
            "Nagios, NF-e status SP": status,
            "Nagios, NF-e certificate expiry": certificate,
            "Icinga 2, sefaz!nfe-status-SP": status,
            "Icinga 2, sefaz!nfe-certificate": certificate,
            "zabbix_agent2, nfe.status[SP]": status,
            "zabbix_agent2, nfe.certificate": certificate,
            "zabbix_agentd, nfe.status[SP]": status,
            "zabbix_agentd, nfe.certificate": certificate,
        }
        for what, line in wanted.items():
            self.assertRegex(result.stdout, rf"(?m)^{re.escape(what)}: OK \(exit status 0\)\n"
                                            rf"    {line}$")
        # The commands it ran are shown as typed, the password never.
        self.assertIn("$ NFE_PASSWORD_FILE=", result.stdout)
        self.assertNotIn("try-it-1234", result.stdout + result.stderr)
        self.assertEqual(tree(*WATCHED), before)

    def test_each_engine_alone_as_its_section_starts(self):
        for block, shown in (("try-it-nagios", "Nagios, NF-e status SP: OK"),
                             ("try-it-icinga2", "Icinga 2, sefaz!nfe-status-SP: OK"),
                             ("try-it-zabbix", "zabbix_agent2, nfe.status[SP]: OK")):
            with self.subTest(block):
                result, seconds = try_it(block)
                print(f"{block}: {seconds:.1f} s", flush=True)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn(shown, result.stdout)
                others = {"Nagios, ", "Icinga 2, ", "zabbix_agent", "check_nfe_status: "}
                self.assertEqual([o for o in others if o in result.stdout and o not in shown],
                                 [], result.stdout)
        unknown, _ = try_it(arguments=["naemon"])
        self.assertEqual((unknown.returncode, unknown.stdout), (2, ""))
        self.assertIn("try-it [checks]", unknown.stderr)


def main(argv):
    options = engines.packaged_options(argv, __doc__)
    engines.enter_with_package(argv, options.build, ("nagios4", "icinga2", "zabbix_agentd",
                                                     "zabbix_agent2", "python3"))
    engines.private_system(Path(options.package))
    engines.install_package(Path(options.package))
    return engines.run_tests(sys.modules[__name__], options.tests)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
