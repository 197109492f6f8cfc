// The store protocol: the bitmap, host and slow-path stores into watched lines, the
// notification of PPU reservations, watchers and SPU holders, and the live counts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "guest_endian.h"
#include "guest_kit.h"
#include "ppu/resv.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// A fake SPU context: the protocol's fields plus a wake-up count.
struct fake_spu {
  // This must stay the first member: `fake_wake` is handed a pointer to it and casts that to the
  // enclosing `fake_spu`.
  spu_resv_state resv;
  int wakes;
};
void fake_wake(spu_resv_state* s) { reinterpret_cast<fake_spu*>(s)->wakes += 1; }

// Sets up a reservation as an SPU would hold it. Listing the holder, storing the line address and
// marking it valid happen under one lock. The address is rounded down to 128 bytes, so L + 0x85
// becomes L + 0x80.
void reserve(fake_spu& spu, u32 ea) {
  spu_lockline_lock();
  spu_resv_holder_add(&spu.resv, ea);
  spu.resv.resv_addr = ea & ~0x7Fu;
  spu.resv.resv_valid = 1;
  spu_lockline_unlock();
}

// Filled without a lock, because the stores that trigger watchers here are made on the test's own
// thread.
std::vector<void*> g_watch_calls;
void on_watch(void* object) { g_watch_calls.push_back(object); }

ppu_context* pool_context(int i) {
  // Four slots, indices 0 to 3, never freed because the registry keeps pointers to them. Fetching
  // a slot again wipes it.
  static ppu_context* pool = new ppu_context[4]();
  pool[i] = ppu_context{};
  pool[i].thread_id = static_cast<u64>(i + 1);
  return &pool[i];
}

class StoreProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    host_fault_handler_install(vm_fault_handler);
    kit_guest_space();
    // The reset leaves the bitmap unpublished and the holder list and loss count empty. Tests that
    // expect a null bitmap or an exact number of holders rely on it.
    spu_coherence_reset();
    ppu_resv_reset();
    g_vm_side_hooks.spu_wake = fake_wake;
    g_watch_calls.clear();
    host_thread()->current_ctx = nullptr;
  }
  void TearDown() override {
    g_vm_side_hooks.spu_wake = nullptr;
    // The variable goes before the reset, since the next lock after a reset reads the switches
    // again.
    host_env_unset("HALYARD_SPU_LIVE_HOLDERS");
    host_thread()->current_ctx = nullptr;
    spu_coherence_reset();
    ppu_resv_reset();
  }
};

// The address is a multiple of 1024. One bitmap byte covers eight 128-byte lines, so this line is
// bit 0 of its byte.
constexpr u32 L = 0x00400000;  // a line

TEST_F(StoreProtocol, WithoutSpuActivityTheBitmapStaysUnpublished) {
  vm_store32_hle(L, 1);
  vm_write32(L + 4, 2);
  // The bitmap is published only once a line is reserved or watched, so both kinds of store must
  // work while the pointer is null.
  EXPECT_EQ(spu_line_bitmap, nullptr);
  EXPECT_FALSE(spu_line_is_watched(L));
  EXPECT_EQ(kit_read32(L), 1u);
  EXPECT_EQ(kit_read32(L + 4), 2u);
}

TEST_F(StoreProtocol, BitmapMarksTheLineOfTheAddress) {
  fake_spu spu{};
  reserve(spu, L + 0x85);  // line L + 0x80
  ASSERT_NE(spu_line_bitmap, nullptr);
  // For 0x400080 the byte index is 0x400080 >> 10 = 0x1001 - 1 = 0x1000 and the bit is (0x400080
  // >> 7) & 7 = 1, so the byte is 2. Comparing the whole byte also shows that no neighbouring line
  // was marked.
  EXPECT_EQ(spu_line_bitmap[(L + 0x80) >> 10], 1u << (((L + 0x80) >> 7) & 7));
  EXPECT_TRUE(spu_line_is_watched(L + 0xFF));
  EXPECT_FALSE(spu_line_is_watched(L + 0x7F));
  EXPECT_FALSE(spu_line_is_watched(L + 0x100));
}

TEST_F(StoreProtocol, HostStoreTakesTheHoldersReservationAndWakesIt) {
  fake_spu spu{};
  reserve(spu, L);
  struct row {
    const char* what;
    void (*store)(u32);
  };
  const row rows[] = {
      {"vm_store8_hle", [](u32 ea) { vm_store8_hle(ea, 1); }},
      {"vm_store16_hle", [](u32 ea) { vm_store16_hle(ea, 1); }},
      {"vm_store32_hle", [](u32 ea) { vm_store32_hle(ea, 1); }},
      {"vm_store64_hle", [](u32 ea) { vm_store64_hle(ea, 1); }},
      {"vm_write32 (translated code)", [](u32 ea) { vm_write32(ea, 1); }},
      {"vm_write64 (translated code)", [](u32 ea) { vm_write64(ea, 1); }},
  };
  for (const row& r : rows) {
    // Losing a reservation does not take the holder off the list, so setting the flag by hand is
    // enough to arm it for the next row.
    spu.resv.resv_valid = 1;
    spu.resv.event_status = 0;
    spu.wakes = 0;
    // The store hits the middle of the line, 64 bytes from the reserved address, because a
    // reservation covers all 128 bytes.
    r.store(L + 0x40);
    EXPECT_EQ(spu.resv.event_status, SPU_EVENT_LOCKLINE_LOST) << r.what;
    EXPECT_EQ(spu.resv.resv_valid, 0u) << r.what;
    EXPECT_EQ(spu.wakes, 1) << r.what;
  }
  spu.resv.resv_valid = 1;
  vm_store32_hle(L + 0x80, 1);  // the next line is not the reserved one
  EXPECT_EQ(spu.resv.resv_valid, 1u);
  // One loss for each of the six rows; the store to the next line adds none.
  EXPECT_EQ(spu_resv_lost_count(), 6u);
}

TEST_F(StoreProtocol, DmaPutKeepsTheIssuersReservationOnly) {
  fake_spu mine{}, other{};
  reserve(mine, L);
  reserve(other, L);
  // `spu_dma_put_notify` is called with the lock already held, whereas the store functions in the
  // other tests are called without it.
  spu_lockline_lock();
  // The second argument names the issuer, whose own reservation is passed over; `other` holds the
  // same line and loses it.
  spu_dma_put_notify(L, &mine.resv);
  spu_lockline_unlock();
  EXPECT_EQ(mine.resv.resv_valid, 1u);
  EXPECT_EQ(mine.wakes, 0);
  EXPECT_EQ(other.resv.resv_valid, 0u);
  EXPECT_EQ(other.wakes, 1);
}

TEST_F(StoreProtocol, StoppedHolderLeavesTheLineMarkedAndUnheld) {
  fake_spu spu{};
  reserve(spu, L);
  // Called without holding the lock, unlike `spu_resv_holder_add`.
  spu_resv_drop_ctx(&spu.resv);
  EXPECT_EQ(spu_resv_holder_count(), 0u);
  EXPECT_EQ(spu.resv.in_holder_list, 0u);
  spu_line_watcher w{};
  spu_lockline_lock();
  // With no holder left, the watcher gives the store something to call, so that the notified path
  // can be seen.
  spu_line_watch_add(&w, L, on_watch, &w);
  spu_lockline_unlock();
  vm_store32_hle(L, 5);
  EXPECT_EQ(spu.wakes, 0);
  EXPECT_EQ(g_watch_calls.size(), 1u) << "the store still took the notified path";
  EXPECT_TRUE(spu_line_is_watched(L));
}

TEST_F(StoreProtocol, LineStoreTakesOtherPpuReservationsButNotTheStorersOwn) {
  ppu_context* me = pool_context(0);
  ppu_context* other = pool_context(1);
  ppu_resv_register_ctx(me);
  ppu_resv_register_ctx(other);
  fake_spu spu{};
  // The SPU reservation is what marks the line, and so sends the store below through the protocol.
  reserve(spu, L);
  // Neither context reserved the stored word at L + 0x10. In a marked line the whole 128 bytes
  // count, so L + 0x7C is lost too. The storer is recognised through `current_ctx` and keeps its
  // own reservation.
  me->resv_addr = L + 8;
  other->resv_addr = L + 0x7C;
  host_thread()->current_ctx = me;
  vm_store32_hle(L + 0x10, 1);
  EXPECT_EQ(me->resv_addr, L + 8u);
  EXPECT_EQ(other->resv_addr, PPU_RESV_LOST);
}

TEST_F(StoreProtocol, WatcherIsCalledPerMarkedStoreUntilRemoved) {
  spu_line_watcher w{};
  int object = 0;
  spu_lockline_lock();
  // The address is rounded down to its line, so L + 0x13 watches all of L. The last argument is
  // passed back to the callback untouched.
  spu_line_watch_add(&w, L + 0x13, on_watch, &object);
  spu_lockline_unlock();
  EXPECT_EQ(w.line, L);
  vm_store32_hle(L + 0x20, 1);
  vm_write8(L + 0x7F, 1);
  vm_store32_hle(L + 0x80, 1);  // another line
  ASSERT_EQ(g_watch_calls.size(), 2u);
  EXPECT_EQ(g_watch_calls[0], &object);
  spu_lockline_lock();
  // Removal unlinks the watcher but leaves the bitmap bit set, so later stores to the line are
  // still checked and find nobody to call.
  spu_line_watch_remove(&w);
  spu_lockline_unlock();
  EXPECT_EQ(w.next, nullptr);
  vm_store32_hle(L, 1);
  EXPECT_EQ(g_watch_calls.size(), 2u);
  EXPECT_TRUE(spu_line_is_watched(L));
}

TEST_F(StoreProtocol, LiveCountsSkipTheScanOfAnUnheldLine) {
  host_env_set("HALYARD_SPU_LIVE_HOLDERS", "1");
  testing::internal::CaptureStderr();
  // The switch is read at the first lock after this reset, the one inside `reserve`, so the
  // message falls within the capture.
  spu_coherence_reset();
  fake_spu spu{};
  reserve(spu, L);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu-coh] live reservation holder counts on\n");
  EXPECT_EQ(spu_line_live_count(L), 1);
  spu_line_watcher w{};
  spu_lockline_lock();
  spu_line_watch_add(&w, L + 0x100, on_watch, nullptr);
  // Adding a listed holder again moves it instead of listing it twice: the count of L falls from 1
  // to 0 and that of L + 0x200 rises to 1.
  spu_resv_holder_add(&spu.resv, L + 0x200);  // moves its count to another line
  spu_lockline_unlock();
  EXPECT_EQ(spu_line_live_count(L), 0);
  EXPECT_EQ(spu_line_live_count(L + 0x200), 1);
  u32 skipped = spu_resv_skipped_scans();
  // This line is watched but has no live holder, so the watcher is called while the holder scan is
  // skipped, which raises the counter by one.
  vm_store32_hle(L + 0x100, 1);
  EXPECT_EQ(g_watch_calls.size(), 1u);
  EXPECT_EQ(spu_resv_skipped_scans(), skipped + 1);
  spu_lockline_lock();
  spu_resv_holder_clear(&spu.resv);
  spu_lockline_unlock();
  EXPECT_EQ(spu_line_live_count(L + 0x200), 0);
}

TEST_F(StoreProtocol, ThreadsRacingToTheFirstLockReadTheSwitchesOnce) {
  host_env_set("HALYARD_SPU_LIVE_HOLDERS", "1");
  const std::string line = "[spu-coh] live reservation holder counts on\n";
  for (int round = 0; round < 50; ++round) {
    spu_coherence_reset();  // the switches are read again by the next lock
    testing::internal::CaptureStderr();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&ready] {
        ready.fetch_add(1);
        // Every thread spins here until all eight have arrived, so that their first locks collide
        // as closely as possible.
        while (ready.load() < 8) {
        }
        spu_lockline_lock();
        spu_lockline_unlock();
      });
    }
    for (auto& th : threads) th.join();
    std::string out = testing::internal::GetCapturedStderr();
    // A second thread reading the switches would print the message twice, so the output must equal
    // one line exactly.
    ASSERT_EQ(out, line) << "round " << round;
  }
}

TEST_F(StoreProtocol, LockFreeGetllarNeedsAListedHolderAndAMarkedLine) {
  fake_spu spu{};
  // Refused because the holder has not been listed yet. A caller that gets false has no
  // reservation from this call.
  EXPECT_FALSE(spu_resv_register_getllar(&spu.resv, L));
  reserve(spu, L);
  // Cleared by hand, so that the flag seen below must come from the successful call.
  spu.resv.resv_valid = 0;
  EXPECT_FALSE(spu_resv_register_getllar(&spu.resv, L + 0x1000)) << "line not marked";
  EXPECT_TRUE(spu_resv_register_getllar(&spu.resv, L + 0x40));
  EXPECT_EQ(spu.resv.resv_valid, 1u);
  // This path keeps the address as given, L + 0x40, and does not round it down to the line.
  EXPECT_EQ(spu.resv.resv_addr, L + 0x40u);
}

TEST_F(StoreProtocol, LeakCheckDropsHoldersInTheReleasedBlock) {
  fake_spu block[3] = {};
  fake_spu outside{};
  for (auto& s : block) reserve(s, L);
  reserve(outside, L);
  testing::internal::CaptureStderr();
  // The range is half open: the end pointer is one past the third element. Its three holders are
  // dropped, while `outside` stays listed, so the count falls from 4 to 1.
  spu_resv_leak_check(&block[0], &block[3]);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(spu_resv_holder_count(), 1u);
  EXPECT_NE(out.find("[spu-coh] leaked ctx "), std::string::npos) << out;
  EXPECT_NE(out.find("dropped at thread exit\n"), std::string::npos);
}

TEST_F(StoreProtocol, HolderListGrowsPastItsFirstCapacity) {
  // The vector has its full size from the start. Growing it later would move the elements and
  // leave the holder list with dangling pointers.
  std::vector<fake_spu> many(200);
  for (auto& s : many) reserve(s, L);
  EXPECT_EQ(spu_resv_holder_count(), 200u);
  vm_store32_hle(L, 1);
  for (auto& s : many) EXPECT_EQ(s.wakes, 1);
}

// A bulk write covering lines L, L + 0x80 and L + 0x100, of which only the middle one
// is held and the last one watched: both are notified once, the holder of a line
// outside the range keeps its reservation, and the bytes (or zeros) all land.
TEST_F(StoreProtocol, RangeWriteNotifiesEachWatchedLineItCovers) {
  fake_spu held{}, beyond{};
  reserve(held, L + 0x80);
  reserve(beyond, L + 0x200);
  spu_line_watcher w{};
  int object = 0;
  spu_lockline_lock();
  spu_line_watch_add(&w, L + 0x100, on_watch, &object);
  spu_lockline_unlock();
  std::vector<u8> bytes(0x100);
  // The pattern counts from 1, so the last byte, at index 0xFF, wraps to 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(i + 1);
  // The range runs from L + 0x40 to L + 0x13F: the second half of L, all of L + 0x80 and the first
  // half of L + 0x100.
  vm_store_range(L + 0x40, bytes.data(), 0x100);
  EXPECT_EQ(held.resv.resv_valid, 0u);
  EXPECT_EQ(held.wakes, 1);
  EXPECT_EQ(beyond.resv.resv_valid, 1u);
  EXPECT_EQ(g_watch_calls.size(), 1u);
  std::vector<u8> back(0x100);
  kit_read_bytes(L + 0x40, back.data(), 0x100);
  EXPECT_EQ(back, bytes);
  // A null source writes zeros and still notifies. The holder has already lost its reservation, so
  // only the watcher is called again, for the second time.
  vm_store_range(L + 0x40, nullptr, 0x100);
  kit_read_bytes(L + 0x40, back.data(), 0x100);
  EXPECT_EQ(back, std::vector<u8>(0x100, 0));
  EXPECT_EQ(g_watch_calls.size(), 2u);
  // A range of unwatched lines only, and one ending at the top of the guest space.
  vm_store_range(L + 0x400, bytes.data(), 0x100);
  // Start plus length is 0x100000000, which does not fit in 32 bits, so a wrapped end address must
  // not make the range look empty.
  vm_store_range(0xFFFFFF00u, bytes.data(), 0x100);
  EXPECT_EQ(kit_read8(0xFFFFFFFFu), 0u);  // byte 0xFF of the pattern is 0x100 & 0xFF
  EXPECT_EQ(kit_read8(0xFFFFFF00u), 1u);
  EXPECT_EQ(g_watch_calls.size(), 2u);
  EXPECT_EQ(beyond.wakes, 0);
}

}  // namespace
