// Raw SPUs and SPU interrupts (see raw_spu.h).
//
// Every register is a big-endian word stored in the window, so plain PPU stores land
// there and plain loads read it; the slow paths call in for the effects on top. The
// LS half of a window is the running SPU's LS itself. The running flag is set by
// compare-and-exchange and cleared by exchange; proxy copies and register words are
// plain guest memory, as the game's own accesses are.
#include "spu/raw_spu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "hle/hle.h"
#include "lv2/lv2.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu/raw_spu_diag.h"
#include "spu/spu_channels.h"
#include "spu/spu_group.h"
#include "spu/spu_image.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu/spu_workload.h"
#include "spu_ring.h"

// Turns guest accesses to the raw SPU windows into SPU work. A store to the proxy command register
// copies memory, one to run control starts or stops a host thread, and mailbox and signal stores
// feed the context's rings. Loads are answered from the context or from window words that
// raw_spu_refresh_status rewrites. Words sent by the SPU return through the mailbox hook and set
// interrupt bits, which spu_interrupt_wait polls for bound PPU threads. The slot is the shared
// state: its window must be set before a register store is handled, and whoever claims its running
// flag rebuilds its context.
raw_spu_slot raw_spu_table[RAW_SPU_COUNT];

namespace {

// One past the last 32-bit guest address, kept in 64 bits so that sums such as ea + size can be
// compared with it without wrapping.
constexpr u64 k_guest_top = 0x100000000ull;
constexpr u32 RAW_STACK = 1u << 20;          // "raw spu" host threads
// 20000 polls of 1 ms each: a stop is given about 20 seconds or more before stop_request gives up.
constexpr u32 STOP_POLLS = 20000;            // 1 ms polls of a stop request
constexpr u32 PROBLEM_AREA = 0x40000;        // window offset of the registers
constexpr u32 INTERRUPT_BINDINGS = 8;
// Upper bound on the segments taken from one image record, whatever its count word says.
constexpr u32 IMAGE_LOAD_SEGMENTS = 32;
// A tag is TAG_BASE + n * 0x100 + class, so bits 8-15 give the SPU number back.
constexpr u32 TAG_BASE = 0x52000000;

// Binds an interrupt tag to a PPU thread. The other fields count only while in_use is non-zero,
// and g_bindings_lock is held for each access to the table.
struct spu_interrupt_slot {
  u32 tag;
  u64 thread;
  u32 in_use;
};
spu_interrupt_slot g_bindings[INTERRUPT_BINDINGS];
std::mutex g_bindings_lock;
// Held through a create, so that finding a free slot and claiming it is one step; it also covers
// the hook installation.
std::mutex g_create_lock;
// The delivery hook found by the first create; it may be null. Words that are not from a raw SPU
// go on to it.
void (*g_next_deliver)(u32, u32, u32, u32) = nullptr;
bool g_notify_installed = false;
std::atomic<u32> g_deliver_lines{0};

u32 arg32(const ppu_context* ctx, int r) { return static_cast<u32>(ctx->gpr[r]); }
// Register words are written by the PPU thread and by the raw SPU's own thread (the
// status refresh): relaxed atomic accesses to the aligned guest word.
u32 reg(const raw_spu_slot* s, u32 off) {
  return bswap32(std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_ptr(s->window + off))).load(std::memory_order_relaxed));
}
void set_reg(const raw_spu_slot* s, u32 off, u32 v) {
  std::atomic_ref<u32>(*reinterpret_cast<u32*>(vm_ptr(s->window + off))).store(bswap32(v), std::memory_order_relaxed);
}
// Null for a number outside the table. Callers test for it, as the number comes from guest
// registers, addresses or tags.
raw_spu_slot* slot_of(u32 n) { return n < RAW_SPU_COUNT ? &raw_spu_table[n] : nullptr; }

// Takes the ring's lock, because the PPU side and the SPU thread both change the count.
u32 ring_size(spu_ring* r) {
  spu_ring_lock(r);
  const u32 n = r->count;
  spu_ring_unlock(r);
  return n;
}

// Packs three counts: outbound interrupt words in bits 16-23, free inbound places in bits 8-15,
// outbound words in bits 0-7. One outbound and one inbound word waiting give 0x00000301. The rings
// are locked one after another, so the counts are not a single snapshot.
u32 mbox_stat(spu_context* c) {
  const u32 in = ring_size(&c->in_mbox);
  // The inbound mailbox is shown as four deep; at four or more waiting words the answer is 0
  // instead of a wrapped subtraction.
  const u32 free_in = in >= 4 ? 0 : 4 - in;
  return (ring_size(&c->out_intr_mbox) & 0xFF) << 16 | free_in << 8 | (ring_size(&c->out_mbox) & 0xFF);
}

// Carries out a proxy command at once, on the caller's thread: bit 0x40 copies guest memory into
// LS, otherwise bit 0x20 copies LS out, and other commands copy nothing. The parameters are read
// from the window, so the game has to store them before the command word.
void proxy_dma(raw_spu_slot* s) {
  const u32 lsa = reg(s, RAW_MFC_LSA) & SPU_LS_MASK, ea = reg(s, RAW_MFC_EAL), cmd = reg(s, RAW_MFC_CMD);
  u32 size = reg(s, RAW_MFC_SIZE_TAG) >> 16;
  // Cuts the transfer at the end of LS: lsa 0x3FF00 with size 0x200 becomes 0x100 bytes. The next
  // line does the same at the top of guest memory.
  if (lsa + size > SPU_LS_SIZE) size = SPU_LS_SIZE - lsa;
  if (static_cast<u64>(ea) + size > k_guest_top) size = static_cast<u32>(k_guest_top - ea);
  u8* ls = vm_ptr(s->window);
  raw_spu_dbg_proxy(static_cast<u32>(s - raw_spu_table), cmd, lsa, ea, size);
  if ((cmd & 0x40) != 0) {
    // memmove, because the effective address may lie in this same window and overlap the LS range.
    std::memmove(ls + lsa, vm_ptr(ea), size);
    // Records what was loaded, for run_request to fingerprint. Another GET to the same LS address
    // replaces the end of its range instead of adding one; once the table is full, new addresses
    // are still copied but not recorded.
    i32 i = 0;
    while (i < s->range_count && s->range_start[i] != lsa) i++;
    if (i < s->range_count) s->range_end[i] = lsa + size;
    else if (s->range_count < static_cast<i32>(RAW_SPU_RANGES)) {
      s->range_start[s->range_count] = lsa;
      s->range_end[s->range_count++] = lsa + size;
    }
  } else if ((cmd & 0x20) != 0) {
    std::memmove(vm_ptr(ea), ls + lsa, size);
  }
  // The game's store has already put the command in the window. Clearing it after the copy makes
  // later loads read 0.
  set_reg(s, RAW_MFC_CMD, 0);
}

// Body of a raw SPU's host thread. Once spu_run returns, stop_request tells the two endings apart:
// a requested stop leaves run_state 0 and raises no interrupt, while a program that ended by
// itself leaves its stop code and sets RAW_INT_STOP.
void raw_spu_thread_main(void* arg) {
  raw_spu_slot* s = static_cast<raw_spu_slot*>(arg);
  const u32 n = static_cast<u32>(s - raw_spu_table);
  host_thread_set_name("raw spu");
  spu_context* c = s->context;
  std::atomic_ref<u32>(c->run_state).store(1, std::memory_order_release);
  raw_spu_refresh_status(s);
  const int halted = spu_run(s->entry_fn, c);
  if (std::atomic_ref<u32>(c->stop_request).load(std::memory_order_acquire) != 0) {
    std::atomic_ref<u32>(c->run_state).store(0, std::memory_order_release);
    raw_spu_refresh_status(s);
    std::printf("[spu-raw] spu%u stopped by RunCntl at pc=0x%05X\n", n, c->pc & SPU_LS_MASK);
    spu_resv_drop_ctx(&c->resv);
    spu_mfc_engine_release(c);
    // Last step of this path: once running is clear, stop_request can return and a new start may
    // wipe the context.
    s->running.exchange(0);
    return;
  }
  // The stop code goes in the upper half: 0x101 gives 0x01010002. It is stored before the
  // interrupt bit is set, so a PPU thread that reacts to the bit reads the final status.
  std::atomic_ref<u32>(c->run_state).store(c->stop_code << 16 | 2, std::memory_order_release);
  s->interrupt_status.fetch_or(RAW_INT_STOP);
  raw_spu_refresh_status(s);
  // The report's mailbox words, read before running clears (the PPU may pop them after).
  auto front = [](spu_ring* r) {
    spu_ring_lock(r);
    const u32 v = r->front;
    spu_ring_unlock(r);
    return v;
  };
  const u32 out_n = ring_size(&c->out_mbox), intr_n = ring_size(&c->out_intr_mbox), in_n = ring_size(&c->in_mbox);
  const u32 out_v = front(&c->out_mbox), intr_v = front(&c->out_intr_mbox);
  s->running.exchange(0);
  std::printf(
      "[spu-raw] spu%u stopped: halted=%d pc=0x%05X lr=0x%05X steps=%llu stop_code=0x%X outmbox(n=%u v=0x%08X) "
      "outintr(n=%u v=0x%08X) inmbox(n=%u)\n",
      n, halted, c->pc & SPU_LS_MASK, c->gpr[0].w[0] & SPU_LS_MASK, static_cast<unsigned long long>(c->dispatch_count),
      c->stop_code, out_n, out_v, intr_n, intr_v, in_n);
}

// Starts the SPU. The entry comes from the pending image, else from a lookup of the proxy-loaded
// ranges, else, if no range was recorded, from the slot's earlier program. Only then is running
// claimed, the context rebuilt and a host thread started; a failure after the claim clears running
// again.
void run_request(raw_spu_slot* s) {
  const u32 n = static_cast<u32>(s - raw_spu_table);
  spu_fn fn = raw_spu_pending_image.entry;
  i32 image = raw_spu_pending_image.image_id;
  // The pending image serves one start; without a new one the next start has to use the other
  // sources.
  raw_spu_pending_image.entry = nullptr;
  // Keeps the address inside LS and on an instruction boundary: 0x40081 becomes 0x00080.
  const u32 npc = reg(s, RAW_SPU_NPC) & 0x3FFFC;
  const u8* ls = vm_ptr(s->window);
  const i32 ranges = s->range_count;
  // A pending image skips this loop, and the first range that matches ends it.
  for (i32 i = 0; fn == nullptr && i < ranges; i++) {
    const u32 lo = s->range_start[i], hi = s->range_end[i];
    const u64 fp = spu_image_fingerprint(ls + lo, hi - lo);
    i32 id = 0;
    spu_fn found = spu_workload_lookup(fp, &id);
    u64 masked_fp = 0;
    // Tried only when the exact fingerprint is unknown. After an exact match masked_fp stays 0,
    // which keeps the note out of the log line.
    if (found == nullptr) found = spu_workload_lookup_masked(ls + lo, hi - lo, &masked_fp, &id);
    char masked[64] = "";
    if (found != nullptr && masked_fp != 0)
      std::snprintf(masked, sizeof masked, " (fp=0x%016llX with its parameter area zeroed)",
                    static_cast<unsigned long long>(masked_fp));
    std::printf("[spu-raw] spu%u proxy-loaded LS 0x%05X..0x%05X fp=0x%016llX npc=0x%05X -> %s%s\n", n, lo, hi,
                static_cast<unsigned long long>(fp), npc, found ? "lifted entry registered" : "no match", masked);
    if (found) {
      fn = found;
      image = id;
    } else {
      raw_spu_dump_unmatched(n, ls, lo, hi, fp);
    }
  }
  // The next start must judge only what is loaded from now on; the local count is kept for the
  // restart test below.
  s->range_count = 0;
  // If ranges were recorded but none matched, the old entry is not reused, because LS has been
  // written since and may hold another program.
  if (fn == nullptr && ranges == 0 && s->context != nullptr && s->entry_fn != nullptr) {
    fn = s->entry_fn;  // a restart of the earlier program
    image = s->context->resv.image_id;
  }
  if (fn == nullptr) {
    std::printf("[spu-raw] spu%u run requested but no lifted image is registered -- the SPU cannot run. Lift the image "
                "and register it (see a port's src/spu_images).\n",
                n);
    return;
  }
  u32 expected = 0;
  // Lets one request through; the winner alone goes on to wipe the context.
  if (!s->running.compare_exchange_strong(expected, 1)) {
    std::printf("[spu-raw] spu%u run requested while it is still running: ignored\n", n);
    return;
  }
  if (s->context == nullptr) s->context = static_cast<spu_context*>(std::calloc(1, sizeof(spu_context)));
  if (s->context == nullptr) {
    // No context: the run cannot start, and a later request must still be accepted.
    std::printf("[spu-raw] spu%u run requested but its context could not be allocated\n", n);
    s->running.exchange(0);
    return;
  }
  spu_context* c = s->context;
  // Has to come before the memset, as the release works on the context's old contents.
  spu_mfc_engine_release(c);
  std::memset(static_cast<void*>(c), 0, sizeof(spu_context));
  c->ls_ptr = vm_ptr(s->window);
  c->thread_id = n;
  c->resv.image_id = image;
  s->entry_fn = fn;
  // r1 is the stack pointer in the SPU calling convention; this is the last 16-byte slot of LS.
  c->gpr[1].w[0] = 0x3FFF0;
  // With an NPC of 0 the start address comes from the pending image. Its entry_ls is still there,
  // since only its entry pointer was cleared above.
  c->pc = npc != 0 ? npc : raw_spu_pending_image.entry_ls & 0x3FFFC;
  spu_blocking_mode_enable();
  u32 lines = 0;
  // Samples the first byte of each 64-byte line, 4096 in all, as a quick sign in the log of
  // whether LS was loaded. A line that begins with a zero byte is not counted.
  for (u32 a = 0; a < SPU_LS_SIZE; a += 64) lines += c->ls_ptr[a] != 0;
  const u8* l = c->ls_ptr;
  const u8* e = c->ls_ptr + c->pc;
  std::printf("[spu-raw] spu%u START pc=0x%05X ls=guest:0x%08X image=%d  LS[0..7]=%02X%02X%02X%02X%02X%02X%02X%02X  "
              "entry=%02X%02X%02X%02X  nonzero lines=%u/4096\n",
              n, c->pc, s->window, image, l[0], l[1], l[2], l[3], l[4], l[5], l[6], l[7], e[0], e[1], e[2], e[3], lines);
  // The previous run's thread is joined before its handle is overwritten.
  if (s->thread) host_thread_join(s->thread);
  s->thread = host_thread_start(raw_spu_thread_main, s, RAW_STACK, "raw spu");
  if (s->thread == nullptr) {
    std::printf("[spu-raw] spu%u: host thread could not be created\n", n);
    s->running.exchange(0);
  }
}

// Asks the SPU thread to end and waits until it clears running. The caller must have checked that
// a context exists. At the poll limit it returns with the request still set and run_state
// untouched.
void stop_request(raw_spu_slot* s) {
  spu_context* c = s->context;
  if (s->running.load() != 0) {
    std::atomic_ref<u32>(c->stop_request).store(1, std::memory_order_release);
    u32 polls = 0;
    while (s->running.load() != 0 && polls < STOP_POLLS) {
      // Repeated on each poll, because the SPU may go to sleep on a channel after an earlier wake.
      spu_wake(c);
      host_sleep_ms(1);
      polls++;
    }
    if (s->running.load() != 0) {
      std::printf("[spu-raw] spu%u did not stop on RunCntl = 0 (pc=0x%05X): it is not reaching a channel operation\n",
                  static_cast<u32>(s - raw_spu_table), c->pc & SPU_LS_MASK);
      return;
    }
  }
  // Also reached when the program had already ended by itself, so a run-control stop then wipes
  // the stop code from the status.
  std::atomic_ref<u32>(c->run_state).store(0, std::memory_order_release);
}

}  // namespace

// Copies the context's state into the window for plain loads. Before the first start there is no
// context and the words stay as they are. Both the PPU side and the SPU's own thread call it.
void raw_spu_refresh_status(raw_spu_slot* s) {
  spu_context* c = s->context;
  if (c == nullptr) return;
  set_reg(s, RAW_SPU_STATUS, std::atomic_ref<u32>(c->run_state).load(std::memory_order_acquire));
  set_reg(s, RAW_SPU_MBOX_STAT, mbox_stat(c));
  // Count and front are taken under one lock, so the word belongs to a ring that was not empty.
  // With an empty ring the window keeps the previous word.
  spu_ring_lock(&c->out_mbox);
  const bool has = c->out_mbox.count != 0;
  const u32 front = c->out_mbox.front;
  spu_ring_unlock(&c->out_mbox);
  if (has) set_reg(s, RAW_SPU_OUT_MBOX, front);
}

// Applies the effect of a register store. Stores of another width, into LS or to a number outside
// the table are ignored, and registers without a case keep just the stored word.
void raw_spu_mmio_write(u32 ea, u32 value, u32 width) {
  // An address below the base wraps to a large number that slot_of rejects: 0xDFFFFFFF gives
  // 0xFFFFFFFF / 0x100000 = 4095.
  raw_spu_slot* s = slot_of((ea - RAW_SPU_BASE) / RAW_SPU_WINDOW);
  const u32 off = ea & (RAW_SPU_WINDOW - 1);
  if (s == nullptr || width != 4 || off < PROBLEM_AREA || vm_base == nullptr) return;
  spu_context* c = s->context;
  const u32 n = static_cast<u32>(s - raw_spu_table);
  raw_spu_dbg_write(n, off, value, width);
  switch (off) {
    case RAW_MFC_CMD: proxy_dma(s); break;
    case RAW_SPU_IN_MBOX:
      raw_spu_mbox_chain(n, value);
      // The rings live in the context, so a word stored before the first start is reported to the
      // diagnostics but not queued.
      if (c) {
        spu_ring_push(&c->in_mbox, value);
        spu_wake(c);
        raw_spu_refresh_status(s);
      }
      break;
    case RAW_SPU_SIG_NOTIFY_1:
    case RAW_SPU_SIG_NOTIFY_2:
      raw_spu_sigstat(n, off == RAW_SPU_SIG_NOTIFY_1 ? 1 : 2, value);
      if (c) {
        // No status refresh follows, because none of the words it rewrites depends on the signal
        // rings.
        spu_ring_push(off == RAW_SPU_SIG_NOTIFY_1 ? &c->snr1 : &c->snr2, value);
        spu_wake(c);
      }
      break;
    case RAW_SPU_RUN_CNTL:
      // Only the value 1 starts the SPU; any other value is a stop.
      if (value == 1) run_request(s);
      else if (c) stop_request(s);
      break;
    default: break;
  }
}

// Answers loads whose value comes from live state. A return of 0 leaves *value alone; this
// includes the mailbox and status registers before the first start. A load of the outbound mailbox
// consumes a word.
u32 raw_spu_mmio_read(u32 ea, u32* value) {
  raw_spu_slot* s = slot_of((ea - RAW_SPU_BASE) / RAW_SPU_WINDOW);
  const u32 off = ea & (RAW_SPU_WINDOW - 1);
  if (s == nullptr || off < PROBLEM_AREA || vm_base == nullptr) return 0;
  // A slot that was never created can be read too, and reg needs its window: slot 2 gets
  // 0xE0200000.
  if (s->window == 0) s->window = RAW_SPU_BASE + static_cast<u32>(s - raw_spu_table) * RAW_SPU_WINDOW;
  // A constant is enough here, because proxy_dma finishes each command inside the store and leaves
  // no queue to track.
  if (off == RAW_MFC_QSTATUS) return *value = 0x80000010, 1;
  // Transfers are complete by the time the game asks, so each tag in the query mask is reported as
  // done.
  if (off == RAW_PRXY_TAG_STATUS) return *value = reg(s, RAW_PRXY_QUERY_MASK), 1;
  spu_context* c = s->context;
  if (c == nullptr) return 0;
  switch (off) {
    case RAW_SPU_OUT_MBOX:
      *value = spu_ring_pop(&c->out_mbox);
      raw_spu_dbg_out_pop(static_cast<u32>(s - raw_spu_table), *value);
      // The pop changed the count and the front word, so their copies in the window are rewritten.
      raw_spu_refresh_status(s);
      return 1;
    case RAW_SPU_STATUS: *value = std::atomic_ref<u32>(c->run_state).load(std::memory_order_acquire); return 1;
    case RAW_SPU_MBOX_STAT:
      *value = mbox_stat(c);
      raw_spu_mbox_stat_read(static_cast<u32>(s - raw_spu_table), c);
      return 1;
    default: return 0;
  }
}

// Sorts outbound words by sender. Group 0 with the number of a slot that is in use and has a
// context means a raw SPU, as run_request stores the slot number in thread_id. Other words go to
// the earlier hook, or are dropped if there was none.
void raw_spu_out_mbox_notify(u32 group_id, u32 thread_id, u32 interrupt, u32 word) {
  raw_spu_slot* s = group_id == 0 ? slot_of(thread_id) : nullptr;
  if (s == nullptr || s->in_use.load() == 0 || s->context == nullptr) {
    if (g_next_deliver) g_next_deliver(group_id, thread_id, interrupt, word);
    return;
  }
  raw_spu_dbg_delivered(thread_id, interrupt != 0, word);
  // Stored before the interrupt bit is set, so a PPU thread that sees the bit finds the word in
  // place.
  set_reg(s, RAW_SPU_OUT_MBOX, word);
  s->interrupt_status.fetch_or(interrupt ? RAW_INT_MAILBOX : RAW_INT_OUT_MBOX);
  raw_spu_refresh_status(s);
}

// ---- System calls -----------------------------------------------------------------------

i64 sys_raw_spu_create(ppu_context* ctx) {
  std::lock_guard<std::mutex> guard(g_create_lock);
  raw_spu_slot* s = nullptr;
  for (raw_spu_slot& r : raw_spu_table)
    if (r.in_use.load() == 0) {
      s = &r;
      break;
    }
  if (s == nullptr || vm_base == nullptr) return lv2_code(CELL_ENOMEM);
  const u32 n = static_cast<u32>(s - raw_spu_table);
  s->window = RAW_SPU_BASE | n << 20;
  // Clears the register area only; LS keeps its contents.
  std::memset(vm_ptr(s->window + PROBLEM_AREA), 0, RAW_SPU_WINDOW - PROBLEM_AREA);
  set_reg(s, RAW_SPU_MBOX_STAT, 0x00000100);
  // Set after the window is ready, since other threads take in_use as leave to use the slot.
  s->in_use.store(1);
  // A second installation would save this hook as its own successor, and raw_spu_out_mbox_notify
  // would then call itself without end.
  if (!g_notify_installed) {
    g_next_deliver = spu_mbox_deliver_hook;
    spu_mbox_deliver_hook = raw_spu_out_mbox_notify;
    g_notify_installed = true;
  }
  vm_store32_hle(arg32(ctx, 3), n);
  std::printf("[spu-raw] create -> raw spu %u, window 0x%08X\n", n, s->window);
  return 0;
}

i64 sys_raw_spu_destroy(ppu_context* ctx) {
  // Only frees the number for a later create; context, thread and window stay with the slot. An
  // unknown number also answers 0.
  if (raw_spu_slot* s = slot_of(arg32(ctx, 3))) s->in_use.store(0);
  return 0;
}

// Copies an image's segments into LS and puts its entry address in the NPC register, where
// run_request picks it up. The result is written to r3 directly, because this kind of handler
// returns nothing.
void sys_raw_spu_image_load(ppu_context* ctx) {
  const u32 n = arg32(ctx, 3), image = arg32(ctx, 4);
  raw_spu_slot* s = slot_of(n);
  // The whole record must lie below the top of guest memory before any of its words is read.
  if (vm_base == nullptr || image == 0 || s == nullptr || image > k_guest_top - SPU_IMAGE_RECORD_SIZE) {
    ctx->gpr[3] = static_cast<u64>(lv2_code(CELL_EINVAL));
    return;
  }
  if (s->window == 0) s->window = RAW_SPU_BASE | n << 20;
  u8* ls = vm_ptr(s->window);
  const u32 entry = be_load32(vm_ptr(image + 4)), table = be_load32(vm_ptr(image + 8));
  const i32 count = static_cast<i32>(be_load32(vm_ptr(image + 12)));
  // A zero or negative count loads nothing, and one above 32 is cut to 32.
  const u32 segs = count <= 0 ? 0 : static_cast<u32>(count) < IMAGE_LOAD_SEGMENTS ? static_cast<u32>(count) : IMAGE_LOAD_SEGMENTS;
  u32 copied = 0, done = 0;
  for (u32 i = 0; i < segs; i++, done++) {
    const u64 e = static_cast<u64>(table) + static_cast<u64>(SPU_SEGMENT_SIZE) * i;
    // The sum is in 64 bits, so a table near the top of memory ends the loop instead of wrapping
    // to low addresses.
    if (table == 0 || e + SPU_SEGMENT_SIZE > k_guest_top) break;
    const u8* g = vm_base + e;
    const u32 type = be_load32(g), start = be_load32(g + 4) & SPU_LS_MASK, source = be_load32(g + 20);
    u64 length = be_load32(g + 8);
    // A segment at 0x3F000 of 0x2000 bytes is cut to 0x1000, the room left in LS.
    if (start + length > SPU_LS_SIZE) length = SPU_LS_SIZE - start;
    // Other types, and copies without a source, change nothing but still count in the logged
    // total.
    if (type == SPU_SEGMENT_COPY && source != 0) {
      if (source + length > k_guest_top) length = k_guest_top - source;
      std::memmove(ls + start, vm_base + source, length);
      copied += static_cast<u32>(length);
    } else if (type == SPU_SEGMENT_FILL) {
      std::memset(ls + start, 0, length);
    }
  }
  set_reg(s, RAW_SPU_NPC, entry);
  std::printf("[spu-raw] image_load spu%u: %u segments, %u bytes into LS, NPC=0x%05X\n", n, done, copied, entry & SPU_LS_MASK);
  ctx->gpr[3] = 0;
}

// The way to take outbound interrupt words, as raw_spu_mmio_read pops only the other outbound
// mailbox. The refresh afterwards updates the count in bits 16-23 of the mailbox status.
i64 sys_raw_spu_read_puint_mb(ppu_context* ctx) {
  raw_spu_slot* s = slot_of(arg32(ctx, 3));
  if (s == nullptr || s->context == nullptr) return lv2_code(CELL_EINVAL);
  const u32 word = spu_ring_pop(&s->context->out_intr_mbox);
  raw_spu_dbg_puint(arg32(ctx, 3), word);
  vm_store32_hle(arg32(ctx, 4), word);
  raw_spu_refresh_status(s);
  return 0;
}

i64 sys_raw_spu_create_interrupt_tag(ppu_context* ctx) {
  const u32 n = arg32(ctx, 3), cls = arg32(ctx, 4);
  raw_spu_slot* s = slot_of(n);
  if (s == nullptr) return lv2_code(CELL_EINVAL);
  // SPU 3 with class 2 gets 0x52000302. The slot remembers only the last tag made for it.
  s->interrupt_tag = TAG_BASE + n * 0x100 + cls;
  vm_store32_hle(arg32(ctx, 6), s->interrupt_tag);
  return 0;
}

i64 sys_raw_spu_set_int_mask(ppu_context* ctx) {
  // Each slot has one mask: the class in r4 is merely logged, and the low half of r5 replaces the
  // mask.
  raw_spu_mask_write(arg32(ctx, 3), ctx->gpr[4], ctx->gpr[5]);
  if (raw_spu_slot* s = slot_of(arg32(ctx, 3))) s->interrupt_mask.store(static_cast<u32>(ctx->gpr[5]));
  return 0;
}
i64 sys_raw_spu_get_int_mask(ppu_context* ctx) {
  if (raw_spu_slot* s = slot_of(arg32(ctx, 3))) vm_store64_hle(arg32(ctx, 5), s->interrupt_mask.load());
  return 0;
}
i64 sys_raw_spu_set_int_stat(ppu_context* ctx) {
  // Acknowledges the bits set in r5 and keeps the rest: status 0x12 with 0x10 written leaves 0x02.
  // The atomic AND does not lose a bit that another thread sets at the same moment.
  if (raw_spu_slot* s = slot_of(arg32(ctx, 3))) s->interrupt_status.fetch_and(~static_cast<u32>(ctx->gpr[5]));
  return 0;
}
i64 sys_raw_spu_get_int_stat(ppu_context* ctx) {
  if (raw_spu_slot* s = slot_of(arg32(ctx, 3)))
    vm_store64_hle(arg32(ctx, 5), s->interrupt_status.load() & s->interrupt_mask.load());
  return 0;
}

// Binds the tag in r4 to the PPU thread in r5. A bound tag has its entry overwritten, so it has at
// most one thread; a new tag with all eight entries taken fails with CELL_EAGAIN. The handle given
// back is the tag itself.
i64 lv2_interrupt_thread_establish(ppu_context* ctx) {
  const u32 tag = arg32(ctx, 4);
  const u64 thread = ctx->gpr[5];
  std::lock_guard<std::mutex> guard(g_bindings_lock);
  spu_interrupt_slot* b = nullptr;
  for (spu_interrupt_slot& x : g_bindings)
    if (x.in_use && x.tag == tag) b = &x;
  if (b == nullptr) {
    for (spu_interrupt_slot& x : g_bindings)
      if (!x.in_use) {
        b = &x;
        break;
      }
    if (b == nullptr) return lv2_code(CELL_EAGAIN);
    std::fprintf(stderr, "[intr] tag 0x%08X -> ppu thread %llu\n", tag, static_cast<unsigned long long>(thread));
  }
  *b = {tag, thread, 1};
  vm_store64_hle(arg32(ctx, 3), tag);
  return 0;
}

// Takes the handle from establish, which is the tag. A thread waiting on it finds the binding gone
// at its next poll.
i64 lv2_interrupt_thread_disestablish(ppu_context* ctx) {
  const u32 tag = arg32(ctx, 3);
  {
    std::lock_guard<std::mutex> guard(g_bindings_lock);
    for (spu_interrupt_slot& x : g_bindings)
      if (x.in_use && x.tag == tag) x.in_use = 0;
  }
  vm_store64_hle(arg32(ctx, 4), 0);
  return 0;
}

bool spu_is_interrupt_thread(u64 thread_id) {
  std::lock_guard<std::mutex> guard(g_bindings_lock);
  for (const spu_interrupt_slot& x : g_bindings)
    if (x.in_use && x.thread == thread_id) return true;
  return false;
}

// Looks the binding up again on each turn, so removing it ends the wait with false. The lock is
// not held during the sleep, which lets others change bindings. The status bits are left set, so
// the next call returns at once until they are acknowledged or masked.
bool spu_interrupt_wait(u64 thread_id) {
  for (;;) {
    u32 tag = 0;
    bool bound = false;
    {
      std::lock_guard<std::mutex> guard(g_bindings_lock);
      for (const spu_interrupt_slot& x : g_bindings)
        if (x.in_use && x.thread == thread_id) {
          tag = x.tag;
          bound = true;
          break;
        }
    }
    if (!bound) return false;
    // Recovers the SPU number from the tag: 0x52000302 >> 8 & 0xFF is 3.
    const raw_spu_slot* s = slot_of((tag >> 8) & 0xFF);
    if (s && s->in_use.load() && (s->interrupt_status.load() & s->interrupt_mask.load()) != 0) {
      if (g_deliver_lines.fetch_add(1) < 8)
        std::fprintf(stderr, "[intr] deliver tag 0x%08X -> thread %llu\n", tag, static_cast<unsigned long long>(thread_id));
      return true;
    }
    host_sleep_ms(1);
  }
}

void raw_spu_register_syscalls(lv2_syscall_fn* table) {
  table[160] = sys_raw_spu_create;
  table[161] = sys_raw_spu_destroy;
  table[163] = sys_raw_spu_read_puint_mb;
  table[150] = sys_raw_spu_create_interrupt_tag;
  table[151] = sys_raw_spu_set_int_mask;
  table[152] = sys_raw_spu_get_int_mask;
  table[153] = sys_raw_spu_set_int_stat;
  table[154] = sys_raw_spu_get_int_stat;
  table[84] = lv2_interrupt_thread_establish;
  table[88] = [](ppu_context*) -> i64 { return 0; };
  table[89] = lv2_interrupt_thread_disestablish;
}

void raw_spu_register_firmware() {
  ppu_hle_register_ctx(lv2_nid_from_name("sys_raw_spu_image_load"), "sys_raw_spu_image_load", sys_raw_spu_image_load);
  ppu_hle_register_ctx(lv2_nid_from_name("sys_spu_image_close"), "sys_spu_image_close",
                       [](ppu_context* ctx) { ctx->gpr[3] = 0; });
}

// Each host thread is stopped and joined before the context it uses is freed. Unlike stop_request,
// the wait has no limit, so a program that does not stop holds the caller here.
void raw_spu_reset_for_tests() {
  for (raw_spu_slot& s : raw_spu_table) {
    if (s.running.load() && s.context) {
      std::atomic_ref<u32>(s.context->stop_request).store(1);
      while (s.running.load()) {
        spu_wake(s.context);
        host_sleep_ms(1);
      }
    }
    if (s.thread) host_thread_join(s.thread);
    if (s.context) {
      spu_mfc_engine_release(s.context);
      std::free(s.context);
    }
    s.in_use.store(0);
    s.window = 0;
    s.context = nullptr;
    s.entry_fn = nullptr;
    s.interrupt_tag = 0;
    s.interrupt_mask.store(0);
    s.interrupt_status.store(0);
    s.running.store(0);
    s.range_count = 0;
    s.thread = nullptr;
  }
  std::lock_guard<std::mutex> guard(g_bindings_lock);
  for (spu_interrupt_slot& x : g_bindings) x = {};
  // The earlier hook is put back only while this one is still in front; a hook installed over it
  // stays.
  if (g_notify_installed && spu_mbox_deliver_hook == raw_spu_out_mbox_notify) spu_mbox_deliver_hook = g_next_deliver;
  g_notify_installed = false;
  g_next_deliver = nullptr;
  g_deliver_lines.store(0);
  raw_spu_diag_reset_for_tests();
}
