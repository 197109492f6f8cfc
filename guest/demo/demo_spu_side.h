// What the demo's translated SPU programs do through their channels, as generated code
// spells it: the channel numbers and MFC commands they use, one channel write or read, one
// MFC command, the wait for a tag group, and the registry's fingerprint of a program's bytes.
#pragma once

#include "spu_entry.h"

inline constexpr u32 MFC_LSA = 16, MFC_EAH = 17, MFC_EAL = 18, MFC_SIZE = 19, MFC_TAG = 20, MFC_CMD = 21,
                     MFC_WR_TAG_MASK = 22, MFC_WR_TAG_UPDATE = 23, MFC_RD_TAG_STAT = 24, MFC_RD_ATOMIC_STAT = 27,
                     SPU_WR_OUT_MBOX = 28, SPU_RD_IN_MBOX = 29, SPU_WR_OUT_INTR_MBOX = 30;
inline constexpr u32 MFC_PUT = 0x20, MFC_GET = 0x40, MFC_GETL = 0x44, MFC_PUTLLC = 0xB4, MFC_GETLLAR = 0xD0;
inline constexpr u32 TAG_UPDATE_ALL = 2;

inline void demo_spu_wr(spu_context* c, u32 channel, u32 value) {
  const spu_reg r{{value, 0, 0, 0}};
  spu_wrch(c, channel, &r);
}

inline u32 demo_spu_rd(spu_context* c, u32 channel) {
  spu_reg r{};
  spu_rdch(&r, c, channel);
  return r.w[0];
}

// One MFC command: its local-store address, effective address (high word 0), size and tag.
inline void demo_spu_mfc(spu_context* c, u32 cmd, u32 lsa, u32 eal, u32 size, u32 tag = 0) {
  demo_spu_wr(c, MFC_LSA, lsa);
  demo_spu_wr(c, MFC_EAH, 0);
  demo_spu_wr(c, MFC_EAL, eal);
  demo_spu_wr(c, MFC_SIZE, size);
  demo_spu_wr(c, MFC_TAG, tag);
  demo_spu_wr(c, MFC_CMD, cmd);
}

// Blocks until every tag group of mask is done.
inline void demo_spu_wait_tags(spu_context* c, u32 mask) {
  demo_spu_wr(c, MFC_WR_TAG_MASK, mask);
  demo_spu_wr(c, MFC_WR_TAG_UPDATE, TAG_UPDATE_ALL);
  demo_spu_rd(c, MFC_RD_TAG_STAT);
}

// The registry's fingerprint of a program's bytes (FNV-1a 64 from the registry's basis),
// as the translator computes it when it writes the registration.
inline u64 demo_spu_fingerprint(const u8* bytes, u32 size) {
  u64 h = 0x14650FB0739D0383ull;
  for (u32 i = 0; i < size; i++) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}
