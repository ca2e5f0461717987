"""Runs the shared table of commands (command_table.py) against one build of
the tool: RIMLA_TOOL names the program; RIMLA_TOOL_RUNNER, when set, the
program that starts it (wine-run for rimla.exe), whose paths are then
spelt the Windows way (Z:\\...) and whose newline is CR LF."""

import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import command_table  # noqa: E402

TOOL = os.environ.get("RIMLA_TOOL", "rimla")
RUNNER = shlex.split(os.environ.get("RIMLA_TOOL_RUNNER", ""))
WINDOWS = bool(RUNNER) or TOOL.lower().endswith(".exe")
NEWLINE = b"\r\n" if WINDOWS else b"\n"
CODEPAGE = os.environ.get("RIMLA_CODEPAGE", "")


def system_path(path):
    # Wine's drive Z: is the root of the Linux file system.
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


class CommandTable(unittest.TestCase):
    def run_case(self, case):
        with tempfile.TemporaryDirectory() as folder:
            log = os.path.join(folder, "t.log")
            if "start" in case:
                with open(log, "wb") as f:
                    f.write(case["start"])
            names = {"log": system_path(log), "dir": system_path(folder)}
            for args, expect in case["steps"]:
                args = [a.format(**names) for a in args]
                with self.subTest(args=args):
                    self.check_step(args, expect, log)

    def check_step(self, args, expect, log):
        # Output goes to files, not pipes: a wineserver that the program
        # starts inherits them and would hold a pipe open for seconds after
        # the program has ended.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = subprocess.run(RUNNER + [TOOL] + args, input=expect.get("stdin", b""),
                                  stdout=out, stderr=err, timeout=60)
            out.seek(0)
            err.seek(0)
            out, err = out.read(), err.read()
        self.assertEqual(done.returncode, expect.get("status", 0), err.decode("latin-1"))
        if out:
            self.assertTrue(out.endswith(NEWLINE), out)
        lines = out[:-len(NEWLINE)].split(NEWLINE) if out else []
        if WINDOWS:
            self.assertNotIn(b"\n", b"".join(lines), "a newline without its CR")
        if "out" in expect:
            self.assertEqual(lines, expect["out"])
        if "match" in expect:
            self.assertEqual(len(lines), len(expect["match"]), lines)
            for line, pattern in zip(lines, expect["match"]):
                self.assertRegex(line, b"\\A(?:" + pattern + b")\\Z")
        if "first" in expect:
            self.assertRegex(lines[0], b"\\A(?:" + expect["first"] + b")\\Z")
        if "json" in expect:
            records = [json.loads(line) for line in lines]
            self.assertEqual(len(records), len(expect["json"]), records)
            for record, wanted in zip(records, expect["json"]):
                self.assertEqual({k: record[k] for k in wanted}, wanted)
        for text in expect.get("err", []):
            self.assertIn(text, err)
        if expect.get("quiet"):
            self.assertEqual(err, b"")
        if "file" in expect:
            with open(log, "rb") as f:
                self.assertEqual(f.read(), expect["file"])


class Follow(unittest.TestCase):
    def test_follow_prints_new_records_and_stops_cleanly_on_an_interrupt(self):
        # SIGINT is Ctrl+C for rimla.exe: Wine hands it to the console
        # control handler; without one the program would die with 0xC000013A.
        with tempfile.TemporaryDirectory() as folder, \
                tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            log = os.path.join(folder, "t.log")
            with open(log, "wb") as f:
                f.write(command_table.header(Time=0, Max=3) + command_table.slot(b"before"))
            follower = subprocess.Popen(
                RUNNER + [TOOL, "show", "--follow", "--interval", "20", system_path(log)],
                stdout=out, stderr=err)
            try:
                def wait_for(count):
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline:
                        out.seek(0)
                        if out.read().count(b"\n") >= count:
                            return
                        time.sleep(0.05)
                wait_for(1)
                # The third record wraps the ring of three slots.
                for count, text in ((2, "one"), (3, "two"), (4, "three")):
                    subprocess.run(RUNNER + [TOOL, "write", system_path(log), text],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   check=True, timeout=60)
                    wait_for(count)
            finally:
                follower.send_signal(signal.SIGINT)
                status = follower.wait(timeout=30)
            out.seek(0)
            err.seek(0)
            self.assertEqual(status, 0, err.read())
            self.assertEqual(out.read().split(NEWLINE),
                             [b"before", b"one", b"two", b"three", b""])


def add_cases(table):
    for name, case in table.items():
        test = lambda self, case=case: self.run_case(case)  # noqa: E731
        setattr(CommandTable, "test_" + re.sub(r"\W+", "_", name), test)


add_cases(command_table.CASES)
add_cases(command_table.CODEPAGE_CASES.get(CODEPAGE, {}))

if __name__ == "__main__":
    unittest.main()
