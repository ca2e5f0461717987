// A ring file as the input makes it, looked at by a reader, then replaced
// by a second file (the log as a writer or an editor left it later) and
// looked at again; the reader may resume from a position the input gives.
// Whatever the files and the position hold, a look returns a count or one
// of the reader's error numbers, hands out records that lie in memory it
// owns, never more records than the file has slots, and never costs more
// than the file holds (a header claiming 4294967295 slots on a file of two
// would run out the time and the memory limits).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "rimla_reader.h"

namespace {

std::string g_dir, g_path;

void RemoveScratch() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

void WriteAll(const std::string& bytes) {
  {
    std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A log at rest, written an hour ago: a look at a log written a moment
  // ago watches the slot the writer takes next for a while first.
  const timespec past = {time(nullptr) - 3600, 0};
  const timespec times[2] = {past, past};
  utimensat(AT_FDCWD, g_path.c_str(), times, 0);
}

std::uint32_t Word(rimla_fuzz::Input& in) {
  std::uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(in.Byte()) << (8 * i);
  return w;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "reader_fuzz: %s\n", what);
    std::abort();
  }
}

volatile std::uint64_t g_sink;

void LookAndCheck(RimlaReader* reader, int flags, std::size_t fileSize) {
  const int count = RimlaReader_Look(reader, flags);
  Check(count >= 0 || count == -RIMLA_READER_ERR_HEADER || count == -RIMLA_READER_ERR_OPEN ||
            count == -RIMLA_READER_ERR_NOMEM,
        "a look returned an unknown error");
  if (count < 0) return;
  // Every record takes a slot of at least 81 bytes after the header line.
  Check(static_cast<std::size_t>(count) <= fileSize / 81, "more records than the file has slots");
  Check(RimlaReader_Pending(reader) <= fileSize / 81, "more slots pending than the file holds");
  for (int i = 0; i < count; ++i) {
    const RimlaRecord* r = RimlaReader_Record(reader, static_cast<std::size_t>(i));
    Check(r != nullptr && r->text != nullptr, "a record without text");
    Check(r->slots >= 1 && r->slots <= 16 && r->length <= 16u * 254u, "a record out of bounds");
    Check(r->stampLength == 0 || r->stampLength == 15, "a stamp of another length");
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < r->length; ++k) sum += static_cast<unsigned char>(r->text[k]);
    g_sink = sum;
  }
  Check(RimlaReader_Record(reader, static_cast<std::size_t>(count)) == nullptr, "a record past the count");
  RimlaLoss loss;
  RimlaReader_Loss(reader, &loss);
  Check(loss.cause >= RIMLA_LOSS_NONE && loss.cause <= RIMLA_LOSS_RESET, "an unknown loss");
  std::uint32_t time, len, max, cnt;
  Check(RimlaReader_Settings(reader, &time, &len, &max, &cnt) == 0, "no settings");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/rimla-reader-fuzz-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  g_dir = dir;
  g_path = g_dir + "/ring.log";
  std::atexit(RemoveScratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rimla_fuzz::Input in(data, size);
  const std::uint8_t mode = in.Byte();
  RimlaPosition position;
  position.len = Word(in);
  position.max = Word(in);
  position.lastSlot = Word(in);
  position.slots = Word(in);
  position.hash = Word(in) | static_cast<std::uint64_t>(Word(in)) << 32;
  const std::size_t split = in.Byte() | static_cast<std::size_t>(in.Byte()) << 8;
  const std::string rest = in.Rest();
  const std::string first = rest.substr(0, split < rest.size() ? split : rest.size());
  const std::string second = split < rest.size() ? rest.substr(split) : std::string();

  WriteAll(first);
  int error = 0;
  RimlaReader* reader = RimlaReader_Open(g_path.c_str(), &error);
  Check(reader != nullptr, "no reader");
  if ((mode & 1) != 0) {
    const int resumed = RimlaReader_Resume(reader, &position);
    Check(resumed == 0 || resumed == -RIMLA_READER_ERR_ARG, "a resume returned an unknown error");
  }
  LookAndCheck(reader, (mode >> 1) & 3, first.size());
  if (!second.empty()) {
    WriteAll(second);
    LookAndCheck(reader, (mode >> 3) & 3, second.size());
    LookAndCheck(reader, (mode >> 5) & 3, second.size());
  }
  RimlaReader_Close(reader);
  return 0;
}
