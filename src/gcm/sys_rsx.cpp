// The kernel's RSX system calls. Handlers run on the calling guest thread with no lock
// of their own; the GCM state they change follows the library's rules. Outputs go to
// guest memory big-endian through the store protocol.
#include <cstdio>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/sys_rsx.h"
#include "lv2/event.h"
#include "ppu/store_protocol.h"

namespace {

// Answers the RSX system calls by unpacking guest registers, passing the work to the GCM library
// and storing results through guest pointers. Both allocate calls go through
// sys_rsx_create_isr_queue, which fills the driver info, reports and device areas once and
// publishes the event queue id there. g_rsx remembers that this happened, the queue id and the
// package ids already reported. sys_rsx_init puts the handlers into the system call table.
struct sys_rsx_records {
  u32 area_built = 0;
  u32 queue_id = 0;
  u32 packages[SYS_RSX_PACKAGE_REPORTS] = {};
  u32 package_count = 0;
};
sys_rsx_records g_rsx;

// Guest address 0 skips the store, so a caller can pass null for an output it does not want.
void store32_if(u32 ea, u32 value) {
  if (ea != 0) vm_store32_hle(ea, value);
}
void store64_if(u32 ea, u64 value) {
  if (ea != 0) vm_store64_hle(ea, value);
}

// Writes whole words, so a size that is not a multiple of 4 is rounded up: size 6 clears 8 bytes.
void zero_words(u32 from, u32 size) {
  for (u32 off = 0; off < size; off += 4) vm_store32_hle(from + off, 0);
}

// The first sighting of an unknown package id is reported, while the list has room.
bool package_is_new(u32 id) {
  for (u32 i = 0; i < g_rsx.package_count; i++)
    if (g_rsx.packages[i] == id) return false;
  // Once the list is full, further new ids count as already seen, which bounds the log output.
  if (g_rsx.package_count == SYS_RSX_PACKAGE_REPORTS) return false;
  g_rsx.packages[g_rsx.package_count++] = id;
  return true;
}

}  // namespace

void sys_rsx_create_isr_queue(u32 memory_size) {
  // Only the first call builds the areas, so the memory_size of whichever allocate call comes
  // first is the one the guest sees.
  if (g_rsx.area_built != 0) return;
  g_rsx.area_built = 1;
  const u32 info = gcm_base() + GCM_DRIVER_INFO_OFFSET;
  // Must come before the stores into the driver info below, which it would otherwise wipe, the
  // queue id included.
  zero_words(info, GCM_DRIVER_INFO_SIZE);
  zero_words(gcm_base() + GCM_REPORTS_AREA_OFFSET, GCM_REPORTS_AREA_SIZE);
  // Stored in order from the start of the driver info, so memory_size lands at info + 8.
  const u32 words[6] = {0x211, 0x5C, memory_size, 0, GCM_CORE_FREQUENCY, GCM_MEMORY_FREQUENCY};
  for (u32 i = 0; i < 6; i++) vm_store32_hle(info + 4 * i, words[i]);
  zero_words(gcm_base() + GCM_DEVICE_WINDOW_OFFSET, GCM_DEVICE_WINDOW_SIZE);
  gcm_publish_handler_mask();
  if (g_rsx.queue_id != 0) return;
  const u32 id = event_queue_create_direct(SYS_RSX_QUEUE_KEY, SYS_RSX_QUEUE_SIZE);
  if (id == 0) {
    std::fprintf(stderr, "[sys_rsx] could not create the gcm ISR event queue\n");
    return;
  }
  g_rsx.queue_id = id;
  vm_store32_hle(info + SYS_RSX_QUEUE_ID_OFFSET, id);
  std::fprintf(stderr, "[sys_rsx] gcm ISR queue id=%u published at driver_info+0x12D0\n", id);
}

u32 sys_rsx_queue_id() { return g_rsx.queue_id; }

// Tells only that the areas were written; sys_rsx_queue_id is still 0 if the queue could not be
// created.
bool sys_rsx_area_built() { return g_rsx.area_built != 0; }

// r3 and r4 point to the outputs, a 32-bit handle and a 64-bit local address; r5 is the size. The
// flags in r6 are only traced.
i64 sys_rsx_memory_allocate(ppu_context* ctx) {
  const u32 size = lo32(ctx->gpr[5]);
  const u32 local = cellGcm_syscall_bringup(size);
  sys_rsx_create_isr_queue(size);
  store32_if(lo32(ctx->gpr[3]), SYS_RSX_MEMORY_HANDLE);
  store64_if(lo32(ctx->gpr[4]), local);
  if (gcm_sw().rsx_debug)
    std::fprintf(stderr, "[sys_rsx] memory_allocate(size=0x%X flags=0x%X) -> local=0x%08X handle=0x%08X\n", size,
                 lo32(ctx->gpr[6]), local, SYS_RSX_MEMORY_HANDLE);
  return 0;
}

i64 sys_rsx_context_allocate(ppu_context* ctx) {
  cellGcm_syscall_bringup(0);
  sys_rsx_create_isr_queue(SYS_RSX_CONTEXT_MEMORY);
  const u32 control = gcm_base() + GCM_CONTROL_OFFSET;
  // Biased down by the switch's offset, so a guest that adds the same offset arrives at the
  // control words. With an offset of 0x40, the guest receives control - 0x40.
  const u32 dma_control = control - gcm_sw().dmactl_offset;
  const u32 info = gcm_base() + GCM_DRIVER_INFO_OFFSET;
  const u32 reports = gcm_base() + GCM_REPORTS_AREA_OFFSET;
  store32_if(lo32(ctx->gpr[3]), SYS_RSX_CONTEXT_ID);
  store64_if(lo32(ctx->gpr[4]), dma_control);
  store64_if(lo32(ctx->gpr[5]), info);
  store64_if(lo32(ctx->gpr[6]), reports);
  std::fprintf(stderr,
               "[sys_rsx] context_allocate -> id=0x%08X dma_control=0x%08X (ctrl=0x%08X) driver_info=0x%08X "
               "reports=0x%08X mode=0x%llX\n",
               SYS_RSX_CONTEXT_ID, dma_control, control, info, reports,
               static_cast<unsigned long long>(ctx->gpr[8]));
  return 0;
}

// The registers carry io before ea, while the library call takes ea first. Any non-zero library
// result becomes CELL_EINVAL.
i64 sys_rsx_context_iomap(ppu_context* ctx) {
  const u32 io = lo32(ctx->gpr[4]);
  const u32 ea = lo32(ctx->gpr[5]);
  const u32 size = lo32(ctx->gpr[6]);
  if (cellGcm_syscall_iomap(ea, io, size) != 0) return lv2_code(CELL_EINVAL);
  if (gcm_sw().rsx_debug) std::fprintf(stderr, "[sys_rsx] iomap io=0x%08X <- ea=0x%08X size=0x%X\n", io, ea, size);
  return 0;
}

i64 sys_rsx_context_iounmap(ppu_context* ctx) {
  if (cellGcm_syscall_iounmap(lo32(ctx->gpr[4]), lo32(ctx->gpr[5])) != 0) return lv2_code(CELL_EINVAL);
  return 0;
}

i64 sys_rsx_context_attribute(ppu_context* ctx) {
  const u32 package = lo32(ctx->gpr[4]);
  const u64 a3 = ctx->gpr[5];
  const u64 a4 = ctx->gpr[6];
  const u64 a5 = ctx->gpr[7];
  switch (package) {
    case 0x001:
      cellGcm_syscall_set_fifo(lo32(a3), lo32(a4));
      if (gcm_sw().rsx_debug) std::fprintf(stderr, "[sys_rsx] FIFO put=0x%08X get=0x%08X\n", lo32(a3), lo32(a4));
      break;
    case 0x104:
      // a4 and a5 each pack two 32-bit values: a4 = 0x00000500000002D0 is width 1280 and height
      // 720, and a5 holds pitch above offset. Only the low byte of a3 picks the buffer, so 0x102
      // means buffer 2.
      cellGcmSetDisplayBuffer(lo32(a3) & 0xFF, lo32(a5), static_cast<u32>(a5 >> 32), static_cast<u32>(a4 >> 32),
                              lo32(a4));
      break;
    default:
      // Unknown packages still return success to the guest; only the log line depends on the id
      // being new.
      if (package_is_new(package))
        std::fprintf(stderr,
                     "[sys_rsx] context_attribute packet 0x%03X accepted (not emulated) a3=0x%llX a4=0x%llX "
                     "a5=0x%llX\n",
                     package, static_cast<unsigned long long>(a3), static_cast<unsigned long long>(a4),
                     static_cast<unsigned long long>(a5));
      break;
  }
  return 0;
}

i64 sys_rsx_device_map(ppu_context* ctx) {
  const u64 device = ctx->gpr[5];
  // Any other device is refused before the outputs are touched.
  if (device != SYS_RSX_DEVICE) {
    if (gcm_sw().rsx_debug)
      std::fprintf(stderr, "[sys_rsx] device_map(dev=%llu) -> not present\n", static_cast<unsigned long long>(device));
    return lv2_code(CELL_EINVAL);
  }
  const u32 window = gcm_base() + GCM_DEVICE_WINDOW_OFFSET;
  store64_if(lo32(ctx->gpr[3]), window);
  store64_if(lo32(ctx->gpr[4]), 0);
  if (gcm_sw().rsx_debug) std::fprintf(stderr, "[sys_rsx] device_map(dev=8) -> 0x%08X\n", window);
  return 0;
}

// Writes entries 666 to 677, so the table needs at least 678 slots. The six numbers in the loop
// have no handler here and simply report success.
void sys_rsx_init(lv2_syscall_fn* table) {
  for (u32 n : {666u, 667u, 669u, 671u, 676u, 677u}) table[n] = lv2_return_ok;
  table[668] = sys_rsx_memory_allocate;
  table[670] = sys_rsx_context_allocate;
  table[672] = sys_rsx_context_iomap;
  table[673] = sys_rsx_context_iounmap;
  table[674] = sys_rsx_context_attribute;
  table[675] = sys_rsx_device_map;
}

u32 sys_rsx_install() {
  sys_rsx_init(lv2_syscall_table);
  return 0;
}

// Forgets the queue id without destroying the queue; the next allocate call builds the areas again
// and asks for a new queue.
void sys_rsx_test_reset() { g_rsx = {}; }
