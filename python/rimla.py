"""Rimla from Python: the ring log and the delimited-line codec over ctypes.

    import rimla

    with rimla.Log("app.log") as log:        # the file must exist
        log.write("started")                  # level 1; write2/write3 or level=
        log.hex(b"\\x00\\x01 data", "packet")

    codec = rimla.Codec(delimiter=";")
    codec.build(["a", "b;c"])                 # '"a";"b;c"'
    codec.field('a;"b;c"', 1)                 # 'b;c'

Failures raise RimlaError, whose .errno is the library's error number.

The library works on bytes in its code page.  Methods take bytes as they
stand, or str encoded with the object's `encoding`; a method given bytes
returns bytes, given str returns str.  The default encoding follows the
library's code page: the page named by RIMLA_CODEPAGE (932 gives cp932,
65001 utf-8), else the page named by the locale (a UTF-8 locale gives
utf-8), else UTF-8 all the same, which the library's single-byte handling
passes through byte for byte.

The library is found through RIMLA_LIBRARY (a path), then next to this file,
then in a build tree beside it (build/native), then on the system.
"""

import codecs
import ctypes
import ctypes.util
import os
import pathlib

__all__ = ["Log", "Codec", "RimlaError", "CODEPAGE", "ENCODING", "library"]

# Error numbers and their meanings, as include/rimla.h documents them.
ERRORS = {
    4101: "no memory for a new line context",
    4102: "the field holds the delimiter, and quote and escape are both off",
    4103: "the line context does not exist",
    4104: "the line has no field with that number",
    4105: "no line or no output buffer",
    4107: "no field or no line buffer",
    4109: "no line to count",
    4110: "the field does not fit in the output buffer",
    4111: "no delimiter",
    4112: "the delimiter is empty",
    4114: "no escape",
    4115: "the line does not fit in its buffer",
    4116: "the field alone does not fit in the line buffer",
    4117: "the escaped field does not fit in the line buffer",
    4118: "the line does not fit in its buffer",
    4119: "the line ends inside quotes",
    4201: "no line context for the header parser",
    4202: "the header parser's delimiter could not be set",
    4203: "the header parser's quote could not be set",
    4204: "no memory for a new log ID",
    4205: "the log ID does not exist",
    4206: "the host executable's path is unavailable",
    4207: "the header line does not parse",
    4208: "no host path for the default log path",
    4210: "the log could not be emptied (reopening it for writing failed)",
    4211: "the log file does not exist or does not open for update",
}

_NAMES = ("librimla.so.1", "librimla.so")


class RimlaError(Exception):
    """A failure reported by the library; .errno is its error number (0 when
    the call failed without recording a new one)."""

    def __init__(self, errno, what=""):
        self.errno = errno
        meaning = ERRORS.get(errno, "failed without a new error number")
        text = "error %d: %s" % (errno, meaning)
        super().__init__("%s: %s" % (what, text) if what else text)


def _candidates():
    given = os.environ.get("RIMLA_LIBRARY")
    if given:
        yield given
        return
    here = pathlib.Path(__file__).resolve().parent
    for folder in (here, here.parent / "build" / "native", here.parent / "lib"):
        for name in _NAMES:
            yield str(folder / name)
    found = ctypes.util.find_library("rimla")
    if found:
        yield found
    yield _NAMES[0]


def _load():
    errors = []
    for candidate in _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(str(error))
    raise ImportError("librimla not found (set RIMLA_LIBRARY): " + "; ".join(errors))


library = _load()

_int, _text, _uint = ctypes.c_int, ctypes.c_char_p, ctypes.c_uint
for _name, _args in {
    "PORDU_GetID": [],
    "PORDU_FreeID": [_int],
    "PORDU_GetErrorNo": [_int],
    "PORDU_SetDelimiter": [_int, _text],
    "PORDU_SetQuot": [_int, _text],
    "PORDU_SetEscape": [_int, _text],
    "PORDU_SetOption": [_int, _int, _int],
    "PORDU_GetFieldAsString": [_int, _text, _int, ctypes.c_void_p, _uint],
    "PORDU_GetFieldCount": [_int, _text],
    "PORDU_CreateLine": [_int, _int, _text, ctypes.c_void_p, _uint],
    "RIMLA_GetID": [],
    "RIMLA_FreeID": [_int],
    "RIMLA_Init": [_int, _text, _int],
    "RIMLA_WriteVB": [_int, _text],
    "RIMLA_WriteVB2": [_int, _text],
    "RIMLA_WriteVB3": [_int, _text],
    "RIMLA_WriteHexVB": [_int, ctypes.c_void_p, _uint, _text],
    "RIMLA_GetErrorNo": [_int],
}.items():
    _function = getattr(library, _name)
    _function.argtypes = _args
    _function.restype = _int

_PAGE_CODECS = {932: "cp932", 936: "gbk", 949: "cp949", 950: "cp950", 1361: "johab",
                65001: "utf-8", 20127: "ascii"}
_LOCALE_PAGES = {
    "SJIS": 932, "SHIFTJIS": 932, "CP932": 932, "WINDOWS31J": 932,
    "GBK": 936, "GB2312": 936, "CP936": 936, "EUCKR": 949, "CP949": 949,
    "BIG5": 950, "CP950": 950, "JOHAB": 1361, "UTF8": 65001,
}
# The pages RIMLA_CODEPAGE may name, as the library knows them.
_KNOWN_PAGES = {
    932, 936, 949, 950, 1361, 65001,
    437, 737, 775, 850, 852, 855, 857, 858, 862, 866, 874,
    1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258, 20127,
    28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605,
}


def _code_page():
    """The code page the library took at load, found the way it finds it;
    None when it fell back to single bytes without being told a page."""
    forced = os.environ.get("RIMLA_CODEPAGE", "")
    # Only the plain number of a known page counts, as in the library.
    if (forced.isascii() and forced.isdigit() and not forced.startswith("0")
            and int(forced) in _KNOWN_PAGES):
        return int(forced)
    for variable in ("LC_ALL", "LC_CTYPE", "LANG"):
        locale = os.environ.get(variable)
        if locale:
            charset = locale.partition(".")[2] or locale
            name = charset.split("@")[0].replace("-", "").replace("_", "").upper()
            return _LOCALE_PAGES.get(name)
    return None


def _encoding_for(page):
    if page in _PAGE_CODECS:
        return _PAGE_CODECS[page]
    if page is not None:
        names = ["cp%d" % page]
        if 28591 <= page <= 28605:
            names.insert(0, "iso8859_%d" % (page - 28590))
        for name in names:
            try:
                return codecs.lookup(name).name
            except LookupError:
                pass
    return "utf-8"


CODEPAGE = _code_page() or 1252
ENCODING = _encoding_for(_code_page())


class _Texts:
    """Turns str into the library's bytes and back."""

    def __init__(self, encoding, errors):
        self.encoding = encoding or ENCODING
        self.errors = errors

    def encode(self, value, what):
        if isinstance(value, str):
            value = value.encode(self.encoding, self.errors)
        elif isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value)
        else:
            raise TypeError("%s must be str or bytes, not %s" % (what, type(value).__name__))
        if b"\0" in value:
            raise ValueError("%s holds a zero byte, which would end it early" % what)
        return value

    def decode(self, value, like):
        return value if isinstance(like, (bytes, bytearray, memoryview)) else value.decode(
            self.encoding, self.errors)


class Log:
    """A log ID bound to an existing log file; use it in a `with` block or
    call close().  lock=True serialises writers of the same path, across
    processes, with the library's per-log lock.

    Binding processes the header once: with OverW=1 (the library's default)
    or Init=1 in the header the file is emptied first."""

    def __init__(self, path, lock=True, encoding=None, errors="strict"):
        self._texts = _Texts(encoding, errors)
        self.path = path
        self.id = library.RIMLA_GetID()
        if self.id < 0:
            raise RimlaError(library.RIMLA_GetErrorNo(0), "RIMLA_GetID")
        path_bytes = os.fsencode(path) if path is not None else None
        if library.RIMLA_Init(self.id, path_bytes, 1 if lock else 0) != 0:
            error = RimlaError(library.RIMLA_GetErrorNo(self.id), "RIMLA_Init %r" % (path,))
            self.close()
            raise error

    @property
    def encoding(self):
        return self._texts.encoding

    @property
    def errno(self):
        """The last error number recorded for this log ID (0: none yet)."""
        return library.RIMLA_GetErrorNo(self._live())

    def _live(self):
        if self.id is None:
            raise ValueError("the log is closed")
        return self.id

    def _check(self, result, what):
        if result == 4205:
            raise RimlaError(4205, what)
        if result != 0:
            raise RimlaError(library.RIMLA_GetErrorNo(self.id), what)

    def write(self, text, level=1):
        """Writes a record at level 1, 2 or 3; the text is never read as a
        format.  A level above the header's Lvl is dropped without error."""
        writer = {1: library.RIMLA_WriteVB, 2: library.RIMLA_WriteVB2,
                  3: library.RIMLA_WriteVB3}.get(level)
        if writer is None:
            raise ValueError("level must be 1, 2 or 3")
        self._check(writer(self._live(), self._texts.encode(text, "text")), "write")

    def write2(self, text):
        self.write(text, 2)

    def write3(self, text):
        self.write(text, 3)

    def hex(self, data, title=""):
        """Writes a titled hex dump of a bytes-like object at level 0."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("data must be bytes-like, not %s" % type(data).__name__)
        block = bytes(data)
        if len(block) >= 2 ** 31:
            raise ValueError("a dump holds less than 2 GiB")
        buffer = ctypes.create_string_buffer(block, len(block))
        self._check(library.RIMLA_WriteHexVB(self._live(), buffer, len(block),
                                             self._texts.encode(title, "title")), "hex")

    def close(self):
        if self.id is not None and self.id > 0:
            library.RIMLA_FreeID(self.id)
        self.id = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "id", None) is not None:
            self.close()


class Codec:
    """A line context: delimiter, quote, escape and the merge option.
    quote="" or None switches quoting off, escape="" escaping."""

    def __init__(self, delimiter=",", quote='"', escape='"', merge=False,
                 encoding=None, errors="strict"):
        self._texts = _Texts(encoding, errors)
        self.id = library.PORDU_GetID()
        if self.id < 0:
            raise RimlaError(library.PORDU_GetErrorNo(0), "PORDU_GetID")
        try:
            self.delimiter = delimiter
            self.quote = quote
            self.escape = escape
            self.merge = merge
        except Exception:
            self.close()
            raise

    def _live(self):
        if self.id is None:
            raise ValueError("the codec is closed")
        return self.id

    def _fail(self, what):
        return RimlaError(library.PORDU_GetErrorNo(self.id), what)

    @property
    def delimiter(self):
        return self._delimiter

    @delimiter.setter
    def delimiter(self, value):
        if library.PORDU_SetDelimiter(self._live(), self._texts.encode(value, "delimiter")):
            raise self._fail("delimiter")
        self._delimiter = value

    @property
    def quote(self):
        return self._quote

    @quote.setter
    def quote(self, value):
        raw = b"" if value is None else self._texts.encode(value, "quote")
        if library.PORDU_SetQuot(self._live(), raw):
            raise self._fail("quote")
        self._quote = value

    @property
    def escape(self):
        return self._escape

    @escape.setter
    def escape(self, value):
        raw = b"" if value is None else self._texts.encode(value, "escape")
        if library.PORDU_SetEscape(self._live(), raw):
            raise self._fail("escape")
        self._escape = value

    @property
    def merge(self):
        return self._merge

    @merge.setter
    def merge(self, value):
        option = 0x1 if value else (0x1 | -0x80000000)
        if library.PORDU_SetOption(self._live(), option, 0):
            raise self._fail("merge")
        self._merge = bool(value)

    def field(self, line, n):
        """Field n (from 0) of the line, quotes and escapes undone."""
        raw = self._texts.encode(line, "line")
        out = ctypes.create_string_buffer(len(raw) + 2)
        if library.PORDU_GetFieldAsString(self._live(), raw, n, out, len(out)):
            raise self._fail("field %d" % n)
        return self._texts.decode(out.value, line)

    def count(self, line):
        """The number of fields of the line (the empty line has none)."""
        result = library.PORDU_GetFieldCount(self._live(), self._texts.encode(line, "line"))
        if result < 0:
            raise self._fail("count")
        return result

    def fields(self, line):
        """All fields of the line, as a list."""
        return [self.field(line, n) for n in range(self.count(line))]

    def build(self, fields):
        """One line of the fields; bytes when every field is bytes, else str."""
        fields = list(fields)
        raws = [self._texts.encode(f, "field") for f in fields]
        delimiter = self._texts.encode(self.delimiter, "delimiter")
        # Escaping at most doubles a field; quotes and a delimiter around it.
        size = sum(2 * len(r) + 4 + len(delimiter) for r in raws) + 16
        line = ctypes.create_string_buffer(size)
        for index, raw in enumerate(raws):
            if library.PORDU_CreateLine(self._live(), 1 if index else 0, raw, line, size):
                raise self._fail("build, field %d" % index)
        if fields and all(isinstance(f, (bytes, bytearray, memoryview)) for f in fields):
            return line.value
        return line.value.decode(self._texts.encoding, self._texts.errors)

    def close(self):
        if self.id is not None and self.id > 0:
            library.PORDU_FreeID(self.id)
        self.id = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        if getattr(self, "id", None) is not None:
            self.close()
