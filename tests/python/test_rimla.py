"""The Python module over the built library (RIMLA_LIBRARY names it).
Runs once per code page; RIMLA_CODEPAGE is set by ctest."""

import os
import tempfile
import unittest

import rimla

LEN = 79


def header(**changes):
    settings = dict(Time=0, StdO=0, OverW=0, Lvl=1, Hex=1, Cut=0, CR="|", Len=LEN,
                    Max=1000, Cnt=0, Init=0)
    settings.update(changes)
    text = ",".join("%s=%s" % item for item in settings.items())
    return text.ljust(LEN).encode("ascii") + b"\r\n"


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
        with self.assertRaises(rimla.RimlaError) as caught:
            rimla.Log(self.path)         # no such file: the library never creates one
        self.assertEqual(caught.exception.errno, 4211)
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


if __name__ == "__main__":
    unittest.main()
