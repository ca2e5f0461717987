"""The build as a user meets it: `make demo` builds the library and the tool
only and says nothing of directories; the summary that ends `make test`
counts every suite's tests and names each skipped one with its reason."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.environ["RIMLA_SOURCE_DIR"]
SUMMARY = os.path.join(SOURCE, "tests", "summary.py")


class Summary(unittest.TestCase):
    def junit(self, folder, name, cases):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite>\n')
            f.write(textwrap.dedent(cases))
            f.write("</testsuite>\n")
        return path

    def test_one_line_over_both_suites_and_every_skip_with_its_reason(self):
        with tempfile.TemporaryDirectory() as folder:
            native = self.junit(folder, "native.xml", """\
                <testcase name="csv.one" status="run"/>
                <testcase name="csv.two" status="run"/>
                <testcase name="lock.gone" status="fail"><failure message="x"/></testcase>
                <testcase name="hostile.cut" status="notrun"><skipped message="skipped"/>
                  <system-out>[ RUN ] x
                file.cpp:12: Skipped
                needs a double-byte code page
                [  SKIPPED ] x</system-out></testcase>
                <testcase name="python.cp932" status="notrun"><skipped message="skipped"/>
                  <system-out>SKIPPED: no private /dev/shm: needs root</system-out></testcase>
                """)
            windows = self.junit(folder, "windows.xml", """\
                <testcase name="windows_host.version" status="run"/>
                """)
            missing = os.path.join(folder, "absent.xml")
            done = subprocess.run([sys.executable, SUMMARY, native, windows, missing],
                                  capture_output=True, text=True)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "3 passed, 1 failed, 2 skipped")
        self.assertIn("  skipped hostile.cut: needs a double-byte code page", lines)
        self.assertIn("  skipped python.cp932: SKIPPED: no private /dev/shm: needs root", lines)
        self.assertEqual(done.returncode, 1, "a failure makes the summary fail")


class Demo(unittest.TestCase):
    def test_builds_only_the_library_and_the_tool_quietly(self):
        with tempfile.TemporaryDirectory() as folder:
            build = os.path.join(folder, "native")
            done = subprocess.run(["make", "-C", SOURCE, "--no-print-directory", "demo",
                                   "NATIVE=" + build, "JOBS=2"],
                                  capture_output=True, text=True, timeout=900)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertNotIn("Entering directory", done.stdout + done.stderr)
            self.assertIn("rimla", done.stdout)
            programs = [name for name in os.listdir(os.path.join(build, "tests"))
                        if name.endswith("_tests")] if os.path.isdir(os.path.join(build, "tests")) else []
            self.assertEqual(programs, [], "make demo built test suites")


if __name__ == "__main__":
    unittest.main()
