// Guest address space on Windows: reserved pages stay uncommitted until the fault
// handler commits their granule on first touch, as the guest memory code relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "host/host.h"

namespace {

std::atomic<char*> g_lo{nullptr};
std::atomic<char*> g_hi{nullptr};
std::atomic<void*> g_last_fault{nullptr};

bool commit_on_touch(void* addr) {
  char* a = static_cast<char*>(addr);
  if (a < g_lo.load() || a >= g_hi.load()) return false;
  g_last_fault.store(addr);
  return host_vm_commit(a, 1);
}

TEST(HostMemoryWin32, FirstTouchCommitsTheGranule) {
  char* base = static_cast<char*>(host_vm_reserve(0x100010000ull));
  ASSERT_NE(base, nullptr);
  char* p = base + 0x12345678;  // inside granule 0x12340000
  char* granule = base + 0x12340000;
  EXPECT_FALSE(host_vm_is_committed(p));
  g_lo = base;
  g_hi = base + 0x100010000ull;
  host_fault_handler_install(commit_on_touch);
  volatile char* target = p;
  EXPECT_EQ(*target, 0);  // faults, is committed, reads zero
  EXPECT_EQ(g_last_fault.load(), static_cast<void*>(p));
  *target = 99;
  EXPECT_EQ(*target, 99);
  // The whole granule came in, and nothing beside it.
  EXPECT_TRUE(host_vm_is_committed(granule));
  EXPECT_TRUE(host_vm_is_committed(granule + HOST_GRANULE - 1));
  EXPECT_FALSE(host_vm_is_committed(granule - 1));
  EXPECT_FALSE(host_vm_is_committed(granule + HOST_GRANULE));
  // A write as the first touch works too.
  volatile char* other = base + 0x80000010;
  *other = 5;
  EXPECT_EQ(*other, 5);
  host_fault_handler_install(nullptr);
  host_vm_release(base, 0x100010000ull);
}

TEST(HostMemoryWin32, CommittedRunStopsAtTheFirstGap) {
  char* base = static_cast<char*>(host_vm_reserve(8 * HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  // Granules 0-1 committed, 2 not, 3-4 committed (4 read-only), 5-7 not.
  ASSERT_TRUE(host_vm_commit(base, 2 * HOST_GRANULE));
  ASSERT_TRUE(host_vm_commit(base + 3 * HOST_GRANULE, 2 * HOST_GRANULE));
  ASSERT_TRUE(host_vm_protect(base + 4 * HOST_GRANULE, HOST_GRANULE, HOST_PROT_READ));
  struct run_case {
    std::size_t offset;
    std::size_t max;
    std::size_t run;
  };
  const run_case cases[] = {
      {0, 8 * HOST_GRANULE, 2 * HOST_GRANULE},           // stops at the gap
      {100, 8 * HOST_GRANULE, 2 * HOST_GRANULE - 100},   // counted from p, not its page
      {0, HOST_GRANULE / 2, HOST_GRANULE / 2},           // at most max
      {2 * HOST_GRANULE, 8 * HOST_GRANULE, 0},           // p in the gap
      {3 * HOST_GRANULE, 8 * HOST_GRANULE, 2 * HOST_GRANULE},  // a protection change is no gap
      {6 * HOST_GRANULE, HOST_GRANULE, 0},
  };
  for (const run_case& c : cases) {
    EXPECT_EQ(host_vm_committed_run(base + c.offset, c.max), c.run) << "offset " << c.offset << " max " << c.max;
  }
  host_vm_release(base, 8 * HOST_GRANULE);
}

TEST(HostMemoryWin32, ProtectingUncommittedPagesFails) {
  char* base = static_cast<char*>(host_vm_reserve(HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  EXPECT_FALSE(host_vm_protect(base, HOST_GRANULE, HOST_PROT_READ));
  host_vm_release(base, HOST_GRANULE);
}

}  // namespace
