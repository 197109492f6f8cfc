// The line kinds: one table of (name, operand rule, action), and the actions. A new
// kind is one row here and one action function.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_walker.h"
#include "hle/hle.h"
#include "hle_script.h"
#include "ppu/guest_call.h"
#include "ppu/vm.h"
#include "sysutil/imgcodec.h"
#include "sysutil/sysutil_quit.h"

void (*g_script_emit)(const std::string& line) = script_emit_stdout;

void script_emit_stdout(const std::string& line) {
  std::string whole = line;
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stdout);
}

namespace {

void emitf(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_script_emit(buf);
}

u32 addr_of(const script_line& l) { return lo32(l.v[0]); }

// r3..r10 = the line's integer arguments (the last `args` numbers), the rest zero.
void set_args(const script_line& l, ppu_context* ctx) {
  const u32 first = l.count - l.args;
  for (int i = 0; i < SCRIPT_CALL_ARGS; ++i) {
    ctx->gpr[3 + i] = static_cast<u32>(i) < l.args ? l.v[first + static_cast<u32>(i)] : 0;
  }
}

void print_r3(u64 r3) { emitf("r3 0x%016" PRIx64, r3); }

// A bulk copy into guest memory, as the loader copies: the pages are committed first.
void copy_in(u32 ea, const std::string& bytes, bool with_nul) {
  const std::size_t n = bytes.size() + (with_nul ? 1 : 0);
  if (n == 0) return;
  if (!host_vm_commit(vm_ptr(ea), n)) {
    std::fprintf(stderr, "[hle_script] guest range 0x%08X+0x%zX cannot be committed, nothing copied\n", ea, n);
    return;
  }
  std::memcpy(vm_ptr(ea), bytes.data(), bytes.size());
  if (with_nul) vm_ptr(ea)[bytes.size()] = 0;
}

// ---- Actions ---------------------------------------------------------------------------

void run_call(const script_line& l, ppu_context* ctx) {
  set_args(l, ctx);
  for (int n = 1; n <= SCRIPT_FPR_MAX; ++n) ctx->fpr[n] = 0;
  for (const script_fpr& f : l.fprs) ctx->fpr[f.n] = f.value;
  ppu_hle_call(ppu_hle_nid_from_name(l.text.c_str()), ctx);
  print_r3(ctx->gpr[3]);
}

void run_sc(const script_line& l, ppu_context* ctx) {
  set_args(l, ctx);
  ctx->gpr[11] = l.v[0];
  lv2_syscall(ctx);
  print_r3(ctx->gpr[3]);
}

void run_store(const script_line& l, ppu_context*) {
  const u32 ea = addr_of(l);
  const u64 v = l.v[1];
  switch (l.kind->width) {
    case 8: vm_write8(ea, static_cast<u8>(v)); break;
    case 16: vm_write16(ea, static_cast<u16>(v)); break;
    case 32: vm_write32(ea, static_cast<u32>(v)); break;
    default: vm_write64(ea, v); break;
  }
}

void run_load(const script_line& l, ppu_context*) {
  const u32 ea = addr_of(l);
  u64 v = 0;
  switch (l.kind->width) {
    case 8: v = vm_read8(ea); break;
    case 16: v = vm_read16(ea); break;
    case 32: v = vm_read32(ea); break;
    default: v = vm_read64(ea); break;
  }
  emitf("mem 0x%08x 0x%" PRIx64, ea, v);
}

void run_fill(const script_line& l, ppu_context*) { copy_in(addr_of(l), l.text, false); }

void run_str(const script_line& l, ppu_context*) { copy_in(addr_of(l), l.text, true); }

void run_dump(const script_line& l, ppu_context*) {
  static const char digits[] = "0123456789abcdef";
  const u32 ea = addr_of(l);
  const u32 len = lo32(l.v[1]);
  char head[32];
  std::snprintf(head, sizeof head, "bytes 0x%08x ", ea);
  std::string out(head);
  out.reserve(out.size() + 2 * static_cast<std::size_t>(len));
  // Byte by byte through the read slow path, as a game's loads of any address go.
  for (u32 i = 0; i < len; ++i) {
    const u8 b = vm_read8(ea + i);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  g_script_emit(out);
}

void run_func(const script_line& l, ppu_context*) {
  // The count of distinct addresses was checked with the script.
  script_func_define(addr_of(l), l.has_optional ? l.v[1] : 0);
}

void run_gcall(const script_line& l, ppu_context*) {
  const u64* a = l.v + 1;
  const u64 r3 = guest_call(addr_of(l), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  print_r3(r3);
}

void run_sleep(const script_line& l, ppu_context*) { host_sleep_ms(static_cast<unsigned>(l.v[0])); }

void run_clock(const script_line&, ppu_context*) {
  const u64 c = host_perf_counter();
  u64 f = host_perf_frequency();
  if (f == 0) f = 1;
  // Split so that c * 1e6 cannot overflow.
  const u64 us = (c / f) * 1000000u + (c % f) * 1000000u / f;
  emitf("clock %" PRIu64, us);
}

// The image encoders give the game only the stream's size; this writes the stream of the
// script thread's last Encode to a host file (UTF-8 path), or says there is none.
void run_encoded(const script_line& l, ppu_context*) {
  std::vector<u8> stream;
  if (!imgenc_last_stream(&stream)) {
    g_script_emit("encoded: none");
    return;
  }
  const std::filesystem::path path(reinterpret_cast<const char8_t*>(l.text.c_str()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "[hle_script] encoded: cannot write %s\n", l.text.c_str());
    g_script_emit("encoded: not written");
    return;
  }
  emitf("encoded %zu bytes", stream.size());
}

// The quit sequence, as when the player closes the window; the script goes on.
void run_quit(const script_line& l, ppu_context*) { quit_request(l.text.c_str()); }

void run_backend(const script_line&, ppu_context*) { script_backend_register(); }

// One walker step on the script thread, as the render loop runs it, and where it stopped.
void run_drain(const script_line&, ppu_context*) {
  cellGcm_rsx_process_fifo();
  emitf("drain stop=%s get=0x%08X put=0x%08X backjumps=%u", gcm_stop_name(g_gcm_walk.last_stop),
        g_gcm_walker.get.load(std::memory_order_relaxed), gcm_load32(gcm_base() + GCM_PUT_OFFSET),
        g_gcm_walk.back_jumps.load(std::memory_order_relaxed));
}

// ---- The table ---------------------------------------------------------------------------
constexpr script_operand A = SCRIPT_OP_ADDR, V = SCRIPT_OP_VALUE, N = SCRIPT_OP_NUM, L = SCRIPT_OP_LEN,
                         H = SCRIPT_OP_HEX, T = SCRIPT_OP_TEXT, S = SCRIPT_OP_NAME, R = SCRIPT_OP_ARGS,
                         F = SCRIPT_OP_ARGS_FP, O = SCRIPT_OP_OPT_VALUE;

// name, operands, width, span, spans_data, action
const script_kind k_script_kinds[] = {
    {"call", {S, F}, 64, 0, false, run_call},                 // call NAME ARG... [fN=X ...]
    {"sc", {N, R}, 64, 0, false, run_sc},                     // sc NUM ARG...
    {"store8", {A, V}, 8, 0, false, run_store},               // store8 ADDR V
    {"store16", {A, V}, 16, 0, false, run_store},
    {"store32", {A, V}, 32, 0, false, run_store},
    {"store64", {A, V}, 64, 0, false, run_store},
    {"load8", {A}, 8, 0, false, run_load},                    // load8 ADDR
    {"load16", {A}, 16, 0, false, run_load},
    {"load32", {A}, 32, 0, false, run_load},
    {"load64", {A}, 64, 0, false, run_load},
    {"fill", {A, H}, 0, 0, true, run_fill},                   // fill ADDR HEX
    {"dump", {A, L}, 0, 0, true, run_dump},                   // dump ADDR LEN
    {"str", {A, T}, 0, 0, true, run_str},                     // str ADDR TEXT (and a NUL)
    {"func", {A, O}, 64, SCRIPT_OPD_BYTES, false, run_func},  // func ADDR [RET]
    {"gcall", {A, R}, 64, 0, false, run_gcall},               // gcall OPD ARG...
    {"sleep", {N}, 32, 0, false, run_sleep},                  // sleep MS
    {"clock", {}, 0, 0, false, run_clock},                    // clock
    {"encoded", {T}, 0, 0, false, run_encoded},               // encoded FILE
    {"quit", {T}, 0, 0, false, run_quit},                     // quit REASON
    {"backend", {}, 0, 0, false, run_backend},                // backend
    {"drain", {}, 0, 0, false, run_drain},                    // drain
};

}  // namespace

const script_kind* script_kind_find(const std::string& name) {
  for (const script_kind& k : k_script_kinds) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

std::size_t script_kind_count() { return sizeof k_script_kinds / sizeof k_script_kinds[0]; }
const script_kind& script_kind_at(std::size_t i) { return k_script_kinds[i]; }

void script_run_lines(const std::vector<script_line>& lines, ppu_context* ctx) {
  script_set_thread();
  for (const script_line& l : lines) l.kind->run(l, ctx);
}
