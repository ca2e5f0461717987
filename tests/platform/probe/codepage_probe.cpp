// Prints the code page the platform layer took at load and its lead bytes
// ("932 0000...1110..."), for the tests that start it under various
// environments.
#include <cstdio>

#include "platform/platform.h"

int main() {
  // Linked from the static library, the backend (whose load-time step takes
  // the code page) is only pulled in when something of it is used.
  char host[4096];
  rimla::platform::HostPath(host, sizeof host);
  std::printf("%d ", rimla::platform::CodePage());
  for (int b = 0; b < 256; ++b)
    std::putchar(rimla::platform::IsLeadByte(static_cast<unsigned char>(b)) ? '1' : '0');
  std::putchar('\n');
  return 0;
}
