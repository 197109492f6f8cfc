// SPURS_PM_DUMP: the job-manager policy module a game adds with attributes is checked for
// the executable word it assembles at run time; the first one is written out and a watch
// thread writes it again once that word appears (or says that it never did in 60 s).
#include <atomic>
#include <cstdio>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_switch.h"

namespace {

constexpr u32 PM_MIN = 8704, PM_MAX = 16384;
constexpr u32 EXE_WORD = 0xAF4, HOT_WORD = 0x7E4, HOLE_AT = 0xEE, HOLE_WORDS = 433;
constexpr u32 ASSEMBLED = 0x24F880ED;
constexpr u32 WATCH_EVERY_MS = 10, WATCH_FOR_MS = 60000;
constexpr u32 WATCH_STACK = 256u << 10;
constexpr const char* DUMP_DIR = "zuk_spu";
constexpr const char* RUNTIME_FILE = "zuk_spu/pm_wwsjob_runtime.bin";
constexpr const char* COMPLETE_FILE = "zuk_spu/pm_wwsjob_complete.bin";

std::atomic<bool> g_first{true};
env_switch_table<bool> g_switch;

struct watch_args {
  u32 pm, size, exe, hot;  // the words as the module was added
};
watch_args g_watch;

// Writes the PM's bytes; the "wrote" line only when the whole file was written.
void write_pm(const char* tag, const char* path, u32 pm, u32 size) {
  host_mkdirs(DUMP_DIR);
  std::FILE* f = host_fopen(path, "wb");
  bool ok = f != nullptr && std::fwrite(spurs_ptr(pm), 1, size, f) == size;
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  if (ok) std::fprintf(stderr, "[%s] wrote %s (0x%X bytes)\n", tag, path, size);
  else std::fprintf(stderr, "[%s] cannot write %s\n", tag, path);
}

void watch_main(void* arg) {
  const watch_args* a = static_cast<const watch_args*>(arg);
  spurs_pm_watch_main(a->pm, a->size, a->exe, a->hot);
}

}  // namespace

void spurs_pm_dump_check(u32 pm, u32 size) {
  if (!g_switch.get([] { return env_present("SPURS_PM_DUMP"); })) return;
  if (pm == 0 || size < PM_MIN || size > PM_MAX || !spurs_guest_range_ok(pm, size)) return;
  const u32 exe = spurs_load32(pm + EXE_WORD);
  u32 zeros = 0;
  for (u32 k = 0; k < HOLE_WORDS; ++k) zeros += spurs_load32(pm + HOLE_AT + 4 * k) == 0 ? 4 : 0;
  const char* verdict = exe == ASSEMBLED ? "COMPLETE (we assemble it)" : zeros > 1000 ? "HOLEY (assembly skipped)" : "PARTIAL";
  std::fprintf(stderr, "[pm-dump] wid-PM ea=0x%08X sz=0x%X exe@+0xAF4=%08X (want 24F880ED) holeZeros=%d/1730 -> %s\n", pm,
               size, exe, static_cast<int>(zeros), verdict);
  if (!g_first.exchange(false)) return;
  write_pm("pm-dump", RUNTIME_FILE, pm, size);
  g_watch = {pm, size, exe, spurs_load32(pm + HOT_WORD)};
  host_thread_handle* h = host_thread_start(watch_main, &g_watch, WATCH_STACK, "spurs pm watch");
  if (h != nullptr) host_thread_detach(h);
}

void spurs_pm_watch_main(u32 pm, u32 size, u32 exe0, u32 hot0) {
  for (u32 ms = 0; ms < WATCH_FOR_MS; ms += WATCH_EVERY_MS) {
    const u32 exe = spurs_load32(pm + EXE_WORD), hot = spurs_load32(pm + HOT_WORD);
    if ((exe != exe0 && exe != 0) || (hot != hot0 && hot != 0xFFFFFFFF)) {
      std::fprintf(stderr, "[pm-watch] PM ASSEMBLED at ~%dms: exe@0x14f4 %08X->%08X hot@0x11e4 %08X->%08X\n",
                   static_cast<int>(ms), exe0, exe, hot0, hot);
      write_pm("pm-watch", COMPLETE_FILE, pm, size);
      std::fflush(stderr);
      return;
    }
    host_sleep_ms(WATCH_EVERY_MS);
  }
  std::fprintf(stderr,
               "[pm-watch] PM NEVER assembled in 60s (exe@0x14f4=%08X hot@0x11e4=%08X) -> assembly is HLE'd/external\n",
               spurs_load32(pm + EXE_WORD), spurs_load32(pm + HOT_WORD));
  std::fflush(stderr);
}

void spurs_pm_dump_reset_for_tests() {
  g_switch.reset();
  g_first.store(true);
}

void spurs_pm_dump_reset_switch_for_tests() { g_switch.reset(); }
