// Step "memdiag": guest memory accesses for the memory diagnostics to watch, made in
// the step's own translated function by the inline-access rule, as a game's code makes
// them. Its settings run in the order given:
//   w8=A:V, w32=A:V, w64=A:V   stores (hexadecimal address and value)
//   r8=A, r16=A, r32=A, r64=A  loads, each printing "[demo] memdiag: r32 0x%08X = 0x%X"
//   rep=N                      the next access runs N times (a load prints once)
//   sleep=MS                   a timer sleep
//   depth=N                    the rest runs N real guest frames deeper, each frame's
//                              back chain and saved LR pointing into the function
#include <cstdlib>
#include <string>
#include <vector>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"
#include "guest_endian.h"

namespace {

enum op_kind { OP_STORE, OP_LOAD, OP_REP, OP_SLEEP, OP_DEPTH };

struct memdiag_op {
  op_kind kind;
  u32 width;  // bytes, for loads and stores
  u32 addr;
  u64 value;  // stored value, or the count of rep, sleep and depth
};

constexpr u32 FRAME_SIZE = 0x70;      // one guest stack frame of the function
constexpr u32 LR_IN_FUNCTION = 0x40;  // the return address each frame saves, inside the function
constexpr u32 DEPTH_MAX = 64;         // deeper settings are cut to this

std::vector<memdiag_op> g_ops;  // the step's program, read by its function

u64 number(const std::string& text, int base) { return std::strtoull(text.c_str(), nullptr, base); }

bool parse(const demo_args& args, std::vector<memdiag_op>* ops) {
  for (const auto& [name, value] : args.settings) {
    if (name.size() >= 2 && (name[0] == 'w' || name[0] == 'r') &&
        (name.substr(1) == "8" || name.substr(1) == "16" || name.substr(1) == "32" || name.substr(1) == "64")) {
      u32 width = static_cast<u32>(number(name.substr(1), 10)) / 8;
      if (name[0] == 'w') {
        const std::size_t colon = value.find(':');
        if (colon == std::string::npos || width == 2) return false;  // no w16 setting
        ops->push_back({OP_STORE, width, static_cast<u32>(number(value.substr(0, colon), 16)),
                        number(value.substr(colon + 1), 16)});
      } else {
        ops->push_back({OP_LOAD, width, static_cast<u32>(number(value, 16)), 0});
      }
    } else if (name == "rep") {
      ops->push_back({OP_REP, 0, 0, number(value, 0)});
    } else if (name == "sleep") {
      ops->push_back({OP_SLEEP, 0, 0, number(value, 0)});
    } else if (name == "depth") {
      ops->push_back({OP_DEPTH, 0, 0, number(value, 0) < DEPTH_MAX ? number(value, 0) : DEPTH_MAX});
    }
  }
  return true;
}

// The inline window of translated code: computed once per function from vm_bound.
// The accesses are forced inline so that a fault or a report names the step's function.
i64 inline_limit() {
  const u32 bound = vm_bound;
  if (bound == 0 || bound >= 0xE0000000u) return 0xDFFF0000;
  if (bound < 0x10000) return 0;
  return static_cast<i64>(bound) - 0x10000;
}

VM_FORCEINLINE bool load_inline(u32 ea, u32 n, i64 lim) {
  if (n == 4 && ea == gcm_driver_area_base + 0x2008) return false;
  return vm_read_fast != 0 && ea >= 0x10000 && static_cast<i64>(ea) - 0x10000 <= lim - n;
}

VM_FORCEINLINE bool store_inline(u32 ea, u32 n, i64 lim) {
  if (n == 4 && ea == gcm_driver_area_base + 0x2000) return false;
  if (vm_read_fast == 0 || vm_write_fast == 0 || vm_null_sweep_active != 0 || spu_atom_watch_ea != 0) return false;
  if (ea < 0x10000 || static_cast<i64>(ea) - 0x10000 > lim - n) return false;
  return spu_line_bitmap == nullptr || (spu_line_bitmap[ea >> 10] & (1u << ((ea >> 7) & 7))) == 0;
}

VM_FORCEINLINE u64 load(u32 ea, u32 n, i64 lim) {
  if (load_inline(ea, n, lim)) {
    const u8* p = vm_base + ea;
    switch (n) {
      case 1: return be_load8(p);
      case 2: return be_load16(p);
      case 4: return be_load32(p);
      default: return be_load64(p);
    }
  }
  switch (n) {
    case 1: return vm_read8(ea);
    case 2: return vm_read16(ea);
    case 4: return vm_read32(ea);
    default: return vm_read64(ea);
  }
}

VM_FORCEINLINE void store(u32 ea, u32 n, u64 v, i64 lim) {
  if (store_inline(ea, n, lim)) {
    u8* p = vm_base + ea;
    switch (n) {
      case 1: be_store8(p, static_cast<u8>(v)); return;
      case 4: be_store32(p, static_cast<u32>(v)); return;
      default: be_store64(p, v); return;
    }
  }
  switch (n) {
    case 1: vm_write8(ea, static_cast<u8>(v)); return;
    case 4: vm_write32(ea, static_cast<u32>(v)); return;
    default: vm_write64(ea, v); return;
  }
}

}  // namespace

// r3: the index of the next operation of the step's program; r4: frames still to
// build before it runs (0: run it here).
void func_00011400(ppu_context* ctx) {
  const i64 lim = inline_limit();
  if (ctx->gpr[4] > 0) {
    // One real guest frame: the return address into this function saved in the
    // caller's frame (sp + 16), then the new frame with its back chain.
    const u32 sp = static_cast<u32>(ctx->gpr[1]);
    store(sp + 16, 8, demo_fn_memdiag + LR_IN_FUNCTION, lim);
    const u32 frame = sp - FRAME_SIZE;
    store(frame, 8, sp, lim);
    ctx->gpr[1] = frame;
    ctx->gpr[4] -= 1;
    func_00011400(ctx);
    ctx->gpr[1] = sp;
    return;
  }
  u64 repeat = 1;
  for (std::size_t i = static_cast<std::size_t>(ctx->gpr[3]); i < g_ops.size(); ++i) {
    const memdiag_op& op = g_ops[i];
    switch (op.kind) {
      case OP_REP:
        repeat = op.value;
        continue;
      case OP_SLEEP:
        demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {op.value * 1000});
        break;
      case OP_DEPTH:
        ctx->gpr[3] = i + 1;
        ctx->gpr[4] = op.value;
        func_00011400(ctx);
        return;
      case OP_STORE:
        for (u64 k = 0; k < repeat; ++k) store(op.addr, op.width, op.value, lim);
        break;
      case OP_LOAD: {
        u64 v = 0;
        for (u64 k = 0; k < repeat; ++k) v = load(op.addr, op.width, lim);
        demo_print(ctx, "memdiag", "r%u 0x%08X = 0x%llX", op.width * 8, op.addr, static_cast<unsigned long long>(v));
        break;
      }
    }
    repeat = 1;
  }
}

bool demo_memdiag(ppu_context* ctx, const demo_args& args) {
  std::vector<memdiag_op> ops;
  if (!parse(args, &ops)) {
    demo_print(ctx, "memdiag", "a store setting needs A:V (and there is no w16)");
    return false;
  }
  g_ops = ops;
  const u64 r3 = ctx->gpr[3], r4 = ctx->gpr[4], lr = ctx->lr;
  ctx->gpr[3] = 0;
  ctx->gpr[4] = 0;
  func_00011400(ctx);
  ctx->gpr[3] = r3;
  ctx->gpr[4] = r4;
  ctx->lr = lr;
  demo_print(ctx, "memdiag", "%zu settings run", ops.size());
  return true;
}
