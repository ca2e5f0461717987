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
  static const int kPages[] = {1252, 932, 936, 1361};
  return kPages[byte % 4];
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
