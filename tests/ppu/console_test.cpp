// Console buffering as the process sees it: the test executable runs itself as a
// child that sets buffering up, writes, and then exits, aborts or crashes; what
// reaches the pipe shows what a console or a log collector would get.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host.h"
#include "console_child.h"
#include "ppu/console.h"

namespace {

#define EXPECT_HAS(messages, text) EXPECT_NE((messages).find(text), std::string::npos) << (messages)
#define EXPECT_LACKS(messages, text) EXPECT_EQ((messages).find(text), std::string::npos) << (messages)

constexpr const char* CHILD_SWITCH = "VELMORA_CONSOLE_CHILD";
constexpr const char* BANNER =
    "[stdio] stdout/stderr buffered (64 KB each), flushed every 50 ms (PS3_STDIO_UNBUFFERED=1: unbuffered)\n";

// An unmapped address in the null page; not null itself, so that the sanitizers'
// null check lets the store go ahead and fault.
volatile int* volatile g_nowhere = reinterpret_cast<volatile int*>(std::uintptr_t{0x10});

// ---- The child ------------------------------------------------------------------------
// Runs only when the parent starts it with the switch set (disabled tests are not run
// otherwise).
TEST(ConsoleChild, DISABLED_Run) {
  const char* action = std::getenv(CHILD_SWITCH);
  if (action == nullptr) GTEST_SKIP();
  const std::string a = action;
  // Before stdio_init, so that the console's crash filter chains to the quiet end.
  if (a == "crash") console_child_quiet_crash();
  stdio_init();
  // The C library may write the first piece after a buffer change straight through.
  std::fputs("child-prime\n", stdout);
  if (a == "mode") {
    stdio_init();  // a second call changes nothing
    char line[64];
    std::snprintf(line, sizeof line, "mode=%d interval=%u\n", static_cast<int>(stdio_current_mode()),
                  stdio_flush_interval_ms());
    std::fputs(line, stdout);
    std::fflush(nullptr);  // what was written so far, the banner included
    std::printf("child-out unflushed\n");
    console_child_exit_now();  // no exit flush: only unbuffered output gets out
  }
  std::printf("child-out %s\n", action);
  std::fprintf(stderr, "child-err %s\n", action);
  if (a == "abort") std::abort();
  if (a == "crash") *g_nowhere = 1;
}

console_child_result run_child(const char* action, std::initializer_list<std::pair<const char*, const char*>> env) {
  // The child sees only the console switches given here, whatever earlier tests left.
  for (const char* name : {"PS3_STDIO_UNBUFFERED", "PS3_STDIO_FLUSH_MS"}) host_env_unset(name);
  host_env_set(CHILD_SWITCH, action);
  for (const auto& e : env) host_env_set(e.first, e.second);
  console_child_result r = console_child_run(
      host_exe_path(), "--gtest_also_run_disabled_tests --gtest_catch_exceptions=0 --gtest_filter=ConsoleChild.DISABLED_Run");
  host_env_unset(CHILD_SWITCH);
  for (const auto& e : env) host_env_unset(e.first);
  return r;
}

// ---- The parent ---------------------------------------------------------------------------

TEST(ConsoleBuffering, BufferedOutputReachesThePipeAtExitAbortAndCrash) {
  struct row {
    const char* action;
    bool exits_normally;
  } rows[] = {{"exit", true}, {"abort", false}, {"crash", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.action);
    // A long interval: only the exit, abort or crash flush can bring the lines out.
    const console_child_result c = run_child(r.action, {{"PS3_STDIO_FLUSH_MS", "10000"}});
    EXPECT_HAS(c.output, std::string("child-out ") + r.action + "\n");
    EXPECT_HAS(c.output, std::string("child-err ") + r.action + "\n");
    EXPECT_EQ(c.exited && c.code == 0, r.exits_normally) << "exit code " << c.code << "\n" << c.output;
  }
}

TEST(ConsoleBuffering, UnbufferedSwitchAndSecondInit) {
  struct row {
    const char* unbuffered;
    int mode;
    bool banner;
    bool unflushed_line;
  } rows[] = {
      {"1", STDIO_UNBUFFERED, false, true},
      {"0", STDIO_BUFFERED, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.unbuffered);
    const console_child_result c =
        run_child("mode", {{"PS3_STDIO_UNBUFFERED", r.unbuffered}, {"PS3_STDIO_FLUSH_MS", "10000"}});
    EXPECT_HAS(c.output, "mode=" + std::to_string(r.mode));
    if (r.unflushed_line || console_child_exit_drops_buffers()) {
      EXPECT_EQ(c.output.find("child-out unflushed") != std::string::npos, r.unflushed_line) << c.output;
    }
    const std::size_t first = c.output.find("[stdio] stdout/stderr buffered");
    EXPECT_EQ(first != std::string::npos, r.banner) << c.output;
    if (first != std::string::npos) {
      EXPECT_EQ(c.output.find("[stdio] stdout/stderr buffered", first + 1), std::string::npos) << "second banner";
    }
  }
}

TEST(ConsoleBuffering, FlushIntervalSwitch) {
  struct row {
    const char* value;
    const char* interval;
    bool ignored;
  } rows[] = {{"20ms", "interval=50", true}, {"1", "interval=1", false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    const console_child_result c = run_child("mode", {{"PS3_STDIO_FLUSH_MS", r.value}});
    EXPECT_HAS(c.output, r.interval);
    const std::string ignored = std::string("[stdio] PS3_STDIO_FLUSH_MS=") + r.value + " ignored (1..10000), using 50\n";
    EXPECT_EQ(c.output.find(ignored) != std::string::npos, r.ignored) << c.output;
  }
  const console_child_result c = run_child("mode", {});
  EXPECT_HAS(c.output, BANNER);
}

TEST(ConsoleBuffering, FlushIntervalParseRule) {
  struct row {
    const char* text;
    bool ok;
    u32 ms;
  } rows[] = {
      {"1", true, 1}, {"50", true, 50}, {"10000", true, 10000}, {"0", false, 0}, {"10001", false, 0},
      {"20ms", false, 0}, {"", false, 0}, {"-5", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const row& r : rows) {
    u32 ms = 12345;
    EXPECT_EQ(stdio_parse_flush_ms(r.text, &ms), r.ok) << r.text;
    EXPECT_EQ(ms, r.ok ? r.ms : 12345u) << r.text;
  }
}

}  // namespace
