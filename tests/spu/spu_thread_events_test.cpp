// SPU threads and the PPU side over real kernel event queues and event flags: port
// connections and their fall-backs, the SPU's user events and event-flag requests with
// their answers, mailbox deliveries, the inbound-mailbox write with its polls and its
// re-run on the slot's own host thread, signal notifications and the LS calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "guest_kit.h"
#include "host/host.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "spu/spu_channels.h"
#include "spu/spu_group.h"
#include "spu/spu_group_internal.h"
#include "spu/spu_hooks.h"
#include "spu/spu_image.h"
#include "spu/spu_thread_events.h"
#include "spu_fake.h"
#include "spu_ring.h"
#include "spu_test_fns.h"

namespace {

constexpr u32 OUT_EA = 0x33000000;
constexpr u32 IMAGE_EA = 0x33001000;
constexpr u32 EVENTS_EA = 0x33002000;

ppu_context ctx_with(std::initializer_list<u64> args) {
  ppu_context c{};
  u32 r = 3;
  for (u64 a : args) c.gpr[r++] = a;
  return c;
}
u32 sc(i64 (*fn)(ppu_context*), std::initializer_list<u64> args) {
  ppu_context c = ctx_with(args);
  return static_cast<u32>(fn(&c));
}

struct event {
  u64 source, data1, data2, data3;
  bool operator==(const event&) const = default;
};
std::ostream& operator<<(std::ostream& o, const event& e) {
  return o << std::hex << "{" << e.source << " " << e.data1 << " " << e.data2 << " " << e.data3 << "}" << std::dec;
}

class SpuThreadEvents : public SpuRegistryFixture {
 protected:
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    ASSERT_NE(kit_guest_space(), nullptr);
    reset();
    for (u32 i = 0; i < 16; i += 4) kit_write32(IMAGE_EA + i, 0);
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out_.c_str(), stderr);
    for (u32 q : queues_) sc(event_queue_destroy, {q, 1});
    reset();
    SpuRegistryFixture::TearDown();
  }
  static void reset() {
    spu_group_reset_for_tests();
    spu_image_reset_for_tests();
    spu_channels_reset_for_tests();
    spu_thread_events_reset_for_tests();
  }
  u32 queue() {
    const u32 q = event_queue_create_direct(0x53504500ull + queues_.size() + 1, 16);
    EXPECT_NE(q, 0u);
    queues_.push_back(q);
    return q;
  }
  // The events waiting in a queue, taken.
  std::vector<event> taken(u32 q) {
    std::vector<event> got;
    for (;;) {
      kit_write32(OUT_EA + 0x80, 0);
      sc(event_queue_tryreceive, {q, EVENTS_EA, 1, OUT_EA + 0x80});
      if (kit_read32(OUT_EA + 0x80) == 0) return got;
      got.push_back({kit_read64(EVENTS_EA), kit_read64(EVENTS_EA + 8), kit_read64(EVENTS_EA + 16), kit_read64(EVENTS_EA + 24)});
    }
  }
  u32 group(u32 count) {
    EXPECT_EQ(sc(sys_spu_thread_group_create, {OUT_EA, count, 100, 0}), 0u);
    return kit_read32(OUT_EA);
  }
  u32 thread(u32 g, u32 index) {
    EXPECT_EQ(sc(sys_spu_thread_initialize, {OUT_EA + 4, g, index, IMAGE_EA, 0, 0}), 0u);
    return kit_read32(OUT_EA + 4);
  }
  // A context standing for the thread's running SPU, with `out` in its outbound mailbox.
  std::unique_ptr<spu_context> spu(u32 g, u32 tid, std::initializer_list<u32> out = {}) {
    auto c = spu_fake_context(0);
    c->group_id = g;
    c->thread_id = tid;
    for (u32 w : out) spu_ring_push(&c->out_mbox, w);
    return c;
  }
  // The owned context of a thread (freed with the slot).
  spu_context* own(u32 tid) {
    spu_thread_slot* t = spu_thread_find(tid);
    t->context = static_cast<spu_context*>(std::calloc(1, sizeof(spu_context)));
    t->context->ls_ptr = t->context->ls;
    t->context->thread_id = tid;
    return t->context;
  }
  std::vector<u32> queues_;
  std::string out_;
};

TEST_F(SpuThreadEvents, PortConnectionsAndTheirFallBacks) {
  const u32 g = group(1), t = thread(g, 0);
  const u32 qa = queue(), qb = queue(), qg = queue();
  // Eight ports are recorded; the ninth is not and falls back to the group's table.
  for (u32 p = 0; p < 9; p++) EXPECT_EQ(sc(sys_spu_thread_connect_event, {t, qa, 1, p}), 0u);
  EXPECT_EQ(sc(sys_spu_thread_connect_event, {t, qb, 1, 3}), 0u);  // an existing port gets the new queue
  EXPECT_EQ(spu_thread_find(t)->port_count, 8);
  EXPECT_EQ(spu_thread_find(t)->first_queue, qa);
  EXPECT_EQ(sc(sys_spu_thread_connect_event, {0x2FFF, qa, 1, 1}), CELL_ESRCH);

  // Connect-all: port 1 taken, mask 0b110 connects port 2.
  spu_group_find(g)->port_queue[1] = qa;
  struct row {
    u32 group;
    u64 mask;
    u32 out;
    u32 result;
  } rows[] = {
      {g, 0b110, OUT_EA + 0x10, 0}, {0x1FFF, 0b1, OUT_EA + 0x10, CELL_ESRCH}, {g, 0, OUT_EA + 0x10, CELL_EINVAL},
      {g, 0b1, 0, CELL_EFAULT},     {g, 0b110, OUT_EA + 0x10, CELL_EISCONN},
  };
  for (const row& r : rows) {
    kit_write8(OUT_EA + 0x10, 0xEE);
    EXPECT_EQ(sc(sys_spu_thread_group_connect_event_all_threads, {r.group, qg, r.mask, r.out}), r.result) << r.mask;
    if (r.result == 0) {
      EXPECT_EQ(kit_read8(OUT_EA + 0x10), 2u);
    }
  }
  // Port 8 through connect-all too, so the ninth port's events reach qg.
  EXPECT_EQ(sc(sys_spu_thread_group_connect_event_all_threads, {g, qg, 1ull << 8, OUT_EA + 0x10}), 0u);

  struct send {
    u32 port;
    u32 queue;
  } sends[] = {{0, qa}, {3, qb}, {8, qg}};
  for (const send& s : sends) {
    auto c = spu(g, t, {0xD3D3});
    EXPECT_EQ(spu_ppu_event_send(c.get(), s.port << 24 | 0x123), 1) << s.port;
    EXPECT_EQ(spu_ring_pop(&c->in_mbox), 0u) << "the answer of port " << s.port;
    const std::vector<event> got = taken(s.queue);
    ASSERT_EQ(got.size(), 1u) << s.port;
    EXPECT_EQ(got[0], (event{SPU_EVENT_USER_SOURCE, t, static_cast<u64>(s.port) << 32 | 0x123, 0xD3D3})) << s.port;
  }
  // The group's own queue: connect, disconnect.
  EXPECT_EQ(sc(sys_spu_thread_group_connect_event, {g, qg}), 0u);
  EXPECT_EQ(spu_group_find(g)->event_queue, qg);
  EXPECT_EQ(sc(sys_spu_thread_group_disconnect_event, {g}), 0u);
  EXPECT_EQ(spu_group_find(g)->event_queue, 0u);
  EXPECT_EQ(sc(sys_spu_thread_group_connect_event, {0x1FFF, qg}), CELL_ESRCH);
}

TEST_F(SpuThreadEvents, UserEventAnswersAndTheWaitForAConnect) {
  const u32 g = group(1), t = thread(g, 0);
  const u32 q = queue();
  // No data word: EINVAL; a form without reply answers nothing.
  auto c = spu(g, t);
  EXPECT_EQ(spu_ppu_event_send(c.get(), 0x05000001), 1);
  EXPECT_EQ(spu_ring_pop(&c->in_mbox), CELL_EINVAL);
  EXPECT_EQ(spu_ppu_event_send(c.get(), 0x45000001), 1);
  EXPECT_EQ(c->in_mbox.count, 0u);
  // Other top-bit words are not events.
  EXPECT_EQ(spu_ppu_event_send(c.get(), 0x90000001), 0);

  // Port 5 is connected while the SPU waits for it: delivered.
  auto waiting = spu(g, t, {0x77});
  std::atomic<int> done{0};
  std::thread sender([&] {
    spu_ppu_event_send(waiting.get(), 0x05000009);
    done.store(1);
  });
  auto count = [](spu_ring* r) {
    spu_ring_lock(r);
    const u32 n = r->count;
    spu_ring_unlock(r);
    return n;
  };
  while (count(&waiting->out_mbox) != 0 && done.load() == 0) host_sleep_ms(1);  // the word is taken before the wait
  EXPECT_EQ(sc(sys_spu_thread_connect_event, {t, q, 1, 5}), 0u);
  sender.join();
  EXPECT_EQ(spu_ring_pop(&waiting->in_mbox), 0u);
  EXPECT_EQ(taken(q).size(), 1u);
  // Nobody connects port 6: after the wait the answer is ENOTCONN.
  auto lonely = spu(g, t, {0x78});
  EXPECT_EQ(spu_ppu_event_send(lonely.get(), 0x06000009), 1);
  EXPECT_EQ(spu_ring_pop(&lonely->in_mbox), CELL_ENOTCONN);
  // A full queue answers EBUSY.
  for (int i = 0; i < 16; i++) event_queue_send(q, 1, 0, 0, 0);
  auto full = spu(g, t, {0x79});
  EXPECT_EQ(spu_ppu_event_send(full.get(), 0x05000001), 1);
  EXPECT_EQ(spu_ring_pop(&full->in_mbox), CELL_EBUSY);
}

TEST_F(SpuThreadEvents, EventFlagRequestsSetBitsOnARealFlag) {
  const u32 g = group(1), t = thread(g, 0);
  ASSERT_EQ(static_cast<u32>(event_flag_create_host(OUT_EA + 0x20, 0)), 0u);
  const u32 flag = kit_read32(OUT_EA + 0x20);
  auto pattern = [&] {
    sc(event_flag_get, {flag, OUT_EA + 0x28});
    return kit_read64(OUT_EA + 0x28);
  };
  struct row {
    u32 word;
    bool with_flag;
    u64 pattern;
    bool answered;
    u32 answer;
  } rows[] = {
      {0x80000005, true, 1ull << 5, true, 0},
      {0xC0000007, true, 1ull << 5 | 1ull << 7, false, 0},
      {0x80000040, true, 1ull << 5 | 1ull << 7, true, CELL_EINVAL},
      {0x80000001, false, 1ull << 5 | 1ull << 7, true, CELL_EINVAL},
  };
  for (const row& r : rows) {
    auto c = spu(g, t);
    if (r.with_flag) spu_ring_push(&c->out_mbox, flag);
    EXPECT_EQ(spu_ppu_event_send(c.get(), r.word), 1) << std::hex << r.word;
    EXPECT_EQ(pattern(), r.pattern) << std::hex << r.word;
    EXPECT_EQ(c->in_mbox.count, r.answered ? 1u : 0u) << std::hex << r.word;
    if (r.answered) {
      EXPECT_EQ(spu_ring_pop(&c->in_mbox), r.answer) << std::hex << r.word;
    }
  }
  sc(event_flag_destroy, {flag});
}

TEST_F(SpuThreadEvents, MailboxWordsFindTheirQueues) {
  const u32 g = group(2), t0 = thread(g, 0), t1 = thread(g, 1);
  const u32 qport = queue(), qfirst = queue(), qgroup = queue();
  EXPECT_EQ(sc(sys_spu_thread_connect_event, {t0, qfirst, 1, 1}), 0u);
  EXPECT_EQ(sc(sys_spu_thread_connect_event, {t0, qport, 1, 7}), 0u);
  EXPECT_EQ(sc(sys_spu_thread_group_connect_event, {g, qgroup}), 0u);
  struct row {
    u32 group, thread, interrupt, word, queue;
  } rows[] = {
      {g, t0, 1, 0x07000001, qport},    // the port of the word's top byte
      {g, t0, 0, 0x02000002, qfirst},   // no such port: the first queue
      {g, t1, 1, 0x00000003, qgroup},   // no ports: the group's queue
      {g, 0x2FFF, 1, 0x4, qgroup},      // no thread: the given group's queue
  };
  for (const row& r : rows) {
    spu_ppu_mbox_deliver(r.group, r.thread, r.interrupt, r.word);
    const std::vector<event> got = taken(r.queue);
    ASSERT_EQ(got.size(), 1u) << std::hex << r.word;
    EXPECT_EQ(got[0], (event{static_cast<u64>(r.thread) << 32 | (r.interrupt ? 2 : 1), r.word, 0, 0})) << std::hex << r.word;
  }
  spu_ppu_mbox_deliver(0x1FFF, 0x2FFF, 1, 5);  // nowhere to go: dropped
  for (u32 q : {qport, qfirst, qgroup}) EXPECT_TRUE(taken(q).empty());
}

TEST_F(SpuThreadEvents, InboundMailboxWritesWaitForTheSpuThenAnswerBusy) {
  const u32 g = group(1), t = thread(g, 0);
  spu_context* c = own(t);
  EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {t, 0x11}), 0u);
  EXPECT_EQ(c->in_mbox.count, 1u);
  // The SPU reads the first word while the writer polls: the second goes in.
  std::thread reader([&] {
    host_sleep_ms(5);
    spu_in_mbox_pop(c);
  });
  EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {t, 0x22}), 0u);
  reader.join();
  EXPECT_EQ(spu_ring_pop(&c->in_mbox), 0x22u);
  // Nobody reads: BUSY after 250 polls, the word still there.
  spu_ring_push(&c->in_mbox, 0x33);
  EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {t, 0x44}), CELL_EBUSY);
  EXPECT_EQ(c->in_mbox.count, 1u);
  EXPECT_EQ(spu_ring_pop(&c->in_mbox), 0x33u);
  // An unknown thread: the word is dropped and 0 answered.
  EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {0x2FFF, 1}), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  EXPECT_NE(out.find("-> BUSY after 250 ms (mailbox still holds 0x00000033)"), std::string::npos) << out;
}

std::atomic<int> g_rerun_state{0};
std::atomic<u32> g_rerun_word{0};
std::string g_rerun_thread;
i32 blocking_worker(u32 thread_id, u32, u32, u64) {
  g_rerun_word.store(spu_thread_take_pending_mb(thread_id));
  g_rerun_thread = host_thread_get_name();
  g_rerun_state.store(1);
  while (g_rerun_state.load() != 2) host_sleep_ms(1);
  return 7;
}

TEST_F(SpuThreadEvents, AMailboxWriteToAWorkerBetweenRunsReRunsItOnItsOwnThread) {
  const u32 g = group(1), t = thread(g, 0);
  spu_thread_slot* slot = spu_thread_find(t);
  slot->handler = blocking_worker;
  g_rerun_state.store(0);
  // The write returns while the re-run, which waits for the test, still goes on.
  EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {t, 0xAB}), 0u);
  while (g_rerun_state.load() != 1) host_sleep_ms(1);
  EXPECT_EQ(g_rerun_word.load(), 0xABu);
  EXPECT_EQ(g_rerun_thread.rfind("spu-hle", 0), 0u) << g_rerun_thread;
  g_rerun_state.store(2);
  host_event_wait(slot->done_event, -1);
  EXPECT_EQ(slot->exit_status, 7);
  spu_thread_release_host(slot);
  // Without a handler the word is only kept.
  slot->handler = nullptr;
  EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {t, 0xCD}), 0u);
  EXPECT_EQ(slot->pending_mb, 0xCDu);
}

TEST_F(SpuThreadEvents, MailboxWritesRacingTheEndOfWorkerRunsNeverTouchAFreedContext) {
  const u32 g = group(1), t = thread(g, 0);
  std::atomic<int> stop{0};
  std::thread worker([&] {
    while (stop.load() == 0) {
      std::unique_ptr<spu_context> ctx(new spu_context());
      spu_thread_publish_context(t, ctx.get());
      spu_thread_publish_context(t, nullptr);
    }
  });
  for (int i = 0; i < 1000; i++) EXPECT_EQ(sc(sys_spu_thread_write_spu_mb, {t, static_cast<u64>(i)}), 0u);
  stop.store(1);
  worker.join();
}

TEST_F(SpuThreadEvents, SignalsConfigurationAndTheLocalStore) {
  const u32 g = group(1), t = thread(g, 0);
  spu_context* c = own(t);
  // Configuration word.
  EXPECT_EQ(sc(sys_spu_thread_set_spu_cfg, {t, 4}), CELL_EINVAL);
  EXPECT_EQ(sc(sys_spu_thread_set_spu_cfg, {0x2FFF, 1}), CELL_ESRCH);
  EXPECT_EQ(sc(sys_spu_thread_set_spu_cfg, {t, 1}), 0u);
  ppu_context get = ctx_with({t, OUT_EA + 0x30});
  EXPECT_EQ(sys_spu_thread_get_spu_cfg(&get), 0);
  EXPECT_EQ(kit_read64(OUT_EA + 0x30), 1u);
  EXPECT_EQ(get.gpr[4], 1u);
  // Register 1 in OR mode merges into the pending word; register 2 queues both.
  for (u32 reg : {0u, 1u}) {
    EXPECT_EQ(sc(sys_spu_thread_write_snr, {t, reg, 0x1}), 0u);
    EXPECT_EQ(sc(sys_spu_thread_write_snr, {t, reg, 0x2}), 0u);
  }
  EXPECT_EQ(c->snr1.count, 1u);
  EXPECT_EQ(spu_ring_pop(&c->snr1), 0x3u);
  EXPECT_EQ(c->snr2.count, 2u);
  EXPECT_EQ(spu_ring_pop(&c->snr2), 0x1u);
  EXPECT_EQ(spu_ring_pop(&c->snr2), 0x2u);
  EXPECT_EQ(sc(sys_spu_thread_write_snr, {t, 2, 1}), CELL_EINVAL);
  EXPECT_EQ(sc(sys_spu_thread_write_snr, {0x2FFF, 0, 1}), CELL_ESRCH);  // not a thread, nor a SPURS id

  // LS writes and reads, big-endian, unaligned, bounds without wrap-around.
  EXPECT_EQ(sc(sys_spu_thread_write_ls, {t, 0x101, 0x1122334455667788ull, 8}), 0u);
  EXPECT_EQ(c->ls[0x101], 0x11);
  EXPECT_EQ(c->ls[0x108], 0x88);
  struct row {
    u32 offset, size, out, result;
    u64 value;
  } rows[] = {
      {0x101, 8, OUT_EA + 0x40, 0, 0x1122334455667788ull},
      {0x103, 2, OUT_EA + 0x40, 0, 0x3344},
      {0x3FFFC, 4, OUT_EA + 0x40, 0, 0},
      {0x3FFFE, 4, OUT_EA + 0x40, CELL_EINVAL, 0},
      {0xFFFFFFFF, 1, OUT_EA + 0x40, CELL_EINVAL, 0},
      {0x100, 3, OUT_EA + 0x40, CELL_EINVAL, 0},
      {0x100, 4, 0, CELL_ESRCH, 0},
  };
  for (const row& r : rows) {
    kit_write64(OUT_EA + 0x40, 0xEEEEEEEEEEEEEEEEull);
    EXPECT_EQ(sc(sys_spu_thread_read_ls, {t, r.offset, r.out, r.size}), r.result) << std::hex << r.offset;
    if (r.result == 0) {
      EXPECT_EQ(kit_read64(OUT_EA + 0x40), r.value) << std::hex << r.offset;
    }
  }
  EXPECT_EQ(sc(sys_spu_thread_write_ls, {t, 0xFFFFFFFF, 1, 1}), CELL_EINVAL);
  EXPECT_EQ(sc(sys_spu_thread_write_ls, {t, 0x100, 1, 3}), CELL_EINVAL);
  EXPECT_EQ(sc(sys_spu_thread_write_ls, {0x2FFF, 0x100, 1, 1}), CELL_ESRCH);
}

// The trace switches: SPU_MBOXTRACE and SPU_DBG_MBOX on the SPU's mailbox writes and
// the delivery's queue choice, SPU_LSREAD_TRACE on LS reads of a thread and of a job
// chain, whose read comes from the chain's last LS snapshot.
u8 g_snapshot[SPU_LS_SIZE];
const u8* snapshot_of(u32 id) { return id == 0x00C0FFEE ? g_snapshot : nullptr; }

TEST_F(SpuThreadEvents, MailboxAndLsReadTracesWithTheirSwitches) {
  for (const char* n : {"SPU_MBOXTRACE", "SPU_DBG_MBOX", "SPU_LSREAD_TRACE"}) host_env_set(n, "1");
  reset();
  const u32 g = group(1), t = thread(g, 0);
  spu_context* c = own(t);
  c->group_id = g;
  const u32 q = queue();
  EXPECT_EQ(sc(sys_spu_thread_connect_event, {t, q, 1, 1}), 0u);
  spu_event_send_hook = nullptr;  // the word goes to the delivery, not to an event
  spu_mbox_deliver_hook = spu_ppu_mbox_deliver;
  be_store32(c->ls + 0x100, 0xA1B2C3D4);
  be_store32(g_snapshot + 0x20, 0x11223344);
  g_spu_spurs_hooks.job_ls_snapshot = snapshot_of;
  testing::internal::CaptureStderr();
  spu_reg out{{0x77, 0, 0, 0}}, intr{{0x01000005, 0, 0, 0}};
  spu_wrch(c, SPU_WrOutMbox, &out);
  spu_wrch(c, SPU_WrOutIntrMbox, &intr);
  EXPECT_EQ(sc(sys_spu_thread_read_ls, {t, 0x100, OUT_EA + 0x40, 4}), 0u);
  const u64 thread_read = kit_read64(OUT_EA + 0x40);
  EXPECT_EQ(sc(sys_spu_thread_read_ls, {0x00C0FFEE, 0x20, OUT_EA + 0x40, 4}), 0u);
  const u64 chain_read = kit_read64(OUT_EA + 0x40);
  EXPECT_EQ(sc(sys_spu_thread_read_ls, {0x00C0FFEF, 0x20, OUT_EA + 0x40, 4}), CELL_ESRCH) << "no thread, no snapshot";
  const std::string err = testing::internal::GetCapturedStderr();
  g_spu_spurs_hooks.job_ls_snapshot = nullptr;
  spu_mbox_deliver_hook = nullptr;
  for (const char* n : {"SPU_MBOXTRACE", "SPU_DBG_MBOX", "SPU_LSREAD_TRACE"}) host_env_unset(n);
  EXPECT_EQ(thread_read, 0xA1B2C3D4u);
  EXPECT_EQ(chain_read, 0x11223344u);
  ASSERT_EQ(taken(q).size(), 1u);
  char line[160];
  std::snprintf(line, sizeof line, "[spu-outmbox] spu=%X wrote 0x00000077 depth=1\n", t);
  EXPECT_NE(err.find(line), std::string::npos) << line << err;
  std::snprintf(line, sizeof line, "[spu-mbox] OUT  grp=0x%X spu=0x%X val=0x00000077\n", g, t);
  EXPECT_NE(err.find(line), std::string::npos) << line << err;
  std::snprintf(line, sizeof line, "[spu-mbox] INTR grp=0x%X spu=0x%X val=0x01000005\n", g, t);
  EXPECT_NE(err.find(line), std::string::npos) << line << err;
  std::snprintf(line, sizeof line, "[SPU->PPU] deliver? spu=0x%X intr=1 val=0x01000005 q=%u (thread found)\n", t, q);
  EXPECT_NE(err.find(line), std::string::npos) << line << err;
  std::snprintf(line, sizeof line, "[spu-readls] tid=0x%08X off=0x00100 size=4 from ", t);
  EXPECT_NE(err.find(line), std::string::npos) << line << err;
  EXPECT_NE(err.find("[spu-readls] chain 0x00C0FFEE off=0x00020 -> 0x11223344\n"), std::string::npos) << err;
}

}  // namespace
