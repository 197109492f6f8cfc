// The walker tests' kit: a GCM set up as a game does (default context over a 3 MiB IO
// block at IO offset 0, eight display buffers), the ring fixtures of
// tools/fixtures/gcm_rings.py placed at their IO offsets, recording targets in place
// of the method state and the 2D engines, a recording back end, and a fake clock and
// sleep. A drain's trace is what the targets and back end saw, then one summary line.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "gcm/gcm_walker.h"
#include "gcm/rsx_state.h"
#include "gcm/gcm_walker_internal.h"
#include "gcm_test_util.h"
#include "guest_endian.h"

inline constexpr u32 WT_CONTEXT_VAR = 0x00210000;  // the game's current-context pointer
inline constexpr u32 WT_CMD_SIZE = 0x100000;       // the default context's command buffer
inline constexpr u32 WT_IO_SIZE = 0x300000;        // IO pages 0-2 mapped, page 3 not
inline constexpr u32 WT_BASE = 0x00100000;         // where the fixtures' rings start (IO)
inline constexpr u32 WT_WRITTEN_MARKERS = 4;       // markers the tests count as written
inline constexpr u64 WT_T0 = 7'000'000'000ull;     // the fake clock's start (ns)

inline std::vector<std::string> g_wt_trace;
inline u32 g_wt_reference = 0;
inline u64 g_wt_now = WT_T0;
inline u32 g_wt_sleeps = 0;
inline void (*g_wt_on_sleep)() = nullptr;  // runs in each fake sleep (a render thread's drain)

inline void wt_add(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

inline i32 wt_method(rsx_state* state, u32 method, u32 data) {
  wt_add("%s 0x%04X 0x%08X", state == &g_rsx_scratch_state ? "scratch" : "method", method, data);
  if (method == 0x0050) g_wt_reference = data;
  return 0;
}
// Takes the transform-program runs whole, as the method state does, and declines the rest.
inline i32 wt_prefilter(rsx_state*, u32 method, const u32*, u32 count) {
  const bool take = method >= 0x0B80 && u64{method} + 4ull * count <= 0x0C00;
  wt_add("prefilter 0x%04X n=%u%s", method, count, take ? " taken" : "");
  return take ? 1 : 0;
}
inline void wt_method_2d(u32 sub, u32 method, u32 data) { wt_add("2d sub=%u 0x%04X 0x%08X", sub, method, data); }
inline u32 wt_reference() { return g_wt_reference; }

inline u64 wt_now_ns() { return g_wt_now; }
inline u64 wt_now_us() { return g_wt_now / 1000; }
inline void wt_sleep(u32 ms) {
  g_wt_sleeps += 1;
  g_wt_now += u64{ms} * 1000000;
  if (g_wt_on_sleep) g_wt_on_sleep();
}

// The ring fixture `name`: {get, put, segments of {io, words}}.
struct wt_ring {
  u32 get = 0, put = 0;
  std::vector<std::pair<u32, std::vector<u32>>> segments;
  std::vector<u8> bytes;
};
inline wt_ring wt_load_ring(const char* name);

class WalkerTest : public GcmTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Places the ring, sets put and get as the kernel's FIFO call does.
  void place(const wt_ring& ring);
  void place(const char* name) { place(wt_load_ring(name)); }
  // One walker step, then the summary line appended to the trace.
  void drain();
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(g_wt_trace);
    return out;
  }
  static std::string summary();
  static u32 label(u32 index) { return kit_read32(gcm_base() + 16 * index); }
  u32 context = 0;
  rsx_backend_ops backend{};
};

// ---- Definitions ----
inline void wt_add(const char* fmt, ...) {
  char line[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  g_wt_trace.emplace_back(line);
}

inline wt_ring wt_load_ring(const char* name) {
  wt_ring r;
  r.bytes = kit_file_bytes(kit_fixture_path((std::string("rings/") + name + ".bin").c_str()));
  std::vector<u32> w(r.bytes.size() / 4);
  for (size_t i = 0; i < w.size(); i++) w[i] = be_load32(r.bytes.data() + 4 * i);
  if (w.size() < 3) {
    ADD_FAILURE() << "ring " << name << " is too short";
    return r;
  }
  r.get = w[0];
  r.put = w[1];
  size_t at = 3;
  for (u32 s = 0; s < w[2] && at + 2 <= w.size(); s++) {
    const u32 io = w[at], n = w[at + 1];
    at += 2;
    if (at + n > w.size()) {
      ADD_FAILURE() << "ring " << name << ": segment past the file";
      break;
    }
    r.segments.push_back({io, std::vector<u32>(w.begin() + at, w.begin() + at + n)});
    at += n;
  }
  return r;
}

inline void WalkerTest::SetUp() {
  GcmTest::SetUp();
  rsx_method_test_reset();
  std::memset(vm_base + GT_IO, 0, 0x800000);              // the rings and what follows them
  std::memset(vm_base + gcm_base(), 0, 0x3000);           // labels and the control block
  g_gcm_pacing_host.now_ns = wt_now_ns;
  g_gcm_pacing_host.now_us = wt_now_us;
  g_gcm_pacing_host.sleep_ms = wt_sleep;
  g_wt_now = WT_T0;
  g_wt_sleeps = 0;
  g_wt_on_sleep = nullptr;
  g_wt_trace.clear();
  g_wt_reference = 0;
  u32 result = 0;
  context = cellGcmSetupContext(WT_CONTEXT_VAR, WT_CMD_SIZE, WT_IO_SIZE, GT_IO, gt_alloc, gt_write32, &result);
  ASSERT_NE(context, 0u);
  for (u32 id = 0; id < GCM_DISPLAY_BUFFERS; id++) cellGcmSetDisplayBuffer(id, id * 0x400000, 5120, 1280, 720);
  g_gcm_flip.written_markers.store(WT_WRITTEN_MARKERS);
  g_gcm_walker_targets = {wt_method, wt_prefilter, wt_method_2d, wt_reference};
  backend.context = this;
  backend.flush = [](void*) { wt_add("flush"); };
  rsx_set_backend(&backend);
}

inline void WalkerTest::TearDown() {
  rsx_set_backend(nullptr);
  rsx_method_test_reset();
  GcmTest::TearDown();
}

inline void WalkerTest::place(const wt_ring& ring) {
  for (const auto& [io, words] : ring.segments) {
    for (size_t i = 0; i < words.size(); i++) {
      const u32 ea = gcm_walker_translate(io + 4 * static_cast<u32>(i));
      ASSERT_NE(ea, 0u) << "fixture word at unmapped IO 0x" << std::hex << io + 4 * i;
      kit_write32(ea, words[i]);
    }
  }
  cellGcm_syscall_set_fifo(ring.put, ring.get);
}

inline void WalkerTest::drain() {
  cellGcm_rsx_process_fifo();
  g_wt_trace.push_back(summary());
  for (u32 i = 0; i < GCM_LABELS; i++)
    if (label(i) != 0) wt_add("label %u=0x%08X", i, label(i));
}

inline std::string WalkerTest::summary() {
  char line[240];
  std::snprintf(line, sizeof line,
                "stop=%s get=0x%08X word=0x%08X backjumps=%u flips=%u/%u display=%u refs=%u/%u ref=0x%X user=0x%X",
                gcm_stop_name(g_gcm_walk.last_stop), g_gcm_walker.get.load(),
                kit_read32(gcm_base() + GCM_GET_OFFSET), g_gcm_walk.back_jumps.load(),
                g_gcm_flip.flip_request_count.load(), g_gcm_flip.executed_markers.load(), gcm_current_display(),
                g_gcm_fence.queued, g_gcm_fence.published, kit_read32(gcm_base() + GCM_REF_OFFSET),
                g_gcm_flip.last_user_command.load());
  return line;
}
