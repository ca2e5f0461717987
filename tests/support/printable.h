// Bytes of a test text as a reader can see them in a failure message: ASCII
// as it is, every other byte as \xNN.
#ifndef RIMLA_TESTS_PRINTABLE_H
#define RIMLA_TESTS_PRINTABLE_H

#include <cstdio>
#include <string>

inline std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

#endif  // RIMLA_TESTS_PRINTABLE_H
