// Guest address space on Linux: the reservation is demand-zero memory, committed in
// full from the start, so guest code needs no fault handler to touch it.
#include <gtest/gtest.h>

#include <sys/mman.h>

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

}  // namespace
