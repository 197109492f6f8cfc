// The channel table as translated code reaches it: simple channels as one table, the
// decrementer on an injected clock, event acknowledgement, the mailboxes and their
// hooks, and the blocking waits with their wake-ups and the stop request.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "ppu/ftrace.h"
#include "spu/spu_channels.h"
#include "spu/spu_mfc.h"
#include "spu_ring.h"
#include "spu_test_fns.h"

namespace {

class SpuChannels : public SpuRegistryFixture {
 protected:
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    spu_channels_reset_for_tests();
    spu_event_send_hook = nullptr;  // whatever an earlier test's kernel start left
    spu_mbox_deliver_hook = nullptr;
  }
  void TearDown() override {
    spu_channels_reset_for_tests();
    spu_clock_source = nullptr;
    spu_event_send_hook = nullptr;
    spu_mbox_deliver_hook = nullptr;
    SpuRegistryFixture::TearDown();
  }
};

void wr(spu_context* ctx, u32 ch, u32 v) {
  spu_reg r{{v, 0xAAAA, 0xBBBB, 0xCCCC}};  // only lane 0 is the value
  spu_wrch(ctx, ch, &r);
}
u32 rd(spu_context* ctx, u32 ch) {
  spu_reg r{{0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD}};
  spu_rdch(&r, ctx, ch);
  EXPECT_EQ(r.w[1] | r.w[2] | r.w[3], 0u) << "lanes 1-3 of channel " << ch;
  return r.w[0];
}

TEST_F(SpuChannels, WritesReadsAndCountsOfTheSimpleChannels) {
  struct row {
    u32 write_ch;  // 99: none
    u32 value;
    u32 read_ch;
    u32 want;
  };
  const row rows[] = {
      {SPU_WrEventMask, 0x403, SPU_RdEventMask, 0x403},
      {SPU_WrSRR0, 0x3FFFF, SPU_RdSRR0, 0x3FFFC},  // word aligned
      {MFC_WrTagMask, 0x8001, MFC_RdTagMask, 0x8001},
      {99, 0, SPU_RdMachStat, 0},
      {99, 0, 5, 0},    // a channel without behaviour reads 0
      {99, 0, 200, 0},  // so does one past the table
      {6, 77, 6, 0},    // and a write to it changes nothing
  };
  auto ctx = spu_fake_context();
  for (const row& r : rows) {
    if (r.write_ch != 99) wr(ctx.get(), r.write_ch, r.value);
    EXPECT_EQ(rd(ctx.get(), r.read_ch), r.want) << r.read_ch;
  }
  wr(ctx.get(), MFC_TagID, 0x25);
  EXPECT_EQ(ctx->mfc_tag, 0x5u);
  ctx->irq_enabled = 1;
  EXPECT_EQ(rd(ctx.get(), SPU_RdMachStat), 1u);

  struct count_row {
    u32 channel;
    u32 want;
  };
  const count_row counts[] = {{MFC_Cmd, 16}, {5, 1}, {200, 1}, {SPU_WrOutMbox, 1}, {SPU_WrOutIntrMbox, 1},
                              {SPU_RdInMbox, 0}, {SPU_RdSigNotify1, 0}, {MFC_RdListStallStat, 0}, {SPU_RdEventStat, 0}};
  auto fresh = spu_fake_context();
  for (const count_row& c : counts) EXPECT_EQ(spu_rchcnt(fresh.get(), c.channel), c.want) << c.channel;
  spu_ring_push(&fresh->out_mbox, 1);
  spu_ring_push(&fresh->in_mbox, 2);
  spu_ring_push(&fresh->in_mbox, 3);
  fresh->staged_count = 1;
  spu_ring_push(&fresh->snr2, 4);
  fresh->list_stall_status = 0x10;
  EXPECT_EQ(spu_rchcnt(fresh.get(), SPU_WrOutMbox), 0u);
  EXPECT_EQ(spu_rchcnt(fresh.get(), SPU_RdInMbox), 3u);
  EXPECT_EQ(spu_rchcnt(fresh.get(), SPU_RdSigNotify2), 1u);
  EXPECT_EQ(spu_rchcnt(fresh.get(), MFC_RdListStallStat), 1u);
  EXPECT_EQ(rd(fresh.get(), MFC_RdListStallStat), 0x10u);
  EXPECT_EQ(fresh->list_stall_status, 0u);  // read and cleared
  spu_mfc_engine_release(ctx.get());
  spu_mfc_engine_release(fresh.get());
}

std::atomic<u64> g_now{0};
u64 fake_clock() { return g_now.load(); }

TEST_F(SpuChannels, DecrementerCountsAt79Point8MHz) {
  spu_clock_source = fake_clock;
  auto ctx = spu_fake_context();
  struct row {
    u32 written;
    u64 elapsed_ns;
    u32 want;
  };
  const row rows[] = {
      {1000000, 1000000, 1000000 - 79800},                     // 1 ms
      {0, 1000000000, static_cast<u32>(-79800000)},            // wraps below 0
      {5, 0, 5},
      // 10,000 s: seconds and remainder apart, so no 64-bit overflow on the way
      {0, 10000000000000ull + 500000000, static_cast<u32>(-(10000ull * 79800000 + 39900000))},
  };
  for (const row& r : rows) {
    g_now = 1000;
    wr(ctx.get(), SPU_WrDec, r.written);
    g_now = 1000 + r.elapsed_ns;
    EXPECT_EQ(rd(ctx.get(), SPU_RdDec), r.want) << r.elapsed_ns;
  }
  // Read before any write: the count starts at that read.
  auto fresh = spu_fake_context();
  g_now = 5000;
  EXPECT_EQ(rd(fresh.get(), SPU_RdDec), 0u);
  g_now = 5000 + 1000000;
  EXPECT_EQ(rd(fresh.get(), SPU_RdDec), static_cast<u32>(-79800));
}

TEST_F(SpuChannels, EventAcknowledgementKeepsAStillStalledList) {
  auto ctx = spu_fake_context();
  wr(ctx.get(), SPU_WrEventMask, 0x403);
  ctx->resv.event_status = 0x403;
  ctx->list_stall_status = 0x4;  // another list is still stalled
  wr(ctx.get(), SPU_WrEventAck, 0x2);
  EXPECT_EQ(ctx->resv.event_status, 0x403u);
  wr(ctx.get(), SPU_WrEventAck, 0x401);
  EXPECT_EQ(rd(ctx.get(), SPU_RdEventStat), 0x2u);
  ctx->list_stall_status = 0;
  wr(ctx.get(), SPU_WrEventAck, 0x2);
  EXPECT_EQ(ctx->resv.event_status, 0u);
  EXPECT_EQ(spu_rchcnt(ctx.get(), SPU_RdEventStat), 0u);
  // A mask of 0 never blocks, even in blocking mode, and reads 0.
  spu_blocking_mode_enable();
  wr(ctx.get(), SPU_WrEventMask, 0);
  ctx->resv.event_status = 0x1;
  EXPECT_EQ(rd(ctx.get(), SPU_RdEventStat), 0u);
}

TEST_F(SpuChannels, OutboundMailboxKeeps64AndReportsTheFirstDrop) {
  auto ctx = spu_fake_context();
  testing::internal::CaptureStderr();
  for (u32 i = 0; i < 66; ++i) wr(ctx.get(), SPU_WrOutMbox, 100 + i);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ctx->out_mbox.count, 64u);
  EXPECT_EQ(ctx->out_mbox_drops, 2u);
  EXPECT_EQ(err, "[spu-outmbox] spu=0 outbound mailbox full (64 words): 0x000000A4 dropped\n");
  for (u32 i = 0; i < 64; ++i) EXPECT_EQ(spu_ring_pop(&ctx->out_mbox), 100 + i);
}

struct intr_seen {
  u32 calls = 0, group = 0, thread = 0, kind = 0, value = 0;
} g_intr;

TEST_F(SpuChannels, InterruptMailboxGoesThroughItsHooks) {
  auto ctx = spu_fake_context();
  ctx->group_id = 3;
  ctx->thread_id = 9;
  g_intr = {};
  wr(ctx.get(), SPU_WrOutIntrMbox, 0x11);  // no hooks: kept
  EXPECT_EQ(ctx->out_intr_mbox.count, 1u);
  spu_event_send_hook = [](spu_context*, u32 v) { return v == 0x22 ? 1 : 0; };
  spu_mbox_deliver_hook = [](u32 g, u32 t, u32 k, u32 v) { g_intr = {g_intr.calls + 1, g, t, k, v}; };
  wr(ctx.get(), SPU_WrOutIntrMbox, 0x22);  // consumed as an event
  EXPECT_EQ(ctx->out_intr_mbox.count, 1u);
  EXPECT_EQ(g_intr.calls, 0u);
  wr(ctx.get(), SPU_WrOutIntrMbox, 0x33);
  EXPECT_EQ(ctx->out_intr_mbox.count, 2u);
  EXPECT_EQ(g_intr.calls, 1u);
  EXPECT_EQ(g_intr.group, 3u);
  EXPECT_EQ(g_intr.thread, 9u);
  EXPECT_EQ(g_intr.kind, 1u);
  EXPECT_EQ(g_intr.value, 0x33u);
  EXPECT_EQ(spu_rchcnt(ctx.get(), SPU_WrOutIntrMbox), 0u);
}

TEST_F(SpuChannels, InboundMailboxGivesStagedWordsFirst) {
  auto ctx = spu_fake_context();
  spu_ring_push(&ctx->in_mbox, 7);
  ctx->staged_in[0] = 5;
  ctx->staged_in[1] = 6;
  ctx->staged_count = 2;
  EXPECT_EQ(rd(ctx.get(), SPU_RdInMbox), 5u);
  EXPECT_EQ(rd(ctx.get(), SPU_RdInMbox), 6u);
  EXPECT_EQ(rd(ctx.get(), SPU_RdInMbox), 7u);
  EXPECT_EQ(rd(ctx.get(), SPU_RdInMbox), 7u);  // empty: the last word again, without blocking mode
  EXPECT_EQ(ctx->staged_read, 2u);
}

// A reader thread blocks on channel 3 until the main thread pushes and wakes it.
struct blocked_reader {
  spu_context* ctx;
  u32 channel;
  u32 got = 0;
  int run_result = -1;
};

void wait_until_blocked(spu_context* ctx) {
  while (std::atomic_ref<u32>(ctx->run_state).load() != 8) host_thread_yield();
}

TEST_F(SpuChannels, BlockingReadWaitsForAPushAndWake) {
  auto ctx = spu_fake_context();
  spu_ring_push(&ctx->snr1, 41);
  EXPECT_EQ(rd(ctx.get(), SPU_RdSigNotify1), 41u);
  EXPECT_EQ(rd(ctx.get(), SPU_RdSigNotify1), 41u);  // no blocking mode: the previous value at once

  spu_blocking_mode_enable();
  blocked_reader r{ctx.get(), SPU_RdSigNotify1};
  testing::internal::CaptureStderr();
  std::thread reader([&r] { r.got = rd(r.ctx, r.channel); });
  wait_until_blocked(ctx.get());
  spu_ring_push(&ctx->snr1, 42);
  spu_wake(ctx.get());
  reader.join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.got, 42u);
  EXPECT_EQ(ctx->run_state, 1u);
  EXPECT_NE(err.find("[ch-block] spu=0 pc=0x00000 op=rdch ch=3 evstat=0x0 evmask=0x0\n"), std::string::npos) << err;
}

TEST_F(SpuChannels, ManyPushAndWakeCyclesReachASleepingReader) {
  constexpr u32 k_words = 100000;
  spu_blocking_mode_enable();
  auto ctx = spu_fake_context();
  testing::internal::CaptureStderr();
  std::atomic<u32> out_of_order{0};
  std::thread reader([&] {
    for (u32 i = 1; i <= k_words; ++i)
      if (rd(ctx.get(), SPU_RdInMbox) != i) out_of_order++;
  });
  for (u32 i = 1; i <= k_words; ++i) {
    while (!spu_ring_push(&ctx->in_mbox, i)) host_thread_yield();
    spu_wake(ctx.get());
  }
  reader.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out_of_order.load(), 0u);
  EXPECT_EQ(ctx->in_mbox.count, 0u);
}

// With the span profiler on, each blocking wait is a kind-3 span {channel, PC, SPU id}
// and the run between two waits a kind-4 span {image id, the word at the PC, SPU id}.
TEST_F(SpuChannels, BlockingWaitsAndTheRunBetweenThemAreTraced) {
  const std::string path = testing::TempDir() + "spu_wait_trace.txt";
  ps3_ftrace_reset();
  host_env_set("PS3_FTRACE", ("0:1000:" + path).c_str());
  host_env_set("PS3_FTRACE_MIN_US", "0");
  spu_blocking_mode_enable();
  auto ctx = spu_fake_context(5);
  ctx->thread_id = 0x21;
  ctx->pc = 0x104;
  const u8 word[4] = {0x01, 0xA0, 0x01, 0x83};  // the instruction at the PC, big-endian
  for (u32 i = 0; i < 4; i++) ctx->ls[0x104 + i] = word[i];
  testing::internal::CaptureStderr();
  std::atomic<u32> reads{0};
  std::thread reader([&] {
    for (u32 v = 1; v <= 2; v++) {
      EXPECT_EQ(rd(ctx.get(), SPU_RdSigNotify1), v);
      reads = v;
    }
  });
  for (u32 v = 1; v <= 2; v++) {
    wait_until_blocked(ctx.get());
    spu_ring_push(&ctx->snr1, v);
    spu_wake(ctx.get());
    while (reads.load() != v) host_thread_yield();  // the next wait is a new one
  }
  reader.join();
  ps3_ftrace_write();
  testing::internal::GetCapturedStderr();
  host_env_unset("PS3_FTRACE");
  host_env_unset("PS3_FTRACE_MIN_US");
  ps3_ftrace_reset();

  std::ifstream in(path);
  std::vector<std::string> kinds;  // "kind slot value aux" of each span line
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == 'T') continue;
    std::istringstream fields(line);
    std::string kind, slot, value, aux;
    fields >> kind >> slot >> value >> aux;
    kinds.push_back(kind + " " + slot + " " + value + " " + aux);
  }
  std::remove(path.c_str());
  const std::vector<std::string> want = {"3 33 3 104", "4 33 5 1a00183", "3 33 3 104"};
  EXPECT_EQ(kinds, want);
}

void read_snr2_entry(spu_context* ctx) {
  ctx->gpr[3].w[0] = rd(ctx, SPU_RdSigNotify2);
  ctx->gpr[4].w[0] = 1;  // never reached once a stop request halts the wait
}

TEST_F(SpuChannels, StopRequestHaltsAWaitingSpu) {
  spu_blocking_mode_enable();
  auto ctx = spu_fake_context();
  blocked_reader r{ctx.get(), SPU_RdSigNotify2};
  testing::internal::CaptureStderr();
  std::thread runner([&r] { r.run_result = spu_run(read_snr2_entry, r.ctx); });
  wait_until_blocked(ctx.get());
  std::atomic_ref<u32>(ctx->stop_request).store(1);
  spu_wake(ctx.get());
  runner.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.run_result, 1);
  EXPECT_EQ(ctx->run_state, 0u);
  EXPECT_EQ(ctx->gpr[4].w[0], 0u);
  // The request also ends a later channel read or count at once.
  EXPECT_EQ(spu_run([](spu_context* c) { c->gpr[5].w[0] = spu_rchcnt(c, 21); }, ctx.get()), 1);
  EXPECT_EQ(ctx->gpr[5].w[0], 0u);
}

TEST_F(SpuChannels, MfcChannelsCreateTheEngineOnFirstUse) {
  struct row {
    bool write;
    u32 channel;
    bool creates;
  };
  const row rows[] = {{true, SPU_WrEventMask, false}, {false, SPU_RdEventMask, false}, {true, MFC_LSA, false},
                      {false, MFC_LSA, true},         {true, MFC_WrMSSyncReq, true},   {false, MFC_RdTagMask, true},
                      {true, MFC_WrTagUpdate, true},  {false, MFC_RdAtomicStat, true}, {true, MFC_RdAtomicStat, true},
                      {false, SPU_RdDec, false}};
  u32 before = spu_mfc_engine_count();
  for (const row& r : rows) {
    auto ctx = spu_fake_context();
    if (r.write) wr(ctx.get(), r.channel, 0);
    else rd(ctx.get(), r.channel);
    EXPECT_EQ(spu_mfc_engine_count(), before + (r.creates ? 1 : 0)) << r.write << " " << r.channel;
    spu_mfc_engine_release(ctx.get());
    EXPECT_EQ(spu_mfc_engine_count(), before);
  }
}

TEST_F(SpuChannels, TagUpdateReportsCompletedTagsAndRaisesTheEvent) {
  auto ctx = spu_fake_context();
  wr(ctx.get(), MFC_WrTagMask, 0x81);
  wr(ctx.get(), MFC_WrTagUpdate, 0);  // immediate
  EXPECT_EQ(rd(ctx.get(), MFC_RdTagStat), 0x81u);  // every tag is complete at issue
  EXPECT_EQ(ctx->resv.event_status, 0u);
  wr(ctx.get(), SPU_WrEventMask, SPU_EVENT_TAG_UPDATE);
  wr(ctx.get(), MFC_WrTagUpdate, 2);  // "all": raises the event when it is enabled
  EXPECT_EQ(ctx->resv.event_status, SPU_EVENT_TAG_UPDATE);
  EXPECT_EQ(rd(ctx.get(), SPU_RdEventStat), SPU_EVENT_TAG_UPDATE);
  spu_mfc_engine_release(ctx.get());
}

}  // namespace
