"""Rimla from Python: the ring log and the delimited-line codec over ctypes.

    import rimla

    rimla.create("app.log", Lvl=2, Max=500)   # as 'rimla create' makes it
    with rimla.Log("app.log") as log:
        log.write("started")                  # level 1; write2/write3 or level=
        log.hex(b"\\x00\\x01 data", "packet")
    for record in rimla.records("app.log"):   # oldest first
        print(record.stamp, record.text)
    rimla.settings("app.log").Lvl             # the header, as the library reads it
    rimla.configure("app.log", Lvl=3)         # as 'rimla config' changes it

    codec = rimla.Codec(delimiter=";")
    codec.build(["a", "b;c"])                 # '"a";"b;c"'
    codec.field('a;"b;c"', 1)                 # 'b;c'

With the standard logging module, two lines:

    import logging, rimla
    logging.getLogger().addHandler(rimla.RingHandler("app.log"))

Logging levels map to the log's three levels: WARNING and above (ERROR,
CRITICAL) to level 1, INFO to level 2, DEBUG and below to level 3.  A
header's Lvl=1 (the default) keeps warnings and errors, Lvl=2 adds INFO,
Lvl=3 everything.

Opening never empties a log by surprise: a log whose header says OverW=1
(the library would empty it at every binding) and that holds records is
refused with LogWouldBeEmptiedError unless Log(..., reset=True) is given.

What happened to a record is told: write() and hex() return False when the
header's Lvl (or Hex=0) dropped it, True when it was written; a text cut to
fit (more than a record holds, or more than one slot under Cut=1) gives a
TextCutWarning.

A header that reads otherwise than it looks (a first line that is not Len
characters and CR LF, a value that does not parse, a key that is unknown or
has blanks around it) gives a HeaderWarning from settings() and configure(),
in the words of 'rimla config'.  The header is read, checked and written by
the one header codec of librimla_reader.

Failures raise RimlaError; .number is the library's error number (also
.errno, except on the errors that are OSErrors too).  A log that does not
exist raises LogNotFoundError, which is a FileNotFoundError; one that does
not open for permission raises LogPermissionError (a PermissionError), a
directory LogIsADirectoryError (an IsADirectoryError).  A wrong argument
type raises TypeError.

The library works on bytes in its code page.  Methods take bytes as they
stand, or str encoded with the object's `encoding`; a method given bytes
returns bytes, given str returns str.  The default encoding follows the
library's code page: the page named by RIMLA_CODEPAGE (932 gives cp932,
65001 utf-8), else the page named by the locale (a UTF-8 locale gives
utf-8), else UTF-8 all the same, which the library's single-byte handling
passes through byte for byte.  Records read back are str, decoded with
errors="replace" unless told otherwise; Record.raw keeps the bytes.

The library is found through RIMLA_LIBRARY (a path), then where cmake
--install put it beside this module, then next to this file, then in a build
tree beside it (build/native), then on the system.  The ring reader
(librimla_reader, used to read records back) through RIMLA_READER_LIBRARY,
then beside the library found.
"""

import codecs
import ctypes
import ctypes.util
import datetime
import errno as _errno
import logging
import operator
import os
import pathlib
import time as _time
import warnings

__all__ = ["Log", "Codec", "RingHandler", "Settings", "Record", "Loss",
           "create", "configure", "settings", "records", "follow",
           "RimlaError", "LogNotFoundError", "LogPermissionError", "LogIsADirectoryError",
           "LogWouldBeEmptiedError", "TextCutWarning", "HeaderWarning", "CODEPAGE", "ENCODING",
           "library"]
__version__ = (pathlib.Path(__file__).resolve().parent.parent / "VERSION").read_text().strip()  # cmake --install writes the number

# Where cmake --install put the library, relative to this file; set when it
# installs this module.
_LIBDIR = None

# Error numbers and their meanings, from the reader library's table (filled
# once it is loaded, below).
ERRORS = {}

_NAMES = ("librimla.so.1", "librimla.so")
_READER_NAMES = ("librimla_reader.so.1", "librimla_reader.so")


class RimlaError(Exception):
    """A failure reported by the library.  .number is its error number (0
    when the call failed without recording a new one); .errno is the same
    number, except on the subclasses that are OSErrors too, where it is the
    system's."""

    def __init__(self, errno, what="", meaning=None):
        self.number = errno
        self.errno = errno
        super().__init__(_error_text(errno, what, meaning))


def _error_text(number, what, meaning=None):
    if meaning is None:
        meaning = ERRORS.get(number, "failed without a new error number")
    text = "error %d: %s" % (number, meaning)
    return "%s: %s" % (what, text) if what else text


class _LogOSError(RimlaError):
    # The OSError half takes the system's number, reason and path, so that
    # `except FileNotFoundError` and e.errno == errno.ENOENT work as usual.
    _system = _errno.EIO

    def __init__(self, path, reason, number=4211):
        OSError.__init__(self, self._system, "%s (error %d)" % (reason, number), path)
        self.number = number


class LogNotFoundError(_LogOSError, FileNotFoundError):
    """The log file does not exist.  The library never creates one here:
    make it with create()."""
    _system = _errno.ENOENT


class LogPermissionError(_LogOSError, PermissionError):
    """The log file does not open: permission denied."""
    _system = _errno.EACCES


class LogIsADirectoryError(_LogOSError, IsADirectoryError):
    """The path names a directory, not a log file."""
    _system = _errno.EISDIR


class LogWouldBeEmptiedError(RimlaError):
    """The log holds records and its header says OverW=1: binding it would
    empty it.  Give reset=True to empty it, or configure(path, OverW=0)."""

    def __init__(self, path):
        RimlaError.__init__(self, 0)
        Exception.__init__(
            self, "%s: its header has OverW=1, so opening it would empty it; give reset=True "
                  "to do so, or keep its records with rimla.configure(%r, OverW=0)" % (path, path))
        self.path = path


class TextCutWarning(UserWarning):
    """A text did not fit and was cut: a record holds at most 255 bytes (240
    behind a time stamp), and one slot under Cut=1."""


def _path_bytes(path, what="path"):
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError("%s must be str, bytes or os.PathLike, not %s" % (what, type(path).__name__))
    raw = os.fsencode(path)
    if not raw:
        raise ValueError("an empty %s names no log file" % what)
    if b"\0" in raw:
        raise ValueError("%s holds a zero byte" % what)
    return raw


def _open_error(path, number, for_update, reason=None, system=None):
    """The error for a log that does not open, named by its real cause, as
    the reader library's header codec finds it (without opening anything
    that could wait)."""
    raw = _path_bytes(path)
    if reason is None:
        found = _int(0)
        why = ctypes.create_string_buffer(256)
        if _reader_library().RimlaHeader_CheckPath(raw, 1 if for_update else 0,
                                                   ctypes.byref(found), why, 256) == 0:
            return RimlaError(number, os.fsdecode(raw))
        reason, system = why.value.decode("utf-8", "replace"), found.value
    name = os.fsdecode(raw)
    if system == _errno.ENOENT:
        return LogNotFoundError(name, reason + "; make it with rimla.create()", number)
    if system == _errno.EISDIR:
        return LogIsADirectoryError(name, reason, number)
    if system in (_errno.EACCES, _errno.EPERM, _errno.EROFS):
        return LogPermissionError(name, reason, number)
    return RimlaError(number, "%s: %s" % (name, reason))


def _check_path(path, for_update):
    """Refuses at once what is no log file: missing, a directory, a FIFO, a
    socket, a device, or one that does not open."""
    raw = _path_bytes(path)
    found = _int(0)
    why = ctypes.create_string_buffer(256)
    if _reader_library().RimlaHeader_CheckPath(raw, 1 if for_update else 0,
                                               ctypes.byref(found), why, 256) != 0:
        raise _open_error(raw, 4211, for_update, why.value.decode("utf-8", "replace"),
                          found.value)
    return raw


def _here():
    return pathlib.Path(__file__).resolve().parent


def _search(folders, names, short):
    """Each name in each folder, then what the system's search finds, then
    the bare name for the loader's own search."""
    for folder in folders:
        for name in names:
            yield str(folder / name)
    found = ctypes.util.find_library(short)
    if found:
        yield found
    yield names[0]


def _candidates():
    given = os.environ.get("RIMLA_LIBRARY")
    if given:
        yield given
        return
    here = _here()
    folders = [here, here.parent / "build" / "native", here.parent / "lib"]
    if _LIBDIR is not None:
        folders.insert(0, (here / _LIBDIR).resolve())
    yield from _search(folders, _NAMES, "rimla")


def _load(candidates, what, variable):
    errors = []
    for candidate in candidates:
        if os.sep in candidate and not os.path.exists(candidate):
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            errors.append(str(error))
    raise ImportError("%s not found (set %s): %s" % (what, variable, "; ".join(errors)))


library = _load(_candidates(), "librimla", "RIMLA_LIBRARY")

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


# The writers of a record as the write path calls them: an int and bytes
# need no conversion table, and checking arguments against one costs more
# than a tenth of the call.
_FAST_WRITERS = [None]
for _name in ("RIMLA_WriteVB", "RIMLA_WriteVB2", "RIMLA_WriteVB3"):
    _function = library[_name]
    _function.restype = _int
    _FAST_WRITERS.append(_function)
_FAST_WRITERS = tuple(_FAST_WRITERS)


# ---- the ring reader (include/rimla_reader.h) -------------------------------

class _Position(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint32), ("max", ctypes.c_uint32),
                ("lastSlot", ctypes.c_uint32), ("slots", ctypes.c_uint32),
                ("hash", ctypes.c_uint64)]


class _Record(ctypes.Structure):
    _fields_ = [("text", ctypes.c_void_p), ("length", ctypes.c_size_t),
                ("stampLength", ctypes.c_size_t), ("firstSlot", ctypes.c_uint32),
                ("slots", ctypes.c_uint32), ("end", _Position)]


class _Loss(ctypes.Structure):
    _fields_ = [("cause", ctypes.c_int), ("slotsAtLeast", ctypes.c_uint64),
                ("recordsAtLeast", ctypes.c_uint64)]


class _CSettings(ctypes.Structure):
    # RimlaSettings: the eleven settings in header order.
    _fields_ = [("Time", ctypes.c_uint32), ("StdO", ctypes.c_uint32), ("OverW", ctypes.c_uint32),
                ("Lvl", ctypes.c_int32), ("Hex", ctypes.c_uint32), ("Cut", ctypes.c_uint32),
                ("CR", ctypes.c_char), ("Len", ctypes.c_uint32), ("Max", ctypes.c_uint32),
                ("Cnt", ctypes.c_uint32), ("Init", ctypes.c_uint32)]


class _HeaderFile(ctypes.Structure):
    _fields_ = [("settings", _CSettings), ("size", ctypes.c_uint64),
                ("systemError", ctypes.c_int), ("reason", ctypes.c_char * 256),
                ("warnings", ctypes.c_char * 4096)]


_reader = None


def _reader_candidates():
    given = os.environ.get("RIMLA_READER_LIBRARY")
    if given:
        yield given
        return
    # Beside librimla: in the same folder once installed, in reader/ in a
    # build tree.
    loaded = getattr(library, "_name", "") or ""
    folders = []
    if os.sep in loaded:
        base = pathlib.Path(os.path.realpath(loaded)).parent
        folders += [base, base / "reader"]
    here = _here()
    if _LIBDIR is not None:
        folders.append((here / _LIBDIR).resolve())
    folders += [here, here.parent / "build" / "native" / "reader"]
    yield from _search(folders, _READER_NAMES, "rimla_reader")


def _reader_library():
    global _reader
    if _reader is None:
        reader = _load(_reader_candidates(), "librimla_reader", "RIMLA_READER_LIBRARY")
        reader.RimlaReader_Open.argtypes = [_text, ctypes.POINTER(_int)]
        reader.RimlaReader_Open.restype = ctypes.c_void_p
        reader.RimlaReader_Look.argtypes = [ctypes.c_void_p, _int]
        reader.RimlaReader_Look.restype = _int
        reader.RimlaReader_Record.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        reader.RimlaReader_Record.restype = ctypes.POINTER(_Record)
        reader.RimlaReader_Loss.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Loss)]
        reader.RimlaReader_Loss.restype = None
        reader.RimlaReader_Close.argtypes = [ctypes.c_void_p]
        reader.RimlaReader_Close.restype = None
        reader.RimlaReader_StampTime.argtypes = [_text, ctypes.c_int64, ctypes.c_char_p,
                                                 ctypes.c_size_t]
        reader.RimlaReader_StampTime.restype = _int
        reader.RimlaReader_RecordId.argtypes = [_text, ctypes.c_uint32, ctypes.c_void_p,
                                                ctypes.c_size_t]
        reader.RimlaReader_RecordId.restype = ctypes.c_uint64
        reader.RimlaReader_CodePage.argtypes = []
        reader.RimlaReader_CodePage.restype = _int
        for name, args, result in (
                ("RimlaHeader_Key", [_int], ctypes.c_char_p),
                ("RimlaHeader_Defaults", [ctypes.POINTER(_CSettings)], None),
                ("RimlaHeader_CheckPath", [_text, _int, ctypes.POINTER(_int), ctypes.c_char_p,
                                           ctypes.c_size_t], _int),
                ("RimlaHeader_Load", [_text, _int, ctypes.POINTER(_HeaderFile)], _int),
                ("RimlaHeader_Change", [ctypes.POINTER(_CSettings), _text, ctypes.c_char_p,
                                        ctypes.c_size_t], _int),
                ("RimlaHeader_Check", [ctypes.POINTER(_CSettings), ctypes.c_char_p,
                                       ctypes.c_size_t], _int),
                ("RimlaHeader_Line", [ctypes.POINTER(_CSettings), ctypes.c_char_p,
                                      ctypes.c_size_t], _int),
                ("RimlaHeader_ItemText", [ctypes.POINTER(_CSettings), _int, ctypes.c_char_p,
                                          ctypes.c_size_t], _int),
                ("RimlaHeader_WouldEmpty", [ctypes.POINTER(_CSettings), ctypes.c_uint64], _int),
                ("RimlaHeader_Fate", [ctypes.POINTER(_CSettings), _int, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_size_t)], _int),
                ("RimlaReader_ErrorText", [_int], ctypes.c_char_p),
                ("RimlaReader_ReaderErrorText", [_int], ctypes.c_char_p)):
            function = getattr(reader, name)
            function.argtypes = args
            function.restype = result
        _reader = reader
    return _reader


_PAGE_CODECS = {932: "cp932", 936: "gbk", 949: "cp949", 950: "cp950", 1361: "johab",
                65001: "utf-8", 20127: "ascii"}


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


# The code page the library took at load, as the reader library (the same
# code) took it.  1252 is also what it falls back to when nothing names a
# page: str then goes in as UTF-8, which the single-byte handling passes
# through byte for byte, unless RIMLA_CODEPAGE asked for 1252 itself.
CODEPAGE = _reader_library().RimlaReader_CodePage()
ENCODING = _encoding_for(
    None if CODEPAGE == 1252 and os.environ.get("RIMLA_CODEPAGE") != "1252" else CODEPAGE)

for _number in range(4100, 4300):
    _meaning = _reader_library().RimlaReader_ErrorText(_number).decode("ascii")
    if not _meaning.startswith("no error number recorded"):
        ERRORS[_number] = _meaning


class _Texts:
    """Turns str into the library's bytes and back."""

    def __init__(self, encoding, errors):
        if encoding is not None and not isinstance(encoding, str):
            raise TypeError("encoding must be str, not %s" % type(encoding).__name__)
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


def _whole(value, what):
    """An int argument, or TypeError in our words (not ctypes')."""
    if isinstance(value, bool):
        raise TypeError("%s must be an int, not bool" % what)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__)) from None


# ---- the header -------------------------------------------------------------

def _codec_keys():
    """The eleven keys in header order, as the codec names them."""
    keys = []
    while True:
        key = _reader_library().RimlaHeader_Key(len(keys))
        if key is None:
            return tuple(keys)
        keys.append(key.decode("ascii"))


_KEYS = _codec_keys()
_FLAGS = ("Time", "StdO", "OverW", "Hex", "Cut", "Init")
_INT32 = (-2 ** 31, 2 ** 31 - 1)


class Settings:
    """The eleven settings of a log's header line, in its order.  Len, Max
    and Cnt are shown as the header shows them (signed decimals)."""

    __slots__ = _KEYS

    def __init__(self, **values):
        # The defaults are the library's, a header line without items.
        defaults = _CSettings()
        _reader_library().RimlaHeader_Defaults(ctypes.byref(defaults))
        for key in _KEYS:
            value = values[key] if key in values else getattr(defaults, key)
            setattr(self, key, value.decode("latin-1") if isinstance(value, bytes) else value)

    def header(self):
        """The header text, not yet filled to Len."""
        c = _to_c(self)
        item = ctypes.create_string_buffer(300)
        texts = []
        for index in range(len(_KEYS)):
            _reader_library().RimlaHeader_ItemText(ctypes.byref(c), index, item, 300)
            texts.append(item.value.decode("latin-1"))
        return ",".join(texts)

    def as_dict(self):
        return {key: getattr(self, key) for key in _KEYS}

    def __eq__(self, other):
        return isinstance(other, Settings) and self.as_dict() == other.as_dict()

    def __repr__(self):
        return "Settings(%s)" % ", ".join("%s=%r" % item for item in self.as_dict().items())


def _signed(value):
    value &= 0xFFFFFFFF
    return value - 2 ** 32 if value >= 2 ** 31 else value


class HeaderWarning(UserWarning):
    """The header reads otherwise than it looks: its first line is not Len
    characters and CR LF (the slots after it are read off where they were
    written), an item does not parse (the value the library takes is
    named), or a key is unknown or has blanks around it.  The same words as
    'rimla config' and 'rimla show' print."""


def _from_c(c):
    return Settings(Time=c.Time, StdO=c.StdO, OverW=c.OverW, Lvl=c.Lvl, Hex=c.Hex, Cut=c.Cut,
                    CR=c.CR.decode("latin-1"), Len=_signed(c.Len), Max=_signed(c.Max),
                    Cnt=_signed(c.Cnt), Init=c.Init)


def _to_c(values):
    c = _CSettings()
    for key in _KEYS:
        value = getattr(values, key)
        if key == "CR":
            c.CR = value.encode("latin-1")
        elif key == "Lvl":
            c.Lvl = value
        else:
            setattr(c, key, value & 0xFFFFFFFF)
    return c


def _load_header(path, for_update=False, warn=False):
    """(C settings, file size) of the log at `path`, read by the reader
    library's header codec as the library reads them; with `warn`, what the
    header holds that reads otherwise than it looks as HeaderWarnings."""
    raw = _path_bytes(path)
    found = _HeaderFile()
    result = _reader_library().RimlaHeader_Load(raw, 1 if for_update else 0, ctypes.byref(found))
    notes = found.warnings.decode("utf-8", "replace").splitlines()
    if result == -4211:
        raise _open_error(raw, 4211, for_update, found.reason.decode("utf-8", "replace"),
                          found.systemError)
    if result == -4207:
        raise RimlaError(4207, "%s: %s" % (os.fsdecode(raw), "; ".join(notes)))
    if result < 0:
        raise RimlaError(-result, os.fsdecode(raw))
    if warn:
        for note in notes:
            warnings.warn("%s: %s" % (os.fsdecode(raw), note), HeaderWarning, stacklevel=3)
    return found.settings, found.size


def _read_header(path, warn=False):
    """(settings, file size) of the log at `path`, as the library reads them."""
    found, size = _load_header(path, warn=warn)
    return _from_c(found), size


def settings(path):
    """The header's eleven settings as the library reads them; what the
    header holds that reads otherwise than it looks comes as HeaderWarnings."""
    return _read_header(path, warn=True)[0]


def _change_text(key, value):
    """`key`=`value` as the header codec takes a change; TypeError names a
    value of the wrong type."""
    name = next((k for k in _KEYS if k.lower() == key.lower()), None)
    if name == "CR":
        if not isinstance(value, str):
            raise TypeError("CR must be str, not %s" % type(value).__name__)
        return "%s=%s" % (key, value)
    if name in _FLAGS and isinstance(value, bool):
        value = int(value)
    if name is not None and not isinstance(value, str):
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    return "%s=%s" % (key, value)


def _apply(current, changes):
    """The settings with `changes` applied, checked by the header codec as
    'rimla config' checks them; ValueError or TypeError names the first
    mistake."""
    reader = _reader_library()
    result = _CSettings.from_buffer_copy(current)
    why = ctypes.create_string_buffer(512)
    for given, value in changes.items():
        text = _change_text(given, value)
        if not text.isascii() or "\0" in text:
            raise ValueError("%s: keys and values of the header are ASCII" % text)
        if reader.RimlaHeader_Change(ctypes.byref(result), text.encode("ascii"), why, 512) != 0:
            raise ValueError(why.value.decode("ascii", "replace"))
    if reader.RimlaHeader_Check(ctypes.byref(result), why, 512) != 0:
        raise ValueError(why.value.decode("ascii", "replace"))
    return result


# Bumped by every header this module stores, so that a Log of the same
# process takes the change at its next write, whatever the file's times say.
_stored_headers = 0


def _store_header(path, values, truncate):
    global _stored_headers
    _stored_headers += 1
    line = ctypes.create_string_buffer(260)
    length = _reader_library().RimlaHeader_Line(ctypes.byref(values), line, 260)
    if length < 0:
        raise ValueError("the header does not fit into Len")
    raw = _check_path(path, True)
    try:
        fd = os.open(raw, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError:
        raise _open_error(path, 4211, True) from None
    try:
        os.pwrite(fd, line.raw[:length], 0)
        if truncate:
            os.ftruncate(fd, length)
    finally:
        os.close(fd)


def _defaults(**changes):
    c = _CSettings()
    _reader_library().RimlaHeader_Defaults(ctypes.byref(c))
    for key, value in changes.items():
        setattr(c, key, value)
    return c


def create(path, force=False, **changes):
    """Makes `path` a new log holding only its header line, as 'rimla create'
    does: the default settings, OverW=0 unless given, then `changes`.  An
    existing file is left alone (FileExistsError) unless force=True."""
    raw = _path_bytes(path)
    wanted = _apply(_defaults(OverW=0), changes)
    found = _int(0)
    why = ctypes.create_string_buffer(256)
    # Only a regular file is replaced: opening a FIFO would wait.
    if (_reader_library().RimlaHeader_CheckPath(raw, 0, ctypes.byref(found), why, 256) != 0
            and found.value not in (_errno.ENOENT, _errno.EACCES, _errno.EPERM)):
        raise _open_error(raw, 4211, True, why.value.decode("utf-8", "replace"), found.value)
    if force:
        os.close(os.open(raw, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NONBLOCK | os.O_NOCTTY,
                         0o666))
        _store_header(raw, wanted, True)
    else:
        _publish_new(raw, wanted)
    return _from_c(wanted)


def _publish_new(raw, values):
    """Puts a file holding only the header at `raw`, where nothing stands:
    made beside it under a name of its own and linked into place, so that
    no other process ever finds the log empty or has its first records cut
    off by our header.  FileExistsError when something stands there."""
    global _stored_headers
    _stored_headers += 1
    line = ctypes.create_string_buffer(260)
    length = _reader_library().RimlaHeader_Line(ctypes.byref(values), line, 260)
    folder, name = os.path.split(raw)
    temporary = os.path.join(folder, b".%s.%d.%s.tmp" % (name, os.getpid(), os.urandom(4).hex().encode()))
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o666)
    except OSError:
        fd = None   # a folder we may not write into beside: the plain way
    if fd is not None:
        try:
            os.write(fd, line.raw[:length])
        finally:
            os.close(fd)
        try:
            os.link(temporary, raw)
            return
        except FileExistsError as error:
            raise FileExistsError(error.errno, "the file exists; give force=True to replace it",
                                  os.fsdecode(raw)) from None
        except OSError:
            pass        # no hard links here: the plain way
        finally:
            os.unlink(temporary)
    try:
        os.close(os.open(raw, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NONBLOCK | os.O_NOCTTY,
                         0o666))
    except FileExistsError as error:
        raise FileExistsError(error.errno, "the file exists; give force=True to replace it",
                              os.fsdecode(raw)) from None
    _store_header(raw, values, True)


def configure(path, clear=False, **changes):
    """Changes the header's settings as 'rimla config' does and returns them:
    every change checked first, the file untouched on any mistake; the
    header rewritten as exactly Len characters and CR LF, the records left
    where they are.  Len changes only while the log holds no records, or
    with clear=True, which empties the log (Cnt=0)."""
    current, size = _load_header(path, warn=True)
    has_records = size > current.Len + 2
    old_len = current.Len
    if clear:
        current.Cnt = 0
    wanted = _apply(current, changes)
    if wanted.Len != old_len and has_records and not clear:
        raise ValueError("Len cannot change while the log holds records (every slot would "
                         "move); give clear=True to empty it")
    _store_header(path, wanted, clear or wanted.Len != old_len)
    return _from_c(wanted)


# ---- reading back -----------------------------------------------------------

class Record:
    """One record, read back: `text` after the time stamp, `stamp` as
    written ("%m/%d %H:%M:%S", None without one), `time` that stamp as an
    aware datetime (the year inferred), `slot` its first slot, `slots` how
    many it took, `raw` the whole record as bytes, `id` a stable hash of
    path, slot and text."""

    __slots__ = ("text", "stamp", "time", "slot", "slots", "raw", "id")

    def __init__(self, **fields):
        for key in self.__slots__:
            setattr(self, key, fields[key])

    def __repr__(self):
        return "Record(slot=%d, slots=%d, stamp=%r, text=%r)" % (
            self.slot, self.slots, self.stamp, self.text)


class Loss:
    """Records that went by unread while following: `cause` is
    "overwritten" (the ring went round) or "reset" (the log was emptied, or
    its Len or Max changed); `records_at_least` and `slots_at_least` are
    lower bounds, 0 when the number cannot be known."""

    __slots__ = ("cause", "records_at_least", "slots_at_least")

    def __init__(self, cause, records_at_least, slots_at_least):
        self.cause = cause
        self.records_at_least = records_at_least
        self.slots_at_least = slots_at_least

    def __repr__(self):
        return "Loss(%r, records_at_least=%d, slots_at_least=%d)" % (
            self.cause, self.records_at_least, self.slots_at_least)


class _Reading:
    """A reader of the library's ring reader over one log path."""

    def __init__(self, path, encoding, errors):
        self.reader_lib = _reader_library()
        self.path = _path_bytes(path)
        self.texts = _Texts(encoding, errors)
        failed = _int(0)
        _check_path(self.path, False)
        self.handle = self.reader_lib.RimlaReader_Open(self.path, ctypes.byref(failed))
        if not self.handle:
            raise self._error(failed.value, "reader")

    def _error(self, number, what):
        # The reader's numbers in the reader's words: its 4204 is its own
        # memory, not a log ID's.
        meaning = self.reader_lib.RimlaReader_ReaderErrorText(number).decode("ascii")
        return RimlaError(number, what, meaning)

    def look(self, final):
        """The loss (or None) and the records new since the previous look."""
        # The reader opens the log for reading: what stands at the path now
        # is looked at first, so that a FIFO put there never makes it wait.
        _check_path(self.path, False)
        count = self.reader_lib.RimlaReader_Look(self.handle, 1 if final else 0)
        if count < 0:
            if -count == 4211:
                raise _open_error(self.path, 4211, False)
            raise self._error(-count, os.fsdecode(self.path))
        loss = _Loss()
        self.reader_lib.RimlaReader_Loss(self.handle, ctypes.byref(loss))
        found = None
        if loss.cause:
            found = Loss("reset" if loss.cause == 2 else "overwritten",
                         loss.recordsAtLeast, loss.slotsAtLeast)
        return found, [self._record(n) for n in range(count)]

    def _record(self, n):
        r = self.reader_lib.RimlaReader_Record(self.handle, n).contents
        raw = ctypes.string_at(r.text, r.length) if r.length else b""
        stamp = when = None
        if r.stampLength:
            stamp = raw[:r.stampLength - 1]
            iso = ctypes.create_string_buffer(32)
            if self.reader_lib.RimlaReader_StampTime(stamp, int(_time.time()), iso, 32) == 0:
                when = datetime.datetime.fromisoformat(iso.value.decode("ascii"))
            stamp = stamp.decode("ascii")
        ident = self.reader_lib.RimlaReader_RecordId(self.path, r.firstSlot, r.text, r.length)
        text = raw[r.stampLength:]
        if self.texts.encoding is not None:
            text = text.decode(self.texts.encoding, self.texts.errors)
        return Record(text=text, stamp=stamp, time=when, slot=r.firstSlot, slots=r.slots,
                      raw=raw, id=ident)

    def close(self):
        if self.handle:
            self.reader_lib.RimlaReader_Close(self.handle)
            self.handle = None


def records(path, encoding=None, errors="replace"):
    """The records of the log, oldest first, as a list of Record.  Read
    without a lock (no writer waits for it) through the same reader as
    'rimla show'."""
    reading = _Reading(path, encoding, errors)
    try:
        return reading.look(True)[1]
    finally:
        reading.close()


def follow(path, interval=0.2, encoding=None, errors="replace"):
    """A generator over the records of the log as they come: first those in
    it, then each new one once, oldest first, looking every `interval`
    seconds.  When records went by unread (the ring went round between two
    looks, or the log was emptied) it yields a Loss before the records that
    follow.  It runs until closed (break out of the loop, or .close())."""
    if isinstance(interval, bool) or not isinstance(interval, (int, float)):
        raise TypeError("interval must be a number of seconds, not %s" % type(interval).__name__)
    if interval <= 0:
        raise ValueError("interval must be above 0")
    reading = _Reading(path, encoding, errors)
    try:
        first = True
        while True:
            try:
                loss, found = reading.look(False)
            except RimlaError:
                # A header caught half rewritten by a writer without the
                # lock, or the log gone for a moment: the next look tries
                # again.  The first look must work.
                if first:
                    raise
                loss, found = None, []
            first = False
            if loss is not None:
                yield loss
            yield from found
            if not found:
                _time.sleep(interval)
    finally:
        reading.close()


# ---- writing ----------------------------------------------------------------

class Log:
    """A log ID bound to an existing log file; use it in a `with` block or
    call close().  lock=True serialises writers of the same path, across
    processes, with the library's per-log lock.

    Binding processes the header once; with OverW=1 or Init=1 in the header
    the library empties the file.  A log that holds records and says
    OverW=1 is refused (LogWouldBeEmptiedError) unless reset=True.  An empty
    file first gets the header create() gives."""

    def __init__(self, path, lock=True, encoding=None, errors="strict", reset=False):
        self.id = None
        self._texts = _Texts(encoding, errors)
        raw = _path_bytes(path)
        self.path = path
        found, size = _load_header(raw, for_update=True)
        if size == 0:
            _store_header(raw, _defaults(OverW=0), True)
        elif _reader_library().RimlaHeader_WouldEmpty(ctypes.byref(found), size) and not reset:
            raise LogWouldBeEmptiedError(os.fsdecode(raw))
        number = library.RIMLA_GetID()
        if number < 0:
            raise RimlaError(library.RIMLA_GetErrorNo(0), "RIMLA_GetID")
        self.id = number
        if library.RIMLA_Init(self.id, raw, 1 if lock else 0) != 0:
            failed = library.RIMLA_GetErrorNo(self.id)
            error = (_open_error(raw, failed, True) if failed == 4211
                     else RimlaError(failed, "RIMLA_Init %r" % (path,)))
            self.close()
            raise error
        self._raw = raw
        self._writers = _FAST_WRITERS
        self._refresh()

    @property
    def encoding(self):
        return self._texts.encoding

    @property
    def errno(self):
        """The last error number recorded for this log ID (0: none yet)."""
        return library.RIMLA_GetErrorNo(self._live())

    @property
    def settings(self):
        """The header's settings as they stand now."""
        return settings(self.path)

    def records(self, **kw):
        return records(self.path, **kw)

    def follow(self, **kw):
        return follow(self.path, **kw)

    def _live(self):
        if self.id is None:
            raise ValueError("the log is closed")
        return self.id

    def _check(self, result, what):
        if result == 0:
            return
        if result == 4205:
            raise RimlaError(4205, what)
        if result != 0:
            failed = library.RIMLA_GetErrorNo(self.id)
            if failed == 4211:
                raise _open_error(self.path, failed, True)
            raise RimlaError(failed, what)

    # How the module notices that the header changed without reading it at
    # each write: a header that this module stores (configure(), create())
    # is taken at the next write; a change made elsewhere (an editor, the
    # tool, another process) is looked for at a write when the last look is
    # LOOK_EVERY seconds old or more, by the file's identity, size and times
    # (os.stat), and only when they moved is the header read again.  Our own
    # writes move them too, so a busy writer reads the header about once
    # every LOOK_EVERY; a change within the same tick of the file system's
    # clock as the look shows at the look after the next of our writes.
    LOOK_EVERY = 0.02

    def _stamp(self):
        try:
            st = os.stat(self._raw)
        except OSError:
            return None
        return (st.st_ino, st.st_dev, st.st_size, st.st_mtime_ns, st.st_ctime_ns)

    def _refresh(self, stamp=None):
        """Reads the header and keeps, per level, what the library would do
        with a text: written or dropped, and how many bytes it keeps."""
        self._seen = self._stamp() if stamp is None else stamp
        self._stored = _stored_headers
        self._looked = _time.monotonic()
        try:
            current = _load_header(self._raw)[0]
        except RimlaError:
            self._fates = None   # the library reports it at the write
            return
        fate = _reader_library().RimlaHeader_Fate
        cut = ctypes.c_size_t(0)
        fates = []
        for level in range(4):
            written = fate(ctypes.byref(current), level, 1 << 20, ctypes.byref(cut))
            fates.append((bool(written), (1 << 20) - cut.value))
        self._fates = fates

    def _fates_now(self):
        if self._stored != _stored_headers:
            self._refresh()
        else:
            now = _time.monotonic()
            if now - self._looked >= self.LOOK_EVERY:
                self._looked = now
                stamp = self._stamp()
                if stamp != self._seen or stamp is None:
                    self._refresh(stamp)
        return self._fates

    def _write(self, raw, level):
        """Writes `raw` at `level`: (written, the bytes cut off or 0), as the
        header's settings decide them."""
        live = self._live()
        fates = self._fates_now()
        self._check(self._writers[level](live, raw), "write")
        if fates is None:
            return False, 0
        written, room = fates[level]
        if not written:
            return False, 0
        return True, len(raw) - room if len(raw) > room else 0

    def write(self, text, level=1):
        """Writes a record at level 1, 2 or 3; the text is never read as a
        format.  Returns True when written, False when the header's Lvl
        dropped it; a text cut to fit gives a TextCutWarning."""
        level = _whole(level, "level")
        if level not in (1, 2, 3):
            raise ValueError("level must be 1, 2 or 3")
        raw = self._texts.encode(text, "text")
        written, cut = self._write(raw, level)
        if cut:
            warnings.warn("%d of %d bytes did not fit into the record and were cut"
                          % (cut, len(raw)), TextCutWarning, stacklevel=2)
        return written

    def write2(self, text):
        return self.write(text, 2)

    def write3(self, text):
        return self.write(text, 3)

    def hex(self, data, title=""):
        """Writes a titled hex dump of a bytes-like object at level 0.
        Returns False when the header dropped it (Hex=0 or Lvl below 0)."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError("data must be bytes-like, not %s" % type(data).__name__)
        block = bytes(data)
        if len(block) >= 2 ** 31:
            raise ValueError("a dump holds less than 2 GiB")
        buffer = ctypes.create_string_buffer(block, len(block))
        encoded = self._texts.encode(title, "title")
        live = self._live()
        fates = self._fates_now()
        self._check(library.RIMLA_WriteHexVB(live, buffer, len(block), encoded), "hex")
        return fates is not None and fates[0][0]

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


class RingHandler(logging.Handler):
    """A logging handler that writes each record, through the handler's
    formatter, into a ring log:

        logging.getLogger().addHandler(rimla.RingHandler("app.log"))

    Levels: WARNING and above go to level 1, INFO to level 2, DEBUG and
    below to level 3 (see LEVELS); the header's Lvl then drops what is above
    it.  A missing log is made as create() makes it (create=False refuses
    instead); reset, lock, encoding and errors are as for Log.  The handler
    counts what the log did not keep in `dropped` and `cut`."""

    @staticmethod
    def LEVELS(levelno):
        if levelno >= logging.WARNING:
            return 1
        return 2 if levelno >= logging.INFO else 3

    def __init__(self, path, level=logging.NOTSET, create=True, reset=False, lock=True,
                 encoding=None, errors="replace"):
        super().__init__(level)
        if create:
            # Several processes may start on a missing log at once: the
            # first one makes it, and for the others it is there.
            try:
                globals()["create"](path)
            except FileExistsError:
                pass
        self.log = Log(path, lock=lock, encoding=encoding, errors=errors, reset=reset)
        self.dropped = 0
        self.cut = 0

    def emit(self, record):
        try:
            text = self.format(record)
            if "\0" in text:
                text = text.replace("\0", "\\0")
            texts = self.log._texts
            raw = text.encode(texts.encoding, texts.errors)
            if b"\0" in raw:
                raise ValueError("the message's encoding makes a zero byte, which would end it")
            written, cut = self.log._write(raw, self.LEVELS(record.levelno))
            if not written:
                self.dropped += 1
            if cut:
                self.cut += 1
        except Exception:
            self.handleError(record)

    def close(self):
        try:
            self.log.close()
        finally:
            super().close()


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

    def _set_mark(self, setter, value, what):
        """Hands one of the codec's marks to the library; None is none."""
        raw = b"" if value is None else self._texts.encode(value, what)
        if setter(self._live(), raw):
            raise self._fail(what)

    @delimiter.setter
    def delimiter(self, value):
        if value is None:  # the delimiter cannot be none
            raise TypeError("delimiter must be str or bytes, not NoneType")
        self._set_mark(library.PORDU_SetDelimiter, value, "delimiter")
        self._delimiter = value

    @property
    def quote(self):
        return self._quote

    @quote.setter
    def quote(self, value):
        self._set_mark(library.PORDU_SetQuot, value, "quote")
        self._quote = value

    @property
    def escape(self):
        return self._escape

    @escape.setter
    def escape(self, value):
        self._set_mark(library.PORDU_SetEscape, value, "escape")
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
        n = _whole(n, "n")
        if not 0 <= n <= _INT32[1]:
            raise ValueError("n must be a field number from 0")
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
