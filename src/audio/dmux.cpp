// The demultiplexer library's records: open and close, ES enable and disable,
// SetStream's one AU per enabled ES with its synthetic time stamps, discontinuities,
// resets, flushes and both callbacks; GetAu and PeekAu refresh the ES's guest AU record.
#include <cstdio>

#include "audio/cellDmux.h"
#include "dmux_au_record.h"
#include "guest_program.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"

// Keeps demultiplexer handles and ES records in two fixed tables and hands each buffer given to
// SetStream on whole, without parsing it, as one AU for each ES enabled on that handle. A handle
// comes from Open, and EnableEs ties an ES record to its number. SetStream then fills those
// records and runs the guest callbacks before it returns. GetAu and PeekAu copy the record to
// guest memory, and ReleaseAu or FlushEs drops the AU. Handle and ES numbers are table indexes, so
// 0 is a valid number.
cellDmux_handle cellDmux_handles[DMUX_HANDLES];
cellDmux_es cellDmux_ess[DMUX_ES_MAX];

namespace {

cellDmux_handle* open_handle(u32 h) {
  if (h >= DMUX_HANDLES || cellDmux_handles[h].in_use == 0) return nullptr;
  return &cellDmux_handles[h];
}

cellDmux_es* enabled_es(u32 es) {
  if (es >= DMUX_ES_MAX || cellDmux_ess[es].in_use == 0) return nullptr;
  return &cellDmux_ess[es];
}

// The in_use test matters because a cleared record may carry handle number 0, which is also a real
// handle; without it free records could pass as ESs of handle 0.
bool on(const cellDmux_es& e, u32 h) { return e.in_use != 0 && e.dmux == h; }

// The demultiplexer callback (handle, 0, 0, argument).
void notify_dmux(u32 h) {
  const cellDmux_handle& d = cellDmux_handles[h];
  // A zero callback means the game wants no notice. The stored value is 64 bits wide and is
  // narrowed to a guest address for the call.
  if (d.callback != 0 && g_guest_caller != nullptr) {
    g_guest_caller(static_cast<u32>(d.callback), h, 0, 0, d.callback_arg, 0, 0, 0, 0);
  }
}

// An ES callback (demultiplexer, ES, message, 0, argument).
void notify_es(u32 es, u32 msg) {
  const cellDmux_es& e = cellDmux_ess[es];
  if (e.callback != 0 && g_guest_caller != nullptr) {
    g_guest_caller(static_cast<u32>(e.callback), e.dmux, es, msg, 0, e.callback_arg, 0, 0, 0);
  }
}

void clear_aus(u32 h) {
  for (cellDmux_es& e : cellDmux_ess) {
    // Only the flag is dropped; address, size and stamps stay in the record until the next
    // SetStream overwrites them.
    if (on(e, h)) e.au_present = 0;
  }
}

// GetAu and PeekAu: the AU stays present; the record is refreshed and its address
// handed over at au_out.
u32 hand_over(u32 es, u32 au_out, u32 specific_out) {
  const cellDmux_es* e = enabled_es(es);
  if (e == nullptr) return CELL_DMUX_ERROR_ARG;
  if (e->au_present == 0) return CELL_DMUX_ERROR_EMPTY;
  if (au_out != 0) {
    // Each ES has one fixed record, so the address handed over is the same on every call and a
    // later GetAu or PeekAu of that ES rewrites what the game may still be reading.
    const u32 rec = gcm_driver_area_base + DMUX_AU_RECORD_OFFSET + es * DMUX_AU_RECORD_SIZE;
    vm_store_range(rec, nullptr, DMUX_AU_RECORD_SIZE);
    vm_store32_hle(rec + DMUX_AU_RECORD_ADDR, e->au_addr);
    vm_store32_hle(rec + DMUX_AU_RECORD_AU_SIZE, e->au_size);
    vm_store64_hle(rec + DMUX_AU_RECORD_PTS, e->pts);
    vm_store64_hle(rec + DMUX_AU_RECORD_DTS, e->dts);
    vm_store64_hle(rec + DMUX_AU_RECORD_USER_DATA, e->user_data);
    vm_store32_hle(rec + DMUX_AU_RECORD_RANDOM_ACCESS, e->random_access);
    vm_store32_hle(au_out, rec);
  }
  // Both outputs are optional: with both zero the call still tells by its result whether an AU is
  // present.
  if (specific_out != 0) vm_store32_hle(specific_out, 1);
  return 0;
}

}  // namespace

void cellDmux_reset() {
  for (cellDmux_handle& d : cellDmux_handles) d = cellDmux_handle{};
  for (cellDmux_es& e : cellDmux_ess) e = cellDmux_es{};
}

u32 cellDmuxOpen(u32 type, u32, u64 callback, u64 callback_arg, u32 handle_out) {
  if (type == 0) {
    std::printf("[cellDmux] Open(streamType=%u)\n", 0u);
    return CELL_DMUX_ERROR_ARG;
  }
  const u32 stream_type = vm_read32(type);
  std::printf("[cellDmux] Open(streamType=%u)\n", stream_type);
  if (handle_out == 0) return CELL_DMUX_ERROR_ARG;
  u32 h = 0;
  while (h < DMUX_HANDLES && cellDmux_handles[h].in_use != 0) ++h;
  // The search above takes the lowest free number, so a closed handle's number is soon given out
  // again.
  if (h == DMUX_HANDLES) return CELL_DMUX_ERROR_BUSY;
  cellDmux_handle& d = cellDmux_handles[h];
  // Close leaves the other fields as they were, so the old callback, counter and stream must be
  // wiped here before reuse.
  d = cellDmux_handle{};
  d.in_use = 1;
  d.callback = callback;
  d.callback_arg = callback_arg;
  d.stream_type = stream_type;
  vm_store32_hle(handle_out, h);
  std::printf("[cellDmux] Open -> handle=%u\n", h);
  return 0;
}

u32 cellDmuxClose(u32 handle) {
  std::printf("[cellDmux] Close(handle=%u)\n", handle);
  cellDmux_handle* d = open_handle(handle);
  if (d == nullptr) return CELL_DMUX_ERROR_ARG;
  // The handle's ESs go with it; otherwise the next Open to receive this number would inherit
  // them.
  for (cellDmux_es& e : cellDmux_ess) {
    if (on(e, handle)) e = cellDmux_es{};
  }
  d->in_use = 0;
  return 0;
}

u32 cellDmuxEnableEs(u32 handle, u32 filter_id, u32, u64 callback, u64 callback_arg, u32 es_out) {
  const u32 major = filter_id != 0 ? vm_read32(filter_id) : 0, minor = filter_id != 0 ? vm_read32(filter_id + 4) : 0;
  std::printf("[cellDmux] EnableEs(dmux=%u, major=%u, minor=%u)\n", handle, major, minor);
  if (filter_id == 0 || es_out == 0 || open_handle(handle) == nullptr) return CELL_DMUX_ERROR_ARG;
  u32 es = 0;
  while (es < DMUX_ES_MAX && cellDmux_ess[es].in_use != 0) ++es;
  // All handles draw on the one ES table, so this can be answered to a handle that has no ES yet.
  if (es == DMUX_ES_MAX) return CELL_DMUX_ERROR_BUSY;
  cellDmux_es& e = cellDmux_ess[es];
  e = cellDmux_es{};
  e.in_use = 1;
  e.dmux = handle;
  e.filter_major = major;
  e.callback = callback;
  e.callback_arg = callback_arg;
  vm_store32_hle(es_out, es);
  return 0;
}

u32 cellDmuxDisableEs(u32 es) {
  std::printf("[cellDmux] DisableEs(es=%u)\n", es);
  cellDmux_es* e = enabled_es(es);
  if (e == nullptr) return CELL_DMUX_ERROR_ARG;
  *e = cellDmux_es{};
  return 0;
}

u32 cellDmuxSetStream(u32 handle, u32 addr, u32 size, u32 discontinuity, u64 user_data) {
  // Only the low byte counts: 0x100 means no discontinuity.
  const u8 discont = static_cast<u8>(discontinuity);
  std::printf("[cellDmux] SetStream(handle=%u, addr=0x%X, size=%u, discont=%d)\n", handle, addr, size, discont);
  cellDmux_handle* d = open_handle(handle);
  if (d == nullptr) return CELL_DMUX_ERROR_ARG;
  d->stream_addr = addr;
  d->stream_size = size;
  d->user_data = user_data;
  if (discont != 0) {
    d->au_counter = 0;
    clear_aus(handle);
  }
  // Taken once before the loop, so all ESs served by this call carry the same time stamp.
  const u32 n = d->au_counter;
  // Each ES is checked when its turn comes: a callback may disable later ones.
  for (u32 es = 0; es < DMUX_ES_MAX; ++es) {
    cellDmux_es& e = cellDmux_ess[es];
    if (!on(e, handle)) continue;
    e.au_addr = addr;
    e.au_size = size;
    // The stamp counts buffers, not media time: the third SetStream after a discontinuity has n =
    // 2 and gets 2 x DMUX_PTS_STEP. Only n = 0 is marked as a random access point.
    e.pts = e.dts = n * DMUX_PTS_STEP;
    e.user_data = user_data;
    e.random_access = n == 0 ? 1 : 0;
    e.au_present = 1;
    std::printf("[cellDmux] ES %d: AU_FOUND (addr=0x%X, size=%u, pts=%llu)\n", static_cast<int>(es), addr, size,
                static_cast<unsigned long long>(e.pts));
    // The record is complete before this call, so the callback may fetch the AU at once with
    // GetAu.
    notify_es(es, DMUX_MSG_AU_FOUND);
  }
  d->au_counter = n + 1;
  notify_dmux(handle);
  return 0;
}

u32 cellDmuxResetStream(u32 handle) {
  std::printf("[cellDmux] ResetStream(handle=%u)\n", handle);
  cellDmux_handle* d = open_handle(handle);
  if (d == nullptr) return CELL_DMUX_ERROR_ARG;
  // The ESs stay enabled and no callback runs; the next SetStream starts again from stamp 0.
  clear_aus(handle);
  d->stream_addr = 0;
  d->stream_size = 0;
  d->au_counter = 0;
  return 0;
}

u32 cellDmuxGetAu(u32 es, u32 au_out, u32 specific_out) { return hand_over(es, au_out, specific_out); }
u32 cellDmuxPeekAu(u32 es, u32 au_out, u32 specific_out) { return hand_over(es, au_out, specific_out); }

u32 cellDmuxReleaseAu(u32 es) {
  cellDmux_es* e = enabled_es(es);
  if (e == nullptr) return CELL_DMUX_ERROR_ARG;
  e->au_present = 0;
  return 0;
}

u32 cellDmuxFlushEs(u32 es) {
  std::printf("[cellDmux] FlushEs(es=%u)\n", es);
  cellDmux_es* e = enabled_es(es);
  if (e == nullptr) return CELL_DMUX_ERROR_ARG;
  // Cleared before the notice, so a GetAu made inside the callback already answers
  // CELL_DMUX_ERROR_EMPTY.
  e->au_present = 0;
  notify_es(es, DMUX_MSG_FLUSH_DONE);
  return 0;
}
