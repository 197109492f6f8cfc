// The EDGE engine's command stream and entry: the pre-scan against a python3 model of
// random streams, the reject mask, the interpreter's control opcodes and its limits,
// the float mode around every run, the entry's switches, refusals, counters and
// messages, the statistics line, and the per-thread scratch.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_endian.h"
#include "guest_kit.h"
#include "host/host.h"
#include "spu_context.h"
#include "spu_entry.h"
#include "spurs/edge_dma.h"
#include "spurs/edge_engine.h"
#include "edge_test_util.h"

namespace {

// The signal hook is a plain function that gets only the DMA context, so its count lives in a
// global that SetUp clears.
int g_signals = 0;
void count_signal(edge_dma_context*) { g_signals++; }

class EdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    // Switches left in the caller's environment would change what the entry does, so they are
    // cleared before and after each test.
    for (const char* name : {"EDGE_HLE", "EDGE_HLE_STATS"}) host_env_unset(name);
    edge_reset_for_tests();
    g_signals = 0;
  }
  void TearDown() override {
    for (const char* name : {"EDGE_HLE", "EDGE_HLE_STATS"}) host_env_unset(name);
    edge_reset_for_tests();
  }
  // Runs a stream through edge_stream_execute directly, so the entry's switches and counters play
  // no part. An available of 0 means the whole vector, and 7 is the index word that a later test
  // looks for. The scratch is the calling thread's, so its contents can be inspected afterwards.
  static edge_run_result run(const std::vector<u8>& bytes, u32 available = 0) {
    edge_dma_context dma{};
    edge_dma_ops ops = edge_dma_ops_for(&dma);
    ops.signal = count_signal;
    const edge_stream_desc desc{bytes.data(), available != 0 ? available : static_cast<u32>(bytes.size()), 7};
    edge_run_result r{};
    edge_stream_execute(&r, &desc, &ops, edge_scratch_for_thread());
    return r;
  }
};

TEST_F(EdgeTest, ScanMatchesThePythonModel) {
  std::ifstream cases(kit_test_data() + "/edge/edge_streams.txt");
  ASSERT_TRUE(cases.good()) << "fixture missing";
  std::string line;
  int count = 0;
  while (std::getline(cases, line)) {
    // Each fixture line holds the bytes available, the expected opcode mask in hex and the stream
    // in hex.
    std::istringstream in(line);
    u32 available = 0;
    std::string mask_hex, hex;
    in >> available >> mask_hex >> hex;
    std::vector<u8> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<u8>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(edge_stream_scan(bytes.data(), available), std::stoull(mask_hex, nullptr, 16)) << line;
    count++;
  }
  // Without this, an empty or cut-off fixture would pass with few or no comparisons.
  EXPECT_GT(count, 100);
  std::ifstream reject(kit_test_data() + "/edge/edge_reject_mask.txt");
  std::string reject_hex;
  reject >> reject_hex;
  EXPECT_EQ(std::stoull(reject_hex, nullptr, 16), EDGE_REJECT_MASK);
  EXPECT_EQ(edge_stream_scan(nullptr, 100), 0u);
  // A stream with fewer than 4 bytes gives an empty mask, which the next check shows is not
  // supported.
  EXPECT_EQ(edge_stream_scan(stream_bytes{}.cmd(30).b.data(), 3), 0u);
  EXPECT_FALSE(edge_stream_supported(0));
  EXPECT_TRUE(edge_stream_supported(1ull << 30 | 1));
  // One rejected opcode is enough to refuse the stream, even beside the end command's bit 0.
  EXPECT_FALSE(edge_stream_supported(1ull << 6 | 1));
  EXPECT_FALSE(edge_stream_supported(EDGE_MASK_MALFORMED | 1));
}

TEST_F(EdgeTest, InterpreterLimits) {
  struct row {
    const char* what;
    std::vector<u8> bytes;
    u32 available;  // 0: the whole vector
    u32 status, count, op, info;
  };
  // A jump to itself: every command is the same jump, so the run meets the command cap.
  const std::vector<u8> loop = stream_bytes{}.cmd(1, 0, {2}).sized().b;
  // call -> 10 in the copy; the return comes back to the LS stream at 6, a no-op, then the
  // LS limit (8) ends the run: were the copy still the base, its zero bytes would be opcode 0.
  const std::vector<u8> call_return = stream_bytes{}.cmd(2, 0, {10}).cmd(30).sized().at(10).cmd(3).b;
  // Three nested calls: 2 -> 10 -> 14 -> 18.
  const std::vector<u8> deep = stream_bytes{}.cmd(2, 0, {10}).cmd(30).sized().at(10).cmd(2, 0, {14}).cmd(2, 0xAB, {18}).b;
  // An executed command counts even when it fails, but a rejected one does not. When a run stops
  // between commands, op is 0 and info is the offset reached. A length word out of range is
  // replaced by the bytes available, so the first two rows run both no-ops and stop at 6. The
  // pre-scan refuses opcode 6 before anything runs, hence a count of 0 despite the leading no-op.
  const row rows[] = {
      {"length word below 4", stream_bytes{}.cmd(30).cmd(30).length(2).b, 0, EDGE_STATUS_ERROR, 2, 0, 6},
      {"length word past the bytes", stream_bytes{}.cmd(30).cmd(30).length(0x100).b, 0, EDGE_STATUS_ERROR, 2, 0, 6},
      {"runs off its end", stream_bytes{}.cmd(30).cmd(31).cmd(30).sized().b, 0, EDGE_STATUS_ERROR, 3, 0, 8},
      {"rejected opcode first", stream_bytes{}.cmd(30).cmd(6, 0, {1, 2, 3}).cmd(0).sized().b, 0,
       EDGE_STATUS_UNSUPPORTED, 0, 0, 0},
      {"command cap", loop, 0, EDGE_STATUS_ERROR, EDGE_MAX_COMMANDS, 0, 2},
      {"return restores the LS stream", call_return, 0, EDGE_STATUS_ERROR, 3, 0, 8},
      {"third nested call", deep, 0, EDGE_STATUS_ERROR, 3, 2, 0},
      {"return at depth 0", stream_bytes{}.cmd(3, 0x11).cmd(0).sized().b, 0, EDGE_STATUS_ERROR, 1, 3, 0},
      {"opcode 47+ met after a jump", stream_bytes{}.cmd(1, 0, {10}).cmd(0).sized().at(10).cmd(51, 5).b, 0,
       EDGE_STATUS_UNSUPPORTED, 1, 51, 0},
      {"stream flag offset past the bytes", stream_bytes{}.cmd(5, 0, {0x200}).cmd(0).sized().b, 0, EDGE_STATUS_ERROR,
       1, 5, 0},
      {"fewer than 4 bytes", stream_bytes{}.cmd(30).b, 3, EDGE_STATUS_ERROR, 0, 0, 0},
  };
  for (const row& r : rows) {
    const edge_run_result got = run(r.bytes, r.available);
    EXPECT_EQ(got.status, r.status) << r.what;
    EXPECT_EQ(got.command_count, r.count) << r.what;
    EXPECT_EQ(got.op, r.op) << r.what;
    EXPECT_EQ(got.info, r.info) << r.what;
  }
  const edge_run_result deep_run = run(deep);
  // The flags come from the command that failed, here the third call, not from the outer ones.
  EXPECT_EQ(deep_run.flags, 0xAB);
  const edge_run_result high = run(stream_bytes{}.cmd(1, 0, {10}).cmd(0).sized().at(10).cmd(51, 5).b);
  EXPECT_EQ(high.flags, 5);
  // The pre-scan cannot see opcode 51, which lies beyond the length word's 8. The interpreter adds
  // its bit on meeting it, so the mask still names the cause.
  EXPECT_NE(high.mask & (1ull << 51), 0u);
}

TEST_F(EdgeTest, ControlOpcodesSetTheOpContext) {
  // Stream flag from the byte at 12 (past the length word: operands may reach the whole LS),
  // the float parameter from 16, a signal, then off the end.
  stream_bytes s;
  // The three commands fill 2 to 12, so the length word is 12 and the data begins right at the
  // limit. The operands still reach it because they are checked against the bytes available.
  s.cmd(5, 0, {12}).cmd(19, 0, {16}).cmd(31).sized().at(12);
  s.b.insert(s.b.end(), {1, 0, 0, 0, 0x40, 0x49, 0x0F, 0xDB});  // 3.14159274f
  const edge_run_result r = run(s.b);
  // There is no end command, so the run finishes as an error; the op context keeps what the
  // commands set before that.
  EXPECT_EQ(r.status, EDGE_STATUS_ERROR);
  const edge_op_context* op = edge_last_op_context();
  EXPECT_EQ(op->stream_flag, 1);
  EXPECT_FLOAT_EQ(op->float_param, 3.14159274f);
  EXPECT_EQ(op->index_word, 7u);
  EXPECT_EQ(g_signals, 1);
  // A float operand without 4 bytes left keeps 1.0.
  run(stream_bytes{}.cmd(19, 0, {8}).sized().b);
  // The run before left 3.14159274 here, so this also shows that each run starts again from 1.0.
  EXPECT_FLOAT_EQ(edge_last_op_context()->float_param, 1.0f);
}

TEST_F(EdgeTest, FloatModeIsRestoredAfterEveryRun) {
  const u32 before = cpu_mxcsr_get();
  // Three ways out of a run: off the end, a failing command, and an unsupported opcode met after a
  // jump. Each must put back the caller's MXCSR, or guest rounding would leak into host code.
  for (const std::vector<u8>& s : {stream_bytes{}.cmd(30).sized().b, stream_bytes{}.cmd(3).cmd(0).sized().b,
                                   stream_bytes{}.cmd(1, 0, {10}).cmd(0).sized().at(10).cmd(60).b}) {
    run(s);
    EXPECT_EQ(cpu_mxcsr_get(), before);
  }
}

// ---- Entry ----------------------------------------------------------------------------------------------

TEST_F(EdgeTest, EntrySwitchesAndCounters) {
  if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  // The engine never accepts this stream, so it counts one unsupported fallback when switched on
  // and nothing when off.
  const std::vector<u8> rejected = stream_bytes{}.cmd(6, 0, {0, 0, 0}).cmd(0).sized().b;
  struct row {
    const char* value;  // null: unset
    bool on;
  };
  for (const row& r : {row{nullptr, true}, row{"1", true}, row{"0", false}, row{"yes", false}, row{"", true}}) {
    // Each row needs fresh counters and a fresh chance to print the start-up message.
    edge_reset_for_tests();
    if (r.value != nullptr) host_env_set("EDGE_HLE", r.value);
    else host_env_unset("EDGE_HLE");
    fake_job job(rejected);
    testing::internal::CaptureStderr();
    // The result is 0 in both cases, meaning the job was not handled here; only the counter and
    // the message tell on from off.
    EXPECT_EQ(edge_hle_run(job.ctx.get()), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(edge_stats_read().fb_unsup, r.on ? 1u : 0u) << (r.value ? r.value : "unset");
    EXPECT_EQ(err.find("[edge-hle] Phase 3 native AVX2/SSE engine active") != std::string::npos, r.on);
  }
  // Contract refusals: silent, no counter.
  edge_reset_for_tests();
  host_env_unset("EDGE_HLE");
  EXPECT_EQ(edge_hle_run(nullptr), 0);
  testing::internal::CaptureStderr();
  // The value also picks the field to spoil: 0x3FF70 goes into register 3, and the other leaves
  // the registers alone and changes a word in local store instead.
  for (const u32 bad : {0x3FF70u, 0x1u}) {
    fake_job job(rejected);
    if (bad == 0x3FF70u) job.ctx->gpr[3].w[0] = bad;
    else be_store32(job.ctx->ls + 0x14840, 0x3FFC0);
    EXPECT_EQ(edge_hle_run(job.ctx.get()), 0);
  }
  testing::internal::GetCapturedStderr();
  const edge_stats_view s = edge_stats_read();
  EXPECT_EQ(s.fb_unsup + s.fb_err + s.ok, 0u);
}

TEST_F(EdgeTest, FallbackMessagesAreCapped) {
  if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  fake_job job(stream_bytes{}.cmd(3, 0x22).cmd(0).sized().b);  // a return at depth 0
  testing::internal::CaptureStderr();
  // Three runs beyond the cap show that the messages stop while the counter goes on.
  for (u32 i = 0; i < EDGE_FAILURE_REPORTS + 3; i++) EXPECT_EQ(edge_hle_run(job.ctx.get()), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("fallback on error"); at != std::string::npos; at = err.find("fallback on error", at + 1)) {
    lines++;
  }
  EXPECT_EQ(lines, EDGE_FAILURE_REPORTS);
  // The mask has bits 0 and 3, for the end command and the return: it covers the whole scanned
  // stream, though the run stopped at its first command.
  EXPECT_NE(err.find("[edge-hle] fallback on error (op_mask=0x000000000009 op_count=1 op=3 flags=0x22 info=0x0)\n"),
            std::string::npos)
      << err;
  const edge_stats_view s = edge_stats_read();
  EXPECT_EQ(s.fb_err, EDGE_FAILURE_REPORTS + 3);
  EXPECT_EQ(s.last_fallback_mask, 0x9u);
}

TEST_F(EdgeTest, StatisticsLineWaitsTwoSeconds) {
  if (!edge_cpu_supported()) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  host_env_set("EDGE_HLE_STATS", "1");
  fake_job job(stream_bytes{}.cmd(6, 0, {0, 0, 0}).cmd(0).sized().b);
  testing::internal::CaptureStderr();
  // Taken before the first run, so the span checked below covers at least the time since the clock
  // was armed.
  const u64 start = host_perf_counter();
  edge_hle_run(job.ctx.get());  // arms the clock
  edge_hle_run(job.ctx.get());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[edge-hle] ok="), std::string::npos) << err;
  // Slightly over the two-second interval, so a coarse sleep still passes it.
  host_sleep_ms(2100);
  testing::internal::CaptureStderr();
  edge_hle_run(job.ctx.get());
  err = testing::internal::GetCapturedStderr();
  EXPECT_GE(static_cast<double>(host_perf_counter() - start) / static_cast<double>(host_perf_frequency()), 2.0);
  // The totals include the two silent runs, hence fb_unsup=3. Mask 0x41 is opcodes 6 and 0.
  EXPECT_NE(err.find("[edge-hle] ok=0 occ=0 alloc_fail=0 fb_unsup=3 fb_err=0 avg_us=0.00 top_fb_mask=0x000000000041\n"),
            std::string::npos)
      << err;
}

// ---- Scratch and streams ----------------------------------------------------------------------------------

TEST_F(EdgeTest, ScratchIsPerThreadAndFreedAtThreadEnd) {
  edge_scratch* mine = edge_scratch_for_thread();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mine) % 64, 0u);
  EXPECT_EQ(edge_scratch_for_thread(), mine);
  // Taken as a base because other threads may already hold a scratch.
  const u32 live = edge_scratch_live_count();
  std::atomic<u32> inside{0};
  std::thread other([&] {
    edge_scratch* theirs = edge_scratch_for_thread();
    // Both scratches are alive at this point, so equal addresses would mean that the threads share
    // one.
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(theirs->stream_copy[100], 0);  // zero-filled when made
    inside = edge_scratch_live_count();
  });
  other.join();
  EXPECT_EQ(inside.load(), live + 1);
  // The join must come first: the other thread's scratch is released as that thread ends.
  EXPECT_EQ(edge_scratch_live_count(), live);
}

TEST_F(EdgeTest, StreamsTakeWholeGroupsOfEight) {
  edge_op_context op{};
  edge_scratch* s = edge_scratch_for_thread();
  float* a = edge_stream_find_or_add(&op, s, 3, 1);
  ASSERT_NE(a, nullptr);
  // One element is rounded up to eight, at 16 bytes each.
  EXPECT_EQ(op.arena_used, 128u);
  // The requested count is ignored once the kind exists: asking for 50 neither grows the array nor
  // moves it.
  EXPECT_EQ(edge_stream_find_or_add(&op, s, 3, 50), a);  // found by kind
  float* b = edge_stream_find_or_add(&op, s, 4, 9);
  // Nine elements round up to sixteen, or 256 bytes. They follow directly after the first stream's
  // 128 bytes, which are 32 floats.
  EXPECT_EQ(b, a + 32);
  EXPECT_EQ(op.arena_used, 128u + 256u);
  op.streams[1].data = nullptr;  // a kind-4 stream without an array: a new one is added
  EXPECT_NE(edge_stream_find_or_add(&op, s, 4, 1), nullptr);
  EXPECT_EQ(op.stream_count, 3u);
  // This request alone would fill the whole arena, so with earlier streams in it there is no room.
  EXPECT_EQ(edge_stream_find_or_add(&op, s, 5, EDGE_ARENA_BYTES / 16), nullptr);  // past the arena
  while (op.stream_count < EDGE_STREAMS) {
    // The kind grows with the count, so each call misses the existing streams and has to add one.
    ASSERT_NE(edge_stream_find_or_add(&op, s, static_cast<u8>(20 + op.stream_count), 1), nullptr);
  }
  EXPECT_EQ(edge_stream_find_or_add(&op, s, 10, 1), nullptr);  // a 17th stream
}

TEST_F(EdgeTest, NormalizeXyz) {
  float e[] = {3, 0, 4, 9, 0, 0, 0, 5, -1, -1, -1, 2, 0.0f, std::nanf(""), 0, 1};
  edge_normalize_xyz(e, 4);
  // The length of (3, 0, 4) is 5, giving 0.6 and 0.8. The fourth float takes no part in the length
  // and is kept.
  EXPECT_FLOAT_EQ(e[0], 0.6f);
  EXPECT_FLOAT_EQ(e[2], 0.8f);
  EXPECT_EQ(e[3], 9.0f);
  // Dividing by a zero length would turn the element into NaN.
  EXPECT_EQ(e[4], 0.0f);  // zero length: unchanged
  EXPECT_EQ(e[7], 5.0f);
  EXPECT_NEAR(e[8], -0.57735f, 1e-5);
  EXPECT_TRUE(std::isnan(e[13]));  // NaN: unchanged
  float untouched[4] = {3, 0, 4, 1};
  // A count of 0 must not touch even the first element.
  edge_normalize_xyz(untouched, 0);
  EXPECT_EQ(untouched[0], 3.0f);
}

}  // namespace
