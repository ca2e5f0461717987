// Any first line, then a text record and a hex dump.  The file starts as the
// input (its first line is the header; whatever follows stands in for older
// slots).  Whatever the header says, the writers return 0 or -1 with one of
// their error numbers, and every byte the text record changes lies in a
// whole line of one slot width (79 to 254 characters and CR LF) at a slot's
// offset: the header line or a record slot.  A file size limit keeps far-away slots
// (a huge Cnt) from growing a huge file; they then fail like a full disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "rimla.h"

namespace {

int g_id = 0;
std::string g_path;
constexpr std::size_t kSizeLimit = 256 * 1024;

std::string ReadAll() {
  std::ifstream in(g_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& bytes) {
  std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool WholeLineAt(const std::string& file, std::size_t offset, std::size_t len) {
  if (offset + len + 2 > file.size()) return false;
  if (file[offset + len] != '\r' || file[offset + len + 1] != '\n') return false;
  // A carriage return may stand in a slot (a header may choose it as the
  // substitute for newlines); only CR LF ends a line.
  for (std::size_t i = offset; i < offset + len; ++i)
    if (file[i] == '\n' || file[i] == '\0') return false;
  return true;
}

// Whether, for one slot width, every changed byte lies in a whole line at a
// slot's offset.  A recreated file (shorter than before) must be whole
// lines from its start.
bool ChangesFitWidth(const std::string& before, const std::string& after, std::size_t len) {
  const std::size_t width = len + 2;
  if (after.size() < before.size()) {
    if (after.size() % width != 0) return false;
    for (std::size_t at = 0; at < after.size(); at += width)
      if (!WholeLineAt(after, at, len)) return false;
    return true;
  }
  std::size_t checked = SIZE_MAX;  // the slot last found whole
  for (std::size_t i = 0; i < after.size(); ++i) {
    const char was = i < before.size() ? before[i] : '\0';
    if (after[i] == was && i < before.size()) continue;
    if (i >= before.size() && after[i] == '\0') continue;  // a gap read back
    const std::size_t slot = i / width;
    if (slot == checked) continue;
    // A slot cut off by the size limit: the write failed, and the header
    // does not count it.
    if (after.size() == kSizeLimit && (slot + 1) * width > kSizeLimit) continue;
    if (!WholeLineAt(after, slot * width, len)) return false;
    checked = slot;
  }
  return true;
}


// Weaker, for a hex dump: each of its lines is a record of its own that
// reads the header again, and a header line longer than its slot width
// that could not be stored (its text no longer fits) may read differently
// once a slot overlaps it.  So each changed byte lies in some whole line at
// a slot's offset, of whatever width.
bool ChangesFitSomeWidths(const std::string& before, const std::string& after) {
  for (std::size_t len = 79; len <= 254; ++len)
    if (after.size() < before.size() && ChangesFitWidth(before, after, len)) return true;
  if (after.size() < before.size()) return false;
  for (std::size_t i = 0; i < after.size();) {
    const char was = i < before.size() ? before[i] : '\0';
    if (after[i] == was) {
      ++i;
      continue;
    }
    std::size_t next = 0;
    for (std::size_t len = 79; len <= 254 && next == 0; ++len) {
      const std::size_t width = len + 2, slot = i / width;
      if (WholeLineAt(after, slot * width, len) ||
          (after.size() == kSizeLimit && (slot + 1) * width > kSizeLimit))
        next = (slot + 1) * width;
    }
    if (next == 0) return false;
    i = next;
  }
  return true;
}

bool ChangesFitOneWidth(const std::string& before, const std::string& after) {
  for (std::size_t len = 79; len <= 254; ++len)
    if (ChangesFitWidth(before, after, len)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/rimla-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_path = std::string(dir) + "/fuzz.log.txt";
  WriteAll("");
  g_id = RIMLA_GetID();
  if (RIMLA_Init(g_id, g_path.c_str(), 0) != 0) std::abort();
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = kSizeLimit;
  setrlimit(RLIMIT_FSIZE, &limit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2048) return 0;
  const std::string before(reinterpret_cast<const char*>(data), size);
  WriteAll(before);
  // The last byte, which seldom lies in the header line, picks the page.
  rimla::platform::SetCodePage(rimla_fuzz::CodePageOf(size != 0 ? data[size - 1] : 0));
  unsigned char block[40];
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 7 + size);

  const int text = RIMLA_WriteVB(g_id, "fuzzed header \xE6\x9D\xB1\xF0\x9F\x98\x80\nline two");
  FUZZ_CHECK(text == 0 || text == -1);
  const std::string middle = ReadAll();
  if (middle != before) FUZZ_CHECK(ChangesFitOneWidth(before, middle));

  const int dump = RIMLA_WriteHexVB(g_id, block, static_cast<unsigned>(size % sizeof block), "dump");
  FUZZ_CHECK(dump == 0 || dump == -1);
  const std::string after = ReadAll();
  // A double quote in the header escapes the character behind it, so a
  // header stored with a quote for CR reads back otherwise (its Len item
  // swallowed): the dump's later lines may then take another width and
  // overlap the earlier ones.  Only a header that holds a quote can lead
  // there; the layout is checked for every other one.
  const bool quoted = middle.substr(0, middle.find('\n')).find('"') != std::string::npos;
  if (after != middle && !quoted) FUZZ_CHECK(ChangesFitSomeWidths(middle, after));

  const int error = RIMLA_GetErrorNo(g_id);
  FUZZ_CHECK(error == 0 || error == 4207 || error == 4210 || error == 4211);
  return 0;
}
