// Labels, reports, timestamps and notify addresses; the 2D write generation and the
// texture remap ring.
#include <cstdio>
#include <cstring>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_reports.h"
#include "host/host.h"
#include "ppu/store_protocol.h"

// Keeps a host table of timestamps and values and mirrors each record it writes into guest memory,
// so a report can be read through a call or at its guest address. The walker's report write and
// the timestamp call store to the host record first and copy it out afterwards; the clear zeroes
// the host side and then, if needed, the guest side. Report and notify calls check the index and
// answer 0 when it is out of range. The 2D write generation and the remap ring are independent
// state that only the test reset touches together with the rest.
gcm_report g_gcm_reports[GCM_REPORTS];

namespace {

diag_budget g_label_budget;
diag_every g_get_report_every;
diag_budget g_get_report_head;
bool g_report_copy_dirty = false;  // the guest copy holds a non-zero record
std::atomic<u32> g_2d_write_gen{0};

// An entry is handed out once: consumed goes to 1 when take returns its value.
struct remap_entry {
  u32 value;
  u32 key;
  u32 consumed;
};
remap_entry g_remap[GCM_TEX_REMAP];
// Used as a running total, not a slot number; take reduces it modulo the ring size.
u32 g_remap_count = 0;

u64 now_ns() {
  static const u64 freq = host_perf_frequency();
  const u64 c = host_perf_counter();
  // Whole seconds and the remainder are scaled apart to keep the product in range: 25 ticks at 10
  // per second give 2 s plus 5 * 1000000000 / 10 ns, 2.5 s in all.
  return c / freq * 1000000000ull + c % freq * 1000000000ull / freq;
}

}  // namespace

// No range check here: callers have already checked index against GCM_REPORTS. The guest record is
// 16 bytes: timestamp, value at 8, zero at 12.
void gcm_copy_report(u32 index) {
  const gcm_report& r = g_gcm_reports[index];
  const u32 at = gcm_copy_report_addr(index);
  vm_store64_hle(at, r.timestamp.load(std::memory_order_relaxed));
  vm_store32_hle(at + 8, r.value.load(std::memory_order_relaxed));
  vm_store32_hle(at + 12, 0);
  g_report_copy_dirty = true;
}

void gcm_reports_clear() {
  for (gcm_report& r : g_gcm_reports) {
    r.timestamp.store(0, std::memory_order_relaxed);
    r.value.store(0, std::memory_order_relaxed);
  }
  // Guest memory is touched only if a record was copied since the last clear. With no memory
  // mapped the flag stays set, so a later clear still does the work.
  if (g_report_copy_dirty && vm_base != nullptr) {
    for (u32 i = 0; i < GCM_REPORTS; i++) {
      vm_store64_hle(gcm_copy_report_addr(i), 0);
      vm_store64_hle(gcm_copy_report_addr(i) + 8, 0);
    }
    g_report_copy_dirty = false;
  }
}

void gcm_reports_test_reset() {
  g_label_budget.seen.store(0);
  g_get_report_every.seen.store(0);
  g_get_report_head.seen.store(0);
  g_2d_write_gen.store(0);
  std::memset(g_remap, 0, sizeof g_remap);
  g_remap_count = 0;
}

void gcm_report_write(u32 index, u64 timestamp_ns, u32 value) {
  if (index >= GCM_REPORTS) return;
  g_gcm_reports[index].timestamp.store(timestamp_ns, std::memory_order_relaxed);
  // The value goes last with release order, so a getter that acquires this value also sees the
  // timestamp stored before it.
  g_gcm_reports[index].value.store(value, std::memory_order_release);
  gcm_copy_report(index);
}

u32 cellGcmGetLabelAddress(u8 index) {
  const u32 address = gcm_base() + GCM_LABELS_OFFSET + 16u * index;
  if (g_label_budget.take(GCM_LABEL_ADDRESS_REPORTS))
    std::fprintf(stderr, "[cellGcmSys] GetLabelAddress(0x%X) -> 0x%08X\n", index, address);
  return address;
}

u32 cellGcmGetReportDataAddress(u32 index) {
  if (index >= GCM_REPORTS) {
    std::printf("[cellGcmSys] WARNING: GetReportDataAddress index %u out of range\n", index);
    return 0;
  }
  return gcm_copy_report_addr(index);
}

u32 cellGcmGetReportDataAddressLocation(u32 index, u32) {
  if (index >= GCM_REPORTS) {
    std::printf("[cellGcmSys] WARNING: GetReportDataAddressLocation index %u out of range\n", index);
    return 0;
  }
  return gcm_copy_report_addr(index);
}

u32 cellGcmGetReport(u32 type, u32 index) {
  if (index >= GCM_REPORTS) return 0;
  const u32 value = g_gcm_reports[index].value.load(std::memory_order_acquire);
  // Taken in its own statement so that the head budget is spent on each call; inside the || below
  // it could be short-circuited.
  const bool head = g_get_report_head.take(GCM_GET_REPORT_REPORTS);
  if (g_get_report_every.take(GCM_GET_REPORT_EVERY) != 0 || head)
    std::printf("[cellGcmSys] GetReport(type=%u, index=%u) -> %u%c", type, index, value, '\n');
  return value;
}

u32 cellGcmGetReportDataLocation(u32 index, u32) {
  if (index >= GCM_REPORTS) return 0;
  return g_gcm_reports[index].value.load(std::memory_order_acquire);
}

u64 cellGcmGetTimeStamp(u32 index) {
  if (index >= GCM_REPORTS) return 0;
  const u64 now = now_ns();
  // Only the timestamp changes; the copy that follows carries the value already in the record.
  g_gcm_reports[index].timestamp.store(now, std::memory_order_release);
  gcm_copy_report(index);
  return now;
}

u64 cellGcmGetTimeStampLocation(u32 index, u32) { return cellGcmGetTimeStamp(index); }

u32 cellGcmGetNotifyDataAddress(u32 index) {
  const u16 p = gcm_page_get(g_gcm_io.io_to_ea, GCM_NOTIFY_IO_PAGE);
  // A page number of 0 is refused like the unmapped marker, so the answer is either 0 or an
  // address in a mapped page.
  if (p == GCM_PAGE_UNMAPPED || p == 0 || index >= GCM_NOTIFY_RECORDS) return 0;
  return (u32{p} << GCM_PAGE_SHIFT) + 64 * index;
}

void gcm_2d_write_gen_bump() { g_2d_write_gen.fetch_add(1, std::memory_order_release); }
u32 cellGcm_2d_write_gen() { return g_2d_write_gen.load(std::memory_order_acquire); }

u32 cellGcm_tex_remap_take(u32 key) {
  const u32 n = g_remap_count < GCM_TEX_REMAP ? g_remap_count : GCM_TEX_REMAP;
  for (u32 k = 0; k < n; k++) {
    // Walks from the oldest live entry to the newest. With a ring of 4 and a count of 6, n is 4
    // and the first slot is (6 - 4) % 4 = 2.
    remap_entry& e = g_remap[(g_remap_count - n + k) % GCM_TEX_REMAP];
    if (e.key == key && e.consumed == 0) {
      e.consumed = 1;
      return e.value;
    }
  }
  return 0;
}

void cellGcm_tex_remap_reset() {
  // Values and keys stay, so entries already taken are offered again.
  for (remap_entry& e : g_remap) e.consumed = 0;
}
