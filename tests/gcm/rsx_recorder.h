// A recording back end: every slot call becomes one line of text, in call order, so a
// test compares what the method state asked of the renderer with what it expects.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "gcm/rsx_state.h"

struct rsx_recorder {
  std::vector<std::string> calls;
  std::vector<std::vector<f32>> immediate;  // the vertices of each draw_immediate (x of attribute 0..)
  rsx_backend_ops ops{};

  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    calls.emplace_back(line);
  }
  static rsx_recorder& of(void* c) { return *static_cast<rsx_recorder*>(c); }

  rsx_recorder() {
    ops.context = this;
    ops.set_render_target = [](void* c, const rsx_state*) { of(c).add("set_render_target"); };
    ops.viewport = [](void* c, const rsx_state*) { of(c).add("viewport"); };
    ops.set_blend = [](void* c, const rsx_state*) { of(c).add("set_blend"); };
    ops.set_depth_stencil = [](void* c, const rsx_state*) { of(c).add("set_depth_stencil"); };
    ops.colour_mask = [](void* c, const rsx_state*) { of(c).add("colour_mask"); };
    ops.alpha_test = [](void* c, const rsx_state*) { of(c).add("alpha_test"); };
    ops.set_shader = [](void* c, const rsx_state*) { of(c).add("set_shader"); };
    ops.set_vertex_attribs = [](void* c, const rsx_state*) { of(c).add("set_vertex_attribs"); };
    ops.clear = [](void* c, u32 mask, u32 colour, f32 depth, u32 stencil) {
      of(c).add("clear mask=0x%X colour=0x%08X depth=%.6f stencil=%u", mask, colour, depth, stencil);
    };
    ops.draw_arrays = [](void* c, u32 prim, u32 first, u32 count) {
      of(c).add("draw_arrays prim=%u first=%u count=%u", prim, first, count);
    };
    ops.draw_indexed = [](void* c, u32 prim, u32 first, u32 count) {
      of(c).add("draw_indexed prim=%u first=%u count=%u", prim, first, count);
    };
    ops.draw_immediate = [](void* c, u32 prim, const void* v, u32 count) {
      of(c).add("draw_immediate prim=%u count=%u", prim, count);
      const f32* f = static_cast<const f32*>(v);
      of(c).immediate.emplace_back(f, f + count * 64);
    };
    ops.bind_texture = [](void* c, u32 unit, const rsx_texture_unit* t) {
      of(c).add("bind_texture unit=%u offset=0x%08X", unit, t->offset);
    };
    ops.flush = [](void* c) { of(c).add("flush"); };
  }
  // The calls so far, then forgets them.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};
