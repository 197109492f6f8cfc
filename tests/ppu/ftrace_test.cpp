// The span profiler: PS3_FTRACE parsing, the window, the capacity, sleep merging,
// thread names, concurrent recording while the file is written, and write failures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "ppu/ftrace.h"

namespace {

// Feeds the span recorder made-up times and compares the text file it writes, line by line. Each
// test builds an ftrace_env, which resets the recorder, puts it on the clock read from g_now and
// sets its variables. The test then calls ps3_ftrace_setup, or lets the first recording call do
// so, records spans and makes the recorder write, by ps3_ftrace_write or by a span that starts
// past the window. The recorder's state is shared by the whole process, so nothing may be recorded
// before the environment is in place.
std::atomic<u64> g_now{0};
u64 fake_now() { return g_now.load(); }

// Sets the recorder's variables for one test and leaves the recorder unconfigured
// on the injected clock; clears them again at the end.
struct ftrace_env {
  // A null argument unsets the variable, which leaves the recorder on its own default. The minimum
  // length is "0" unless a test asks otherwise, so that spans of a microsecond or less are kept.
  explicit ftrace_env(const char* value, const char* cap = nullptr, const char* min_us = "0",
                      const char* merge_us = nullptr) {
    // The reset comes first, so that the test's first setup call reads the variables set below and
    // not an earlier test's configuration.
    ps3_ftrace_reset();
    g_now = 1000000000ull;  // t0 = 1 s on the injected clock
    ps3_ftrace_set_clock(fake_now);
    set("PS3_FTRACE", value);
    set("PS3_FTRACE_CAP", cap);
    set("PS3_FTRACE_MIN_US", min_us);
    set("PS3_FTRACE_MERGE_US", merge_us);
  }
  ~ftrace_env() {
    ps3_ftrace_reset();
    ps3_ftrace_set_clock(nullptr);
    for (const char* n : {"PS3_FTRACE", "PS3_FTRACE_CAP", "PS3_FTRACE_MIN_US", "PS3_FTRACE_MERGE_US"})
      host_env_unset(n);
  }
  static void set(const char* name, const char* value) {
    if (value)
      host_env_set(name, value);
    else
      host_env_unset(name);
  }
};

// A file that does not exist gives an empty string, which HeaderSpansAndEdges uses to show that
// nothing has been written yet.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final newline adds no empty last element, so the size is the number of lines in the file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Span lines (not the header, not "T" lines).
std::vector<std::string> span_lines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(text))
    if (!l.empty() && l[0] != '#' && l[0] != 'T') out.push_back(l);
  return out;
}

// Must equal the value ftrace_env gives g_now: the file's times are microseconds counted from it.
// A span starting at k_t0 + 1000 * k_us is printed as 1000.000.
constexpr u64 k_t0 = 1000000000ull;
constexpr u64 k_us = 1000;

TEST(FtraceSetup, ParsesTheWindowOrRefusesTheValue) {
  std::string long_path(1024, 'p');
  struct row {
    std::string value;
    const char* cap;
    bool records;
  };
  const row rows[] = {
      {"5:10:trace.txt", nullptr, true},
      {"0.5:0.25:C:\\traces\\run.txt", nullptr, true},  // a drive letter keeps its colon
      {"5:0:x", nullptr, false},
      {"abc", nullptr, false},
      {"5:10:", nullptr, false},
      {"nan:10:x", nullptr, false},
      {"5:inf:x", nullptr, false},
      {"-1:10:x", nullptr, false},
      {"5:-2:x", nullptr, false},
      {"1e300:1:x", nullptr, false},   // past the 64-bit clock
      {"0:1e12:x", nullptr, false},
      {"0:1:" + long_path, nullptr, false},
      {"0:1:" + long_path.substr(1), "1", true},  // 1,023 characters fit
      {"0:1:x", "4294967296", false},            // a capacity past 32 bits
  };
  for (const row& r : rows) {
    // Built anew for each row, so each value meets an unconfigured recorder. Rows without a
    // capacity of their own run with 16.
    ftrace_env env(r.value.c_str(), r.cap ? r.cap : "16");
    EXPECT_EQ(ps3_ftrace_setup(), r.records) << r.value << " cap " << (r.cap ? r.cap : "-");
    EXPECT_EQ(g_ftrace_state.load(), r.records ? FTRACE_RECORDING : FTRACE_OFF) << r.value;
    EXPECT_EQ(ps3_ftrace_setup(), r.records) << "the environment is read once";
  }
}

TEST(FtraceSetup, UnsetLeavesTheRecorderOffAndWritesNothing) {
  ftrace_env env(nullptr);
  EXPECT_FALSE(ps3_ftrace_recording());
  EXPECT_EQ(g_ftrace_state.load(), FTRACE_OFF);
  // With the recorder off, both calls must return without needing a buffer or a path.
  ps3_ftrace_span(FTRACE_SYSCALL, 1, 0, k_t0, k_t0 + 100 * k_us);
  ps3_ftrace_write();
}

TEST(FtraceWindow, HeaderSpansAndEdges) {
  const std::string path = kit_test_dir() + "/trace.txt";
  const std::string value = "5:10:" + path;
  ftrace_env env(value.c_str(), nullptr, "20");
  ASSERT_TRUE(ps3_ftrace_setup());
  // "5:10" is a start and a length in seconds, so the window runs from 5 s to 15 s after k_t0.
  const u64 ws = k_t0 + 5000000000ull, we = ws + 10000000000ull;
  ps3_ftrace_span_slot(FTRACE_SYSCALL, 141, 0x10, 1, ws - 200 * k_us, ws - 100 * k_us);  // ends before: skipped
  ps3_ftrace_span_slot(FTRACE_SYSCALL, 403, 0x20, 1, ws - 100 * k_us, ws + 100 * k_us);  // ends inside: kept
  ps3_ftrace_span_slot(FTRACE_SYSCALL, 1, 0x30, 2, ws + 1000 * k_us, ws + 1019 * k_us);  // under 20 us: skipped
  ps3_ftrace_span(FTRACE_FLIP, 7, 1, ws + 2000 * k_us, ws + 2000 * k_us);                // an instant, kept
  ps3_ftrace_span_slot(FTRACE_HLE_CALL, 0xABCD1234, 0x40, 3, we, we + 50 * k_us);        // starts at the end: kept
  // The span above starts exactly at the window's end, so it must not set off the write; the next
  // one starts 1 ns later and does.
  EXPECT_TRUE(read_text(path).empty());
  ps3_ftrace_span(FTRACE_SYSCALL, 2, 0, we + 1, we + 100 * k_us);  // starts past the end: writes
  EXPECT_EQ(g_ftrace_state.load(), FTRACE_OFF);
  const std::vector<std::string> lines = lines_of(read_text(path));
  ASSERT_EQ(lines.size(), 5u);
  // Two of the five spans so far were skipped, and skipped spans do not count as dropped. The span
  // that sets off the write is not in the file either.
  EXPECT_EQ(lines[0], "# ps3_ftrace start_us=5000000.000 end_us=15000000.000 spans=3 dropped=0");
  EXPECT_EQ(lines[1], "T 1 main");
  // The fields are kind, slot, value and aux in hexadecimal, then start and end: 403 prints as
  // 193. The start stays at 4999900.000, 100 us before the window, and is not cut to its edge.
  EXPECT_EQ(lines[2], "1 1 193 20 4999900.000 5000100.000");
  // Start and end are equal, so the 20 us minimum does not apply to instants.
  EXPECT_EQ(lines[3], "9 0 7 1 5002000.000 5002000.000");
  EXPECT_EQ(lines[4], "15 3 abcd1234 40 15000000.000 15000050.000");
  ps3_ftrace_span(FTRACE_SYSCALL, 3, 0, ws, ws + 100 * k_us);  // after the file: nothing
  ps3_ftrace_write();                                           // once only
  EXPECT_EQ(lines_of(read_text(path)).size(), 5u);
}

TEST(FtraceCapacity, FullArrayCountsDrops) {
  const std::string path = kit_test_dir() + "/cap.txt";
  const std::string value = "0:100:" + path;
  ftrace_env env(value.c_str(), "10");
  ASSERT_TRUE(ps3_ftrace_setup());
  // Twenty-five spans of 1 us against a capacity of 10: ten are stored and the other 15 are only
  // counted.
  for (u32 i = 0; i < 25; i++) ps3_ftrace_span_slot(FTRACE_SYSCALL, i, 0, 1, k_t0 + i * k_us, k_t0 + (i + 1) * k_us);
  ps3_ftrace_write();
  const std::string text = read_text(path);
  EXPECT_EQ(span_lines(text).size(), 10u);
  EXPECT_NE(text.find("spans=10 dropped=15\n"), std::string::npos) << text;
}

TEST(FtraceSleep, MergesBySiteAndGap) {
  const std::string path = kit_test_dir() + "/sleep.txt";
  const std::string value = "0:100:" + path;
  ftrace_env env(value.c_str(), nullptr, "0", "300");
  ASSERT_TRUE(ps3_ftrace_setup());
  const u64 s = k_t0 + 1000 * k_us;
  // The calls on thread 5 run in time order, since each gap is measured from the end of the span
  // still open. The first two become one span from 1000 to 1200 us.
  ps3_ftrace_sleep(5, 0xA0, s, s + 50 * k_us);
  ps3_ftrace_sleep(5, 0xA0, s + 150 * k_us, s + 200 * k_us);        // 100 us after: merged
  ps3_ftrace_sleep(5, 0xB0, s + 300 * k_us, s + 350 * k_us);        // another LR closes it
  ps3_ftrace_sleep(5, 0xB0, s + 651 * k_us, s + 700 * k_us);        // 301 us gap: a new span
  ps3_ftrace_sleep(5, 0xB0, s + 1000 * k_us, s + 1050 * k_us);      // exactly 300 us: merged
  ps3_ftrace_sleep(300, 0xC0, s, s + 10 * k_us);                    // id past the table: unmerged
  ps3_ftrace_sleep(300, 0xC0, s + 20 * k_us, s + 30 * k_us);
  ps3_ftrace_write();  // the open span of thread 5 is closed by the writer
  const std::vector<std::string> spans = span_lines(read_text(path));
  // The third field is the number of sleeps merged. Spans appear in the order they were closed:
  // the last one of thread 5 stays open until the write, so it follows both spans of thread 300
  // although those were recorded later.
  const std::vector<std::string> want = {
      "2 5 2 a0 1000.000 1200.000",  "2 5 1 b0 1300.000 1350.000", "2 300 1 c0 1000.000 1010.000",
      "2 300 1 c0 1020.000 1030.000", "2 5 2 b0 1651.000 2050.000",
  };
  EXPECT_EQ(spans, want);
}

TEST(FtraceNames, StoredCutAndCleaned) {
  const std::string path = kit_test_dir() + "/names.txt";
  const std::string value = "0:100:" + path;
  ftrace_env env(value.c_str());
  ps3_ftrace_thread_name(2, "render");  // configures the recorder first
  // The stored name keeps the first 27 characters.
  ps3_ftrace_thread_name(3, "a name of exactly forty characters long!");
  // A raw newline would split the "T" line in two, so each control character becomes a question
  // mark.
  ps3_ftrace_thread_name(4, "two\nlines\x1b");
  ps3_ftrace_thread_name(2, "renamed");
  ps3_ftrace_thread_name(256, "too high");
  ps3_ftrace_write();
  const std::vector<std::string> lines = lines_of(read_text(path));
  // Thread 1 is listed as main though no name was set for it, and thread 256 gets no line.
  const std::vector<std::string> want = {"T 1 main", "T 2 renamed", "T 3 a name of exactly forty cha", "T 4 two?lines?"};
  ASSERT_EQ(lines.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), want);
}

TEST(FtraceConcurrency, EveryWrittenRecordIsWhole) {
  const std::string path = kit_test_dir() + "/threads.txt";
  const std::string value = "0:100:" + path;
  ftrace_env env(value.c_str(), "100000");
  ASSERT_TRUE(ps3_ftrace_setup());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (u32 t = 0; t < 8; t++)
    threads.emplace_back([t, &go] {
      while (!go.load()) {
      }
      // The loop ends early once the writer has switched the recorder off.
      for (u32 i = 0; i < 20000 && g_ftrace_state.load() == FTRACE_RECORDING; i++)
        ps3_ftrace_span_slot(FTRACE_HLE_CALL, t * 0x1111111u, t, t, k_t0 + i * k_us, k_t0 + (i + t) * k_us);
    });
  go = true;
  std::this_thread::yield();
  // Runs before the joins on purpose: the file is written while threads may still be recording.
  // How many spans get in depends on timing, so the number is not checked.
  ps3_ftrace_write();
  for (std::thread& th : threads) th.join();
  for (const std::string& l : span_lines(read_text(path))) {
    unsigned kind, slot, value_, aux;
    double s, e;
    ASSERT_EQ(std::sscanf(l.c_str(), "%u %u %x %x %lf %lf", &kind, &slot, &value_, &aux, &s, &e), 6) << l;
    EXPECT_EQ(kind, 15u);
    EXPECT_EQ(value_, slot * 0x1111111u) << l;
    EXPECT_EQ(aux, slot) << l;
    // Starts and ends are whole microseconds, so the subtraction is exact.
    EXPECT_DOUBLE_EQ(e - s, static_cast<double>(slot)) << l;
  }
}

TEST(FtraceFailures, UnwritablePathIsReported) {
  std::vector<std::string> paths = {kit_test_dir() + "/no/such/folder/trace.txt"};
#if defined(__linux__)
  // This device opens normally and fails when data reaches it, so the recorder must notice failed
  // writes as well as a failed open.
  paths.push_back("/dev/full");
#endif
  for (const std::string& path : paths) {
    const std::string value = "0:100:" + path;
    ftrace_env env(value.c_str());
    ASSERT_TRUE(ps3_ftrace_setup());
    for (u32 i = 0; i < 2000; i++) ps3_ftrace_span(FTRACE_FLIP, i, 0, k_t0 + i, k_t0 + i);
    // Starts after the recording, so only messages of the write are compared.
    testing::internal::CaptureStderr();
    ps3_ftrace_write();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ftrace] cannot write " + path + "\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[ftrace] wrote"), std::string::npos) << err;
  }
}

}  // namespace
