// ppu_run and the thread entry, driven as start-up and the thread table drive them:
// a loaded executable, a fake entry function that records its context, and the guest
// memory it finds (argc/argv/envp, the TLS image) read back big-endian.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "guest_kit.h"
#include "ppu_entry_scratch.h"
#include "ppu/loader.h"
#include "ppu/ppu_run.h"
#include "ppu/resv.h"

// The layout of the loader_basic fixture, written at build time by tests/ppu/fixtures.cmake.
#if __has_include("loader_basic_layout.h")
#include "loader_basic_layout.h"

namespace {

#define EXPECT_HAS(messages, text) EXPECT_NE((messages).find(text), std::string::npos) << (messages)

constexpr u32 STACK_TOP = 0x0FF00000;

// What the fake entry function saw.
struct entry_seen {
  int calls;
  ppu_context ctx;
  ppu_context* current;
};
entry_seen g_seen;

void fake_entry(ppu_context* c) {
  ++g_seen.calls;
  g_seen.ctx = *c;
  g_seen.current = host_thread()->current_ctx;
  c->gpr[3] = 0;
}

void set_env(const char* name, const char* value) {
  if (value) {
    host_env_set(name, value);
  } else {
    host_env_unset(name);
  }
}

// Loads the sound fixture, registers its entry code and runs ppu_run with the given
// PS3_ARGV / PS3_BOOT_PATH; standard error is captured into *messages.
i32 run_fixture(const char* argv_env, const char* boot_path, std::string* messages, u32 stack_top = STACK_TOP) {
  kit_guest_space();
  host_env_set("PS3_STDIO_UNBUFFERED", "1");  // keep the test process's own output as it is
  set_env("PS3_ARGV", argv_env);
  set_env("PS3_BOOT_PATH", boot_path);
  g_seen = {};
  testing::internal::CaptureStderr();
  const u32 entry = ppu_load_elf(kit_fixture_path("loader_basic.elf").c_str());
  kit_register(loader_basic_code, fake_entry);
  const i32 result = ppu_run(entry, stack_top);
  *messages = testing::internal::GetCapturedStderr();
  host_env_unset("PS3_ARGV");
  host_env_unset("PS3_BOOT_PATH");
  return result;
}

std::vector<std::string> guest_argv(const ppu_context& c) {
  std::vector<std::string> out;
  const u32 argv = static_cast<u32>(c.gpr[4]);
  for (u32 i = 0; i < c.gpr[3]; ++i) {
    EXPECT_EQ(kit_read32(argv + i * 8), 0u) << "argv[" << i << "] high word";
    out.push_back(kit_read_string(kit_read32(argv + i * 8 + 4)));
  }
  return out;
}

TEST(PpuRun, BuildsThePrimaryContextAndRunsTheEntryFunction) {
  const ppu_entry_scratch scratch;
  std::string messages;
  const int registered_before = ppu_resv_registered_count();
  ASSERT_EQ(run_fixture(nullptr, nullptr, &messages), 0) << messages;
  ASSERT_EQ(g_seen.calls, 1);
  const ppu_context& c = g_seen.ctx;
  EXPECT_EQ(c.gpr[2], loader_basic_toc);
  EXPECT_EQ(c.gpr[3], 1u);
  EXPECT_EQ(c.gpr[6], 0u);
  EXPECT_EQ(c.gpr[7], 1u);
  EXPECT_EQ(c.gpr[8], 0x20040u);
  EXPECT_EQ(c.gpr[9], 0x10u);
  EXPECT_EQ(c.gpr[10], 0x1800u);
  EXPECT_EQ(c.gpr[12], 0x100000u);
  EXPECT_EQ(c.gpr[13], 0x10F07000u);
  EXPECT_EQ(c.thread_id, 1u);
  EXPECT_EQ(c.lr, 0u);
  EXPECT_EQ(c.cia, 0u);
  // The static primary context is the current one, and it stays registered.
  EXPECT_EQ(g_seen.current, &ppu_main_ctx);
  EXPECT_GE(ppu_resv_registered_count(), registered_before == 0 ? 1 : registered_before);
  EXPECT_EQ(g_ppu_thread_entry_trampoline, &ppu_thread_entry_trampoline);

  // One argument (the default boot path): header 32, string 48, area (32+48+144)&~31 = 224.
  EXPECT_EQ(c.gpr[1], STACK_TOP - 224);
  EXPECT_EQ(c.gpr[4], c.gpr[1] + 128);
  EXPECT_EQ(c.gpr[5], c.gpr[4] + 1 * 8 + 8);
  EXPECT_EQ(kit_read64(static_cast<u32>(c.gpr[4]) + 8), 0u);  // argv's null
  EXPECT_EQ(kit_read64(static_cast<u32>(c.gpr[5])), 0u);      // empty envp
  for (u32 i = 0; i < 128; i += 8) EXPECT_EQ(kit_read64(static_cast<u32>(c.gpr[1]) + i), 0u);
  EXPECT_EQ(guest_argv(c), (std::vector<std::string>{"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN"}));

  EXPECT_HAS(messages, "[ppu] TLS image 0x10F00000 (r13/TP=0x10F07000)\n");
  EXPECT_HAS(messages, "[ppu] argv[0] @0x");
  EXPECT_HAS(messages, "= \"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN\"\n");
  EXPECT_HAS(messages, "[ppu] argc=1 argv=0x");
  EXPECT_HAS(messages, "[ppu] run: code 0x00010000, toc 0x00028000, sp 0x");
}

TEST(PpuRun, TheTlsImageIsTheTemplateThenZeros) {
  const ppu_entry_scratch scratch;
  kit_guest_space();
  std::vector<u8> poison(0x2000, 0xEE);
  kit_write_bytes(0x10F00000, poison.data(), 0x2000);
  std::string messages;
  ASSERT_EQ(run_fixture(nullptr, nullptr, &messages), 0) << messages;
  EXPECT_EQ(kit_read64(0x10F00000), 0x1122334455667788ull);
  EXPECT_EQ(kit_read64(0x10F00008), 0x5A5A5A5A5A5A5A5Aull);
  for (u32 a = 0x10F00010; a < 0x10F01800; a += 8) ASSERT_EQ(kit_read64(a), 0u) << std::hex << a;
  EXPECT_EQ(kit_read8(0x10F01800), 0xEE);  // nothing past the memory size
}

TEST(PpuRun, ArgumentsComeFromBootPathAndArgv) {
  const ppu_entry_scratch scratch;
  std::string forty;
  std::vector<std::string> first_thirty;
  for (int i = 0; i < 40; ++i) {
    forty += "p" + std::to_string(i) + ";";
    if (i < 30) first_thirty.push_back("p" + std::to_string(i));
  }
  forty.pop_back();
  std::vector<std::string> expect_forty = {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN"};
  expect_forty.insert(expect_forty.end(), first_thirty.begin(), first_thirty.end());
  struct row {
    const char* argv_env;
    const char* boot_path;
    std::vector<std::string> argv;
  } rows[] = {
      {"a;b;", nullptr, {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", "a", "b"}},
      {"a;;b", nullptr, {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", "a", "", "b"}},
      {forty.c_str(), nullptr, expect_forty},
      {"", "/dev_hdd0/game/X/EBOOT.BIN", {"/dev_hdd0/game/X/EBOOT.BIN"}},
      {"only", "", {"/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN", "only"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.argv_env);
    std::string messages;
    ASSERT_EQ(run_fixture(r.argv_env, r.boot_path, &messages), 0) << messages;
    const ppu_context& c = g_seen.ctx;
    EXPECT_EQ(c.gpr[3], r.argv.size());
    EXPECT_EQ(guest_argv(c), r.argv);
    EXPECT_EQ(c.gpr[5], c.gpr[4] + r.argv.size() * 8 + 8);
    EXPECT_EQ(kit_read64(static_cast<u32>(c.gpr[5]) - 8), 0u);
    EXPECT_EQ(kit_read64(static_cast<u32>(c.gpr[5])), 0u);
    EXPECT_EQ(c.gpr[1] % 32, 0u);
  }
}

TEST(PpuRun, StringsTakeTheirLengthRoundedDownTo16Plus16) {
  const ppu_entry_scratch scratch;
  // argv[1] has 15 characters (16 bytes), argv[2] 16 (32 bytes), then argv[3].
  std::string messages;
  ASSERT_EQ(run_fixture("abcdefghijklmno;abcdefghijklmnop;z", "/b", &messages), 0) << messages;
  const ppu_context& c = g_seen.ctx;
  const u32 argv = static_cast<u32>(c.gpr[4]);
  const u32 s0 = kit_read32(argv + 4), s1 = kit_read32(argv + 12), s2 = kit_read32(argv + 20), s3 = kit_read32(argv + 28);
  // Header for argc 4: (4*8 + 40) & ~31 = 64.
  EXPECT_EQ(s0, argv + 64);
  EXPECT_EQ(s1 - s0, 16u);  // "/b"
  EXPECT_EQ(s2 - s1, 16u);
  EXPECT_EQ(s3 - s2, 32u);
  EXPECT_EQ(kit_read_string(s3), "z");
}

TEST(PpuRun, RefusesAnEntryItCannotStart) {
  const ppu_entry_scratch scratch;
  std::string messages;
  // A stack top too low for the area above the null page.
  EXPECT_EQ(run_fixture(nullptr, nullptr, &messages, 0x10000 + 224 - 32), -1);
  EXPECT_HAS(messages, "[ppu] invalid entry argument stack reservation\n");
  EXPECT_EQ(g_seen.calls, 0);

  // The area would overlap a loaded segment.
  kit_guest_space();
  host_env_set("PS3_STDIO_UNBUFFERED", "1");
  ppu_loaded_segments = {{0x0FEFFF00, 0x0FF00010}};
  kit_write_opd(0x30000, loader_basic_code, loader_basic_toc);
  kit_register(loader_basic_code, fake_entry);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ppu_run(0x30000, STACK_TOP), -1);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_HAS(messages, "[ppu] entry argument stack overlaps loaded image\n");

  // The entry code is not a translated function.
  ppu_loaded_segments.clear();
  kit_write_opd(0x30000, 0x00DEAD00, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ppu_run(0x30000, STACK_TOP), -1);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_HAS(messages, "[ppu] entry code 0x00DEAD00 not registered\n");
  EXPECT_EQ(g_seen.calls, 0);
}

// ---- Thread entry ------------------------------------------------------------------------

// Builds a thread's context. The trampoline leaves the thread's context current (a
// thread never returns to other guest code), so each test forgets it at the start.
ppu_context thread_ctx(u32 opd) {
  host_thread()->current_ctx = nullptr;
  ppu_context c = {};
  c.cia = opd;
  c.gpr[1] = 0xD0010000;
  c.gpr[2] = 0x1234;
  c.thread_id = 7;
  return c;
}

TEST(PpuThreadEntry, ThreadsGetTheirOwnTlsBlocksAbovethePrimaryImage) {
  const ppu_entry_scratch scratch;
  kit_guest_space();
  kit_write_opd(0x30000, 0x10000, 0x28000);
  kit_register(0x10000, fake_entry);
  kit_write_bytes(0x20040, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  ppu_tls_template = {0x20040, 8, 0x1800};
  ppu_tls_cursor.store(0);
  struct row {
    u32 block;
    u32 r13;
  } rows[] = {{0x10F02000, 0x10F09000}, {0x10F04000, 0x10F0B000}};
  for (const row& r : rows) {
    std::vector<u8> poison(0x1800, 0xEE);
    kit_write_bytes(r.block, poison.data(), 0x1800);
    ppu_context c = thread_ctx(0x30000);
    g_seen = {};
    ppu_thread_entry_trampoline(&c);
    ASSERT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.ctx.gpr[13], r.r13);
    EXPECT_EQ(g_seen.ctx.gpr[2], 0x28000u);
    EXPECT_EQ(g_seen.current, &c);
    EXPECT_EQ(kit_read64(r.block), 0x0102030405060708ull);
    for (u32 a = r.block + 8; a < r.block + 0x1800; a += 8) ASSERT_EQ(kit_read64(a), 0u) << std::hex << a;
  }
}

TEST(PpuThreadEntry, RegistersTheTemplateAndTheOpdDecide) {
  const ppu_entry_scratch scratch;
  kit_guest_space();
  kit_register(0x10000, fake_entry);
  ppu_tls_cursor.store(0);

  // r13 already set: kept, no block taken.
  kit_write_opd(0x30000, 0x10000, 0);
  ppu_tls_template = {0x20040, 8, 0x1800};
  ppu_context c = thread_ctx(0x30000);
  c.gpr[13] = 0x12345678;
  g_seen = {};
  ppu_thread_entry_trampoline(&c);
  EXPECT_EQ(g_seen.ctx.gpr[13], 0x12345678u);
  EXPECT_EQ(g_seen.ctx.gpr[2], 0x1234u);  // a TOC of 0 keeps r2
  EXPECT_EQ(ppu_tls_cursor.load(), 0u);

  // No template: the primary thread's TLS pointer.
  ppu_tls_template = {};
  c = thread_ctx(0x30000);
  ppu_thread_entry_trampoline(&c);
  EXPECT_EQ(g_seen.ctx.gpr[13], 0x10F07000u);
}

TEST(PpuThreadEntry, RefusesUnregisteredCodeAndAFullTlsWindow) {
  const ppu_entry_scratch scratch;
  kit_guest_space();
  kit_register(0x10000, fake_entry);
  kit_write_opd(0x30000, 0x10000, 0x28000);
  kit_write_opd(0x30010, 0x00BAD000, 0x28000);
  ppu_tls_template = {0x20040, 8, 0x1800};

  ppu_tls_cursor.store(0);
  ppu_context c = thread_ctx(0x30010);
  g_seen = {};
  testing::internal::CaptureStderr();
  ppu_thread_entry_trampoline(&c);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_seen.calls, 0);
  EXPECT_HAS(messages, "[ppu] thread entry 0x00BAD000 (cia=0x00030010) not registered\n");

  // The last block that fits, then none: the thread is refused, never given a shared block.
  ppu_tls_cursor.store(0x100000 - 0x4000);
  c = thread_ctx(0x30000);
  ppu_thread_entry_trampoline(&c);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.ctx.gpr[13], 0x10FFE000u + 0x7000u);
  c = thread_ctx(0x30000);
  testing::internal::CaptureStderr();
  ppu_thread_entry_trampoline(&c);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_HAS(messages, "[ppu] thread TLS window full");
  EXPECT_EQ(ppu_tls_cursor.load(), 0x100000u - 0x2000u);
  ppu_tls_template = {};
}

}  // namespace

#else
TEST(PpuRunFixtures, FixturesAreBuilt) {
  FAIL() << "loader_basic_layout.h is missing: tests/ppu/CMakeLists.txt must include fixtures.cmake";
}
#endif
