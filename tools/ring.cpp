// ring.cpp -- slots of a log file, in the order they were written.
#include "ring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os.h"

namespace rimla_tool {

LogView::~LogView() {
  if (file != nullptr) std::fclose(file);
}

int OpenLogView(const std::string& path, const HeaderParser& parser, LogView* view) {
  view->path = path;
  return RefreshLogView(parser, view);
}

int RefreshLogView(const HeaderParser& parser, LogView* view) {
  if (view->file != nullptr) std::fclose(view->file);
  view->file = std::fopen(view->path.c_str(), "rb");
  if (view->file == nullptr) return 4211;
  std::string line;
  if (!ReadFirstLine(view->file, &line)) return 4211;
  view->size = os::FileSize(view->file);
  return parser.Parse(line.c_str(), &view->settings);
}

std::string WhyNotOpen(const std::string& path, bool forUpdate) {
  // Checked in this order so that one cause is named, the first a user
  // would have to fix.
  if (path.empty()) return "an empty path names no log file";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such log file; make it with 'rimla create'";
    return std::strerror(errno);
  }
  if (S_ISDIR(st.st_mode)) return "is a directory, not a log file";
  const int fd = open(path.c_str(), forUpdate ? O_RDWR : O_RDONLY);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS)
      return forUpdate ? "permission denied (it does not open for writing)"
                       : "permission denied (it does not open for reading)";
    return std::strerror(errno);
  }
  close(fd);
  return "";
}

bool ReadSlot(const LogView& view, std::uint32_t k, std::string* text) {
  const std::uint64_t width = view.settings.Len;
  const std::uint64_t offset = k * (width + 2);
  text->clear();
  if (offset >= view.size) return false;
  text->resize(width);
  if (std::fseek(view.file, static_cast<long>(offset), SEEK_SET) != 0) return false;
  std::size_t got = std::fread(text->data(), 1, width, view.file);
  text->resize(got);
  for (char c : *text)
    if (c != '\0') return true;
  return false;
}

namespace {

// The ring has Max slots; with Max 0 every record goes to slot 1.
std::uint32_t RingSize(const Settings& s) { return s.Max == 0 ? 1 : s.Max; }

// The slot the writer takes after slot k.
std::uint32_t NextSlot(const Settings& s, std::uint32_t k) { return k < s.Max ? k + 1 : 1; }

}  // namespace

namespace {

// Slots first..last that exist in the file; a ring of a billion slots is
// walked only as far as the file goes.
void AppendRange(std::vector<std::uint32_t>* out, std::uint64_t first, std::uint64_t last,
                 std::uint64_t existing) {
  if (last > existing) last = existing;
  for (std::uint64_t k = first; k <= last; ++k) out->push_back(static_cast<std::uint32_t>(k));
}

std::uint64_t ExistingSlots(const LogView& view) {
  const std::uint64_t width = view.settings.Len + 2ULL;
  return view.size <= width ? 0 : (view.size - 1) / width;
}

}  // namespace

std::vector<std::uint32_t> RingOrder(const LogView& view) {
  const Settings& s = view.settings;
  const std::uint64_t n = RingSize(s);
  const std::uint64_t start = NextSlot(s, s.Cnt);
  std::vector<std::uint32_t> order;
  AppendRange(&order, start, n, ExistingSlots(view));
  AppendRange(&order, 1, start - 1, ExistingSlots(view));
  return order;
}

std::vector<std::uint32_t> RingSpan(const LogView& view, std::uint32_t from, std::uint32_t to) {
  const Settings& s = view.settings;
  const std::uint64_t n = RingSize(s);
  std::vector<std::uint32_t> span;
  if (from == to || to > n) return span;
  const std::uint64_t first = NextSlot(s, from);
  if (first <= to) {
    AppendRange(&span, first, to, ExistingSlots(view));
  } else {
    AppendRange(&span, first, n, ExistingSlots(view));
    AppendRange(&span, 1, to, ExistingSlots(view));
  }
  return span;
}

void RecordJoiner::Add(std::uint32_t slot, const std::string& text) {
  const bool continuation = join_ && pending_ && text.size() >= kStampWidth &&
                            text.compare(0, kStampWidth, std::string(kStampWidth, ' ')) == 0;
  if (continuation) {
    text_ += text.substr(kStampWidth);
    return;
  }
  Flush();
  pending_ = true;
  slot_ = slot;
  text_ = text;
}

void RecordJoiner::Flush() {
  if (!pending_) return;
  std::size_t end = text_.find_last_not_of(' ');
  emit_(slot_, end == std::string::npos ? std::string() : text_.substr(0, end + 1));
  pending_ = false;
  text_.clear();
}

}  // namespace rimla_tool
