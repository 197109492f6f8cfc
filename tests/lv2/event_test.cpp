// Event queues, ports and flags as the guest and the runtime's producers use them:
// the edge cases as one table, waiters released by destroy, cancel, sets and
// time-outs, and senders and receivers racing with destroys.
#include <gtest/gtest.h>

#include "host/host.h"

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hle/hle.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "lv2_test_util.h"

namespace {

// Drives the event calls by number, through lv2_test_sc or, where a test sets registers itself,
// lv2_syscall, and reads ids, events and patterns back from these guest addresses. Calls that must
// block run on a host thread inside blocked_call while the test thread sends, sets, cancels or
// destroys. lv2_init starts each test with empty tables, which is why some tests can rely on the
// ids they get.
constexpr u32 ID = TEST_DATA;          // id outputs
// An event takes four 64-bit words, 32 bytes, so the 0x100 bytes up to PAT hold eight: the largest
// batch asked for below.
constexpr u32 EV = TEST_DATA + 0x100;  // event outputs
constexpr u32 PAT = TEST_DATA + 0x200; // pattern outputs
constexpr u32 SHIM = TEST_DATA + 0x300;

// Error codes are compared as 32-bit values, so the upper half of r3 is dropped. Success is
// checked on the whole result instead.
u32 code(u64 r3) { return static_cast<u32>(r3); }

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    ppu_hle_reset();
    lv2_init();
  }
  // Environment variables outlive a test, and one left set would change the answers of the tests
  // after it.
  void TearDown() override {
    for (const char* v : {"QOPH_EVT_LENIENT", "QOPH_NO_PORTROUTE"}) host_env_unset(v);
  }
  // Each create overwrites the word at ID, so the new id is read out at once. A failed create is
  // reported but does not stop the caller.
  static u32 queue(u64 size = 0, u64 key = 0) {
    EXPECT_EQ(lv2_test_sc(128, {ID, 0, key, size}), 0u);
    return kit_read32(ID);
  }
  // Creates the port with call 134 and connects it with 136; q = 0 leaves it unconnected. The name
  // comes back as the source of the events sent through it.
  static u32 port(u32 q, u64 name) {
    EXPECT_EQ(lv2_test_sc(134, {ID, 1, name}), 0u);
    const u32 p = kit_read32(ID);
    if (q != 0) {
      EXPECT_EQ(lv2_test_sc(136, {p, q}), 0u);
    }
    return p;
  }
  static u32 flag(u64 pattern) {
    EXPECT_EQ(lv2_test_sc(82, {ID, 0, pattern}), 0u);
    return kit_read32(ID);
  }
};

// The name labels failures through SCOPED_TRACE. An ASSERT inside run leaves only that case, and
// the table goes on.
struct edge_case {
  const char* name;
  std::function<void()> run;
};

TEST_F(Events, EdgeCases) {
  const edge_case cases[] = {
      {"a queue of size 0 or 200 holds 127 events",
       [] {
         for (u64 size : {0ull, 200ull}) {
           const u32 q = Events::queue(size);
           // Events 0 to 126 fit and the 128th send is refused: with -1 for a host producer, with
           // EBUSY for a guest sending through a port.
           for (u32 i = 0; i < 127; i++) ASSERT_EQ(event_queue_send(q, 1, i, 0, 0), 0) << size << " " << i;
           EXPECT_EQ(event_queue_send(q, 1, 127, 0, 0), -1) << size;
           const u32 p = Events::port(q, 0x77);
           EXPECT_EQ(code(lv2_test_sc(138, {p, 1, 2, 3})), CELL_EBUSY) << size;
         }
       }},
      {"a receive with timeout 500 on an empty queue times out at once",
       [] {
         const u32 q = Events::queue();
         EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 500})), CELL_ETIMEDOUT);
       }},
      {"a receive fills r4-r7 and the event at r4",
       [] {
         const u32 q = Events::queue();
         const u32 p = Events::port(q, 0xABCD);
         EXPECT_EQ(lv2_test_sc(138, {p, 11, 22, 33}), 0u);
         ppu_context c;
         // Passing a context gives access to the registers after the call, not only to r3.
         EXPECT_EQ(lv2_test_sc(130, {q, EV, 0}, &c), 0u);
         EXPECT_EQ(c.gpr[4], 0xABCDu);
         EXPECT_EQ(c.gpr[5], 11u);
         EXPECT_EQ(c.gpr[6], 22u);
         EXPECT_EQ(c.gpr[7], 33u);
         EXPECT_EQ(kit_read64(EV), 0xABCDu);
         EXPECT_EQ(kit_read64(EV + 24), 33u);
       }},
      {"a cancelled queue delivers its two pending events, then answers ECANCELED",
       [] {
         const u32 q = Events::queue();
         event_queue_send(q, 1, 0, 0, 0);
         event_queue_send(q, 2, 0, 0, 0);
         event_queue_cancel(q);
         // Cancelling keeps what is pending: both events come out in order before ECANCELED, which
         // is then the answer with and without a timeout.
         EXPECT_EQ(lv2_test_sc(130, {q, EV, 0}), 0u);
         EXPECT_EQ(kit_read64(EV), 1u);
         EXPECT_EQ(lv2_test_sc(130, {q, EV, 5000}), 0u);
         EXPECT_EQ(kit_read64(EV), 2u);
         EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 0})), CELL_ECANCELED);
         EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 5000})), CELL_ECANCELED);
         event_queue_uncancel(q);
         // ETIMEDOUT shows that the queue waits again instead of reporting the cancel.
         EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 500})), CELL_ETIMEDOUT);
       }},
      {"a send on a port never created lands in the queue of that number with source 0",
       [] {
         // Ids count up from 1, so this makes queues until number 3 exists while no port 3 does.
         u32 q = 0;
         while (q < 3) q = Events::queue();
         EXPECT_EQ(q, 3u);
         EXPECT_EQ(lv2_test_sc(138, {3, 7, 8, 9}), 0u);
         EXPECT_EQ(lv2_test_sc(130, {3, EV, 0}), 0u);
         EXPECT_EQ(kit_read64(EV), 0u);
         EXPECT_EQ(kit_read64(EV + 8), 7u);
         host_env_set("QOPH_NO_PORTROUTE", "1");
         lv2_init();  // switches are read once
         // lv2_init emptied the tables too, so queue 3 has to be made again. Without it ESRCH
         // would prove nothing about the switch.
         while (Events::queue() < 3) {
         }
         EXPECT_EQ(code(lv2_test_sc(138, {3, 7, 8, 9})), CELL_ESRCH);
         host_env_unset("QOPH_NO_PORTROUTE");
       }},
      {"a flag wait for no bits copies [r29] to [r29 + 36] without a flag",
       [] {
         kit_write32(SHIM, 0x11223344);
         // Cleared first, so that only the copy can put the value there.
         kit_write32(SHIM + 36, 0);
         ppu_context c = kit_stack_context(lv2_thread_stack(), {999, 0, 1, PAT, 0});
         // r29 is not an argument of the call, so the context is built by hand, with the call
         // number in r11.
         c.gpr[29] = SHIM;
         c.gpr[11] = 85;
         lv2_syscall(&c);
         EXPECT_EQ(c.gpr[3], 0u);
         EXPECT_EQ(kit_read32(SHIM + 36), 0x11223344u);
       }},
      {"AND with clear (0x11) on bits 0x6 of 0x7 returns 0x7 and leaves 0x1",
       [] {
         const u32 f = Events::flag(0x7);
         // The low digit 1 asks for all bits, the high digit 1 clears just those waited for: 0x7
         // without 0x6 leaves 0x1. The pattern returned is the one from before the clearing.
         EXPECT_EQ(lv2_test_sc(85, {f, 0x6, 0x11, PAT, 0}), 0u);
         EXPECT_EQ(kit_read64(PAT), 0x7u);
         EXPECT_EQ(lv2_test_sc(139, {f, PAT}), 0u);
         EXPECT_EQ(kit_read64(PAT), 0x1u);
         // Bit 0 alone satisfies the OR with 0x3, and the high digit 2 then clears the whole
         // pattern.
         EXPECT_EQ(lv2_test_sc(85, {f, 0x3, 0x22, PAT, 0}), 0u);  // OR, clear all
         EXPECT_EQ(lv2_test_sc(139, {f, PAT}), 0u);
         EXPECT_EQ(kit_read64(PAT), 0u);
       }},
      {"a failed trywait answers EBUSY and still writes the pattern",
       [] {
         const u32 f = Events::flag(0x4);
         kit_write64(PAT, 0);
         // 0x4 has neither bit of 0x3. After the set below the flag holds 0x7, and mode 0x01
         // clears nothing, so call 118 still finds 0x7 and masks it to 0x1.
         EXPECT_EQ(code(lv2_test_sc(86, {f, 0x3, 0x01, PAT})), CELL_EBUSY);
         EXPECT_EQ(kit_read64(PAT), 0x4u);
         EXPECT_EQ(lv2_test_sc(87, {f, 0x3}), 0u);
         EXPECT_EQ(lv2_test_sc(86, {f, 0x3, 0x01, PAT}), 0u);
         EXPECT_EQ(lv2_test_sc(118, {f, 0x1}), 0u);  // keeps bit 0 only
         EXPECT_EQ(lv2_test_sc(139, {f, PAT}), 0u);
         EXPECT_EQ(kit_read64(PAT), 0x1u);
       }},
      {"find by key: 0 finds nothing, a key finds the lowest queue that holds it",
       [] {
         EXPECT_EQ(event_queue_find_by_key(0), 0u);
         // The queue without a key takes id 1, so the two sharing 0x55 are 2 and 3, and the search
         // must answer 2.
         Events::queue(0, 0);
         const u32 a = Events::queue(0, 0x55);
         Events::queue(0, 0x55);
         EXPECT_EQ(event_queue_find_by_key(0x55), a);
         EXPECT_EQ(event_queue_find_by_key(0x56), 0u);
       }},
      {"destroy: missing, bad mode, lenient",
       [] {
         const u32 q = Events::queue();
         // The bad mode is refused before anything is destroyed: the next call still finds the
         // queue.
         EXPECT_EQ(code(lv2_test_sc(129, {q, 2})), CELL_EINVAL);
         EXPECT_EQ(lv2_test_sc(129, {q, 0}), 0u);
         // Below the range, above the 128 queues, and in range but already destroyed.
         for (u64 id : {u64{0}, u64{129}, u64{q}}) EXPECT_EQ(code(lv2_test_sc(129, {id, 0})), CELL_ESRCH);
         EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 0})), CELL_ESRCH);
         // This switch acts without another lv2_init, unlike QOPH_NO_PORTROUTE.
         host_env_set("QOPH_EVT_LENIENT", "1");
         EXPECT_EQ(lv2_test_sc(129, {q, 0}), 0u);
         EXPECT_EQ(lv2_test_sc(135, {200}), 0u);
         host_env_unset("QOPH_EVT_LENIENT");
         EXPECT_EQ(code(lv2_test_sc(135, {200})), CELL_ESRCH);
       }},
      {"ports: connected twice, not connected, destroyed queue disconnects",
       [] {
         const u32 q = Events::queue();
         const u32 p = Events::port(q, 1);
         EXPECT_EQ(code(lv2_test_sc(136, {p, q})), CELL_EISCONN);
         // The port is still connected here, so ESRCH rather than EISCONN shows that the queue id
         // is checked first.
         EXPECT_EQ(code(lv2_test_sc(136, {p, 129})), CELL_ESRCH);
         EXPECT_EQ(lv2_test_sc(137, {p}), 0u);
         EXPECT_EQ(code(lv2_test_sc(137, {p})), CELL_ENOTCONN);
         EXPECT_EQ(code(lv2_test_sc(138, {p, 0, 0, 0})), CELL_ENOTCONN);
         EXPECT_EQ(lv2_test_sc(136, {p, q}), 0u);
         EXPECT_EQ(lv2_test_sc(129, {q, 1}), 0u);
         // ENOTCONN, not ESRCH: the port outlives its queue and can be connected again.
         EXPECT_EQ(code(lv2_test_sc(137, {p})), CELL_ENOTCONN);
         EXPECT_EQ(code(lv2_test_sc(138, {257, 0, 0, 0})), CELL_ESRCH);
         EXPECT_EQ(lv2_test_sc(135, {p}), 0u);
         EXPECT_EQ(code(lv2_test_sc(138, {p, 0, 0, 0})), CELL_ESRCH);  // no queue p either
       }},
      {"tables full: 128 queues, 256 flags",
       [] {
         for (int i = 0; i < 128; i++) Events::queue();
         EXPECT_EQ(code(lv2_test_sc(128, {ID, 0, 0, 0})), CELL_EAGAIN);
         // The host-side creator has no error code to give; 0 is its answer for no queue, as ids
         // start at 1.
         EXPECT_EQ(event_queue_create_direct(1, 8), 0u);
         for (int i = 0; i < 256; i++) Events::flag(0);
         EXPECT_EQ(code(lv2_test_sc(82, {ID, 0, 0})), CELL_EAGAIN);
         EXPECT_EQ(event_flag_create_host(ID, 0), lv2_code(CELL_EAGAIN));
       }},
      {"flags: missing ids, host creation, kick",
       [] {
         // Below the range, above the 256 flags, and in range but not created.
         for (u64 id : {u64{0}, u64{257}, u64{5}}) {
           EXPECT_EQ(code(lv2_test_sc(87, {id, 1})), CELL_ESRCH) << id;
           EXPECT_EQ(code(lv2_test_sc(139, {id, PAT})), CELL_ESRCH) << id;
           // The wait asks for bit 0 because a wait for no bits succeeds even without a flag.
           EXPECT_EQ(code(lv2_test_sc(85, {id, 1, 1, PAT, 0})), CELL_ESRCH) << id;
         }
         EXPECT_EQ(event_flag_create_host(ID, 0x10), 0);
         const u32 f = kit_read32(ID);
         event_flag_kick_all();
         EXPECT_EQ(lv2_test_sc(139, {f, PAT}), 0u);
         // A kick sets all 64 bits, which satisfies whatever a waiter asks for.
         EXPECT_EQ(kit_read64(PAT), ~0ull);
         EXPECT_EQ(lv2_test_sc(83, {f}), 0u);
         EXPECT_EQ(code(lv2_test_sc(83, {f})), CELL_ESRCH);
       }},
      {"tryreceive takes or discards up to n, drain empties",
       [] {
         const u32 q = Events::queue();
         for (u64 i = 1; i <= 5; i++) event_queue_send(q, i, 0, 0, 0);
         EXPECT_EQ(lv2_test_sc(131, {q, EV, 2, ID}), 0u);
         EXPECT_EQ(kit_read32(ID), 2u);
         // The second event starts 32 bytes after the first.
         EXPECT_EQ(kit_read64(EV + 32), 2u);
         // This throws away event 3, leaving 4 and 5 for the drain.
         EXPECT_EQ(lv2_test_sc(131, {q, 0, 0, ID}), 0u);  // n at least 1, discarded
         EXPECT_EQ(kit_read32(ID), 1u);
         EXPECT_EQ(lv2_test_sc(133, {q}), 0u);
         EXPECT_EQ(lv2_test_sc(131, {q, EV, 8, ID}), 0u);
         EXPECT_EQ(kit_read32(ID), 0u);
         EXPECT_EQ(code(lv2_test_sc(131, {200, EV, 8, ID})), CELL_ESRCH);
       }},
      {"send_counted advances its counter while the queue exists, also when full",
       [] {
         const u32 q = Events::queue(1);
         u64 counter = 100;
         // The event carries the counter as it was before the step: 100 goes in and the counter
         // becomes 110. The dropped second send still moves it to 120, while a missing queue
         // leaves it alone.
         EXPECT_TRUE(event_queue_send_counted(q, 1, 2, 3, &counter, 10));
         EXPECT_TRUE(event_queue_send_counted(q, 1, 2, 3, &counter, 10));  // dropped: full
         EXPECT_EQ(counter, 120u);
         EXPECT_FALSE(event_queue_send_counted(q + 1, 1, 2, 3, &counter, 10));
         EXPECT_EQ(counter, 120u);
         EXPECT_EQ(lv2_test_sc(130, {q, EV, 0}), 0u);
         EXPECT_EQ(kit_read64(EV + 24), 100u);
       }},
  };
  // Keeps the kernel's messages about these deliberate errors out of the test output; the captured
  // text is dropped.
  testing::internal::CaptureStderr();
  for (const edge_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty tables for each case: some count on the first ids, and one fills the tables
    // completely.
    lv2_init();
    c.run();
  }
  testing::internal::GetCapturedStderr();
}

// A guest thread blocked in a receive or a flag wait, on a host thread of its own.
struct blocked_call {
  u64 number;
  std::vector<u64> args;
  // Set after r3, so a thread that sees it set knows the call has returned.
  std::atomic<int> done{0};
  u64 r3 = 0;
  host_thread_handle* thread = nullptr;
  u32 stack;

  // The thread starts in the body, once all members are set, and keeps a pointer to this object.
  // The object must therefore stay in place, and finish must be called before it goes out of
  // scope. Each call running at the same time needs a stack of its own.
  blocked_call(u64 n, std::vector<u64> a, u32 sp) : number(n), args(std::move(a)), stack(sp) {
    thread = host_thread_start(
        [](void* p) {
          auto* b = static_cast<blocked_call*>(p);
          ppu_context c = kit_stack_context(b->stack);
          // Arguments go in from r3 upwards.
          for (std::size_t i = 0; i < b->args.size(); i++) c.gpr[3 + i] = b->args[i];
          c.gpr[11] = b->number;
          lv2_syscall(&c);
          b->r3 = c.gpr[3];
          b->done = 1;
        },
        this, 0, "blocked");
  }
  // The join makes r3 readable without a lock. Call it once per object.
  u32 finish() {
    host_thread_join(thread);
    return code(r3);
  }
};

TEST_F(Events, ForcedDestroyReleasesTheWaiterAndDisconnectsPorts) {
  const u32 q = queue();
  const u32 p = port(q, 5);
  // The loop below waits until the waiter is counted. A destroy that came earlier would make the
  // receive answer ESRCH instead of ECANCELED.
  blocked_call waiter(130, {q, EV, 0}, TEST_STACK - 0x2000);
  while (event_queue_waiter_count(q) == 0) host_sleep_ms(1);
  EXPECT_EQ(code(lv2_test_sc(129, {q, 0})), CELL_EBUSY);  // mode 0 refuses while it waits
  EXPECT_EQ(lv2_test_sc(129, {q, 1}), 0u);
  EXPECT_EQ(waiter.finish(), CELL_ECANCELED);
  EXPECT_EQ(code(lv2_test_sc(137, {p})), CELL_ENOTCONN);
}

TEST_F(Events, CancelAfterThePendingEventsReleasesATimedWaiter) {
  const u32 q = queue();
  // Ten seconds: if the cancel woke nobody, the wait would end in ETIMEDOUT and fail the check.
  blocked_call waiter(130, {q, EV, 10000000}, TEST_STACK - 0x2000);
  while (event_queue_waiter_count(q) == 0) host_sleep_ms(1);
  event_queue_cancel(q);
  EXPECT_EQ(waiter.finish(), CELL_ECANCELED);
}

TEST_F(Events, TimedReceiveTimesOutAndASendWakesAnUnlimitedOne) {
  const u32 q = queue();
  const u64 start = host_perf_counter();
  EXPECT_EQ(code(lv2_test_sc(130, {q, EV, 20000})), CELL_ETIMEDOUT);
  // Timeouts are in microseconds. Multiplying before dividing keeps the fraction of a second.
  EXPECT_GE((host_perf_counter() - start) * 1000000 / host_perf_frequency(), 20000u);
  blocked_call waiter(130, {q, EV, 0}, TEST_STACK - 0x2000);
  // Normally long enough for the receive to block. If it is not, the event is simply pending and
  // the answer is the same.
  host_sleep_ms(5);
  EXPECT_EQ(event_queue_send(q, 9, 0, 0, 0), 0);
  EXPECT_EQ(waiter.finish(), 0u);
}

TEST_F(Events, FlagWaitersWakeOnSetAndLeaveADestroyedFlagWithEcanceled) {
  const u32 f = flag(0);
  blocked_call setter_wait(85, {f, 0x2, 0x01, PAT + 8, 0}, TEST_STACK - 0x2000);
  // A sleep is enough here, as a set that comes early stays in the flag. The orphan below has to
  // be counted first, because a destroyed flag would answer ESRCH.
  host_sleep_ms(5);
  EXPECT_EQ(lv2_test_sc(87, {f, 0x2}), 0u);
  EXPECT_EQ(setter_wait.finish(), 0u);
  EXPECT_EQ(kit_read64(PAT + 8), 0x2u);

  // The flag still holds 0x2, so bit 0x100 keeps this wait asleep until the destroy.
  blocked_call orphan(85, {f, 0x100, 0x01, PAT + 16, 0}, TEST_STACK - 0x3000);
  while (event_flag_waiter_count(f) == 0) host_sleep_ms(1);
  EXPECT_EQ(lv2_test_sc(83, {f}), 0u);
  EXPECT_EQ(orphan.finish(), CELL_ECANCELED);
}

TEST_F(Events, TimedFlagWaitKeepsOneDeadlineThroughUnrelatedSets) {
  const u32 f = flag(0);
  // The deadline is 30 ms away, while each set of bit 0x2 changes the flag without satisfying the
  // wait for 0x1.
  blocked_call waiter(85, {f, 0x1, 0x01, PAT, 30000}, TEST_STACK - 0x2000);
  // Unrelated sets every millisecond: a wait that restarted on each wake-up would
  // never time out; this one must, long before the setter gives up (3 s).
  int sets = 0;
  while (!waiter.done.load() && sets < 3000) {
    lv2_test_sc(87, {f, 0x2});
    host_sleep_ms(1);
    sets++;
  }
  EXPECT_EQ(waiter.finish(), CELL_ETIMEDOUT);
  // Tells a wait that ended during the sets from one that ended only after they stopped.
  EXPECT_LT(sets, 3000);
}

// Four senders and two receivers on one queue while other queues are created and
// force-destroyed around them (two more receivers wait on those): every event the
// main queue accepted is received exactly once, and nothing else arrives.
TEST_F(Events, SendersAndReceiversWithRandomDestroysLoseNothingAccepted) {
  constexpr u32 SENDERS = 4, PER_SENDER = 2000, RECEIVERS = 2;
  // The largest size, yet far below the 8000 events sent, so senders can run into a full queue.
  const u32 main_q = queue(127);
  std::atomic<int> stop{0};
  std::atomic<u32> accepted{0};
  struct sender_arg {
    u32 q, index;
    std::atomic<u32>* accepted;
    std::vector<u8> ok;
  };
  // Sized before any thread starts: the threads keep pointers to the elements, which a growing
  // vector would move.
  std::vector<sender_arg> sargs(SENDERS);
  std::vector<host_thread_handle*> senders;
  for (u32 s = 0; s < SENDERS; s++) {
    sargs[s] = {main_q, s, &accepted, std::vector<u8>(PER_SENDER, 0)};
    senders.push_back(host_thread_start(
        [](void* p) {
          auto* a = static_cast<sender_arg*>(p);
          // The sender's index travels as the source and i as the first data word, so each pair is
          // unique across all senders.
          for (u32 i = 0; i < PER_SENDER; i++) {
            while (event_queue_send(a->q, a->index, i, 0, 0) != 0) host_thread_yield();  // full: retry
            a->ok[i] = 1;
            a->accepted->fetch_add(1);
          }
        },
        &sargs[s], 0, "sender"));
  }
  struct receiver_arg {
    u32 q;
    u32 stack;
    std::atomic<int>* stop;
    // Filled by its own receiver only and read after the join, so it needs no lock.
    std::vector<std::pair<u64, u64>> got;
  };
  std::vector<receiver_arg> rargs(RECEIVERS);
  std::vector<host_thread_handle*> receivers;
  for (u32 r = 0; r < RECEIVERS; r++) {
    rargs[r] = {main_q, TEST_STACK - 0x4000 - 0x1000 * r, &stop, {}};
    receivers.push_back(host_thread_start(
        [](void* p) {
          auto* a = static_cast<receiver_arg*>(p);
          ppu_context c = kit_stack_context(a->stack);
          for (;;) {
            // All arguments are set again on each pass, because a receive returns the event in r4
            // to r7 and overwrites them. r4 = 0 gives no address for a copy in memory.
            c.gpr[3] = a->q;
            c.gpr[4] = 0;
            c.gpr[5] = 2000;  // timed, so the end of the run is seen
            c.gpr[11] = 130;
            lv2_syscall(&c);
            // stop is looked at only after a receive that got nothing, so a receiver does not
            // leave while it still gets events.
            if (c.gpr[3] == 0) {
              a->got.emplace_back(c.gpr[5 - 1], c.gpr[5]);
            } else if (a->stop->load()) {
              return;
            }
          }
        },
        &rargs[r], 0, "receiver"));
  }
  // The churn: short-lived queues with a waiter each, destroyed by force at random.
  u32 seed = 12345;
  for (int round = 0; round < 60; round++) {
    const u32 q = event_queue_create_direct(0, 4);
    ASSERT_NE(q, 0u);
    blocked_call w(130, {q, 0, 0}, TEST_STACK - 0x8000);
    seed = seed * 1103515245u + 12345u;
    host_sleep_us((seed >> 16) % 2000);
    // The waiter may take this event, be cancelled by the destroy, or arrive after it, hence the
    // three answers accepted below. Were the event to stray into the main queue, its pair 1/2
    // would double sender 1's third event and show up as a duplicate.
    event_queue_send(q, 1, 2, 3, 4);
    ppu_context c = kit_stack_context(TEST_STACK - 0x9000, {q, 1});
    c.gpr[11] = 129;
    lv2_syscall(&c);
    // Joined in each round, before w goes out of scope under its thread.
    const u32 r = w.finish();
    EXPECT_TRUE(r == 0 || r == CELL_ECANCELED || r == CELL_ESRCH) << std::hex << r;  // ESRCH: it came after the destroy
  }
  // The senders have to end first. With stop set earlier, both receivers could leave during a
  // pause, and the senders would retry on a full queue for ever.
  for (host_thread_handle* t : senders) host_thread_join(t);
  stop = 1;  // the receivers leave once a timed receive finds the queue empty
  for (host_thread_handle* t : receivers) host_thread_join(t);
  std::set<std::pair<u64, u64>> seen;
  size_t total = 0;
  for (const receiver_arg& a : rargs)
    for (const auto& e : a.got) {
      EXPECT_TRUE(seen.insert(e).second) << "received twice: " << e.first << "/" << e.second;
      total++;
    }
  EXPECT_EQ(accepted.load(), SENDERS * PER_SENDER);
  // With no pair seen twice, 8000 received out of 8000 accepted means that none was lost.
  EXPECT_EQ(total, static_cast<size_t>(SENDERS * PER_SENDER));
}

}  // namespace

namespace {

// The diagnostic switches that change answers, each read at the module's start-up.
class EventSwitches : public Events {
 protected:
  // Replaces the clean-up of the base class. The last lv2_init makes the module read the switches
  // again, now unset.
  void TearDown() override {
    for (const char* v : {"EVT_RECV_KICK", "PS3_EVF_FORCE", "PS3_EVF_OK_IF_MISSING", "QOPH_FAKECOMPLETE"})
      host_env_unset(v);
    lv2_init();
  }
  // The variable must be set before lv2_init reads it. The call also empties the tables, so ids
  // from before a restart are gone.
  static void restart(const char* name, const char* value) {
    host_env_set(name, value);
    lv2_init();
  }
};

TEST_F(EventSwitches, RecvKickRedeliversTheLastEventOfAnIdleQueue) {
  restart("EVT_RECV_KICK", "1:20");
  const u32 q = queue();
  // The value 1:20 names queue 1 and 20 ms, so the test means something only if this queue got id
  // 1.
  ASSERT_EQ(q, 1u);
  EXPECT_EQ(event_queue_send(q, 0x42, 1, 2, 3), 0);
  EXPECT_EQ(lv2_test_sc(130, {q, EV, 0}), 0u);
  // Cleared, so that the second 0x42 must come from the new delivery. Timeout 0 has no limit, so
  // without the switch this receive would not return.
  kit_write64(EV, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(lv2_test_sc(130, {q, EV, 0}), 0u);  // nothing pending: the last event after 20 ms
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kit_read64(EV), 0x42u);
  EXPECT_NE(log.find("[evt] EVT_RECV_KICK: q=1 idle 20 ms -> re-delivered last event"), std::string::npos);
}

TEST_F(EventSwitches, FlagForceAndMissingFlagsAnswerAtOnce) {
  restart("PS3_EVF_FORCE", "1");
  const u32 f = flag(0);
  EXPECT_EQ(lv2_test_sc(85, {f, 0x8, 0x01, PAT, 0}), 0u);
  // No bit was set; the answer is simply the pattern asked for.
  EXPECT_EQ(kit_read64(PAT), 0x8u);
  restart("PS3_EVF_OK_IF_MISSING", "1");
  kit_write64(PAT, 0);
  // 77 is a possible id without a flag behind it, while 300 below lies above the 256 there can be.
  EXPECT_EQ(lv2_test_sc(85, {77, 0x30, 0x01, PAT, 0}), 0u);
  EXPECT_EQ(kit_read64(PAT), 0x30u);
  EXPECT_EQ(code(lv2_test_sc(85, {300, 0x30, 0x01, PAT, 0})), CELL_ESRCH);  // out of range still refused
}

TEST_F(EventSwitches, FakeCompleteAnswersQueuesTwoAndThreeAtOnce) {
  restart("QOPH_FAKECOMPLETE", "1");
  // Takes id 1, so that the next queue becomes number 2.
  queue();
  const u32 q2 = queue();
  // A non-zero mark: the 0 read back shows that an event was written although none was sent.
  kit_write64(EV, 9);
  EXPECT_EQ(lv2_test_sc(130, {q2, EV, 0}), 0u);
  EXPECT_EQ(kit_read64(EV), 0u);
}

}  // namespace
