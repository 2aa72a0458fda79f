#!/usr/bin/env python3
"""What the operator copies from the shipped files and pages: every line that writes a password
file writes none when nothing was read, the checks are typed with their path, and every failure
line libcurl words differently from one release to another is in the pages in this release's
wording.
"""

import ctypes
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
PAGES = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
SHIPPED = [p for p in sorted((SOURCE / "contrib").rglob("*")) if p.is_file()]

# The transfer failures the pages list, by libcurl's code (curl.h), and the pages that list
# each one: libcurl 7.88 and 8.x word some of them differently, and an operator greps the pages
# for the line the engine shows.
CURL_CODES = {
    5: ["troubleshooting.md"],  # CURLE_COULDNT_RESOLVE_PROXY
    6: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_COULDNT_RESOLVE_HOST
    7: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_COULDNT_CONNECT
    18: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_PARTIAL_FILE
    23: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_WRITE_ERROR
    28: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_OPERATION_TIMEDOUT
    35: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_SSL_CONNECT_ERROR
    52: ["troubleshooting.md"],  # CURLE_GOT_NOTHING
    55: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_SEND_ERROR
    56: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_RECV_ERROR
    58: ["troubleshooting.md"],  # CURLE_SSL_CERTPROBLEM
    60: ["troubleshooting.md", "check_nfe_status.1"],  # CURLE_PEER_FAILED_VERIFICATION
    77: ["troubleshooting.md"],  # CURLE_SSL_CACERT_BADFILE
}


def curl_text(code):
    library = ctypes.CDLL("libcurl.so.4")
    library.curl_easy_strerror.restype = ctypes.c_char_p
    return "curl: " + library.curl_easy_strerror(code).decode()


def password_lines():
    """Every line of a page or a shipped file that reads a password and writes it to a file,
    without its comment marks: (where, line)."""
    found = []
    for path in PAGES + SHIPPED:
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            if "read -rs p" in line and "printf" in line:
                found.append((f"{path.relative_to(SOURCE)}:{number}",
                              re.sub(r"^\s*(#|\*)?\s*", "", line)))
    return found


class PasswordFiles(unittest.TestCase):
    def test_written_only_when_something_was_read(self):
        lines = password_lines()
        self.assertGreaterEqual(len(lines), 4, lines)
        for where, line in lines:
            # The line as the operator types it, into a scratch directory.
            target, count = re.subn(r">\s*\S*password\b", "> password", line)
            self.assertEqual(count, 1, where)
            for typed, written in (("", None), ("N F'e $1\\x\n", "N F'e $1\\x\n")):
                with self.subTest(where=where, typed=typed), tempfile.TemporaryDirectory() as d:
                    subprocess.run(["bash", "-c", target], cwd=d, input=typed, text=True,
                                   check=False)
                    path = Path(d) / "password"
                    self.assertEqual(path.read_text() if path.exists() else None, written, line)


class CommandLines(unittest.TestCase):
    def test_the_checks_are_run_from_where_the_package_puts_them(self):
        # They are not on PATH: a command typed as a page shows it must work as shown. The
        # developers' page shows the demo's transcript, of the build tree's check.
        for page in [p for p in PAGES if p.name != "development.md"]:
            for line in page.read_text().splitlines():
                if re.match(r"(\$ )?([A-Z_]+=\S+ )*check_nfe_", line):
                    self.fail(f"{page.name}: {line}")


class LibcurlWording(unittest.TestCase):
    def test_every_listed_transfer_failure_is_in_the_pages_as_this_libcurl_words_it(self):
        for code, pages in CURL_CODES.items():
            for page in pages:
                with self.subTest(code=code, page=page):
                    text = (SOURCE / "docs" / page).read_text()
                    self.assertIn(curl_text(code), text.replace("\\-", "-"))


if __name__ == "__main__":
    unittest.main()
