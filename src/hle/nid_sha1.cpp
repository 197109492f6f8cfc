// SHA-1 (64-byte blocks, big-endian words and bit length) and the NID of a name.
#include "hle/nid_sha1.h"

#include <cstring>

#include "hle/hle.h"

namespace {

// Hashes a byte stream in three ordered steps: init sets the starting words, update buffers input
// and runs sha1_block on each full 64 bytes, and final pads and writes the digest. The state's
// length doubles as the write position in its block. Final leaves the state consumed, so a new
// hash needs init again. The rotation needs n from 1 to 31, because a shift by 32 is undefined.
u32 rol(u32 v, int n) { return (v << n) | (v >> (32 - n)); }

void sha1_block(u32 h[5], const u8* p) {
  u32 w[80];
  for (int i = 0; i < 16; i++)
    w[i] = (u32(p[4 * i]) << 24) | (u32(p[4 * i + 1]) << 16) | (u32(p[4 * i + 2]) << 8) | u32(p[4 * i + 3]);
  for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    u32 f, k;
    if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
    else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
    else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
    else { f = b ^ c ^ d; k = 0xCA62C1D6; }
    u32 t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

}  // namespace

void nid_sha1_init(nid_sha1_state* st) {
  st->h[0] = 0x67452301;
  st->h[1] = 0xEFCDAB89;
  st->h[2] = 0x98BADCFE;
  st->h[3] = 0x10325476;
  st->h[4] = 0xC3D2E1F0;
  st->length = 0;
}

void nid_sha1_update(nid_sha1_state* st, const void* data, std::size_t size) {
  const u8* p = static_cast<const u8*>(data);
  while (size > 0) {
    std::size_t used = st->length % 64;
    // With 60 bytes pending and 10 given, the first pass takes 4 and hashes the block, and the
    // second keeps 6.
    std::size_t take = 64 - used < size ? 64 - used : size;
    std::memcpy(st->block + used, p, take);
    st->length += take;
    p += take;
    size -= take;
    if (st->length % 64 == 0) sha1_block(st->h, st->block);
  }
}

void nid_sha1_final(nid_sha1_state* st, u8 digest[20]) {
  // Saved before padding, because the updates below also advance length.
  u64 bits = st->length * 8;
  const u8 pad = 0x80;
  nid_sha1_update(st, &pad, 1);
  // A 3-byte message is 4 long after the 0x80, so 52 zeros bring it to 56 and the length field
  // ends the block; a 60-byte one spills into a second block.
  const u8 zero = 0;
  while (st->length % 64 != 56) nid_sha1_update(st, &zero, 1);
  u8 len[8];
  for (int i = 0; i < 8; i++) len[i] = static_cast<u8>(bits >> (56 - 8 * i));
  nid_sha1_update(st, len, 8);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 4; j++) digest[4 * i + j] = static_cast<u8>(st->h[i] >> (24 - 8 * j));
}

u32 nid_of_name(const char* name) {
  nid_sha1_state st;
  nid_sha1_init(&st);
  ppu_hle_sha1_update(&st, name, std::strlen(name));
  nid_sha1_update(&st, nid_suffix, sizeof nid_suffix);
  u8 d[20];
  nid_sha1_final(&st, d);
  // Digest bytes 01 02 03 04 give 0x04030201.
  return u32(d[0]) | (u32(d[1]) << 8) | (u32(d[2]) << 16) | (u32(d[3]) << 24);
}

u32 ppu_hle_nid_from_name(const char* name) { return nid_of_name(name); }
