#!/usr/bin/env python3
"""The display wrapper of the interface tests (tests/support/run_with_display.sh) on programs that end
in each way: it passes the program's status on, and names the signal that ended a program, which
says nothing itself (a test program that crashed used to end with a bare failure status).

Usage: run_with_display_test.py (needs Xvfb and dbus-run-session, as the interface tests do).
"""

import os
import subprocess
import sys
import unittest

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WRAPPER = os.path.join(REPOSITORY, "tests", "support", "run_with_display.sh")

# (label, the program's shell text, the status passed on, what the wrapper says on standard error)
ROWS = [
    ("ends well", "exit 0", 0, None),
    ("fails with a status", "exit 3", 3, None),
    ("a segmentation fault", "kill -SEGV $$", 139, "was ended by signal 11 (SIGSEGV)"),
    ("an abort", "kill -ABRT $$", 134, "was ended by signal 6 (SIGABRT)"),
    ("killed", "kill -KILL $$", 137, "was ended by signal 9 (SIGKILL)"),
]


class RunWithDisplay(unittest.TestCase):
    def test_the_status_is_passed_on_and_a_signal_named(self):
        for label, text, status, said in ROWS:
            with self.subTest(label):
                run = subprocess.run([WRAPPER, "sh", "-c", text], capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, status, run.stderr)
                if said:
                    self.assertIn(said, run.stderr)
                else:
                    self.assertNotIn("was ended by signal", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
