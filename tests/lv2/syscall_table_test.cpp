// The system-call table after start-up, its dispatcher, the LV2_ERRDBG log, and the
// process and console calls the table initialisation sets itself.
#include <gtest/gtest.h>

#include "host/host.h"

#include <string>

#include "hle/hle.h"
#include "lv2/lv2.h"
#include "lv2_test_util.h"
#include "ppu/syscall.h"

namespace {

// Fixture for tests that replace table slots, hooks and environment variables, all of them global
// to the process. SetUp builds the state anew and TearDown takes the changes back, so a test may
// leave its own handler in a slot.
class SyscallTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ppu_hle_reset();
    lv2_init();
    lv2_errdbg_reset();
    lv2_syscall_entry_reset();
  }
  void TearDown() override {
    // Only the variables that several rows or calls share are listed here; the trace test unsets
    // its own switches row by row.
    for (const char* v : {"LV2_ERRDBG", "PS3_SDK_VERSION", "PS3_OPEN_PSID"}) host_env_unset(v);
    g_lv2_process_hooks = {};
    // Tests put their own lambdas in slots 42 and 156; filling the table again keeps those from
    // answering in a later test.
    lv2_syscall_table_init(lv2_syscall_table);
    lv2_errdbg_reset();
  }
  // A slot without a handler may hold either null or lv2_unimplemented, so both are tested. The
  // index is not checked against the table's size: pass only numbers that have a slot.
  static bool served(u32 n) { return lv2_syscall_table[n] != nullptr && lv2_syscall_table[n] != lv2_unimplemented; }
};

TEST_F(SyscallTable, SlotsOfThisSubsystemAreServedAndOthersAreNot) {
  for (u32 n : {1u, 3u, 14u, 22u, 25u, 402u, 403u, 540u, 872u, 988u, 158u, 174u, 175u, 176u, 192u, 193u, 194u})
    EXPECT_TRUE(served(n)) << n;
  for (u32 n : {0u, 2u, 42u, 999u, 1023u}) EXPECT_FALSE(served(n)) << n;
}

TEST_F(SyscallTable, DispatchWithoutHandlerLeavesR3) {
  // 42 and 999 are empty slots, and 1024 and 0xFFFFFFFF have no handler either. 0x10000002A
  // carries 42 in its low word, so it finds no handler even when only that word is looked at.
  for (u64 n : {42ull, 999ull, 1024ull, 0xFFFFFFFFull, 0x10000002Aull}) {
    ppu_context c = lv2_test_context();
    c.gpr[11] = n;
    c.gpr[3] = 0x5151;
    // A result of 0 tells the caller that no handler ran. r3 still holds the first argument then,
    // which leaves the answer to the caller: lv2_syscall makes it zero.
    EXPECT_EQ(lv2_syscall_dispatch(&c), 0) << n;
    EXPECT_EQ(c.gpr[3], 0x5151u) << n;
  }
}

TEST_F(SyscallTable, HandlerResultGoesToR3SignExtended) {
  // The code has bit 31 set, so as a signed result it fills the upper half of r3 with ones:
  // 0x80010005 becomes 0xFFFFFFFF80010005.
  lv2_syscall_table[42] = [](ppu_context*) -> i64 { return lv2_code(CELL_ESRCH); };
  ppu_context c = lv2_test_context();
  c.gpr[11] = 42;
  EXPECT_EQ(lv2_syscall_dispatch(&c), 1);
  EXPECT_EQ(c.gpr[3], 0xFFFFFFFF80010005ull);
}

TEST_F(SyscallTable, ErrdbgLogsEachNumberAndCodeOnceUpTo64) {
  host_env_set("LV2_ERRDBG", "1");
  lv2_errdbg_reset();
  // Returning r3 makes one value both the logged argument and the logged result, so each call
  // below chooses the code it produces.
  lv2_syscall_table[42] = [](ppu_context* c) -> i64 { return static_cast<i64>(c->gpr[3]); };  // echoes r3
  auto call = [](u64 code) {
    ppu_context c = lv2_test_context();
    c.gpr[11] = 42;
    c.gpr[3] = code;
    c.lr = 0x1234;
    lv2_syscall_dispatch(&c);
  };
  testing::internal::CaptureStderr();
  // Three calls, one line: the second repeats the pair of number 42 and code 0x80010005, and the
  // third returns 0, which is not logged.
  call(0x80010005);
  call(0x80010005);
  call(0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lv2err] syscall 42(r3=0x80010005 r4=0x00000000 r5=0x00000000) -> 0x80010005 lr=0x00001234\n");
  testing::internal::CaptureStderr();
  // The first phase took one key, so codes 1 to 63 bring the total to 64. Code 63, printed as
  // 0x0000003F, is therefore the last one logged. Small positive results count as well as negative
  // ones.
  for (u64 code = 1; code < LV2_ERRDBG_KEYS; code++) call(code);  // keys 2..64
  std::string filled = testing::internal::GetCapturedStderr();
  EXPECT_NE(filled.find("-> 0x0000003F"), std::string::npos);
  testing::internal::CaptureStderr();
  call(0x80010002);  // the 65th distinct pair
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SyscallTable, SdkVersion) {
  struct {
    const char* value;  // null: unset
    // Unset and empty both give the default. Otherwise the prefix picks the base: "0x360001" is
    // read as hexadecimal, "010" as octal, giving 8, and "42" as decimal.
    u32 version;
  } cases[] = {{nullptr, 0x00350001}, {"", 0x00350001}, {"0x360001", 0x00360001}, {"010", 8}, {"42", 42}};
  for (const auto& k : cases) {
    if (k.value) host_env_set("PS3_SDK_VERSION", k.value);
    else host_env_unset("PS3_SDK_VERSION");
    // Preset to a value that no row expects, so a call that stores nothing fails the comparison.
    kit_write32(TEST_DATA, 0xFFFFFFFF);
    EXPECT_EQ(lv2_test_sc(25, {0, TEST_DATA}), 0u);
    EXPECT_EQ(kit_read32(TEST_DATA), k.version) << (k.value ? k.value : "unset");
  }
  EXPECT_EQ(lv2_test_sc(25, {0, 0}), 0xFFFFFFFF8001000Dull);
  // Only the low word is the guest address: a null one with high bits set writes nothing.
  kit_write32(0, 0x5A5A5A5A);
  EXPECT_EQ(lv2_test_sc(25, {0, 0x100000000ull}), 0xFFFFFFFF8001000Dull);
  EXPECT_EQ(kit_read32(0), 0x5A5A5A5Au);
}

TEST_F(SyscallTable, OpenPsid) {
  // Static, so that the hook's lambda can read it without a capture; each row changes it and the
  // hook returns the new value on its next call.
  static const char* relay_id = nullptr;
  g_lv2_process_hooks.relay_identity = [] { return relay_id; };
  // The first value has 32 hex digits in mixed case and is taken as four words, eight digits each.
  // The second is one digit short, so the relay name decides the words instead. With neither a
  // variable nor a relay name, all four words are zero.
  struct {
    const char* env;
    const char* relay;
    u32 words[4];
  } cases[] = {
      {"0123456789abcdefFEDCBA9876543210", "velmora-player", {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}},
      {"0123456789abcdefFEDCBA987654321", "velmora-player", {0x347D651D, 0xFCFAE214, 0xDDCBAAA5, 0xA1A33FCC}},
      {nullptr, "", {0, 0, 0, 0}},
      {nullptr, nullptr, {0, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    if (k.env) host_env_set("PS3_OPEN_PSID", k.env);
    else host_env_unset("PS3_OPEN_PSID");
    relay_id = k.relay;
    // Two rows expect zeros, so the words start as something else to show that the zeros were
    // really stored.
    for (u32 i = 0; i < 4; i++) kit_write32(TEST_DATA + 4 * i, 0xEEEEEEEE);
    EXPECT_EQ(lv2_test_sc(872, {TEST_DATA}), 0u);
    for (u32 i = 0; i < 4; i++)
      EXPECT_EQ(kit_read32(TEST_DATA + 4 * i), k.words[i]) << (k.env ? k.env : "unset") << " word " << i;
  }
  EXPECT_EQ(lv2_test_sc(872, {0}), 0u);  // nothing written, still OK
}

TEST_F(SyscallTable, SmallProcessAndConsoleCalls) {
  EXPECT_EQ(lv2_test_sc(1), 1001u);
  EXPECT_EQ(lv2_test_sc(14, {0x10000000, 1}), 0u);
  EXPECT_EQ(lv2_test_sc(14, {0x10000000, 0}), static_cast<u64>(lv2_code(CELL_EINVAL)));  // the address-class test
  auto addr_class = g_lv2_process_hooks.vm_addr_class;
  // The same arguments that gave CELL_EINVAL just above now pass, so the refusal comes from this
  // hook alone. It is put back before the remaining calls.
  g_lv2_process_hooks.vm_addr_class = nullptr;
  EXPECT_EQ(lv2_test_sc(14, {0x10000000, 0}), 0u);  // without virtual memory: CELL_OK
  g_lv2_process_hooks.vm_addr_class = addr_class;
  for (u32 n : {158u, 174u, 175u, 176u, 192u, 193u, 194u}) EXPECT_EQ(lv2_test_sc(n, {7, 8}), 0u) << n;
  kit_write32(TEST_DATA, 0xAAAAAAAA);
  EXPECT_EQ(lv2_test_sc(402, {0, TEST_DATA + 0x100, 16, TEST_DATA}), 0u);
  EXPECT_EQ(kit_read32(TEST_DATA), 0u);
  EXPECT_EQ(lv2_test_sc(402, {0, 0, 0, 0}), 0u);
  // The middle doubleword is a guard: call 540 gets the addresses of the first and third only, and
  // a store wider than eight bytes would show there.
  for (u32 i = 0; i < 3; i++) kit_write64(TEST_DATA + 8 * i, ~0ull);
  EXPECT_EQ(lv2_test_sc(540, {0, TEST_DATA, 0, TEST_DATA + 16}), 0u);
  EXPECT_EQ(kit_read64(TEST_DATA), 0u);
  EXPECT_EQ(kit_read64(TEST_DATA + 8), ~0ull);
  EXPECT_EQ(kit_read64(TEST_DATA + 16), 0u);
}

TEST_F(SyscallTable, SpuImageFirmwareCallsRunTheSystemCallHandler) {
  lv2_syscall_table[156] = [](ppu_context* c) -> i64 {
    c->gpr[4] = 0x4444;  // the handler sees and may change the caller's context
    return static_cast<i64>(c->gpr[3] + 1);
  };
  ppu_context by_call = lv2_test_context();
  by_call.gpr[3] = 0x700;
  // The import is called by name with this very context, so the handler's change to r4 must be
  // visible in by_call afterwards.
  ppu_hle_call(lv2_nid_from_name("sys_spu_image_open"), &by_call);
  u64 by_sc = lv2_test_sc(156, {0x700});
  EXPECT_EQ(by_call.gpr[3], 0x701u);
  EXPECT_EQ(by_call.gpr[3], by_sc);
  EXPECT_EQ(by_call.gpr[4], 0x4444u);
  // The import's own handler is in its slot: a record without an ELF address is a fault.
  EXPECT_EQ(lv2_test_sc(157, {0, 0}), static_cast<u64>(lv2_code(CELL_EFAULT)));
}

TEST_F(SyscallTable, TraceSwitchesOfTableCalls) {
  lv2_syscall_table[42] = [](ppu_context* c) -> i64 { return c->gpr[3] == 5 ? lv2_code(CELL_ESRCH) : 0; };
  // The handler fails for r3 = 5 and succeeds for r3 = 7. That separates the two "fail" rows: the
  // first is reported, the second prints nothing.
  struct {
    const char* name;
    const char* value;
    u64 r3;
    const char* report;  // null: nothing printed
  } cases[] = {
      {"PS3_SCENTER", "1", 5, "[sc-enter] #1 num=42 tid=1 a3=0x5 a4=0x6 lr=0x00012340\n"},
      {"PS3_SCTRACE_TID", "1", 5, "[WORKERSC tid1 #0] syscall 42 r3=00000005 r4=00000006 r5=00000000 r6=00000000\n"},
      {"PS3_SCTRACE", "1", 7, "[sc] 42(0x7, 0x6, 0x0, 0x0) -> 0x0 tid=1 glr=0x00012340 from ?\n"},
      {"PS3_SCTRACE", "fail", 5, "[sc] 42(0x5, 0x6, 0x0, 0x0) -> 0xFFFFFFFF80010005 tid=1 glr=0x00012340 from ?\n"},
      {"PS3_SCTRACE", "fail", 7, nullptr},
  };
  for (const auto& k : cases) {
    host_env_set(k.name, k.value);
    // Two reports carry running numbers, #1 and #0, so each row starts from a fresh entry state.
    lv2_syscall_entry_reset();
    ppu_context c = lv2_test_context();
    c.gpr[11] = 42;
    c.gpr[3] = k.r3;
    c.gpr[4] = 6;
    c.lr = 0x12340;
    testing::internal::CaptureStderr();
    // Called directly with a context built here, because the expected reports contain its link
    // register.
    lv2_syscall(&c);
    std::string err = testing::internal::GetCapturedStderr();
    host_env_unset(k.name);
    if (k.report) EXPECT_EQ(err, k.report) << k.name;
    else EXPECT_EQ(err, "") << k.name;
  }
  // The loop resets before each row only; this clears what the last row left.
  lv2_syscall_entry_reset();
}

}  // namespace
