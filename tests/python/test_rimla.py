"""The Python module over the built library (RIMLA_LIBRARY names it).
Runs once per code page; RIMLA_CODEPAGE is set by ctest."""

import datetime
import errno
import logging
import os
import signal
import subprocess
import sys
import time
import warnings
import tempfile
import unittest

import rimla

LEN = 79


def header(**changes):
    settings = dict(Time=0, StdO=0, OverW=0, Lvl=1, Hex=1, Cut=0, CR="|", Len=LEN,
                    Max=1000, Cnt=0, Init=0)
    settings.update(changes)
    text = ",".join("%s=%s" % item for item in settings.items())
    return text.ljust(settings["Len"]).encode("ascii") + b"\r\n"


class LogFile(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.path = os.path.join(folder.name, "test.log")

    def make(self, **changes):
        with open(self.path, "wb") as f:
            f.write(header(**changes))

    def slots(self):
        with open(self.path, "rb") as f:
            data = f.read()
        width = LEN + 2
        return [data[i:i + LEN].rstrip(b" ") for i in range(0, len(data), width)]


class LogTest(LogFile):
    def test_levels_and_text_written_as_given(self):
        self.make(Lvl=2)
        with rimla.Log(self.path) as log:
            log.write("one %s %n")
            log.write2(b"two")
            log.write3("three")          # above Lvl: dropped, no error
            log.write("four", level=2)
        slots = self.slots()
        self.assertEqual(slots[1:], [b"one %s %n", b"two", b"four"])
        self.assertIn(b"Cnt=3,", slots[0])

    def test_hex_dump_of_bytes(self):
        self.make()
        with rimla.Log(self.path) as log:
            log.hex(b"AB\x00%s", "title %d")
            log.hex(bytearray(b"\x7f"), b"second")
            with self.assertRaises(TypeError):
                log.hex("text is not bytes")
        slots = self.slots()
        self.assertEqual(slots[1], b"title %d")
        self.assertTrue(slots[2].startswith(b"BASE "))
        self.assertEqual(slots[3], b"     00000000|41 42 00 25 73" + b" " * 9 + b"|"
                         + b" " * 23 + b"|AB.%s")
        self.assertEqual(slots[4], b"second")
        self.assertTrue(slots[6].endswith(b"|7F" + b" " * 21 + b"|" + b" " * 23 + b"|."))

    def test_with_block_frees_the_id(self):
        self.make()
        with rimla.Log(self.path) as log:
            number = log.id
            self.assertGreater(number, 0)
        self.assertEqual(rimla.library.RIMLA_GetErrorNo(number), 4205)
        with self.assertRaises(ValueError):
            log.write("after close")

    def test_failures_raise_with_the_error_number(self):
        with self.assertRaises(FileNotFoundError) as caught:
            rimla.Log(self.path)         # no such file: the library never creates one
        self.assertIsInstance(caught.exception, rimla.RimlaError)
        self.assertEqual(caught.exception.number, 4211)
        self.assertEqual(caught.exception.errno, errno.ENOENT)
        self.assertEqual(caught.exception.filename, self.path)
        self.assertIn("4211", str(caught.exception))
        self.assertFalse(os.path.exists(self.path))

        self.make()
        with rimla.Log(self.path) as log:
            with open(self.path, "wb") as f:
                f.write(b"\r\n")         # an empty first line does not parse
            with self.assertRaises(rimla.RimlaError) as caught:
                log.write("x")
            self.assertEqual(caught.exception.errno, 4207)
            self.assertEqual(log.errno, 4207)
            with self.assertRaises(ValueError):
                log.write("x", level=4)
            with self.assertRaises(ValueError):
                log.write("zero\0byte")


class OpeningTest(LogFile):
    def test_a_log_with_records_and_overw_is_refused_unless_reset(self):
        self.make(OverW=1, Cnt=1)
        with open(self.path, "ab") as f:
            f.write(b"old".ljust(LEN) + b"\r\n")
        before = open(self.path, "rb").read()
        with self.assertRaises(rimla.LogWouldBeEmptiedError) as caught:
            rimla.Log(self.path)
        self.assertIn("reset=True", str(caught.exception))
        self.assertIn("OverW=0", str(caught.exception))
        self.assertEqual(open(self.path, "rb").read(), before)
        with rimla.Log(self.path, reset=True) as log:
            log.write("new")
        self.assertEqual(self.slots()[1:], [b"new"])

    def test_an_empty_file_gets_the_header_create_gives(self):
        open(self.path, "wb").close()
        for text in ("one", "two"):          # the second open is not refused
            with rimla.Log(self.path) as log:
                log.write(text)
        self.assertEqual(rimla.settings(self.path).OverW, 0)
        self.assertEqual([r.text for r in rimla.records(self.path)], ["one", "two"])

    def test_what_the_log_did_with_a_text_is_told(self):
        self.make(Lvl=2, Time=1)
        with rimla.Log(self.path) as log, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertTrue(log.write("kept"))
            self.assertFalse(log.write3("dropped by Lvl=2"))
            self.assertTrue(log.write("x" * 240))        # fits behind the stamp
            self.assertEqual(caught, [])
            self.assertTrue(log.write("y" * 241))
            self.assertEqual([w.category for w in caught], [rimla.TextCutWarning])
            rimla.configure(self.path, Cut=1, Hex=0)
            log.write("z" * 65)                          # one slot holds 64 behind a stamp
            self.assertEqual(len(caught), 2)
            self.assertFalse(log.hex(b"data"))
        self.assertEqual(len(self.slots()), 1 + 1 + 4 + 4 + 1)


class SettingsHeldTest(LogFile):
    def test_the_header_is_read_again_only_when_it_changed(self):
        self.make(Lvl=2)
        reads = []
        real = rimla._load_header

        def counted(*args, **kw):
            reads.append(args)
            return real(*args, **kw)

        with rimla.Log(self.path) as log:
            rimla._load_header = counted
            self.addCleanup(setattr, rimla, "_load_header", real)
            log.LOOK_EVERY = 3600
            for n in range(50):
                self.assertTrue(log.write("record %d" % n))
            self.assertEqual(reads, [])
            # Looked at every write from here on.  Replaced as 'sed -i'
            # replaces it: another file at the path.
            log.LOOK_EVERY = 0
            with open(self.path, "rb") as f:
                data = f.read()
            other = self.path + ".new"
            with open(other, "wb") as f:
                f.write(data.replace(b"Lvl=2", b"Lvl=0", 1))
            os.replace(other, self.path)
            self.assertFalse(log.write("dropped by Lvl=0"))
            self.assertEqual(len(reads), 1)
            # A header stored by this module is taken at the next write.
            rimla.configure(self.path, Lvl=1, Cut=1)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                self.assertTrue(log.write("x" * 80))   # one slot of 79, no stamp
            self.assertEqual([w.category for w in caught], [rimla.TextCutWarning])


class ReadingTest(LogFile):
    def test_records_oldest_first_with_stamp_and_slots(self):
        self.make(Time=1, Max=4)
        with rimla.Log(self.path) as log:
            for text in ("a", "b", "c" * 100, "d"):    # "d" wraps round to slot 1
                log.write(text)
        found = rimla.records(self.path)
        self.assertEqual([(r.text, r.slot, r.slots) for r in found],
                         [("b", 2, 1), ("c" * 100, 3, 2), ("d", 1, 1)])
        self.assertRegex(found[0].stamp, r"^\d\d/\d\d \d\d:\d\d:\d\d$")
        self.assertLess(abs(found[0].time - datetime.datetime.now().astimezone()),
                        datetime.timedelta(minutes=5))
        self.assertEqual(found[0].raw, found[0].stamp.encode() + b" b")
        self.make(Time=0)
        self.assertEqual([r.stamp for r in rimla.records(self.path)], [])

    def test_a_failure_of_the_reader_is_said_in_the_readers_words(self):
        # The reader's 4204 is its own memory, not the library's "no memory
        # for a new log ID".
        self.make()
        reading = rimla._Reading(self.path, "utf-8", "replace")
        error = reading._error(4204, "reader")
        self.assertEqual(error.number, 4204)
        self.assertIn("the reader ran out of memory", str(error))
        self.assertNotIn("log ID", str(error))

    def test_follow_yields_new_records_and_reports_overwritten_ones(self):
        self.make(Time=0, Max=3)
        with rimla.Log(self.path) as log:
            log.write("before")
            stream = rimla.follow(self.path, interval=0.01)
            self.assertEqual(next(stream).text, "before")
            log.write("one")
            self.assertEqual(next(stream).text, "one")
            for text in ("w", "x", "y", "z"):          # the ring goes round unread
                log.write(text)
            loss = next(stream)
            self.assertIsInstance(loss, rimla.Loss)
            self.assertEqual(loss.cause, "overwritten")
            self.assertGreaterEqual(loss.records_at_least, 1)
            self.assertEqual([next(stream).text for _ in range(3)], ["x", "y", "z"])
            stream.close()

    def test_settings_and_changes_follow_the_tools_rules(self):
        with open(self.path, "wb") as f:
            f.write(b"lvl=3,LEN=40,Max=5,Max=7,CR=xy\r\n")
        self.assertEqual(rimla.settings(self.path).as_dict(), dict(
            Time=1, StdO=0, OverW=1, Lvl=3, Hex=1, Cut=0, CR="x", Len=79, Max=7, Cnt=0, Init=0))
        self.make(Cnt=1)
        with open(self.path, "ab") as f:
            f.write(b"r".ljust(LEN) + b"\r\n")
        original = open(self.path, "rb").read()
        cases = [
            # changes, the error, words it says
            (dict(Max=0), ValueError, "Max must be from 1"),
            (dict(Lvl=2 ** 40), ValueError, "out of range"),
            (dict(Len="300"), ValueError, "out of range"),
            (dict(Time=2), ValueError, "0 or 1"),
            (dict(Lvl="two"), ValueError, "whole number"),
            (dict(CR=","), ValueError, "CR must be"),
            (dict(Colour=1), ValueError, "unknown key"),
            (dict(Max=1.5), TypeError, "must be an int"),
            (dict(Len=100), ValueError, "Len cannot change"),
            (dict(Lvl=-2000000000, Max=2000000000, Cnt=2000000000), ValueError, "longer than Len"),
            (dict(Max=200000), ValueError, "once Cnt reaches Max=200000"),
        ]
        for changes, error, words in cases:
            with self.subTest(changes=changes):
                with self.assertRaisesRegex(error, words):
                    rimla.configure(self.path, **changes)
                self.assertEqual(open(self.path, "rb").read(), original)
        rimla.configure(self.path, lvl=2, CR="#", OverW=True)
        self.assertEqual(open(self.path, "rb").read(),
                         header(Lvl=2, CR="#", OverW=1, Cnt=1) + original[LEN + 2:])
        rimla.configure(self.path, clear=True, Len=100)
        self.assertEqual(open(self.path, "rb").read(), header(Lvl=2, CR="#", OverW=1, Len=100))

    def test_a_header_that_reads_otherwise_than_it_looks_is_warned_of(self):
        records = b"r".ljust(LEN) + b"\r\n"
        cases = [
            # the first line, words of the warning (the tool's words)
            (header(Cnt=1).replace(b"Max=1000,", b"Max=50,"), ["79 bytes, not Len + 2 = 81",
                                                               "2 bytes off"]),
            (b"Lvl=abc,Cnt=1".ljust(LEN) + b"\r\n", ["Lvl=abc", "takes Lvl=0"]),
            (b"Cnt=1, time = 0 ".ljust(LEN) + b"\r\n", ["' time '", "blanks around it"]),
        ]
        for first, words in cases:
            with self.subTest(first=first[:20]):
                for call in (rimla.settings, lambda path: rimla.configure(path, Hex=1)):
                    with open(self.path, "wb") as f:
                        f.write(first + records)
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        call(self.path)
                    self.assertEqual({w.category for w in caught}, {rimla.HeaderWarning})
                    for word in words:
                        self.assertIn(word, str(caught[0].message))
        self.make()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            rimla.settings(self.path)

    def test_every_error_number_has_its_meaning(self):
        for number in (4101, 4119, 4120, 4201, 4207, 4211, 4212, 4213):
            self.assertIn(number, rimla.ERRORS)
        self.assertIn("signal handler", str(rimla.RimlaError(4213)))

    def test_create_makes_only_a_header_and_keeps_existing_files(self):
        made = rimla.create(self.path, Lvl=3, Max=50)
        self.assertEqual(open(self.path, "rb").read(), header(Time=1, Lvl=3, Max=50))
        self.assertEqual(made, rimla.settings(self.path))
        with self.assertRaisesRegex(FileExistsError, "force=True"):
            rimla.create(self.path)
        rimla.create(self.path, force=True, OverW=1)
        self.assertEqual(open(self.path, "rb").read(), header(Time=1, OverW=1))
        other = self.path + ".2"
        with self.assertRaises(ValueError):
            rimla.create(other, Len=300)
        self.assertFalse(os.path.exists(other))


class HandlerTest(LogFile):
    def test_logging_levels_map_to_the_three_levels(self):
        logger = logging.getLogger("rimla.test.%d" % id(self))
        logger.setLevel(logging.DEBUG)
        logger.propagate = False
        handler = rimla.RingHandler(self.path)          # makes the missing log
        self.addCleanup(handler.close)
        handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
        logger.addHandler(handler)
        rimla.configure(self.path, Lvl=2, Time=0)
        logger.error("e")
        logger.warning("w %s", "arg")
        logger.info("i")
        logger.debug("d")                               # level 3, above Lvl=2
        logger.warning("x" * 300)
        self.assertEqual([r.text for r in rimla.records(self.path)][:3],
                         ["ERROR e", "WARNING w arg", "INFO i"])
        self.assertEqual((handler.dropped, handler.cut), (1, 1))
        self.assertEqual([rimla.RingHandler.LEVELS(n) for n in (50, 40, 30, 20, 10, 0)],
                         [1, 1, 1, 2, 3, 3])


class ArgumentErrorTest(LogFile):
    def test_wrong_types_raise_type_error_in_our_words(self):
        self.make()
        log = rimla.Log(self.path)
        self.addCleanup(log.close)
        codec = rimla.Codec()
        cases = [
            (lambda: codec.field("a,b", "1"), "n must be an int"),
            (lambda: codec.field("a,b", 1.0), "n must be an int"),
            (lambda: codec.count(5), "line must be str or bytes"),
            (lambda: rimla.Codec(delimiter=1), "delimiter must be str or bytes"),
            (lambda: log.write("x", level="1"), "level must be an int"),
            (lambda: log.write(None), "text must be str or bytes"),
            (lambda: rimla.Log(7), "path must be str"),
            (lambda: rimla.settings(None), "path must be str"),
        ]
        for call, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIn(words, str(caught.exception))

    def test_a_log_that_does_not_open_names_its_cause(self):
        folder = os.path.dirname(self.path)
        cases = [
            (lambda: rimla.Log(folder), IsADirectoryError),
            (lambda: rimla.records(folder), IsADirectoryError),
            (lambda: rimla.records(self.path), FileNotFoundError),
            (lambda: rimla.settings(self.path), FileNotFoundError),
            (lambda: rimla.configure(self.path, Lvl=2), FileNotFoundError),
        ]
        for call, error in cases:
            with self.subTest(error=error):
                with self.assertRaises(error) as caught:
                    call()
                self.assertIsInstance(caught.exception, rimla.RimlaError)
                self.assertEqual(caught.exception.number, 4211)
        with self.assertRaisesRegex(ValueError, "empty path"):
            rimla.Log("")


class KindsTest(LogFile):
    def test_what_is_no_log_file_is_refused_without_waiting(self):
        fifo = os.path.join(os.path.dirname(self.path), "f.log")
        os.mkfifo(fifo)

        def stuck(signum, frame):
            raise TimeoutError("waited on %s" % path)

        previous = signal.signal(signal.SIGALRM, stuck)
        self.addCleanup(signal.signal, signal.SIGALRM, previous)
        calls = [
            ("Log", lambda p: rimla.Log(p)),
            ("settings", rimla.settings),
            ("records", rimla.records),
            ("follow", lambda p: next(rimla.follow(p))),
            ("configure", lambda p: rimla.configure(p, Lvl=2)),
            ("create", lambda p: rimla.create(p, force=True)),
            ("RingHandler", lambda p: rimla.RingHandler(p)),
        ]
        for path, words in ((fifo, "is a FIFO"), ("/dev/null", "is a device")):
            for name, call in calls:
                with self.subTest(path=path, call=name):
                    signal.alarm(10)
                    try:
                        with self.assertRaises(rimla.RimlaError) as caught:
                            call(path)
                    finally:
                        signal.alarm(0)
                    self.assertEqual(caught.exception.number, 4211)
                    self.assertIn(words, str(caught.exception))

    def test_handlers_started_at_once_on_a_missing_log_all_start(self):
        script = ("import sys, rimla\n"
                  "sys.stdin.read(1)\n"
                  "rimla.RingHandler(sys.argv[1]).close()\n")
        starters = [subprocess.Popen([sys.executable, "-c", script, self.path],
                                     stdin=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(8)]
        for starter in starters:       # all of them waiting, then all at once
            starter.stdin.write(b"x")
        for starter in starters:
            starter.stdin.close()
        for starter in starters:
            self.assertEqual(starter.wait(timeout=30), 0,
                             starter.stderr.read().decode("utf-8", "replace"))
            starter.stderr.close()
        self.assertEqual(open(self.path, "rb").read(), header(Time=1))
        self.assertEqual(os.listdir(os.path.dirname(self.path)), ["test.log"])


class CodecTest(unittest.TestCase):
    def test_build_and_read_back(self):
        cases = [
            # settings, fields, the line built
            ({}, ["id", "Smith, Ann", 'say "hi"', ""], '"id","Smith, Ann","say ""hi""",""'),
            ({"delimiter": ";", "quote": ""}, ["a", "b;c"], 'a;b";c'),
            ({"delimiter": "<>", "quote": "'", "escape": "\\"}, ["x<>y", "z"], "'x<>y'<>'z'"),
        ]
        for settings, fields, expected in cases:
            with self.subTest(settings=settings), rimla.Codec(**settings) as codec:
                line = codec.build(fields)
                self.assertEqual(line, expected)
                self.assertEqual(codec.count(line), len(fields))
                self.assertEqual(codec.fields(line), fields)

    def test_bytes_in_bytes_out(self):
        codec = rimla.Codec()
        self.assertEqual(codec.build([b"a", b"b"]), b'"a","b"')
        self.assertEqual(codec.field(b'"a","b"', 1), b"b")
        self.assertEqual(codec.field('"a","b"', 1), "b")

    def test_merge_and_its_setter(self):
        codec = rimla.Codec(delimiter=" ")
        self.assertEqual(codec.count("a   b"), 4)
        codec.merge = True
        self.assertEqual(codec.count("a   b"), 2)
        self.assertEqual(codec.field("a   b", 1), "b")
        codec.merge = False
        self.assertEqual(codec.count("a   b"), 4)

    def test_errors_carry_the_library_number(self):
        codec = rimla.Codec()
        cases = [
            (lambda: codec.field("a,b", 2), 4104),
            (lambda: codec.count('"open'), 4119),
            (lambda: rimla.Codec(delimiter=""), 4112),
            (lambda: rimla.Codec(quote="", escape="").build(["a,b"]), 4102),
        ]
        for call, number in cases:
            with self.subTest(number=number):
                with self.assertRaises(rimla.RimlaError) as caught:
                    call()
                self.assertEqual(caught.exception.errno, number)
        codec.close()
        with self.assertRaises(ValueError):
            codec.count("a")


class CodePageTest(LogFile):
    def test_default_encoding_follows_the_code_page(self):
        page = int(os.environ.get("RIMLA_CODEPAGE", "0") or 0)
        if page == 932:
            self.assertEqual(rimla.ENCODING, "cp932")
        elif page == 1252:
            self.assertEqual(rimla.ENCODING, "cp1252")
        elif page == 65001:
            self.assertEqual(rimla.ENCODING, "utf-8")
            self.assertEqual(rimla.CODEPAGE, 65001)
        else:
            self.skipTest("RIMLA_CODEPAGE not set")

    def test_double_byte_characters_stay_whole(self):
        # 0x95 0x5C is one character in code page 932, two bytes elsewhere,
        # and its second byte is the backslash.
        codec = rimla.Codec(delimiter="\\")
        if rimla.CODEPAGE == 932:
            self.assertEqual(codec.count(b"\x95\\x"), 1)
            self.assertEqual(codec.count("表\\x"), 2)   # str is encoded as cp932
            self.make()
            with rimla.Log(self.path) as log:
                log.write("表示")
            self.assertEqual(self.slots()[1], "表示".encode("cp932"))
        else:
            self.assertEqual(codec.count(b"\x95\\x"), 2)

    def test_utf8_characters_stay_whole(self):
        if rimla.CODEPAGE != 65001:
            self.skipTest("code page 65001 only")
        codec = rimla.Codec(delimiter="、", quote="", escape="")
        self.assertEqual(codec.fields("東京、😀、Grüße"), ["東京", "😀", "Grüße"])
        self.assertEqual(codec.build(["東京", "😀"]), "東京、😀")
        # 78 ASCII bytes, then a 4-byte character that does not fit the slot.
        self.make()
        text = "a" * 78 + "😀" + "東京"
        with rimla.Log(self.path) as log:
            log.write(text)
        slots = self.slots()
        self.assertEqual(slots[1], b"a" * 78)
        self.assertEqual(slots[2].decode("utf-8"), "😀東京")
        # Read back, the blank the move left at the end of slot 1 is gone.
        self.make(Time=1)
        text = "a" * 63 + "é" + "b"
        with rimla.Log(self.path) as log:
            log.write(text)
        self.assertEqual([r.text for r in rimla.records(self.path)], [text])


if __name__ == "__main__":
    unittest.main()
