// Guest address space on Linux: the reservation is demand-zero memory, committed in
// full from the start, so guest code needs no fault handler to touch it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "host/host.h"

namespace {

TEST(HostMemoryPosix, ReservationIsDemandZeroWithoutCommit) {
  char* base = static_cast<char*>(host_vm_reserve(0x100010000ull));
  ASSERT_NE(base, nullptr);
  volatile char* p = base + 0x12345678;
  EXPECT_EQ(*p, 0);
  *p = 9;
  EXPECT_EQ(*p, 9);
  EXPECT_TRUE(host_vm_is_committed(base + 0xFFFFFFFFull));
  host_vm_release(base, 0x100010000ull);
}

TEST(HostMemoryPosix, CommittedRunCoversTheWholeReservation) {
  const std::size_t size = 8 * HOST_GRANULE;
  char* base = static_cast<char*>(host_vm_reserve(size));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(host_vm_committed_run(base, size), size);
  EXPECT_EQ(host_vm_committed_run(base + 100, size - 100), size - 100);
  EXPECT_EQ(host_vm_committed_run(base, 10), 10u);
  // A protection change is no gap.
  ASSERT_TRUE(host_vm_protect(base + HOST_GRANULE, HOST_GRANULE, HOST_PROT_NONE));
  EXPECT_EQ(host_vm_committed_run(base, size), size);
  host_vm_release(base, size);
}

TEST(HostMemoryPosix, CommittedRunStopsWhereTheMappingEnds) {
  const std::size_t size = 8 * HOST_GRANULE;
  char* base = static_cast<char*>(host_vm_reserve(size));
  ASSERT_NE(base, nullptr);
  // Unmap the last three granules: the run from any earlier address ends at the hole.
  ASSERT_EQ(munmap(base + 5 * HOST_GRANULE, 3 * HOST_GRANULE), 0);
  struct run_case {
    std::size_t offset;
    std::size_t max;
    std::size_t run;
  };
  const run_case cases[] = {
      {0, size, 5 * HOST_GRANULE},
      {100, size, 5 * HOST_GRANULE - 100},
      {5 * HOST_GRANULE - 1, size, 1},
      {0, 3 * HOST_GRANULE, 3 * HOST_GRANULE},
      {5 * HOST_GRANULE, HOST_GRANULE, 0},
  };
  for (const run_case& c : cases) {
    EXPECT_EQ(host_vm_committed_run(base + c.offset, c.max), c.run) << "offset " << c.offset << " max " << c.max;
  }
  EXPECT_TRUE(host_vm_is_committed(base + 5 * HOST_GRANULE - 1));
  EXPECT_FALSE(host_vm_is_committed(base + 5 * HOST_GRANULE));
  host_vm_release(base, 5 * HOST_GRANULE);
}

// The passed-on hook (the console's crash flush) runs behind the fault handler: a
// fault the handler takes never reaches it, one it passes on does, before the
// previous handler ends the process.
std::atomic<int> g_passed{0};
char* g_taken_page = nullptr;
bool take_own_page(void* addr) {
  char* a = static_cast<char*>(addr);
  if (a < g_taken_page || a >= g_taken_page + HOST_GRANULE) return false;
  return host_vm_protect(g_taken_page, HOST_GRANULE, HOST_PROT_READWRITE);
}
void count_passed() { g_passed.fetch_add(1); }
void say_passed() {
  static const char text[] = "passed on\n";
  (void)!write(2, text, sizeof text - 1);  // async-signal-safe
}

TEST(HostMemoryPosix, ThePassedOnHookRunsOnlyForFaultsTheHandlerPassesOn) {
  char* base = static_cast<char*>(host_vm_reserve(2 * HOST_GRANULE));
  ASSERT_NE(base, nullptr);
  g_taken_page = base;
  ASSERT_TRUE(host_vm_protect(base, 2 * HOST_GRANULE, HOST_PROT_READ));
  host_fault_handler_install(take_own_page);
  host_fault_passed_hook_install(count_passed);
  *reinterpret_cast<volatile char*>(base) = 1;  // taken: the page becomes writable
  EXPECT_EQ(g_passed.load(), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        host_fault_passed_hook_install(say_passed);
        *reinterpret_cast<volatile char*>(base + HOST_GRANULE) = 1;  // passed on
      },
      "passed on");
  host_fault_passed_hook_install(nullptr);
  host_fault_handler_install(nullptr);
  host_vm_release(base, 2 * HOST_GRANULE);
}

}  // namespace
