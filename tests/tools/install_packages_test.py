#!/usr/bin/env python3
"""tools/install-packages, which the Makefile's deps targets run, against stand-ins for apt-get,
dpkg-query, deb-systemd-helper and update-rc.d: no service may start while packages install
(the policy-rc.d it writes refuses every action), the policy goes away afterwards (or stays as
the machine had it), and the services of what it installed end up disabled, no one else's.
"""

import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "tools" / "install-packages"

# The stand-ins keep the machine's package state in $FAKE/state ("name" per line), each
# package's files in $FAKE/files/NAME, and log what they were asked to $FAKE/log.
DPKG_QUERY = r"""#!/bin/sh
case $1 in
  -W) while read -r p; do echo "ii $p"; done < "$FAKE/state" ;;
  -L) cat "$FAKE/files/$2" 2>/dev/null ;;
esac
"""
APT_GET = r"""#!/bin/sh
echo "apt-get $*" >> "$FAKE/log"
[ "$1" = install ] || exit 0
# What a maintainer script's invoke-rc.d would be told, while the packages install.
if [ -x "$POLICY_RC_D" ]; then "$POLICY_RC_D" nginx start; echo "policy $?" >> "$FAKE/log"
else echo "policy none" >> "$FAKE/log"; fi
# systemd's own presets, made without deb-systemd-helper when systemd itself comes new.
mkdir -p "$SYSTEMD_ETC/getty.target.wants"
ln -s /lib/systemd/system/getty@.service "$SYSTEMD_ETC/getty.target.wants/getty@tty1.service"
[ -e "$FAKE/fail" ] && exit 100
for p; do case $p in -*|install) ;; *) echo "$p" >> "$FAKE/state" ;; esac; done
echo "pulled-dependency" >> "$FAKE/state"
"""
RECORDER = r"""#!/bin/sh
echo "$(basename "$0") $*" >> "$FAKE/log"
"""
# deb-systemd-helper does nothing but for a maintainer script, which it tells by this variable.
SYSTEMD_HELPER = r"""#!/bin/sh
[ -n "$DPKG_MAINTSCRIPT_PACKAGE" ] || { echo "not called from dpkg" >&2; exit 1; }
echo "deb-systemd-helper $* for $DPKG_MAINTSCRIPT_PACKAGE" >> "$FAKE/log"
"""

FILES = {
    "nagios4-core": ["/usr/sbin/nagios4", "/lib/systemd/system/nagios4.service",
                     "/etc/init.d/nagios4"],
    "pulled-dependency": ["/usr/lib/systemd/system/postgresql.service",
                          "/usr/lib/systemd/system/postgresql@.service",
                          "/lib/systemd/system/postgresql.timer"],
    "icinga2-bin": ["/lib/systemd/system/icinga2.service"],
}


class InstallPackages(unittest.TestCase):
    def run_script(self, packages, present=(), policy_before=None, fail=False):
        work = Path(tempfile.mkdtemp())
        self.addCleanup(subprocess.run, ["rm", "-rf", str(work)])
        bin_dir = work / "bin"
        (work / "files").mkdir()
        bin_dir.mkdir()
        for name, text in {"dpkg-query": DPKG_QUERY, "apt-get": APT_GET,
                           "deb-systemd-helper": SYSTEMD_HELPER, "update-rc.d": RECORDER}.items():
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        (work / "state").write_text("".join(f"{p}\n" for p in present))
        for name, paths in FILES.items():
            (work / "files" / name).write_text("".join(f"{p}\n" for p in paths))
        (work / "log").touch()
        if fail:
            (work / "fail").touch()
        policy = work / "policy-rc.d"
        if policy_before is not None:
            policy.write_text(policy_before)
            policy.chmod(0o755)
        # A unit the machine had enabled before.
        wants = work / "systemd" / "timers.target.wants"
        wants.mkdir(parents=True)
        (wants / "apt-daily.timer").symlink_to("/lib/systemd/system/apt-daily.timer")
        env = dict(os.environ, FAKE=str(work), POLICY_RC_D=str(policy),
                   SYSTEMD_ETC=str(work / "systemd"),
                   PATH=f"{bin_dir}:{os.environ['PATH']}", TMPDIR=str(work))
        result = subprocess.run([str(SCRIPT), *packages], env=env, capture_output=True,
                                text=True)
        log = (work / "log").read_text().splitlines()
        self.links = sorted(str(p.relative_to(work / "systemd"))
                            for p in (work / "systemd").rglob("*") if p.is_symlink())
        return result, log, policy

    def test_nothing_missing_installs_nothing(self):
        result, log, policy = self.run_script(["nagios4-core"], present=["nagios4-core"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(log, [])
        self.assertFalse(policy.exists())

    def test_services_neither_start_nor_stay_enabled(self):
        result, log, policy = self.run_script(["nagios4-core", "icinga2-bin"],
                                              present=["icinga2-bin"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("apt-get update", log)
        self.assertIn("policy 101", log, "services could start during the installation")
        self.assertFalse(policy.exists(), "the policy file outlived the installation")
        disabled = sorted(line for line in log if line.startswith(("deb-systemd", "update-rc")))
        # Only what this run installed, its dependency included; a template unit is not one
        # that can be enabled by itself.
        self.assertEqual(disabled, ["deb-systemd-helper disable nagios4.service for nagios4-core",
                                    "deb-systemd-helper disable postgresql.service for "
                                    "pulled-dependency",
                                    "deb-systemd-helper disable postgresql.timer for "
                                    "pulled-dependency",
                                    "update-rc.d nagios4 disable"])
        # What else the installation enabled goes; what the machine had stays.
        self.assertEqual(self.links, ["timers.target.wants/apt-daily.timer"])

    def test_a_policy_of_the_machine_stays_as_it_was(self):
        own = "#!/bin/sh\n# the administrator's\nexit 0\n"
        result, log, policy = self.run_script(["nagios4-core"], policy_before=own)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("policy 0", log)
        self.assertEqual(policy.read_text(), own)

    def test_a_failed_installation_fails_and_removes_the_policy(self):
        result, log, policy = self.run_script(["nagios4-core"], fail=True)
        self.assertEqual(result.returncode, 100)
        self.assertIn("policy 101", log)
        self.assertFalse(policy.exists())


if __name__ == "__main__":
    sys.dont_write_bytecode = True
    unittest.main()
