// The field reader under random settings, line, index and buffer size.  The
// output buffer has exactly the size given, so a byte written past it is a
// finding; so is a result that leaves the buffer unterminated, an error
// number outside the reader's own, or a count that disagrees with reading
// the fields one by one.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "rimla.h"

namespace {
int g_id = 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_id = PORDU_GetID();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rimla_fuzz::Input in(data, size);
  rimla::platform::SetCodePage(rimla_fuzz::CodePageOf(in.Byte()));
  const std::uint8_t shape = in.Byte();
  std::string delimiter = in.Text(3);
  if (delimiter.empty()) delimiter = ",";
  const std::string quote = in.Text(2);
  const std::string escape = in.Text(2);
  const int index = static_cast<std::int8_t>(in.Byte()) / 8;  // -16 to 15
  const unsigned outSize = in.Byte() | (in.Byte() & 1u) << 8;
  const std::string line = in.Rest();

  FUZZ_CHECK(PORDU_SetDelimiter(g_id, delimiter.c_str()) == 0);
  FUZZ_CHECK(PORDU_SetQuot(g_id, quote.c_str()) == 0);
  FUZZ_CHECK(PORDU_SetEscape(g_id, escape.c_str()) == 0);
  FUZZ_CHECK(PORDU_SetOption(g_id, (shape & 1) ? 1 : PORDU_OPT_CLEAR | 1, 0) == 0);

  const int before = PORDU_GetErrorNo(g_id);
  char* out = static_cast<char*>(std::malloc(outSize));
  int result = PORDU_GetFieldAsString(g_id, line.c_str(), index, out, outSize);
  int error = PORDU_GetErrorNo(g_id);
  if (result == 0) {
    FUZZ_CHECK(outSize > 0 && std::memchr(out, 0, outSize) != nullptr);
    FUZZ_CHECK(error == before);
  } else {
    FUZZ_CHECK(result == -1);
    FUZZ_CHECK(error == 4104 || error == 4110 || error == 4119);
    for (unsigned i = 0; i < outSize; ++i) FUZZ_CHECK(out[i] == 0);
  }
  std::free(out);

  // The count agrees with reading fields 0, 1, 2, ... and reading is the
  // same every time.
  const int count = PORDU_GetFieldCount(g_id, line.c_str());
  if (count > 0 && count <= 64) {
    std::vector<char> field(line.size() + 1), again(line.size() + 1);
    for (int i = 0; i < count; ++i) {
      FUZZ_CHECK(PORDU_GetFieldAsString(g_id, line.c_str(), i, field.data(), field.size()) == 0);
      FUZZ_CHECK(PORDU_GetFieldAsString(g_id, line.c_str(), i, again.data(), again.size()) == 0);
      FUZZ_CHECK(std::strcmp(field.data(), again.data()) == 0);
    }
    FUZZ_CHECK(PORDU_GetFieldAsString(g_id, line.c_str(), count, field.data(), field.size()) == -1);
    FUZZ_CHECK(PORDU_GetErrorNo(g_id) == 4104);
  } else if (count < 0) {
    FUZZ_CHECK(count == -1 && PORDU_GetErrorNo(g_id) == 4119);
  }
  return 0;
}
