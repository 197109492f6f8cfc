// CPU vertex fetch: gather_attribs_vp decodes the RSX vertex arrays once per draw into
// a list of sources and a default vertex; fetch_vertex_vp converts one vertex index at
// a time. Every guest address is formed in 32-bit arithmetic, so an element address
// wraps inside the guest space (whose 64 KiB slack covers the last element's bytes).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "d3d12/d3d12_vertex.h"
#include "d3d12/d3d12_vtx_stats.h"
#include "gcm/gcm.h"
#include "gcm/rsx_state.h"
#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"

// Vertex conversion is split into a gather done per draw and a conversion done per vertex. The
// gather resolves each enabled array's format, address and stepping rule into a compact list plus
// a default vertex, and the conversion then needs only those two and guest memory. The gather also
// fills the shared byte table, so it has to run before a type 4 element is converted. The basic
// path skips the list and decodes arrays 0 and 3 straight from the state. Switches, upload
// counters, the index scratch buffer and the reported sets are globals without locking.
f32 u8_unorm_table[256];
d3d12_upload_counters g_d3d12_upload;

namespace {

// The FNV constants are applied here to whole 64-bit words, so results differ from a byte-wise
// FNV-1a of the same data.
constexpr u64 k_fnv_basis = 0xCBF29CE484222325ull;
constexpr u64 k_fnv_prime = 0x100000001B3ull;
constexpr u32 k_scratch_first = 65536;  // entries of the first index scratch buffer
constexpr u32 k_report_sets = 16;       // VP_ATTRS: distinct sets of enabled attributes

struct vertex_switches {
  bool nofreq;       // VP_NOFREQ
  u32 perf;          // PERF
  bool attrs;        // VP_ATTRS
  u32 attrs_fp;      // VP_ATTRS_FP
  bool dump;         // VP_ATTRS_DUMP
  int dump_attr, dump_count;
};
env_switch_table<vertex_switches> g_switches;

const vertex_switches& sw() {
  return g_switches.get([] {
    vertex_switches s{};
    s.nofreq = env_present("VP_NOFREQ");
    const char* perf = env_text("PERF");
    s.perf = perf ? static_cast<u32>(std::atoi(perf)) : 0;
    s.attrs = env_present("VP_ATTRS");
    const char* fp = env_text("VP_ATTRS_FP");
    // Base 0 lets the value be written in decimal, in hex with 0x or in octal with a leading 0.
    s.attrs_fp = fp ? static_cast<u32>(std::strtoul(fp, nullptr, 0)) : 0;
    const char* dump = env_text("VP_ATTRS_DUMP");
    s.dump_count = 8;
    if (dump != nullptr) {
      int a = 0, n = 8;
      // "3:20" selects attribute 3 and 20 elements; "3" alone keeps the count of 8; text that does
      // not start with a number leaves the dump off.
      const int got = std::sscanf(dump, "%d:%d", &a, &n);
      s.dump = got >= 1;
      s.dump_attr = a;
      s.dump_count = got >= 2 ? n : 8;
    }
    return s;
  });
}

void fill_unorm_table() {
  // The last entry is written last and 255 / 255.0 is exactly 1, so it doubles as the filled flag;
  // a zero-initialised table fails the test.
  if (u8_unorm_table[255] == 1.0f) return;
  for (u32 i = 0; i < 256; ++i) u8_unorm_table[i] = static_cast<f32>(i / 255.0);
}

f32 bits_f32(u32 bits) {
  f32 f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Multiplying by the reciprocal maps 32767 to 1.0, while -32768 lands just below -1 because
// nothing clamps it.
const f32 k_s16_scale = bits_f32(0x38000100);   // 1 / 32767
const f32 k_cmp_xy_scale = bits_f32(0x3A802008);  // 1 / 1023
const f32 k_cmp_z_scale = bits_f32(0x3B004020);   // 1 / 511

f32 half_to_f32(u16 h) {
  const u32 sign = static_cast<u32>(h >> 15) << 31, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  // A zero exponent covers zero and the subnormals, whose value is mant * 2^-24; negating v also
  // preserves negative zero.
  if (exp == 0) {
    const f32 v = std::ldexp(static_cast<f32>(mant), -24);
    return sign ? -v : v;
  }
  // The exponent is rebiased from 15 to 127 by adding 112 and the 10-bit mantissa moves up to 23
  // bits: 0x3C00 has exponent 15, which becomes 127, giving 1.0. Exponent 31 maps to infinity or
  // NaN with its payload kept.
  const u32 bits = exp == 31 ? (sign | 0x7F800000 | mant << 13) : (sign | (exp + 112) << 23 | mant << 13);
  return bits_f32(bits);
}

// The field's sign bit is moved to bit 31 and the arithmetic shift back copies it down: 0x7FF with
// 11 bits becomes -1. The width must be 1 to 32.
i32 sext(u32 v, u32 bits) { return static_cast<i32>(v << (32 - bits)) >> (32 - bits); }

// Converts one element into out (size components; type 6 all four).
void convert(const u8* p, u32 type, u32 size, f32 out[4]) {
  // Components at or beyond size are not written, so the defaults already in out show through;
  // type 6 is the exception and ignores size.
  switch (type) {
    case 1:
      for (u32 c = 0; c < size; ++c) out[c] = static_cast<f32>(static_cast<i16>(be_load16(p + 2 * c))) * k_s16_scale;
      return;
    case 3:
      for (u32 c = 0; c < size; ++c) out[c] = half_to_f32(be_load16(p + 2 * c));
      return;
    case 4:
      for (u32 c = 0; c < size; ++c) out[c] = u8_unorm_table[p[c]];
      return;
    case 5:
      for (u32 c = 0; c < size; ++c) out[c] = static_cast<f32>(static_cast<i16>(be_load16(p + 2 * c)));
      return;
    case 6: {
      // One big-endian word holds x in bits 0-10, y in bits 11-21 and z in bits 22-31, each
      // signed. A word of 0x3FF therefore gives x of about 1 with y and z 0.
      const u32 w = be_load32(p);
      out[0] = static_cast<f32>(sext(w & 0x7FF, 11)) * k_cmp_xy_scale;
      out[1] = static_cast<f32>(sext((w >> 11) & 0x7FF, 11)) * k_cmp_xy_scale;
      out[2] = static_cast<f32>(sext(w >> 22, 10)) * k_cmp_z_scale;
      out[3] = 1.0f;
      return;
    }
    case 7:
      for (u32 c = 0; c < size; ++c) out[c] = static_cast<f32>(p[c]);
      return;
    default:  // 2, and 0 and 8-15 read as floats
      for (u32 c = 0; c < size; ++c) out[c] = bits_f32(be_load32(p + 4 * c));
      return;
  }
}

u64 fnv_step(u64 h, u64 w) { return (h ^ w) * k_fnv_prime; }

// The block comes from realloc and is owned here; capacity counts u32 entries, not bytes.
struct scratch_buffer {
  u32* data;
  u64 capacity;
} g_scratch;

struct report_sets {
  u32 masks[k_report_sets];
  u32 count;
} g_reported;

f32 be_float(u32 ea) { return bits_f32(be_load32(vm_base + ea)); }

// Prints the first element as seen through the local, main and raw addresses, then statistics over
// n elements at the address the location bit selects. Three floats are read per element whatever
// the array's type, so the figures have meaning for float arrays of three or more components.
void dump_attribute(const rsx_state* s, u32 j, int n) {
  const rsx_vertex_array& a = s->arrays[j];
  if (a.enabled == 0 || a.stride == 0 || vm_base == nullptr) return;
  const u32 off = a.offset & 0x7FFFFFFF;
  const u32 loc = cellGcmResolveLocated(1, off), main = cellGcmResolveLocated(0, off);
  const u32 base = (a.offset >> 31) == 0 ? loc : main;
  auto v3 = [](u32 ea, f32* o) {
    for (u32 c = 0; c < 3; ++c) o[c] = be_float(static_cast<u32>(ea + 4 * c));
  };
  f32 l[3], m[3], r[3];
  v3(loc, l);
  v3(main, m);
  v3(off, r);
  std::fprintf(stderr, "[VPDUMP] a%d off=0x%X  LOCAL@0x%X=(%g,%g,%g)  MAIN@0x%X=(%g,%g,%g)  RAW@0x%X=(%g,%g,%g)%c",
               static_cast<int>(j), off, loc, l[0], l[1], l[2], main, m[0], m[1], m[2], off, r[0], r[1], r[2], '\n');
  u32 zero = 0, near = 0, differ = 0, finite = 0, bad = 0;
  f32 first[3] = {}, lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (int k = 0; k < n; ++k) {
    f32 v[3];
    v3(static_cast<u32>(base + static_cast<u32>(k) * a.stride), v);
    if (k < 12) std::fprintf(stderr, "[VPDUMP] a%d[%d] = (%g, %g, %g)%c", static_cast<int>(j), k, v[0], v[1], v[2], '\n');
    if (k == 0) std::memcpy(first, v, sizeof v);
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) ++zero;
    if (std::fabs(v[0]) < 1e-3f && std::fabs(v[1]) < 1e-3f && std::fabs(v[2] + 1) < 1e-3f) ++near;
    if (std::memcmp(v, first, sizeof v) != 0) ++differ;
    // A vector with one NaN or infinite component is left out of the extent entirely. If no vector
    // is finite, the extent prints its starting infinities.
    const bool ok = std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    ok ? ++finite : ++bad;
    for (u32 c = 0; c < 3 && ok; ++c) {
      if (v[c] < lo[c]) lo[c] = v[c];
      if (v[c] > hi[c]) hi[c] = v[c];
    }
  }
  std::fprintf(stderr, "[VPDUMP] a%d over %d verts: %u zero, %u near (0,0,-1)%c", static_cast<int>(j), n, zero, near, '\n');
  std::fprintf(stderr, "[VPDUMP] a%d: %u/%d entries differ from entry 0 (%g,%g,%g)%c", static_cast<int>(j), differ, n,
               first[0], first[1], first[2], '\n');
  std::fprintf(stderr, "[VPDUMP] a%d extent x[%g..%g] y[%g..%g] z[%g..%g]  finite=%u nan/inf=%u%c", static_cast<int>(j),
               lo[0], hi[0], lo[1], hi[1], lo[2], hi[2], finite, bad, '\n');
}

}  // namespace

// The mask decides only which sources are listed. Defaults and hash cover the enabled arrays
// outside the mask too, so the hash for a given state is the same under different masks.
u32 gather_attribs_vp(const rsx_state* s, f32 defaults[16][4], vp_fetch_attr attrs[16], u32* count, u64* hash_out,
                      u32 mask) {
  fill_unorm_table();
  const bool nofreq = sw().nofreq;
  const u32 base = s->vertex_data.base_offset;
  u64 hash = (k_fnv_basis ^ base) * k_fnv_prime;
  u32 n = 0;
  for (u32 j = 0; j < D3D12_VP_ATTRIBS; ++j) {
    std::memcpy(defaults[j], s->attrib[j], sizeof defaults[j]);
    const rsx_vertex_array& a = s->arrays[j];
    // An array with stride 0 counts as disabled: the attribute keeps its RSX default value, is not
    // fetched and adds no layout words to the hash.
    if (a.enabled == 0 || a.stride == 0) continue;
    const u32 size = a.size >= 1 && a.size <= 4 ? a.size : 4;
    // These settle what a short array leaves unread: size 2 yields (x, y, 0, 1), whatever the RSX
    // default held. Size was normalised first, so 0 or anything above 4 is handled as 4 and
    // changes nothing here.
    if (size <= 1) defaults[j][1] = 0.0f;
    if (size <= 2) defaults[j][2] = 0.0f;
    if (size <= 3) defaults[j][3] = 1.0f;
    const u32 modulo = (s->vertex_data.frequency_divider >> j) & 1;
    // Frequency 0 must end up per vertex, since the fetch would otherwise divide by it. Frequency
    // 1 is per vertex only when dividing, as i / 1 is i; in modulo mode i % 1 is always 0, so
    // every vertex reads element 0.
    const u32 per_vertex = nofreq || a.frequency == 0 || (a.frequency == 1 && modulo == 0) ? 1 : 0;
    const u32 local = (a.offset >> 31) == 0 ? 1 : 0;
    const u32 offset = (a.offset & 0x7FFFFFFF) + base;
    if (hash_out != nullptr) {
      // The fields sit in separate bits: attribute from 56, local 55, type from 48, size from 44,
      // per-vertex 43, modulo 42 and the offset in the low 32. Attribute 0, local, type 2, size 3,
      // per vertex gives 0x0082380000000000 plus the offset.
      u64 w1 = ((static_cast<u64>(j) << 56) + (static_cast<u64>(local) << 55)) | (static_cast<u64>(a.type) << 48);
      w1 += static_cast<u64>(size) << 44;
      w1 |= static_cast<u64>(modulo) << 42;
      w1 |= offset;
      w1 |= static_cast<u64>(per_vertex) << 43;
      const u64 w2 = (static_cast<u64>(a.stride) << 32) + a.frequency;
      hash = fnv_step(fnv_step(hash, w1), w2);
    }
    // This test must follow the hashing and the default fix-ups, or both would start to depend on
    // the mask.
    if (((mask >> j) & 1) == 0) continue;
    attrs[n++] = {j, local, offset, offset >> 20, cellGcmResolveLocated(local, offset), a.stride, a.type, size,
                  per_vertex, a.frequency, modulo};
  }
  // The 256 default bytes enter as 32 words, so changing a constant attribute's value changes the
  // hash even if the arrays stay the same. A result of 0 is stored as 1.
  if (hash_out != nullptr) {
    u8 bytes[256];
    std::memcpy(bytes, defaults, sizeof bytes);
    for (u32 k = 0; k < 32; ++k) {
      u64 w = 0;
      for (u32 b = 0; b < 8; ++b) w |= static_cast<u64>(bytes[8 * k + b]) << (8 * b);
      hash = fnv_step(hash, w);
    }
    *hash_out = hash == 0 ? 1 : hash;
  }
  if (count != nullptr) *count = n;
  return n;
}

// The list must come from the gather, which guarantees a nonzero frequency wherever per_vertex is
// 0. guest_base must be valid if count is not 0.
void fetch_vertex_vp(u8* guest_base, const f32 defaults[16][4], const vp_fetch_attr* attrs, u32 count, u32 i,
                     f32 out[16][4]) {
  if (VM_UNLIKELY(vtx_stats_enabled())) ++g_vtx_stats.conversions;
  std::memcpy(out, defaults, D3D12_VP_VERTEX_BYTES);
  for (u32 k = 0; k < count; ++k) {
    const vp_fetch_attr& a = attrs[k];
    // With frequency 3, vertex 7 reads element 1 in modulo mode and element 2 in divide mode.
    const u32 index = a.per_vertex ? i : (a.modulo ? i % a.frequency : i / a.frequency);
    const u32 element = index * a.stride;
    u32 ea;
    if (a.local) {
      ea = a.address + element;
    } else {
      const u32 at = a.offset + element;
      // Main memory is resolved per 1 MiB page, so the address of element 0 can be extended only
      // inside its own page. With offset 0xFFFF0 and stride 0x20, element 1 is at 0x100010, which
      // is page 1 rather than 0, and is resolved anew. Local memory is treated as linear.
      ea = (at >> 20) != a.page ? cellGcmResolveLocated(0, at) : a.address + element;
    }
    convert(guest_base + ea, a.type, a.size, out[a.index]);
  }
}

void basic_vertex_from_attribs(const rsx_state* s, u32 i, basic_vertex* out) {
  *out = {0, 0, 0, 1, 1, 1, 1, 0, 0};
  if (s == nullptr || vm_base == nullptr) return;
  fill_unorm_table();
  const rsx_vertex_array& p = s->arrays[0];
  // Only float positions with at least two components are read; other formats leave the vertex at
  // the origin.
  if (p.enabled != 0 && p.type == 2 && p.size >= 2) {
    const u8* e = vm_base + cellGcmResolveOffset(i * p.stride + p.offset);
    f32 x = bits_f32(be_load32(e)), y = bits_f32(be_load32(e + 4));
    f32 z = p.size >= 3 ? bits_f32(be_load32(e + 8)) : 0.0f;
    // One coordinate beyond 2 remaps both. For (640.25, 360.75) the fractions .25 and .75 give x =
    // -0.5 and y = -0.5, with y flipped so that it grows downwards. Depth is dropped, and a
    // four-component position supplies its last two values as texture coordinates.
    if (std::fabs(x) > 2.0f || std::fabs(y) > 2.0f) {
      // Positions beyond clip space wrap into it: the fraction of each unit cell.
      x = 2.0f * (x - std::floor(x)) - 1.0f;
      y = 1.0f - 2.0f * (y - std::floor(y));
      z = 0.0f;
      if (p.size >= 4) {
        out->u = bits_f32(be_load32(e + 8));
        out->v = bits_f32(be_load32(e + 12));
      }
    }
    out->x = x;
    out->y = y;
    out->z = z;
  }
  const rsx_vertex_array& c = s->arrays[3];
  // Colour needs three components of type 2 or 4; anything else stays white.
  if (c.enabled != 0 && c.size >= 3) {
    const u8* e = vm_base + cellGcmResolveOffset(i * c.stride + c.offset);
    if (c.type == 2) {
      out->r = bits_f32(be_load32(e));
      out->g = bits_f32(be_load32(e + 4));
      out->b = bits_f32(be_load32(e + 8));
      if (c.size >= 4) out->a = bits_f32(be_load32(e + 12));
    } else if (c.type == 4) {
      out->r = e[0] / 255.0f;
      out->g = e[1] / 255.0f;
      out->b = e[2] / 255.0f;
      out->a = c.size >= 4 ? e[3] / 255.0f : 1.0f;
    }
  }
}

u32 vtx_perf_enabled() { return sw().perf; }

double vtx_perf_seconds() {
  static const double period = 1.0 / static_cast<double>(host_perf_frequency());
  return static_cast<double>(host_perf_counter()) * period;
}

void vtx_upload_time_add(u64 start, u32 count) {
  // A start of 0 marks an untimed upload, whose vertices are not counted either.
  if (start == 0) return;
  const u64 ticks = host_perf_counter() - start;
  g_d3d12_upload.upload_ticks += ticks;
  g_d3d12_upload.vertices_fetched += count;
  if (vtx_stats_enabled()) {
    g_vtx_stats.upload_ticks += ticks;
    g_vtx_stats.vertices_written += count;
  }
}

// Capacity doubles from its current value: a first request for 200000 entries goes 65536, 131072,
// 262144. Growth may move the block, so pointers from earlier calls must not be used after a later
// one.
u32* index_scratch_reserve(u64 n) {
  if (g_scratch.capacity >= n && g_scratch.data != nullptr) return g_scratch.data;
  u64 cap = g_scratch.capacity != 0 ? g_scratch.capacity : k_scratch_first;
  while (cap < n) cap *= 2;
  // The result is held apart because a failed realloc leaves the old block allocated; data and
  // capacity then still describe it.
  u32* grown = static_cast<u32*>(std::realloc(g_scratch.data, cap * sizeof(u32)));
  if (grown == nullptr) return nullptr;
  g_scratch.data = grown;
  g_scratch.capacity = cap;
  return grown;
}

void vp_attr_report(const rsx_state* s) {
  const vertex_switches& v = sw();
  if (!v.attrs || s == nullptr) return;
  // Filtering comes before the set is recorded, so draws of other programs use up none of the 16
  // slots.
  if (v.attrs_fp != 0 && s->shader.program != v.attrs_fp) return;
  u32 mask = 0;
  for (u32 j = 0; j < D3D12_VP_ATTRIBS; ++j) mask |= s->arrays[j].enabled != 0 ? 1u << j : 0;
  for (u32 k = 0; k < g_reported.count; ++k)
    if (g_reported.masks[k] == mask) return;
  // Once the table is full, new sets go unlisted instead of being printed on every draw.
  if (g_reported.count >= k_report_sets) return;
  g_reported.masks[g_reported.count++] = mask;
  std::printf("[VPATTR] --- fp=0x%X ---%c", s->shader.program, '\n');
  std::printf("[VPATTR] divider_op=0x%08X\n", s->vertex_data.frequency_divider);
  for (u32 j = 0; j < D3D12_VP_ATTRIBS; ++j) {
    const rsx_vertex_array& a = s->arrays[j];
    if (a.enabled == 0) continue;
    std::printf("[VPATTR] a%d off=0x%X stride=%u size=%u type=%u freq=%u fmt=0x%08X\n", static_cast<int>(j), a.offset,
                a.stride, a.size, a.type, a.frequency, a.format);
  }
  if (v.dump && v.dump_attr >= 0 && v.dump_attr < 16) dump_attribute(s, static_cast<u32>(v.dump_attr), v.dump_count);
}

// Frees the scratch block, so pointers handed out before are dead. The byte table is kept because
// its contents are constant.
void d3d12_vertex_test_reset() {
  g_switches.reset();
  g_reported = {};
  g_d3d12_upload = {};
  std::free(g_scratch.data);
  g_scratch = {};
}
