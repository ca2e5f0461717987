"""One log written through librimla.so by the Linux tool, one through
Rimla.dll by rimla.exe under Wine, the same records in the same order:
the two files hold the same bytes but for the time stamps, and each tool
shows each file the same way.  RIMLA_NATIVE_TOOL names the Linux tool
(build/native/tools/rimla), RIMLA_TOOL rimla.exe, RIMLA_TOOL_RUNNER
wine-run; both run at code page 932."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

NATIVE = os.environ.get("RIMLA_NATIVE_TOOL", "")
WINDOWS = [os.environ.get("RIMLA_TOOL_RUNNER", ""), os.environ.get("RIMLA_TOOL", "")]
STAMP = re.compile(rb"\d\d/\d\d \d\d:\d\d:\d\d ")
# A Shift-JIS record, one of two slots that the reader joins, one that a
# small ring overwrites.
RECORDS = [b"gone", b"\x95\x5c\x8e\x9a and a backslash \\", b"z" * 100, b"last"]


def run(tool, *args, stdin=b""):
    with tempfile.TemporaryFile() as out:
        done = subprocess.run(tool + list(args), input=stdin, stdout=out,
                              stderr=subprocess.PIPE if tool[0] == NATIVE else None,
                              timeout=60, env=dict(os.environ, RIMLA_CODEPAGE="932"))
        out.seek(0)
        assert done.returncode == 0, (tool, args)
        return out.read().replace(b"\r\n", b"\n")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


@unittest.skipUnless(os.path.exists(NATIVE), "no Linux tool at %r (make build)" % NATIVE)
class CrossRead(unittest.TestCase):
    def test_logs_of_either_system_read_the_same_with_either_tool(self):
        with tempfile.TemporaryDirectory() as folder:
            linux_log = os.path.join(folder, "linux.log")
            windows_log = os.path.join(folder, "windows.log")
            run([NATIVE], "create", linux_log, "Max=4")
            run(WINDOWS, "create", windows_path(windows_log), "Max=4")
            stdin = b"".join(r + b"\n" for r in RECORDS)
            run([NATIVE], "write", linux_log, "-", stdin=stdin)
            run(WINDOWS, "write", windows_path(windows_log), "-", stdin=stdin)
            with open(linux_log, "rb") as a, open(windows_log, "rb") as b:
                linux_bytes, windows_bytes = a.read(), b.read()
            self.assertEqual(STAMP.sub(b"stamp ", linux_bytes), STAMP.sub(b"stamp ", windows_bytes))

            wanted = [RECORDS[1], RECORDS[2], RECORDS[3]]
            for log in (linux_log, windows_log):
                for tool, path in (([NATIVE], log), (WINDOWS, windows_path(log))):
                    with self.subTest(log=os.path.basename(log), tool=tool[-1]):
                        shown = STAMP.sub(b"", run(tool, "show", path)).splitlines()
                        self.assertEqual(shown, wanted)
                        raw = run(tool, "show", "--raw", path).splitlines()
                        self.assertEqual(len(raw), 5)


if __name__ == "__main__":
    unittest.main()
