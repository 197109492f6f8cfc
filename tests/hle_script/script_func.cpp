// `func`: fake translated functions of hle_script's own. One host function serves every
// func OPD; each OPD gets a code address of its own, and its TOC word holds that code
// address too, so the function knows which OPD it was entered through however it is
// entered: a callback (guest_call sets r2 from the OPD), a computed call (translated code
// loads r2 from the OPD) or a new guest thread's entry (the trampoline does the same).
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "hle_script.h"
#include "ppu/ftab.h"
#include "ppu/vm.h"

namespace {

struct func_slot {
  std::atomic<u32> opd{0};  // the OPD's guest address
  std::atomic<u64> ret{0};
};
func_slot g_funcs[SCRIPT_FUNCS_MAX];
std::atomic<u32> g_func_count{0};  // slots in use (written by the script thread only)
std::atomic<std::uint64_t> g_script_thread{0};
std::atomic<bool> g_script_thread_set{false};

u32 code_of(u32 index) { return SCRIPT_FUNC_CODE_BASE + index * SCRIPT_FUNC_CODE_STRIDE; }

// The slot whose code address is `code`, or -1.
int slot_of_code(u32 code) {
  if (code < SCRIPT_FUNC_CODE_BASE || (code - SCRIPT_FUNC_CODE_BASE) % SCRIPT_FUNC_CODE_STRIDE != 0) return -1;
  const u32 index = (code - SCRIPT_FUNC_CODE_BASE) / SCRIPT_FUNC_CODE_STRIDE;
  if (index >= g_func_count.load(std::memory_order_acquire)) return -1;
  return static_cast<int>(index);
}

void script_func_entry(ppu_context* ctx) {
  int slot = slot_of_code(lo32(ctx->gpr[2]));
  if (slot < 0) slot = slot_of_code(lo32(ctx->cia));
  if (slot < 0) {
    std::fprintf(stderr, "[hle_script] func entered with r2=0x%08X, which names no func OPD\n",
                 lo32(ctx->gpr[2]));
    ctx->gpr[3] = 0;
    return;
  }
  const func_slot& f = g_funcs[slot];
  char line[200];
  std::snprintf(line, sizeof line,
                "callback 0x%08x r3=0x%016" PRIx64 " r4=0x%016" PRIx64 " r5=0x%016" PRIx64 " r6=0x%016" PRIx64
                " thread=%s",
                f.opd.load(std::memory_order_relaxed), ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6],
                script_on_script_thread() ? "script" : "other");
  g_script_emit(line);
  ctx->gpr[3] = f.ret.load(std::memory_order_relaxed);
}

}  // namespace

bool script_func_define(u32 opd_addr, u64 ret) {
  const u32 count = g_func_count.load(std::memory_order_relaxed);
  u32 index = count;
  for (u32 i = 0; i < count; ++i) {
    if (g_funcs[i].opd.load(std::memory_order_relaxed) == opd_addr) index = i;
  }
  if (index == count) {
    if (count >= SCRIPT_FUNCS_MAX) return false;
    g_funcs[index].opd.store(opd_addr, std::memory_order_relaxed);
    g_funcs[index].ret.store(ret, std::memory_order_relaxed);
    g_func_count.store(count + 1, std::memory_order_release);
    ppu_ftab_insert(code_of(index), script_func_entry);
  } else {
    g_funcs[index].ret.store(ret, std::memory_order_relaxed);
  }
  vm_write32(opd_addr, code_of(index));
  vm_write32(opd_addr + 4, code_of(index));
  return true;
}

void script_set_thread() {
  g_script_thread.store(host_thread_id(), std::memory_order_relaxed);
  g_script_thread_set.store(true, std::memory_order_release);
}

bool script_on_script_thread() {
  return g_script_thread_set.load(std::memory_order_acquire) &&
         g_script_thread.load(std::memory_order_relaxed) == host_thread_id();
}
