// RSX captures: after a replay executed, RSX_CAP (start:count:interval) and RSX_CAP_TRIG
// (a trigger file) write one folder per captured frame: manifest.txt listing the targets
// and every record, one file per fragment program used, and BMP images of the back
// buffer and the targets. d3d12_texture_dump_bmp reads one texture back for them.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "d3d12/d3d12_record.h"
#include "d3d12/d3d12_state.h"
#include "d3d12/d3d12_target.h"
#include "d3d12/rsx_tex_format.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/vm.h"

namespace {

// Formats the dump converts beyond plain bytes (DXGI values).
constexpr u32 k_fmt_rgba16f = D3D12_FMT_R16G16B16A16_FLOAT;
constexpr u32 k_fmt_rgba32f = D3D12_FMT_R32G32B32A32_FLOAT;
constexpr u32 k_fmt_r32f = D3D12_FMT_R32_FLOAT;
constexpr u32 k_fmt_d24s8 = D3D12_FMT_D24_UNORM_S8_UINT;
constexpr u32 k_fmt_r24g8 = D3D12_FMT_R24G8_TYPELESS;
// Distinct fragment programs a capture lists.
constexpr u32 k_capture_programs = 64;
// The per-draw vertex-constant block of one record, and the floats scanned of it.
constexpr u32 k_vs_constant_block = 8448;
// 2,048 floats are 512 float4 slots, 8,192 of the block's 8,448 bytes, so the scan stops before
// the position fields that follow the constants.
constexpr u32 k_vs_constant_floats = 2048;

bool is_depth(u32 format) { return format == k_fmt_d24s8 || format == k_fmt_r24g8; }

// Sizes the copy's row pitch as well as the step from texel to texel in write_bmp, so the two must
// agree. Byte colour, R32 float and both depth formats share the 4-byte default.
u32 texel_bytes(u32 format) {
  if (format == k_fmt_rgba16f) return 8;
  if (format == k_fmt_rgba32f) return 16;
  return 4;
}

// Rebuilds the value from 1 sign, 5 exponent and 10 mantissa bits. A normal number gets its hidden
// bit back and is scaled by 2^(exp-25): 0x3800 has exp 14 and mantissa 0, so 1024 * 2^-11 = 0.5.
f32 half_to_float(u16 h) {
  const u32 sign = h >> 15, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  f32 v;
  if (exp == 0) {
    v = std::ldexp(static_cast<f32>(mant), -24);  // denormals included
  } else if (exp == 31) {
    v = mant != 0 ? NAN : INFINITY;
  } else {
    v = std::ldexp(static_cast<f32>(mant | 0x400), static_cast<int>(exp) - 25);
  }
  return sign ? -v : v;
}

// Negative values show by their magnitude and larger ones clamp at 255; the product is truncated,
// so -0.5 gives 127. NaN needs its own test: it would fail a < 1 and come out as 255.
u8 to_byte(f32 v) {
  const f32 a = std::fabs(v);
  if (std::isnan(a)) return 0;
  return static_cast<u8>(255.0f * (a < 1.0f ? a : 1.0f));
}

// One texel as blue, green, red bytes.
void texel_bgr(const u8* p, u32 format, u8 out[3]) {
  f32 rgb[3];
  // The halves are copied out with memcpy because p is a plain byte pointer. Alpha, the fourth
  // half, is not read.
  if (format == k_fmt_rgba16f) {
    for (u32 i = 0; i < 3; ++i) {
      u16 h;
      std::memcpy(&h, p + 2 * i, 2);
      rgb[i] = half_to_float(h);
    }
  } else if (format == k_fmt_rgba32f) {
    std::memcpy(rgb, p, sizeof rgb);
  } else if (format == k_fmt_r32f) {
    std::memcpy(&rgb[0], p, 4);
    rgb[1] = rgb[2] = rgb[0];
  } else if (is_depth(format)) {
    u32 w;
    std::memcpy(&w, p, 4);
    // Depth is the low 24 bits and becomes a grey level, 0xFFFFFF giving 1.0 and so 255. The top 8
    // bits are masked off, since they would otherwise swamp the depth.
    rgb[0] = rgb[1] = rgb[2] = static_cast<f32>((w & 0xFFFFFF) / 16777215.0);
  } else {
    // Byte formats are read as red, green, blue in memory and swapped into BMP order. They return
    // here because the float conversion below would read rgb unset.
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
    return;
  }
  out[0] = to_byte(rgb[2]);
  out[1] = to_byte(rgb[1]);
  out[2] = to_byte(rgb[0]);
}

void write_bmp(const char* path, const u8* data, u32 row_pitch, u32 w, u32 h, u32 format) {
  std::FILE* f = host_fopen(path, "wb");
  if (f == nullptr) return;
  u8 header[54];
  d3d12_bmp_header(header, w, h);
  std::fwrite(header, 1, sizeof header, f);
  // BMP rows are padded to a multiple of four bytes: w = 5 needs 15 bytes and gets 16. The padding
  // stays zero because texel_bgr fills just the first w * 3 bytes of the line.
  const u32 row = (w * 3 + 3) & ~3u;
  std::vector<u8> line(row, 0);
  const u32 bpp = texel_bytes(format);
  // The bottom row is written first, as BMP stores it. Testing before the decrement lets the
  // unsigned y end after row 0 without wrapping into the body.
  for (u32 y = h; y-- > 0;) {
    const u8* src = data + static_cast<u64>(y) * row_pitch;
    for (u32 x = 0; x < w; ++x) texel_bgr(src + static_cast<u64>(x) * bpp, format, &line[x * 3]);
    std::fwrite(line.data(), 1, row, f);
  }
  std::fclose(f);
}

// Clears and draws share one numbering, the index in the record array, so op numbers here match
// those in the constant listing and the program files.
void manifest_record(std::FILE* f, u32 i, const rsx_draw_record& r) {
  if (r.is_clear != 0) {
    std::fprintf(f, "op%03u CLEAR rt=0x%08X mrt=0x%X/0x%X/0x%X ds=0x%08X nc=%d mask=0x%X cz=%.6g cc=(%.3f,%.3f,%.3f,%.3f)\n",
                 i, r.colour_target_offset, r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2], r.zeta_offset,
                 static_cast<int>(r.depth_only), r.clear_mask, static_cast<double>(r.clear_depth),
                 static_cast<double>(r.clear_colour[0]), static_cast<double>(r.clear_colour[1]),
                 static_cast<double>(r.clear_colour[2]), static_cast<double>(r.clear_colour[3]));
    return;
  }
  std::fprintf(f,
               "op%03u DRAW  rt=0x%08X mrt=0x%X/0x%X/0x%X ds=0x%08X nc=%d pso=%s cull=0x%X zs=0x%llX db=%d sb=%.4g "
               "rtfmt=0x%X vp=%u,%u,%ux%u sc=%u,%u,%ux%u vps=(%.1f,%.1f,%.3f) vpo=(%.1f,%.1f,%.3f) fp=0x%08X vs=%d n=%u "
               "cmask=%X blend=%d bk=0x%X t0=0x%08X t1=0x%08X t2=0x%08X t3=0x%08X\n",
               i, r.colour_target_offset, r.mrt_offsets[0], r.mrt_offsets[1], r.mrt_offsets[2], r.zeta_offset,
               static_cast<int>(r.depth_only), r.pso != 0 ? "fp" : "FB", r.cull_key,
               static_cast<unsigned long long>(r.depth_stencil_key), r.depth_bias,
               static_cast<double>(r.slope_scaled_depth_bias), r.surface_format, r.viewport[0], r.viewport[1],
               r.viewport[2], r.viewport[3], r.scissor[0], r.scissor[1], r.scissor[2], r.scissor[3],
               static_cast<double>(r.viewport_scale[0]), static_cast<double>(r.viewport_scale[1]),
               static_cast<double>(r.viewport_scale[2]), static_cast<double>(r.viewport_offset[0]),
               static_cast<double>(r.viewport_offset[1]), static_cast<double>(r.viewport_offset[2]), r.fp_program,
               r.vs_slot, r.vertex_count, r.colour_write_mask, static_cast<int>(r.blend_enable), r.blend_key,
               r.textures[0].offset, r.textures[1].offset, r.textures[2].offset, r.textures[3].offset);
  // The DRAW line prints the offsets of units 0-3 whether bound or not; this loop adds details for
  // the valid units alone.
  for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u) {
    const bound_texture_unit& t = r.textures[u];
    if (t.valid == 0) continue;
    std::fprintf(f,
                 "      t%d off=0x%08X raw=0x%08X fmt=0x%02X (%s%s%s) %ux%u remap=0x%04X addr=0x%08X filt=0x%08X "
                 "ctrl0=0x%08X rt=%d ds=%d gm=0x%X em=0x%X\n",
                 static_cast<int>(u), t.address, t.offset, t.format, (t.format & 0x20) != 0 ? "LN" : "SZ",
                 (t.format & 0x40) != 0 ? ",NR" : "", t.cube != 0 ? ",CUBE" : "", t.width, t.height, t.remap & 0xFFFF,
                 t.address_mode, t.filter, t.control0, r.unit_colour_target[u], r.unit_depth_target[u],
                 rsx_tex_gamma_mask(t.format, t.remap, t.filter, t.address_mode) & 0xFF,
                 rsx_tex_signed_mask(t.format, t.remap, t.filter, t.address_mode) & 0xFF);
  }
}

// The vertex constants of the first offscreen geometry draws, from the half this replay used.
void manifest_vp_constants(std::FILE* f, u32 n) {
  const d3d12_backend_state& s = g_d3d12;
  if (s.vp.vs_const_map == nullptr) return;
  std::fprintf(f, "--- vp constants (first offscreen geometry draws) ---\n");
  // The map holds two halves of D3D12_RECORDS_MAX blocks each. If the parity is 0 now, the replay
  // read half 1.
  const u32 half = (s.ring_parity ^ 1) & 1;  // the replay flipped the parity after using it
  u32 listed = 0;
  for (u32 i = 0; i < n && listed < 4; ++i) {
    const rsx_draw_record& r = s.records[i];
    if (r.is_clear != 0 || r.colour_target_offset == 0) continue;
    const u8* block = static_cast<const u8*>(s.vp.vs_const_map) +
                      (static_cast<u64>(half) * D3D12_RECORDS_MAX + i) * k_vs_constant_block;
    f32 c[k_vs_constant_floats];
    std::memcpy(c, block, sizeof c);
    u32 last = 0;
    f32 maxabs = 0;
    for (u32 k = 0; k < k_vs_constant_floats; ++k) {
      const f32 a = std::fabs(c[k]);
      // k / 4 turns a float index into its slot: float 1043 lies in slot 260. Values up to 1e-9
      // count as zero, NaN fails both comparisons, and a block with nothing above the threshold
      // leaves last at 0.
      if (a > 1e-9f) last = k / 4;
      if (a > maxabs) maxabs = a;
    }
    std::fprintf(f, "op%03u vs=%d lastNZslot=%d maxabs=%.3f\n", i, r.vs_slot, static_cast<int>(last),
                 static_cast<double>(maxabs));
    // The first listed record also gets its non-zero slots in full, up to and including last; the
    // others get the summary line alone, which keeps the manifest short.
    if (listed == 0) {
      for (u32 k = 0; k <= last; ++k) {
        const f32* v = c + 4 * k;
        if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) continue;
        std::fprintf(f, "   c[%3u] = %9.4f %9.4f %9.4f %9.4f\n", k, static_cast<double>(v[0]),
                     static_cast<double>(v[1]), static_cast<double>(v[2]), static_cast<double>(v[3]));
      }
    }
    ++listed;
  }
}

// One file per distinct fragment program of the frame. The translation comes with the
// fragment-program translator; until then every body says it failed.
void fragment_program_files(const char* folder, u32 n) {
  if (vm_base == nullptr) return;
  const d3d12_backend_state& s = g_d3d12;
  u32 seen[k_capture_programs];
  u32 count = 0;
  for (u32 i = 0; i < n && count < k_capture_programs; ++i) {
    const rsx_draw_record& r = s.records[i];
    if (r.is_clear != 0 || r.fp_program == 0) continue;
    bool met = false;
    // A linear search is enough with at most 64 entries. The first record that uses a program
    // supplies the op number and draw state in its file; later users add nothing.
    for (u32 k = 0; k < count && !met; ++k) met = seen[k] == r.fp_program;
    if (met) continue;
    // Marked as seen before the file is opened, so a program whose file can't be created is not
    // tried again for later records.
    seen[count++] = r.fp_program;
    // One bit per valid cube unit: cubes on units 0 and 3 give 0x9.
    u32 cube = 0;
    for (u32 u = 0; u < D3D12_TEXTURE_UNITS; ++u)
      if (r.textures[u].valid != 0 && r.textures[u].cube != 0) cube |= 1u << u;
    char path[1024];
    std::snprintf(path, sizeof path, "%s/fp_%08X.hlsl", folder, r.fp_program);
    std::FILE* f = host_fopen(path, "w");
    if (f == nullptr) continue;
    std::fprintf(f,
                 "/* op%03u fp=0x%08X ctrl=0x%X instrs=%d nconsts=%u cube=0x%X gu=0x%X eu=0x%X su=0x%X sh_fb=%d nc=%d "
                 "cull=0x%X db=%d sb=%.4g\n",
                 i, r.fp_program, r.shader_control, -1, 0u, cube, 0u, 0u, 0u, 0, static_cast<int>(r.depth_only),
                 r.cull_key, r.depth_bias, static_cast<double>(r.slope_scaled_depth_bias));
    std::fprintf(f, " */\n%s\n", "/* FAIL */");
    std::fclose(f);
  }
}

}  // namespace

// Copies the texture into a temporary readback buffer and writes that out. It resets and submits
// the shared command list, so it must not be called while that list is being recorded. state must
// be the resource's real current state; it is restored afterwards, which keeps the caller's
// tracking true. If the buffer can't be created, no image is written.
void d3d12_texture_dump_bmp(u64 resource, u32 w, u32 h, u32 format, u32 state, u32 b, const char* path) {
  if (resource == 0 || w == 0 || h == 0) return;
  d3d12_backend_state& s = g_d3d12;
  const d3d12_device_ops& dev = *g_d3d12_device;
  // Depth texels are 32-bit words (24 bits of depth), as every other non-float format.
  const u32 row_pitch = (w * texel_bytes(format) + 255) & ~255u;
  const u64 bytes = static_cast<u64>(row_pitch) * h;
  d3d12_handle buffer = 0;
  if (dev.create_resource(s.device, {D3D12_HEAP_READBACK, false, bytes, 1, D3D12_FMT_UNKNOWN, 0, D3D12_ST_COPY_DEST, false},
                          &buffer) != D3D12_OK || buffer == 0)
    return;
  // A command allocator may not be reset while the GPU still runs commands recorded from it, so
  // earlier work has to finish first.
  d3d12_wait_for_gpu();
  dev.reset_allocator(s.allocators[b & 1]);
  dev.reset_list(s.list, s.allocators[b & 1]);
  const d3d12_state from = static_cast<d3d12_state>(state);
  // A transition needs two different states, so a resource already in the copy-source state gets
  // no barrier, here or after the copy.
  if (from != D3D12_ST_COPY_SOURCE) dev.barrier(s.list, resource, from, D3D12_ST_COPY_SOURCE);
  dev.copy_to_buffer(s.list, buffer, resource, {static_cast<d3d12_format>(format), w, h, row_pitch});
  if (from != D3D12_ST_COPY_SOURCE) dev.barrier(s.list, resource, D3D12_ST_COPY_SOURCE, from);
  dev.close_list(s.list);
  dev.execute(s.queue, s.list);
  // The copy must have finished before the buffer is mapped, or the image would hold incomplete
  // data; the buffer can't be released earlier either.
  d3d12_wait_for_gpu();
  void* map = nullptr;
  if (dev.map(buffer, &map) == D3D12_OK && map != nullptr) {
    write_bmp(path, static_cast<const u8*>(map), row_pitch, w, h, format);
    dev.unmap(buffer);
  }
  dev.release(buffer);
}

// b selects the back buffer and the allocator, n is the replay's record count and k numbers the
// folder. Each image waits for the GPU twice, so a captured frame takes far longer than a normal
// one.
void d3d12_rsx_capture(u32 b, u32 n, u32 k) {
  const d3d12_backend_state& s = g_d3d12;
  const char* dir = env_text("RSX_CAP_DIR");
  if (dir == nullptr || dir[0] == 0) dir = "rsxcap";
  char folder[768];
  std::snprintf(folder, sizeof folder, "%s/frame_%02u", dir, k);
  host_mkdirs(folder);
  // Loops over the records use the clamped count, since n may exceed the array; the manifest's
  // draws= and the final message print n as given.
  const u32 records = n < D3D12_RECORDS_MAX ? n : D3D12_RECORDS_MAX;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/manifest.txt", folder);
  // A manifest that can't be opened does not stop the capture: the program files and images are
  // still attempted.
  if (std::FILE* f = host_fopen(path, "w")) {
    std::fprintf(f, "frame_count=%llu draws=%u backbuffer=%ux%u\n", static_cast<unsigned long long>(s.render_count), n,
                 s.render_width, s.render_height);
    const d3d12_target_tables& t = g_d3d12_targets;
    for (u32 i = 0; i < D3D12_COLOUR_TARGETS; ++i) {
      const colour_target_entry& e = t.colour[i];
      if (e.resource == 0 || e.used == 0) continue;
      std::fprintf(f, "offrt[%d] off=0x%08X %ux%u (host %ux%u) dxgi=%u\n", static_cast<int>(i), e.offset, e.guest_width,
                   e.guest_height, e.host_width, e.host_height, e.format);
    }
    for (u32 i = 0; i < D3D12_DEPTH_TARGETS; ++i) {
      const depth_target_entry& e = t.depth[i];
      if (e.resource == 0) continue;
      std::fprintf(f, "offds[%d] off=0x%08X %ux%u (host %ux%u) cleared=%d gen=%u last_frame=%llu\n", static_cast<int>(i),
                   e.offset, e.guest_width, e.guest_height, e.host_width, e.host_height, static_cast<int>(e.cleared),
                   e.write_count, static_cast<unsigned long long>(e.last_use));
    }
    std::fprintf(f, "--- ops ---\n");
    for (u32 i = 0; i < records; ++i) manifest_record(f, i, s.records[i]);
    manifest_vp_constants(f, records);
    std::fclose(f);
  }
  if (records != 0) fragment_program_files(folder, records);
  std::snprintf(path, sizeof path, "%s/backbuffer.bmp", folder);
  // The back buffer is taken to be in the present state, so the replay must have moved it there
  // before the capture.
  d3d12_texture_dump_bmp(s.back_buffers[b & 1], s.render_width, s.render_height, D3D12_FMT_R8G8B8A8_UNORM,
                         D3D12_ST_PRESENT, b, path);
  for (const colour_target_entry& e : g_d3d12_targets.colour) {
    if (e.resource == 0 || e.used == 0) continue;
    std::snprintf(path, sizeof path, "%s/rt_%08X.bmp", folder, e.offset);
    d3d12_texture_dump_bmp(e.resource, e.host_width, e.host_height, e.format, e.state, b, path);
  }
  for (const depth_target_entry& e : g_d3d12_targets.depth) {
    // Just the depth targets used in this frame are dumped; the manifest lists older ones too,
    // with their last frame. The test relies on render_count still having the value stamped into
    // last_use during the replay.
    if (e.resource == 0 || e.last_use != s.render_count) continue;
    std::snprintf(path, sizeof path, "%s/ds_%08X.bmp", folder, e.offset);
    d3d12_texture_dump_bmp(e.resource, e.host_width, e.host_height, D3D12_FMT_R24G8_TYPELESS, e.state, b, path);
  }
  std::printf("[RSXCAP] frame %llu -> %s (%u ops)\n", static_cast<unsigned long long>(s.render_count), folder, n);
  std::fflush(stdout);
}

// The scheduled capture is tried first. With 200:3:10 the captures fall due at render counts 200,
// 210 and 220. The test is >=, so a frame without records delays a capture instead of losing it,
// and late ones catch up one per replay. The sum is formed in 64 bits so that large settings don't
// wrap.
void d3d12_capture_triggers(u32 b, u32 n) {
  d3d12_capture_state& c = g_d3d12.capture;
  const d3d12_capture_switches& sw = d3d12_capture_switch_values();
  if (sw.cap_set && c.cap_next < sw.cap_count && n >= 1 &&
      g_d3d12.render_count >= static_cast<u64>(sw.cap_start) + static_cast<u64>(c.cap_next) * sw.cap_interval) {
    d3d12_rsx_capture(b, n, c.cap_next++);
    return;  // one capture per replay
  }
  // The trigger waits for a replay of at least 50 records; smaller ones leave the file in place
  // for a later frame. The disk is checked last, after the cheap tests.
  if (sw.cap_trig[0] != 0 && n > 49 && host_path_exists(sw.cap_trig)) {
    // Removed before capturing, so that one trigger file asks for one capture; creating it again
    // asks for another.
    host_file_remove(sw.cap_trig);
    d3d12_rsx_capture(b, n, c.trig_next++);
  }
}
