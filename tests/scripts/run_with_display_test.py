#!/usr/bin/env python3
"""The display wrapper of the interface tests (tests/support/run_with_display.sh) on programs that end
in each way: it passes the program's status on, names the signal that ended a program (which says
nothing itself: a test program that crashed used to end with a bare failure status), prints every
thread's backtrace from the core of a program that crashed where cores can be read, and tells of
Xvfb ending under the program.

Usage: run_with_display_test.py (needs Xvfb and dbus-run-session, as the interface tests do).
"""

import os
import resource
import shutil
import subprocess
import sys
import unittest

REPOSITORY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WRAPPER = os.path.join(REPOSITORY, "tests", "support", "run_with_display.sh")

# The program's shell ends Xvfb, which the wrapper started beside dbus-run-session, its parent, and
# waits until it has ended (or is a zombie that the wrapper has yet to reap).
END_XVFB = ("w=$(awk '{ print $4 }' /proc/$PPID/stat); "
            'x=$(ps -o pid= -o comm= --ppid "$w" | awk \'$2 == "Xvfb" { print $1 }\'); kill $x; '
            "for i in $(seq 100); do [ \"$(awk '{ print $3 }' /proc/$x/stat 2>/dev/null || echo Z)\" = Z ] && break; "
            "sleep 0.1; done; exit 1")

# (label, the program's shell text, the status passed on, what the wrapper says on standard error,
#  whether the program left a core)
ROWS = [
    ("ends well", "exit 0", 0, None, False),
    ("fails with a status", "exit 3", 3, None, False),
    ("a segmentation fault", "kill -SEGV $$", 139, "was ended by signal 11 (SIGSEGV)", True),
    ("an abort", "kill -ABRT $$", 134, "was ended by signal 6 (SIGABRT)", True),
    ("killed", "kill -KILL $$", 137, "was ended by signal 9 (SIGKILL)", False),
    ("Xvfb ended under it", END_XVFB, 1, "Xvfb ended (status 0) while sh ran; its log:", False),
]


def cores_readable():
    """Whether the wrapper can read a core here: gdb, cores written into the program's folder, a
    core size limit that is not 0."""
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    return (shutil.which("gdb") is not None and pattern != "" and not pattern.startswith(("|", "/"))
            and resource.getrlimit(resource.RLIMIT_CORE)[1] != 0)


class RunWithDisplay(unittest.TestCase):
    def test_the_status_is_passed_on_and_an_end_told(self):
        readable = cores_readable()
        for label, text, status, said, cored in ROWS:
            with self.subTest(label):
                run = subprocess.run([WRAPPER, "sh", "-c", text], capture_output=True, text=True, timeout=120)
                self.assertEqual(run.returncode, status, run.stderr)
                if said:
                    self.assertIn(said, run.stderr)
                else:
                    self.assertNotIn("was ended by signal", run.stderr)
                if cored and readable:
                    self.assertIn("every thread of sh when it ended (gdb, from its core):", run.stderr)
                    self.assertRegex(run.stderr, r"\n  #0 ", "a frame of the backtrace")
                elif cored:
                    self.assertIn("run_with_display.sh: no backtrace: ", run.stderr)
                else:
                    self.assertNotIn("backtrace", run.stderr)
                    self.assertNotIn("every thread of", run.stderr)
                if "Xvfb" not in label:
                    self.assertNotIn("Xvfb ended", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
