// Whole SPU threads under the interpreter: images loaded into the LS, group start's
// interpreted rule over a cross-tools ELF file, the frame re-run with its remembered
// work words, the pending event at the receive stop, and the gate trace.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "guest_kit.h"
#include "host/host.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "lv2/ppu_thread.h"
#include "spu/spu_channels.h"
#include "spu/spu_group.h"
#include "spu/spu_image.h"
#include "spu/spu_interp.h"
#include "spu/spu_workload.h"
#include "spu_asm.h"
#include "spu_test_fns.h"

namespace as = spu_asm;

namespace {

constexpr u32 OUT_EA = 0x32000000;
constexpr u32 IMAGE_EA = 0x32001000;  // image records, 0x40 apart
constexpr u32 ARGS_EA = 0x32002000;   // argument blocks, 0x20 apart
constexpr u32 TABLE_EA = 0x32003000;  // segment tables
constexpr u32 CODE_EA = 0x32010000;   // program words and segment sources
constexpr u32 ELF_EA = 0x32100000;

struct delivery {
  u32 group, thread, kind, word;
  bool operator==(const delivery&) const = default;
};
std::vector<delivery> g_delivered;
void record_delivery(u32 group, u32 thread, u32 kind, u32 word) { g_delivered.push_back({group, thread, kind, word}); }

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

// The oracle's "interp N 0xW" rows: what the fixture program leaves for argument N.
u32 interp_oracle(u32 n) {
  std::ifstream in(kit_fixture_path("spu/spu_elf_oracle.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string kind, word;
    u32 arg = 0;
    row >> kind >> arg >> word;
    if (kind == "interp" && arg == n) return static_cast<u32>(std::stoul(word, nullptr, 16));
  }
  return 0;
}

class SpuInterpThread : public SpuRegistryFixture {
 protected:
  void SetUp() override {
    SpuRegistryFixture::SetUp();
    ASSERT_NE(kit_guest_space(), nullptr);
    host_env_set("RD_SPU_INTERP", "1");
    reset();
    spu_mbox_deliver_hook = record_delivery;
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    out_ = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::fputs(out_.c_str(), stderr);  // gtest's failure lines went to the capture
    for (const char* name : {"RD_SPU_INTERP", "RD_SPU_INTERP_ASYNC", "RD_SPU_FRAME_MBOX", "QOPH_CRI_GATE1TRACE", "SPU_ARGS_DUMP",
                             "SPU_WORKDESC_DUMP", "SPU_WORKDESC_HDR", "SPU_SEED_DBG", "SPU_SPEED"})
      host_env_unset(name);
    reset();
    spu_mbox_deliver_hook = nullptr;
    SpuRegistryFixture::TearDown();
  }
  static void reset() {
    spu_group_reset_for_tests();
    spu_image_reset_for_tests();
    spu_workload_reset_for_tests();
    spu_channels_reset_for_tests();
    spu_interp_reset_for_tests();
    spu_interp_thread_reset_for_tests();
    g_delivered.clear();
  }
  // Standard output so far (capture goes on).
  std::string output() {
    std::string text = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return text;
  }
  // An image record at `image` whose one copy segment puts `words` at LS 0.
  void program(u32 image, u32 source, std::initializer_list<u32> words) {
    u32 at = source;
    for (u32 w : words) kit_write32(at, w), at += 4;
    const u32 table = TABLE_EA + (image - IMAGE_EA);
    kit_write32(image, 0);
    kit_write32(image + 4, 0);
    kit_write32(image + 8, table);
    kit_write32(image + 12, 1);
    const u32 seg[6] = {SPU_SEGMENT_COPY, 0, static_cast<u32>(4 * words.size()), 0, 0, source};
    for (u32 i = 0; i < 6; i++) kit_write32(table + 4 * i, seg[i]);
  }
  u32 group(u32 count) {
    EXPECT_EQ(sc(sys_spu_thread_group_create, {OUT_EA, count, 100, 0}), 0u);
    return kit_read32(OUT_EA);
  }
  u32 thread(u32 g, u32 index, u32 image, u64 arg0) {
    const u32 args = ARGS_EA + 0x20 * index;
    for (u32 i = 0; i < 32; i += 8) kit_write64(args + i, i == 0 ? arg0 : 0);
    EXPECT_EQ(sc(sys_spu_thread_initialize, {OUT_EA + 4, g, index, image, 0, args}), 0u);
    return kit_read32(OUT_EA + 4);
  }
  i32 exit_status(u32 tid) {
    EXPECT_EQ(sc(sys_spu_thread_get_exit_status, {tid, OUT_EA + 8}), 0u);
    return static_cast<i32>(kit_read32(OUT_EA + 8));
  }
  void join(u32 g) { EXPECT_EQ(sc(sys_spu_thread_group_join, {g, OUT_EA + 12, OUT_EA + 16}), 0u); }
  std::string out_;
};

TEST_F(SpuInterpThread, ImageSegmentsLoadIntoTheLocalStore) {
  std::vector<u8> ls(SPU_LS_SIZE, 0xEE);
  // Sources: 16 bytes of (i + 1) per segment i.
  for (u32 i = 0; i < 70; i++)
    for (u32 b = 0; b < 16; b += 4) kit_write32(CODE_EA + 16 * i + b, (i + 1) * 0x01010101u);
  struct seg {
    u32 type, ls, size, hi, lo;
  };
  auto table = [](std::initializer_list<seg> rows) {
    u32 at = TABLE_EA;
    for (const seg& s : rows) {
      const u32 w[6] = {s.type, s.ls, s.size, 0, s.hi, s.lo};
      for (u32 i = 0; i < 6; i++) kit_write32(at + 4 * i, w[i]);
      at += SPU_SEGMENT_SIZE;
    }
    kit_write32(IMAGE_EA + 4, 0x1234);
    kit_write32(IMAGE_EA + 8, TABLE_EA);
    kit_write32(IMAGE_EA + 12, static_cast<u32>(rows.size()));
  };
  table({
      {SPU_SEGMENT_COPY, 0x100, 16, 0, CODE_EA},            // copied
      {SPU_SEGMENT_FILL, 0x200, 32, 0, 0x55},               // zero-filled, whatever the source
      {3, 0x300, 16, 0, CODE_EA},                           // another type: skipped
      {SPU_SEGMENT_COPY, 0x400, 16, CODE_EA, 0},            // no low source half: skipped
      {SPU_SEGMENT_COPY, 0x43FFF8, 16, 0, CODE_EA + 16},    // LS start wrapped to 18 bits, cut at the end
      {SPU_SEGMENT_COPY, 0x500, 0x100, 0, 0xFFFFFFF8},      // cut at the top of guest memory
  });
  kit_write32(0xFFFFFFF8, 0xA1A2A3A4);
  kit_write32(0xFFFFFFFC, 0xB1B2B3B4);
  EXPECT_EQ(spu_image_to_ls(IMAGE_EA, ls.data()), 0x1234u);
  EXPECT_EQ(ls[0x100], 1);
  EXPECT_EQ(ls[0x10F], 1);
  EXPECT_EQ(ls[0x200], 0);
  EXPECT_EQ(ls[0x21F], 0);
  EXPECT_EQ(ls[0x220], 0xEE);
  EXPECT_EQ(ls[0x300], 0xEE);
  EXPECT_EQ(ls[0x400], 0xEE);
  EXPECT_EQ(ls[0x3FFF8], 2);
  EXPECT_EQ(ls[0x3FFFF], 2);
  EXPECT_EQ(ls[0], 0xEE) << "a segment cut at the end of LS must not wrap to its start";
  EXPECT_EQ(ls[0x500], 0xA1);
  EXPECT_EQ(ls[0x507], 0xB4);
  EXPECT_EQ(ls[0x508], 0xEE);

  // 70 segments: the first 64 load.
  std::vector<seg> many;
  for (u32 i = 0; i < 70; i++) many.push_back({SPU_SEGMENT_COPY, 0x1000 + 16 * i, 16, 0, CODE_EA + 16 * i});
  u32 at = TABLE_EA;
  for (const seg& s : many) {
    const u32 w[6] = {s.type, s.ls, s.size, 0, s.hi, s.lo};
    for (u32 i = 0; i < 6; i++) kit_write32(at + 4 * i, w[i]);
    at += SPU_SEGMENT_SIZE;
  }
  kit_write32(IMAGE_EA + 12, 70);
  std::fill(ls.begin(), ls.end(), 0xEE);
  spu_image_to_ls(IMAGE_EA, ls.data());
  for (u32 i = 0; i < 70; i++) EXPECT_EQ(ls[0x1000 + 16 * i], i < 64 ? i + 1 : 0xEE) << "segment " << i;

  EXPECT_EQ(spu_image_to_ls(0, ls.data()), 0u);
}

TEST_F(SpuInterpThread, GroupStartInterpretsACrossToolsElfAndDeliversItsWord) {
  const std::vector<u8> elf = kit_file_bytes(kit_fixture_path("spu/spu_interp.elf"));
  ASSERT_FALSE(elf.empty()) << "the build did not write spu/spu_interp.elf";
  const u32 want = interp_oracle(1000);
  ASSERT_NE(want, 0u);
  kit_write_bytes(ELF_EA, elf.data(), static_cast<u32>(elf.size()));
  ppu_context c = ctx_with({IMAGE_EA, ELF_EA});
  _sys_spu_image_import(&c);
  ASSERT_EQ(kit_read32(IMAGE_EA + 4), 0x1000u);  // the entry

  struct row {
    const char* what;
    const char* interp;
    const char* async;
    bool delivered;
  } rows[] = {
      {"synchronous", "1", nullptr, true},
      {"on its own host thread", "1", "1", true},
      {"without the switch: no fallback", nullptr, nullptr, false},
  };
  for (const row& r : rows) {
    for (auto [name, value] : {std::pair{"RD_SPU_INTERP", r.interp}, std::pair{"RD_SPU_INTERP_ASYNC", r.async}})
      value ? host_env_set(name, value) : host_env_unset(name);
    reset();
    output();
    const u32 g = group(1);
    const u32 tid = thread(g, 0, IMAGE_EA, 1000);
    ASSERT_EQ(sc(sys_spu_thread_group_start, {g}), 0u) << r.what;
    join(g);
    const std::string out = output();
    if (r.delivered) {
      ASSERT_EQ(g_delivered.size(), 1u) << r.what << "\n" << out;
      EXPECT_EQ(g_delivered[0], (delivery{g, tid, 1, want})) << r.what;
      EXPECT_EQ(exit_status(tid), 0x102) << r.what;
      char line[128];
      std::snprintf(line, sizeof line, "[SPU-INTERP] tid=0x%X entry=0x01000 img=0x%08X args=0x%08X -> interpreting\n", tid,
                    IMAGE_EA, ARGS_EA);
      EXPECT_NE(out.find(line), std::string::npos) << r.what << "\n" << out;
      // il, ori, 1000 rounds of brz/a/ai/br, the last brz, xori, wrch and stop.
      std::snprintf(line, sizeof line, "[SPU-INTERP] tid=0x%X done (stop=0x102, 4006 insns, last pc=0x01020)\n", tid);
      EXPECT_NE(out.find(line), std::string::npos) << r.what << "\n" << out;
    } else {
      EXPECT_TRUE(g_delivered.empty()) << r.what;
      EXPECT_EQ(exit_status(tid), 0) << r.what;
      EXPECT_NE(out.find("1 had no fallback"), std::string::npos) << r.what << "\n" << out;
    }
    EXPECT_EQ(sc(sys_spu_thread_group_destroy, {g}), 0u) << r.what;
  }
}

TEST_F(SpuInterpThread, FrameRerunRemembersWorkWordsAndRunsTheFirstBoundThread) {
  host_env_set("RD_SPU_FRAME_MBOX", "1");
  reset();
  // Echoes its first inbound word to the outbound mailbox, and counts its runs in LS 0x1000.
  program(IMAGE_EA, CODE_EA,
          {as::rdch(5, 29), as::wrch(28, 5), as::lqa(6, 0x1000), as::ai(6, 6, 1), as::stqa(6, 0x1000), as::stop(0x102)});
  const u32 g = group(2);
  const u32 t0 = thread(g, 0, IMAGE_EA, 0);
  const u32 t1 = thread(g, 1, IMAGE_EA, 0);
  constexpr u32 Q = 7, OTHER = 9;
  spu_thread_find(t0)->first_queue = Q;
  spu_thread_find(t1)->first_queue = Q;

  EXPECT_EQ(spu_interp_frame_rerun(Q, 0xABC), 1);
  EXPECT_EQ(spu_interp_frame_rerun(Q, 0), 1);  // the remembered word
  EXPECT_EQ(spu_interp_frame_rerun(OTHER, 5), 0);
  ASSERT_EQ(g_delivered.size(), 2u);
  for (const delivery& d : g_delivered) EXPECT_EQ(d, (delivery{g, t0, 1, 0xABC}));
  // The LS carries over from run to run; registers do not. Only the first thread ran.
  EXPECT_EQ(be_load32(spu_thread_ls_of(t0) + 0x1000), 2u);
  EXPECT_EQ(be_load32(spu_thread_ls_of(t1) + 0x1000), 0u);
  const std::string out = output();
  char line[96];
  std::snprintf(line, sizeof line, "[SPU-FRAME] tid=0x%X q=7 work=0x00000ABC -> re-run\n", t0);
  // Both re-runs name the word they ran with.
  const size_t first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(line, first + 1), std::string::npos) << out;

  // Without RD_SPU_INTERP nothing re-runs.
  host_env_unset("RD_SPU_INTERP");
  reset();
  EXPECT_EQ(spu_interp_frame_rerun(Q, 0xABC), 0);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The diagnostic switches of interpreted threads: the argument block at the thread's
// start, and per re-run the work record (a work word above 0x1000000 is its guest
// address), its header, the seed and the speed line, each for its first N re-runs.
TEST_F(SpuInterpThread, DiagnosticSwitchesPrintTheirLinesUpToTheirCaps) {
  for (const char* name : {"SPU_ARGS_DUMP", "SPU_WORKDESC_DUMP", "SPU_WORKDESC_HDR", "SPU_SEED_DBG", "SPU_SPEED"})
    host_env_set(name, "1");
  reset();
  program(IMAGE_EA, CODE_EA, {as::il(3, 1), as::ai(3, 3, 1), as::stop(0x102)});
  const u32 g = group(1);
  const u32 t = thread(g, 0, IMAGE_EA, 0x0000000A0000000Bull);
  kit_write32(ARGS_EA + 8, 0xC0C0C0C0);  // the block's third word

  // The thread's start prints its argument block's eight words.
  ASSERT_EQ(sc(sys_spu_thread_group_start, {g}), 0u);
  join(g);
  char line[160];
  std::string out = output();
  std::snprintf(line, sizeof line, "[SPU-ARGS] tid=0x%X args@0x%08X: 0000000A 0000000B C0C0C0C0 00000000 00000000 00000000 00000000 00000000\n",
                t, ARGS_EA);
  EXPECT_NE(out.find(line), std::string::npos) << out;

  // A work record: words 0..63 are i * 0x01010101 except the header's two floats.
  constexpr u32 WORK_EA = 0x32004000;
  for (u32 i = 0; i < 64; i++) kit_write32(WORK_EA + 4 * i, i * 0x01010101u);
  kit_write32(WORK_EA + 8, 0x3FC00000);   // 1.5
  kit_write32(WORK_EA + 12, 0xC0100000);  // -2.25
  constexpr u32 Q = 5;
  spu_thread_find(t)->first_queue = Q;
  // A small work word is no address: the seed and speed lines only.
  EXPECT_EQ(spu_interp_frame_rerun(Q, 0x500), 1);
  out = output();
  std::snprintf(line, sizeof line, "[SPU-SEED] tid=0x%X entry=0x00000 args=0x%08X seed=0x00000500\n", t, ARGS_EA);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::snprintf(line, sizeof line, "[spu-speed] tid=0x%X 3 insns in ", t);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("[WORKDESC]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[WORKHDR]"), std::string::npos) << out;

  for (int i = 0; i < 45; i++) EXPECT_EQ(spu_interp_frame_rerun(Q, WORK_EA), 1);
  out = output();
  // The caps count re-runs: 12 seed and 20 speed lines in all, 3 dumps and 40 headers.
  EXPECT_EQ(count_of(out, "[SPU-SEED] "), 11u);
  EXPECT_EQ(count_of(out, "[spu-speed] "), 19u);
  EXPECT_EQ(count_of(out, "[WORKDESC] "), 3u);
  EXPECT_EQ(count_of(out, "[WORKHDR] "), 40u);
  std::snprintf(line, sizeof line, "[WORKHDR] tid=0x%X ea=0x%08X w0=0 w1=16843009 f2=1.5 f3=-2.25\n", t, WORK_EA);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  std::snprintf(line, sizeof line, "[WORKDESC] tid=0x%X ea=0x%08X:\n", t, WORK_EA);
  std::string dump = line;
  for (u32 row = 0; row < 16; row++) {
    std::snprintf(line, sizeof line, "  +0x%03X:", row * 16);
    dump += line;
    for (u32 w = 0; w < 4; w++) {
      const u32 i = row * 4 + w;
      std::snprintf(line, sizeof line, " %08X", i == 2 ? 0x3FC00000u : i == 3 ? 0xC0100000u : i * 0x01010101u);
      dump += line;
    }
    dump += "\n";
  }
  EXPECT_NE(out.find(dump), std::string::npos) << out;
  EXPECT_EQ(sc(sys_spu_thread_group_destroy, {g}), 0u);
}

TEST_F(SpuInterpThread, PendingEventIsStagedAtTheReceiveStop) {
  // Leaves a request word, takes the event at stop 0x110, stores the four inbound words.
  program(IMAGE_EA, CODE_EA,
          {as::il(9, 0x77), as::wrch(28, 9), as::stop(0x110), as::rdch(5, 29), as::rdch(6, 29), as::rdch(7, 29),
           as::rdch(8, 29), as::stqa(5, 0x2000), as::stqa(6, 0x2010), as::stqa(7, 0x2020), as::stqa(8, 0x2030),
           as::stop(0x102)});
  const u32 g = group(1);
  const u32 t = thread(g, 0, IMAGE_EA, 0);
  constexpr u32 Q = 3;
  spu_thread_find(t)->first_queue = Q;
  const u32 event[3] = {0x11111111, 0x22222222, 0x33333333};
  EXPECT_EQ(spu_interp_queue_served(Q, event[1], event), 1);
  const u8* ls = spu_thread_ls_of(t);
  const u32 want[4] = {0, event[0], event[1], event[2]};
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(be_load32(ls + 0x2000 + 16 * i), want[i]) << "inbound word " << i;
  EXPECT_EQ(spu_interp_pending_event.pending.load(), 0u);
  EXPECT_TRUE(g_delivered.empty()) << "the request word was taken by the stop";

  // A send no thread takes withdraws the event; the stop then ends the run.
  EXPECT_EQ(spu_interp_queue_served(Q + 1, event[1], event), 0);
  EXPECT_EQ(spu_interp_pending_event.pending.load(), 0u);
  EXPECT_EQ(spu_interp_frame_rerun(Q, 1), 1);
  const std::string out = output();
  char line[96];
  std::snprintf(line, sizeof line, "[SPU-FRAME] tid=0x%X done (stop=0x110, 3 insns, last pc=0x00008)\n", t);
  EXPECT_NE(out.find(line), std::string::npos) << out;
}

TEST_F(SpuInterpThread, PortSendsOfferTheirWholeEventThroughTheQueueSlot) {
  // The kernel's port send and empty-queue receive reach the interpreted thread through
  // the slot the runtime wiring fills; a real queue and port.
  g_ppu_thread_spu_hooks.interp_frame_rerun = spu_interp_queue_served;
  program(IMAGE_EA, CODE_EA,
          {as::il(9, 0x77), as::wrch(28, 9), as::stop(0x110), as::rdch(5, 29), as::rdch(6, 29), as::rdch(7, 29),
           as::rdch(8, 29), as::stqa(6, 0x2010), as::stqa(7, 0x2020), as::stqa(8, 0x2030), as::stop(0x102)});
  const u32 g = group(1);
  const u32 t = thread(g, 0, IMAGE_EA, 0);
  const u32 q = event_queue_create_direct(0x5350554950ull, 8);
  ASSERT_NE(q, 0u);
  ASSERT_EQ(sc(event_port_create, {OUT_EA + 0x20, 1, 0x1234}), 0u);
  const u32 port = kit_read32(OUT_EA + 0x20);
  ASSERT_EQ(sc(event_port_connect_local, {port, q}), 0u);
  auto queued = [&] {
    kit_write32(OUT_EA + 0x24, 0xEEEEEEEE);
    sc(event_queue_tryreceive, {q, OUT_EA + 0x40, 1, OUT_EA + 0x24});
    return kit_read32(OUT_EA + 0x24);
  };
  // No thread bound yet: the event is queued as usual and nothing stays pending.
  EXPECT_EQ(sc(event_port_send, {port, 0x1'00000001ull, 0x2'00000002ull, 0x3'00000003ull}), 0u);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(spu_interp_pending_event.pending.load(), 0u);
  // Bound: the thread takes the event (the low words of data1..3), the queue stays empty.
  spu_thread_find(t)->first_queue = q;
  EXPECT_EQ(sc(event_port_send, {port, 0x1'00000011ull, 0x2'00000022ull, 0x3'00000033ull}), 0u);
  EXPECT_EQ(queued(), 0u);
  const u8* ls = spu_thread_ls_of(t);
  EXPECT_EQ(be_load32(ls + 0x2010), 0x11u);
  EXPECT_EQ(be_load32(ls + 0x2020), 0x22u);
  EXPECT_EQ(be_load32(ls + 0x2030), 0x33u);
  const std::string out = output();
  char line[96];
  std::snprintf(line, sizeof line, "[SPU-FRAME] tid=0x%X q=%u work=0x00000022 -> re-run\n", t, q);
  EXPECT_NE(out.find(line), std::string::npos) << "data2 is the work word\n" << out;
  g_ppu_thread_spu_hooks.interp_frame_rerun = nullptr;
  sc(event_port_disconnect, {port});
  sc(event_port_destroy, {port});
  sc(event_queue_destroy, {q, 1});
}

TEST_F(SpuInterpThread, GateTraceReportsLeavingTheGateStretch) {
  host_env_set("QOPH_CRI_GATE1TRACE", "1");
  spu_interp_reset_for_tests();
  auto ctx = spu_fake_context(-1);
  // 0x26E80: il r3, 5; bra 0x100. 0x100: counts its passes in r7 and goes back through
  // the stretch once, then stops.
  spu_fake_ls_word(ctx.get(), 0x26E80, as::il(3, 5));
  spu_fake_ls_word(ctx.get(), 0x26E84, as::bra(0x100));
  spu_fake_ls_word(ctx.get(), 0x100, as::ai(7, 7, 1));
  spu_fake_ls_word(ctx.get(), 0x104, as::ri10(0x7C, 8, 7, 2));  // ceqi r8, r7, 2
  spu_fake_ls_word(ctx.get(), 0x108, as::brnz(8, 8));
  spu_fake_ls_word(ctx.get(), 0x10C, as::bra(0x26E80));
  spu_fake_ls_word(ctx.get(), 0x110, as::stop(0x102));
  testing::internal::CaptureStderr();
  EXPECT_EQ(spu_interp_enter(ctx.get(), 0x26E80), 0x102u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[gate1] left 0x26E84 for 0x00100 r3=00000005"), 0u) << err;
  EXPECT_EQ(err.find("[gate1]", 1), std::string::npos) << "one report with QOPH_CRI_GATE1TRACE=1\n" << err;
  host_env_unset("QOPH_CRI_GATE1TRACE");
}

}  // namespace
