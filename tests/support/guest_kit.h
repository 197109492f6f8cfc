// The guest test kit: what a test needs to drive the runtime the way the translated
// guest program does. Fake translated functions are plain functions of the contract's
// form, `void fn(ppu_context* c)`, registered at guest addresses; guest memory is
// filled and read back big-endian; executables come from build-time fixtures
// (velmora_elf_fixture in CMake, found here by name).
#pragma once
#include <initializer_list>
#include <string>
#include <vector>
#include "guest_program.h"

// ---- Limits -------------------------------------------------------------------------

inline constexpr int KIT_MAX_ARGS = 8;                  // r3..r10: the integer argument registers
inline constexpr u64 KIT_GUEST_SPACE = 0x100000000ull;  // kit accesses stay below 4 GiB; beyond is a test fault

// ---- Files and fixtures --------------------------------------------------------------

// The test-data folder: $VELMORA_TEST_DATA (set by ctest), else the build's testdata
// folder. Read once.
const std::string& kit_test_data();
// Path of a build-time fixture, e.g. kit_fixture_path("loader_basic.elf"). Records a
// test failure (and still returns the path) when the file is missing.
std::string kit_fixture_path(const char* name);
// A fresh, empty folder for the running test: <test data>/tmp/<suite>.<test>.
std::string kit_test_dir();
// Whole-file helpers for building variants of fixtures (a corrupt header, a short file).
std::vector<u8> kit_file_bytes(const std::string& path);  // empty when unreadable
bool kit_write_file(const std::string& path, const std::vector<u8>& bytes);

// A 64-bit big-endian ELF file's header fields and program headers, read with be_load.
struct kit_elf_phdr {
  u32 type;
  u32 flags;
  u64 offset;
  u64 vaddr;
  u64 filesz;
  u64 memsz;
};
struct kit_elf_view {
  bool ok;   // identification says 64-bit big-endian and every header lies in the file
  u64 entry;
  u64 phoff;
  u16 phentsize;
  u16 phnum;
  std::vector<kit_elf_phdr> phdrs;
};
kit_elf_view kit_elf_read(const std::vector<u8>& image);
// File offset of guest address ea when [ea, ea + size) lies in one PT_LOAD's file
// bytes; -1 otherwise.
i64 kit_elf_file_offset(const kit_elf_view& elf, u64 ea, u64 size);

// ---- Crashes ---------------------------------------------------------------------------

// Makes a crash of this process end it at once and quietly (Windows: no debugger
// report), for death tests whose statement must fault.
void kit_quiet_crash();

// ---- Guest memory --------------------------------------------------------------------

// Installs the runtime's fault handler and reserves the guest space (vm_reserve) once,
// as start-up does; aborts the test program with a message when the host refuses,
// since no guest-memory test can run then. Returns vm_base.
u8* kit_guest_space();
// Host stores and loads at guest addresses, big-endian, bypassing the store protocol
// (test set-up, like the loader's bulk copies). The touched pages are committed first.
void kit_write8(u32 ea, u8 v);
void kit_write16(u32 ea, u16 v);
void kit_write32(u32 ea, u32 v);
void kit_write64(u32 ea, u64 v);
void kit_write_bytes(u32 ea, const void* src, u32 size);
void kit_write_string(u32 ea, const char* text);  // with its terminating NUL
u8 kit_read8(u32 ea);
u16 kit_read16(u32 ea);
u32 kit_read32(u32 ea);
u64 kit_read64(u32 ea);
void kit_read_bytes(u32 ea, void* dst, u32 size);
std::string kit_read_string(u32 ea, u32 max_len = 4096);  // up to the NUL or max_len

// ---- Fake translated functions -------------------------------------------------------

// Maps guest code address -> fn in the function table (ppu_ftab_insert).
void kit_register(u32 guest_addr, ppu_host_fn fn);
// Writes an OPD {code, toc} at opd_addr.
void kit_write_opd(u32 opd_addr, u32 code, u32 toc);
// What translated code does on a tail branch: leave the target in the tail-call slot
// for the caller's drain.
void kit_tail_call(ppu_host_fn next);
// Runs fn on ctx as the current context, then drains pending tail calls, as a caller in
// translated code does; the previous current context is restored afterwards.
void kit_run_on(ppu_context* ctx, ppu_host_fn fn);
// A zeroed context of guest thread 1 whose r1 is `sp`, with a committed zero back-chain
// word there, and r3.. = args: what a firmware handler or system call is called with.
ppu_context kit_stack_context(u32 sp, std::initializer_list<u64> args = {});
// Runs fn on a fresh zeroed context with r3.. = args; returns r3 and, when `out` is
// given, copies the final context there.
u64 kit_run(ppu_host_fn fn, std::initializer_list<u64> args = {}, ppu_context* out = nullptr);
// Runs the function that the OPD at opd_addr names (looked up in the function table),
// with r2 = its TOC. Records a failure and returns 0 when the code is not registered.
u64 kit_run_opd(u32 opd_addr, std::initializer_list<u64> args = {}, ppu_context* out = nullptr);
