// The channel table: what spu_wrch, spu_rdch and spu_rchcnt do per channel, one row
// per channel (null: a write does nothing, a read answers 0, the count is 1).
#include <atomic>
#include <cstdio>

#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spu/spu_channels.h"
#include "spu/spu_channels_internal.h"
#include "spu/spu_lockstep.h"
#include "spu/spu_mfc.h"
#include "spu_entry.h"
#include "spu_ring.h"

// Carries out the SPU's channel instructions by indexing a constant table with the channel number
// and calling that row's write, read or count handler. MFC parameter writes only latch values in
// the context, and the command write then hands over to the MFC code. Reads of event status,
// signals and the inbound mailbox first go through spu_channel_wait, then take their value.
// Mailbox and signal counts are read under the ring's lock, and event bits are changed atomically,
// because other threads touch both. Reads and counts test for a stop request on entry, while
// writes tick the lockstep.
int (*spu_event_send_hook)(spu_context* ctx, u32 value) = nullptr;
void (*spu_mbox_deliver_hook)(u32 group_id, u32 thread_id, u32 kind, u32 value) = nullptr;

namespace {

struct mbox_switches {
  bool dbg_mbox;    // SPU_DBG_MBOX
  bool mbox_trace;  // SPU_MBOXTRACE
};
env_switch_table<mbox_switches> g_switches;
const mbox_switches& switches() {
  return g_switches.get([] { return mbox_switches{env_present("SPU_DBG_MBOX"), env_present("SPU_MBOXTRACE")}; });
}
// Separate budgets, so the 24 lines for written words and the 16 for dropped ones cannot use up
// each other's share.
diag_budget g_outmbox_lines, g_drop_lines;

std::atomic_ref<u32> events(spu_context* ctx) { return std::atomic_ref<u32>(ctx->resv.event_status); }

// The decrementer runs at 79.8 MHz: ticks of `ns` nanoseconds, seconds and remainder
// apart so the product stays within 64 bits.
constexpr u64 DEC_HZ = 79800000;
// 1.5 s gives 79,800,000 + 39,900,000 = 119,700,000 ticks. The cast keeps the low 32 bits, so the
// count wraps after about 53.8 s, which suits the 32-bit subtraction in rd_dec.
u32 dec_ticks(u64 ns) { return static_cast<u32>(ns / 1000000000ull * DEC_HZ + ns % 1000000000ull * DEC_HZ / 1000000000ull); }

// Under the ring's lock: the producer on another thread changes the count under it.
u32 ring_count(spu_ring* r) {
  spu_ring_lock(r);
  u32 n = r->count;
  spu_ring_unlock(r);
  return n;
}

// ---- Writes ------------------------------------------------------------------------
void wr_event_mask(spu_context* ctx, u32 v) { ctx->event_mask = v; }
// Clears the acknowledged bits, but raises the list-stall bit again while a stall is still unread:
// acknowledging 0x2 with list_stall_status at 0x10 leaves 0x2 set. Reading the stall status
// (rd_list_stall) first is what lets the bit go. The lock keeps the clear and the re-raise
// together for others that take it.
void wr_event_ack(spu_context* ctx, u32 v) {
  spu_lockline_lock();
  events(ctx).fetch_and(~v);
  if ((v & SPU_EVENT_LIST_STALL) && ctx->list_stall_status != 0) events(ctx).fetch_or(SPU_EVENT_LIST_STALL);
  spu_lockline_unlock();
}
// Nothing counts down in the background: the start value and time are stored, and rd_dec works out
// the current value from them.
void wr_dec(spu_context* ctx, u32 v) {
  ctx->dec_value = v;
  ctx->dec_start = spu_clock_ns();
}
void wr_engine(spu_context* ctx, u32) { spu_mfc_engine_get(ctx); }
// Keeps a word-aligned address inside the 256 KB LS: 0x40007 becomes 0x4.
void wr_srr0(spu_context* ctx, u32 v) { ctx->srr0 = v & 0x3FFFC; }
void wr_lsa(spu_context* ctx, u32 v) { ctx->mfc_lsa = v; }
void wr_eah(spu_context* ctx, u32 v) { ctx->mfc_eah = v; }
void wr_eal(spu_context* ctx, u32 v) { ctx->mfc_eal = v; }
void wr_size(spu_context* ctx, u32 v) { ctx->mfc_size = v; }
void wr_tag(spu_context* ctx, u32 v) { ctx->mfc_tag = v & 0x1F; }
void wr_cmd(spu_context* ctx, u32 v) { spu_mfc_command(ctx, v); }
void wr_tag_mask(spu_context* ctx, u32 v) { ctx->tag_mask = v; }
// The status is latched here from the mask and the completed tags of this moment. A later mask
// write does not change what rd_tag_stat returns until the next update. A value of 0 latches the
// status too but raises no event.
void wr_tag_update(spu_context* ctx, u32 v) {
  ctx->tag_status = ctx->tag_mask & spu_mfc_engine_get(ctx)->completed;
  if (v != 0 && (ctx->event_mask & SPU_EVENT_TAG_UPDATE)) {
    events(ctx).fetch_or(SPU_EVENT_TAG_UPDATE);
    spu_wake(ctx);
  }
}
void wr_stall_ack(spu_context* ctx, u32 v) {
  spu_mfc_engine_get(ctx);
  spu_mfc_stall_ack(ctx, v);
}

// An SPU thread's context has ls_ptr on its embedded LS and never waits here; its word is dropped
// when the ring is full. Any other LS pointer marks a raw SPU, which polls until the ring is
// empty.
void wr_out_mbox(spu_context* ctx, u32 v) {
  // A raw SPU's outbound mailbox holds one word: the write waits until the PPU read it.
  if (ctx->ls_ptr != ctx->ls) {
    while (ring_count(&ctx->out_mbox) != 0) {
      // A context that is no longer running does not wait, and its word is pushed behind the
      // unread one.
      if (std::atomic_ref<u32>(ctx->run_state).load(std::memory_order_relaxed) == 0) break;
      if (std::atomic_ref<u32>(ctx->stop_request).load(std::memory_order_acquire)) {
        // The run state is cleared before spu_halt because the halt may not come back. If it does,
        // the return leaves the word unsent.
        ctx->run_state = 0;
        spu_halt(ctx);
        return;
      }
      host_sleep_ms(0);
    }
  }
  bool kept = spu_ring_push(&ctx->out_mbox, v);
  // Every lost word is counted, but only a context's first loss asks for a line, so one SPU cannot
  // spend the whole budget.
  if (!kept && ctx->out_mbox_drops++ == 0 && g_drop_lines.take(16))
    std::fprintf(stderr, "[spu-outmbox] spu=%X outbound mailbox full (64 words): 0x%08X dropped\n", ctx->thread_id, v);
  const mbox_switches& sw = switches();
  if (sw.dbg_mbox && g_outmbox_lines.take(24)) {
    spu_ring_lock(&ctx->out_mbox);  // a raw SPU's PPU side pops the ring meanwhile
    const u32 depth = ctx->out_mbox.count;
    spu_ring_unlock(&ctx->out_mbox);
    std::fprintf(stderr, "[spu-outmbox] spu=%X wrote 0x%08X depth=%u\n", ctx->thread_id, v, depth);
  }
  if (sw.mbox_trace) std::fprintf(stderr, "[spu-mbox] OUT  grp=0x%X spu=0x%X val=0x%08X\n", ctx->group_id, ctx->thread_id, v);
}

void wr_out_intr_mbox(spu_context* ctx, u32 v) {
  if (switches().mbox_trace)
    std::fprintf(stderr, "[spu-mbox] INTR grp=0x%X spu=0x%X val=0x%08X\n", ctx->group_id, ctx->thread_id, v);
  // The event hook goes first: a non-zero answer means the word was consumed, so it must not
  // appear in the mailbox as well. Otherwise the push comes before the deliver hook, which can
  // then find the word in the ring.
  if (spu_event_send_hook && spu_event_send_hook(ctx, v) != 0) return;
  spu_ring_push(&ctx->out_intr_mbox, v);
  if (spu_mbox_deliver_hook) spu_mbox_deliver_hook(ctx->group_id, ctx->thread_id, 1, v);
}

// ---- Reads -------------------------------------------------------------------------
u32 rd_event_stat(spu_context* ctx) {
  // With an empty mask the channel can never become ready, so waiting would last until a stop
  // request; the read answers 0 instead.
  if (ctx->event_mask != 0) spu_channel_wait(ctx, SPU_RdEventStat);
  // Repeated because spu_channel_wait returns without running the check when blocking mode is off.
  // The read leaves the event bits set; only an acknowledge clears them.
  spu_lost_line_check(ctx);
  return ctx->event_mask & events(ctx).load();
}
u32 rd_snr1(spu_context* ctx) {
  // The wait can return with nothing queued, when blocking mode is off or a halt came back, so the
  // pop may meet an empty ring.
  spu_channel_wait(ctx, SPU_RdSigNotify1);
  return spu_ring_pop(&ctx->snr1);
}
u32 rd_snr2(spu_context* ctx) {
  spu_channel_wait(ctx, SPU_RdSigNotify2);
  return spu_ring_pop(&ctx->snr2);
}
u32 rd_dec(spu_context* ctx) {
  u64 now = spu_clock_ns();
  // A start of 0 means the decrementer was never written, and the first read starts it. With a
  // value of 1000 and 1000 ns gone, 79 ticks have passed and the read gives 921; below 0 it wraps.
  if (ctx->dec_start == 0) ctx->dec_start = now;
  return ctx->dec_value - dec_ticks(now - ctx->dec_start);
}
u32 rd_engine(spu_context* ctx) {
  spu_mfc_engine_get(ctx);
  return 0;
}
u32 rd_event_mask(spu_context* ctx) { return ctx->event_mask; }
u32 rd_tag_mask(spu_context* ctx) {
  spu_mfc_engine_get(ctx);
  return ctx->tag_mask;
}
u32 rd_mach_stat(spu_context* ctx) { return ctx->irq_enabled & 1; }
u32 rd_srr0(spu_context* ctx) { return ctx->srr0; }
u32 rd_tag_stat(spu_context* ctx) {
  spu_mfc_engine_get(ctx);
  return ctx->tag_status;
}
u32 rd_list_stall(spu_context* ctx) {
  spu_mfc_engine_get(ctx);
  u32 v = ctx->list_stall_status;
  // Reading consumes the stall bits: the channel's count drops to 0 and a later acknowledge can
  // clear the event.
  ctx->list_stall_status = 0;
  return v;
}
u32 rd_atomic_stat(spu_context* ctx) {
  spu_mfc_engine_get(ctx);
  return ctx->atomic_status;
}
u32 rd_in_mbox(spu_context* ctx) {
  spu_channel_wait(ctx, SPU_RdInMbox);
  // Staged words go out before those in the ring. staged_read runs on without being reset, and the
  // remainder picks the slot: 5 reads slot 1.
  if (ctx->staged_count != 0) {
    u32 v = ctx->staged_in[ctx->staged_read % 4];
    ctx->staged_count--;
    ctx->staged_read++;
    return v;
  }
  return spu_in_mbox_pop(ctx);
}

// ---- Counts ------------------------------------------------------------------------
u32 cnt_event_stat(spu_context* ctx) {
  // A program that polls the count instead of reading still learns of a lost reservation this way.
  spu_lost_line_check(ctx);
  return (ctx->event_mask & events(ctx).load()) != 0 ? 1 : 0;
}
u32 cnt_snr1(spu_context* ctx) { return ring_count(&ctx->snr1); }
u32 cnt_snr2(spu_context* ctx) { return ring_count(&ctx->snr2); }
u32 cnt_cmd(spu_context*) { return 16; }  // 16 minus the queued commands, which are always 0
u32 cnt_list_stall(spu_context* ctx) { return ctx->list_stall_status != 0 ? 1 : 0; }
// Tells whether a write finds the mailbox empty, not how much room the ring has: one unread word
// already gives 0.
u32 cnt_out_mbox(spu_context* ctx) { return ring_count(&ctx->out_mbox) == 0 ? 1 : 0; }
u32 cnt_in_mbox(spu_context* ctx) { return ring_count(&ctx->in_mbox) + ctx->staged_count; }
u32 cnt_out_intr_mbox(spu_context* ctx) { return ring_count(&ctx->out_intr_mbox) == 0 ? 1 : 0; }

struct channel_row {
  void (*write)(spu_context* ctx, u32 value);
  u32 (*read)(spu_context* ctx);
  u32 (*count)(spu_context* ctx);
};

// Rows are found by position alone, so each must stay at its channel number. The three entry
// points test this bound before indexing.
constexpr u32 CHANNELS = 32;
// Reads of channels 16 to 20 create the engine as well (and answer 0).
const channel_row k_channels[CHANNELS] = {
    /* 0 SPU_RdEventStat */ {nullptr, rd_event_stat, cnt_event_stat},
    /* 1 SPU_WrEventMask */ {wr_event_mask, nullptr, nullptr},
    /* 2 SPU_WrEventAck */ {wr_event_ack, nullptr, nullptr},
    /* 3 SPU_RdSigNotify1 */ {nullptr, rd_snr1, cnt_snr1},
    /* 4 SPU_RdSigNotify2 */ {nullptr, rd_snr2, cnt_snr2},
    /* 5 */ {},
    /* 6 */ {},
    /* 7 SPU_WrDec */ {wr_dec, nullptr, nullptr},
    /* 8 SPU_RdDec */ {nullptr, rd_dec, nullptr},
    /* 9 MFC_WrMSSyncReq */ {wr_engine, rd_engine, nullptr},
    /* 10 */ {},
    /* 11 SPU_RdEventMask */ {nullptr, rd_event_mask, nullptr},
    /* 12 MFC_RdTagMask */ {wr_engine, rd_tag_mask, nullptr},
    /* 13 SPU_RdMachStat */ {nullptr, rd_mach_stat, nullptr},
    /* 14 SPU_WrSRR0 */ {wr_srr0, nullptr, nullptr},
    /* 15 SPU_RdSRR0 */ {nullptr, rd_srr0, nullptr},
    /* 16 MFC_LSA */ {wr_lsa, rd_engine, nullptr},
    /* 17 MFC_EAH */ {wr_eah, rd_engine, nullptr},
    /* 18 MFC_EAL */ {wr_eal, rd_engine, nullptr},
    /* 19 MFC_Size */ {wr_size, rd_engine, nullptr},
    /* 20 MFC_TagID */ {wr_tag, rd_engine, nullptr},
    /* 21 MFC_Cmd */ {wr_cmd, rd_engine, cnt_cmd},
    /* 22 MFC_WrTagMask */ {wr_tag_mask, rd_engine, nullptr},
    /* 23 MFC_WrTagUpdate */ {wr_tag_update, rd_engine, nullptr},
    /* 24 MFC_RdTagStat */ {wr_engine, rd_tag_stat, nullptr},
    /* 25 MFC_RdListStallStat */ {wr_engine, rd_list_stall, cnt_list_stall},
    /* 26 MFC_WrListStallAck */ {wr_stall_ack, rd_engine, nullptr},
    /* 27 MFC_RdAtomicStat */ {wr_engine, rd_atomic_stat, nullptr},
    /* 28 SPU_WrOutMbox */ {wr_out_mbox, nullptr, cnt_out_mbox},
    /* 29 SPU_RdInMbox */ {nullptr, rd_in_mbox, cnt_in_mbox},
    /* 30 SPU_WrOutIntrMbox */ {wr_out_intr_mbox, nullptr, cnt_out_intr_mbox},
    /* 31 */ {},
};

// A stop request from another thread ends the SPU at its next channel read or count.
void stop_check(spu_context* ctx) {
  // Without a driver spu_halt can return, and the read or count then goes on normally.
  if (VM_UNLIKELY(std::atomic_ref<u32>(ctx->stop_request).load(std::memory_order_acquire) != 0)) {
    ctx->run_state = 0;
    spu_halt(ctx);
  }
}

}  // namespace

void spu_wrch(spu_context* ctx, u32 channel, const spu_reg* value) {
  spu_lockstep_tick(ctx);
  // Only word 0 of the register, the preferred slot, carries the channel value.
  if (channel < CHANNELS && k_channels[channel].write) k_channels[channel].write(ctx, value->w[0]);
}

void spu_rdch(spu_reg* value, spu_context* ctx, u32 channel) {
  stop_check(ctx);
  u32 v = channel < CHANNELS && k_channels[channel].read ? k_channels[channel].read(ctx) : 0;
  *value = {{v, 0, 0, 0}};
}

u32 spu_rchcnt(spu_context* ctx, u32 channel) {
  stop_check(ctx);
  return channel < CHANNELS && k_channels[channel].count ? k_channels[channel].count(ctx) : 1;
}

void spu_channels_reset_for_tests() {
  g_switches.reset();
  spu_channel_wait_reset_for_tests();
}
