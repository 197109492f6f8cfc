// Task signals and WAIT_SIGNAL: a bit set before the wait returns at once and is
// cleared, a signal from another thread or a guest store of the bit releases a waiting
// task, and a long ping-pong loses no wake-up.
#include <thread>

#include "spurs/spurs_task.h"
#include "spurs_test_util.h"

namespace {

constexpr u32 TASKSET = 0x10200000;  // 128-byte aligned, as tasksets are

using SpursTaskSignal = SpursTest;

u32 signalled(u32 word) { return kit_read32(TASKSET + 0x40 + 4 * word); }

TEST_F(SpursTaskSignal, BitsAndTheirPlaces) {
  struct row {
    u32 task;
    u32 word, bit;  // 0, 0 for no change
  };
  const row rows[] = {{0, 0, 0x80000000}, {31, 0, 1}, {32, 1, 0x80000000}, {127, 3, 1}, {128, 0, 0}};
  for (const row& r : rows) {
    for (u32 w = 0; w < 4; w++) kit_write32(TASKSET + 0x40 + 4 * w, 0);
    spurs_task_signal(TASKSET, r.task);
    for (u32 w = 0; w < 4; w++) EXPECT_EQ(signalled(w), w == r.word ? r.bit : 0u) << "task " << r.task << " word " << w;
  }
  spurs_task_signal(0, 1);  // a null taskset: nothing (and no crash at guest 0x40)
  // Set before the wait: returns at once and clears only its own bit.
  for (u32 w = 0; w < 4; w++) kit_write32(TASKSET + 0x40 + 4 * w, 0);
  spurs_task_signal(TASKSET, 5);
  spurs_task_signal(TASKSET, 6);
  spurs_task_wait_signal(TASKSET, 5);
  EXPECT_EQ(signalled(0), 0x80000000u >> 6);
  spurs_task_wait_signal(TASKSET, 200);  // beyond the bitmap: at once
}

TEST_F(SpursTaskSignal, ASignalOrAGuestStoreReleasesAWaiter) {
  for (int how = 0; how < 2; how++) {
    kit_write32(TASKSET + 0x40, 0);
    std::atomic<bool> done{false};
    std::thread task([&] {
      spurs_task_wait_signal(TASKSET, 3);
      done = true;
    });
    host_sleep_ms(10);
    EXPECT_FALSE(done.load());
    if (how == 0) spurs_task_signal(TASKSET, 3);
    else vm_store32_hle(TASKSET + 0x40, 0x80000000u >> 3);  // the waiter watches the line
    task.join();
    EXPECT_EQ(kit_read32(TASKSET + 0x40), 0u) << "the wait takes its bit";
  }
}

TEST_F(SpursTaskSignal, PingPongLosesNoWakeUp) {
  kit_write32(TASKSET + 0x40, 0);
  constexpr int rounds = 10000;
  testing::internal::CaptureStderr();
  std::thread task([] {
    for (int i = 0; i < rounds; i++) {
      spurs_task_wait_signal(TASKSET, 0);
      spurs_task_signal(TASKSET, 1);
    }
  });
  for (int i = 0; i < rounds; i++) {
    spurs_task_signal(TASKSET, 0);
    spurs_task_wait_signal(TASKSET, 1);
  }
  task.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("sleeping 1s"), std::string::npos) << "a lost wake-up waits out a whole second";
  EXPECT_EQ(kit_read32(TASKSET + 0x40), 0u);
}

}  // namespace
