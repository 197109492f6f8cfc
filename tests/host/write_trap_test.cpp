// The write trap: every write into the trapped page is reported with its addresses,
// lands, and leaves the page read-only again; a refused write is passed on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "host/host.h"

namespace {

std::atomic<int> g_writes{0};
std::atomic<int> g_steps{0};
std::atomic<void*> g_last_data{nullptr};
std::atomic<void*> g_last_insn{nullptr};
std::atomic<bool> g_take{true};
volatile std::uint32_t* g_watched = nullptr;
std::atomic<std::uint32_t> g_seen_after{0};

bool count_write(void* data, void* insn) {
  if (!g_take.load()) return false;
  g_writes.fetch_add(1);
  g_last_data.store(data);
  g_last_insn.store(insn);
  return true;
}
void count_step() {
  g_steps.fetch_add(1);
  if (g_watched != nullptr) g_seen_after.store(*g_watched);  // the write has landed by now
}

// A fault the trap refuses reaches the fault handler, which makes the page writable.
std::atomic<int> g_passed{0};
bool unprotect_on_fault(void* addr) {
  g_passed.fetch_add(1);
  return host_vm_protect(addr, 1, HOST_PROT_READWRITE);
}

class HostWriteTrap : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = static_cast<char*>(host_vm_reserve(2 * HOST_GRANULE));
    ASSERT_NE(base_, nullptr);
    ASSERT_TRUE(host_vm_commit(base_, 2 * HOST_GRANULE));
    page_ = base_ + HOST_GRANULE + 2 * HOST_TRAP_PAGE;
    g_writes = 0;
    g_steps = 0;
    g_passed = 0;
    g_take = true;
    g_watched = nullptr;
    host_fault_handler_install(unprotect_on_fault);
    ASSERT_TRUE(host_write_trap_arm(page_, count_write, count_step));
  }
  void TearDown() override {
    host_write_trap_disarm();
    host_fault_handler_install(nullptr);
    host_vm_release(base_, 2 * HOST_GRANULE);
  }
  char* base_ = nullptr;
  char* page_ = nullptr;
};

TEST_F(HostWriteTrap, EachWriteIsReportedLandsAndIsSteppedOnce) {
  auto* word = reinterpret_cast<volatile std::uint32_t*>(page_ + 0x40);
  g_watched = word;
  for (std::uint32_t i = 1; i <= 100; ++i) *word = i;
  EXPECT_EQ(g_writes.load(), 100);
  EXPECT_EQ(g_steps.load(), 100);
  EXPECT_EQ(*word, 100u);
  EXPECT_EQ(g_seen_after.load(), 100u);  // the step runs after the write, on the writer
  EXPECT_EQ(g_last_data.load(), static_cast<void*>(page_ + 0x40));
  EXPECT_NE(g_last_insn.load(), nullptr);
  EXPECT_EQ(host_write_trap_pending(), 0);
  // Reads never fault, and writes next to the page are not the trap's.
  EXPECT_EQ(page_[0x40], 100);
  page_[HOST_TRAP_PAGE] = 1;
  page_[-1] = 1;
  EXPECT_EQ(g_writes.load(), 100);
  EXPECT_EQ(g_passed.load(), 0);
}

TEST_F(HostWriteTrap, ARefusedWriteGoesOnToTheFaultHandler) {
  g_take = false;
  *reinterpret_cast<volatile char*>(page_ + 8) = 5;
  EXPECT_EQ(g_passed.load(), 1);
  EXPECT_EQ(g_writes.load(), 0);
  EXPECT_EQ(page_[8], 5);
}

TEST_F(HostWriteTrap, FourThreadsWritingAtOnceAllLandAndThePageEndsReadOnly) {
  constexpr int threads = 4, per_thread = 64 * 32;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, t] {
      auto* words = reinterpret_cast<volatile std::uint32_t*>(page_) + t * 64;
      for (int i = 0; i < per_thread; ++i) words[i % 64] = static_cast<std::uint32_t>(i + 1);
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    auto* words = reinterpret_cast<volatile std::uint32_t*>(page_) + t * 64;
    for (int i = 0; i < 64; ++i) {
      EXPECT_EQ(words[i], static_cast<std::uint32_t>(per_thread - 64 + i + 1)) << t << " " << i;
    }
  }
  EXPECT_GT(g_writes.load(), 0);
  EXPECT_EQ(g_writes.load(), g_steps.load());
  EXPECT_EQ(host_write_trap_pending(), 0);
  EXPECT_EQ(g_passed.load(), 0);
  // Read-only again: the next write is reported.
  int before = g_writes.load();
  *reinterpret_cast<volatile char*>(page_ + 1) = 1;
  EXPECT_EQ(g_writes.load(), before + 1);
}

TEST_F(HostWriteTrap, DisarmedThePageIsPlainWritableMemory) {
  host_write_trap_disarm();
  *reinterpret_cast<volatile char*>(page_ + 2) = 3;
  EXPECT_EQ(g_writes.load(), 0);
  EXPECT_EQ(g_passed.load(), 0);
  EXPECT_EQ(page_[2], 3);
}

}  // namespace
