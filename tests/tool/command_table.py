"""Commands of the rimla tool with what they must print and return, the same
on Linux (rimla) and on Windows (rimla.exe under Wine).

A case is a short story on one log file: an optional file to start from,
then steps.  Each step is (args, expect): args may hold "{log}" (the log's
path as the system under test spells it) and "{dir}"; expect names what is
checked:
  status  the exit status (default 0)
  out     standard output, a list of lines (each line ends in the system's
          newline: LF, or CR LF for rimla.exe's text-mode output)
  match   standard output lines as regular expressions (full match)
  json    standard output as JSON lines, each a dict of the keys to compare
  err     bytes that standard error must contain (a list)
  first   the first line of standard output as a regular expression
  quiet   standard error must be empty
  stdin   bytes for standard input
  file    the log's bytes afterwards
Texts are bytes, so that a case can hold Shift-JIS or code page 1252.
"""

import re

STAMP = rb"\d\d/\d\d \d\d:\d\d:\d\d "


def header(length=79, **changes):
    settings = dict(Time=1, StdO=0, OverW=0, Lvl=1, Hex=1, Cut=0, CR="|", Len=length,
                    Max=1000, Cnt=0, Init=0)
    settings.update(changes)
    text = ",".join("%s=%s" % item for item in settings.items())
    return text.ljust(length).encode("ascii") + b"\r\n"


def slot(text, length=79):
    return text.ljust(length, b" ") + b"\r\n"


SETTINGS = [b"Time=1", b"StdO=0", b"OverW=0", b"Lvl=1", b"Hex=1", b"Cut=0", b"CR=|", b"Len=79",
            b"Max=1000", b"Cnt=0", b"Init=0"]

# A ring of 4 slots that went round: slot 1 holds the end of the record that
# began in slot 3 (a continuation: 15 blanks), slot 2 is the oldest record.
WRAPPED = (header(Max=4, Cnt=1)
           + slot(b" " * 15 + b"tail of three")
           + slot(b"12/21 10:00:02 two")
           + slot(b"12/21 10:00:03 three" + b"x" * 59)
           + slot(b" " * 15 + b"y" * 64))

CASES = {
    "create, then config prints the settings": dict(steps=[
        (["create", "{log}"], dict(quiet=True, file=header())),
        (["config", "{log}"], dict(out=SETTINGS)),
        (["create", "{log}", "Lvl=3"], dict(status=1, err=[b"File exists", b"--force"],
                                             file=header())),
        (["create", "--force", "{log}", "max=50", "Len=100"],
         dict(file=header(100, Max=50))),
    ]),
    "create checks its settings before making the file": dict(steps=[
        (["create", "{log}", "Len=300"], dict(status=2, err=[b"Len must be from 79 to 254"])),
        (["show", "{log}"], dict(status=1, err=[b"error 4211"])),
    ]),
    "config changes the header and keeps the records": dict(
        start=header(Time=0, Cnt=1) + slot(b"kept"),
        steps=[
            (["config", "{log}", "Lvl=2", "CR=#"],
             dict(quiet=True, file=header(Time=0, Cnt=1, Lvl=2, CR="#") + slot(b"kept"))),
            (["config", "{log}", "Colour=1"], dict(status=2, err=[b"unknown key"])),
            (["config", "{log}", "Len=100"], dict(status=2, err=[b"Len cannot change"])),
            (["config", "--clear", "{log}", "Len=80"], dict(file=header(80, Time=0, Lvl=2, CR="#"))),
        ]),
    "a header that does not parse": dict(
        start=b"Time=1,\r\n",
        steps=[
            (["config", "{log}"], dict(status=1, err=[b"error 4207"])),
            (["show", "{log}"], dict(status=1, err=[b"error 4207"])),
        ]),
    "write at levels, from arguments and from standard input": dict(
        start=header(Time=0, Lvl=2),
        steps=[
            (["write", "{log}", "one", "%s%n"], dict(quiet=True)),
            (["write", "-l", "2", "{log}", "two"], dict()),
            (["write", "--level=3", "{log}", "three"], dict(err=[b"above the header's Lvl=2"])),
            (["write", "{log}", "-"], dict(stdin=b"four\r\nfive\n")),
            (["write", "--level", "4", "{log}", "x"], dict(status=2, err=[b"--level"])),
            (["show", "{log}"], dict(out=[b"one %s%n", b"two", b"four", b"five"])),
            (["show", "--slots", "{log}"],
             dict(out=[b"     1 one %s%n", b"     2 two", b"     3 four", b"     4 five"])),
        ]),
    "write stamps the record and joins what runs over": dict(
        start=header(),
        steps=[
            (["write", "{log}", "z" * 100], dict()),
            (["show", "{log}"], dict(match=[STAMP + b"z{100}"])),
            (["show", "--raw", "{log}"],
             dict(match=[re.escape(header(Cnt=2)[:79]), STAMP + b"z{64}", b" {15}z{36} {28}"])),
        ]),
    "writes refused": dict(steps=[
        (["write", "{log}", "x"], dict(status=1, err=[b"error 4211"])),
        (["show", "{log}"], dict(status=1, err=[b"error 4211"])),
    ]),
    "a log with OverW=1 is not emptied by surprise": dict(
        start=header(OverW=1, Time=0, Cnt=1) + slot(b"old"),
        steps=[
            (["write", "{log}", "new"], dict(status=1, err=[b"OverW=1", b"--reset"])),
            (["show", "{log}"], dict(out=[b"old"])),
            (["write", "--reset", "{log}", "new"], dict()),
            (["show", "{log}"], dict(out=[b"new"])),
        ]),
    "show follows the ring and joins continuations": dict(
        start=WRAPPED,
        steps=[
            (["show", "--slots", "{log}"],
             dict(out=[b"     2 12/21 10:00:02 two",
                       b"     3 12/21 10:00:03 three" + b"x" * 59 + b"y" * 64 + b"tail of three"])),
            (["show", "--raw", "--slots", "{log}"],
             dict(match=[b"     0 Time=1.*Max=4,Cnt=1,Init=0 *",
                         b"     1 {16}tail of three {51}", b"     2 12/21 10:00:02 two {61}",
                         b"     3 12/21 10:00:03 threex{59}", b"     4 {16}y{64}"])),
            (["show", "--json", "{log}"],
             dict(json=[dict(slot=2, slots=1, stamp="12/21 10:00:02", text="two", replaced=0),
                        dict(slot=3, slots=3, stamp="12/21 10:00:03",
                             text="three" + "x" * 59 + "y" * 64 + "tail of three")])),
        ]),
    "show leaves out slots never written": dict(
        start=header(Time=0, Max=5, Cnt=3) + slot(b"first") + b"\0" * 81 + slot(b"third"),
        steps=[(["show", "{log}"], dict(out=[b"first", b"third"]))]),
    "dump of standard input in chunks": dict(
        start=header(Time=0),
        steps=[
            (["dump", "--title", "in %s", "--chunk", "32", "{log}"],
             dict(stdin=bytes(range(0x41, 0x41 + 40)))),
            (["show", "{log}"],
             dict(match=[b"in %s", b"BASE .*", b"     00000000\\|41 42 43 .*\\|ABCDEFGHIJKLMNOP",
                         b"     00000010\\|51 .*\\|QRSTUVWXYZ\\[\\\\\\]\\^_`",
                         b"in %s \\(\\+00000020\\)", b"BASE .*",
                         b"     00000000\\|61 62 .*\\|abcdefgh"])),
        ]),
    "dump keeps every byte of its input": dict(
        start=header(Time=0),
        steps=[
            # CR LF, a Ctrl-Z and a zero byte: a text-mode input would lose some.
            (["dump", "-t", "bin", "{log}", "-"], dict(stdin=b"a\r\n\x1a\x00b")),
            (["show", "{log}"],
             dict(match=[b"bin", b"BASE .*",
                         b"     00000000\\|61 0D 0A 1A 00 62 {6}\\| {23}\\|a\\.\\.\\.\\.b"])),
            (["dump", "{log}", "{dir}/absent"], dict(status=1)),
        ]),
    "fields, counts and lines": dict(steps=[
        (["line", "a", "b,c", 'd"e'], dict(out=[b'"a","b,c","d""e"'])),
        (["count", '"a","b,c","d""e"'], dict(out=[b"3"])),
        (["field", "1", '"a","b,c","d""e"'], dict(out=[b"b,c"])),
        (["line", "--delimiter", ";", "--quote", "", "a", "b;c"], dict(out=[b'a;b";c'])),
        (["count", "-d", " ", "--merge", "a   b"], dict(out=[b"2"])),
        (["field", "1"], dict(stdin=b"a,b\r\nc,d,e\n", out=[b"b", b"d"])),
        (["count"], dict(stdin=b"x\n\ny,z\n", out=[b"1", b"0", b"2"])),
    ]),
    "codec errors print the library's number": dict(steps=[
        (["field", "5", "a,b"], dict(status=1, err=[b"error 4104"])),
        (["count", '"open'], dict(status=1, err=[b"error 4119"])),
        (["count", "-d", "", "a"], dict(status=2, err=[b"--delimiter must not be empty"])),
        (["line", "--delimiter=", "a"], dict(status=2, err=[b"--delimiter must not be empty"])),
        (["line", "--size", "4", "abcdef"], dict(status=1, err=[b"error 4116"])),
        (["field", "x", "a"], dict(status=2, err=[b"N must be"])),
    ]),
    "help and usage mistakes": dict(steps=[
        (["--help"], dict(quiet=True, first=b"Usage: rimla COMMAND .*")),
        (["show", "--help"], dict(first=b"Usage: rimla show .*")),
        (["help", "count"], dict(quiet=True, first=b"Usage: rimla count .*")),
        (["help", "count", "show"], dict(status=2, err=[b"help takes one COMMAND"])),
        (["help", "frobnicate"], dict(status=2, err=[b"unknown command 'frobnicate'"])),
        (["--version"], dict(match=[b"rimla \\d+\\.\\d+\\.\\d+\\.\\d+"])),
        ([], dict(status=2, err=[b"Usage: rimla COMMAND"])),
        (["frobnicate"], dict(status=2, err=[b"unknown command 'frobnicate'"])),
        (["show", "--bogus", "x"], dict(status=2, err=[b"unknown option '--bogus'"])),
        (["show", "--interval", "0", "x"], dict(status=2, err=[b"--interval"])),
    ]),
}

# The same bytes of a record under each ANSI code page: shown as they stand
# (what a console of that page expects), converted to UTF-8 for JSON.
# 0x95 0x5C is one Shift-JIS character, whose second byte is a backslash.
CODEPAGE_CASES = {
    "932": {
        "a record in Shift-JIS": dict(
            start=header(Time=0),
            steps=[
                (["write", "{log}", "-"], dict(stdin=b"\x95\x5c\x8e\x9a\n")),
                (["show", "{log}"], dict(out=[b"\x95\x5c\x8e\x9a"])),
                (["show", "--json", "{log}"], dict(json=[dict(text="表字", replaced=0)])),
                (["count", "-d", "\\"], dict(stdin=b"\x95\\x\\y\n", out=[b"2"])),
            ]),
    },
    "1252": {
        "a record in code page 1252": dict(
            start=header(Time=0),
            steps=[
                (["write", "{log}", "-"], dict(stdin=b"\x95\x5c\xe9\x80\n")),
                (["show", "{log}"], dict(out=[b"\x95\x5c\xe9\x80"])),
                (["show", "--json", "{log}"], dict(json=[dict(text="•\\é€", replaced=0)])),
                (["count", "-d", "\\"], dict(stdin=b"\x95\\x\\y\n", out=[b"3"])),
            ]),
    },
}
