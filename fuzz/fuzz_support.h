// fuzz_support.h -- what the fuzz targets share: a reader of the input, the
// code pages they switch between, and a check that stops at a finding.
#ifndef RIMLA_FUZZ_SUPPORT_H
#define RIMLA_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace rimla_fuzz {

// Takes bytes from the front of the input; past its end every byte is 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A text of at most `max` bytes without a zero byte.
  std::string Text(std::size_t max) {
    std::size_t length = Byte() % (max + 1);
    std::string text;
    while (text.size() < length && at_ < size_) {
      char c = static_cast<char>(Byte());
      if (c != '\0') text += c;
    }
    return text;
  }
  // Everything left.
  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return rest;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

inline int CodePageOf(std::uint8_t byte) {
  static const int kPages[] = {1252, 932, 936, 1361, 65001};
  return kPages[byte % 5];
}

// Whether `text` is well-formed UTF-8, decoded code point by code point
// (shortest forms only, no surrogates, nothing above U+10FFFF).
inline bool WellFormedUtf8(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > length) return false;
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    static const std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if ((n > 1 && cp < kShortest[n]) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n;
  }
  return true;
}

}  // namespace rimla_fuzz

// A property that does not hold is a finding: say which, and stop.
#define FUZZ_CHECK(condition)                                                   \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #condition,       \
                   __FILE__, __LINE__);                                         \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

#endif  // RIMLA_FUZZ_SUPPORT_H
