// The interpreter in-process: what checking accepts and refuses, and what the actions
// hand to the runtime (floating-point arguments, func callbacks on other threads).
#include "hle_script.h"

#include <gtest/gtest.h>

#include "gcm/rsx_state.h"
#include "guest_kit.h"
#include "hle/hle.h"
#include "ppu/guest_call.h"

namespace {

// The captured result lines, shared by the whole test program and emptied by SetUp. There is no
// lock: the test that emits from a second thread joins it before reading.
std::vector<std::string>& emitted() {
  static std::vector<std::string> v;
  return v;
}
// g_script_emit is a plain function pointer and can carry no state, which is why the lines go to a
// static list.
void capture(const std::string& line) { emitted().push_back(line); }

constexpr u32 TEST_SP = 0x0FE80000;

// Fixture for tests that run script lines: it sets up guest space and diverts the result lines
// into emitted() for the length of one test.
class HleScript : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    emitted().clear();
    g_script_emit = capture;
  }
  // The emitter is a process-wide pointer, so it is put back; otherwise later tests would go on
  // writing into the captured list.
  void TearDown() override { g_script_emit = script_emit_stdout; }

  // Checks and runs `text` on a fresh context of the primary thread.
  void run(const std::string& text) {
    std::vector<script_line> lines;
    std::vector<script_error> errors;
    // A failed ASSERT here returns from run() only; the calling test continues with its own
    // checks.
    ASSERT_TRUE(script_parse(text, &lines, &errors)) << errors[0].reason;
    // Registers start afresh with each run(), but the func slots are global and outlast it, which
    // the redefinition test relies on.
    ppu_context ctx = kit_stack_context(TEST_SP);
    script_run_lines(lines, &ctx);
  }
};

// The width decides both the limit and the two's complement. In 8 bits -128 becomes 0x80, while
// -129 does not fit; in 64 bits the largest accepted value is 2^64 - 1 and the smallest is -2^63.
TEST(HleScriptNumbers, ParseAndFitTheirWidth) {
  struct row {
    const char* text;
    bool negative_ok;
    u32 width;
    bool ok;
    u64 value;
  };
  const row rows[] = {
      {"0", false, 8, true, 0},
      {"255", false, 8, true, 255},
      {"256", false, 8, false, 0},
      {"-1", true, 8, true, 0xFF},
      {"-128", true, 8, true, 0x80},
      {"-129", true, 8, false, 0},
      {"-0x8000", true, 16, true, 0x8000},
      {"0xFFFFFFFF", false, 32, true, 0xFFFFFFFF},
      {"0x100000000", false, 32, false, 0},
      {"18446744073709551615", false, 64, true, ~0ull},
      {"18446744073709551616", false, 64, false, 0},
      {"0x1FFFFFFFFFFFFFFFF", false, 64, false, 0},
      {"-9223372036854775808", true, 64, true, 0x8000000000000000ull},
      {"-9223372036854775809", true, 64, false, 0},
      {"-1", false, 32, false, 0},   // addresses, lengths, MS and NUM take no sign
      {"0x", false, 32, false, 0},
      {"-", true, 32, false, 0},
      {"12a", false, 32, false, 0},
      {"0X1f", false, 32, true, 0x1F},
      {"+1", true, 32, false, 0},
      {"1.0", true, 32, false, 0},
  };
  for (const row& r : rows) {
    u64 v = 0;
    std::string reason;
    EXPECT_EQ(script_parse_number(r.text, r.negative_ok, r.width, &v, &reason), r.ok) << r.text;
    // The value column counts only for accepted rows; a refused row must leave a reason instead.
    if (r.ok) EXPECT_EQ(v, r.value) << r.text;
    else EXPECT_FALSE(reason.empty()) << r.text;
  }
}

TEST(HleScriptCheck, LinesKeepTheirNumbersAndOperands) {
  const std::string text =
      "# comment\r\n"
      "\r\n"
      "   \t\r\n"
      "  # indented comment\n"
      "str 0x100 two  spaces\tand a tab \r\n"
      "call cellX 1 -1 f2=0.5 3 f13=-1e3\n"
      "func 0x200\n"
      "func 0x208 -2\n"
      "fill 0x300 00ff7A\n"
      "sc 0x3 9";  // no line end at the end
  std::vector<script_line> lines;
  std::vector<script_error> errors;
  ASSERT_TRUE(script_parse(text, &lines, &errors));
  ASSERT_EQ(lines.size(), 6u);
  // Skipped lines still count: two comments and two blank lines come first, so the first kept line
  // is number 5.
  EXPECT_EQ(lines[0].number, 5u);
  EXPECT_EQ(lines[0].text, "two  spaces\tand a tab ");  // after one separator, as it stands
  EXPECT_EQ(lines[1].text, "cellX");
  // The fN=X operands go to fprs wherever they stand, so the integers 1, -1 and 3 stay
  // consecutive. The name is kept in text and takes no place in v, so v[1] is the -1, all ones in
  // 64 bits.
  ASSERT_EQ(lines[1].args, 3u);
  EXPECT_EQ(lines[1].v[1], ~0ull);
  EXPECT_EQ(lines[1].v[2], 3u);
  ASSERT_EQ(lines[1].fprs.size(), 2u);
  EXPECT_EQ(lines[1].fprs[1].n, 13);
  EXPECT_EQ(lines[1].fprs[1].value, -1000.0);
  EXPECT_FALSE(lines[2].has_optional);
  EXPECT_TRUE(lines[3].has_optional);
  EXPECT_EQ(lines[3].v[1], 0xFFFFFFFFFFFFFFFEull);
  // The length is given explicitly because the first byte is zero; a string built from the bare
  // literal would be empty.
  EXPECT_EQ(lines[4].text, std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(lines[5].number, 10u);
  EXPECT_EQ(lines[5].v[0], 3u);
}

TEST(HleScriptCheck, EveryBadLineIsListedAndNothingIsKept) {
  std::vector<script_line> lines;
  std::vector<script_error> errors;
  // The first and third lines are good, yet they must not be kept either, since a script runs
  // whole or not at all.
  EXPECT_FALSE(script_parse("sc 1\nnope\nsc 1\nload8\n", &lines, &errors));
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].line, 2u);
  EXPECT_EQ(errors[1].line, 4u);
  EXPECT_EQ(errors[1].reason, "missing operand");
  // A long bad line is quoted cut to 200 characters.
  EXPECT_FALSE(script_parse("fill 0 " + std::string(1001, 'a') + "\n", &lines, &errors));
  // The list still held two errors from the parse above, so a size of one shows that each parse
  // starts it afresh.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text.size(), SCRIPT_LINE_SHOWN);
}

TEST(HleScriptCheck, FuncAddressesAreLimited) {
  std::string text;
  for (u32 i = 0; i <= SCRIPT_FUNCS_MAX; ++i) text += "func " + std::to_string(0x100000 + 8 * i) + "\n";
  text += "func 0x100000 5\n";  // an address already defined does not count again
  std::vector<script_line> lines;
  std::vector<script_error> errors;
  EXPECT_FALSE(script_parse(text, &lines, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].line, SCRIPT_FUNCS_MAX + 1);
}

TEST(HleScriptCheck, KindsAreOneTableOfDistinctNames) {
  ASSERT_GE(script_kind_count(), 17u);
  for (std::size_t i = 0; i < script_kind_count(); ++i) {
    const script_kind& k = script_kind_at(i);
    // The lookup returns the first row with a matching name, so comparing addresses fails for a
    // later row that repeats one.
    EXPECT_EQ(script_kind_find(k.name), &k) << k.name;
    EXPECT_NE(k.run, nullptr) << k.name;
  }
  EXPECT_EQ(script_kind_find("Call"), nullptr);
}

// ---- Actions ------------------------------------------------------------------------------

double g_seen_fpr[SCRIPT_FPR_MAX + 1];
// The probe is registered as a plain function, so it hands what it saw to the test through
// globals.
u64 g_seen_r3, g_seen_r10;
// Integer arguments arrive as parameters, but floating-point ones must be read from the calling
// thread's current context. Without a context it records -99, which matches none of the expected
// values.
u64 fpr_probe(u64 r3, u64, u64, u64, u64, u64, u64, u64 r10) {
  const ppu_context* ctx = host_thread()->current_ctx;
  for (int n = 1; n <= SCRIPT_FPR_MAX; ++n) g_seen_fpr[n] = ctx ? ctx->fpr[n] : -99;
  g_seen_r3 = r3;
  g_seen_r10 = r10;
  return 0x1234;
}

TEST_F(HleScript, CallPutsFloatingPointArgumentsInTheirRegisters) {
  ppu_hle_reset();
  // The id is computed from the name just as the call line computes it, so the script's name
  // reaches this probe.
  ppu_hle_register(ppu_hle_nid_from_name("hle_script_test_fpr"), "hle_script_test_fpr", fpr_probe);
  run("call hle_script_test_fpr 1 2 3 4 5 6 7 -8 f1=1.5 f13=-2.25e3 f7=0.125\n");
  EXPECT_EQ(g_seen_r3, 1u);
  EXPECT_EQ(g_seen_r10, static_cast<u64>(-8));
  for (int n = 1; n <= SCRIPT_FPR_MAX; ++n) {
    // Registers the line does not name must read zero, because the action clears f1 to f13 before
    // it applies the fN=X operands.
    const double want = n == 1 ? 1.5 : n == 7 ? 0.125 : n == 13 ? -2250.0 : 0.0;
    EXPECT_EQ(g_seen_fpr[n], want) << "f" << n;
  }
  // A second call starts from zeroed registers: nothing is left of the first.
  run("call hle_script_test_fpr f2=3\n");
  EXPECT_EQ(g_seen_fpr[1], 0.0);
  EXPECT_EQ(g_seen_fpr[2], 3.0);
  EXPECT_EQ(g_seen_r10, 0u);
  EXPECT_EQ(emitted(), (std::vector<std::string>{"r3 0x0000000000001234", "r3 0x0000000000001234"}));
  ppu_hle_reset();
}

// Carries the OPD to call into the second thread and its answer back, since the thread function
// takes a single pointer.
struct other_call {
  u32 opd;
  u64 r3;
};
void call_from_other_thread(void* arg) {
  other_call* c = static_cast<other_call*>(arg);
  c->r3 = guest_call(c->opd, 9, 8, 7, 6);
}

// Enters func OPDs by gcall, by guest_call from a second thread and by a computed call, then
// checks the answers and the order of the callback lines.
TEST_F(HleScript, FuncAnswersEveryWayInAndTellsTheThread) {
  run("func 0x00500000 0x77\nfunc 0x00500008 -1\ngcall 0x00500000 1 2\n");
  // The OPD names a code address of the script's own, and its TOC word names it too.
  EXPECT_EQ(kit_read32(0x00500000), kit_read32(0x00500004));
  // Each OPD has its own slot, and slot code addresses lie 16 bytes apart, so the two must differ.
  EXPECT_NE(kit_read32(0x00500000), kit_read32(0x00500008));
  other_call c{0x00500008, 0};
  host_thread_handle* t = host_thread_start(call_from_other_thread, &c, 0, "other");
  ASSERT_NE(t, nullptr);
  // The join makes c.r3 and the captured line ready to read, and keeps c alive for as long as the
  // thread uses it.
  host_thread_join(t);
  EXPECT_EQ(c.r3, ~0ull);
  // A computed call, as translated code makes it: r2 from the OPD, CTR = its code.
  ppu_context ctx = kit_stack_context(TEST_SP, {5});
  // The function finds its slot from r2, so the TOC word must be loaded here as well as CTR.
  ctx.gpr[2] = kit_read32(0x00500004);
  ctx.ctr = kit_read32(0x00500000);
  kit_run_on(&ctx, ppu_icall_gate);
  EXPECT_EQ(ctx.gpr[3], 0x77u);
  // Redefining an address keeps its code and changes its answer.
  const u32 code = kit_read32(0x00500000);
  // The slot is looked up by OPD address, so a second func line for the same address reuses the
  // slot and replaces only the return value.
  run("func 0x00500000 3\ngcall 0x00500000\n");
  EXPECT_EQ(kit_read32(0x00500000), code);
  const std::string zero = "0x0000000000000000";
  // A callback line comes before the r3 line of its gcall, because the function prints on entry
  // and the action prints after it returns. The second thread's call and the computed call add no
  // r3 line.
  EXPECT_EQ(emitted(),
            (std::vector<std::string>{
                "callback 0x00500000 r3=0x0000000000000001 r4=0x0000000000000002 r5=" + zero + " r6=" + zero +
                    " thread=script",
                "r3 0x0000000000000077",
                "callback 0x00500008 r3=0x0000000000000009 r4=0x0000000000000008 r5=0x0000000000000007 "
                "r6=0x0000000000000006 thread=other",
                "callback 0x00500000 r3=0x0000000000000005 r4=" + zero + " r5=" + zero + " r6=" + zero +
                    " thread=script",
                "callback 0x00500000 r3=" + zero + " r4=" + zero + " r5=" + zero + " r6=" + zero + " thread=script",
                "r3 0x0000000000000003",
            }));
}

TEST_F(HleScript, FillAndStrCopyBytesWithTheirEnds) {
  // The byte at 0x00600020 is set to ff first, so the zero read back must come from the empty str.
  run("fill 0x00600000 0102fe\nstr 0x00600010 a b\nfill 0x00600020 ff\nstr 0x00600020 \ndump 0x00600000 3\n");
  // The fill writes three bytes, 01 02 fe; the fourth byte of this word is expected to be zero
  // already.
  EXPECT_EQ(kit_read32(0x00600000), 0x0102FE00u);
  EXPECT_EQ(kit_read_string(0x00600010), "a b");
  EXPECT_EQ(kit_read8(0x00600020), 0u);  // an empty text is one NUL
  EXPECT_EQ(emitted(), (std::vector<std::string>{"bytes 0x00600000 0102fe"}));
}

// `backend`: the method state's slot calls become result lines.
TEST_F(HleScript, BackendPrintsOneLinePerSlotCall) {
  rsx_method_test_reset();
  // The RSX state is global, so it is reset before the recorder is registered; the expected list
  // starts with the state lines that come before the first draw.
  rsx_state_reset(&g_rsx_state);
  run("backend\n");
  // Pairs of method offset and data word, fed in order. The two 0x1814 words between the first
  // 0x1808 pair become one draw_arrays line with count 6.
  const u32 feed[][2] = {
      {0x1808, 5}, {0x1814, 0x02000000}, {0x1814, 0x02000003}, {0x1808, 0},
      {0x1A00, 0x80004000}, {0x1808, 1}, {0x1824, 0x00000007}, {0x1E40, 0}, {0x1808, 0},
      {0x1D90, 0xFF336699}, {0x1D8C, 0xFFFFFF07}, {0x1D94, 0xF3},
  };
  for (const auto& w : feed) rsx_method(&g_rsx_state, w[0], w[1]);
  // Called straight through the table; the recorder ignores its context pointer, so null will do.
  rsx_get_backend()->flush(nullptr);
  const std::vector<std::string> expected = {
      "backend set_render_target", "backend viewport", "backend set_blend", "backend set_depth_stencil",
      "backend colour_mask", "backend alpha_test", "backend set_shader", "backend set_vertex_attribs",
      "backend draw_arrays prim=5 first=0 count=6",
      "backend bind_texture unit=0 offset=0x00004000",
      "backend draw_indexed prim=1 first=7 count=1",
      "backend draw_immediate prim=1 count=1",
      "backend clear mask=0xF3 colour=0xFF336699 depth=1.000000 stencil=7",
      "backend flush",
  };
  EXPECT_EQ(emitted(), expected);
  // Takes the recorder out again, so that later tests do not emit lines through it.
  rsx_set_backend(nullptr);
  rsx_method_test_reset();
}

}  // namespace
