// Hostile host input: every exported function with IDs that are not there,
// null pointers, sizes of 0 and of 2^32 - 1, buffers without a terminator,
// and texts of 255, 256 and 1,000 characters.  Buffers end at an
// inaccessible page, so a byte read or written past what the host gave
// ends the test process.
#include <climits>

#include "tests/hostile/hostile_support.h"

namespace {

using namespace rimla_hostile;

// ---- IDs that are not in the registry -------------------------------------

enum class Absent { kZero, kMinusOne, kLargest, kSmallest, kFreed };

// Gives an ID that no CSV context has. For kFreed it takes a real ID and releases it, so the
// number was valid a moment ago; it stays absent only while nothing registers a new context before
// the checks.
int AbsentCsvId(Absent which) {
  switch (which) {
    case Absent::kZero: return 0;
    case Absent::kMinusOne: return -1;
    case Absent::kLargest: return INT_MAX;
    case Absent::kSmallest: return INT_MIN;
    case Absent::kFreed: {
      // The release is checked with EXPECT_EQ because ASSERT_EQ returns without a value and does
      // not compile in a function that returns int.
      int id = PORDU_GetID();
      EXPECT_EQ(PORDU_FreeID(id), 0);
      return id;
    }
  }
  // Reached only for a value outside the enumerators; 0 is itself an absent ID, so the caller's
  // checks still hold.
  return 0;
}

// The same choice for logs. The registries are separate: an absent log ID shows as 4205, an absent
// CSV ID as 4103.
int AbsentLogId(Absent which) {
  switch (which) {
    case Absent::kZero: return 0;
    case Absent::kMinusOne: return -1;
    case Absent::kLargest: return INT_MAX;
    case Absent::kSmallest: return INT_MIN;
    case Absent::kFreed: {
      int id = RIMLA_GetID();
      EXPECT_EQ(RIMLA_FreeID(id), 0);
      return id;
    }
  }
  return 0;
}

// Needs no state of its own; the parameter picks the kind of absent ID, and each test turns it
// into a number with the helper for its registry.
class AbsentIds : public ::testing::TestWithParam<Absent> {};

// Both buffers are filled to the last byte with letters and hold no terminator, so a call that
// looked at them before checking the ID could run into the inaccessible page, and a stray write
// would show in the comparisons.
TEST_P(AbsentIds, CsvFunctionsFailWith4103AndTouchNothing) {
  const int id = AbsentCsvId(GetParam());
  GuardedBuffer out(8, 'o');
  GuardedBuffer line(8, 'l');
  std::string before = line.bytes();
  // For kFreed this is a second release of the same ID, which has to fail like the release of a
  // number never handed out.
  EXPECT_EQ(PORDU_FreeID(id), -1);
  EXPECT_EQ(PORDU_SetDelimiter(id, ";"), -1);
  EXPECT_EQ(PORDU_SetQuot(id, "'"), -1);
  EXPECT_EQ(PORDU_SetEscape(id, "!"), -1);
  EXPECT_EQ(PORDU_SetOption(id, 1, 0), -1);
  EXPECT_EQ(PORDU_GetFieldAsString(id, "a,b", 0, out.data(), 8), -1);
  EXPECT_EQ(PORDU_GetFieldCount(id, "a,b"), -1);
  EXPECT_EQ(PORDU_CreateLine(id, 0, "a", line.data(), 8), -1);
  EXPECT_EQ(out.bytes(), std::string(8, 'o'));
  EXPECT_EQ(line.bytes(), before);
  // The CSV calls report a plain -1, so the reason has to be asked for separately. An absent ID
  // has no context to keep an error number in, and 4103 is the answer for it as well as for ID 0.
  EXPECT_EQ(PORDU_GetErrorNo(id), 4103);
  EXPECT_EQ(PORDU_GetErrorNo(0), 4103);
}

// Unlike the CSV calls, the write functions return 4205 itself, while Init and FreeID return -1.
// The log file exists and is empty beforehand, so a single byte written by one of the calls would
// show in the last check.
TEST_P(AbsentIds, LogFunctionsFailWith4205AndWriteNothing) {
  TempDir dir("absent");
  const std::string path = dir.path() + "/run.log.txt";
  WriteWholeFile(path, "");
  const int id = AbsentLogId(GetParam());
  unsigned char block[4] = {1, 2, 3, 4};
  EXPECT_EQ(RIMLA_Init(id, path.c_str(), 1), -1);
  EXPECT_EQ(RIMLA_Write(id, "%d", 1), 4205);
  EXPECT_EQ(RIMLA_Write2(id, "%d", 2), 4205);
  EXPECT_EQ(RIMLA_Write3(id, "%d", 3), 4205);
  EXPECT_EQ(RIMLA_WriteVB(id, "x"), 4205);
  EXPECT_EQ(RIMLA_WriteVB2(id, "x"), 4205);
  EXPECT_EQ(RIMLA_WriteVB3(id, "x"), 4205);
  EXPECT_EQ(RIMLA_WriteHex(id, block, 4, "%s", "t"), 4205);
  EXPECT_EQ(RIMLA_WriteHexVB(id, block, 4, "t"), 4205);
  EXPECT_EQ(RIMLA_FreeID(id), -1);
  EXPECT_EQ(RIMLA_GetErrorNo(id), 4205);
  EXPECT_EQ(RIMLA_GetErrorNo(0), 4205);
  EXPECT_EQ(ReadWholeFile(path), "");
}

// The enumerator's value is the index into the names, so both lists must keep the same order and
// length. The names end up in test names, which GoogleTest limits to unique names of letters,
// digits and underscores.
const char* NameOf(Absent which) {
  static const char* const names[] = {"Zero", "MinusOne", "Largest", "Smallest", "Freed"};
  return names[static_cast<int>(which)];
}
// GoogleTest finds this overload through the namespace of Absent, so it has to stay beside the
// type; failures then show the name instead of a number.
void PrintTo(Absent which, std::ostream* os) { *os << NameOf(which); }

std::string AbsentName(const ::testing::TestParamInfo<Absent>& info) { return NameOf(info.param); }

INSTANTIATE_TEST_SUITE_P(Ids, AbsentIds,
                         ::testing::Values(Absent::kZero, Absent::kMinusOne, Absent::kLargest,
                                           Absent::kSmallest, Absent::kFreed),
                         AbsentName);

// Relies on CSV IDs being handed out in sequence: with a probe of 3, the log's contexts are 2 and
// 1. Registering another context between the log and the probe would break this arithmetic.
TEST(FreedLog, ItsHeaderContextsAreGoneToo) {
  const int log = RIMLA_GetID();
  ASSERT_GT(log, 0);
  // The log's two CSV contexts are the newest ones; find them by making one.
  const int probe = PORDU_GetID();
  // Below 3, probe - 2 would be 0 or negative, an ID that is absent anyway, and the check after
  // the release would prove nothing.
  ASSERT_GE(probe, 3);
  ASSERT_EQ(PORDU_FreeID(probe), 0);
  ASSERT_EQ(RIMLA_FreeID(log), 0);
  char out[8];
  EXPECT_EQ(PORDU_GetFieldAsString(probe - 1, "a=b", 0, out, sizeof out), -1);
  EXPECT_EQ(PORDU_GetFieldCount(probe - 2, "a,b"), -1);
  EXPECT_EQ(PORDU_GetErrorNo(0), 4103);
}

// ---- null pointers, sizes and unterminated buffers: the codec -------------

struct CsvCall {
  const char* name;
  std::size_t buffer;  // bytes of the guarded buffer handed over
  // The byte the buffer is filled with before the call. A letter leaves it without a terminator
  // and makes a changed byte visible.
  char fill;
  // A plain function pointer, so the lambdas in the table cannot capture; what they need has to be
  // a parameter or at namespace scope, like kLong.
  int (*call)(int id, char* buffer);
  int result;
  int error;            // the context's error number afterwards (0: none)
  const char* after;    // the buffer afterwards; null: untouched
  // Given explicitly because the expected bytes contain zeros: "\0\0\0" would count as empty if
  // measured as a C string.
  std::size_t afterLength;
};
void PrintTo(const CsvCall& c, std::ostream* os) { *os << c.name; }

const std::string kLong(1000, 'f');

// Failed reads differ: a null line leaves the buffer alone, while a bad index or a field that does
// not fit leaves it all zeros. Failed builds leave the line as it was. Sizes include the
// terminator: "abc" needs 4 bytes, and "ab", written with quotes, needs 5. A successful count
// leaves 4104, the number a read past the last field also gives.
const CsvCall kCsvCalls[] = {
    {"DelimiterNull", 0, 0, [](int id, char*) { return PORDU_SetDelimiter(id, nullptr); }, -1, 4111,
     nullptr, 0},
    {"DelimiterEmpty", 0, 0, [](int id, char*) { return PORDU_SetDelimiter(id, ""); }, -1, 4112,
     nullptr, 0},
    {"Delimiter1000", 0, 0,
     [](int id, char*) {
       std::string d(1000, ':');
       // -2 is neither the expected 3 nor the library's own -1, so a refused delimiter can be told
       // from a failed count.
       if (PORDU_SetDelimiter(id, d.c_str()) != 0) return -2;
       return PORDU_GetFieldCount(id, ("a" + d + "b" + d + "c").c_str());
     },
     3, 4104, nullptr, 0},
    {"QuoteNull", 0, 0, [](int id, char*) { return PORDU_SetQuot(id, nullptr); }, 0, 0, nullptr, 0},
    {"EscapeNull", 0, 0, [](int id, char*) { return PORDU_SetEscape(id, nullptr); }, -1, 4114,
     nullptr, 0},
    {"OptionSmallest", 0, 0, [](int id, char*) { return PORDU_SetOption(id, INT_MIN, 0); }, 0, 0,
     nullptr, 0},
    {"OptionMinusOne", 0, 0, [](int id, char*) { return PORDU_SetOption(id, -1, INT_MAX); }, 0, 0,
     nullptr, 0},
    {"ReadNullLine", 8, 'o',
     [](int id, char* out) { return PORDU_GetFieldAsString(id, nullptr, 0, out, 8); }, -1, 4105,
     nullptr, 0},
    {"ReadNullOutHugeSize", 0, 0,
     [](int id, char*) { return PORDU_GetFieldAsString(id, "a,b", 0, nullptr, 0xFFFFFFFFu); }, -1,
     4105, nullptr, 0},
    {"ReadSize0", 0, 0, [](int id, char* out) { return PORDU_GetFieldAsString(id, "abc", 0, out, 0); },
     -1, 4110, "", 0},
    {"ReadFieldFillsTheBuffer", 3, 'o',
     [](int id, char* out) { return PORDU_GetFieldAsString(id, "abc", 0, out, 3); }, -1, 4110,
     "\0\0\0", 3},
    {"ReadFieldJustFits", 4, 'o',
     [](int id, char* out) { return PORDU_GetFieldAsString(id, "abc", 0, out, 4); }, 0, 0, "abc\0", 4},
    {"ReadIndexLargest", 4, 'o',
     [](int id, char* out) { return PORDU_GetFieldAsString(id, "a,b", INT_MAX, out, 4); }, -1, 4104,
     "\0\0\0\0", 4},
    {"ReadIndexSmallest", 4, 'o',
     [](int id, char* out) { return PORDU_GetFieldAsString(id, "a,b", INT_MIN, out, 4); }, -1, 4104,
     "\0\0\0\0", 4},
    {"Read1000", 1001, 'o',
     [](int id, char* out) {
       // Field 1 is the 1000 letters after the comma, which with the terminator fill the 1001
       // bytes exactly. The temporary line lives until the call has returned.
       return PORDU_GetFieldAsString(id, ("x," + kLong).c_str(), 1, out, 1001);
     },
     0, 0, nullptr, 0},
    {"CountNull", 0, 0, [](int id, char*) { return PORDU_GetFieldCount(id, nullptr); }, -1, 4109,
     nullptr, 0},
    {"Count1001Fields", 0, 0,
     [](int id, char*) { return PORDU_GetFieldCount(id, std::string(1000, ',').c_str()); }, 1001,
     4104, nullptr, 0},
    {"BuildNullField", 8, 'l', [](int id, char* line) { return PORDU_CreateLine(id, 0, nullptr, line, 8); },
     -1, 4107, nullptr, 0},
    {"BuildNullLineHugeSize", 0, 0,
     [](int id, char*) { return PORDU_CreateLine(id, 0, "a", nullptr, 0xFFFFFFFFu); }, -1, 4107,
     nullptr, 0},
    {"BuildSize0", 0, 0, [](int id, char* line) { return PORDU_CreateLine(id, 0, "", line, 0); }, -1,
     4116, nullptr, 0},
    {"Build1000IntoTen", 10, 'l',
     [](int id, char* line) { return PORDU_CreateLine(id, 0, kLong.c_str(), line, 10); }, -1, 4116,
     nullptr, 0},
    {"AppendToUnterminatedLine", 16, 'l',
     [](int id, char* line) { return PORDU_CreateLine(id, 1, "a", line, 16); }, -1, 4118, nullptr, 0},
    {"BuildJustFits", 5, 'l', [](int id, char* line) { return PORDU_CreateLine(id, 0, "ab", line, 5); },
     0, 0, "\"ab\"\0", 5},
};

class CsvHostInput : public ::testing::TestWithParam<CsvCall> {};

TEST_P(CsvHostInput, ResultErrorAndBufferAsGiven) {
  const CsvCall& c = GetParam();
  // A new context for each case, so no delimiter, quote or error number is carried over from
  // another row of the table.
  const int id = PORDU_GetID();
  ASSERT_GT(id, 0);
  GuardedBuffer buffer(c.buffer, c.fill);
  const std::string before = buffer.bytes();
  EXPECT_EQ(c.call(id, buffer.data()), c.result);
  EXPECT_EQ(PORDU_GetErrorNo(id), c.error);
  // A null expectation means the buffer keeps its fill, with Read1000 as the one exception: its
  // 1001 expected bytes are built here from kLong. A new row that writes to its buffer must give
  // its bytes in the table.
  if (c.after == nullptr)
    EXPECT_EQ(buffer.bytes().substr(0, c.buffer), c.name == std::string("Read1000") ? kLong + '\0' : before);
  else
    EXPECT_EQ(buffer.bytes(), std::string(c.after, c.afterLength));
  // The inaccessible page lies behind the buffer and cannot catch a write in front of it, so that
  // side gets its own check.
  EXPECT_TRUE(buffer.FrontIntact());
}

INSTANTIATE_TEST_SUITE_P(Calls, CsvHostInput, ::testing::ValuesIn(kCsvCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the log: null texts, long texts, blocks at the edge of memory --------

class LogHostInput : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/run.log.txt";
    // Time=0 keeps the stamp out, so a message starts in the first column. With no Len the slots
    // have the default 79 characters. These 22 bytes are shorter than a slot; the first successful
    // write turns them into a full 81-byte header.
    header_ = "Time=0,OverW=0,Cnt=0\r\n";
    id_ = BindTo(path_, header_);
  }
  std::string File() const { return ReadWholeFile(path_); }
  // Slot k of the file (79 characters and CR LF), k from 0.
  std::string Slot(std::size_t k) const { return File().substr(k * 81, 81); }
  // The text may have at most 79 characters: the subtraction is unsigned, and a longer one would
  // wrap to a huge count of blanks.
  static std::string Line(const std::string& text) {
    return text + std::string(79 - text.size(), ' ') + "\r\n";
  }

  TempDir dir_{"host-input"};
  std::string path_, header_;
  int id_ = 0;
};

TEST_F(LogHostInput, NullTextsAndBlocksWriteNothing) {
  GuardedBuffer block(16);
  EXPECT_EQ(RIMLA_Write(id_, nullptr), -1);
  EXPECT_EQ(RIMLA_Write2(id_, nullptr), -1);
  EXPECT_EQ(RIMLA_Write3(id_, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteVB(id_, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteVB2(id_, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteVB3(id_, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteHex(id_, block.data(), 16, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, block.data(), 16, nullptr), -1);
  EXPECT_EQ(RIMLA_WriteHex(id_, nullptr, 1, "%s", "t"), -1);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, nullptr, 0xFFFFFFFFu, "t"), -1);
  // Lengths of 2^31 and more are refused before a byte is read.
  EXPECT_EQ(RIMLA_WriteHex(id_, block.data(), 0x80000000u, "%s", "t"), -1);
  EXPECT_EQ(RIMLA_WriteHexVB(id_, block.data(), 0xFFFFFFFFu, "t"), -1);
  // Adding 15 to this length, as rounding up to whole rows of 16 would, gives exactly 2^32, which
  // is 0 in 32 bits; such a dump would seem to need no rows at all.
  EXPECT_EQ(RIMLA_WriteHexVB(id_, block.data(), 0xFFFFFFF1u, "t"), -1);
  // Refused arguments return -1 without setting an error number, and they are refused before the
  // header is touched: the file still has its short first line.
  EXPECT_EQ(RIMLA_GetErrorNo(id_), 0);
  EXPECT_EQ(File(), header_);
  // A null block of length 0 is a dump of nothing.
  EXPECT_EQ(RIMLA_WriteHexVB(id_, nullptr, 0, "t"), 0);
  // Header, title, BASE line and one row without bytes: 4 slots, 324 bytes.
  EXPECT_EQ(File().size(), 4u * 81);
}

struct LongText {
  const char* name;
  std::string (*text)();
  int (*write)(int id, const std::string& text);
  std::string written;  // the message as it must reach the log
  int extraSlots;       // slots after the message's own (a dump's lines)
};
void PrintTo(const LongText& c, std::ostream* os) { *os << c.name; }

int ViaVB(int id, const std::string& text) { return RIMLA_WriteVB(id, text.c_str()); }
// The text itself is the format, so the table may only use texts without a percent sign here;
// otherwise the call would look for arguments that are not passed.
int ViaFormat(int id, const std::string& text) { return RIMLA_Write(id, text.c_str()); }
int ViaValue(int id, const std::string& text) { return RIMLA_Write(id, "%s", text.c_str()); }
// Four bytes fit one row, so the dump adds the BASE line and a single row after the title, the 2
// extra slots in the table.
int ViaTitle(int id, const std::string& text) {
  unsigned char block[4] = {'a', 'b', 'c', 'd'};
  return RIMLA_WriteHexVB(id, block, 4, text.c_str());
}

const LongText kLongTexts[] = {
    {"VB255", [] { return std::string(255, 'a'); }, ViaVB, std::string(255, 'a'), 0},
    {"VB256", [] { return std::string(256, 'a'); }, ViaVB, std::string(255, 'a'), 0},
    {"VB1000", [] { return std::string(1000, 'a'); }, ViaVB, std::string(255, 'a'), 0},
    {"Format255", [] { return std::string(255, 'b'); }, ViaFormat, std::string(255, 'b'), 0},
    {"Format256", [] { return std::string(256, 'b'); }, ViaFormat, std::string(255, 'b'), 0},
    {"Format1000", [] { return std::string(1000, 'b'); }, ViaFormat, std::string(255, 'b'), 0},
    {"Value1000", [] { return std::string(1000, 'c'); }, ViaValue, std::string(255, 'c'), 0},
    {"Title1000", [] { return std::string(1000, 'd'); }, ViaTitle, std::string(255, 'd'), 2},
};

class LongTexts : public LogHostInput, public ::testing::WithParamInterface<LongText> {};

// Covers the limit at the three places a long text can enter: as plain text or title, as the
// format, and as a value put into a short format.
TEST_P(LongTexts, AreCutTo255Characters) {
  const LongText& c = GetParam();
  // Must stop the test on failure: Slot throws when its slot starts beyond the end of the file.
  ASSERT_EQ(c.write(id_, c.text()), 0);
  for (std::size_t k = 0; k * 79 < c.written.size(); ++k)
    EXPECT_EQ(Slot(k + 1), Line(c.written.substr(k * 79, 79))) << "slot " << k + 1;
  // Rounds up to whole slots: 255 characters give (255 + 78) / 79 = 4, the last holding 18. With
  // the header the file has 5 slots, or 7 for the title with its two extra lines.
  const std::size_t slots = (c.written.size() + 78) / 79 + c.extraSlots;
  EXPECT_EQ(File().size(), (slots + 1) * 81);
}

INSTANTIATE_TEST_SUITE_P(Texts, LongTexts, ::testing::ValuesIn(kLongTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// The stamp counts towards the 255 characters: 15 for it leave 240 of the text. Each line has 64
// columns beside the stamp or its indent, so the text falls into 64 + 64 + 64 + 48.
TEST_F(LogHostInput, StampedLongTextKeeps240Characters) {
  // Replaces the file under an ID that is already bound; the new Time setting takes effect because
  // a write goes by the header it finds in the file.
  WriteWholeFile(path_, "Time=1,OverW=0\r\n");
  ASSERT_EQ(RIMLA_WriteVB(id_, std::string(1000, 'e').c_str()), 0);
  EXPECT_EQ(Slot(1).substr(15), std::string(64, 'e') + "\r\n");
  EXPECT_EQ(Slot(2), Line(std::string(15, ' ') + std::string(64, 'e')));
  EXPECT_EQ(Slot(3), Line(std::string(15, ' ') + std::string(64, 'e')));
  EXPECT_EQ(Slot(4), Line(std::string(15, ' ') + std::string(48, 'e')));
  EXPECT_EQ(File().size(), 5u * 81);
}

TEST_F(LogHostInput, CutNeverSplitsADoubleByteCharacter) {
  // On a single-byte page the two bytes are separate characters, and cutting between them would
  // split nothing.
  if (!DoubleByteCodePage()) GTEST_SKIP() << "needs a double-byte code page";
  // 254 letters and one character of two bytes: 256 bytes, cut to 254.
  ASSERT_EQ(RIMLA_WriteVB(id_, (std::string(254, 'a') + "\x82\xa0").c_str()), 0);
  // A cut at 255 would keep the lead byte alone, so the whole character goes. Three full slots
  // take 237 of the 254 letters and leave 17 for the fourth.
  EXPECT_EQ(Slot(4), Line(std::string(254 - 3 * 79, 'a')));
  EXPECT_EQ(File().size(), 5u * 81);
}

TEST_F(LogHostInput, BlocksAtTheEdgeOfMemoryAreReadWithinTheirLength) {
  // A lead byte as the very last byte, and as the last byte of a full row.
  for (std::size_t length : {1u, 15u, 16u, 17u, 31u, 32u, 33u}) {
    // With a block made only of lead bytes, the last one always invites a look at the byte after
    // it, which here is on the inaccessible page. The lengths lie on both sides of the row ends at
    // 16 and 32.
    GuardedBuffer block(length, '\x82');
    EXPECT_EQ(RIMLA_WriteHexVB(id_, block.data(), static_cast<unsigned>(length), "edge"), 0)
        << length;
  }
}

TEST_F(LogHostInput, LongPathsFailToOpenAndCreateNothing) {
  for (std::size_t length : {261u, 1000u, 5000u}) {
    // The name is a single path component. All three lengths exceed the 255 bytes that common
    // Linux file systems allow for one, and 5000 also exceeds the 4096-byte limit for a whole
    // path.
    const std::string path = dir_.path() + "/" + std::string(length, 'p');
    const int id = RIMLA_GetID();
    EXPECT_EQ(RIMLA_Init(id, path.c_str(), 1), -1) << length;
    EXPECT_EQ(RIMLA_GetErrorNo(id), 4211) << length;
    // The ID stays registered after the failed Init: the write returns -1 and not the 4205 of an
    // absent ID, and the release below succeeds.
    EXPECT_EQ(RIMLA_WriteVB(id, "x"), -1) << length;
    EXPECT_EQ(RIMLA_FreeID(id), 0);
  }
  EXPECT_EQ(File(), header_);
}

}  // namespace
