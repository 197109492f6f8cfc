// Helpers of the synchronisation-library tests: the SPURS fixture with the libraries'
// host records, switches and report budgets restarted, guest areas of their own, and a
// fake SPU reservation holder.
#pragma once
#include <string>

#include "spurs/cellSync.h"
#include "spurs/sync_common.h"
#include "spurs_test_util.h"

inline constexpr u32 S_OBJ = 0x10200000;   // objects (queues, mutexes ...), 0x100 apart
inline constexpr u32 S_BUF = 0x10210000;   // buffers
inline constexpr u32 S_DATA = 0x10220000;  // entries to push
inline constexpr u32 S_OUT = 0x10230000;   // entries popped and result words
inline constexpr u32 S_ATTR = 0x10240000;  // attributes and parameter blocks

inline u32 s_obj(u32 k) { return S_OBJ + k * 0x100; }

class SyncTest : public SpursTest {
 protected:
  void SetUp() override {
    SpursTest::SetUp();
    sync_reset_for_tests();
  }
  void TearDown() override {
    for (const char* name : {"SYNC_WATCH", "SYNC_TRACE", "SYNC_QTRACE"}) host_env_unset(name);
    sync_reset_for_tests();
    SpursTest::TearDown();
  }
  // Entry k of the test data: 16 bytes of k + 1.
  static void entries(u32 count, u32 size = 16) {
    for (u32 k = 0; k < count; k++)
      for (u32 b = 0; b < size; b++) kit_write8(S_DATA + k * size + b, static_cast<u8>(k + 1));
  }
};

// An SPU context's reservation record, holding a reservation on one line.
struct sync_fake_spu {
  spu_resv_state resv{};
  void reserve(u32 ea) {
    spu_lockline_lock();
    spu_resv_holder_add(&resv, ea);
    resv.resv_addr = ea & ~0x7Fu;
    resv.resv_valid = 1;
    resv.event_status = 0;
    spu_lockline_unlock();
  }
  bool lost() const { return resv.resv_valid == 0 && (resv.event_status & SPU_EVENT_LOCKLINE_LOST) != 0; }
  ~sync_fake_spu() { spu_resv_drop_ctx(&resv); }
};
