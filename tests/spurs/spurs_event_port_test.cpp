// SPURS event ports against the kernel's real event queues: the port map the SPU
// runtime routes through, the dynamic attach order, the completion list, and Finalize
// releasing a thread blocked on an attached queue.
#include <atomic>

#include "host/host.h"
#include "lv2/event.h"
#include "spu/spu_hooks.h"
#include "spurs/spurs.h"
#include "spurs_test_util.h"

namespace {

constexpr u32 PORT_BYTE = T_OUT + 0x80;  // the game's port byte

class SpursEventPort : public SpursTest {
 protected:
  static u32 queue() {
    const u32 q = event_queue_create_direct(0, 16);
    EXPECT_NE(q, 0u);
    return q;
  }
  // Attaches q; the port it got (dynamic) or was given, or ~0u with the code in *r.
  static u32 attach(u32 q, bool dynamic, u32 port = 0, u32* r = nullptr) {
    kit_write8(PORT_BYTE, static_cast<u8>(port));
    const u32 code = spurs_call("cellSpursAttachLv2EventQueue", {t_spurs(0), q, PORT_BYTE, dynamic ? 1u : 0u});
    if (r != nullptr) *r = code;
    return code == 0 ? kit_read8(PORT_BYTE) : ~0u;
  }
};

TEST_F(SpursEventPort, PortMapAndTheSpuRuntimesRoute) {
  instance(0, 1);
  const u32 q = queue();
  EXPECT_EQ(attach(q, false, 5), 5u);
  EXPECT_EQ(spurs_event_port_queue(5), q);
  EXPECT_EQ(spurs_event_port_queue(63), 0u);
  EXPECT_EQ(spurs_event_port_queue(64), 0u) << "port 64 is no port";
  EXPECT_EQ(spurs_event_port_queue(0xFFFFFFFF), 0u);
  u32 r = 0;
  EXPECT_EQ(attach(queue(), false, 5, &r), ~0u);
  EXPECT_EQ(r, SPURS_ERR_BUSY) << "a port in use";
  EXPECT_EQ(attach(queue(), false, 64, &r), ~0u);
  EXPECT_EQ(r, SPURS_ERR_INVAL);
  EXPECT_EQ(spurs_call("cellSpursAttachLv2EventQueue", {0, q, PORT_BYTE, 1}), SPURS_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursAttachLv2EventQueue", {t_spurs(0), q, 0, 1}), SPURS_ERR_NULL);
  testing::internal::CaptureStdout();
  EXPECT_EQ(spurs_call("cellSpursDetachLv2EventQueue", {t_spurs(0), 5}), 0u);
  EXPECT_EQ(spurs_call("cellSpursDetachLv2EventQueue", {t_spurs(0), 99}), 0u) << "a port above 63 changes nothing";
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[cellSpurs] DetachLv2EventQueue(port=5)"), std::string::npos);
  EXPECT_EQ(spurs_event_port_queue(5), 0u);
  EXPECT_EQ(spurs_call("cellSpursDetachLv2EventQueue", {0, 5}), SPURS_ERR_NULL);
}

TEST_F(SpursEventPort, DynamicPortsGoFromSixteenUpThenFromZero) {
  instance(0, 1);
  const u32 q = queue();
  EXPECT_EQ(attach(q, false, 16), 16u);  // taken by the game itself
  EXPECT_EQ(attach(q, true), 17u);
  for (u32 p = 18; p < 64; p++) ASSERT_EQ(attach(q, true), p);
  EXPECT_EQ(attach(q, false, 0), 0u);
  EXPECT_EQ(attach(q, true), 1u) << "the lowest free port from 0";
  for (u32 p = 2; p < 16; p++) ASSERT_EQ(attach(q, true), p);
  u32 r = 0;
  EXPECT_EQ(attach(q, true, 0, &r), ~0u);
  EXPECT_EQ(r, SPURS_ERR_BUSY) << "all 64 taken";
  EXPECT_EQ(spurs_call("cellSpursDetachLv2EventQueue", {t_spurs(0), 40}), 0u);
  EXPECT_EQ(attach(q, true), 40u);
}

// The dynamic attach writes the port byte through the store protocol, so whoever
// watches that line (an SPU's reservation, a line watcher) hears of it.
TEST_F(SpursEventPort, DynamicAttachNotifiesTheWatchedLine) {
  instance(0, 1);
  static std::atomic<int> notified{0};
  notified = 0;
  spu_line_watcher w{};
  spu_lockline_lock();
  spu_line_watch_add(&w, PORT_BYTE, [](void*) { notified++; }, nullptr);
  spu_lockline_unlock();
  EXPECT_EQ(attach(queue(), true), 16u);
  EXPECT_GE(notified.load(), 1) << "a plain store would leave the line's watchers unaware";
  spu_lockline_lock();
  spu_line_watch_remove(&w);
  spu_lockline_unlock();
}

TEST_F(SpursEventPort, TheNinthQueueIsNotListedButItsPortRoutes) {
  instance(0, 1);
  u32 queues[9];
  for (u32 i = 0; i < 9; i++) {
    queues[i] = queue();
    ASSERT_EQ(attach(queues[i], true), 16 + i);
  }
  EXPECT_EQ(attach(queues[0], true), 25u) << "a queue is listed once";
  EXPECT_EQ(g_spurs_jobchain_count, 8);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(g_spurs_jobchain_queues[i].queue, queues[i]);
  EXPECT_EQ(spurs_event_port_queue(24), queues[8]);
  // Detach keeps the list.
  EXPECT_EQ(spurs_call("cellSpursDetachLv2EventQueue", {t_spurs(0), 16}), 0u);
  EXPECT_EQ(g_spurs_jobchain_count, 8);
}

TEST_F(SpursEventPort, FinalizeDropsItsQueuesAndReleasesABlockedReceiver) {
  instance(0, 1);
  instance(1, 1);
  const u32 mine = queue(), other = queue();
  EXPECT_EQ(attach(mine, false, 3), 3u);
  kit_write8(PORT_BYTE, 4);
  ASSERT_EQ(spurs_call("cellSpursAttachLv2EventQueue", {t_spurs(1), other, PORT_BYTE, 0}), 0u);
  // A guest thread waits on the attached queue with no time limit.
  struct waiter {
    u32 q;
    std::atomic<int> done{0};
    u64 r3 = 0;
  } w{mine};
  host_thread_handle* t = host_thread_start(
      [](void* p) {
        auto* self = static_cast<waiter*>(p);
        ppu_context c = kit_stack_context(SPURS_TEST_STACK - 0x4000, {self->q, T_OUT + 0x200, 0});
        c.gpr[11] = 130;  // sys_event_queue_receive
        lv2_syscall(&c);
        self->r3 = c.gpr[3];
        self->done = 1;
      },
      &w, 0, "receiver");
  while (event_queue_waiter_count(mine) == 0) host_sleep_ms(1);
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
  host_thread_join(t);
  EXPECT_EQ(static_cast<u32>(w.r3), 0x80010013u) << "ECANCELED";
  EXPECT_EQ(spurs_event_port_queue(3), 0u);
  EXPECT_EQ(spurs_event_port_queue(4), other) << "the other instance's port stays";
  ASSERT_EQ(g_spurs_jobchain_count, 1);
  EXPECT_EQ(g_spurs_jobchain_queues[0].queue, other);
  // A later attach of the cancelled queue makes it a live queue again.
  instance(0, 1);
  EXPECT_EQ(attach(mine, false, 3), 3u);
  EXPECT_EQ(event_queue_send(mine, 1, 2, 3, 4), 0);
  ppu_context c = kit_stack_context(SPURS_TEST_STACK, {mine, T_OUT + 0x200, 0});
  c.gpr[11] = 130;
  lv2_syscall(&c);
  EXPECT_EQ(c.gpr[3], 0u) << "the pending event is received, not refused";
}

}  // namespace
