// A log ID keeps the header line it read or stored last, with its settings.
// Two logs take the same random run of header edits, changes of the header
// contexts and of the code page, and records; one keeps its header, the
// other reads every header in full.  After every step both files hold the
// same bytes and every result and error number is the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "csv/csv.h"
#include "log/log.h"
#include "platform/platform.h"
#include "rimla.h"
#include "support/printable.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file with its first line replaced by `header` (the rest kept).
void ReplaceHeader(const std::string& path, const std::string& header) {
  const std::string file = ReadAll(path);
  const std::size_t end = file.find('\n');
  WriteAll(path, header + "\r\n" + (end == std::string::npos ? "" : file.substr(end + 1)));
}

// A header as a person or another tool might leave it.
std::string RandomHeader(std::mt19937& random) {
  auto pick = [&](std::initializer_list<const char*> options) {
    return std::string(options.begin()[random() % options.size()]);
  };
  std::string items[] = {
      "StdO=0",
      "OverW=" + pick({"0", "1", "7"}),
      "Lvl=" + pick({"1", "3", "0", "-2", "2147483647"}),
      "Hex=" + pick({"0", "1"}),
      "Cut=" + pick({"0", "1"}),
      "CR=" + pick({"|", "#", ",", "=", "\"", " ", "", "\x81", "ab"}),
      "Len=" + pick({"79", "80", "100", "0", "300", "254"}),
      "Max=" + pick({"1000", "3", "1", "0", "-1"}),
      "Cnt=" + pick({"0", "1", "2", "999", "1000", "-1", "40"}),
      "Init=" + pick({"0", "0", "0", "1"}),
  };
  std::string header = pick({"Time=0", "time=0", "TIME=0"});
  for (std::string& item : items) {
    switch (random() % 12) {
      case 0: continue;  // left out: its default
      case 1: item[0] = static_cast<char>(std::tolower(item[0])); break;
      case 2: item += "  "; break;
      case 3: item = "\"" + item; break;
      case 4: item += ",x=1"; break;
      default: break;
    }
    header += "," + item;
  }
  if (random() % 8 == 0) header += std::string(random() % 120, ' ');
  if (random() % 10 == 0) header = "\xEF\xBB\xBF" + header;
  return header;
}

// A file with every time stamp ("%m/%d %H:%M:%S ") blotted out: a header
// edit may turn Time on, and the two logs' records of one step may fall
// into different seconds.
std::string WithoutStamps(std::string file) {
  static const char shape[] = "dd/dd dd:dd:dd ";
  for (std::size_t at = 0; at + 15 <= file.size(); ++at) {
    bool stamp = true;
    for (std::size_t k = 0; k < 15 && stamp; ++k)
      stamp = shape[k] == 'd' ? file[at + k] >= '0' && file[at + k] <= '9' : file[at + k] == shape[k];
    if (stamp) file.replace(at, 15, 15, '#');
  }
  return file;
}

// Where two files first differ (time stamps aside), and a little of each
// from there.
std::string FirstDifference(const std::string& file0, const std::string& file1) {
  const std::string a = WithoutStamps(file0);
  const std::string b = WithoutStamps(file1);
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  if (at == a.size() && at == b.size()) return "";
  return "at byte " + std::to_string(at) + ": " + Printable(a.substr(at, 40)) + " against " +
         Printable(b.substr(at, 40));
}

struct Outcome {
  int result;
  int logError;
  int itemError;
  int pairError;
  bool operator==(const Outcome&) const = default;
};

class HeaderMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const std::filesystem::path dir =
          std::filesystem::temp_directory_path() /
          ("rimla-memo-" + std::to_string(random()) + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(dir, error)) dir_ = dir.string();
    }
    ASSERT_FALSE(dir_.empty()) << "no temporary directory";
    for (int k = 0; k < 2; ++k) {
      path_[k] = dir_ + (k == 0 ? "/kept.log" : "/read.log");
      WriteAll(path_[k], "");
      id_[k] = RIMLA_GetID();
      ASSERT_GT(id_[k], 0);
      ASSERT_EQ(RIMLA_Init(id_[k], path_[k].c_str(), 0), 0);
    }
  }
  void TearDown() override {
    rimla::log::UseHeaderMemo(true);
    rimla::platform::SetCodePage(page_);
    for (int k = 0; k < 2; ++k) RIMLA_FreeID(id_[k]);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  int ItemId(int k) { return rimla::log::FindLogContext(id_[k], nullptr)->itemCsvId; }
  int PairId(int k) { return rimla::log::FindLogContext(id_[k], nullptr)->pairCsvId; }

  // Runs `write` on log k, with the kept header for log 0 only.
  template <typename Write>
  Outcome On(int k, Write write) {
    rimla::log::UseHeaderMemo(k == 0);
    Outcome o{};
    o.result = write(id_[k]);
    o.logError = RIMLA_GetErrorNo(id_[k]);
    o.itemError = PORDU_GetErrorNo(ItemId(k));
    o.pairError = PORDU_GetErrorNo(PairId(k));
    return o;
  }

  std::string dir_;
  std::string path_[2];
  int id_[2] = {};
  int page_ = rimla::platform::CodePage();
};

TEST_F(HeaderMemoTest, RecordsAsWithEveryHeaderReadInFull) {
  std::mt19937 random(1216);
  unsigned char block[40];
  for (unsigned i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 7);
  // Files stay small: no header here puts a slot far out.
  for (int step = 0; step < 3000; ++step) {
    const unsigned what = random() % 20;
    std::string did;
    if (what < 3) {
      const std::string header = RandomHeader(random);
      did = "edit " + Printable(header);
      for (int k = 0; k < 2; ++k) ReplaceHeader(path_[k], header);
    } else if (what == 3) {
      // Another writer moved Cnt on, or a tool wrote the header back.
      const std::string file = ReadAll(path_[0]);
      const std::size_t at = file.find("Cnt=");
      if (at != std::string::npos && at + 4 < file.size()) {
        std::string changed = file;
        changed[at + 4] = changed[at + 4] == '1' ? '2' : '1';
        did = "Cnt digit";
        for (int k = 0; k < 2; ++k) WriteAll(path_[k], changed);
      }
    } else if (what == 4) {
      const char* quote = random() % 3 == 0 ? "'" : "";
      const char* delimiter = random() % 4 == 0 ? ";" : ",";
      const int merge = random() % 4 == 0 ? 1 : static_cast<int>(0x80000001u);
      did = std::string("item context ") + quote + delimiter;
      for (int k = 0; k < 2; ++k) {
        PORDU_SetQuot(ItemId(k), quote);
        PORDU_SetDelimiter(ItemId(k), delimiter);
        PORDU_SetOption(ItemId(k), merge, 0);
      }
    } else if (what == 5) {
      const int page = random() % 3 == 0 ? 932 : random() % 2 ? 65001 : 1252;
      did = "page " + std::to_string(page);
      rimla::platform::SetCodePage(page);
    } else if (what == 6) {
      did = "a context made and freed";
      PORDU_FreeID(PORDU_GetID());
    } else if (what == 8) {
      // A host's read through a header context leaves its own error number.
      did = "a failed read on the item context";
      char out[1];
      for (int k = 0; k < 2; ++k) PORDU_GetFieldAsString(ItemId(k), "abc", 0, out, 0);
    } else if (what == 7) {
      did = "dump";
      const unsigned length = random() % sizeof block;
      const Outcome kept = On(0, [&](int id) { return RIMLA_WriteHexVB(id, block, length, "dump"); });
      const Outcome read = On(1, [&](int id) { return RIMLA_WriteHexVB(id, block, length, "dump"); });
      ASSERT_EQ(kept, read) << "step " << step << ": " << did;
    } else {
      const std::string text = "record " + std::to_string(step) + std::string(random() % 200, 'x');
      const int level = 1 + static_cast<int>(random() % 3);
      did = "record at level " + std::to_string(level);
      auto write = [&](int id) {
        return level == 1 ? RIMLA_WriteVB(id, text.c_str())
               : level == 2 ? RIMLA_WriteVB2(id, text.c_str())
                            : RIMLA_WriteVB3(id, text.c_str());
      };
      const Outcome kept = On(0, write);
      const Outcome read = On(1, write);
      ASSERT_EQ(kept, read) << "step " << step << ": " << did;
    }
    ASSERT_EQ(FirstDifference(ReadAll(path_[0]), ReadAll(path_[1])), "") << "step " << step << ": " << did;
  }
}

// The header text fills the slot to its last character while Cnt has one
// digit: the record that gives Cnt its second digit cannot store its header.
TEST_F(HeaderMemoTest, AHeaderThatOutgrowsItsSlotWhenCntGainsADigit) {
  const std::string header =
      "Time=0,StdO=0,OverW=1,Lvl=1111111,Hex=1,Cut=0,CR=|,Len=79,Max=1000,Cnt=7,Init=0";
  ASSERT_EQ(header.size(), 79u);
  for (int k = 0; k < 2; ++k) ReplaceHeader(path_[k], header);
  for (int record = 0; record < 4; ++record) {
    auto write = [&](int id) { return RIMLA_WriteVB(id, "a record"); };
    const Outcome kept = On(0, write);
    const Outcome read = On(1, write);
    EXPECT_EQ(kept, read) << "record " << record;
    EXPECT_EQ(kept.result, record < 2 ? 0 : -1) << "record " << record;
    EXPECT_EQ(FirstDifference(ReadAll(path_[0]), ReadAll(path_[1])), "") << "record " << record;
  }
}

}  // namespace
