// Set-up and its end: the default context that _cellGcmInitBody builds with its
// ring-full callback, segment mode, the IO area from the allocator (and its refusal
// when the allocator has no room), Terminate, and the configuration calls.
#include <string>

#include "gcm/gcm.h"
#include "gcm_test_util.h"
#include "host/host.h"

namespace {

using GcmContext = GcmTest;

constexpr u32 CONTEXT_VAR = 0x00210000;  // the game's gCellGcmCurrentContext

// Starts at 0, so finding a context address here shows that the recycle hook ran and which context
// it was given.
u32 g_recycled = 0;
void note_recycle(u32 context) { g_recycled = context; }
// An allocator that answers 0 for every request, which set-up has to take as no memory.
u32 no_room(u32, u32) { return 0; }

// Calls the set-up body as the guest would, with the arguments in a PPU context, and returns that
// context so the caller can read the result in gpr[3]. The log on stderr is dropped here. Stdout
// is left to the caller, because googletest allows one capture per stream at a time.
ppu_context init_body(u32 var, u32 cmd, u32 io_size, u32 io_addr, gcm_alloc_fn alloc = gt_alloc) {
  ppu_context c = kit_stack_context(GT_STACK, {var, cmd, io_size, io_addr});
  testing::internal::CaptureStderr();
  cellGcm_init_body(&c, alloc, gt_write32);
  testing::internal::GetCapturedStderr();
  return c;
}

TEST_F(GcmContext, InitBodyBuildsTheDefaultContextWithTheRingFullCallback) {
  testing::internal::CaptureStdout();
  // The call is spelled out instead of using init_body, which throws away the stderr text checked
  // below.
  ppu_context c = kit_stack_context(GT_STACK, {CONTEXT_VAR, 0x8000, 0x100000, GT_IO});
  testing::internal::CaptureStderr();
  cellGcm_init_body(&c, gt_alloc, gt_write32);
  const std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.gpr[3], 0u);
  // The log shows the command size as the caller passed it, 0x8000, not the raised one.
  EXPECT_NE(err.find("[HLE] _cellGcmInitBody(ctx_out=0x00210000, cmdSize=0x8000, ioSize=0x100000, ioAddr=0x30000000)\n"),
            std::string::npos);
  const u32 context = kit_read32(CONTEXT_VAR);
  // With an IO address given, the context is the first thing allocated and so lands at the start
  // of the allocator's range.
  EXPECT_EQ(context, GT_ALLOC);
  EXPECT_EQ(g_gcm.default_context, context);
  EXPECT_EQ(g_gcm.context_var, CONTEXT_VAR);
  EXPECT_EQ(kit_read32(context + 0), GT_IO);                // begin
  EXPECT_EQ(kit_read32(context + 4), GT_IO + 0x10000 - 4);  // end: the command size raised to 64 KiB
  EXPECT_EQ(kit_read32(context + 8), GT_IO);                // current
  const u32 opd = kit_read32(context + 12);
  // The context is four words (begin, end, current, callback), so the callback's descriptor
  // follows it at + 16.
  EXPECT_EQ(opd, GT_ALLOC + 16);
  // A PPU function pointer is the address of a descriptor: the code address first, then the TOC
  // value, here 0.
  EXPECT_EQ(kit_read32(opd), gcm_driver_area_base + 0x2F00);
  EXPECT_EQ(kit_read32(opd + 4), 0u);
  EXPECT_EQ(g_gcm_config.initialised, 1u);
  EXPECT_EQ(spu_dma_put_hook, cellGcm_spu_put_watch);
  // The ring-full stub hands the context to the recycler and answers 0.
  g_gcm_hooks.fifo_recycle = note_recycle;
  // The stub takes the context address as its first argument, as the guest passes it when the ring
  // is full.
  ppu_context full = kit_stack_context(GT_STACK, {context});
  cellGcm_ring_full(&full);
  // The hook is global, so it is taken out again before the test ends.
  g_gcm_hooks.fifo_recycle = nullptr;
  EXPECT_EQ(g_recycled, context);
  EXPECT_EQ(full.gpr[3], 0u);
}

TEST_F(GcmContext, NoIoAddressTakesTheIoAreaFromTheAllocator) {
  testing::internal::CaptureStdout();
  ppu_context c = init_body(CONTEXT_VAR, 0x20000, 0x200000, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(g_gcm_config.io_address, 0x0F800000u);  // 1 MiB aligned
  EXPECT_EQ(g_gcm_config.io_size, 0x200000u);
  const u32 context = kit_read32(CONTEXT_VAR);
  // The IO area is allocated before the context: 0x0F800000 + 0x200000 = 0x0FA00000.
  EXPECT_EQ(context, 0x0FA00000u);
  // A command size of 0x20000 is above the 64 KiB minimum and is kept, so end is 0x0F81FFFC.
  EXPECT_EQ(kit_read32(context + 4), 0x0F800000u + 0x20000 - 4);
}

TEST_F(GcmContext, AnAllocatorWithoutRoomFailsAndSetsNothingUp) {
  // Zeroed first, so that a context address stored in spite of the failure would show in the last
  // read.
  kit_write32(CONTEXT_VAR, 0);
  testing::internal::CaptureStdout();
  // An IO address of 0 is what makes set-up ask the allocator for the area.
  ppu_context c = init_body(CONTEXT_VAR, 0x10000, 0x100000, 0, no_room);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.gpr[3], GCM_ERROR_FAILURE);
  EXPECT_EQ(g_gcm_config.initialised, 0u);
  EXPECT_EQ(g_gcm.default_context, 0u);
  EXPECT_EQ(kit_read32(CONTEXT_VAR), 0u);
  EXPECT_NE(out.find("[cellGcmSys] SetupContext REFUSED: no guest memory for an IO area of 0x100000 bytes\n"),
            std::string::npos);
}

TEST_F(GcmContext, FifoSegmentTurnsSegmentModeOn) {
  struct segment_case {
    const char* value;
    u32 segment;
  };
  // Both hexadecimal and decimal text are read. A refused value gives segment 0, which leaves
  // segment mode off; 0x9000 is accepted although it does not divide the 0x20000 ring evenly.
  const segment_case cases[] = {{"0x8000", 0x8000}, {"4096", 4096}, {"0x800", 0}, {"0x9000", 0x9000},
                                {"0x5001", 0}, {"0x40000", 0}};
  for (const segment_case& k : cases) {
    // Each round starts from fresh state with the allocator rewound, or the rounds would build on
    // each other's set-up and allocations.
    gcm_test_reset();
    g_gt_alloc_cursor = GT_ALLOC;
    host_env_set("GCM_FIFO_SEGMENT", k.value);
    testing::internal::CaptureStdout();
    init_body(CONTEXT_VAR, 0x20000, 0x100000, GT_IO);
    const std::string out = testing::internal::GetCapturedStdout();
    host_env_unset("GCM_FIFO_SEGMENT");
    EXPECT_EQ(g_gcm.segment_size, k.segment) << k.value;
    const u32 context = kit_read32(CONTEXT_VAR);
    if (k.segment != 0) {
      EXPECT_EQ(g_gcm.ring_base, GT_IO) << k.value;
      // The ring is cut to whole segments: for 0x9000 the remainder of 0x20000 is 0x5000, so it
      // ends at GT_IO + 0x1B000, three segments in.
      EXPECT_EQ(g_gcm.ring_end, GT_IO + 0x20000 - 0x20000 % k.segment) << k.value;
      // The context's end covers the first segment only, less one word; without segments it covers
      // the whole command area.
      EXPECT_EQ(kit_read32(context + 4), GT_IO + k.segment - 4) << k.value;
      EXPECT_NE(out.find("[cellGcmSys] command ring 0x30000000-"), std::string::npos) << k.value;
    } else {
      EXPECT_EQ(kit_read32(context + 4), GT_IO + 0x20000 - 4) << k.value;
    }
  }
}

TEST_F(GcmContext, TerminateClearsTheConfigurationAndInitStartsAfresh) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(cellGcmInit(0x10000, 0x100000, GT_IO), 0u);
  ASSERT_EQ(cellGcmGetConfiguration(GT_OUT), 0u);
  // In order: local address, IO address, local size, IO size, memory frequency and core frequency,
  // the last two in Hz.
  const u32 want[6] = {0xC0000000, GT_IO, 0x0F900000, 0x100000, 650000000, 500000000};
  for (u32 i = 0; i < 6; i++) EXPECT_EQ(out32(4 * i), want[i]) << i;
  EXPECT_EQ(cellGcmMapLocalMemory(GT_OUT, GT_OUT + 4), 0u);
  EXPECT_EQ(out32(0), 0xC0000000u);
  EXPECT_EQ(out32(4), 0x0F900000u);
  // From here to the IO reservation, state is made non-zero on purpose, so that the zeros read
  // after Terminate show it was cleared.
  ASSERT_EQ(cellGcmSetDisplayBuffer(2, 0x100000, 5120, 1280, 720), 0u);
  g_gcm_flip.flip_status = 1;
  g_gcm_flip.vblank_count.store(9);
  g_gcm_flip.pending_user_command.store(0x100000005ull);
  EXPECT_EQ(cellGcmReserveIoMapSize(0x100000), 0u);
  EXPECT_EQ(cellGcmTerminate(), 0u);
  EXPECT_EQ(g_gcm_config.initialised, 0u);
  EXPECT_EQ(g_gcm_config.local_address, 0u);
  EXPECT_EQ(g_gcm_config.display_set[2], 0u);
  // The table is indexed by address in MiB: GT_IO, 0x30000000, is entry 0x300.
  EXPECT_EQ(g_gcm_io.ea_to_io[0x300], GCM_PAGE_UNMAPPED);
  EXPECT_EQ(g_gcm_io_map_count, 0u);
  EXPECT_EQ(g_gcm.reserved_io, 0u);
  EXPECT_EQ(g_gcm_flip.flip_status, 0u);
  EXPECT_EQ(g_gcm_flip.vblank_count.load(), 0u);
  EXPECT_EQ(g_gcm_flip.pending_user_command.load(), 0u);
  EXPECT_EQ(g_gcm_flip.last_flip_time.load(), 0u);
  // An IO size and address of 0 are accepted. This second set-up stamps the flip time that
  // Terminate had left at 0.
  ASSERT_EQ(cellGcmInit(0x10000, 0, 0), 0u);
  EXPECT_NE(g_gcm_flip.last_flip_time.load(), 0u);
  EXPECT_EQ(g_gcm.report_context, GCM_REPORT_CONTEXT_LOCAL);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellGcmSys] Terminate"), std::string::npos);
}

TEST_F(GcmContext, InitClearsTheControlWordsAndTheFenceRing) {
  testing::internal::CaptureStdout();
  const u32 base = gcm_driver_area_base;
  // Stale values in the three control words and in the fence ring stand for an earlier run that
  // set-up must wipe.
  kit_write32(base + 0x2000, 1);
  kit_write32(base + 0x2004, 2);
  kit_write32(base + 0x2008, 3);
  g_gcm_fence.queued = 7;
  g_gcm_fence.command_write = 3;
  ASSERT_EQ(cellGcmInit(0x10000, 0, 0), 0u);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(kit_read32(base + 0x2000), 0u);
  EXPECT_EQ(kit_read32(base + 0x2004), 0u);
  EXPECT_EQ(kit_read32(base + 0x2008), 0u);
  EXPECT_EQ(g_gcm_fence.queued, 0u);
  EXPECT_EQ(g_gcm_fence.command_write, 0u);
  EXPECT_EQ(cellGcmGetControlRegister(), base + 0x2000);
  // These sizes count 4-byte words: 1024 is 4 KiB and 256 is 1 KiB.
  EXPECT_EQ(cellGcmGetDefaultCommandWordSize(), 1024u);
  EXPECT_EQ(cellGcmGetDefaultSegmentWordSize(), 256u);
}

TEST_F(GcmContext, SetDefaultCommandBufferRepointsOnlyWithItsSwitch) {
  testing::internal::CaptureStdout();
  init_body(CONTEXT_VAR, 0x10000, 0x100000, GT_IO);
  const u32 context = kit_read32(CONTEXT_VAR);
  // Current is moved off begin and the variable is pointed elsewhere, so that both effects of a
  // repoint can be seen.
  kit_write32(context + 8, GT_IO + 0x400);
  kit_write32(CONTEXT_VAR, 0x12340);
  cellGcmSetDefaultCommandBuffer();
  // Without the switch the call leaves the game's variable alone.
  EXPECT_EQ(kit_read32(CONTEXT_VAR), 0x12340u);
  host_env_set("GCM_DEFAULT_CTX_REPOINT", "1");
  gcm_test_reset();  // re-reads the switches; the context addresses are set again below
  // The reset drops the host-side addresses, while the context built in guest memory is still
  // there to be used.
  g_gcm.context_var = CONTEXT_VAR;
  g_gcm.default_context = context;
  cellGcmSetDefaultCommandBuffer();
  host_env_unset("GCM_DEFAULT_CTX_REPOINT");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(kit_read32(CONTEXT_VAR), context);
  // Repointing also rewinds current to begin, dropping the 0x400 bytes of advance set above.
  EXPECT_EQ(kit_read32(context + 8), GT_IO);
  EXPECT_NE(out.find("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x00210000 -> 0x0F800000\n"),
            std::string::npos);
}

}  // namespace
