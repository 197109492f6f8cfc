// GCM initialisation and its end: cellGcmInit, the command-buffer context of
// cellGcmSetupContext with the ring-full callback, the _cellGcmInitBody override,
// cellGcmTerminate, and the small configuration and default-buffer calls.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "lv2/lv2_overrides.h"  // guest_bump_alloc
#include "lv2/lv2_time.h"
#include "ppu/store_protocol.h"

namespace {

// Keeps the library's lifecycle in a few shared global records: g_gcm_config, g_gcm, g_gcm_flip
// and the IO mapping tables. The _cellGcmInitBody override passes the guest's register arguments
// to cellGcmSetupContext, which runs cellGcmInit and then builds a command context in guest memory
// through the alloc and write callbacks. Init clears the records before it fills them and sets the
// initialised flag last; a second Init is refused until cellGcmTerminate has cleared that flag.
// The smaller calls report values that Init stored or point the guest back at the context that
// set-up remembered.
void clear_mappings() {
  // Zero cannot stand for an empty entry, because IO page 0 is a real page that cellGcmInit maps.
  std::memset(&g_gcm_io, 0xFF, sizeof g_gcm_io);
  std::memset(g_gcm_io_maps, 0, sizeof g_gcm_io_maps);
  g_gcm_io_map_count = 0;
}

// The records Init and Terminate both clear.
void clear_records() {
  gcm_display_clear();
  // Read before the clears and written back after them, so that once cellGcmGetOffsetTable has
  // turned mirroring on, pages mapped after a new Init still reach the guest's copies.
  const u32 mirror = g_gcm.mirror;
  // This also drops the initialised flag, which is what lets cellGcmInit run again after
  // cellGcmTerminate.
  g_gcm_config = {};
  clear_mappings();
  gcm_tiles_clear();
  gcm_reports_clear();
  g_gcm.report_context = GCM_REPORT_CONTEXT_LOCAL;
  g_gcm.current_display = 0;
  g_gcm.reserved_io = 0;
  g_gcm.mirror = mirror;
  g_gcm_flip.flip_status = 0;
  g_gcm_flip.vblank_count.store(0);
  g_gcm_flip.last_user_command.store(0);
  g_gcm_flip.pending_user_command.store(0);
}

// GCM_FIFO_SEGMENT: the segment size, or 0 when segment mode stays off.
u32 fifo_segment(u32 size) {
  const char* text = env_text("GCM_FIFO_SEGMENT");
  if (text == nullptr || text[0] == '\0') return 0;
  const unsigned long v = std::strtoul(text, nullptr, 0);
  // Compared before the cast to u32, so a value wider than 32 bits is refused instead of being cut
  // down to a small one.
  if (static_cast<double>(v) > static_cast<double>(size)) return 0;
  // Text that is no number parses as 0, which is a multiple of 4096, so the lower bound is needed
  // to refuse it. With size 0x10000, "0x8000" gives 0x8000, while "6000" gives 0 because 6000 %
  // 4096 is 1904.
  if (v > 4095 && v % 4096 == 0) return static_cast<u32>(v);
  return 0;
}

}  // namespace

u32 cellGcmInit(u32 cmd_size, u32 io_size, u32 io_address) {
  std::printf("[cellGcmSys] Init(cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%08X)\n", cmd_size, io_size, io_address);
  if (g_gcm_config.initialised != 0) {
    std::printf("[cellGcmSys] WARNING: already initialized\n");
    return GCM_ERROR_FAILURE;
  }
  // The IO block must lie inside the guest space and the IO window (checked in 64 bits).
  if (io_address != 0 && io_size != 0 &&
      (u64{io_address} + io_size > VM_GUEST_SPACE || u64{io_size} > GCM_IO_SPACE)) {
    std::printf("[cellGcmSys] Init REFUSED: IO block 0x%08X+0x%X passes the guest space or the IO window\n",
                io_address, io_size);
    return GCM_ERROR_FAILURE;
  }
  // Must come before the config fields are stored, since it empties the whole config. The refusals
  // above return earlier and leave the existing state untouched.
  clear_records();
  g_gcm_config.local_address = GCM_LOCAL_ADDRESS;
  g_gcm_config.io_address = io_address;
  g_gcm_config.local_size = GCM_LOCAL_SIZE;
  g_gcm_config.io_size = io_size;
  g_gcm_config.memory_frequency = GCM_MEMORY_FREQUENCY;
  g_gcm_config.core_frequency = GCM_CORE_FREQUENCY;
  g_gcm_flip.last_flip_time.store(time_now_us());
  if (io_address != 0 && io_size != 0) {
    // A partly used last page still needs an entry: with 1 MB pages, io_size 0x180000 gives 2
    // pages. They go to IO pages 0 and up, so the area begins at IO offset 0.
    const u32 pages = (io_size + GCM_PAGE_SIZE - 1) >> GCM_PAGE_SHIFT;
    for (u32 k = 0; k < pages; k++) gcm_map_page((io_address >> GCM_PAGE_SHIFT) + k, k);
    // gcm_map_page fills only the page tables. The unmap calls and the SPU put watch search the
    // records, so the area needs one too; slot 0 is free because clear_records has just emptied
    // them.
    g_gcm_io_maps[0] = {io_address, 0, io_size, 1};
    g_gcm_io_map_count = 1;
  }
  const u32 base = gcm_base();
  // PUT and GET start equal at IO offset 0, the first byte of the area mapped above, so no command
  // is pending.
  vm_store32_hle(base + GCM_PUT_OFFSET, 0);
  vm_store32_hle(base + GCM_GET_OFFSET, 0);
  vm_store32_hle(base + GCM_REF_OFFSET, 0);
  gcm_fence_clear();
  gcm_spu_ranges_clear();
  spu_dma_put_hook = cellGcm_spu_put_watch;
  g_gcm_config.initialised = 1;
  return 0;
}

// Returns the guest address of the new context, or 0 when there is none; the status travels
// separately through result. With a null alloc, only Init and the ring segment set-up take place.
u32 cellGcmSetupContext(u32 context_var, u32 cmd_size, u32 io_size, u32 io_address, gcm_alloc_fn alloc,
                        gcm_write32_fn write, u32* result) {
  if (result) *result = 0;
  if (io_address == 0 && alloc != nullptr) {
    io_address = alloc(io_size != 0 ? io_size : GCM_PAGE_SIZE, GCM_PAGE_SIZE);
    // An allocator without room answers 0: GCM without its IO area would map nothing.
    if (io_address == 0) {
      std::printf("[cellGcmSys] SetupContext REFUSED: no guest memory for an IO area of 0x%X bytes\n",
                  io_size != 0 ? io_size : GCM_PAGE_SIZE);
      if (result) *result = GCM_ERROR_FAILURE;
      return 0;
    }
  }
  const u32 size = cmd_size <= GCM_MIN_COMMAND_SIZE ? GCM_MIN_COMMAND_SIZE : cmd_size;
  cellGcmInit(size, io_size, io_address);
  if (const u32 segment = fifo_segment(size); segment != 0 && g_gcm.segment_size == 0) {
    g_gcm.segment_size = segment;
    g_gcm.ring_base = io_address;
    // Only whole segments belong to the ring: size 0x18000 with segment 0x10000 ends it at
    // io_address + 0x10000. fifo_segment never returns more than size, so at least one segment
    // fits.
    g_gcm.ring_end = io_address + size - (size % segment);
    std::printf("[cellGcmSys] command ring 0x%08X-0x%08X in %u KB segments%c", g_gcm.ring_base, g_gcm.ring_end,
                segment >> 10, '\n');
  }
  if (alloc == nullptr) return 0;
  // Four words: begin, end, current position and ring-full callback, at +0, +4, +8 and +12.
  const u32 context = alloc(16, 16);
  if (context == 0 || write == nullptr) return context;
  write(context + 0, io_address);
  // The end lies one command word short of the buffer, or of the first segment in segment mode. An
  // io_address of 0x20000000 with size 0x10000 and no segments gives 0x2000FFFC.
  write(context + 4, io_address + (g_gcm.segment_size != 0 ? g_gcm.segment_size : size) - 4);
  write(context + 8, io_address);
  // Guest code calls function pointers through a descriptor (code address, then TOC), so the
  // callback word must hold the descriptor's address and not the stub's. If this allocation fails,
  // the word becomes 0.
  const u32 opd = alloc(8, 8);
  if (opd != 0) {
    write(opd, gcm_base() + GCM_RING_FULL_STUB_OFFSET);
    write(opd + 4, 0);
  }
  write(context + 12, opd);
  // Published after all four words are written, so the guest's variable never points at a
  // half-built context.
  if (context_var != 0) write(context_var, context);
  g_gcm.context_var = context_var;
  g_gcm.default_context = context;
  return context;
}

void cellGcm_init_body(ppu_context* ctx, gcm_alloc_fn alloc, gcm_write32_fn write) {
  const u32 context_var = lo32(ctx->gpr[3]);
  const u32 cmd_size = lo32(ctx->gpr[4]);
  const u32 io_size = lo32(ctx->gpr[5]);
  const u32 io_address = lo32(ctx->gpr[6]);
  std::fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n",
               context_var, cmd_size, io_size, io_address);
  u32 result = 0;
  cellGcmSetupContext(context_var, cmd_size, io_size, io_address, alloc, write, &result);
  // r3 is both the first argument and the return value, so it is overwritten only after the
  // arguments were read. The guest gets the status here and finds the context through its
  // variable.
  ctx->gpr[3] = result;
}

void cellGcm_init_body_override(ppu_context* ctx) { cellGcm_init_body(ctx, guest_bump_alloc, vm_store32_hle); }

void cellGcm_ring_full(ppu_context* ctx) {
  if (g_gcm_hooks.fifo_recycle) g_gcm_hooks.fifo_recycle(lo32(ctx->gpr[3]));
  // The guest sees 0 whether or not a recycle hook is installed.
  ctx->gpr[3] = 0;
}

u32 cellGcmTerminate() {
  std::printf("[cellGcmSys] Terminate\n");
  clear_records();
  // Kept out of clear_records because the two callers differ: Init stores the current time here.
  g_gcm_flip.last_flip_time.store(0);
  return 0;
}

u32 cellGcmGetConfiguration(u32 config) {
  if (config == 0) return GCM_ERROR_INVALID_VALUE;
  const u32 words[6] = {g_gcm_config.local_address, g_gcm_config.io_address,       g_gcm_config.local_size,
                        g_gcm_config.io_size,       g_gcm_config.memory_frequency, g_gcm_config.core_frequency};
  for (u32 i = 0; i < 6; i++) vm_store32_hle(config + 4 * i, words[i]);
  return 0;
}

u32 cellGcmGetControlRegister() { return gcm_base() + GCM_CONTROL_OFFSET; }
u32 cellGcm_control_guest_addr() { return gcm_base() + GCM_CONTROL_OFFSET; }

// Maps nothing itself; it reports the local range held in the config, whose size
// cellGcm_syscall_bringup may have changed.
u32 cellGcmMapLocalMemory(u32 address_out, u32 size_out) {
  if (address_out == 0 || size_out == 0) return GCM_ERROR_INVALID_VALUE;
  vm_store32_hle(address_out, g_gcm_config.local_address);
  vm_store32_hle(size_out, g_gcm_config.local_size);
  std::printf("[cellGcmSys] MapLocalMemory(address=0x%08X, size=0x%X)\n", g_gcm_config.local_address,
              g_gcm_config.local_size);
  return 0;
}

u32 cellGcmSetDefaultCommandBuffer() {
  std::printf("[cellGcmSys] SetDefaultCommandBuffer\n");
  if (gcm_sw().default_ctx_repoint && g_gcm.context_var != 0 && g_gcm.default_context != 0) {
    const u32 c = g_gcm.default_context;
    // Copies begin over current, so the context writes from the start of its buffer again once the
    // guest's variable points back at it.
    vm_store32_hle(c + 8, gcm_load32(c));
    vm_store32_hle(g_gcm.context_var, c);
    std::printf("[cellGcmSys] SetDefaultCommandBuffer: repointed gCellGcmCurrentContext@0x%08X -> 0x%08X\n",
                g_gcm.context_var, c);
  }
  return 0;
}

u32 cellGcmSetDefaultFifoSize(u32 size) {
  std::printf("[cellGcmSys] SetDefaultFifoSize(0x%X)\n", size);
  return 0;
}

u32 cellGcmInitDefaultFifoMode(i32 mode) {
  std::printf("[cellGcmSys] InitDefaultFifoMode(mode=%d)\n", mode);
  return 0;
}

u32 cellGcmGetDefaultCommandWordSize() { return GCM_DEFAULT_COMMAND_WORDS; }
u32 cellGcmGetDefaultSegmentWordSize() { return GCM_DEFAULT_SEGMENT_WORDS; }

u32 cellGcmSetDebugOutputLevel(u32 level) {
  std::printf("[cellGcmSys] SetDebugOutputLevel(level=%u)\n", level);
  return 0;
}

u32 cellGcmDumpGraphicsError() {
  std::printf("[cellGcmSys] DumpGraphicsError (no-op)\n");
  return 0;
}
