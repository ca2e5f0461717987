// The log file's text-mode access: newlines reach the disk as CR LF, CR LF
// reads back as one newline, writes land at exact byte offsets and other
// openers see them at once.
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace rimla::platform;

// Checks the text-mode file calls against a real file in a fresh temporary directory, with raw
// bytes put down and read back through binary streams so that newline translation shows. A test
// usually lays out the disk bytes with OpenExisting, acts on the handle kept in file_, and
// compares through Bytes or FirstLine. TearDown closes whatever file_ holds, so a test that closes
// or hands over that handle must replace it or set it to null. A table of first-line reads runs on
// the same fixture.
class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rimla-text-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the pattern names the directory only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "log.txt").string();
  }
  void TearDown() override {
    // Tests that never open the file arrive here with file_ null, so this relies on CloseTextFile
    // accepting null.
    CloseTextFile(file_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void Put(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites file_ without closing what it held, so call it only while file_ is null. The result
  // may be null; callers assert on it.
  TextFile* OpenExisting(const std::string& bytes) {
    Put(bytes);
    file_ = OpenTextFileForUpdate(path_.c_str());
    return file_;
  }
  std::string FirstLine(std::size_t size, std::size_t* count = nullptr) {
    // The filler makes a missing terminator visible, and the four spare bytes keep one written
    // just past `size` inside the string. For "abcdefgh" and size 5 the buffer ends as "abcd", a
    // zero byte and four '#', with a count of 4.
    std::string buffer(size + 4, '#');
    std::size_t n = ReadFirstLine(file_, buffer.data(), size);
    if (count != nullptr) *count = n;
    std::size_t end = buffer.find('\0');
    EXPECT_NE(end, std::string::npos) << "not terminated";
    EXPECT_EQ(end, n) << "count differs from the text's length";
    return buffer.substr(0, end);
  }

  fs::path dir_;
  std::string path_;
  TextFile* file_ = nullptr;
};

TEST_F(TextFileTest, OpenForUpdateNeedsAnExistingFile) {
  EXPECT_EQ(OpenTextFileForUpdate(path_.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(path_)) << "opening for update created the file";
  EXPECT_EQ(OpenTextFileForUpdate(dir_.c_str()), nullptr) << "opened a directory";
  EXPECT_EQ(OpenTextFileForUpdate(""), nullptr);
  EXPECT_EQ(OpenTextFileForUpdate(nullptr), nullptr);
}

TEST_F(TextFileTest, ReopenEmptyTruncatesOrCreates) {
  ASSERT_NE(OpenExisting("old header\r\nold slot\r\n"), nullptr);
  file_ = ReopenTextFileEmpty(file_, path_.c_str());
  ASSERT_NE(file_, nullptr);
  EXPECT_EQ(fs::file_size(path_), 0u);
  // The old content was longer than these bytes, so any leftover of it would show in the
  // comparison.
  EXPECT_TRUE(WriteTextAt(file_, 0, "new\n", 4));
  EXPECT_EQ(Bytes(), "new\r\n");

  // The file went away in between: it is made again.
  CloseTextFile(file_);
  // Cleared at once, because fs::remove below can throw and TearDown would then close the handle a
  // second time.
  file_ = nullptr;
  fs::remove(path_);
  file_ = ReopenTextFileEmpty(nullptr, path_.c_str());
  ASSERT_NE(file_, nullptr);
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_EQ(fs::file_size(path_), 0u);

  // No place to make it: null, and the old file is closed anyway.
  std::string nowhere = (dir_ / "missing" / "log.txt").string();
  EXPECT_EQ(ReopenTextFileEmpty(file_, nowhere.c_str()), nullptr);
  file_ = nullptr;
}

TEST_F(TextFileTest, WritesNewlinesAsCrLfAtTheExactOffset) {
  ASSERT_NE(OpenExisting("0123456789"), nullptr);
  // Overwrites in place rather than inserting: five characters become six bytes, covering offsets
  // 3 to 8, so only the final '9' survives behind them.
  EXPECT_TRUE(WriteTextAt(file_, 3, "ab\ncd", 5));
  EXPECT_EQ(Bytes(), "012ab\r\ncd9");
  // Only `length` bytes count, newlines anywhere.
  EXPECT_TRUE(WriteTextAt(file_, 0, "\nXYZ", 1));
  EXPECT_EQ(Bytes(), "\r\n2ab\r\ncd9");
  EXPECT_TRUE(WriteTextAt(file_, 4, "", 0));
  EXPECT_EQ(Bytes(), "\r\n2ab\r\ncd9");
}

TEST_F(TextFileTest, WritingBeyondTheEndFillsWithZeroBytes) {
  ASSERT_NE(OpenExisting("ab"), nullptr);
  EXPECT_TRUE(WriteTextAt(file_, 5, "x\n", 2));
  // The explicit length is needed because the literal contains zero bytes: two old bytes, three of
  // fill, then x, CR and LF make 8.
  EXPECT_EQ(Bytes(), std::string("ab\0\0\0x\r\n", 8));
}

TEST_F(TextFileTest, LongTextsKeepEveryNewline) {
  // Longer than any work buffer, with newlines at every spacing, so one
  // falls on each possible buffer edge.
  std::string text, disk;
  for (int i = 0; i < 3000; ++i) {
    // Multiples of 7 and 11 give scattered newlines; indices 1000 to 1029 give thirty in a row, 60
    // bytes on disk.
    bool newline = i % 7 == 0 || i % 11 == 0 || (i >= 1000 && i < 1030);
    text += newline ? '\n' : static_cast<char>('a' + i % 26);
    disk += newline ? std::string("\r\n") : std::string(1, text.back());
  }
  ASSERT_NE(OpenExisting(""), nullptr);
  // Starting at offset 1 leaves one zero byte in front and shifts every CR LF pair by one.
  EXPECT_TRUE(WriteTextAt(file_, 1, text.data(), text.size()));
  EXPECT_EQ(Bytes(), std::string(1, '\0') + disk);
}

TEST_F(TextFileTest, OffsetsBeyondFourGigabytes) {
  ASSERT_NE(OpenExisting("h\r\n"), nullptr);
  // Widened before the shift, since 5 * 2^30 does not fit in 32 bits. An offset cut to 32 bits
  // would land at 2^30 + 7, and the size check would show it.
  const std::uint64_t offset = (std::uint64_t{5} << 30) + 7;
  ASSERT_TRUE(WriteTextAt(file_, offset, "z\n", 2)) << "no large file support";
  EXPECT_EQ(fs::file_size(path_), offset + 3);
  std::ifstream in(path_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  char tail[4] = {};
  in.read(tail, 3);
  EXPECT_EQ(std::string(tail, 3), "z\r\n");
  // The start of the file is untouched.
  std::size_t n = 0;
  EXPECT_EQ(FirstLine(256, &n), "h\n");
}

TEST_F(TextFileTest, RefusesNullFileAndText) {
  EXPECT_FALSE(WriteTextAt(nullptr, 0, "a", 1));
  ASSERT_NE(OpenExisting(""), nullptr);
  EXPECT_FALSE(WriteTextAt(file_, 0, nullptr, 1));
  EXPECT_TRUE(FlushTextFile(file_));
  EXPECT_FALSE(FlushTextFile(nullptr));
  CloseTextFile(nullptr);
}

// `disk` holds the raw bytes, `size` is the buffer size passed to ReadFirstLine with the
// terminator included, and `line` is the text expected after translation.
struct LineCase {
  const char* label;
  std::string disk;
  std::size_t size;
  std::string line;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// LineCase.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.label; }

class ReadFirstLineCase : public TextFileTest,
                          public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadFirstLineCase, ReadsUpToTheNewlineWithinTheBuffer) {
  const LineCase& c = GetParam();
  ASSERT_NE(OpenExisting(c.disk), nullptr);
  std::string line = FirstLine(c.size);
  EXPECT_EQ(line.size(), c.line.size()) << c.label;
  // Compared as a bool so that a failure prints at most 40 characters instead of lines thousands
  // long.
  EXPECT_TRUE(line == c.line) << c.label << ": got \"" << line.substr(0, 40) << "\"...";
}

// The limit counts translated characters, not disk bytes: "abcd" plus CR LF fits size 6 as five
// characters and a terminator, while size 5 stops after the d. With 1023 leading characters the CR
// sits at offset 1023 and its LF at 1024, so the pair straddles a 1024-byte boundary. A CR in the
// last free place is kept only if no LF follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFirstLineCase,
    ::testing::Values(
        LineCase{"CR LF is one newline", "Time=1,Lvl=3\r\nslot\r\n", 256, "Time=1,Lvl=3\n"},
        LineCase{"bare LF", "head\nslot\n", 256, "head\n"},
        LineCase{"lone CR stays", "a\rb\r\nc", 256, "a\rb\n"},
        LineCase{"no newline", "only", 256, "only"},
        LineCase{"empty file", "", 256, ""},
        LineCase{"cut at size - 1", "abcdefgh\r\n", 5, "abcd"},
        LineCase{"newline is the last that fits", "abcd\r\nx", 6, "abcd\n"},
        LineCase{"CR LF just past the limit", "abcd\r\nx", 5, "abcd"},
        LineCase{"size 1 holds only the terminator", "abc\r\n", 1, ""},
        LineCase{"a header of 255 characters", std::string(255, 'h') + "\r\nnext", 256,
                 std::string(255, 'h')},
        LineCase{"a header of 254 characters and its newline",
                 std::string(254, 'h') + "\r\nnext", 256, std::string(254, 'h') + "\n"},
        LineCase{"a line longer than any work buffer", std::string(3000, 'w') + "\r\n",
                 4000, std::string(3000, 'w') + "\n"},
        LineCase{"CR LF split across reads", std::string(1023, 'p') + "\r\nnext", 2000,
                 std::string(1023, 'p') + "\n"},
        LineCase{"lone CR at a read boundary", std::string(1023, 'p') + "\rq\r\n", 2000,
                 std::string(1023, 'p') + "\rq\n"},
        LineCase{"CR at the end of the file", "ab\r", 256, "ab\r"},
        LineCase{"lone CR fills the buffer", "abc\rx", 5, "abc\r"},
        LineCase{"many CR LF pairs before the limit", "\r\n\r\n\r\n", 256, "\n"}));

TEST_F(TextFileTest, ReadFirstLineWithoutAFileOrRoom) {
  // Filled beforehand, so a zero in the first place proves that the call wrote the terminator even
  // without a file.
  char buffer[8] = "xxxxxxx";
  EXPECT_EQ(ReadFirstLine(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');
  ASSERT_NE(OpenExisting("abc\r\n"), nullptr);
  EXPECT_EQ(ReadFirstLine(file_, buffer, 0), 0u);
  EXPECT_EQ(ReadFirstLine(file_, nullptr, 8), 0u);
}

TEST_F(TextFileTest, OtherOpenersSeeWritesAtOnce) {
  ASSERT_NE(OpenExisting("Cnt=0\r\n"), nullptr);
  TextFile* other = OpenTextFileForUpdate(path_.c_str());
  ASSERT_NE(other, nullptr);
  // No flush comes between this write and the read through the other handle. The six characters
  // take seven bytes on disk, hence offset 7 for the slot below.
  EXPECT_TRUE(WriteTextAt(file_, 0, "Cnt=1\n", 6));
  char line[32];
  EXPECT_EQ(ReadFirstLine(other, line, sizeof line), 6u);
  EXPECT_STREQ(line, "Cnt=1\n");
  EXPECT_EQ(Bytes(), "Cnt=1\r\n");
  // And the other way round, both still open.
  EXPECT_TRUE(WriteTextAt(other, 7, "slot\n", 5));
  EXPECT_EQ(Bytes(), "Cnt=1\r\nslot\r\n");
  CloseTextFile(other);
}

}  // namespace

#endif  // !_WIN32
