"""The build as a user meets it: `make demo` builds the library and the tool
only and says nothing of directories; `make test` ends with a summary line
that counts every suite's tests and names each skipped one with its reason."""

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


class TestNames(unittest.TestCase):
    def test_parameterised_cases_are_named_by_their_case_not_its_bytes(self):
        done = subprocess.run(["ctest", "--test-dir", os.environ["RIMLA_BINARY_DIR"], "-N"],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        names = [line.split(": ", 1)[1] for line in done.stdout.splitlines()
                 if line.strip().startswith("Test") and ": " in line]
        self.assertTrue(any("/" in name for name in names), "no parameterised case listed")
        self.assertEqual([n for n in names if "GetParam" in n or "byte object" in n], [])


class UserBuild(unittest.TestCase):
    """One build folder of its own, shared by the tests of this class."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        # As a checkout's build folder is: the tool's suite runs it as
        # another user too, who must reach the library.
        os.chmod(cls.folder.name, 0o755)
        cls.build = os.path.join(cls.folder.name, "native")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def make(self, *args):
        done = subprocess.run(["make", "-C", SOURCE, "--no-print-directory", *args,
                               "NATIVE=" + self.build,
                               "WINDOWS=" + os.path.join(self.folder.name, "windows"), "JOBS=2"],
                              capture_output=True, text=True, timeout=900)
        return done

    def test_demo_builds_only_the_library_and_the_tool_quietly(self):
        done = self.make("demo")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("Entering directory", done.stdout + done.stderr)
        # The first run too shows the demo, not the configuration and the build.
        noise = [line for line in (done.stdout + done.stderr).splitlines()
                 if line.startswith("-- ") or line.startswith("[")]
        self.assertEqual(noise, [], done.stdout)
        self.assertIn("$ rimla create", done.stdout)
        tests = os.path.join(self.build, "tests")
        programs = [name for name in os.listdir(tests)
                    if name.endswith("_tests")] if os.path.isdir(tests) else []
        self.assertEqual(programs, [], "make demo built test suites")

    def test_make_test_ends_with_the_summary_line(self):
        # A real `make test`, narrowed to the tool's command suite so that it
        # needs the tool alone, and without the Windows suite.
        done = self.make("test", "TARGETS=rimla_tool", "WINDOWS_SUITE=off",
                         "CTEST_ARGS=-R ^tool\\.commands\\.cp1252$")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("SKIPPED the Windows suite (Rimla.dll under Wine): WINDOWS_SUITE=off", lines)
        self.assertEqual(lines[-1], "1 passed, 0 failed, 0 skipped", done.stdout)


if __name__ == "__main__":
    unittest.main()
