// The demo's console output: a line in guest memory, written with the console call.
#include <cstdarg>
#include <cstdio>

#include "demo.h"
#include "demo_layout.h"

void demo_print(ppu_context* ctx, const char* step, const char* fmt, ...) {
  char line[DEMO_LINE_MAX];
  int n = step ? std::snprintf(line, sizeof(line), "[demo] %s: ", step) : 0;
  if (n < 0) n = 0;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line + n, sizeof(line) - static_cast<std::size_t>(n) - 1, fmt, ap);
  va_end(ap);
  std::size_t len = 0;
  while (line[len] != '\0') ++len;
  line[len++] = '\n';
  const u32 buf = demo_scratch;
  const u32 written = demo_scratch + DEMO_LINE_MAX;  // the written-length word
  for (std::size_t i = 0; i < len; ++i) vm_write8(buf + static_cast<u32>(i), static_cast<u8>(line[i]));
  ctx->gpr[3] = 0;  // channel
  ctx->gpr[4] = buf;
  ctx->gpr[5] = len;
  ctx->gpr[6] = written;
  ctx->gpr[11] = DEMO_SYSCALL_TTY_WRITE;
  lv2_syscall(ctx);
}
