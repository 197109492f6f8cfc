// The job runner's diagnostic switches: descriptor and command-block dumps around a job,
// the LS word search after a job of one image, the posted-mailbox lines and the job
// profile per image.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu_context.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_job_run.h"
#include "spurs/spurs_switch.h"

namespace {

// Prints what a job was given, what it left behind and how long jobs of each image take, all to
// stderr. The runner calls the before and after functions around a run, and passes the start time
// from spurs_job_prof_begin on to spurs_job_prof_end. The switches come from environment variables
// through one shared table. The descriptor, LS word and mailbox lines have budgets that limit
// their number, while the profile totals sit behind their own mutex.
constexpr u32 DESC_REPORTS = 4, LSWORD_REPORTS = 3, MBOX_REPORTS = 16;
constexpr u32 JOBPROF_SLOTS = 64;

diag_budget g_desc_reports, g_lsword_reports, g_mbox_reports;
env_switch_table<spurs_job_switches> g_switches;

struct job_prof {
  std::mutex lock;
  double total[JOBPROF_SLOTS]{};
  u32 runs[JOBPROF_SLOTS]{};
  double last_report = 0;
};
job_prof& prof() {
  static job_prof p;
  return p;
}

// Filters words before they are followed as guest addresses: 0 and anything from 0x50000000 up are
// refused.
bool in_guest_range(u32 v) { return v >= 1 && v <= 0x4FFFFFFF; }

// `n` big-endian words at ea as " %08X", `per_line` to a line headed by `head` and the
// offset (0: one line).
void words(u32 ea, u32 n, u32 per_line, const char* head) {
  for (u32 k = 0; k < n; ++k) {
    // The head is itself the format string and receives a byte offset, so with 8 words to a line
    // the second line is headed with 0x20. With per_line 0 it is not used at all.
    if (per_line != 0 && k % per_line == 0) std::fprintf(stderr, head, 4 * k);
    std::fprintf(stderr, " %08X", spurs_load32(ea + 4 * k));
  }
  std::fputc('\n', stderr);
}

double now_s() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const spurs_job_switches& spurs_job_sw() {
  return g_switches.get([] {
    spurs_job_switches v{};
    // An unset variable and a text without leading digits both give 0, which leaves the switch
    // off.
    auto number = [](const char* name, int base) {
      const char* t = spurs_job_getenv_cached(name);
      return t != nullptr ? std::strtoul(t, nullptr, base) : 0ul;
    };
    v.descdump = static_cast<u32>(number("SPURS_JOB_DESCDUMP", 10));
    v.dump = spurs_job_getenv_cached("SPURS_JOB_DUMP") != nullptr;
    v.mbox = spurs_job_getenv_cached("SPURS_JOB_MBOX") != nullptr;
    v.jobprof_s = static_cast<u32>(number("SPU_JOBPROF", 10));
    v.lsword_image = -1;
    if (const char* t = spurs_job_getenv_cached("SPURS_JOB_LSWORD")) {
      char* colon = nullptr;
      const long image = std::strtol(t, &colon, 10);
      // Without a colon the image stays -1 and the search is off. The mask aligns the address to a
      // word and keeps it inside 256 KB: "7:1F003" selects image 7 and address 0x1F000.
      if (colon != nullptr && *colon == ':') {
        v.lsword_image = static_cast<i32>(image);
        v.lsword_addr = static_cast<u32>(std::strtoul(colon + 1, nullptr, 16)) & 0x3FFFC;
      }
    }
    v.any = v.descdump != 0 || v.dump || v.mbox || v.jobprof_s != 0 || v.lsword_image >= 0;
    return v;
  });
}

void spurs_job_switches_reset_for_tests() { g_switches.reset(); }

void spurs_job_diag_before(u32 desc, u32 desc_size) {
  const spurs_job_switches& sw = spurs_job_sw();
  if (sw.descdump != 0 && g_desc_reports.take(DESC_REPORTS)) {
    // At most 32 words are printed, though the heading gives the full size.
    const u32 shown = desc_size < 128 ? desc_size : 128;
    std::fprintf(stderr, "[spurs-job] desc @0x%08X (%u bytes):", desc, desc_size);
    words(desc, shown / 4, 8, "\n    +%02X:");
    if (sw.descdump > 1 && desc_size > 48) {
      for (u32 off = 0x30; off + 4 <= shown; off += 4) {
        const u32 w = spurs_load32(desc + off);
        // Only words that could be addresses are followed: values below 0x10000 are taken for
        // plain numbers, and those from 0xD0000000 up are left out.
        if ((w >> 16) == 0 || w >= 0xD0000000) continue;
        std::fprintf(stderr, "[spurs-job]   user+0x%02X -> 0x%08X:", off, w);
        words(w, 8, 0, "");
      }
    }
  }
  if (sw.dump) {
    std::fprintf(stderr, "[spurs-job] job 0x%08X userdata: %016llX %016llX %016llX %016llX\n", desc,
                 static_cast<unsigned long long>(spurs_load64(desc + 0x30)),
                 static_cast<unsigned long long>(spurs_load64(desc + 0x38)),
                 static_cast<unsigned long long>(spurs_load64(desc + 0x40)),
                 static_cast<unsigned long long>(spurs_load64(desc + 0x48)));
    // Guest words are big-endian, so this is the low half of the 64-bit value at 0x30 printed
    // above.
    const u32 cmd = spurs_load32(desc + 0x34);
    if (in_guest_range(cmd)) {
      std::fprintf(stderr, "[spurs-job]   cmdblock @0x%08X:", cmd);
      words(cmd, 16, 0, "");
      const u32 table = spurs_load32(cmd + 28);
      if (in_guest_range(table)) {
        std::fprintf(stderr, "[spurs-job]   worktable @0x%08X (n=%u):", table, spurs_load32(cmd + 36));
        words(table, 24, 4, "\n      +%02X:");
      }
    }
  }
}

void spurs_job_diag_after(const spu_context* ctx, u32 desc, i32 image, u32 io) {
  const spurs_job_switches& sw = spurs_job_sw();
  // The budget is tested last, so jobs of other images do not use it up.
  if (sw.lsword_image >= 0 && image == sw.lsword_image && g_lsword_reports.take(LSWORD_REPORTS)) {
    const u32 value = be_load32(ctx->ls_ptr + sw.lsword_addr);
    std::fprintf(stderr, "[lsword] img=%d job=0x%08X LS[0x%05X]=0x%08X io=0x%05X also at:", image, desc, sw.lsword_addr,
                 value, io);
    for (u32 at = 0; at < SPU_LS_SIZE; at += 4) {
      if (at != sw.lsword_addr && be_load32(ctx->ls_ptr + at) == value) std::fprintf(stderr, " 0x%05X", at);
    }
    std::fputc('\n', stderr);
  }
  if (sw.mbox) {
    // The front entry counts only while the mailbox holds something. A posted 0 looks the same as
    // an empty mailbox and prints no line by itself.
    const u32 mbox = ctx->out_mbox.count != 0 ? ctx->out_mbox.front : 0;
    const u32 intr = ctx->out_intr_mbox.count != 0 ? ctx->out_intr_mbox.front : 0;
    if ((mbox != 0 || intr != 0) && g_mbox_reports.take(MBOX_REPORTS))
      std::fprintf(stderr, "[spurs-job] job 0x%08X posted mbox=0x%08X intr=0x%08X\n", desc, mbox, intr);
  }
  if (sw.dump) {
    std::fprintf(stderr, "[spurs-job] job 0x%08X exit: status=0x%X stop=0x%X pc=0x%05X\n", desc, ctx->run_state,
                 ctx->stop_code, ctx->pc & 0x3FFFF);
    // Read again after the run, so the dump follows the pointer the descriptor holds now, even if
    // the job changed it.
    const u32 cmd = spurs_load32(desc + 0x34);
    if (in_guest_range(cmd)) {
      std::fprintf(stderr, "[spurs-job]   cmdblock @0x%08X AFTER:", cmd);
      words(cmd, 16, 0, "");
    }
  }
}

double spurs_job_prof_begin() { return now_s(); }

void spurs_job_prof_end(i32 image, double start) {
  const double end = now_s();
  job_prof& p = prof();
  std::lock_guard<std::mutex> guard(p.lock);
  // Images share 64 slots by their low six bits: image 70 is added to slot 6 and printed as image
  // 6.
  const u32 slot = static_cast<u32>(image) & (JOBPROF_SLOTS - 1);
  p.total[slot] += end - start;
  p.runs[slot] += 1;
  // The last report starts at 0 and the clock counts seconds since the epoch, so the first
  // finished job reports at once. The totals are cleared after printing, and each later report
  // covers only the runs since the one before.
  if (end - p.last_report < static_cast<double>(spurs_job_sw().jobprof_s)) return;
  p.last_report = end;
  for (u32 i = 0; i < JOBPROF_SLOTS; ++i) {
    if (p.runs[i] == 0) continue;
    std::fprintf(stderr, "[jobprof] image=%u n=%u total=%.2fs avg=%.2fms\n", i, p.runs[i], p.total[i],
                 1000.0 * p.total[i] / p.runs[i]);
    p.total[i] = 0;
    p.runs[i] = 0;
  }
}
