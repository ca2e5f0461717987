// Prints the code page the platform layer took at load and its lead bytes
// ("932 0000...1110..."), for the tests that start it under various
// environments.  It uses nothing of the backend on purpose: linked from the
// static library, the load-time step must still run.
#include <cstdio>

#include "platform/platform.h"

int main() {
  std::printf("%d ", rimla::platform::CodePage());
  for (int b = 0; b < 256; ++b)
    std::putchar(rimla::platform::IsLeadByte(static_cast<unsigned char>(b)) ? '1' : '0');
  std::putchar('\n');
  return 0;
}
