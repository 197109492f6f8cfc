// The kernel's RSX calls: the slots the installer fills, the driver information block
// with the interrupt queue, the DMA-control address, display buffers as attributes,
// the once-only package report and the device window; and the SPU DMA watch.
#include <string>

#include "gcm/gcm.h"
#include "gcm/sys_rsx.h"
#include "gcm_test_util.h"
#include "host/host.h"
#include "lv2/event.h"

namespace {

// Each test starts from the base fixture's state plus an empty event queue table, which the
// driver-area build needs since it creates its interrupt queue there. Tests call the handlers
// directly instead of going through an installed system-call table.
class SysRsx : public GcmTest {
 protected:
  void SetUp() override {
    GcmTest::SetUp();
    event_init_once();
    // This table is scratch: the slots the event module writes are dropped on return, and only the
    // reset of its queues is kept.
    lv2_syscall_fn table[LV2_SYSCALL_SLOTS] = {};
    event_module_init(table);  // an empty queue table
  }
  // Runs system-call handler h with r3.. = args.
  static u64 call(lv2_syscall_fn h, std::initializer_list<u64> args) {
    // The arguments go into the register context of a fresh stack frame. The result is widened to
    // u64, so tests cast lv2_code values the same way before comparing.
    ppu_context c = kit_stack_context(GT_STACK, args);
    return static_cast<u64>(h(&c));
  }
};

// Address of the driver information block, the same one context_allocate hands back through its
// third output.
constexpr u32 INFO = 0x20031000;

TEST_F(SysRsx, InstallerFillsSlots666To677) {
  lv2_syscall_fn table[LV2_SYSCALL_SLOTS] = {};
  sys_rsx_init(table);
  for (u32 n : {666u, 667u, 669u, 671u, 676u, 677u}) EXPECT_EQ(table[n], lv2_return_ok) << n;
  EXPECT_EQ(table[668], sys_rsx_memory_allocate);
  EXPECT_EQ(table[670], sys_rsx_context_allocate);
  EXPECT_EQ(table[672], sys_rsx_context_iomap);
  EXPECT_EQ(table[673], sys_rsx_context_iounmap);
  EXPECT_EQ(table[674], sys_rsx_context_attribute);
  EXPECT_EQ(table[675], sys_rsx_device_map);
  // The neighbours on both sides stay null, so the installer writes nothing just outside 666 to
  // 677.
  EXPECT_EQ(table[665], nullptr);
  EXPECT_EQ(table[678], nullptr);
  // Kernel start-up runs the installer.
  lv2_syscall_fn live[LV2_SYSCALL_SLOTS] = {};
  lv2_syscall_table_init(live);
  EXPECT_EQ(live[668], sys_rsx_memory_allocate);
  EXPECT_EQ(live[677], lv2_return_ok);
}

TEST_F(SysRsx, MemoryAllocateBuildsTheDriverAreaOnceWithItsSize) {
  // A stale word planted inside the block before it is built; it must read 0 afterwards, which
  // shows the build clears old contents before filling in its fields.
  kit_write32(INFO + 0x40, 0x77);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(sys_rsx_memory_allocate, {GT_OUT, GT_OUT + 8, 0x0F000000, 0}), 0u);
  EXPECT_EQ(call(sys_rsx_context_allocate, {GT_OUT + 16, GT_OUT + 24, GT_OUT + 32, GT_OUT + 40, 0, 0}), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(out32(0), SYS_RSX_MEMORY_HANDLE);
  EXPECT_EQ(kit_read64(GT_OUT + 8), 0xC0000000u);
  EXPECT_EQ(g_gcm_config.local_size, 0x0F000000u);  // the later context_allocate leaves it
  // The third word is the size passed to memory_allocate. It would read 0x10000000 if the
  // context_allocate call above had built the block again with its own default.
  const u32 words[6] = {0x211, 0x5C, 0x0F000000, 0, 500000000, 650000000};
  for (u32 i = 0; i < 6; i++) EXPECT_EQ(kit_read32(INFO + 4 * i), words[i]) << i;
  EXPECT_EQ(kit_read32(INFO + 0x40), 0u);
  const u32 queue = sys_rsx_queue_id();
  EXPECT_NE(queue, 0u);
  EXPECT_EQ(kit_read32(INFO + 0x12D0), queue);
  EXPECT_TRUE(event_queue_exists(queue));
  // The queue is reachable in two ways, by the id published in the block and by its key, and both
  // must lead to the same queue.
  EXPECT_EQ(event_queue_find_by_key(SYS_RSX_QUEUE_KEY), queue);
  EXPECT_NE(err.find("[sys_rsx] gcm ISR queue id=" + std::to_string(queue) + " published at driver_info+0x12D0\n"),
            std::string::npos);
  EXPECT_EQ(out32(16), SYS_RSX_CONTEXT_ID);
  // The address lies 0x40 below the control words: 0x20002000 - 0x40 = 0x20001FC0, so adding 0x40
  // to it reaches the put word.
  EXPECT_EQ(kit_read64(GT_OUT + 24), 0x20001FC0u);
  EXPECT_EQ(kit_read64(GT_OUT + 32), 0x20031000u);
  EXPECT_EQ(kit_read64(GT_OUT + 40), 0x20038000u);
  EXPECT_NE(err.find("[sys_rsx] context_allocate -> id=0x55555555 dma_control=0x20001FC0 (ctrl=0x20002000) "
                     "driver_info=0x20031000 reports=0x20038000 mode=0x0\n"),
            std::string::npos);
}

TEST_F(SysRsx, DmaControlOffsetFollowsItsSwitch) {
  struct dmactl_case {
    const char* value;  // null: unset
    u32 address;
  };
  // The switch is the distance subtracted from 0x20002000, with 0x40 as the default. Both hex and
  // decimal are accepted: "0x80" gives 0x20001F80 and "16" gives 0x20001FF0.
  const dmactl_case cases[] = {{nullptr, 0x20001FC0}, {"0x80", 0x20001F80}, {"16", 0x20001FF0}};
  for (const dmactl_case& k : cases) {
    // The reset drops what the previous case built. The variable is set only after it, so the
    // value has to be picked up during the allocate call.
    gcm_test_reset();
    if (k.value) host_env_set("SYS_RSX_DMACTL_OFF", k.value);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call(sys_rsx_context_allocate, {0, GT_OUT, 0, 0, 0, 0});
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // The environment outlives the test, so each case removes its value before the next case or
    // test can see it.
    host_env_unset("SYS_RSX_DMACTL_OFF");
    EXPECT_EQ(kit_read64(GT_OUT), k.address) << (k.value ? k.value : "unset");
  }
  // The first build was context_allocate's: memory size 0x10000000.
  EXPECT_EQ(kit_read32(INFO + 8), 0x10000000u);
}

TEST_F(SysRsx, AttributesMoveTheFifoSetDisplayBuffersAndReportOthersOnce) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Packet 0x001 takes put first and get second: 0x1000 lands at 0x20002000, 0x800 at 0x20002004,
  // and the walker's own get must move to 0x800 as well.
  EXPECT_EQ(call(sys_rsx_context_attribute, {SYS_RSX_CONTEXT_ID, 0x001, 0x1000, 0x800}), 0u);
  EXPECT_EQ(call(sys_rsx_context_attribute,
                 {SYS_RSX_CONTEXT_ID, 0x104, 3, 1280ull << 32 | 720, 5120ull << 32 | 0x00100000}),
            0u);
  for (int n = 0; n < 2; n++) EXPECT_EQ(call(sys_rsx_context_attribute, {SYS_RSX_CONTEXT_ID, 0x202, 1, 2, 3}), 0u);
  // Packet 0x202 already holds one of the 32 places in the list of reported ids, so 0x300 to 0x31E
  // fill the other 31 and later ids are accepted silently.
  for (u32 p = 0x300; p < 0x300 + 40; p++) call(sys_rsx_context_attribute, {SYS_RSX_CONTEXT_ID, p, 0, 0, 0});
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kit_read32(0x20002000), 0x1000u);
  EXPECT_EQ(kit_read32(0x20002004), 0x800u);
  EXPECT_EQ(g_gcm_walker.get.load(), 0x800u);
  gcm_display_buffer d{};
  ASSERT_TRUE(gcm_display_buffer_get(3, &d));
  EXPECT_EQ(d.offset, 0x00100000u);
  EXPECT_EQ(d.pitch, 5120u);
  EXPECT_EQ(d.width, 1280u);
  EXPECT_EQ(d.height, 720u);
  const std::string line = "[sys_rsx] context_attribute packet 0x202 accepted (not emulated) a3=0x1 a4=0x2 a5=0x3\n";
  const size_t first = err.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(err.find(line, first + 1), std::string::npos);
  EXPECT_NE(err.find("packet 0x31E accepted"), std::string::npos);  // the 32nd id
  EXPECT_EQ(err.find("packet 0x31F accepted"), std::string::npos);  // the list is full
}

TEST_F(SysRsx, IoMapAndUnmapRefuseRangesOutsideTheSpaces) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(sys_rsx_context_iomap, {SYS_RSX_CONTEXT_ID, 0x00100000, 0x40000000, 0x200000}), 0u);
  // The table is indexed by effective address in MiB and holds the IO page: 0x40100000 is the
  // second page of the mapping, so entry 0x401 holds IO page 2.
  EXPECT_EQ(g_gcm_io.ea_to_io[0x401], 2);
  // The second page would run from 0x10000000 to 0x10100000, past the end of the IO space,
  // although the first page fits.
  EXPECT_EQ(call(sys_rsx_context_iomap, {SYS_RSX_CONTEXT_ID, 0x0FF00000, 0x50000000, 0x200000}),
            static_cast<u64>(lv2_code(CELL_EINVAL)));
  // Here the effective address is at fault: 0xFFF00000 + 0x200000 passes 4 GiB and would wrap to
  // 0x00100000 in 32 bits.
  EXPECT_EQ(call(sys_rsx_context_iomap, {SYS_RSX_CONTEXT_ID, 0x00100000, 0xFFF00000, 0x200000}),
            static_cast<u64>(lv2_code(CELL_EINVAL)));
  // A refused call must change nothing, not even map the first page, which was in range in both
  // cases.
  EXPECT_EQ(g_gcm_io.ea_to_io[0x500], GCM_PAGE_UNMAPPED);
  EXPECT_EQ(g_gcm_io.ea_to_io[0xFFF], GCM_PAGE_UNMAPPED);
  EXPECT_EQ(call(sys_rsx_context_iounmap, {SYS_RSX_CONTEXT_ID, 0x0FF00000, 0x200000}),
            static_cast<u64>(lv2_code(CELL_EINVAL)));
  // Unmap is given only the IO address, yet the entry looked up by effective address must be
  // cleared too.
  EXPECT_EQ(call(sys_rsx_context_iounmap, {SYS_RSX_CONTEXT_ID, 0x00100000, 0x200000}), 0u);
  EXPECT_EQ(g_gcm_io.ea_to_io[0x401], GCM_PAGE_UNMAPPED);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("syscall iomap REFUSED"), std::string::npos);
}

TEST_F(SysRsx, DeviceMapKnowsOnlyDevice8) {
  // These marker values show that a refused device number leaves both outputs untouched.
  kit_write64(GT_OUT, 0x1111);
  kit_write64(GT_OUT + 8, 0x2222);
  EXPECT_EQ(call(sys_rsx_device_map, {GT_OUT, GT_OUT + 8, 7}), static_cast<u64>(lv2_code(CELL_EINVAL)));
  EXPECT_EQ(kit_read64(GT_OUT), 0x1111u);
  EXPECT_EQ(kit_read64(GT_OUT + 8), 0x2222u);
  EXPECT_EQ(call(sys_rsx_device_map, {GT_OUT, GT_OUT + 8, 8}), 0u);
  EXPECT_EQ(kit_read64(GT_OUT), 0x20030000u);
  EXPECT_EQ(kit_read64(GT_OUT + 8), 0u);
}

// The kick hook takes no context argument, so the count has to live in a global; the test zeroes
// it before use.
u32 g_kicks = 0;
void count_kick() { g_kicks++; }

TEST_F(SysRsx, SpuDmaOverThePutWordKicksAndIoRangesAreRecorded) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0x200000, GT_IO), 0u);
  testing::internal::GetCapturedStdout();
  host_env_set("HALYARD_GCM_SPU_PUT_KICK", "1");
  gcm_test_reset();  // re-reads the switch; Init again below
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(cellGcmInit(0x10000, 0x200000, GT_IO), 0u);
  g_gcm_hooks.fifo_kick_signal = count_kick;
  g_kicks = 0;
  // Covers 0x20001FF8 to 0x20002007, so it overlaps the put word at 0x20002000 even though it
  // starts below it. It is the only one of the three that may kick.
  spu_dma_put_hook(0x20001FF8, 16);
  spu_dma_put_hook(0x20001FF8, 8);  // ends just before the put word
  spu_dma_put_hook(0x20001FF8, 0);
  // The hook is cleared so that later DMAs and tests don't call into this test's counter.
  g_gcm_hooks.fifo_kick_signal = nullptr;
  host_env_unset("HALYARD_GCM_SPU_PUT_KICK");
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_kicks, 1u);
  EXPECT_EQ(cellGcm_spu_put_kicks(), 1u);
  EXPECT_NE(err.find("[gcm] an SPU DMA over the put word wakes the FIFO walker\n"), std::string::npos);
  // IO ranges: adjacent DMAs extend one entry; a larger one than 0x40000 is not recorded.
  cellGcm_spu_put_watch(GT_IO + 0x100, 0x80);
  // Starts exactly where the previous DMA ended, 0x100 + 0x80 = 0x180, so the entry grows to the
  // exclusive end 0x180 + 0x40 = 0x1C0. Recorded values are IO offsets, not addresses.
  cellGcm_spu_put_watch(GT_IO + 0x180, 0x40);
  cellGcm_spu_put_watch(GT_IO + 0x1000, 0x40001);
  cellGcm_spu_put_watch(GT_IO + 0x1FFFF0, 0x20);  // runs past the IO block
  cellGcm_spu_put_watch(0x40000000, 0x10);        // not IO-mapped
  u32 starts[GCM_SPU_RANGES], ends[GCM_SPU_RANGES];
  ASSERT_EQ(cellGcm_spu_ranges(starts, ends, GCM_SPU_RANGES), 1u);
  EXPECT_EQ(starts[0], 0x100u);
  EXPECT_EQ(ends[0], 0x1C0u);
  // These 20 ranges don't touch, so none merge. With the earlier entry that makes 21, and the
  // oldest five give way: the one at 0x100 and those at 0x10000 to 0x40000.
  for (u32 i = 0; i < 20; i++) cellGcm_spu_put_watch(GT_IO + 0x10000 * (i + 1), 0x10);
  ASSERT_EQ(cellGcm_spu_ranges(starts, ends, GCM_SPU_RANGES), 16u);
  EXPECT_EQ(starts[0], 0x50000u);  // the oldest of the newest 16
  EXPECT_EQ(starts[15], 0x140000u);
}

}  // namespace
