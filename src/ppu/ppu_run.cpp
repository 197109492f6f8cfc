// The primary thread's entry (context, TLS image, argc/argv/envp on the guest stack,
// the entry call) and the entry trampoline of further guest threads and fibers.
#include "host/host.h"
#include "ppu/ppu_run.h"

#include <cstdio>
#include <cstring>

#include "ppu/console.h"
#include "ppu/env_switch.h"
#include "ppu/ftab.h"
#include "ppu/loader.h"
#include "ppu/ppu_diag.h"
#include "ppu/resv.h"
#include "ppu/vm.h"

// Starts guest code on a host thread: an entry descriptor is read as a code word and a
// table-pointer word, the code word is looked up in the function table, registers are filled in a
// context, and the host function found runs on it, with pending tail calls drained afterwards. The
// primary path also builds the TLS image and the argument area, and must run first because it
// installs the trampoline pointer. Later threads take their TLS blocks from one shared cursor that
// only moves forward.
ppu_context ppu_main_ctx;
// Bytes of the TLS window handed out beyond the primary image, which is not counted here.
std::atomic<u32> ppu_tls_cursor{0};
// Null until ppu_run stores the trampoline, which it does before its first failure return.
ppu_thread_entry_fn g_ppu_thread_entry_trampoline = nullptr;
ppu_run_hooks g_ppu_run_hooks = {};

namespace {

diag_budget g_tls_full_reports;

// The mask works only when a is a power of two: round_down(37, 16) is 32.
constexpr u32 round_down(u32 v, u32 a) { return v & ~(a - 1); }

// Copies the TLS template's initialised bytes to `dst` and zeroes the rest of its
// memory size (a bulk copy inside guest memory).
void tls_fill(u32 dst) {
  const ppu_tls_template_info t = ppu_tls_template;
  // Clamping to memsz keeps the subtraction in the final memset from wrapping when the template
  // claims more file bytes than memory.
  const u32 filesz = t.filesz < t.memsz ? t.filesz : t.memsz;
  host_vm_commit(vm_ptr(dst), t.memsz);
  if (filesz != 0 && static_cast<u64>(t.addr) + filesz <= VM_GUEST_SPACE) {
    std::memmove(vm_ptr(dst), vm_ptr(t.addr), filesz);
  }
  std::memset(vm_ptr(dst + filesz), 0, t.memsz - filesz);
}

// Lays the argument area out at sp through the write slow paths.
void write_arg_area(u32 sp, u32 header, const ppu_entry_args& args, u32* string_addr) {
  for (u32 i = 0; i < PPU_ARG_BACKCHAIN; i += 8) vm_write64(sp + i, 0);
  const u32 argv = sp + PPU_ARG_BACKCHAIN;
  u32 at = argv + header;
  for (u32 i = 0; i < args.argc; ++i) {
    const char* s = args.argv[i];
    const u32 len = static_cast<u32>(std::strlen(s));
    string_addr[i] = at;
    for (u32 k = 0; k <= len; ++k) vm_write8(at + k, static_cast<u8>(s[k]));
    vm_write32(argv + i * 8, 0);
    vm_write32(argv + i * 8 + 4, at);
    // The step leaves room for the terminator even at a full 16 characters: length 15 advances by
    // 16, length 16 by 32. ppu_run sums the same formula to size the area, so the two must change
    // together.
    at = round_down(at + len, 16) + 16;
  }
  vm_write64(argv + args.argc * 8, 0);      // argv's terminating null
  vm_write64(argv + args.argc * 8 + 8, 0);  // an empty envp
}

void print_arg(u32 index, u32 addr) {
  char text[PPU_ARGV_PRINT_MAX + 1];
  u32 n = 0;
  for (; n < PPU_ARGV_PRINT_MAX; ++n) {
    const u8 c = vm_read8(addr + n);
    if (c == 0) break;
    text[n] = static_cast<char>(c);
  }
  text[n] = '\0';
  std::fprintf(stderr, "[ppu] argv[%u] @0x%08X = \"%s\"\n", index, addr, text);
}

}  // namespace

// Splits text at each ';' inside buffer, so "a;;b" adds "a" and "b" after the boot path. The
// pointers in out refer into buffer, which needs PPU_ARGV_TEXT_MAX + 1 bytes and must outlive out.
void ppu_entry_args_split(const char* boot_path, const char* text, char* buffer, ppu_entry_args* out) {
  out->argc = 1;
  out->argv[0] = (boot_path != nullptr && boot_path[0] != '\0') ? boot_path : PPU_DEFAULT_BOOT_PATH;
  if (text == nullptr || text[0] == '\0') return;
  std::size_t len = std::strlen(text);
  if (len > PPU_ARGV_TEXT_MAX) len = PPU_ARGV_TEXT_MAX;
  std::memcpy(buffer, text, len);
  buffer[len] = '\0';
  out->argv[out->argc++] = buffer;
  for (char* p = buffer; *p != '\0'; ++p) {
    if (*p != ';') continue;
    *p = '\0';
    if (out->argc > PPU_ARGV_EXTRA_MAX) break;  // the last argument ends at its ';'
    if (p[1] != '\0') out->argv[out->argc++] = p + 1;
  }
}

// Returns 0 when the window is full. With memsz 0x1800 the block is 0x2000, so the first caller
// gets 0x10F02000 and the next 0x10F04000. Blocks stay disjoint because each caller passes the
// same template size.
u32 ppu_tls_block_alloc(u32 memsz) {
  const u64 block = (static_cast<u64>(memsz) + PPU_TLS_BLOCK_ALIGN - 1) & ~static_cast<u64>(PPU_TLS_BLOCK_ALIGN - 1);
  u32 old = ppu_tls_cursor.load(std::memory_order_relaxed);
  for (;;) {
    // A thread's block lies just above the primary image, which takes the first block.
    const u64 start = static_cast<u64>(PPU_TLS_BASE) + old + block;
    if (start + block > PPU_TLS_END) return 0;
    // A failed exchange reloads old, so the next round recomputes start and repeats the bounds
    // test. Relaxed order is enough, since the cursor publishes no other data.
    if (ppu_tls_cursor.compare_exchange_weak(old, static_cast<u32>(old + block), std::memory_order_relaxed)) {
      return static_cast<u32>(start);
    }
  }
}

i32 ppu_run(u32 entry_opd, u32 stack_top) {
  stdio_init();
  g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
  if (vm_base == nullptr) {
    std::fprintf(stderr, "[ppu] run: guest space not reserved\n");
    return -1;
  }
  const u32 code = vm_read32(entry_opd);
  const u32 toc = vm_read32(entry_opd + 4);
  const ppu_host_fn fn = ppu_ftab_lookup(code);
  if (fn == nullptr) {
    std::fprintf(stderr, "[ppu] entry code 0x%08X not registered\n", code);
    return -1;
  }

  ppu_context& ctx = ppu_main_ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.gpr[1] = stack_top;
  ctx.gpr[2] = toc;
  // Both hooks are optional; without the priority hook the primary thread gets id 1.
  ctx.thread_id = g_ppu_run_hooks.set_main_priority ? g_ppu_run_hooks.set_main_priority(ppu_primary_priority) : 1;
  if (g_ppu_run_hooks.set_main_stack) g_ppu_run_hooks.set_main_stack(stack_top - PPU_MAIN_STACK_SIZE, PPU_MAIN_STACK_SIZE);

  const ppu_tls_template_info tls = ppu_tls_template;
  ctx.gpr[7] = 1;
  ctx.gpr[8] = tls.addr;
  ctx.gpr[9] = tls.filesz;
  ctx.gpr[10] = tls.memsz;
  ctx.gpr[12] = PPU_ENTRY_R12;
  if (tls.memsz != 0 && static_cast<u64>(PPU_TLS_BASE) + tls.memsz < PPU_TLS_END) {
    tls_fill(PPU_TLS_BASE);
    ctx.gpr[13] = PPU_TLS_MAIN_TP;
    std::fprintf(stderr, "[ppu] TLS image 0x%08X (r13/TP=0x%08X)\n", PPU_TLS_BASE, PPU_TLS_MAIN_TP);
  }

  // Static because args keeps pointers into this text.
  static char argv_text[PPU_ARGV_TEXT_MAX + 1];
  ppu_entry_args args;
  ppu_entry_args_split(env_text("PS3_BOOT_PATH"), env_text("PS3_ARGV"), argv_text, &args);

  u32 strings = 0;
  for (u32 i = 0; i < args.argc; ++i) strings += round_down(static_cast<u32>(std::strlen(args.argv[i])), 16) + 16;
  // Holds argc pointers of 8 bytes plus two null doublewords: rounding drops at most 24 of the 40
  // spare bytes, leaving the 16 needed. It also keeps the strings 16-byte aligned.
  const u32 header = round_down(args.argc * 8 + 40, 32);
  // One 20-character argument gives header 32 and strings 32, so size is 192: exactly the 128
  // back-chain bytes plus both parts.
  const u32 size = round_down(header + strings + 144, 32);
  const u32 top = round_down(stack_top, 32);
  // The second test also keeps top - size from wrapping below zero.
  if (size > PPU_ARG_AREA_MAX || top < size + PPU_ARG_STACK_FLOOR) {
    std::fprintf(stderr, "[ppu] invalid entry argument stack reservation\n");
    return -1;
  }
  const u32 sp = top - size;
  // Tested before anything is written, so a refused stack leaves the loaded image untouched. The
  // ranges are half-open: an area ending exactly at a segment's start passes.
  for (const ppu_segment_range& s : ppu_loaded_segments) {
    if (sp < s.end && top > s.start) {
      std::fprintf(stderr, "[ppu] entry argument stack overlaps loaded image\n");
      return -1;
    }
  }
  u32 string_addr[1 + PPU_ARGV_EXTRA_MAX];
  write_arg_area(sp, header, args, string_addr);
  const u32 argv = sp + PPU_ARG_BACKCHAIN;
  ctx.gpr[1] = sp;
  ctx.gpr[3] = args.argc;
  ctx.gpr[4] = argv;
  // The envp pointer skips argv's null and lands on the empty list's own null.
  ctx.gpr[5] = argv + args.argc * 8 + 8;
  ctx.gpr[6] = 0;

  // Reads the strings back from guest memory, so the log shows what the guest will see.
  for (u32 i = 0; i < args.argc; ++i) print_arg(i, string_addr[i]);
  std::fprintf(stderr, "[ppu] argc=%u argv=0x%08X\n", args.argc, argv);
  std::fprintf(stderr, "[ppu] run: code 0x%08X, toc 0x%08X, sp 0x%08X\n", code, toc, sp);

  host_thread_state* s = host_thread();
  s->current_ctx = &ctx;
  ppu_resv_register_ctx(&ctx);
  fn(&ctx);
  ppu_drain_tail_calls(&ctx, s);
  return 0;
}

void ppu_thread_entry_trampoline(ppu_context* ctx) {
  // On entry cia holds the descriptor's address, not a code address.
  const u32 opd = static_cast<u32>(ctx->cia);
  const u32 code = vm_read32(opd);
  const u32 toc = vm_read32(opd + 4);
  // A zero table word keeps the r2 already in the context.
  if (toc != 0) ctx->gpr[2] = toc;
  // A nonzero r13 means the context already has its thread pointer, so no block is taken.
  if (ctx->gpr[13] == 0) {
    const u32 m = ppu_tls_template.memsz;
    if (m == 0) {
      ctx->gpr[13] = PPU_TLS_MAIN_TP;
    } else {
      const u32 block = ppu_tls_block_alloc(m);
      if (block == 0) {
        // Blocks are never given back, so a full window cannot hand out one that no
        // live thread uses: the thread is refused rather than given a shared block.
        if (g_tls_full_reports.take(PPU_TLS_FULL_REPORTS)) {
          std::fprintf(stderr, "[ppu] thread TLS window full (template 0x%X bytes), thread entry 0x%08X not run\n",
                       m, code);
        }
        return;
      }
      tls_fill(block);
      ctx->gpr[13] = block + PPU_TLS_TP_OFFSET;
    }
  }
  const ppu_host_fn fn = ppu_ftab_lookup(code);
  if (fn == nullptr) {
    std::fprintf(stderr, "[ppu] thread entry 0x%08X (cia=0x%08X) not registered\n", code, opd);
    return;
  }
  host_thread_state* s = host_thread();
  s->current_ctx = ctx;
  fn(ctx);
  ppu_drain_tail_calls(ctx, s);
}
