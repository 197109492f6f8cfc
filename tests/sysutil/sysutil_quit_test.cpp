// The quit sequence as the process sees it: the test executable runs itself as a child
// that registers callbacks, requests the quit and pumps (or never pumps); the pipe
// shows the lines, the callbacks the game got, and the exit code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console_child.h"
#include "sysutil/sysutil_quit.h"
#include "sysutil_test_util.h"

namespace {

constexpr const char* CHILD_SWITCH = "VELMORA_QUIT_CHILD";
constexpr u32 CB0 = 0x31000, CB2 = 0x31020;

int g_slept_ms = 0;

// The child's sleep: no real wait, one line per step, so the parent counts the steps.
void counting_sleep(unsigned ms) {
  g_slept_ms += static_cast<int>(ms);
  std::printf("[test] sleep %u\n", ms);
}

u64 print_callback(u32 opd, u64 a1, u64 a2, u64 a3, u64, u64, u64, u64, u64) {
  std::printf("[test] callback 0x%08X status=0x%llX param=%llu userdata=0x%llX\n", opd,
              static_cast<unsigned long long>(a1), static_cast<unsigned long long>(a2),
              static_cast<unsigned long long>(a3));
  std::fflush(stdout);
  return 0;
}

// ---- The child ------------------------------------------------------------------------
TEST(QuitChild, DISABLED_Run) {
  const char* action = std::getenv(CHILD_SWITCH);
  if (action == nullptr) GTEST_SKIP();
  const std::string a = action;
  kit_guest_space();
  g_guest_caller = print_callback;
  if (a == "pump") {
    cellSysutilRegisterCallback(0, CB0, 0x10);
    cellSysutilRegisterCallback(2, CB2, 0x20);
    quit_request("window closed");
    quit_request("window closed");
    for (;;) {  // the game pumps until the quit thread ends the process
      cellSysutilCheckCallback();
      host_sleep_ms(5);
    }
  }
  g_quit_hooks.sleep_ms = counting_sleep;
  if (a == "save400") {
    // The save finishes after 400 ms of the save wait (the grace time is 0).
    g_sysutil_hooks.savedata_busy = [] { return g_slept_ms < 400 ? 1 : 0; };
  } else if (a == "savenever") {
    g_sysutil_hooks.savedata_busy = [] { return 1; };
  }
  quit_request(nullptr);
  for (;;) host_sleep_ms(1000);  // a game that never pumps
}

console_child_result run_child(const char* action, const char* grace) {
  host_env_set(CHILD_SWITCH, action);
  if (grace != nullptr) host_env_set("PS3_QUIT_GRACE_MS", grace);
  const console_child_result r = console_child_run(
      host_exe_path(), "--gtest_also_run_disabled_tests --gtest_filter=QuitChild.DISABLED_Run");
  host_env_unset(CHILD_SWITCH);
  host_env_unset("PS3_QUIT_GRACE_MS");
  return r;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- The parent ---------------------------------------------------------------------------

TEST(QuitSequence, EveryRegisteredSlotIsAskedOnceAndTheProcessEndsWithZero) {
  const console_child_result c = run_child("pump", "300");
  EXPECT_TRUE(c.exited);
  EXPECT_EQ(c.code, 0) << c.output;
  EXPECT_EQ(count_of(c.output, "[quit] requested"), 1u) << c.output;
  EXPECT_HAS(c.output, "[quit] requested (window closed)\n");
  EXPECT_HAS(c.output, "[quit] REQUEST_EXITGAME to 2 sysutil callback(s); waiting up to 300 ms for the game\n");
  EXPECT_EQ(count_of(c.output, "[test] callback"), 2u) << c.output;
  EXPECT_HAS(c.output, "[test] callback 0x00031000 status=0x101 param=0 userdata=0x10\n");
  EXPECT_HAS(c.output, "[test] callback 0x00031020 status=0x101 param=0 userdata=0x20\n");
  EXPECT_HAS(c.output,
             "[quit] the game did not exit on its own; ending it (save in flight: no, waited 0 ms) -> exit 0\n");
}

TEST(QuitSequence, GraceTimeInStepsOfFifty) {
  struct row {
    const char* grace;  // null: unset
    int steps;
    const char* shown;
  } rows[] = {{"0", 0, "0"}, {"-5", 0, "0"}, {"120", 3, "120"}, {"50", 1, "50"}, {nullptr, 60, "3000"}, {"", 60, "3000"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.grace ? r.grace : "unset");
    const console_child_result c = run_child("grace", r.grace);
    EXPECT_TRUE(c.exited);
    EXPECT_EQ(c.code, 0) << c.output;
    EXPECT_HAS(c.output, "[quit] requested (host)\n");
    EXPECT_HAS(c.output, std::string("[quit] REQUEST_EXITGAME to 0 sysutil callback(s); waiting up to ") + r.shown +
                             " ms for the game\n");
    EXPECT_EQ(count_of(c.output, "[test] sleep 50\n"), static_cast<std::size_t>(r.steps)) << c.output;
    EXPECT_HAS(c.output, "(save in flight: no, waited 0 ms) -> exit 0\n");
  }
}

TEST(QuitSequence, ASaveInFlightDelaysTheEndForAtMostTenSeconds) {
  console_child_result c = run_child("save400", "0");
  EXPECT_EQ(c.code, 0) << c.output;
  EXPECT_HAS(c.output, "(save in flight: no, waited 400 ms) -> exit 0\n");
  EXPECT_EQ(count_of(c.output, "[test] sleep 50\n"), 8u);
  c = run_child("savenever", "100");
  EXPECT_EQ(c.code, 0) << c.output;
  EXPECT_HAS(c.output, "(save in flight: yes, gave up, waited 10000 ms) -> exit 0\n");
  EXPECT_EQ(count_of(c.output, "[test] sleep 50\n"), 2u + 200u);
}

}  // namespace
