// The PPU register record that every translated function, system call and firmware
// handler takes. Translated code addresses its members by offset, so the layout is part
// of the contract: the static_asserts below fail the build if any field moves.
#pragma once
#include <cstddef>
#include "guest_types.h"

struct alignas(16) ppu_vr {
  u8 b[16];  // guest (big-endian) byte order
};

struct alignas(16) ppu_context {
  u64 gpr[32];     // r1 stack, r2 TOC, r3-r10 arguments, r3 result, r11 syscall number, r13 thread pointer
  f64 fpr[32];     // host doubles
  ppu_vr vr[32];
  u32 cr;          // CR0 in the most significant 4 bits (LT 0x80000000, GT, EQ, SO)
  u64 lr;
  u64 ctr;         // its low 32 bits are the target of a computed branch
  u32 xer;         // SO 0x80000000, OV 0x40000000, CA 0x20000000
  u32 fpscr;       // not maintained per operation
  u32 vscr;        // NJ 0x10000, SAT 0x1
  u64 cia;         // entry address recorded by the creator (diagnostics only)
  u64 thread_id;   // guest thread id; the main thread is 1
  u64 resv_addr;   // guest address of the held reservation; 0x100000000 once taken away
  u64 resv_value;  // value loaded by the last lwarx/ldarx
};

// A reservation that the runtime has taken away.
inline constexpr u64 PPU_RESV_LOST = 0x100000000ull;

static_assert(offsetof(ppu_context, gpr) == 0);
static_assert(offsetof(ppu_context, fpr) == 256);
static_assert(offsetof(ppu_context, vr) == 512);
static_assert(offsetof(ppu_context, cr) == 1024);
static_assert(offsetof(ppu_context, lr) == 1032);
static_assert(offsetof(ppu_context, ctr) == 1040);
static_assert(offsetof(ppu_context, xer) == 1048);
static_assert(offsetof(ppu_context, fpscr) == 1052);
static_assert(offsetof(ppu_context, vscr) == 1056);
static_assert(offsetof(ppu_context, cia) == 1064);
static_assert(offsetof(ppu_context, thread_id) == 1072);
static_assert(offsetof(ppu_context, resv_addr) == 1080);
static_assert(offsetof(ppu_context, resv_value) == 1088);
static_assert(sizeof(ppu_context) == 1104);
static_assert(alignof(ppu_context) == 16);

// A translated PPU function: runs guest code on the given context.
using ppu_host_fn = void (*)(ppu_context*);

// OPD: a guest function descriptor in guest memory, two big-endian words.
struct ppu_opd {
  u32 code_be;  // code address, big-endian
  u32 toc_be;   // TOC, big-endian
};
static_assert(sizeof(ppu_opd) == 8);
