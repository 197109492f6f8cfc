// MFC commands, executed synchronously at issue: single and list transfers between the
// local store and guest memory (or another SPU's local store), cache-line zeroing,
// barriers, and the four lock-line atomics, kept coherent with PPU reservations and
// other SPUs through the lock-line lock and the line notifications.
#include "spu/spu_diag.h"
#include "spu/spu_mfc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest_endian.h"
#include "guest_program.h"
#include "host/host.h"
#include "host_thread_state.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spu/spu_channels.h"
#include "spu/spu_hooks.h"
#include "spu/spu_image.h"
#include "spu/spu_interrupt.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_lookup.h"
#include "spu_entry.h"

namespace {

constexpr u32 CMD_SDCRZ = 0x89, CMD_BARRIER = 0xC0, CMD_EIEIO = 0xC8, CMD_SYNC = 0xCC;
constexpr u32 CMD_GETLLAR = 0xD0, CMD_PUTLLC = 0xB4, CMD_PUTLLUC = 0xB0, CMD_PUTQLLUC = 0xB8;
constexpr u32 MFC_MAX_TRANSFER = 16384;
constexpr u32 PUT_MIN_EA = 0x10000;  // PUTs below this are refused as stray pointers
// Window n covers 1 MiB from 0xF0000000 + n * 0x100000, so the six end at 0xF0600000.
constexpr u32 SPU_WINDOWS_BASE = 0xF0000000, SPU_WINDOWS = 6, SPU_WINDOW_SIZE = 0x100000;
// 64 bits wide, so that a range ending exactly at the top of guest memory can be compared without
// wrapping.
constexpr u64 GUEST_TOP = 1ull << 32;

struct mfc_switches {
  u32 repeat_limit;      // SPU_DMA_REPEAT_LIMIT
  u32 repeat_secs;       // SPU_DMA_REPEAT_SECS
  u32 repeat_backoff;    // SPU_DMA_REPEAT_BACKOFF_MS
  bool lax;              // SPU_DMA_LAX
  bool locked_llar;      // HALYARD_SPU_LOCKED_LLAR is exactly "1"
  bool skip_null;        // ZUK_SKIP_NULL_DMA
  bool dsp_image;        // SPU_DSP_IMAGE_EA: a GET from EA 0 reads the last imported image
  u32 lockguard;         // SPU_LOCKGUARD: the guarded word's EA (0 off)
};
env_switch_table<mfc_switches> g_switches;
const mfc_switches& switches() {
  return g_switches.get([] {
    mfc_switches s{};
    s.repeat_limit = env_u32("SPU_DMA_REPEAT_LIMIT", 256, 0);
    s.repeat_secs = env_u32("SPU_DMA_REPEAT_SECS", 30, 0);
    s.repeat_backoff = env_u32("SPU_DMA_REPEAT_BACKOFF_MS", 2, 0);
    s.lax = env_present("SPU_DMA_LAX");
    s.locked_llar = env_equals("HALYARD_SPU_LOCKED_LLAR", "1");
    s.skip_null = env_present("ZUK_SKIP_NULL_DMA");
    s.dsp_image = env_present("SPU_DSP_IMAGE_EA");
    // Aligned down to a word, since lockguard_check loads four bytes there.
    s.lockguard = env_u32("SPU_LOCKGUARD", 0, 0) & ~3u;
    // SPU_ATOM_EA: every store to that line takes the slow path (hexadecimal, 7 low
    // bits cleared; below 128 means none).
    if (const char* a = env_text("SPU_ATOM_EA")) {
      u32 ea = static_cast<u32>(std::strtoul(a, nullptr, 16)) & ~0x7Fu;
      if (ea >= 128) spu_atom_watch_ea = ea;
    }
    return s;
  });
}

// One bit per 64 KiB granule of the guest space: known to be accessible.
std::atomic<u64> g_commit_map[65536 / 64];
std::atomic<u32> g_putllc_done{0};
std::atomic<bool> g_image22_work{false};

diag_budget g_malformed_lines, g_skip_lines, g_sdcrz_lines, g_stall_lines, g_resume_lines, g_noack_lines,
    g_atomic_refused_lines, g_spin_lines, g_lockguard_lines;

// Reservation and event fields are plain u32 members that other threads may change, so they are
// accessed through an atomic view.
std::atomic_ref<u32> field(u32& f) { return std::atomic_ref<u32>(f); }

u64 now_ms() { return spu_clock_ns() / 1000000; }

// ---- SPU_LOCKGUARD -----------------------------------------------------------------
// A put of [ea, ea + size) from src that covers the guarded word and changes one of its
// halfwords other than by keeping it or adding 1 (a lock word's ticket and owner
// halves only ever move that way).
void lockguard_check(const spu_context* ctx, const char* what, u32 ea, const u8* src, u32 size) {
  const u32 word = switches().lockguard;
  // The sums are 64-bit so that a put reaching the top of the guest space does not wrap. A put
  // that covers only part of the word is passed over.
  if (VM_LIKELY(word == 0) || word < ea || static_cast<u64>(word) + 4 > static_cast<u64>(ea) + size) return;
  // The old value comes from guest memory, so callers must run this check before they copy.
  const u32 before = be_load32(vm_base + word), after = be_load32(src + (word - ea));
  // The increment wraps within its half: 0xFFFF to 0x0000 counts as adding 1.
  auto moved_badly = [](u32 a, u32 b) { return b != a && b != ((a + 1) & 0xFFFF); };
  if (!moved_badly(before >> 16, after >> 16) && !moved_badly(before & 0xFFFF, after & 0xFFFF)) return;
  if (g_lockguard_lines.take(32))
    std::fprintf(stderr, "[lockguard] %s img=%d pc=0x%05X ea=0x%08X size=%u: %04X/%04X -> %04X/%04X\n", what,
                 ctx->resv.image_id, ctx->pc & SPU_LS_MASK, ea, size, before >> 16, before & 0xFFFF, after >> 16,
                 after & 0xFFFF);
}

// ---- Repeat watchdog ---------------------------------------------------------------
// An SPU that issues the same {EAL, LSA} transfer without end is first slowed, then
// halted after SPU_DMA_REPEAT_SECS.
void repeat_watchdog(spu_context* ctx) {
  const mfc_switches& sw = switches();
  host_thread_state* t = spu_thread(ctx);
  // Only the two addresses are compared, not size or command. A different pair starts the count
  // again.
  if (t->spu_dma_last_eal != ctx->mfc_eal || t->spu_dma_last_lsa != ctx->mfc_lsa) {
    t->spu_dma_last_eal = ctx->mfc_eal;
    t->spu_dma_last_lsa = ctx->mfc_lsa;
    t->spu_dma_repeats = 0;
    t->spu_dma_repeat_since_ms = 0;
    return;
  }
  // The issue that introduced the pair is not counted: with a limit of 256, the 257th identical
  // issue in a row is the first to be slowed.
  if (++t->spu_dma_repeats < sw.repeat_limit) return;
  u64 now = now_ms();
  // The clock starts when the limit is reached, not at the first repeat; 0 means it has not
  // started.
  if (t->spu_dma_repeat_since_ms == 0) t->spu_dma_repeat_since_ms = now;
  u64 since = now - t->spu_dma_repeat_since_ms;
  if (since >= static_cast<u64>(sw.repeat_secs) * 1000) {
    // The count and the remembered pair are cleared before the halt, so later work on this host
    // thread starts from nothing.
    t->spu_dma_repeats = 0;
    t->spu_dma_repeat_since_ms = 0;
    t->spu_dma_last_eal = t->spu_dma_last_lsa = 0;
    std::fprintf(stderr, "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- halting the SPU\n",
                 ctx->resv.image_id, ctx->pc & SPU_LS_MASK, sw.repeat_limit, ctx->mfc_eal);
    spu_halt(ctx);
    return;
  }
  // For the first repeat_backoff milliseconds the thread only yields; after that each repeat costs
  // a 1 ms sleep. A short poll thus stays quick while a long one stops burning a core.
  if (since >= sw.repeat_backoff) host_sleep_ms(1);
  else host_thread_yield();
}

// ---- PUT ---------------------------------------------------------------------------
// Every watched line is written under the lock-line lock and notified before the lock
// is released; lines nobody watches are copied without it.
// Whether any line of [first, last] is watched: whole bitmap bytes (eight lines each)
// at a time, so a 16 KiB transfer reads 16 bytes of the map.
bool any_watched(u32 first, u32 last) {
  // No bitmap means that no line has been watched yet.
  u8* map = std::atomic_ref<u8*>(spu_line_bitmap).load(std::memory_order_acquire);
  if (VM_LIKELY(map == nullptr)) return false;
  // One map byte stands for 1 KiB of guest memory, hence the shift by 10.
  for (u32 byte = first >> 10; byte <= last >> 10; ++byte) {
    u8 bits = std::atomic_ref<u8>(map[byte]).load(std::memory_order_relaxed);
    if (bits == 0) continue;
    for (u32 b = 0; b < 8; ++b) {
      u32 line = (byte << 10) | (b << 7);
      if ((bits >> b) & 1 && line >= first && line <= last) return true;
    }
  }
  return false;
}

void put_copy(spu_context* ctx, const u8* src, u32 ea, u32 size) {
  u32 first = ea & ~0x7Fu, last = (ea + size - 1) & ~0x7Fu;
  if (any_watched(first, last)) {
    spu_lockline_lock();
    std::memcpy(vm_base + ea, src, size);
    // The loop variable is 64-bit: with the last line at 0xFFFFFF80 a 32-bit one would wrap to 0
    // and never end.
    for (u64 line = first; line <= last; line += 128)
      if (spu_line_is_watched(static_cast<u32>(line))) spu_dma_put_notify(static_cast<u32>(line), &ctx->resv);
    spu_lockline_unlock();
    return;
  }
  std::memcpy(vm_base + ea, src, size);
  // A line that became watched during the copy is notified now, under the lock.
  if (VM_LIKELY(!any_watched(first, last))) return;
  bool locked = false;
  for (u64 line = first; line <= last; line += 128) {
    if (!spu_line_is_watched(static_cast<u32>(line))) continue;
    // The lock is taken at the first watched line and kept for the rest, so a put without one
    // never takes it.
    if (!locked) spu_lockline_lock();
    locked = true;
    spu_dma_put_notify(static_cast<u32>(line), &ctx->resv);
  }
  if (locked) spu_lockline_unlock();
}

int sdcrz(spu_context* ctx, u64 ea, u32 size) {
  // Checks the full 64-bit address, unlike the other transfers. The commit comes last in the
  // chain, so a range that is refused for its shape commits no memory.
  bool ok = (ea & 0x7F) == 0 && ea < GUEST_TOP && size >= 1 && size <= MFC_MAX_TRANSFER && size % 128 == 0 &&
            ea + size <= GUEST_TOP && vm_base && spu_guest_page_commit(static_cast<u32>(ea), size);
  if (!ok) {
    if (g_sdcrz_lines.take(16))
      std::fprintf(stderr, "[mfc] REJECTED SDCRZ range: ea=0x%016llX size=%u\n", static_cast<unsigned long long>(ea), size);
    return -1;
  }
  // The parked list of this tag still has elements to move; zeroing now would run ahead of them.
  if (ctx->parked_mask & (1u << (ctx->mfc_tag & 31))) {
    if (g_sdcrz_lines.take(16)) std::fprintf(stderr, "[mfc] REJECTED SDCRZ behind stalled tag %u\n", ctx->mfc_tag & 31);
    return -1;
  }
  u32 e = static_cast<u32>(ea);
  // Zeroing and notification share one hold of the lock, so a PUTLLC sees the line either before
  // or after both.
  spu_lockline_lock();
  std::memset(vm_base + e, 0, size);
  for (u32 off = 0; off < size; off += 128) spu_dma_put_notify(e + off, &ctx->resv);
  spu_lockline_unlock();
  return 0;
}

// Accepted are sizes 1 to 15, or multiples of 16 up to 16 KiB, with the low four address bits
// equal on both sides: LS 0x1234 goes with an EA ending in 4. The last test applies to puts only.
bool malformed(u32 lsa, u32 ea, u32 size, u32 cmd) {
  if (size == 0 || size > MFC_MAX_TRANSFER) return true;
  if (size > 15 && size % 16 != 0) return true;
  if (((lsa ^ ea) & 15) != 0) return true;
  return (cmd & 0x60) == 0x20 && ea < PUT_MIN_EA;
}

}  // namespace

bool spu_guest_page_commit(u32 ea, u32 size) {
  if (size == 0 || static_cast<u64>(ea) + size > GUEST_TOP || !vm_base) return false;
  // Only the granules of the first and last byte are checked. That is complete for ranges up to 64
  // KiB, and the transfers here stop at 16 KiB. For example, 0x20 bytes at 0x1FFF0 need granules 1
  // and 2.
  u32 granules[2] = {ea >> 16, static_cast<u32>((static_cast<u64>(ea) + size - 1) >> 16)};
  for (int i = 0; i < 2; ++i) {
    u32 g = granules[i];
    if (i == 1 && g == granules[0]) break;
    std::atomic<u64>& word = g_commit_map[g / 64];
    u64 bit = 1ull << (g % 64);
    // A known granule skips the host queries, which would otherwise run on each transfer.
    if (word.load(std::memory_order_acquire) & bit) continue;
    u8* p = vm_base + (static_cast<u64>(g) << 16);
    // Committed memory must also be accessible (a protected range is refused, not
    // opened up); uncommitted memory is committed read-write.
    if (host_vm_is_committed(p) ? !host_vm_is_accessible(p) : !host_vm_commit(p, 0x10000)) return false;
    // Set only after success, so a refused granule is tried again next time.
    word.fetch_or(bit, std::memory_order_acq_rel);
  }
  return true;
}

// Returns 0 when the transfer is done or deliberately dropped, and -1 when it is out of range or
// its memory cannot be used. spu_mfc_list stops at -1 but carries on after 0. The order of the
// steps matters: peer windows are tried before guest memory, and address replacement comes before
// the commit check.
int spu_mfc_transfer(spu_context* ctx, u32 lsa, u64 ea, u32 size, u32 cmd) {
  // Handled first because sdcrz needs the full address and size rules of its own; everything after
  // this uses the low 32 bits.
  if ((cmd & 0xFFFF) == CMD_SDCRZ) return sdcrz(ctx, ea, size);
  u32 eal = static_cast<u32>(ea);
  const mfc_switches& sw = switches();
  if (!sw.lax && malformed(lsa, eal, size, cmd)) {
    if (g_malformed_lines.take(8))
      std::fprintf(stderr, "[mfc] REJECTED malformed transfer: img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n",
                   ctx->resv.image_id, ctx->pc & SPU_LS_MASK, cmd, lsa, eal, size);
    // Answers 0, so a list goes on with its next element after a malformed one.
    return 0;
  }
  // Applies in lax mode too: SPU_DMA_LAX waives only the shape rules in malformed, not the bounds
  // of the LS.
  if (size > MFC_MAX_TRANSFER || static_cast<u64>(lsa) + size > SPU_LS_SIZE) return -1;
  // Bit 0x40 marks a get; bit 0x20 without 0x40 marks a put.
  bool get = (cmd & 0x40) != 0, put = (cmd & 0x60) == 0x20;
  u8* ls = ctx->ls_ptr + lsa;
  // Another SPU of the same SPURS instance, through its 1 MiB window.
  if ((get || put) && eal >= SPU_WINDOWS_BASE && eal < SPU_WINDOWS_BASE + SPU_WINDOWS * SPU_WINDOW_SIZE &&
      g_spu_spurs_hooks.pm_context_find) {
    // EA 0xF0234560 is offset 0x34560 in window 2.
    u32 off = eal & (SPU_WINDOW_SIZE - 1);
    spu_context* other = g_spu_spurs_hooks.pm_context_find(ctx, (eal - SPU_WINDOWS_BASE) >> 20);
    // With no such SPU, or a range past the end of its LS, the address is treated as ordinary
    // guest memory below.
    if (other && static_cast<u64>(off) + size <= SPU_LS_SIZE) {
      // memmove, because the two ranges may overlap if the hook answers with ctx itself.
      if (get) std::memmove(ls, other->ls_ptr + off, size);
      else std::memmove(other->ls_ptr + off, ls, size);
      return 0;
    }
  }
  if (static_cast<u64>(eal) + size > GUEST_TOP || !vm_base) return -1;
  // Must come before the skip_null test, which would otherwise answer EA 0 with zeros instead of
  // the image.
  if (get && eal == 0 && sw.dsp_image && spu_last_import.source != 0) eal = spu_last_import.source;
  if (get && sw.skip_null && eal < PUT_MIN_EA) {
    std::memset(ls, 0, size);
    return 0;
  }
  // A command with neither direction bit moves nothing and counts as done.
  if (!get && !put) return 0;
  if (!spu_guest_page_commit(eal, size)) {
    if (g_skip_lines.take(32))
      std::fprintf(stderr, "[spu-dma] SKIP %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u%s (EA not committed -- bad/garbage DMA target)\n",
                   get ? "GET" : "PUT", ctx->resv.image_id, ctx->pc & SPU_LS_MASK, lsa, eal, size,
                   size < 9 && eal % size != 0 ? " MISALIGNED" : "");
    return -1;
  }
  if (get) {
    std::memcpy(ls, vm_base + eal, size);
    if (ctx->resv.image_id == 22 && size > 256) g_image22_work.store(true, std::memory_order_relaxed);
    // Runs after the copy, since signatures are compared with the bytes now in the LS.
    spu_overlay_stream_check(ctx, eal, ls, size);
    spu_dma_get_watch(ctx, lsa, size, eal);
    return 0;
  }
  // Before put_copy, while guest memory still holds the old word.
  if (VM_UNLIKELY(sw.lockguard != 0)) lockguard_check(ctx, "PUT", eal, ls, size);
  put_copy(ctx, ls, eal, size);
  // The hook runs once the new bytes are in guest memory.
  if (spu_dma_put_hook) spu_dma_put_hook(eal, size);
  return 0;
}

// Runs elements until the list ends, one fails or one stalls. A failure returns -1 and drops the
// rest; a stall parks the rest under the tag and returns 0. Callers therefore tell a stall from
// the end by parked_mask, not by the result.
int spu_mfc_list(spu_context* ctx, u32 list, u32 count, u32 dest, u64 eah, u32 cmd, u32 tag) {
  for (u32 i = 0; i < count; ++i) {
    // Elements are 8-byte aligned: an address near the top of the LS stays inside it.
    u32 at = (list + 8 * i) & 0x3FFF8;
    // An element is eight big-endian bytes: the stall flag in the top bit of byte 0, a 15-bit size
    // in bytes 2 and 3, the low address in bytes 4 to 7.
    const u8* e = ctx->ls_ptr + at;
    bool stall = (e[0] & 0x80) != 0;
    u32 size = (static_cast<u32>(e[2] & 0x7F) << 8) | e[3];
    u32 eal = be_load32(e + 4);
    if (size != 0) {
      // The low four bits of the LS address come from the EA, so both sides always agree: dest
      // 0x3000 with an EA ending in 4 writes at 0x3004.
      if (spu_mfc_transfer(ctx, (eal & 15) | (dest & ~15u), eah | eal, size, cmd) != 0) return -1;
      // dest advances in whole quadwords: after 4 bytes at 0x3004 the next element starts from
      // 0x3010.
      dest = (dest & ~15u) + ((size + 15) & 0xFFF0);
    }
    // The flag takes effect after the element's own transfer, and an element of size 0 can stall
    // as well.
    if (!stall) continue;
    spu_parked_list& p = ctx->parked[tag & 31];
    // Everything needed to go on later. elements_left is 0 when the last element stalls; the
    // acknowledgement then runs an empty list and just completes the tag.
    p = {(at + 8) & 0x3FFF8, count - i - 1, dest, static_cast<u32>(eah), static_cast<u32>(eah >> 32), cmd};
    ctx->parked_mask |= 1u << (tag & 31);
    ctx->list_stall_status |= 1u << (tag & 31);
    field(ctx->resv.event_status).fetch_or(SPU_EVENT_LIST_STALL);
    spu_interrupt_defer(ctx);
    spu_wake(ctx);
    if (g_stall_lines.take(16)) {
      const u8* j = ctx->ls_ptr + 0x12A0;
      std::fprintf(stderr, "[mfc-list] STALL img=%d tag=%u elem@0x%05X left=%u dest=0x%05X (SN raised, parked mask=0x%X) "
                   "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X\n",
                   ctx->resv.image_id, tag & 31, at, p.elements_left, dest, ctx->parked_mask, j[0], j[1], j[2], j[3], j[4],
                   j[5], j[6], j[7]);
    }
    return 0;
  }
  return 0;
}

void spu_mfc_issue(spu_mfc_engine* engine, spu_context* ctx, u32 cmd) {
  repeat_watchdog(ctx);
  u32 bit = 1u << (ctx->mfc_tag & 31);
  // Cleared first, so an earlier completion of the same tag cannot stand for this command.
  engine->completed &= ~bit;
  // Commands finish at issue, so there is nothing for a barrier to wait for and its tag completes
  // at once.
  if (cmd == CMD_BARRIER || cmd == CMD_EIEIO || cmd == CMD_SYNC) {
    engine->completed |= bit;
    return;
  }
  if (spu_prof_on() && g_spu_spurs_hooks.prof_on_dma_cmd) g_spu_spurs_hooks.prof_on_dma_cmd(ctx, cmd, ctx->mfc_eal, ctx->mfc_size);
  int r;
  // Bit 0x04 marks a list command: mfc_eal is then the LS address of the list and mfc_size its
  // length in bytes, so 24 means three elements. The bit is removed because elements run as single
  // transfers.
  if (cmd & 0x04)
    r = spu_mfc_list(ctx, ctx->mfc_eal & 0x3FFFF, ctx->mfc_size >> 3, ctx->mfc_lsa & 0x3FFFF,
                     static_cast<u64>(ctx->mfc_eah) << 32, cmd & ~0x04u, ctx->mfc_tag & 31);
  else
    r = spu_mfc_transfer(ctx, ctx->mfc_lsa, static_cast<u64>(ctx->mfc_eah) << 32 | ctx->mfc_eal, ctx->mfc_size, cmd);
  if (ctx->parked_mask & bit) return;             // a stalled list completes on its acknowledgement
  if ((cmd & 0xFFFF) == CMD_SDCRZ && r != 0) return;  // a refused zeroing stays incomplete
  // Failed gets and puts complete their tag too, so a program waiting on it moves on.
  engine->completed |= bit;
}

void spu_mfc_stall_ack(spu_context* ctx, u32 value) {
  u32 tag = value & 31, bit = 1u << tag;
  if (!(ctx->parked_mask & bit)) {
    if (g_noack_lines.take(8))
      std::fprintf(stderr, "[mfc-list] StallAck tag=%u but no parked list (parked mask=0x%X)\n", tag, ctx->parked_mask);
    return;
  }
  // Cleared before resuming: if the list stalls again, spu_mfc_list sets the bit anew, and the
  // test at the end can tell that from a finished list.
  ctx->parked_mask &= ~bit;
  // A copy, because another stall during the resume overwrites ctx->parked[tag].
  spu_parked_list p = ctx->parked[tag];
  if (g_resume_lines.take(16)) {
    std::fprintf(stderr, "[mfc-list] RESUME img=%d tag=%u elem@0x%05X left=%u\n", ctx->resv.image_id, tag, p.next_element,
                 p.elements_left);
    std::fprintf(stderr, "[mfc-list] RESUME-ELEMS dest=0x%05X elems %08X %08X\n", p.dest_lsa,
                 be_load32(ctx->ls_ptr + p.next_element), be_load32(ctx->ls_ptr + ((p.next_element + 4) & 0x3FFFC)));
  }
  spu_mfc_engine* engine = spu_mfc_engine_get(ctx);
  spu_mfc_list(ctx, p.next_element, p.elements_left, p.dest_lsa, static_cast<u64>(p.eah_hi) << 32 | p.eah_lo, p.command,
               tag);
  if (!(ctx->parked_mask & bit)) engine->completed |= bit;
}

// ---- Atomic commands ------------------------------------------------------------------
namespace {

// The line's guest bytes must exist and be accessible, as for any DMA; a refused line
// fails its command instead of faulting the host.
bool atomic_line_ok(spu_context* ctx, u32 line, u32 cmd) {
  if (vm_base && spu_guest_page_commit(line, 128)) return true;
  if (g_atomic_refused_lines.take(8))
    std::fprintf(stderr, "[mfc] REJECTED atomic command 0x%X: img=%d pc=0x%05X ea=0x%08X is not accessible guest memory\n",
                 cmd, ctx->resv.image_id, ctx->pc & SPU_LS_MASK, line);
  return false;
}

void getllar(spu_context* ctx, u8* ls_line, u32 line) {
  // Counted as an execution event, so an SPU spinning on GETLLAR still uses up its lockstep turn
  // and lets the others run.
  spu_lockstep_tick(ctx);
  const mfc_switches& sw = switches();
  // A refused line leaves no reservation and does not touch the LS, so a following PUTLLC fails.
  if (!atomic_line_ok(ctx, line, CMD_GETLLAR)) {
    field(ctx->resv.resv_valid).store(0);
  } else if (!sw.locked_llar && spu_resv_register_getllar(&ctx->resv, line)) {
    // The reservation is published first, so a store that lands during the copy
    // takes it away again.
    std::memcpy(ctx->resv_copy, vm_base + line, 128);
    // The LS gets its bytes from resv_copy, not from a second read of guest memory, so the program
    // computes from exactly what PUTLLC later compares.
    std::memcpy(ls_line, ctx->resv_copy, 128);
  } else {
    // Taken when SPU_LOCKED_LLAR forces it or the quick registration did not succeed. Under the
    // lock no store that honours it can fall between the copy and the reservation.
    spu_lockline_lock();
    spu_resv_holder_add(&ctx->resv, line);
    std::memcpy(ctx->resv_copy, vm_base + line, 128);
    std::memcpy(ls_line, ctx->resv_copy, 128);
    field(ctx->resv.resv_addr).store(line);
    field(ctx->resv.resv_valid).store(1);
    spu_lockline_unlock();
  }
  ctx->atomic_status = 4;
  ctx->getllar_count++;
  host_thread_state* t = spu_thread(ctx);
  if (t->spu_llar_line == line) {
    // Compared for equality, so one unbroken run of GETLLARs on a line reports at 4,000,000 only
    // once.
    if (++t->spu_llar_repeats == 4000000 && g_spin_lines.take(16)) {
      const u8* b = vm_base + line;
      std::fprintf(stderr, "[spu-spin] img=%d pc=0x%05X lr=0x%05X GETLLAR ea=0x%08X x4M; line: %02X%02X%02X%02X "
                   "%02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
                   ctx->resv.image_id, ctx->pc & SPU_LS_MASK, ctx->gpr[0].w[0] & SPU_LS_MASK, line, b[0], b[1], b[2],
                   b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
  } else {
    t->spu_llar_line = line;
    t->spu_llar_repeats = 1;
  }
}

// Both callers have released the lock-line lock by now, so the hooks do not run under it.
void after_put(u32 line) {
  if (g_spu_spurs_hooks.wake_taskset_waiters) g_spu_spurs_hooks.wake_taskset_waiters(line);
  if (g_spu_spurs_hooks.line_written) g_spu_spurs_hooks.line_written(line);
}

void putllc(spu_context* ctx, const u8* ls_line, u32 line) {
  if (!atomic_line_ok(ctx, line, CMD_PUTLLC)) {
    field(ctx->resv.resv_valid).store(0);
    ctx->atomic_status = 1;
    return;
  }
  spu_lockline_lock();
  // The store needs a live reservation, on this very line, and memory that still equals the copy
  // GETLLAR took. The byte compare also catches stores that changed the line without notifying.
  bool ok = field(ctx->resv.resv_valid).load() != 0 && field(ctx->resv.resv_addr).load() == line &&
            std::memcmp(vm_base + line, ctx->resv_copy, 128) == 0;
  if (ok) {
    // Dropped before the notification, so this SPU's own reservation is already gone when the
    // holders of the line are told.
    field(ctx->resv.resv_valid).store(0);
    lockguard_check(ctx, "PUTLLC", line, ls_line, 128);
    std::memcpy(vm_base + line, ls_line, 128);
    spu_resv_store_notify(line);
  }
  // Success or not, PUTLLC ends the reservation; a retry has to start with a new GETLLAR.
  field(ctx->resv.resv_valid).store(0);
  spu_resv_holder_clear(&ctx->resv);
  spu_lockline_unlock();
  // 0 reports success, 1 a lost reservation or a refused line.
  ctx->atomic_status = ok ? 0 : 1;
  if (!ok) return;
  g_putllc_done.fetch_add(1, std::memory_order_relaxed);
  after_put(line);
}

// Unconditional: neither the reservation nor the old bytes are consulted. It still takes the lock
// and notifies, so other SPUs' reservations on the line are lost, and it ends this SPU's own
// reservation whichever line that is on.
void putlluc(spu_context* ctx, const u8* ls_line, u32 line, u32 cmd) {
  if (!atomic_line_ok(ctx, line, cmd)) {
    field(ctx->resv.resv_valid).store(0);
    ctx->atomic_status = 2;
    return;
  }
  spu_lockline_lock();
  lockguard_check(ctx, cmd == CMD_PUTQLLUC ? "PUTQLLUC" : "PUTLLUC", line, ls_line, 128);
  std::memcpy(vm_base + line, ls_line, 128);
  spu_resv_store_notify(line);
  field(ctx->resv.resv_valid).store(0);
  ctx->atomic_status = 2;
  spu_resv_holder_clear(&ctx->resv);
  spu_lockline_unlock();
  after_put(line);
}

}  // namespace

void spu_mfc_command(spu_context* ctx, u32 cmd) {
  // Atomics work on whole 128-byte lines, so low address bits are ignored on both sides: EA
  // 0x300010FF becomes 0x30001080 and LSA 0x1234 becomes 0x1200.
  u32 line = ctx->mfc_eal & ~0x7Fu;
  u8* ls_line = ctx->ls_ptr + (ctx->mfc_lsa & 0x3FF80);
  // Read once, so the profiling calls before and after an atomic stay paired if profiling is
  // switched in between.
  bool prof = spu_prof_on();
  switch (cmd) {
    case CMD_GETLLAR:
    case CMD_PUTLLC:
      if (prof && g_spu_spurs_hooks.prof_on_atomic_cmd) g_spu_spurs_hooks.prof_on_atomic_cmd(ctx, cmd);
      if (cmd == CMD_GETLLAR) getllar(ctx, ls_line, line);
      else putllc(ctx, ls_line, line);
      if (prof && g_spu_spurs_hooks.prof_on_atomic_cmd) g_spu_spurs_hooks.prof_on_atomic_cmd(ctx, cmd);
      return;
    // The line atomics answer through atomic_status and leave the tag completion bits alone.
    case CMD_PUTLLUC:
    case CMD_PUTQLLUC: putlluc(ctx, ls_line, line, cmd); return;
    default: spu_mfc_issue(spu_mfc_engine_get(ctx), ctx, cmd); return;
  }
}

u32 spu_sync_putllc_count() { return g_putllc_done.load(std::memory_order_relaxed); }
bool spu_image22_work_seen() { return g_image22_work.load(std::memory_order_relaxed); }

void spu_mfc_reset_for_tests() {
  g_switches.reset();
  // Emptying the map makes the next transfer ask the host about each granule again.
  for (std::atomic<u64>& w : g_commit_map) w.store(0);
  g_putllc_done.store(0);
  g_lockguard_lines.seen.store(0);
}
