// Threads: the stack size and the description that guest and worker threads are
// started with, and joining and detaching.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host.h"
#include "host_test_platform.h"

namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct stack_probe {
  std::size_t reported;
  unsigned sum;
};

void report_stack(void* arg) { static_cast<stack_probe*>(arg)->reported = host_test_stack_size(); }

// Uses 12 MiB of stack: more than a Linux thread gets by default (8 MiB), so it only
// survives when the asked size is honoured.
void use_deep_stack(void* arg) {
  auto* probe = static_cast<stack_probe*>(arg);
  report_stack(arg);
  volatile unsigned char frame[12 * MiB];
  for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<unsigned char>(i >> 12);
  unsigned sum = 0;
  for (std::size_t i = 0; i < sizeof frame; i += 4096) sum += frame[i];
  probe->sum = sum;
}

TEST(HostThread, DeepStackRunsOnTheAskedSize) {
  stack_probe probe{0, 0};
  host_thread_handle* t = host_thread_start(use_deep_stack, &probe, 16 * MiB, "deep stack");
  ASSERT_NE(t, nullptr);
  host_thread_join(t);
  EXPECT_GE(probe.reported, 16 * MiB);
  unsigned expected = 0;
  for (std::size_t i = 0; i < 12 * MiB; i += 4096) expected += static_cast<unsigned char>(i >> 12);
  EXPECT_EQ(probe.sum, expected);
}

TEST(HostThread, StackIsTheAskedSize) {
  // Below and above every host default (Linux 8 MiB, the Windows product 64 MiB), so
  // a size that is not passed on shows.
  const std::size_t sizes[] = {1 * MiB, 96 * MiB};
  for (std::size_t size : sizes) {
    stack_probe probe{0, 0};
    host_thread_handle* t = host_thread_start(report_stack, &probe, size, "stack size");
    ASSERT_NE(t, nullptr);
    host_thread_join(t);
    EXPECT_GE(probe.reported, size) << size;
    EXPECT_LT(probe.reported, size + MiB) << size;
  }
}

void keep_overflow_reserve(void* arg) {
  auto* seen = static_cast<std::size_t*>(arg);
  seen[0] = host_thread_set_stack_guarantee(256 * 1024) ? 1 : 0;
  seen[1] = host_test_overflow_reserve();
  seen[2] = host_thread_set_stack_guarantee(64 * 1024) ? 1 : 0;  // a smaller one keeps the larger
  seen[3] = host_test_overflow_reserve();
}

TEST(HostThread, StackGuaranteeKeepsRoomForTheOverflowReport) {
  // Twice, so a thread that ends with its own signal stack leaves the next one sound.
  for (int round = 0; round < 2; round++) {
    std::size_t seen[4] = {};
    host_thread_handle* t = host_thread_start(keep_overflow_reserve, seen, 1 * MiB, "guarantee");
    ASSERT_NE(t, nullptr);
    host_thread_join(t);
    EXPECT_EQ(seen[0], 1u);
    EXPECT_GE(seen[1], 256u * 1024);
    EXPECT_EQ(seen[2], 1u);
    EXPECT_GE(seen[3], 256u * 1024);
  }
}

struct name_probe {
  std::string seen;
  std::uint64_t id;
};

void read_own_name(void* arg) {
  auto* probe = static_cast<name_probe*>(arg);
  probe->seen = host_thread_get_name();
  probe->id = host_thread_id();
}

TEST(HostThread, StartsWithItsDescription) {
  const char* names[] = {"ppu main", "spu-hle group:3", "spurs kernel with a long description"};
  for (const char* name : names) {
    name_probe probe;
    host_thread_handle* t = host_thread_start(read_own_name, &probe, 0, name);
    ASSERT_NE(t, nullptr);
    host_thread_join(t);
    // Either the host can read names back and shows this one, or it reads nothing;
    // never another name.
    EXPECT_EQ(probe.seen, host_test_name_read_back(name)) << name;
    EXPECT_NE(probe.id, host_thread_id());
  }
}

TEST(HostThread, SetNameOnTheCallingThread) {
  name_probe probe;
  host_thread_handle* t = host_thread_start(
      [](void* arg) {
        host_thread_set_name("lv2 timer");
        read_own_name(arg);
      },
      &probe, 0, nullptr);
  ASSERT_NE(t, nullptr);
  host_thread_join(t);
  EXPECT_EQ(probe.seen, host_test_name_read_back("lv2 timer"));
}

TEST(HostThread, DetachedThreadRunsToTheEnd) {
  struct done_flag {
    std::atomic<bool> done{false};
    host_event* finished = host_event_create(true, false);
  } flag;
  ASSERT_NE(flag.finished, nullptr);
  host_thread_handle* t = host_thread_start(
      [](void* arg) {
        auto* f = static_cast<done_flag*>(arg);
        f->done = true;
        host_event_set(f->finished);
      },
      &flag, 256 * 1024, "detached");
  ASSERT_NE(t, nullptr);
  host_thread_detach(t);  // the handle goes first; the thread still runs
  EXPECT_TRUE(host_event_wait(flag.finished, -1));
  EXPECT_TRUE(flag.done);
  host_event_destroy(flag.finished);
}

TEST(HostThread, NullHandlesAreIgnored) {
  host_thread_join(nullptr);
  host_thread_detach(nullptr);
}

}  // namespace
