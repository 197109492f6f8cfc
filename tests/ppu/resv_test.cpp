// Reservations and store-conditionals: the contract's edge cases, the registry and
// its fatal limit, the kills, and the exact-count stress runs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host/host.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/ftab.h"
#include "ppu/resv.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// What translated code does for lwarx and stwcx. (the contract's steps). The guest
// word and the reservation are read and written as relaxed atomics: other threads'
// store-conditionals read them concurrently, as the runtime does.
template <typename T>
T load_relaxed(u32 ea) {
  // Guest memory is big-endian, so the raw word is swapped after the atomic load.
  // `std::atomic_ref` needs a naturally aligned object, so `ea` must be a multiple of `sizeof(T)`.
  return be_t<T>::swap(std::atomic_ref<T>(*reinterpret_cast<T*>(vm_ptr(ea))).load(std::memory_order_relaxed));
}
void set_reservation(ppu_context* c, u64 ea, u64 value) {
  // Relaxed atomics keep each field from tearing but give no order between the two, so another
  // thread may see the new value with the old address.
  std::atomic_ref<u64>(c->resv_value).store(value, std::memory_order_relaxed);
  std::atomic_ref<u64>(c->resv_addr).store(ea, std::memory_order_relaxed);
}
u32 lwarx(ppu_context* c, u32 ea) {
  u32 v = load_relaxed<u32>(ea);
  // The value recorded here is the one returned, so the later store-conditional compares memory
  // with exactly what the caller computed from.
  set_reservation(c, ea, v);
  return v;
}
u32 stwcx(ppu_context* c, u32 ea, u32 value) {
  // Only the low 32 bits of the held address are compared. On a mismatch the result is 0 and
  // `ppu_stwcx` is not called.
  const u64 held = std::atomic_ref<u64>(c->resv_addr).load(std::memory_order_relaxed);
  u32 ok = static_cast<u32>(held) == ea
               ? ppu_stwcx(ea, static_cast<u32>(std::atomic_ref<u64>(c->resv_value).load(std::memory_order_relaxed)), value)
               : 0;
  // The reservation ends whether or not the store succeeded, so a second `stwcx` at a nonzero
  // address fails until a new `lwarx`.
  std::atomic_ref<u64>(c->resv_addr).store(0, std::memory_order_relaxed);
  return ok;
}
u64 ldarx(ppu_context* c, u32 ea) {
  u64 v = load_relaxed<u64>(ea);
  set_reservation(c, ea, v);
  return v;
}

// Contexts that the registry may point at must outlive every later kill, so tests
// take them from a pool that lives for the whole program.
ppu_context* pool_context(int i) {
  // One slot more than the registry holds, so the exhaustion test can offer a further distinct
  // context. With a capacity of 128 the valid indices are 0 to 128.
  static ppu_context* pool = new ppu_context[PPU_RESV_CAPACITY + 1]();
  // Every call wipes the slot, including a reservation it holds, so a context must not be fetched
  // again while a thread uses it.
  pool[i] = ppu_context{};
  pool[i].thread_id = static_cast<u64>(i + 1);
  return &pool[i];
}

class Reservation : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Guest pages may be committed on first touch through this handler, so it goes in before the
    // guest space is used.
    host_fault_handler_install(vm_fault_handler);
    kit_guest_space();
    // The reset empties the registry, so registration has to come after it.
    ppu_resv_reset();
    spu_coherence_reset();
    a = pool_context(0);
    b = pool_context(1);
    ppu_resv_register_ctx(a);
    ppu_resv_register_ctx(b);
    host_thread()->current_ctx = a;
  }
  void TearDown() override {
    // The switches are read again after a reset, so the variables are unset first; in the other
    // order the next test could inherit them.
    host_thread()->current_ctx = nullptr;
    for (const char* n : {"PPU_RESV_OFF", "PPU_RESV_STORE"}) host_env_unset(n);
    ppu_resv_reset();
    spu_coherence_reset();
  }
  // Runs `body` with `ctx` as the calling thread's context.
  template <typename F>
  void as(ppu_context* ctx, F body) {
    // The body runs on the calling thread, so two contexts interleave in a fixed order without
    // real concurrency. Afterwards the current context is `a`, not whatever was current before, so
    // nested calls would come back to `a`.
    host_thread()->current_ctx = ctx;
    body();
    host_thread()->current_ctx = a;
  }
  ppu_context* a = nullptr;
  ppu_context* b = nullptr;
};

constexpr u32 A = 0x00300000;

TEST_F(Reservation, StoreConditionalFollowsHeldReservationAndEqualWord) {
  struct row {
    const char* what;
    u32 plain_store;  // value another thread stores between lwarx and stwcx.
    bool store_between;
    u32 want;
  };
  // The store-conditional compares values and does not detect writes: storing 5 over 5 goes
  // unnoticed and it succeeds, while 6 differs from the reserved 5 and it fails, leaving 6 in
  // memory.
  const row rows[] = {
      {"no store between", 0, false, 1},
      {"same value stored between", 5, true, 1},
      {"different value stored between", 6, true, 0},
  };
  for (const row& r : rows) {
    kit_write32(A, 5);
    lwarx(a, A);
    if (r.store_between) be_store32(vm_ptr(A), r.plain_store);
    EXPECT_EQ(stwcx(a, A, 9), r.want) << r.what;
    EXPECT_EQ(kit_read32(A), r.want ? 9u : r.plain_store) << r.what;
  }
}

TEST_F(Reservation, FirstStoreConditionalTakesTheOthersReservation) {
  kit_write32(A, 1);
  lwarx(a, A);
  as(b, [&] { lwarx(b, A); });
  // Success here marks `b`'s reservation lost. The value comparison alone would let `b` through
  // once the word is 1 again, so the mark is what makes its store fail.
  EXPECT_EQ(stwcx(a, A, 2), 1u);
  EXPECT_EQ(b->resv_addr, PPU_RESV_LOST);
  be_store32(vm_ptr(A), 1);  // the word holds the reserved value again
  as(b, [&] { EXPECT_EQ(stwcx(b, A, 3), 0u); });
  EXPECT_EQ(kit_read32(A), 1u);
}

TEST_F(Reservation, StoreConditionalToAnotherWordFailsBeforeTheRuntime) {
  kit_write32(A, 1);
  kit_write32(A + 4, 0);  // whatever an earlier test left there
  lwarx(a, A);
  // The helper holds 0x300000 and is asked for 0x300004, so it returns 0 on the address check
  // alone.
  EXPECT_EQ(stwcx(a, A + 4, 2), 0u);
  EXPECT_EQ(kit_read32(A + 4), 0u);
}

TEST_F(Reservation, DoublewordSuccessTakesReservationsOnBothHalves) {
  kit_write64(A, 7);
  as(b, [&] { lwarx(b, A + 4); });
  ldarx(a, A);
  // Calling `ppu_stdcx` directly skips the helper's clearing of `resv_addr`, so the mark left on
  // the storer's own reservation can be checked. `b` reserved only the second word, A + 4, and
  // loses it too.
  EXPECT_EQ(ppu_stdcx(A, 7, 8), 1u);
  EXPECT_EQ(kit_read64(A), 8u);
  EXPECT_EQ(b->resv_addr, PPU_RESV_LOST);
  EXPECT_EQ(a->resv_addr, PPU_RESV_LOST);
}

TEST_F(Reservation, ResvOffLetsBothReservationsSucceed) {
  host_env_set("PPU_RESV_OFF", "1");
  // The reset makes the switch take effect, but it also drops both contexts, hence the new
  // registrations.
  ppu_resv_reset();
  ppu_resv_register_ctx(a);
  ppu_resv_register_ctx(b);
  kit_write32(A, 1);
  lwarx(a, A);
  as(b, [&] { lwarx(b, A); });
  EXPECT_EQ(stwcx(a, A, 2), 1u);
  // With the kills off, only the value comparison is left. Putting 1 back makes `b`'s reserved
  // value match again, so its store succeeds as well.
  be_store32(vm_ptr(A), 1);
  as(b, [&] { EXPECT_EQ(stwcx(b, A, 3), 1u); });
  EXPECT_EQ(kit_read32(A), 3u);
}

TEST_F(Reservation, HostStoreKillsReservationsOnItsWordOnlyWithResvStore) {
  kit_write32(A, 1);
  lwarx(a, A);
  // The stored value equals the reserved one, so only the mark in `resv_addr` could show a kill.
  vm_store32_hle(A, 1);
  EXPECT_EQ(a->resv_addr, A) << "off by default";
  host_env_set("PPU_RESV_STORE", "1");
  ppu_resv_reset();
  ppu_resv_register_ctx(a);
  ASSERT_TRUE(ppu_resv_store_on());
  as(b, [&] { lwarx(b, A + 8); });
  // The address rounds down to its word: 0x300002 becomes 0x300000, the one `a` holds. The four
  // bytes end at A + 5, short of `b`'s word at A + 8.
  vm_store32_hle(A + 2, 1);  // same aligned word
  EXPECT_EQ(a->resv_addr, PPU_RESV_LOST);
  EXPECT_EQ(b->resv_addr, A + 8u) << "b is not registered after the reset, and on another word";
}

TEST_F(Reservation, RegisteringTwiceCountsOnce) {
  int before = ppu_resv_registered_count();
  ppu_resv_register_ctx(a);
  EXPECT_EQ(ppu_resv_registered_count(), before);
}

TEST_F(Reservation, TheHundredAndTwentyNinthContextStopsTheProcess) {
  // The statement runs in a child process. The count check guards the last registration: if 128
  // distinct contexts did not give a count of 128, the body would end without dying and the test
  // would fail.
  EXPECT_DEATH(
      {
        ppu_resv_reset();
        for (int i = 0; i < PPU_RESV_CAPACITY; ++i) ppu_resv_register_ctx(pool_context(i));
        if (ppu_resv_registered_count() == PPU_RESV_CAPACITY) ppu_resv_register_ctx(pool_context(PPU_RESV_CAPACITY));
      },
      "\\[ppu\\] FATAL: reservation registry exhausted: capacity=128 distinct contexts");
}

// ---- Stress -----------------------------------------------------------------------

constexpr int k_threads = 8;
constexpr u32 k_rounds = 1000000;  // increments per thread

void increment_loop(ppu_context* c, u32 ea, u32 rounds) {
  // The current context belongs to the host thread, so each worker has to set its own.
  host_thread()->current_ctx = c;
  for (u32 i = 0; i < rounds; ++i) {
    // A failed store-conditional means the word or the reservation changed, so the value is loaded
    // afresh. Each pass that leaves the loop adds exactly one.
    for (;;) {
      u32 v = lwarx(c, ea);
      if (stwcx(c, ea, v + 1)) break;
    }
  }
  host_thread()->current_ctx = nullptr;
}

TEST_F(Reservation, EightThreadsIncrementOneCounterExactly) {
  kit_write32(A, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    // Slots 10 to 17 stay clear of 0 and 1, which the fixture registers.
    ppu_context* c = pool_context(10 + t);
    ppu_resv_register_ctx(c);
    threads.emplace_back(increment_loop, c, A, k_rounds);
  }
  for (auto& th : threads) th.join();
  // One lost update would leave the counter below 8 * 1000000 = 8000000.
  EXPECT_EQ(kit_read32(A), k_threads * k_rounds);
}

std::atomic<u32> g_wakes{0};
// The counter is atomic because the hook runs on whichever worker's store takes the reservation.
void count_wake(spu_resv_state*) { g_wakes.fetch_add(1); }

TEST_F(Reservation, CountersInAWatchedLineStayExactWhileAnSpuHoldsIt) {
  constexpr u32 line = 0x00310000;
  for (u32 i = 0; i < 32; ++i) kit_write32(line + 4 * i, 0);
  spu_resv_state holder{};
  g_wakes = 0;
  g_vm_side_hooks.spu_wake = count_wake;
  // The holder is listed and its fields filled under one lock, so no storer that takes the lock
  // finds it half set.
  spu_lockline_lock();
  spu_resv_holder_add(&holder, line);
  holder.resv_addr = line;
  holder.resv_valid = 1;
  spu_lockline_unlock();

  // Each thread has its own counter word inside the line, and two share the first.
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    ppu_context* c = pool_context(20 + t);
    ppu_resv_register_ctx(c);
    // Threads 0 and 1 share the word at `line`; thread 2 uses line + 8 and so on up to line + 28
    // for thread 7. The word at line + 4 stays unused.
    u32 ea = line + 4u * static_cast<u32>(t == 1 ? 0 : t);
    threads.emplace_back(increment_loop, c, ea, k_rounds);
  }
  for (auto& th : threads) th.join();
  g_vm_side_hooks.spu_wake = nullptr;
  EXPECT_EQ(kit_read32(line), 2 * k_rounds);
  for (int t = 2; t < k_threads; ++t) EXPECT_EQ(kit_read32(line + 4u * static_cast<u32>(t)), k_rounds) << t;
  // The first store that takes the reservation clears `resv_valid`, records the event and wakes
  // the holder. Later stores find nothing valid to take, so eight million increments give a single
  // wake.
  EXPECT_EQ(holder.resv_valid, 0u);
  EXPECT_EQ(holder.event_status & SPU_EVENT_LOCKLINE_LOST, SPU_EVENT_LOCKLINE_LOST);
  EXPECT_EQ(g_wakes.load(), 1u) << "woken once: its reservation was taken once";
}

}  // namespace
