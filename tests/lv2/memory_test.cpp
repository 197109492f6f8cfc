// The kernel's memory calls as the guest makes them: user memory and containers
// (324, 325, 343, 348-352), the memory mapper (330-334, 337, 341, the firmware's
// memory-id calls) and virtual memory (300-313) with the address-class test (14).
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "lv2/lv2.h"
#include "lv2/sys_memory.h"
#include "lv2_test_util.h"
#include "ppu/syscall.h"

namespace {

constexpr u32 OUT = 0x0FF00000;  // output words, outside every allocator's range
constexpr u32 OUT2 = OUT + 0x10;
constexpr u32 M64K = 0x10000;
constexpr u32 M1M = 0x100000;

i64 sc(u64 n, std::initializer_list<u64> args) { return static_cast<i64>(lv2_test_sc(n, args)); }
i64 code(u32 c) { return lv2_code(c); }

// 348: the block's address, or 0 when the call failed (with *err its answer).
u32 user_alloc(u64 size, u64 flags = 0, i64* err = nullptr) {
  kit_write32(OUT, 0xDEADBEEF);
  i64 r = sc(348, {size, flags, OUT});
  if (err) *err = r;
  return r == 0 ? kit_read32(OUT) : 0;
}

// 343: {total, available} of a container or of the user budget.
std::pair<u32, u32> budget(u32 id = 0xFFFFFFFF) {
  EXPECT_EQ(sc(343, {OUT2, id}), 0);
  return {kit_read32(OUT2), kit_read32(OUT2 + 4)};
}

int g_layout_calls = 0;
// A loaded image over [0x10000000, 0x18000000).
u64 image_below_0x18(u64 s, u64 e) {
  g_layout_calls++;
  return (s < 0x18000000 && e > 0x10000000) ? 0x18000000 : s;
}

class KernelMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    lv2_init();
    sys_memory_set_layout_hook(nullptr);
    g_layout_calls = 0;
  }
  void TearDown() override { sys_memory_set_layout_hook(nullptr); }
};

TEST_F(KernelMemory, UserMemoryPlacement) {
  kit_write32(0x10000000, 0x5A5A5A5A);
  kit_write32(0x1000FFFC, 0x5A5A5A5A);
  EXPECT_EQ(user_alloc(1), 0x10000000u);  // 64 KiB pages, zero-filled, charged 0x10000
  EXPECT_EQ(kit_read32(0x10000000), 0u);
  EXPECT_EQ(kit_read32(0x1000FFFC), 0u);
  EXPECT_EQ(budget(), std::make_pair(0x0D500000u, 0x0D500000u - M64K));

  EXPECT_EQ(user_alloc(1, 0x400), 0x10100000u);  // 1 MiB pages: 1 MiB, on a 1 MiB boundary
  EXPECT_EQ(budget().second, 0x0D500000u - M64K - M1M);

  // A block that would cross the TLS window starts after it; one that ends at its
  // start fits before it; later blocks fill the holes first and skip the window.
  EXPECT_EQ(user_alloc(0xF10000), 0x11000000u);
  EXPECT_EQ(user_alloc(0xD00000), 0x10200000u);  // ends at 0x10F00000
  EXPECT_EQ(user_alloc(M64K), 0x10010000u);      // the hole between the first two
  EXPECT_EQ(user_alloc(M1M), 0x11F10000u);       // no hole holds it, nor the window

  i64 err = 0;
  EXPECT_EQ(user_alloc(0, 0, &err), 0u);
  EXPECT_EQ(err, code(CELL_EINVAL));
  EXPECT_EQ(user_alloc(0xFFFFFFFF, 0x400, &err), 0u);  // rounding passes 2^32
  EXPECT_EQ(err, code(CELL_EINVAL));
  EXPECT_EQ(user_alloc(0x100000000ull, 0, &err), 0u);
  EXPECT_EQ(err, code(CELL_EINVAL));
}

TEST_F(KernelMemory, UserMemoryAroundTheImageAndTheBudget) {
  sys_memory_set_layout_hook(image_below_0x18);
  EXPECT_EQ(user_alloc(M64K), 0x18000000u);
  g_layout_calls = 0;
  i64 err = 0;
  // Budget left, but no room below 0x20000000 after the image.
  EXPECT_EQ(user_alloc(0x9000000, 0, &err), 0u);
  EXPECT_EQ(err, code(CELL_ENOMEM));
  EXPECT_GT(g_layout_calls, 0);
  // More than the budget holds: refused before any search.
  g_layout_calls = 0;
  EXPECT_EQ(user_alloc(0x0D500000, 0, &err), 0u);
  EXPECT_EQ(err, code(CELL_ENOMEM));
  EXPECT_EQ(g_layout_calls, 0);
  EXPECT_EQ(budget().second, 0x0D500000u - M64K);
}

TEST_F(KernelMemory, FreeKeepsTheRangeForTheNextAllocation) {
  const u32 a = user_alloc(0x30000);
  ASSERT_NE(a, 0u);
  kit_write32(a + 0x20000, 0x12345678);
  EXPECT_EQ(sc(349, {a + 0x10000}), code(CELL_EINVAL));  // inside, not at the start
  EXPECT_EQ(sc(349, {a}), 0);
  EXPECT_EQ(kit_read32(a + 0x20000), 0x12345678u);  // freed pages keep their contents
  EXPECT_EQ(sc(349, {a}), code(CELL_EINVAL));       // no longer live
  EXPECT_EQ(budget().second, 0x0D500000u);
  EXPECT_EQ(user_alloc(0x30000), a);
  EXPECT_EQ(kit_read32(a + 0x20000), 0u);
}

TEST_F(KernelMemory, PageAttribute) {
  const u32 big = user_alloc(1, 0x400);
  ASSERT_NE(big, 0u);
  const struct {
    u32 ea;
    u32 page;
  } cases[] = {{big, M1M}, {big + 0xFFFFF, M1M}, {big + M1M, M64K}, {0x40000000, M64K}};
  for (const auto& k : cases) {
    for (u32 i = 0; i < 24; i += 4) kit_write32(OUT2 + i, 0xFFFFFFFF);
    EXPECT_EQ(sc(351, {k.ea, OUT2}), 0);
    EXPECT_EQ(kit_read64(OUT2), 0x40000u);
    EXPECT_EQ(kit_read64(OUT2 + 8), 0x8u);
    EXPECT_EQ(kit_read32(OUT2 + 16), k.page) << std::hex << k.ea;
    EXPECT_EQ(kit_read32(OUT2 + 20), 0u);
  }
  EXPECT_EQ(sc(351, {big, 0}), 0);
}

TEST_F(KernelMemory, Containers) {
  const u32 c16 = 0x1000000;
  ASSERT_EQ(sc(324, {OUT, c16}), 0);
  const u32 id = kit_read32(OUT);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(budget(), std::make_pair(0x0D500000u, 0x0D500000u - c16));  // charged at once
  EXPECT_EQ(budget(id), std::make_pair(c16, c16));

  ASSERT_EQ(sc(350, {1, id, 0, OUT}), 0);
  const u32 block = kit_read32(OUT);
  EXPECT_EQ(budget(id), std::make_pair(c16, c16 - M64K));
  EXPECT_EQ(budget().second, 0x0D500000u - c16);  // the user budget is not charged twice
  EXPECT_EQ(sc(350, {c16, id, 0, OUT}), code(CELL_ENOMEM));  // the container's own budget
  EXPECT_EQ(sc(325, {id}), code(CELL_EBUSY));
  EXPECT_EQ(sc(349, {block}), 0);
  EXPECT_EQ(sc(325, {id}), 0);
  EXPECT_EQ(budget().second, 0x0D500000u);

  const struct {
    u64 n;
    std::initializer_list<u64> args;
    u32 expect;
  } refusals[] = {
      {325, {id}, CELL_ESRCH},  {325, {0}, CELL_ESRCH},  {325, {17}, CELL_ESRCH},
      {343, {OUT2, 5}, CELL_ESRCH}, {350, {1, 3, 0, OUT}, CELL_ESRCH},
      {324, {OUT, 0x0D500001}, CELL_ENOMEM},
  };
  for (const auto& k : refusals) EXPECT_EQ(sc(k.n, k.args), code(k.expect)) << k.n;
  EXPECT_EQ(sc(343, {0, 0xFFFFFFFF}), 0);  // no output address: nothing written
  EXPECT_EQ(sc(350, {1, 0xFFFFFFFF, 0, OUT}), 0);  // 0xFFFFFFFF: the user budget
  EXPECT_EQ(budget().second, 0x0D500000u - M64K);

  for (u32 i = 1; i <= 16; i++) {
    ASSERT_EQ(sc(324, {OUT, 0}), 0);
    EXPECT_EQ(kit_read32(OUT), i);
  }
  EXPECT_EQ(sc(324, {OUT, 0}), code(CELL_EAGAIN));  // the 17th
}

TEST_F(KernelMemory, MapperRegionsAndMemoryIds) {
  const u32 g256 = 0x10000000;
  EXPECT_EQ(sc(330, {g256, 0, g256, OUT}), 0);
  EXPECT_EQ(kit_read32(OUT), 0x40000000u);
  EXPECT_EQ(sc(330, {g256, 0, g256, OUT}), 0);  // skips the heap, audio and VM windows
  EXPECT_EQ(kit_read32(OUT), 0x70000000u);
  const struct {
    u64 size, align;
  } invalid[] = {{M1M, 0x30000}, {M1M, 0x100000000ull}, {0, 0}, {0x100000000ull, 0}};
  for (const auto& k : invalid) EXPECT_EQ(sc(330, {k.size, 0, k.align, OUT}), code(CELL_EINVAL)) << k.align;

  // A 2 MiB region holds two 1 MiB ids, 1 MiB apart, and no third.
  ASSERT_EQ(sc(330, {2 * M1M, 0, M1M, OUT}), 0);
  const u32 region = kit_read32(OUT);
  EXPECT_EQ(region, 0x80000000u);
  u32 ids[3];
  for (u32& id : ids) {
    ppu_context c = kit_stack_context(TEST_STACK, {M1M, 0, OUT});
    sys_mmapper_allocate_memory(&c);
    EXPECT_EQ(c.gpr[3], 0u);
    id = kit_read32(OUT);
    EXPECT_EQ(mmapper_memory_size(id), M1M);
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(sc(337, {region, ids[0], 0, OUT}), 0);
  EXPECT_EQ(kit_read32(OUT), region);
  EXPECT_EQ(sc(337, {region, ids[1], 0, OUT}), 0);
  EXPECT_EQ(kit_read32(OUT), region + M1M);
  EXPECT_EQ(sc(337, {region, ids[2], 0, OUT}), code(CELL_ENOMEM));
  EXPECT_EQ(sc(337, {0x3F000000, ids[2], 0, OUT}), code(CELL_EINVAL));  // in no region

  ppu_context c = kit_stack_context(TEST_STACK, {M1M, 1, 0, OUT});
  sys_mmapper_allocate_memory_from_container(&c);
  EXPECT_EQ(kit_read32(OUT), ids[2] + 1);
}

TEST_F(KernelMemory, MapperMemoryAndSharedMemory) {
  EXPECT_EQ(sc(341, {OUT, 0x1800}), 0);
  EXPECT_EQ(kit_read32(OUT), 0x40000000u);
  EXPECT_EQ(sc(341, {OUT, 0x1000}), 0);
  EXPECT_EQ(kit_read32(OUT), 0x40002000u);
  EXPECT_EQ(sc(341, {OUT, 0}), code(CELL_EINVAL));
  EXPECT_EQ(sc(341, {OUT, 0xFFFFF001}), code(CELL_EINVAL));  // would wrap when rounded
  EXPECT_EQ(sc(332, {7, 0xFFFFF001, 0, OUT}), code(CELL_EINVAL));

  ASSERT_EQ(sc(330, {M1M, 0, M1M, OUT}), 0);
  const u32 region = kit_read32(OUT);
  ASSERT_EQ(sc(332, {7, 0x1800, 0, OUT}), 0);
  const u32 id = kit_read32(OUT);
  EXPECT_EQ(id, 1u);
  kit_write32(region + 0x1FFC, 0xABCDEF01);
  kit_write32(0x10000000, 0x13572468);
  EXPECT_EQ(sc(334, {region, 99}), code(CELL_ESRCH));
  EXPECT_EQ(sc(334, {0x10000000, id}), code(CELL_EFAULT));  // not in a mapper region
  EXPECT_EQ(kit_read32(0x10000000), 0x13572468u);
  EXPECT_EQ(sc(334, {region + M1M - 0x1000, id}), code(CELL_EFAULT));  // runs past its end
  EXPECT_EQ(sc(334, {region, id}), 0);
  EXPECT_EQ(kit_read32(region + 0x1FFC), 0u);  // the whole rounded size is zeroed
}

TEST_F(KernelMemory, SharedMemoryIdsAreHandedOutOnce) {
  std::vector<u32> got[2];
  std::thread t[2];
  for (int k = 0; k < 2; k++)
    t[k] = std::thread([k, &got] {
      for (int i = 0; i < 40; i++) {
        const u32 out = OUT + 0x100 + 0x10 * static_cast<u32>(k);
        ppu_context c = kit_stack_context(lv2_thread_stack(), {0, 0x1000, 0, out});
        c.gpr[11] = 332;
        lv2_syscall(&c);
        if (c.gpr[3] == 0) got[k].push_back(kit_read32(out));
      }
    });
  for (auto& th : t) th.join();
  std::set<u32> ids(got[0].begin(), got[0].end());
  ids.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(got[0].size() + got[1].size(), 64u);
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 64u);
}

TEST_F(KernelMemory, VirtualMemory) {
  const u32 g32 = 0x2000000;
  EXPECT_EQ(sc(300, {g32, M1M, 0, 0, 0, OUT}), 0);
  EXPECT_EQ(kit_read32(OUT), 0x60000000u);
  EXPECT_EQ(sc(313, {g32, M1M, 0, 0, 0, OUT}), 0);
  EXPECT_EQ(kit_read32(OUT), 0x62000000u);
  const struct {
    u64 vsize, psize;
  } invalid[] = {{0x1000000, M1M}, {0x12000000, M1M}, {0, M1M}, {g32, 0x8000}, {g32, 0}};
  for (const auto& k : invalid) EXPECT_EQ(sc(300, {k.vsize, k.psize, 0, 0, 0, OUT}), code(CELL_EINVAL)) << k.vsize;

  EXPECT_EQ(sc(302, {0x60000000, 0x10000}), 0);
  EXPECT_EQ(sc(303, {0x60000000, M1M + 0x10000}), 0);          // back to 0
  EXPECT_EQ(sc(303, {0x60000000, 0x10000}), code(CELL_EINVAL));  // more than it holds
  EXPECT_EQ(sc(302, {0x60000000, 0x8000}), code(CELL_EINVAL));
  EXPECT_EQ(sc(302, {0x61000000, 0x10000}), code(CELL_EINVAL));  // not an area's start

  // Address classes, with an area live at 0x60000000.
  const struct {
    u32 ea;
    u64 flags;
    u32 expect;
  } classes[] = {
      {0x10000000, 1, CELL_OK},     {0x20000000, 3, CELL_OK},     {0xC0000000, 1, CELL_OK},
      {0xE0000000, 2, CELL_OK},     {0x00010000, 1, CELL_OK},     {0xD0000000, 1, CELL_EPERM},
      {0xF0000000, 2, CELL_OK},     {0xF0000000, 1, CELL_EPERM},  {0xFFFFFFFF, 3, CELL_EPERM},
      {0x61FFFFFF, 1, CELL_EPERM},  {0x40000000, 1, CELL_EINVAL}, {0x10000000, 0, CELL_EINVAL},
      {0x10000000, 4, CELL_EINVAL},
  };
  for (const auto& k : classes) {
    EXPECT_EQ(sys_vm_addr_class(k.ea, k.flags), code(k.expect)) << std::hex << k.ea;
    EXPECT_EQ(sc(14, {k.ea, k.flags}), code(k.expect)) << std::hex << k.ea;
  }

  for (int i = 2; i < 8; i++) EXPECT_EQ(sc(300, {g32, M1M, 0, 0, 0, 0}), 0);
  EXPECT_EQ(sc(300, {g32, M1M, 0, 0, 0, OUT}), code(CELL_ENOMEM));  // the window is used up
  EXPECT_EQ(sc(301, {0x62000000}), 0);
  EXPECT_EQ(sys_vm_addr_class(0x62000000, 1), code(CELL_EINVAL));
  EXPECT_EQ(sc(301, {0x62000000}), code(CELL_EINVAL));
  EXPECT_EQ(sc(300, {g32, M1M, 0, 0, 0, OUT}), code(CELL_ENOMEM));  // and stays so
  for (u64 n = 304; n <= 310; n++) EXPECT_EQ(sc(n, {}), 0);
}

}  // namespace
