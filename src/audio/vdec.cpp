// The video decoder library's handles: open and close under the library lock, the
// sequence calls, DecodeAu with its two messages, the picture item in the driver
// area's media scratch, GetPicture's black pictures, and the DivX slots.
#include <cstdio>
#include <mutex>

#include "audio/cellVdec.h"
#include "audio/media_guest.h"
#include "audio/media_slots.h"
#include "guest_program.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"

cellVdec_handle cellVdec_handles[VDEC_HANDLES];
cellVdec_divx_slot cellVdec_divx_slots[VDEC_DIVX_SLOTS];

namespace {

// Open, Close, StartSeq and EndSeq change the records under it; DecodeAu, GetPicItem
// and GetPicture do not take it.
std::mutex g_lock;

// The picture item's fields (offsets from the item address).
constexpr u32 ITEM_CODEC = 0x00, ITEM_AU_START = 0x04, ITEM_AU_SIZE = 0x08, ITEM_AU_NUM = 0x0C, ITEM_PTS = 0x10,
              ITEM_PTS2 = 0x18, ITEM_DTS = 0x20, ITEM_DTS2 = 0x28, ITEM_USER_DATA = 0x30, ITEM_STATUS = 0x40,
              ITEM_ATTR = 0x44, ITEM_PIC_INFO_ADDR = 0x48, ITEM_PIC_INFO = 0x80;
constexpr u32 NO_TIME_STAMP = 0xFFFFFFFF;

// The longest picture row: width x 4 bytes.
constexpr u32 ROW_MAX = u32{VDEC_WIDTH} * 4;

// VDEC_TRACE, else PS3_VERBOSE, else on when standard error is not a terminal.
env_switch_table<bool> g_trace;
bool trace_on() {
  return g_trace.get([] {
    if (env_present("VDEC_TRACE")) return true;
    if (const char* v = env_text("PS3_VERBOSE")) return v[0] != '0';
    return !host_stderr_is_terminal();
  });
}

// Handle h is record h - 1; handle 0 wraps past the table's end and is refused with it.
cellVdec_handle* open_handle(u32 h) { return media_open_slot(cellVdec_handles, h - 1); }

u32 item_addr(u32 h) { return gcm_driver_area_base + VDEC_ITEM_OFFSET + (h - 1) * VDEC_ITEM_STRIDE; }

// The callback, at once on this thread, when there is one and the guest caller is
// installed: (handle, message, 0, argument).
void notify(u32 h, u32 msg) {
  const cellVdec_handle& r = cellVdec_handles[h - 1];
  if (r.callback != 0 && g_guest_caller != nullptr) g_guest_caller(r.callback, h, msg, 0, r.callback_arg, 0, 0, 0, 0);
}

cellVdec_divx_slot* divx_slot(u32 slot) { return media_open_slot(cellVdec_divx_slots, slot); }

// A picture format's rows: formats 0 and 1 (ARGB, RGBA) take 4 bytes a pixel, 2 (UYVY)
// takes 2, and the planar formats a luma plane of one byte a pixel followed by a
// chroma plane of half as many bytes a row. Both the size check and the writer read
// the layout from here.
bool planar(u32 format) { return format > 2; }
u32 row_bytes(u32 format, u32 width) { return format <= 1 ? width * 4 : format == 2 ? width * 2 : width; }

// `rows` rows of `length` bytes at `out`, each the repeated pattern.
void store_rows(u32 out, u32 rows, u32 length, const u8* pattern, u32 pattern_length) {
  u8 row[ROW_MAX];
  for (u32 i = 0; i < length; ++i) row[i] = pattern[i % pattern_length];
  for (u32 y = 0; y < rows; ++y) vm_store_range(out + y * length, row, length);
}

// The black picture at `out`: the rows of the format's pattern, then (planar formats)
// the chroma rows.
void write_picture(u32 out, u32 format, u8 alpha, u32 width, u32 height) {
  const u8 argb[4] = {alpha, 0, 0, 0}, rgba[4] = {0, 0, 0, alpha}, uyvy[2] = {0x80, 0x10}, luma = 0x10, chroma = 0x80;
  const u32 length = row_bytes(format, width);
  if (format <= 1) store_rows(out, height, length, format == 0 ? argb : rgba, 4);
  else if (format == 2) store_rows(out, height, length, uyvy, 2);
  else store_rows(out, height, length, &luma, 1);
  if (planar(format)) store_rows(out + length * height, height, width / 2, &chroma, 1);
}

// Changes the open handle's record under the library lock; CELL_VDEC_ERROR_ARG when
// the handle is not open.
template <class Change>
u32 change_handle(u32 h, Change change) {
  std::lock_guard<std::mutex> guard(g_lock);
  cellVdec_handle* r = open_handle(h);
  if (r == nullptr) return CELL_VDEC_ERROR_ARG;
  change(*r);
  return 0;
}

}  // namespace

u32 cellVdec_picture_bytes(u32 format, u32 width, u32 height) {
  return row_bytes(format, width) * height + (planar(format) ? (width / 2) * height : 0);
}

void cellVdec_reset() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (cellVdec_handle& r : cellVdec_handles) r = cellVdec_handle{};
  for (cellVdec_divx_slot& s : cellVdec_divx_slots) s = cellVdec_divx_slot{};
  g_trace.reset();
}

u32 cellVdecQueryAttr(u32 type, u32 attr) {
  if (type == 0 || attr == 0) return CELL_VDEC_ERROR_ARG;
  vm_store32_hle(attr + 0x00, 0x100000);  // memory size
  vm_store8_hle(attr + 0x04, 4);          // command depth
  vm_store32_hle(attr + 0x08, 0x10000);   // version, upper word
  vm_store32_hle(attr + 0x0C, 0);         // lower word
  return 0;
}

u32 cellVdecOpen(u32 type, u32, u32 callback, u32 handle_out) {
  if (type == 0) {
    std::printf("[cellVdec] Open(codecType=%u)\n", 0u);
    return CELL_VDEC_ERROR_ARG;
  }
  const u32 codec = vm_read32(type);
  std::printf("[cellVdec] Open(codecType=%u)\n", codec);
  if (handle_out == 0) return CELL_VDEC_ERROR_ARG;
  u32 h = 0;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    const u32 i = media_free_slot(cellVdec_handles);
    if (i == VDEC_HANDLES) return CELL_VDEC_ERROR_BUSY;
    cellVdec_handle& r = cellVdec_handles[i];
    r = cellVdec_handle{};
    r.in_use = 1;
    r.codec_type = codec;
    if (callback != 0) {
      r.callback = vm_read32(callback);
      r.callback_arg = vm_read32(callback + 4);
    }
    h = i + 1;
  }
  vm_store32_hle(handle_out, h);
  std::printf("[cellVdec] Open -> handle=%u\n", h);
  return 0;
}

u32 cellVdecClose(u32 handle) {
  std::printf("[cellVdec] Close(handle=%u)\n", handle);
  return change_handle(handle, [](cellVdec_handle& r) { r.in_use = 0; });
}

u32 cellVdecStartSeq(u32 handle) {
  std::printf("[cellVdec] StartSeq(handle=%u)\n", handle);
  return change_handle(handle, [](cellVdec_handle& r) { r.started = 1; });
}

u32 cellVdecEndSeq(u32 handle) {
  std::printf("[cellVdec] EndSeq(handle=%u)\n", handle);
  if (const u32 e = change_handle(handle, [](cellVdec_handle& r) { r.started = 0; }); e != 0) return e;
  if (open_handle(handle) != nullptr) notify(handle, VDEC_MSG_SEQ_DONE);
  return 0;
}

u32 cellVdecDecodeAu(u32 handle, u32, u32 au_info) {
  cellVdec_handle* r = open_handle(handle);
  if (r == nullptr || au_info == 0) return CELL_VDEC_ERROR_ARG;
  const u32 start = vm_read32(au_info), size = vm_read32(au_info + 4);
  const u64 pts = vm_read64(au_info + 8), dts = vm_read64(au_info + 0x10), user = vm_read64(au_info + 0x18);
  if (trace_on()) {
    std::printf("[cellVdec] DecodeAu(handle=%u, addr=0x%X, size=%u, pts=%llu)\n", handle, start, size,
                static_cast<unsigned long long>(pts));
  }
  if (r->in_use != 0) notify(handle, VDEC_MSG_AU_DONE);
  r->au_codec_type = r->codec_type;
  r->au_start = start;
  r->au_size = size;
  r->au_number = ++r->au_count;
  r->au_pts = pts;
  r->au_dts = dts;
  r->au_user_data = user;
  r->width = VDEC_WIDTH;
  r->height = VDEC_HEIGHT;
  r->picture_pending = 1;
  if (r->in_use != 0) notify(handle, VDEC_MSG_PICTURE_OUT);
  return 0;
}

u32 cellVdecGetPicItem(u32 handle, u32 item_out) {
  const cellVdec_handle* r = open_handle(handle);
  if (r == nullptr || item_out == 0) return CELL_VDEC_ERROR_ARG;
  if (r->picture_pending == 0) return CELL_VDEC_ERROR_EMPTY;
  const u32 item = item_addr(handle);
  vm_store_range(item, nullptr, VDEC_ITEM_STRIDE);
  vm_store32_hle(item + ITEM_CODEC, r->au_codec_type);
  vm_store32_hle(item + ITEM_AU_START, r->au_start);
  vm_store32_hle(item + ITEM_AU_SIZE, r->au_size);
  vm_store8_hle(item + ITEM_AU_NUM, 1);
  vm_store64_hle(item + ITEM_PTS, r->au_pts);
  vm_store64_hle(item + ITEM_PTS2, (u64{NO_TIME_STAMP} << 32) | NO_TIME_STAMP);
  vm_store64_hle(item + ITEM_DTS, r->au_dts);
  vm_store64_hle(item + ITEM_DTS2, (u64{NO_TIME_STAMP} << 32) | NO_TIME_STAMP);
  vm_store64_hle(item + ITEM_USER_DATA, r->au_user_data);
  vm_store32_hle(item + ITEM_STATUS, 0);
  vm_store32_hle(item + ITEM_ATTR, 0);
  vm_store32_hle(item + ITEM_PIC_INFO_ADDR, item + ITEM_PIC_INFO);
  vm_store16_hle(item + ITEM_PIC_INFO, r->width != 0 ? r->width : VDEC_WIDTH);
  vm_store16_hle(item + ITEM_PIC_INFO + 2, r->height != 0 ? r->height : VDEC_HEIGHT);
  vm_store32_hle(item_out, item);
  return 0;
}

u32 cellVdecGetPicture(u32 handle, u32 format, u32 out) {
  cellVdec_handle* r = open_handle(handle);
  if (r == nullptr || format == 0) return CELL_VDEC_ERROR_ARG;
  if (r->picture_pending == 0) return CELL_VDEC_ERROR_EMPTY;
  if (out == 0) {
    r->picture_pending = 0;
    return 0;
  }
  const u32 type = vm_read32(format);
  const u8 alpha = vm_read8(format + 8);
  const u32 width = r->width != 0 ? r->width : VDEC_WIDTH, height = r->height != 0 ? r->height : VDEC_HEIGHT;
  // A picture that would leave the guest space is refused and stays pending.
  if (!media_guest_range_ok(out, cellVdec_picture_bytes(type, width, height))) return CELL_VDEC_ERROR_ARG;
  r->picture_pending = 0;
  write_picture(out, type, alpha, width, height);
  return 0;
}

u32 cellVdecGetPictureExt(u32, u32, u32) { return 0; }

u32 cellVdecSetFrameRate(u32 handle, u32 code) {
  std::printf("[cellVdec] SetFrameRate(handle=%u, code=%u)\n", handle, code);
  return open_handle(handle) == nullptr ? CELL_VDEC_ERROR_ARG : 0;
}

u32 cellVdecDivxOpen(u32 param, u32 slot_out) {
  std::printf("[cellVdecDivx] Open()\n");
  if (slot_out == 0) return CELL_VDEC_DIVX_ERROR_ARG;
  const u32 slot = media_free_slot(cellVdec_divx_slots);
  if (slot == VDEC_DIVX_SLOTS) return CELL_VDEC_DIVX_ERROR_FULL;
  cellVdec_divx_slot& s = cellVdec_divx_slots[slot];
  s.in_use = 1;
  s.width = param != 0 ? vm_read32(param + 4) : VDEC_DIVX_WIDTH;
  s.height = param != 0 ? vm_read32(param + 8) : VDEC_DIVX_HEIGHT;
  vm_store32_hle(slot_out, slot);
  return 0;
}

u32 cellVdecDivxClose(u32 slot) {
  std::printf("[cellVdecDivx] Close(%u)\n", slot);
  cellVdec_divx_slot* s = divx_slot(slot);
  if (s == nullptr) return CELL_VDEC_DIVX_ERROR_ARG;
  s->in_use = 0;
  return 0;
}

u32 cellVdecDivxDecode(u32 slot, u32, u32, u32 out, u32 out_size, u32 info) {
  const cellVdec_divx_slot* s = divx_slot(slot);
  if (s == nullptr) return CELL_VDEC_DIVX_ERROR_ARG;
  const bool zero_out = out != 0 && out_size != 0;
  // Ranges that would leave the guest space are refused before anything is written.
  if ((zero_out && !media_guest_range_ok(out, out_size)) || (info != 0 && !media_guest_range_ok(info, 32))) {
    return CELL_VDEC_DIVX_ERROR_ARG;
  }
  if (zero_out) vm_store_range(out, nullptr, out_size);
  if (info != 0) {
    vm_store32_hle(info, s->width);
    vm_store32_hle(info + 4, s->height);
    for (u32 i = 2; i < 8; ++i) vm_store32_hle(info + i * 4, 0);
  }
  return 0;
}

u32 cellVdecDivxReset(u32 slot) { return divx_slot(slot) == nullptr ? CELL_VDEC_DIVX_ERROR_ARG : 0; }
