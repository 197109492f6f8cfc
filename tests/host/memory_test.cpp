// Guest address space: reservation, commit, protection and the fault handler, as the
// guest memory code uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "host/host.h"
#include "host_test_platform.h"

namespace {

constexpr std::size_t guest_space = 0x100010000ull;  // 4 GiB and one granule

std::uintptr_t addr_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Faults inside [lo, hi) are taken by making the page writable again; faults
// elsewhere are passed on.
std::atomic<char*> g_lo{nullptr};
std::atomic<char*> g_hi{nullptr};
std::atomic<void*> g_last_fault{nullptr};

bool unprotect_on_fault(void* addr) {
  char* a = static_cast<char*>(addr);
  if (a < g_lo.load() || a >= g_hi.load()) return false;
  g_last_fault.store(addr);
  return host_vm_protect(a, 1, HOST_PROT_READWRITE);
}

TEST(HostMemory, ReservesTheGuestSpaceOnAGranuleBoundary) {
  void* base = host_vm_reserve(guest_space);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(addr_of(base) % HOST_GRANULE, 0u);
  // The last granule is usable: guest accesses that straddle 4 GiB land there.
  char* last = static_cast<char*>(base) + guest_space - HOST_GRANULE;
  ASSERT_TRUE(host_vm_commit(last, HOST_GRANULE));
  last[HOST_GRANULE - 1] = 7;
  EXPECT_EQ(last[HOST_GRANULE - 1], 7);
  host_vm_release(base, guest_space);
}

TEST(HostMemory, RefusesAnEmptyReservation) { EXPECT_EQ(host_vm_reserve(0), nullptr); }

TEST(HostMemory, CommittedGranulesReadZeroAndKeepWrites) {
  char* base = static_cast<char*>(host_vm_reserve(16 * HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  // An unaligned range is rounded out to whole granules.
  char* p = base + 3 * HOST_GRANULE + 100;
  ASSERT_TRUE(host_vm_commit(p, 10));
  char* granule = base + 3 * HOST_GRANULE;
  EXPECT_TRUE(host_vm_is_committed(granule));
  EXPECT_TRUE(host_vm_is_committed(granule + HOST_GRANULE - 1));
  for (std::size_t i = 0; i < HOST_GRANULE; i += 4096) EXPECT_EQ(granule[i], 0) << i;
  std::memset(granule, 0x5A, HOST_GRANULE);
  // Committing again keeps the contents.
  ASSERT_TRUE(host_vm_commit(granule, HOST_GRANULE));
  EXPECT_EQ(granule[0], 0x5A);
  EXPECT_EQ(granule[HOST_GRANULE - 1], 0x5A);
  EXPECT_GE(host_vm_committed_run(granule, HOST_GRANULE), HOST_GRANULE);
  EXPECT_EQ(host_vm_committed_run(granule, 10), 10u);
  host_vm_release(base, 16 * HOST_GRANULE);
}

// Committed read-write and read-only pages can be read; a no-access page cannot, though
// it is still committed.
TEST(HostMemory, AccessibilityFollowsTheProtection) {
  char* base = static_cast<char*>(host_vm_reserve(4 * HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(host_vm_commit(base, 4 * HOST_GRANULE));
  char* read_only = base + HOST_GRANULE;
  char* no_access = base + 2 * HOST_GRANULE;
  ASSERT_TRUE(host_vm_protect(read_only, HOST_GRANULE, HOST_PROT_READ));
  ASSERT_TRUE(host_vm_protect(no_access, HOST_GRANULE, HOST_PROT_NONE));
  EXPECT_TRUE(host_vm_is_accessible(base));
  EXPECT_TRUE(host_vm_is_accessible(read_only + 100));
  EXPECT_FALSE(host_vm_is_accessible(no_access + 100));
  EXPECT_TRUE(host_vm_is_committed(no_access));
  ASSERT_TRUE(host_vm_protect(no_access, HOST_GRANULE, HOST_PROT_READWRITE));
  EXPECT_TRUE(host_vm_is_accessible(no_access));
  host_vm_release(base, 4 * HOST_GRANULE);
}

TEST(HostMemory, WriteToReadOnlyPageReachesTheHandler) {
  char* base = static_cast<char*>(host_vm_reserve(4 * HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(host_vm_commit(base, 4 * HOST_GRANULE));
  char* page = base + 2 * HOST_GRANULE;
  page[8] = 1;
  ASSERT_TRUE(host_vm_protect(page, HOST_GRANULE, HOST_PROT_READ));
  EXPECT_EQ(page[8], 1);  // reads still work
  g_lo = base;
  g_hi = base + 4 * HOST_GRANULE;
  g_last_fault = nullptr;
  host_fault_handler_install(unprotect_on_fault);
  volatile char* target = page + 8;
  *target = 42;  // faults; the handler makes the page writable and the store resumes
  host_fault_handler_install(nullptr);
  EXPECT_EQ(g_last_fault.load(), static_cast<void*>(page + 8));
  EXPECT_EQ(page[8], 42);
  host_vm_release(base, 4 * HOST_GRANULE);
}

TEST(HostMemory, FaultTheHandlerRefusesEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char* base = static_cast<char*>(host_vm_reserve(HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(host_vm_commit(base, HOST_GRANULE));
  ASSERT_TRUE(host_vm_protect(base, HOST_GRANULE, HOST_PROT_READ));
  EXPECT_DEATH(
      {
        // The handler takes nothing in this range, so the fault goes on to the
        // previous handler (the default one: the process ends) instead of looping.
        host_test_quiet_crash();
        g_lo = nullptr;
        g_hi = nullptr;
        host_fault_handler_install(unprotect_on_fault);
        *reinterpret_cast<volatile char*>(base) = 1;
      },
      "");
  host_vm_release(base, HOST_GRANULE);
}

}  // namespace
