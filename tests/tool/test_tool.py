"""The rimla tool as a user runs it (RIMLA_TOOL names the program)."""

import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from command_table import header

TOOL = os.environ.get("RIMLA_TOOL", "rimla")
STAMP = r"\d\d/\d\d \d\d:\d\d:\d\d "


class ToolTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.dir = folder.name
        self.log = os.path.join(self.dir, "t.log")

    def run_tool(self, *args, stdin=b"", status=0):
        done = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, status,
                         "%s: %s" % (args, done.stderr.decode("latin-1")))
        return done

    def out(self, *args, **kw):
        return self.run_tool(*args, **kw).stdout.decode("latin-1").splitlines()

    def put(self, data):
        with open(self.log, "wb") as f:
            f.write(data)

    def content(self):
        with open(self.log, "rb") as f:
            return f.read()


class CreateAndConfig(ToolTest):
    def test_create_writes_only_a_header(self):
        self.run_tool("create", self.log, "Lvl=3", "max=50", "Len=100")
        self.assertEqual(self.content(), header(100, Lvl=3, Max=50))
        self.assertIn("OverW=0", self.out("config", self.log))

    def test_create_refuses_an_existing_file_unless_forced(self):
        self.put(b"precious")
        done = self.run_tool("create", self.log, status=1)
        self.assertIn(b"--force", done.stderr)
        self.assertEqual(self.content(), b"precious")
        self.run_tool("create", "--force", self.log, "OverW=1")
        self.assertEqual(self.content(), header(OverW=1))

    def test_create_checks_settings_before_making_the_file(self):
        self.run_tool("create", self.log, "Len=300", status=2)
        self.assertFalse(os.path.exists(self.log))

    def test_config_shows_settings_as_the_library_reads_them(self):
        # Keys without case, later duplicate wins, Len raised to 79, defaults.
        self.put(b"lvl=3,LEN=40,Max=5,Max=7,CR=xy\r\n")
        self.assertEqual(self.out("config", self.log), [
            "Time=1", "StdO=0", "OverW=1", "Lvl=3", "Hex=1", "Cut=0", "CR=x", "Len=79",
            "Max=7", "Cnt=0", "Init=0"])
        self.put(b"Time=1,\r\n")
        done = self.run_tool("config", self.log, status=1)
        self.assertIn(b"error 4207", done.stderr)

    def test_config_changes_the_header_and_leaves_the_records(self):
        records = b"".join(b"%-79d\r\n" % k for k in range(1, 4))
        # A hand-edited header; the records stand at their slots' offsets.
        self.put(b"Time=0,lvl=1,Cnt=3,Junk=1".ljust(79) + b"\r\n" + records)
        self.run_tool("config", self.log, "Lvl=2", "Max=50", "CR=#")
        data = self.content()
        self.assertEqual(data[:81], header(Time=0, Lvl=2, Max=50, CR="#", Cnt=3, OverW=1))
        self.assertEqual(data[81:], records)

    def test_config_rejects_bad_settings_and_leaves_the_file(self):
        original = header(Cnt=2) + b"x" * 79 + b"\r\n" + b"y" * 79 + b"\r\n"
        cases = [
            (["Colour=1"], b"unknown key"),
            (["Len=78"], b"79 to 254"),
            (["Len=255"], b"79 to 254"),
            (["Time=2"], b"0 or 1"),
            (["CR=,"], b"CR must be"),
            (["CR=ab"], b"CR must be"),
            (["Max=-1"], b"Max must be"),
            (["Max=0"], b"Max must be from 1"),
            # Too large for the setting: out of range, not "not a number".
            (["Lvl=99999999999"], b"out of range"),
            (["Max=2147483648"], b"out of range"),
            (["Len=1000000000000000000000"], b"out of range"),
            (["Cnt=x"], b"Cnt must be"),
            (["Lvl"], b"Key=Value"),
            # Every number at full width: 91 characters, more than Len 79.
            (["Lvl=-2000000000", "Max=2000000000", "Cnt=2000000000"], b"longer than Len=79"),
            # Fits at Cnt=0, but not once Cnt reaches Max: writes would fail.
            (["Max=200000"], b"once Cnt reaches Max=200000"),
            # Slots would move under the records.
            (["Len=100"], b"Len cannot change"),
        ]
        for settings, message in cases:
            with self.subTest(settings=settings):
                self.put(original)
                done = self.run_tool("config", self.log, *settings, status=2)
                self.assertIn(message, done.stderr)
                self.assertEqual(self.content(), original)

    def test_a_header_that_reads_otherwise_than_it_looks_is_warned_of(self):
        records = b"".join(b"%-79d\r\n" % k for k in range(1, 4))
        cases = [
            # the first line, words of the warning
            (header(Cnt=3).replace(b"Max=1000,", b"Max=50,"),
             [b"79 bytes, not Len + 2 = 81", b"2 bytes off", b"rimla config"]),
            (b"\xEF\xBB\xBF" + header(Cnt=3), [b"byte-order mark"]),
            (b"Lvl=abc,Cnt=3".ljust(79) + b"\r\n", [b"Lvl=abc", b"takes Lvl=0"]),
            (b"Cnt=3, time = 0 ".ljust(79) + b"\r\n", [b"' time '", b"blanks around it"]),
            (b"Cnt=3,Colour=1".ljust(79) + b"\r\n", [b"'Colour'", b"unknown"]),
        ]
        for first, words in cases:
            with self.subTest(first=first[:20]):
                self.put(first + records)
                for args in (["config", self.log], ["show", self.log]):
                    err = self.run_tool(*args).stderr
                    for word in words:
                        self.assertIn(word, err)
        # The settings given are written as Len characters and CR LF.
        self.put(header(Cnt=3).replace(b"Max=1000,", b"Max=50,") + records)
        self.run_tool("config", self.log, "Lvl=2")
        self.assertEqual(self.content()[:81], header(Cnt=3, Lvl=2, Max=50))
        self.put(header(Cnt=3) + records)
        self.assertEqual(self.run_tool("config", self.log).stderr, b"")

    def test_len_changes_only_without_records(self):
        self.put(header(Cnt=1) + b"r" * 79 + b"\r\n")
        self.run_tool("config", "--clear", self.log, "Len=120")
        self.assertEqual(self.content(), header(120))
        self.run_tool("config", self.log, "Len=80")
        self.assertEqual(self.content(), header(80))


class WriteAndShow(ToolTest):
    def test_levels_and_text_never_read_as_a_format(self):
        self.put(header(Time=0, Lvl=2))
        self.run_tool("write", self.log, "one", "%s%n")
        self.run_tool("write", "-l", "2", self.log, "two")
        done = self.run_tool("write", "--level=3", self.log, "three")
        self.assertIn(b"above the header's Lvl=2", done.stderr)
        self.run_tool("write", self.log, "-", stdin=b"four\r\nfive\n")
        self.assertEqual(self.out("show", self.log), ["one %s%n", "two", "four", "five"])
        self.run_tool("write", "--level", "4", self.log, "x", status=2)

    def test_show_follows_the_ring_and_joins_continuations(self):
        self.put(header(Max=4))
        self.run_tool("write", self.log, "a")
        self.run_tool("write", self.log, "b")
        # 150 characters: three slots, the last one wrapped round to slot 1.
        long_text = "".join(chr(ord("A") + i % 26) for i in range(150))
        self.run_tool("write", self.log, long_text)
        self.assertIn(b"Cnt=1,", self.content()[:81])
        lines = self.out("show", "--slots", self.log)
        self.assertEqual(len(lines), 2)
        self.assertRegex(lines[0], r"^ +2 " + STAMP + "b$")
        self.assertRegex(lines[1], r"^ +3 " + STAMP + long_text + "$")
        raw = self.out("show", "--raw", self.log)
        self.assertEqual(len(raw), 5)
        self.assertTrue(raw[0].startswith("Time=1,"))
        self.assertTrue(all(len(line) == 79 for line in raw))
        self.assertEqual(raw[1], " " * 15 + long_text[128:].ljust(64))

    def test_show_leaves_out_slots_never_written(self):
        # Slot 2 was never written: the file holds zero bytes there.
        self.put(header(Time=0, Max=5, Cnt=3) + b"first".ljust(79) + b"\r\n"
                 + b"\0" * 81 + b"third".ljust(79) + b"\r\n")
        self.assertEqual(self.out("show", self.log), ["first", "third"])

    def test_without_time_continuations_stay_slots(self):
        self.put(header(Time=0))
        self.run_tool("write", self.log, "x" * 100)
        self.assertEqual(self.out("show", self.log), ["x" * 79, "x" * 21])

    def test_overw_would_empty_the_log(self):
        self.put(header(OverW=1, Time=0, Cnt=1) + b"old".ljust(79) + b"\r\n")
        done = self.run_tool("write", self.log, "new", status=1)
        self.assertIn(b"OverW=1", done.stderr)
        self.assertEqual(self.out("show", self.log), ["old"])
        self.run_tool("write", "--reset", self.log, "new")
        self.assertEqual(self.out("show", self.log), ["new"])

    def test_a_missing_log_is_an_error_with_its_number(self):
        done = self.run_tool("write", self.log, "x", status=1)
        self.assertIn(b"error 4211", done.stderr)
        self.assertFalse(os.path.exists(self.log))

    def test_a_touched_file_gets_the_header_create_gives(self):
        self.put(b"")
        self.run_tool("write", self.log, "first")
        self.run_tool("write", self.log, "second")   # not refused for OverW=1
        self.assertEqual(self.content()[:81], header(Cnt=2))
        self.assertEqual(len(self.out("show", self.log)), 2)

    def test_show_drops_the_fill_of_a_character_moved_to_the_next_slot(self):
        page = os.environ.get("RIMLA_CODEPAGE")
        if page == "932":
            # 63 bytes after the stamp, then a double-byte character whose
            # lead byte would be the last of the slot.
            text, encoding, fill = "a" * 63 + "表示", "cp932", 1
        elif page == "65001":
            # Three bytes of a four-byte character would fit: three blanks.
            text, encoding, fill = "a" * 61 + "😀x", "utf-8", 3
        else:
            self.skipTest("code pages 932 and 65001 only")
        self.put(header())
        self.run_tool("write", self.log, text.encode(encoding))
        raw = self.run_tool("show", "--raw", self.log).stdout.splitlines()
        self.assertTrue(raw[1].endswith(b"a" + b" " * fill), raw[1])   # the writer's fill
        shown = self.run_tool("show", self.log).stdout.decode(encoding)
        self.assertRegex(shown, "^" + STAMP)
        self.assertEqual(shown[15:], text + "\n")

    def test_follow_prints_new_records_until_interrupted(self):
        self.put(header(Time=0, Max=3))
        self.run_tool("write", self.log, "before")
        follower = subprocess.Popen([TOOL, "show", "--follow", "--interval", "20", self.log],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        seen = []

        def wait_for(count):
            # A small ring outruns any poller; wait for each record to show.
            deadline = time.monotonic() + 10
            buffer = b"".join(seen)
            while buffer.count(b"\n") < count and time.monotonic() < deadline:
                ready, _, _ = select.select([follower.stdout], [], [], 0.1)
                if ready:
                    chunk = os.read(follower.stdout.fileno(), 4096)
                    if not chunk:
                        break
                    seen.append(chunk)
                    buffer += chunk

        try:
            wait_for(1)
            for count, text in ((2, "one"), (3, "two"), (4, "three"), (5, "y" * 100)):
                self.run_tool("write", self.log, text)   # "three" wraps the ring
                wait_for(count)
        finally:
            follower.send_signal(signal.SIGINT)
            out, err = follower.communicate(timeout=10)
        self.assertEqual(follower.returncode, 0, err)
        self.assertEqual((b"".join(seen) + out).decode().splitlines(),
                         ["before", "one", "two", "three", "y" * 79, "y" * 21])


class Messages(ToolTest):
    """A log that cannot be used is reported once, by its real cause."""

    def test_each_cause_is_named_once(self):
        folder = os.path.join(self.dir, "adir")
        os.mkdir(folder)
        missing = os.path.join(self.dir, "missing.log")
        cases = [
            # arguments, exit status, the cause named
            (["write", folder, "x"], 1, b"is a directory"),
            (["create", folder], 1, b"is a directory"),
            (["show", folder], 1, b"is a directory"),
            (["config", folder], 1, b"is a directory"),
            (["write", "", "x"], 2, b"empty path"),
            (["create", ""], 2, b"empty path"),
            (["show", ""], 2, b"empty path"),
            (["write", missing, "x"], 1, b"no such log file"),
            (["show", missing], 1, b"no such log file"),
            (["config", missing, "Lvl=2"], 1, b"no such log file"),
        ]
        for args, status, cause in cases:
            with self.subTest(args=args):
                done = self.run_tool(*args, status=status)
                lines = [l for l in done.stderr.splitlines() if not l.startswith(b"Try ")]
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(cause, lines[0])
        self.assertFalse(os.path.exists(missing))
        # The empty path never reached the library, which would have taken
        # it for the default path beside the program.
        self.assertFalse(os.path.exists(os.path.splitext(TOOL)[0] + ".log.txt"))

    def test_what_the_library_refuses_is_refused_at_once(self):
        fifo = os.path.join(self.dir, "f.log")
        os.mkfifo(fifo)
        for path, kind in ((fifo, b"is a FIFO"), ("/dev/null", b"is a device")):
            for args in (["write", path, "x"], ["show", path], ["show", "--raw", path],
                         ["show", "--follow", path], ["config", path], ["config", path, "Lvl=2"],
                         ["dump", path, os.devnull], ["create", "--force", path]):
                with self.subTest(args=args):
                    # A FIFO without a writer would block an open for ever.
                    done = self.run_tool(*args, status=1)
                    self.assertIn(kind, done.stderr)
                    self.assertIn(b"error 4211", done.stderr)
        self.assertTrue(os.path.exists(fifo))

    def test_a_log_not_open_for_writing_is_permission_denied(self):
        self.put(header())
        os.chmod(self.log, 0o444)
        command = [TOOL, "write", self.log, "x"]
        if os.geteuid() == 0:
            # root writes anywhere: run as nobody, who may read but not write.
            if not shutil.which("setpriv"):
                self.skipTest("running as root without setpriv")
            os.chmod(self.dir, 0o755)
            command = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"] + command
            # A build under root's own 0700 home is out of nobody's reach:
            # then nobody runs a copy of the tool and of the build's
            # libraries it loads, from the test's folder.
            if subprocess.run(command[:6] + [TOOL, "--version"], capture_output=True,
                              timeout=30).returncode != 0:
                build = os.path.dirname(os.path.dirname(os.path.realpath(TOOL)))
                loaded = subprocess.run(["ldd", TOOL], capture_output=True, text=True).stdout
                for path in re.findall(r"=> (\S+)", loaded):
                    if os.path.realpath(path).startswith(build + os.sep):
                        shutil.copy(path, self.dir)
                shutil.copy(TOOL, self.dir)
                command[6] = os.path.join(self.dir, os.path.basename(TOOL))
                command[:0] = ["env", "LD_LIBRARY_PATH=" + self.dir]
        done = subprocess.run(command, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertIn(b"permission denied", done.stderr)
        self.assertEqual(self.content(), header())


class Dump(ToolTest):
    def test_dump_of_standard_input_in_chunks(self):
        self.put(header(Time=0))
        data = bytes(range(0x41, 0x41 + 40))
        self.run_tool("dump", "--title", "in %s", "--chunk", "32", self.log, stdin=data)
        lines = self.out("show", self.log)
        self.assertEqual(lines[0], "in %s")
        self.assertTrue(lines[1].startswith("BASE "))
        self.assertTrue(lines[2].startswith("     00000000|41 42 43"))
        self.assertTrue(lines[3].startswith("     00000010|51"))
        self.assertEqual(lines[4], "in %s (+00000020)")
        self.assertTrue(lines[6].startswith("     00000000|61 62"))
        self.assertTrue(lines[6].endswith("|abcdefgh"))
        self.assertEqual(len(lines), 7)

    def test_dump_of_a_file_and_of_nothing(self):
        self.put(header(Time=0))
        source = os.path.join(self.dir, "data.bin")
        with open(source, "wb") as f:
            f.write(b"%n\0")
        self.run_tool("dump", self.log, source)
        self.run_tool("dump", "-t", "empty", self.log, os.devnull)
        lines = self.out("show", self.log)
        self.assertEqual(lines[0], source)
        self.assertTrue(lines[2].endswith("|%n."))
        self.assertEqual(lines[3], "empty")
        self.assertEqual(lines[5], "     00000000|" + " " * 23 + "|" + " " * 23 + "|")
        self.run_tool("dump", self.log, os.path.join(self.dir, "absent"), status=1)


class Lines(ToolTest):
    def test_field_count_and_line(self):
        cases = [
            # options, fields, the line
            ([], ["a", "b,c", 'd"e'], '"a","b,c","d""e"'),
            (["--delimiter", ";", "--quote", ""], ["a", "b;c"], 'a;b";c'),
            (["-d", "\t", "-q", "'", "-e", "'"], ["it's", "x"], "'it''s'\t'x'"),
        ]
        for options, fields, line in cases:
            with self.subTest(options=options):
                self.assertEqual(self.out("line", *options, *fields), [line])
                self.assertEqual(self.out("count", *options, line), [str(len(fields))])
                for n, field in enumerate(fields):
                    self.assertEqual(self.out("field", *options, str(n), line), [field])

    def test_merge_and_standard_input(self):
        self.assertEqual(self.out("count", "-d", " ", "a   b"), ["4"])
        self.assertEqual(self.out("count", "-d", " ", "--merge", "a   b"), ["2"])
        self.assertEqual(self.out("field", "1", stdin=b"a,b\r\nc,d,e\n"), ["b", "d"])

    def test_errors_print_the_library_number(self):
        cases = [
            (["field", "5", "a,b"], b"error 4104"),
            (["count", '"open'], b"error 4119"),
            (["line", "--size", "4", "abcdef"], b"error 4116"),
            (["line", "-q", "", "-e", "", "a,b"], b"error 4102"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertIn(message, self.run_tool(*args, status=1).stderr)

    def test_double_byte_characters_under_932(self):
        if os.environ.get("RIMLA_CODEPAGE") != "932":
            self.skipTest("code page 932 only")
        # 0x95 0x5C is one character; its second byte is not a delimiter.
        self.assertEqual(self.out("count", "-d", "\\", b"\x95\\x\\y".decode("latin-1")), ["2"])


class Utf8(ToolTest):
    def test_long_record_round_trips_through_show_under_65001(self):
        if os.environ.get("RIMLA_CODEPAGE") != "65001":
            self.skipTest("code page 65001 only")
        self.put(header())
        # 240 bytes of characters of every length over four slots, so that
        # characters straddle the slot ends.
        text = ""
        for i in range(200):
            piece = "aé東😀"[i % 4]
            if len((text + piece).encode("utf-8")) > 240:
                break
            text += piece
        self.run_tool("write", self.log, text)
        shown = self.run_tool("show", self.log).stdout
        # Read back as it was written: the blanks of a character moved to
        # the next slot are gone.
        record = shown.decode("utf-8")
        self.assertRegex(record, "^" + STAMP)
        self.assertEqual(record[15:], text + "\n")
        for slot in self.run_tool("show", "--raw", self.log).stdout.splitlines():
            slot.decode("utf-8")


class Help(ToolTest):
    def test_every_command_explains_itself(self):
        self.assertIn(b"Usage: rimla COMMAND", self.run_tool("--help").stdout)
        for command in ("create", "write", "dump", "show", "config", "field", "count", "line"):
            with self.subTest(command=command):
                self.assertIn(b"Usage: rimla " + command.encode(),
                              self.run_tool(command, "--help").stdout)
        self.assertIn(b"unknown command", self.run_tool("frobnicate", status=2).stderr)
        self.assertIn(b"unknown option", self.run_tool("show", "--bogus", "x", status=2).stderr)

    def test_help_names_the_options_and_help_command_is_command_help(self):
        main = self.run_tool("--help").stdout
        for option in (b"--version", b"-h, --help", b"-d --delimiter", b"-f --follow"):
            with self.subTest(option=option):
                self.assertIn(option, main)
        for command in ("create", "write", "dump", "show", "ship", "config", "field", "count", "line"):
            with self.subTest(command=command):
                self.assertEqual(self.run_tool("help", command).stdout,
                                 self.run_tool(command, "--help").stdout)


if __name__ == "__main__":
    unittest.main()
