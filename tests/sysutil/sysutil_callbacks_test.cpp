// The callback slots, the event ring, the guest-callback FIFO and the pump, driven as
// the game and the runtime's producers drive them, with a recording guest caller.
#include <atomic>
#include <algorithm>
#include <set>
#include <thread>

#include "sysutil_test_util.h"

namespace {

// The tests queue work as the game or the runtime would, call cellSysutilCheckCallback as the
// pump, then read calls() to see what the recording caller was asked to run. Two queues feed the
// pump: event rows, which name a slot and go to whatever is registered there, and FIFO entries,
// which carry their own function and arguments. Reading calls() also empties the record, so each
// check covers just the calls since the previous read. The addresses here serve as identities:
// they are compared with the recorded opd and used as keys in the recorder's actions.
constexpr u32 CB_A = 0x31000, CB_B = 0x31010, CB_C = 0x31020, CB_D = 0x31030;

using SysutilCallbacks = SysutilTest;

// FIFO entries need no registered slot. The short form fills the first two arguments and leaves
// the third 0, while the Args form passes all eight through.
TEST_F(SysutilCallbacks, NothingRegisteredConsumesRowsButStillRunsTheFifo) {
  cellSysutilQueueEvent(0, 0x101, 0);
  cellSysutilQueueEvent(3, 0x102, 7);
  EXPECT_EQ(cellSysutilQueueGuestCallback(CB_A, 11, 12), 0);
  const u64 args[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(cellSysutilQueueGuestCallbackArgs(CB_B, args), 0);
  EXPECT_EQ(cellSysutilQueueGuestCallback(0, 1, 2), 0);  // func 0 queues nothing
  EXPECT_EQ(cellSysutilCheckCallback(), 0);
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].opd, CB_A);
  EXPECT_EQ(c[0].a[0], 11u);
  EXPECT_EQ(c[0].a[1], 12u);
  EXPECT_EQ(c[0].a[2], 0u);
  EXPECT_EQ(c[1].opd, CB_B);
  for (int i = 0; i < 8; i++) EXPECT_EQ(c[1].a[i], static_cast<u64>(i + 1));
  // The rows were consumed: registering now delivers nothing.
  cellSysutilRegisterCallback(0, CB_C, 5);
  // The record was emptied by calls() above, so an empty result here speaks for this pump alone.
  // Had the slot 0 row survived, CB_C would now be called with 0x101.
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
}

// On overflow the newest row is lost, not the oldest: the 31 calls carry 0x200 to 0x21E in order,
// and 0x2FF never arrives.
TEST_F(SysutilCallbacks, ThirtyOneRowsWaitAndTheThirtySecondIsDropped) {
  cellSysutilRegisterCallback(1, CB_A, 0x77);
  for (u32 i = 0; i < 31; i++) EXPECT_TRUE(sysutil_event_append(1, 0x200 + i, i)) << i;
  std::string out = output_of([] { cellSysutilQueueEvent(1, 0x2FF, 99); });
  // The escapes are the UTF-8 bytes of an em dash, so the comparison does not depend on how this
  // source is encoded.
  EXPECT_EQ(out, "[cellSysutil] event queue full \xE2\x80\x94 dropping status=0x2FF\n");
  cellSysutilCheckCallback();
  const auto c = calls();
  ASSERT_EQ(c.size(), 31u);
  for (u32 i = 0; i < 31; i++) {
    EXPECT_EQ(c[i].opd, CB_A);
    EXPECT_EQ(c[i].a[0], 0x200u + i);
    EXPECT_EQ(c[i].a[1], i);
    EXPECT_EQ(c[i].a[2], 0x77u);
  }
  // Repeated drops are reported a bounded number of times.
  for (u32 i = 0; i < 31; i++) sysutil_event_append(1, 1, 1);
  // The ring was filled again just above and nothing drains it here, so all 100 appends fail. The
  // bound of 20 lines includes the closing notice and leaves the exact limit open.
  out = output_of([] {
    for (int i = 0; i < 100; i++) cellSysutilQueueEvent(1, 0x300, 0);
  });
  EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 20);
  EXPECT_HAS(out, "further dropped events are not reported");
}

TEST_F(SysutilCallbacks, RegisterAndUnregisterSlots) {
  std::string out = output_of([] { EXPECT_EQ(cellSysutilRegisterCallback(2, CB_A, 9), 0); });
  EXPECT_EQ(out, "[cellSysutil] RegisterCallback(slot=2, func=0x00031000)\n");
  EXPECT_EQ(sysutil_slot(2).registered, 1u);
  EXPECT_EQ(sysutil_slot(2).userdata, 9u);
  // func 0 reads back as unregistered, with userdata 0.
  EXPECT_EQ(cellSysutilRegisterCallback(2, 0, 9), 0);
  EXPECT_EQ(sysutil_slot(2).registered, 0u);
  EXPECT_EQ(sysutil_slot(2).func, 0u);
  EXPECT_EQ(sysutil_slot(2).userdata, 0u);
  EXPECT_EQ(static_cast<u32>(cellSysutilRegisterCallback(4, CB_A, 0)), 0x8002B004u);
  EXPECT_EQ(static_cast<u32>(cellSysutilUnregisterCallback(4)), 0x8002B004u);
  cellSysutilRegisterCallback(3, CB_B, 1);
  out = output_of([] { EXPECT_EQ(cellSysutilUnregisterCallback(3), 0); });
  EXPECT_EQ(out, "[cellSysutil] UnregisterCallback(slot=3)\n");
  EXPECT_EQ(sysutil_slot(3).registered, 0u);
  // Rows for an unregistered slot or a slot above 3 are consumed without a call.
  cellSysutilQueueEvent(3, 1, 1);
  cellSysutilQueueEvent(9, 1, 1);
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
}

// A row holds the slot, status and parameter, while the function and userdata are looked up when
// it is drained. That is why registering after queueing still works, as long as no pump ran in
// between to use up the row.
TEST_F(SysutilCallbacks, ARowGoesToTheCallbackRegisteredAtDelivery) {
  cellSysutilQueueEvent(2, 0x121, 4);
  cellSysutilRegisterCallback(2, CB_D, 0x55);
  cellSysutilCheckCallback();
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].opd, CB_D);
  EXPECT_EQ(c[0].a[0], 0x121u);
  EXPECT_EQ(c[0].a[1], 4u);
  EXPECT_EQ(c[0].a[2], 0x55u);
}

// The outer pump runs CB_A from the FIFO; its nested pump leaves CB_B waiting but delivers row
// 0x10 to CB_C, which adds row 0x11 to the same drain. That makes three calls, and CB_B is the
// single call of the next pump.
TEST_F(SysutilCallbacks, ReentryFifoWaitsForTheNextPumpRingDrainsInTheSamePass) {
  cellSysutilRegisterCallback(0, CB_C, 3);
  auto& actions = call_recorder::get().actions;
  // A FIFO callback queues another entry and pumps again: the nested pump does not
  // run the FIFO, but it does drain the ring.
  actions[CB_A] = [](const recorded_call&) {
    cellSysutilQueueGuestCallback(CB_B, 2, 0);
    cellSysutilQueueEvent(0, 0x10, 0);
    cellSysutilCheckCallback();
  };
  // A ring callback queues one more row (once): delivered in the same drain.
  actions[CB_C] = [](const recorded_call& c) {
    // The test on 0x10 ends the chain. Without it each delivery would queue another row and the
    // drain would never find the ring empty.
    if (c.a[0] == 0x10) cellSysutilQueueEvent(0, 0x11, 0);
  };
  cellSysutilQueueGuestCallback(CB_A, 1, 0);
  cellSysutilCheckCallback();
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].opd, CB_A);
  EXPECT_EQ(c[1].opd, CB_C);
  EXPECT_EQ(c[1].a[0], 0x10u);
  EXPECT_EQ(c[2].opd, CB_C);
  EXPECT_EQ(c[2].a[0], 0x11u);
  cellSysutilCheckCallback();
  c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].opd, CB_B);
}

TEST_F(SysutilCallbacks, ThePumpRunsItsStepsInOrder) {
  // The lambdas below capture nothing, so they can convert to plain function pointers, and reach
  // the vector through this static. It points at a local, so none of them may run after the test
  // body returns.
  static std::vector<std::string>* steps;
  std::vector<std::string> seen;
  steps = &seen;
  cellSysutilRegisterCallback(1, CB_C, 0);
  auto& actions = call_recorder::get().actions;
  actions[CB_A] = [](const recorded_call&) { steps->push_back("eula callback"); };
  actions[CB_B] = [](const recorded_call&) { steps->push_back("fifo"); };
  actions[CB_C] = [](const recorded_call& c) { steps->push_back("ring " + std::to_string(c.a[0])); };
  g_sysutil_hooks.qrrl_pump = [] { steps->push_back("relay"); };
  g_sysutil_hooks.sceNpEula_deliver_pending = [] {
    steps->push_back("eula");
    const u64 args[8] = {};
    cellSysutilQueueGuestCallbackArgs(CB_A, args);
  };
  // This row is queued before the ring step and so arrives in the same pump as "ring 7". In the
  // same way the eula hook's entry makes this pump's FIFO step, behind CB_B, which was queued
  // earlier.
  cellSysutil_set_osk_pump([] {
    steps->push_back("osk");
    cellSysutilQueueEvent(1, 7, 0);
  });
  cellSysutilQueueGuestCallback(CB_B, 0, 0);
  EXPECT_EQ(cellSysutil_pump_seen(), 0u);
  const std::string out = output_of([] { cellSysutilCheckCallback(); });
  EXPECT_EQ(seen, (std::vector<std::string>{"relay", "eula", "osk", "fifo", "eula callback", "ring 7"}));
  EXPECT_EQ(out, "[cellSysutil] CheckCallback: the title pumps sysutil\n");
  EXPECT_EQ(cellSysutil_pump_seen(), 1u);
  EXPECT_EQ(output_of([] { cellSysutilCheckCallback(); }), "");  // the line prints once
}

TEST_F(SysutilCallbacks, NoGuestCallerLeavesTheFifoAndLosesTheRows) {
  cellSysutilRegisterCallback(0, CB_C, 0);
  cellSysutilQueueGuestCallback(CB_A, 0, 0);
  cellSysutilQueueEvent(0, 1, 0);
  // The caller is a global shared with the other tests. It is put back before the second pump, so
  // that whatever survived the first one can run and be recorded.
  guest_caller_fn saved = g_guest_caller;
  g_guest_caller = nullptr;
  cellSysutilCheckCallback();
  g_guest_caller = saved;
  cellSysutilCheckCallback();
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);  // the FIFO entry waited; the row was consumed
  EXPECT_EQ(c[0].opd, CB_A);
}

TEST_F(SysutilCallbacks, AFailedAllocationIsReportedNotLost) {
  // The count covers just the next allocation, so it is set again before each call that is meant
  // to fail.
  sysutil_fail_next_fifo_allocs(1);
  EXPECT_EQ(static_cast<u32>(cellSysutilQueueGuestCallback(CB_A, 0, 0)), 0x80010004u);
  sysutil_fail_next_fifo_allocs(1);
  const u64 args[8] = {};
  EXPECT_EQ(static_cast<u32>(cellSysutilQueueGuestCallbackArgs(CB_A, args)), 0x80010004u);
  // The settings dialog's finish callback: its loss is reported, not answered 0.
  sysutil_fail_next_fifo_allocs(1);
  std::string out = output_of([] { EXPECT_EQ(static_cast<u32>(cellSysconfOpen(2, CB_B, 8)), 0x80010004u); });
  EXPECT_EQ(out, "[cellSysutil] SysconfOpen(type=2, func=0x00031010) -> closed\n");
  // This pump shows that the three failed calls left no partial entry behind. Of the two
  // successful opens that follow, the one with func 0 queues nothing, hence a single call with
  // result 0 and userdata 8.
  cellSysutilCheckCallback();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(cellSysconfOpen(2, CB_B, 8), 0);
  EXPECT_EQ(cellSysconfOpen(2, 0, 8), 0);
  cellSysutilCheckCallback();
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].opd, CB_B);
  EXPECT_EQ(c[0].a[0], 0u);
  EXPECT_EQ(c[0].a[1], 8u);
}

// These forms take guest values: the argument list is the address of eight 64-bit words, 64 bytes
// in all. At 0xFFFFFFF8 just 8 bytes remain below the top, so the call is refused and queues
// nothing.
TEST_F(SysutilCallbacks, GuestFormsOfTheRuntimeHooks) {
  constexpr u32 ARGS = 0x52000;
  for (u32 i = 0; i < 8; i++) kit_write64(ARGS + 8 * i, 0x100 + i);
  EXPECT_EQ(cellSysutilQueueGuestCallbackArgs_row(CB_A, ARGS, 0, 0, 0, 0, 0, 0), 0u);
  EXPECT_EQ(cellSysutilQueueGuestCallbackArgs_row(CB_A, 0xFFFFFFF8u, 0, 0, 0, 0, 0, 0), 0x80010002u);
  // A guest value never becomes the keyboard hook.
  EXPECT_EQ(cellSysutil_set_osk_pump_row(0x12345678, 0, 0, 0, 0, 0, 0, 0), 0x80010002u);
  cellSysutilCheckCallback();
  const auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  for (u32 i = 0; i < 8; i++) EXPECT_EQ(c[0].a[i], 0x100u + i);
}

// Two threads pump while two others append 100,000 rows in all: every row reaches its
// callback exactly once, and each pumping thread sees each producer's rows in order.
TEST_F(SysutilCallbacks, ConcurrentPumpsAndProducersDeliverEveryRowOnceInOrder) {
  constexpr u32 PER_PRODUCER = 50000;
  cellSysutilRegisterCallback(0, CB_A, 0);
  cellSysutilRegisterCallback(1, CB_B, 1);
  struct seen_row {
    u32 consumer, producer, seq;
  };
  // The lock guards seen, while delivered is atomic because the pumping loops read it without the
  // lock. Callbacks run on the thread that pumps, so the thread-local id tells which consumer
  // delivered a row.
  static std::mutex seen_lock;
  static std::vector<seen_row> seen;
  static std::atomic<u32> delivered{0};
  static thread_local u32 consumer_id = 0;
  // Statics outlive the test body. In a repeated run a leftover count of 100,000 would end the
  // pumping loops at once.
  seen.clear();
  seen.reserve(2 * PER_PRODUCER);
  delivered = 0;
  auto note = [](const recorded_call& c) {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back({consumer_id, static_cast<u32>(c.a[0]), static_cast<u32>(c.a[1])});
    delivered.fetch_add(1);
  };
  call_recorder::get().actions[CB_A] = note;
  call_recorder::get().actions[CB_B] = note;
  std::vector<std::thread> threads;
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();  // the ring-full lines of the producers
  for (u32 p = 0; p < 2; p++) {
    threads.emplace_back([p] {
      // A full ring refuses the row, so the same seq is tried again until accepted. Moving on
      // instead would lose rows, delivered would never reach 100,000 and the consumers would loop
      // forever.
      for (u32 seq = 0; seq < PER_PRODUCER; seq++) {
        while (!sysutil_event_append(p, p, seq)) std::this_thread::yield();
      }
    });
  }
  for (u32 consumer = 1; consumer <= 2; consumer++) {
    threads.emplace_back([consumer] {
      consumer_id = consumer;
      while (delivered.load() < 2 * PER_PRODUCER) cellSysutilCheckCallback();
    });
  }
  // After the joins no other thread touches seen, so it is read below without the lock.
  for (auto& t : threads) t.join();
  std::fflush(stdout);
  ::testing::internal::GetCapturedStdout();
  calls();
  ASSERT_EQ(seen.size(), 2u * PER_PRODUCER);
  std::vector<std::vector<u8>> got(2, std::vector<u8>(PER_PRODUCER, 0));
  // Indexed by consumer, then producer; row 0 is unused because consumer ids start at 1, and -1
  // lets seq 0 pass. Order is checked per consumer because two pumps can interleave: one may note
  // seq 6 before the other notes seq 5.
  i64 last[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  u32 out_of_order = 0, twice = 0;
  for (const seen_row& r : seen) {
    ASSERT_LT(r.producer, 2u);
    ASSERT_LT(r.seq, PER_PRODUCER);
    if (got[r.producer][r.seq]++ != 0) ++twice;
    if (static_cast<i64>(r.seq) <= last[r.consumer][r.producer]) ++out_of_order;
    last[r.consumer][r.producer] = r.seq;
  }
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(out_of_order, 0u);
  // The repeat counter cannot see a row that never arrived; requiring a count of exactly 1 for
  // each seq does.
  for (u32 p = 0; p < 2; p++) EXPECT_EQ(std::count(got[p].begin(), got[p].end(), 1), PER_PRODUCER);
}

}  // namespace
