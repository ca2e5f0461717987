// rimla_bench.cpp -- what a record costs against the floor of its file
// format, and what the codec costs against a plain split and libcsv.
//
// Absolute times on shared machines drift from run to run, so every target
// is a ratio of two cases measured in the same run, repetitions interleaved
// at random, medians compared.  The floor is the least any writer of this
// format can do per record: open, read the header, write the slot, rewrite
// the header, close.  It runs here on the same filesystem as the library.
//
// The program runs the log cases itself and starts itself again once per
// code page for the codec cases (RIMLA_CODEPAGE is read at load), reading
// the children's medians back through a pipe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <csv.h>  // libcsv, the peer of the codec cases

#include "csv/csv.h"
#include "platform/platform.h"
#include "rimla.h"

namespace {

namespace plat = rimla::platform;

constexpr int kRepetitions = 9;
constexpr double kMinTime = 0.05;  // seconds per repetition

// The default header: Len 79, so a slot line is 81 bytes with CR LF.
constexpr unsigned kLen = 79;
constexpr unsigned kSlotBytes = kLen + 2;
constexpr unsigned kMax = 1000;

std::string g_dir;  // temp dir of every log and floor file of this run
std::string g_rawPath;  // where the raw figures go (--rimla-raw=FILE); empty: standard error
std::vector<std::string> g_files;

std::string NewEmptyFile(const char* name) {
  std::string path = g_dir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  close(fd);
  g_files.push_back(path);
  return path;
}

// A log ID bound to a fresh file, which receives the default header.
int NewLog(const char* name, int lock, std::string* pathOut = nullptr) {
  std::string path = NewEmptyFile(name);
  int id = RIMLA_GetID();
  if (id < 0 || RIMLA_Init(id, path.c_str(), lock) != 0) {
    std::fprintf(stderr, "cannot set up log %s\n", path.c_str());
    std::exit(2);
  }
  if (pathOut != nullptr) *pathOut = path;
  return id;
}

// ---- the floor ---------------------------------------------------------------

// One record of `slots` slots by raw system calls on a file that holds the
// default header: open, pread 256 bytes, a trivial parse of Cnt, then per
// slot a pwrite of the slot and of the header, close.
bool FloorRecord(const char* path, int slots, const char* slotLine) {
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  char head[256];
  ssize_t got = pread(fd, head, sizeof head, 0);
  if (got <= 0) {
    close(fd);
    return false;
  }
  const char* at = static_cast<const char*>(memmem(head, static_cast<size_t>(got), ",Cnt=", 5));
  if (at == nullptr) {
    close(fd);
    return false;
  }
  const std::size_t prefix = static_cast<std::size_t>(at - head) + 5;
  unsigned cnt = 0;
  for (const char* p = at + 5; *p >= '0' && *p <= '9'; ++p) cnt = cnt * 10 + unsigned(*p - '0');
  bool ok = true;
  for (int s = 0; s < slots; ++s) {
    if (cnt >= kMax) cnt = 0;
    ++cnt;
    ok &= pwrite(fd, slotLine, kSlotBytes, off_t(cnt) * kSlotBytes) == kSlotBytes;
    char header[kSlotBytes];
    std::memcpy(header, head, prefix);
    char digits[12];
    int n = 0;
    for (unsigned v = cnt; v != 0 || n == 0; v /= 10) digits[n++] = char('0' + v % 10);
    std::size_t k = prefix;
    while (n > 0) header[k++] = digits[--n];
    std::memcpy(header + k, ",Init=0", 7);
    k += 7;
    std::memset(header + k, ' ', kLen - k);
    header[kLen] = '\r';
    header[kLen + 1] = '\n';
    ok &= pwrite(fd, header, kSlotBytes, 0) == kSlotBytes;
  }
  close(fd);
  return ok;
}

std::string g_floorPath;
char g_slotLine[kSlotBytes];

void BM_Floor(benchmark::State& state, int slots, int records) {
  for (auto _ : state)
    for (int r = 0; r < records; ++r)
      if (!FloorRecord(g_floorPath.c_str(), slots, g_slotLine)) state.SkipWithError("floor failed");
}

// The peer: the file stays open; a record is one write and one flush.
FILE* g_peer = nullptr;

void BM_Peer(benchmark::State& state) {
  for (auto _ : state) {
    std::fwrite(g_slotLine, 1, kSlotBytes, g_peer);
    if (std::fflush(g_peer) != 0) state.SkipWithError("peer failed");
  }
  std::rewind(g_peer);
}

// ---- the library's records ---------------------------------------------------

constexpr char kShort[] = "a record of one slot from the benchmark";
constexpr char kThreeSlots[] =
    "a record of three slots: one hundred and fifty characters of message "
    "text, stamped, so that the writer continues it twice with the indent..";
static_assert(sizeof kThreeSlots - 1 > 2 * (kLen - 15) && sizeof kThreeSlots - 1 <= 3 * (kLen - 15));

int g_logPlain, g_logLocked, g_logFormat, g_logThree, g_logHex;
unsigned char g_block[256];

void BM_WriteVB(benchmark::State& state, const int* id, const char* text) {
  for (auto _ : state)
    if (RIMLA_WriteVB(*id, text) != 0) state.SkipWithError("RIMLA_WriteVB failed");
}

// ---- the same work under code page 65001 and under 1252 -----------------------
//
// The code page is the process's, installed at load; here it is installed
// for one repetition at a time and put back afterwards, so that the two
// pages take turns in one run on the same texts.

int g_logUtf8;
int g_utf8CsvId;
char g_utf8Line[256];
constexpr char kUtf8Short[] = "Grüße aus 東京 😀: a record of one slot";

class PageFor {
 public:
  explicit PageFor(int page) : loaded_(plat::CodePage()) { plat::SetCodePage(page); }
  ~PageFor() { plat::SetCodePage(loaded_); }

 private:
  int loaded_;
};

void BM_WriteVBUnder(benchmark::State& state, int page) {
  PageFor use(page);
  for (auto _ : state)
    if (RIMLA_WriteVB(g_logUtf8, kUtf8Short) != 0) state.SkipWithError("RIMLA_WriteVB failed");
}

void BM_GetFieldUnder(benchmark::State& state, int page) {
  PageFor use(page);
  char out[32];
  for (auto _ : state) {
    if (PORDU_GetFieldAsString(g_utf8CsvId, g_utf8Line, 31, out, sizeof out) != 0)
      state.SkipWithError("PORDU_GetFieldAsString failed");
    benchmark::DoNotOptimize(out);
  }
  if (std::strcmp(out, "東31") != 0) state.SkipWithError("wrong field");
}

void SetUpPageCases() {
  g_logUtf8 = NewLog("utf8.log", 0);
  g_utf8CsvId = PORDU_GetID();
  std::string line;
  for (int i = 0; i < 32; ++i) {
    char f[16];
    std::snprintf(f, sizeof f, "東%02d", i);
    line += i ? "," : "";
    line += f;
  }
  std::snprintf(g_utf8Line, sizeof g_utf8Line, "%s", line.c_str());
}

void BM_WriteFormat(benchmark::State& state) {
  int i = 0;
  for (auto _ : state)
    if (RIMLA_Write(g_logFormat, "record %d of %s", ++i, "the benchmark") != 0)
      state.SkipWithError("RIMLA_Write failed");
}

void BM_WriteHex(benchmark::State& state) {
  for (auto _ : state)
    if (RIMLA_WriteHexVB(g_logHex, g_block, sizeof g_block, "a dump of 256 bytes") != 0)
      state.SkipWithError("RIMLA_WriteHexVB failed");
}

// ---- several processes on one log ----------------------------------------------

int g_logShared;
constexpr int kRecordsPerProcess = 1000;

// `processes` children each write kRecordsPerProcess records to one locked
// log; the clock runs from the moment all are released until the last ends.
void BM_Processes(benchmark::State& state, int processes) {
  for (auto _ : state) {
    int go[2];
    if (pipe(go) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    std::vector<pid_t> children;
    for (int c = 0; c < processes; ++c) {
      pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char byte;
        while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        int failed = 0;
        for (int r = 0; r < kRecordsPerProcess; ++r) failed |= RIMLA_WriteVB(g_logShared, kShort);
        _exit(failed != 0 ? 1 : 0);
      }
      if (pid > 0) children.push_back(pid);
    }
    close(go[0]);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    close(go[1]);  // releases every child at once
    bool ok = children.size() == static_cast<std::size_t>(processes);
    for (pid_t pid : children) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (!ok) state.SkipWithError("a writer process failed");
    state.SetIterationTime(double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9);
  }
}

// ---- codec calls of many callers at once -----------------------------------------
//
// Each caller, a thread or a process, makes a context of its own and reads
// field 16 of a 32-field plain line in a loop; the figure is the calls a
// second of all callers together.  Timed by hand, outside Google Benchmark:
// its loop runs one thread, and not across processes.

constexpr int kScaleCallers = 8;
constexpr double kScaleSeconds = 0.25;
constexpr int kScaleRounds = 5;
char g_scaleLine[256];

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Calls made by one caller in `seconds` from now, or -1 on a failed call.
long CallsFor(double seconds) {
  const int id = PORDU_GetID();
  if (id <= 0) return -1;
  char out[32];
  long calls = 0;
  const double end = Now() + seconds;
  do {
    for (int i = 0; i < 256; ++i)
      if (PORDU_GetFieldAsString(id, g_scaleLine, 16, out, sizeof out) != 0) return -1;
    calls += 256;
  } while (Now() < end);
  PORDU_FreeID(id);
  return calls;
}

// Calls a second of `callers` threads of this process.
double ThreadRate(int callers) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<long> calls(callers, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      calls[t] = CallsFor(kScaleSeconds);
    });
  while (ready.load() < callers) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  long total = 0;
  for (long c : calls) {
    if (c < 0) return 0;
    total += c;
  }
  return double(total) / kScaleSeconds;
}

// Calls a second of `callers` processes, each forked from this one.
double ProcessRate(int callers) {
  int go[2], results[2];
  if (pipe(go) != 0) return 0;
  if (pipe(results) != 0) {
    close(go[0]);
    close(go[1]);
    return 0;
  }
  std::vector<pid_t> children;
  for (int c = 0; c < callers; ++c) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      close(results[0]);
      char byte;
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      const long calls = CallsFor(kScaleSeconds);
      _exit(write(results[1], &calls, sizeof calls) == sizeof calls ? 0 : 1);
    }
    if (pid > 0) children.push_back(pid);
  }
  close(go[0]);
  close(results[1]);
  close(go[1]);  // every child starts at once
  long total = 0;
  bool ok = children.size() == static_cast<std::size_t>(callers);
  for (std::size_t c = 0; c < children.size(); ++c) {
    long calls = -1;
    ok &= read(results[0], &calls, sizeof calls) == sizeof calls && calls >= 0;
    total += calls;
  }
  close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ok &= WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok ? double(total) / kScaleSeconds : 0;
}

struct Scaling {
  double threads1, threads8, processes1, processes8;  // calls a second, medians
  double threadRatio, processRatio;                   // medians of each round's ratio
  long cores;
  double loadBefore;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Scaling MeasureScaling() {
  Scaling s{};
  s.cores = sysconf(_SC_NPROCESSORS_ONLN);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) s.loadBefore = load[0];
  std::string line;
  for (int i = 0; i < 32; ++i) line += (i ? ",f" : "f") + std::to_string(100 + i).substr(1);
  std::snprintf(g_scaleLine, sizeof g_scaleLine, "%s", line.c_str());
  std::vector<double> t1, t8, p1, p8, tr, pr;
  for (int round = 0; round < kScaleRounds; ++round) {
    // In turns, so that a change of the machine's load meets every case.
    t1.push_back(ThreadRate(1));
    t8.push_back(ThreadRate(kScaleCallers));
    p1.push_back(ProcessRate(1));
    p8.push_back(ProcessRate(kScaleCallers));
    tr.push_back(t1.back() > 0 ? t8.back() / t1.back() : 0);
    pr.push_back(p1.back() > 0 ? p8.back() / p1.back() : 0);
  }
  s.threads1 = Median(t1);
  s.threads8 = Median(t8);
  s.processes1 = Median(p1);
  s.processes8 = Median(p8);
  s.threadRatio = Median(tr);
  s.processRatio = Median(pr);
  return s;
}

// ---- the named lock and the CSV look-up -----------------------------------------

plat::NamedLock* g_lock = nullptr;
int g_tenthCsvId = 0;

void BM_Lock(benchmark::State& state) {
  for (auto _ : state) {
    plat::WaitNamedLock(g_lock);
    plat::ReleaseNamedLock(g_lock);
  }
}

void BM_FindCsvContext(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rimla::csv::FindCsvContext(g_tenthCsvId, nullptr));
}

// ---- the codec against a plain split and against libcsv -----------------------
//
// Two lines of 32 fields: plain (f00,f01,...) and quoted ("f00","f01",...).
// The floor of a read is memchr splitting the line up to the field and
// copying it out (the quoted floor strips the quotes); of a count, memchr
// counting the delimiters; of reading every field by number, one split of
// the whole line.  The peer of a build is libcsv's csv_write, which quotes
// every field as the default settings do, so both build the same bytes.

int g_csvId = 0;
char g_line[256];
char g_quotedLine[256];
std::vector<std::string> g_fields;        // f00 ... f31
std::vector<std::string> g_quoteFields;   // q"00 ... q"31: every one needs an escape
constexpr int kFields = 32;

void MakeFields() {
  std::string line, quoted;
  for (int i = 0; i < kFields; ++i) {
    char f[8], q[8];
    std::snprintf(f, sizeof f, "f%02d", i);
    std::snprintf(q, sizeof q, "q\"%02d", i);
    g_fields.push_back(f);
    g_quoteFields.push_back(q);
    line += i ? "," : "";
    line += f;
    quoted += i ? ",\"" : "\"";
    quoted += f;
    quoted += '"';
  }
  std::snprintf(g_line, sizeof g_line, "%s", line.c_str());
  std::snprintf(g_quotedLine, sizeof g_quotedLine, "%s", quoted.c_str());
}

const char* LineOf(bool quoted) { return quoted ? g_quotedLine : g_line; }

void BM_GetField(benchmark::State& state, bool quoted, int n) {
  char out[32];
  const char* line = LineOf(quoted);
  for (auto _ : state) {
    if (PORDU_GetFieldAsString(g_csvId, line, n, out, sizeof out) != 0)
      state.SkipWithError("PORDU_GetFieldAsString failed");
    benchmark::DoNotOptimize(out);
  }
  if (out != g_fields[n]) state.SkipWithError("wrong field");
}

// Field n found with memchr: skip n delimiters, copy up to the next.
inline std::size_t MemchrField(const char* line, const char* end, int n, bool quoted, char* out) {
  const char* p = line;
  for (int k = 0; k < n && p != nullptr; ++k) {
    p = static_cast<const char*>(std::memchr(p, ',', std::size_t(end - p)));
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return 0;
  const char* e = static_cast<const char*>(std::memchr(p, ',', std::size_t(end - p)));
  if (e == nullptr) e = end;
  if (quoted) ++p, --e;
  const std::size_t length = std::size_t(e - p);
  std::memcpy(out, p, length);
  out[length] = '\0';
  return length;
}

void BM_MemchrField(benchmark::State& state, bool quoted, int n) {
  char out[32];
  for (auto _ : state) {
    const char* line = LineOf(quoted);
    benchmark::DoNotOptimize(line);
    MemchrField(line, line + std::strlen(line), n, quoted, out);
    benchmark::DoNotOptimize(out);
  }
  if (out != g_fields[n]) state.SkipWithError("wrong field");
}

void BM_Count(benchmark::State& state, bool quoted) {
  int count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(count = PORDU_GetFieldCount(g_csvId, LineOf(quoted)));
  if (count != kFields) state.SkipWithError("wrong count");
}

void BM_MemchrCount(benchmark::State& state, bool quoted) {
  int count = 0;
  for (auto _ : state) {
    const char* line = LineOf(quoted);
    benchmark::DoNotOptimize(line);
    const char* end = line + std::strlen(line);
    count = 1;
    for (const char* p = line; (p = static_cast<const char*>(std::memchr(p, ',', std::size_t(end - p)))) != nullptr; ++p)
      ++count;
    benchmark::DoNotOptimize(count);
  }
  if (count != kFields) state.SkipWithError("wrong count");
}

// Every field by number, one call each, as a host walks a line.
void BM_ReadAll(benchmark::State& state, bool resume) {
  rimla::csv::UseResume(resume);
  char out[32];
  for (auto _ : state)
    for (int i = 0; i < kFields; ++i) {
      if (PORDU_GetFieldAsString(g_csvId, g_line, i, out, sizeof out) != 0)
        state.SkipWithError("PORDU_GetFieldAsString failed");
      benchmark::DoNotOptimize(out);
    }
  rimla::csv::UseResume(true);
  if (out != g_fields[kFields - 1]) state.SkipWithError("wrong field");
}

// One split of the whole line, every field copied out.
void BM_MemchrSplitAll(benchmark::State& state) {
  char out[32];
  for (auto _ : state) {
    const char* line = g_line;
    benchmark::DoNotOptimize(line);
    const char* end = line + std::strlen(line);
    for (const char* p = line;;) {
      const char* e = static_cast<const char*>(std::memchr(p, ',', std::size_t(end - p)));
      const char* stop = e != nullptr ? e : end;
      std::memcpy(out, p, std::size_t(stop - p));
      out[stop - p] = '\0';
      benchmark::DoNotOptimize(out);
      if (e == nullptr) break;
      p = e + 1;
    }
  }
  if (out != g_fields[kFields - 1]) state.SkipWithError("wrong field");
}

// libcsv reading the same line: field n taken from its callback.
struct LibcsvField {
  int k;
  int n;
  char out[32];
};

void BM_LibcsvField(benchmark::State& state, bool quoted, int n) {
  struct csv_parser parser;
  if (csv_init(&parser, 0) != 0) {
    state.SkipWithError("csv_init failed");
    return;
  }
  LibcsvField data{};
  auto field = [](void* text, std::size_t length, void* d) {
    LibcsvField* f = static_cast<LibcsvField*>(d);
    if (f->k++ == f->n && length < sizeof f->out) {
      std::memcpy(f->out, text, length);
      f->out[length] = '\0';
    }
  };
  for (auto _ : state) {
    const char* line = LineOf(quoted);
    benchmark::DoNotOptimize(line);
    data.k = 0;
    data.n = n;
    csv_parse(&parser, line, std::strlen(line), field, nullptr, &data);
    csv_fini(&parser, field, nullptr, &data);
    benchmark::DoNotOptimize(data.out);
  }
  csv_free(&parser);
  if (data.out != g_fields[n]) state.SkipWithError("wrong field");
}

const std::vector<std::string>& FieldsOf(bool quoted) { return quoted ? g_quoteFields : g_fields; }

// What every build must give: libcsv's line.
std::string LibcsvLine(bool quoted) {
  char line[512];
  std::size_t n = 0;
  for (int i = 0; i < kFields; ++i) {
    const std::string& f = FieldsOf(quoted)[i];
    if (i != 0) line[n++] = ',';
    n += csv_write(line + n, sizeof line - n - 1, f.data(), f.size());
  }
  line[n] = '\0';
  return line;
}

void BM_CreateLine(benchmark::State& state, bool quoted) {
  const std::vector<std::string>& fields = FieldsOf(quoted);
  char line[256];
  for (auto _ : state) {
    for (int i = 0; i < kFields; ++i)
      if (PORDU_CreateLine(g_csvId, i, fields[i].c_str(), line, sizeof line) != 0)
        state.SkipWithError("PORDU_CreateLine failed");
    benchmark::DoNotOptimize(line);
  }
  if (line != LibcsvLine(quoted)) state.SkipWithError("not libcsv's line");
}

// The build without the call's guard and the look-up: what the codec
// itself costs.
void BM_BuildLineInside(benchmark::State& state, bool quoted) {
  const std::vector<std::string>& fields = FieldsOf(quoted);
  rimla::csv::CsvContext* context = rimla::csv::FindCsvContext(g_csvId, nullptr);
  char line[256];
  for (auto _ : state) {
    for (int i = 0; i < kFields; ++i)
      if (rimla::csv::BuildLine(context, i, fields[i].c_str(), line, sizeof line) != 0)
        state.SkipWithError("BuildLine failed");
    benchmark::DoNotOptimize(line);
  }
  if (line != LibcsvLine(quoted)) state.SkipWithError("not libcsv's line");
}

void BM_CsvWrite(benchmark::State& state, bool quoted) {
  const std::vector<std::string>& fields = FieldsOf(quoted);
  char line[256];
  for (auto _ : state) {
    std::size_t n = 0;
    for (int i = 0; i < kFields; ++i) {
      const std::string& f = fields[i];
      const char* text = f.data();
      benchmark::DoNotOptimize(text);
      if (i != 0) line[n++] = ',';
      n += csv_write(line + n, sizeof line - n - 1, text, f.size());
    }
    line[n] = '\0';
    benchmark::DoNotOptimize(line);
  }
  if (line != LibcsvLine(quoted)) state.SkipWithError("csv_write gave another line");
}

// The same line by plain appends: each field quoted, commas between.
void BM_AppendLoop(benchmark::State& state) {
  char line[256];
  for (auto _ : state) {
    std::memset(line, 0, sizeof line);
    std::size_t n = 0;
    for (int i = 0; i < kFields; ++i) {
      const char* field = g_fields[i].c_str();
      benchmark::DoNotOptimize(field);
      const std::size_t length = std::strlen(field);
      if (i != 0) line[n++] = ',';
      line[n++] = '"';
      std::memcpy(line + n, field, length);
      n += length;
      line[n++] = '"';
    }
    line[n] = '\0';
    benchmark::DoNotOptimize(line);
  }
}

// What every exported codec call pays before it starts: its guard (a
// thread-local depth) and the look-up of its ID.  PORDU_GetErrorNo of a
// present ID is the two and one load: the fixed cost of a call.
void BM_ExportedCall(benchmark::State& state) {
  int error = 0;
  for (auto _ : state) benchmark::DoNotOptimize(error = PORDU_GetErrorNo(g_csvId));
  if (error != 0 && error != PORDU_ERR_NOFIELD) state.SkipWithError("PORDU_GetErrorNo failed");
}

void BM_QuickCallScope(benchmark::State& state) {
  for (auto _ : state) {
    plat::QuickCallScope call;
    benchmark::DoNotOptimize(call.Nested());
  }
}

// The guard of the calls that write files: the depth and two changes of
// the cancel state each way.
void BM_CallScope(benchmark::State& state) {
  for (auto _ : state) {
    plat::CallScope call;
    benchmark::DoNotOptimize(call.Nested());
  }
}

void BM_FindFirst(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rimla::csv::FindCsvContext(g_csvId, nullptr));
}

// ---- collecting medians ---------------------------------------------------------

// Google Benchmark's own figures go to `raw` (make bench: a file beside the
// build), so that the terminal shows the one table of ratios.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> medians;  // ns per iteration
  std::vector<std::string> errors;

  explicit Collector(std::ostream* raw) : ConsoleReporter(raw == &std::cerr ? OO_Defaults : OO_Tabular) {
    SetOutputStream(raw);
    SetErrorStream(raw);
  }

  // In place of the library's context, which would also say "Library was
  // built as DEBUG": Debian's libbenchmark is built without NDEBUG (its
  // checks kept), which this program cannot change and which costs nothing
  // inside the timed loops, all of them inline in this Release build.
  bool ReportContext(const Context& context) override {
    name_field_width_ = context.name_field_width;
    printed_header_ = false;
    prev_counters_.clear();
    const benchmark::CPUInfo& cpu = context.cpu_info;
    GetOutputStream() << context.executable_name << ": " << cpu.num_cpus << " CPUs at "
                      << cpu.cycles_per_second / 1e6 << " MHz"
                      << (cpu.scaling == benchmark::CPUInfo::ENABLED ? ", CPU scaling enabled" : "")
#ifndef NDEBUG
                      << "; this program was built without NDEBUG"
#endif
                      << "\n";
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) errors.push_back(run.run_name.function_name + ": " + run.error_message);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

benchmark::internal::Benchmark* Tune(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kNanosecond)->Repetitions(kRepetitions)->MinTime(kMinTime)
      ->ReportAggregatesOnly(true);
}

void RegisterLogCases() {
  Tune(benchmark::RegisterBenchmark("floor", BM_Floor, 1, 1));
  Tune(benchmark::RegisterBenchmark("floor3", BM_Floor, 3, 1));
  Tune(benchmark::RegisterBenchmark("floor19", BM_Floor, 1, 19));
  Tune(benchmark::RegisterBenchmark("peer", BM_Peer));
  Tune(benchmark::RegisterBenchmark("WriteVB", BM_WriteVB, &g_logPlain, kShort));
  Tune(benchmark::RegisterBenchmark("WriteVB_lock", BM_WriteVB, &g_logLocked, kShort));
  Tune(benchmark::RegisterBenchmark("Write_format", BM_WriteFormat));
  Tune(benchmark::RegisterBenchmark("WriteVB_3slots", BM_WriteVB, &g_logThree, kThreeSlots));
  Tune(benchmark::RegisterBenchmark("WriteHexVB_256", BM_WriteHex));
  Tune(benchmark::RegisterBenchmark("lock", BM_Lock));
  Tune(benchmark::RegisterBenchmark("FindCsvContext10", BM_FindCsvContext));
  Tune(benchmark::RegisterBenchmark("WriteVB_cp65001", BM_WriteVBUnder, 65001));
  Tune(benchmark::RegisterBenchmark("WriteVB_cp1252", BM_WriteVBUnder, 1252));
  Tune(benchmark::RegisterBenchmark("GetField_cp65001", BM_GetFieldUnder, 65001));
  Tune(benchmark::RegisterBenchmark("GetField_cp1252", BM_GetFieldUnder, 1252));
  Tune(benchmark::RegisterBenchmark("procs1", BM_Processes, 1))->UseManualTime();
  Tune(benchmark::RegisterBenchmark("procs4", BM_Processes, 4))->UseManualTime();
}

const int kAt[] = {0, 16, 31};

// A case's name from its parts (appended, not added up: GCC 12 warns
// wrongly about chains of string additions).
std::string Name(const char* stem, const std::string& kind, const std::string& at = "") {
  std::string name = stem;
  name += kind;
  name += at;
  return name;
}

void RegisterCodecCases() {
  for (bool quoted : {false, true}) {
    const std::string q = quoted ? "Q" : "";
    for (int n : kAt) {
      const std::string at = std::to_string(n);
      Tune(benchmark::RegisterBenchmark(Name("GetField", q, at).c_str(), BM_GetField, quoted, n));
      Tune(benchmark::RegisterBenchmark(Name("memchr", q, at).c_str(), BM_MemchrField, quoted, n));
      Tune(benchmark::RegisterBenchmark(Name("libcsv", q, at).c_str(), BM_LibcsvField, quoted, n));
    }
    Tune(benchmark::RegisterBenchmark(Name("Count", q).c_str(), BM_Count, quoted));
    Tune(benchmark::RegisterBenchmark(Name("memchrCount", q).c_str(), BM_MemchrCount, quoted));
    Tune(benchmark::RegisterBenchmark(Name("CreateLine", q).c_str(), BM_CreateLine, quoted));
    Tune(benchmark::RegisterBenchmark(Name("BuildInside", q).c_str(), BM_BuildLineInside, quoted));
    Tune(benchmark::RegisterBenchmark(Name("csv_write", q).c_str(), BM_CsvWrite, quoted));
  }
  Tune(benchmark::RegisterBenchmark("ReadAll", BM_ReadAll, true));
  Tune(benchmark::RegisterBenchmark("ReadAllFresh", BM_ReadAll, false));
  Tune(benchmark::RegisterBenchmark("memchrAll", BM_MemchrSplitAll));
  Tune(benchmark::RegisterBenchmark("append", BM_AppendLoop));
  Tune(benchmark::RegisterBenchmark("ExportedCall", BM_ExportedCall));
  Tune(benchmark::RegisterBenchmark("QuickCallScope", BM_QuickCallScope));
  Tune(benchmark::RegisterBenchmark("CallScope", BM_CallScope));
  Tune(benchmark::RegisterBenchmark("FindFirst", BM_FindFirst));
}

void SetUpLogCases() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/rimla-bench.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    std::perror(pattern.c_str());
    std::exit(2);
  }
  g_dir = buffer.data();

  // The floor's file gets the library's own default header.
  NewLog("floor.log", 0, &g_floorPath);
  std::memset(g_slotLine, ' ', kLen);
  std::memcpy(g_slotLine, "03/14 09:26:53 a record of one slot", 35);
  g_slotLine[kLen] = '\r';
  g_slotLine[kLen + 1] = '\n';

  std::string peerPath = NewEmptyFile("peer.log");
  g_peer = std::fopen(peerPath.c_str(), "r+b");
  if (g_peer == nullptr) std::exit(2);

  g_logPlain = NewLog("plain.log", 0);
  g_logLocked = NewLog("locked.log", 1);
  g_logFormat = NewLog("format.log", 0);
  g_logThree = NewLog("three.log", 0);
  g_logHex = NewLog("hex.log", 0);
  g_logShared = NewLog("shared.log", 1);
  for (unsigned i = 0; i < sizeof g_block; ++i) g_block[i] = static_cast<unsigned char>(i * 37 + 11);

  SetUpPageCases();

  std::string lockName = "rimla bench lock " + std::to_string(getpid());
  g_lock = plat::OpenNamedLock(lockName.c_str());
  if (g_lock == nullptr) std::exit(2);
}

void CleanUp() {
  if (g_peer != nullptr) std::fclose(g_peer);
  for (const std::string& f : g_files) unlink(f.c_str());
  if (!g_dir.empty()) rmdir(g_dir.c_str());
}

// ---- the table -----------------------------------------------------------------

struct Row {
  std::string what;
  double value;
  bool ratio;    // a ratio ("x"), else nanoseconds
  bool atMost;   // target is an upper bound, else a lower one
  double target;
  bool judged = true;  // false: the machine cannot show whether it is met
};

// The columns as wide as their widest cell, counted in characters (a case
// may hold UTF-8).
std::size_t Width(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Pad(const std::string& text, std::size_t width, bool right = false) {
  std::string fill(width > Width(text) ? width - Width(text) : 0, ' ');
  return right ? fill + text : text + fill;
}

struct Cells {
  std::string what, measured, target, met;
};

Cells Format(const Row& r) {
  const bool present = r.value > 0;
  const bool met = present && (r.atMost ? r.value <= r.target : r.value >= r.target);
  const char* verdict = !r.judged ? "n/j" : met ? "yes" : "NO";
  char measured[32], target[32];
  if (!present)
    std::snprintf(measured, sizeof measured, "%s", "n/a");
  else if (r.ratio)
    std::snprintf(measured, sizeof measured, "%.2fx", r.value);
  else
    std::snprintf(measured, sizeof measured, "%.1f ns", r.value);
  if (r.ratio)
    std::snprintf(target, sizeof target, "%s %.2fx", r.atMost ? "<=" : ">=", r.target);
  else
    std::snprintf(target, sizeof target, "%s %.0f ns", r.atMost ? "<=" : ">=", r.target);
  return {r.what, measured, target, verdict};
}

void PrintTable(const std::vector<Row>& rows) {
  std::vector<Cells> cells = {{"case", "measured", "target", "met"}};
  for (const Row& r : rows) cells.push_back(Format(r));
  std::size_t w[4] = {0, 0, 0, 0};
  for (const Cells& c : cells) {
    w[0] = std::max(w[0], Width(c.what));
    w[1] = std::max(w[1], Width(c.measured));
    w[2] = std::max(w[2], Width(c.target));
    w[3] = std::max(w[3], Width(c.met));
  }
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cells& c = cells[i];
    std::printf("| %s | %s | %s | %s |\n", Pad(c.what, w[0]).c_str(), Pad(c.measured, w[1], true).c_str(),
                Pad(c.target, w[2], true).c_str(), Pad(c.met, w[3]).c_str());
    if (i == 0)
      std::printf("|%s|%s:|%s:|%s|\n", std::string(w[0] + 2, '-').c_str(), std::string(w[1] + 1, '-').c_str(),
                  std::string(w[2] + 1, '-').c_str(), std::string(w[3] + 2, '-').c_str());
  }
}

double Get(const std::map<std::string, double>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

double Ratio(const std::map<std::string, double>& m, const char* a, const char* b) {
  double x = Get(m, a), y = Get(m, b);
  return x > 0 && y > 0 ? x / y : 0;
}

std::vector<Row> CodecRows(const std::map<std::string, double>& m, int page) {
  const std::string tag = " [cp " + std::to_string(page) + "]";
  std::vector<Row> rows;
  for (bool quoted : {false, true}) {
    const std::string q = quoted ? "Q" : "";
    const double target = quoted ? 2.0 : 1.5;
    const std::string kind = quoted ? "quoted" : "plain";
    for (int n : kAt) {
      const std::string at = std::to_string(n);
      rows.push_back({"GetFieldAsString, field " + at + " of 32 " + kind + " / memchr" + tag,
                      Ratio(m, Name("GetField", q, at).c_str(), Name("memchr", q, at).c_str()), true, true,
                      target});
    }
    rows.push_back({"GetFieldCount, 32 " + kind + " / memchr count" + tag,
                    Ratio(m, Name("Count", q).c_str(), Name("memchrCount", q).c_str()), true, true, target});
  }
  rows.push_back({"every field by number, 32 calls / one memchr split" + tag,
                  Ratio(m, "ReadAll", "memchrAll"), true, true, 4.0});
  rows.push_back({"CreateLine, 32 plain fields / libcsv csv_write" + tag,
                  Ratio(m, "CreateLine", "csv_write"), true, true, 2.0});
  rows.push_back({"CreateLine, 32 fields to escape / libcsv csv_write" + tag,
                  Ratio(m, "CreateLineQ", "csv_writeQ"), true, true, 2.0});
  rows.push_back({"fixed cost of a codec call: guard + look-up (GetErrorNo)" + tag,
                  Get(m, "ExportedCall"), false, true, 5});
  return rows;
}

// Runs the codec cases in a child under `page` and reads its medians back.
std::string g_childFilter;  // a --benchmark_filter given, for the children too

std::map<std::string, double> CodecInChild(const char* self, int page, std::vector<std::string>* errors) {
  std::map<std::string, double> m;
  std::string command = "RIMLA_CODEPAGE=" + std::to_string(page) + " '" + self + "' --rimla-codec";
  if (!g_childFilter.empty()) command += " '" + g_childFilter + "'";
  if (!g_rawPath.empty()) command += " 2>>'" + g_rawPath + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return m;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    char name[128];
    double value;
    if (std::sscanf(buffer, "MEDIAN %127s %lf", name, &value) == 2) m[name] = value;
    else if (std::strncmp(buffer, "ERROR ", 6) == 0) errors->push_back(buffer + 6);
  }
  if (pclose(pipe) != 0) errors->push_back("codec child for code page " + std::to_string(page) + " failed");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  bool codecChild = false;
  int records = 0;
  std::string parts = "log,codec,scaling";
  std::vector<char*> args;
  args.push_back(argv[0]);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rimla-codec") == 0)
      codecChild = true;
    else if (std::strncmp(argv[i], "--rimla-records=", 16) == 0)
      records = std::atoi(argv[i] + 16);
    else if (std::strncmp(argv[i], "--rimla-raw=", 12) == 0)
      g_rawPath = argv[i] + 12;
    else if (std::strncmp(argv[i], "--rimla-parts=", 14) == 0)
      parts = argv[i] + 14;
    else
      args.push_back(argv[i]);
    if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0) g_childFilter = argv[i];
  }
  // --rimla-parts=log,codec,scaling (all by default) runs only those.
  auto part = [&parts](const char* name) { return parts.find(name) != std::string::npos; };
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());

  if (records > 0) {
    // For callgrind --toggle-collect=RIMLA_WriteVB: the instructions of
    // `records` one-slot records on a log with the default header.
    SetUpLogCases();
    for (int r = 0; r < records; ++r)
      if (RIMLA_WriteVB(g_logPlain, kShort) != 0) return 1;
    CleanUp();
    return 0;
  }

  if (codecChild) {
    // Ten contexts; the codec uses the first.
    g_csvId = PORDU_GetID();
    for (int i = 1; i < 10; ++i) PORDU_GetID();
    MakeFields();
    RegisterCodecCases();
    Collector collector(&std::cerr);  // the parent sends it on to its raw figures
    benchmark::RunSpecifiedBenchmarks(&collector);
    for (const auto& [name, value] : collector.medians) std::printf("MEDIAN %s %.6f\n", name.c_str(), value);
    for (const std::string& e : collector.errors) std::printf("ERROR %s\n", e.c_str());
    return collector.errors.empty() ? 0 : 1;
  }

  // Ten CSV contexts before any log ID, so the look-up of the tenth walks
  // exactly ten records however many log IDs add theirs behind.
  for (int i = 0; i < 10; ++i) g_tenthCsvId = PORDU_GetID();
  SetUpLogCases();
  std::ofstream rawFile;
  if (!g_rawPath.empty()) {
    rawFile.open(g_rawPath, std::ios::trunc);
    if (!rawFile) {
      std::fprintf(stderr, "cannot write %s\n", g_rawPath.c_str());
      return 2;
    }
  }
  Collector collector(g_rawPath.empty() ? &std::cerr : static_cast<std::ostream*>(&rawFile));
  if (part("log")) {
    RegisterLogCases();
    benchmark::RunSpecifiedBenchmarks(&collector);
  }
  rawFile.close();
  CleanUp();
  const auto& m = collector.medians;

  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  self[length > 0 ? length : 0] = '\0';
  std::vector<std::string> errors = collector.errors;
  std::map<std::string, double> cp1252, cp932, cp65001;
  if (part("codec")) {
    cp1252 = CodecInChild(self, 1252, &errors);
    cp932 = CodecInChild(self, 932, &errors);
    cp65001 = CodecInChild(self, 65001, &errors);
  }
  Scaling scaling{};
  if (part("scaling")) scaling = MeasureScaling();

  char date[64];
  std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", std::localtime(&now));
  std::printf("\nRimla benchmarks, %s; code page in force for the log cases: %d; "
              "medians of %d interleaved repetitions\n\n",
              date, plat::CodePage(), kRepetitions);
  std::vector<Row> rows = {
      {"RIMLA_WriteVB, 1 slot, no per-log lock / floor", Ratio(m, "WriteVB", "floor"), true, true, 1.10},
      {"RIMLA_WriteVB, 1 slot, per-log lock / floor", Ratio(m, "WriteVB_lock", "floor"), true, true, 1.15},
      {"RIMLA_Write, format and two values / floor", Ratio(m, "Write_format", "floor"), true, true, 1.15},
      {"RIMLA_WriteVB, 3 slots / floor of 3 slots", Ratio(m, "WriteVB_3slots", "floor3"), true, true, 1.10},
      {"RIMLA_WriteHexVB, 256 bytes / floor of 19 records", Ratio(m, "WriteHexVB_256", "floor19"), true,
       true, 1.10},
      {"named lock, uncontended acquire + release", Get(m, "lock"), false, true, 50},
      {"FindCsvContext, 10 contexts (the tenth)", Get(m, "FindCsvContext10"), false, true, 100},
      {"RIMLA_WriteVB, 1 slot of UTF-8 text, cp 65001 / cp 1252", Ratio(m, "WriteVB_cp65001", "WriteVB_cp1252"),
       true, true, 1.10},
      {"PORDU_GetFieldAsString, last of 32 UTF-8, cp 65001 / cp 1252",
       Ratio(m, "GetField_cp65001", "GetField_cp1252"), true, true, 1.10},
  };
  for (const Row& r : CodecRows(cp1252, 1252)) rows.push_back(r);
  for (const Row& r : CodecRows(cp932, 932)) rows.push_back(r);
  for (const Row& r : CodecRows(cp65001, 65001)) rows.push_back(r);
  // Records per second of four processes against one: 4 * T1 / T4.
  const double t1 = Get(m, "procs1"), t4 = Get(m, "procs4");
  rows.push_back({"4 processes, per-log lock: records/s / 1 process", t1 > 0 && t4 > 0 ? 4 * t1 / t4 : 0,
                  true, false, 0.80});
  // Eight callers can show eight times one only with eight cores to spare.
  const bool idle = scaling.cores - scaling.loadBefore >= kScaleCallers;
  char machine[64];
  std::snprintf(machine, sizeof machine, " (%ld cores, load %.1f)", scaling.cores, scaling.loadBefore);
  rows.push_back({std::string("codec calls/s, 8 threads / 1 thread") + machine, scaling.threadRatio, true,
                  false, 6.0, idle});
  rows.push_back({std::string("codec calls/s, 8 processes / 1 process") + machine, scaling.processRatio,
                  true, false, 6.0, idle});
  PrintTable(rows);
  if (!idle && scaling.cores > 0)
    std::printf("\nn/j: not judged. The scaling rows need %d idle cores; this machine has %ld cores "
                "and a load average of %.1f.\n",
                kScaleCallers, scaling.cores, scaling.loadBefore);

  std::printf("\nFor orientation (not targets):\n");
  std::printf("  floor: %.2f us a record; peer (file kept open, write + flush): %.2f us a record\n",
              Get(m, "floor") / 1000, Get(m, "peer") / 1000);
  std::printf("  floor / peer: %.2fx; RIMLA_WriteVB / peer: %.2fx\n", Ratio(m, "floor", "peer"),
              Ratio(m, "WriteVB", "peer"));
  std::printf("  one process on the shared locked log: %.2f us a record; four: %.2f us a record\n",
              t1 / kRecordsPerProcess / 1000, t4 / (4.0 * kRecordsPerProcess) / 1000);
  for (int page : {1252, 932, 65001}) {
    const auto& c = page == 932 ? cp932 : page == 65001 ? cp65001 : cp1252;
    std::printf("  [cp %d] field 0 / 16 / 31: %.0f / %.0f / %.0f ns, memchr %.0f / %.0f / %.0f ns; "
                "quoted %.0f / %.0f / %.0f ns, memchr %.0f / %.0f / %.0f ns\n",
                page, Get(c, "GetField0"), Get(c, "GetField16"), Get(c, "GetField31"), Get(c, "memchr0"),
                Get(c, "memchr16"), Get(c, "memchr31"), Get(c, "GetFieldQ0"), Get(c, "GetFieldQ16"),
                Get(c, "GetFieldQ31"), Get(c, "memchrQ0"), Get(c, "memchrQ16"), Get(c, "memchrQ31"));
    std::printf("  [cp %d] libcsv / Rimla, field 31: %.2fx plain, %.2fx quoted; count %.0f ns "
                "(memchr %.0f), quoted %.0f ns (memchr %.0f)\n",
                page, Ratio(c, "libcsv31", "GetField31"), Ratio(c, "libcsvQ31", "GetFieldQ31"),
                Get(c, "Count"), Get(c, "memchrCount"), Get(c, "CountQ"), Get(c, "memchrCountQ"));
    std::printf("  [cp %d] every field by number: %.0f ns (%.0f ns each), %.0f ns with every read from "
                "the start; one split %.0f ns\n",
                page, Get(c, "ReadAll"), Get(c, "ReadAll") / kFields, Get(c, "ReadAllFresh"),
                Get(c, "memchrAll"));
    std::printf("  [cp %d] CreateLine x32 %.0f ns, quoted %.0f ns; inside the call (no guard, no "
                "look-up) %.0f ns, quoted %.0f ns; csv_write %.0f ns, quoted %.0f ns; append loop %.0f ns\n",
                page, Get(c, "CreateLine"), Get(c, "CreateLineQ"), Get(c, "BuildInside"),
                Get(c, "BuildInsideQ"), Get(c, "csv_write"), Get(c, "csv_writeQ"), Get(c, "append"));
    std::printf("  [cp %d] per call: PORDU_GetErrorNo %.1f ns; its guard (QuickCallScope) %.1f ns, "
                "the look-up of the first context %.1f ns; the guard of the calls that write files "
                "(CallScope) %.1f ns\n",
                page, Get(c, "ExportedCall"), Get(c, "QuickCallScope"), Get(c, "FindFirst"),
                Get(c, "CallScope"));
  }
  std::printf("  codec calls/s (field 16 of 32, a context each): 1 thread %.2f M, 8 threads %.2f M; "
              "1 process %.2f M, 8 processes %.2f M (medians of %d rounds)\n",
              scaling.threads1 / 1e6, scaling.threads8 / 1e6, scaling.processes1 / 1e6,
              scaling.processes8 / 1e6, kScaleRounds);
  for (const std::string& e : errors) std::printf("  ERROR: %s\n", e.c_str());
  return errors.empty() ? 0 : 1;
}
