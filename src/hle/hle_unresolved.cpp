// Firmware calls that no table serves: the offline network answers, the save-data
// report, and the policy that fakes a result and reports each NID once. The record of
// seen NIDs is shared by every guest thread, so it is guarded by a lock (cold path).
#include <cstdio>
#include <mutex>

#include "hle/hle_internal.h"
#include "ppu/milestone.h"
#include "ppu/ppu_diag.h"

namespace {

// A call enters at hle_unresolved_step, which may answer it from the offline list and stop there;
// otherwise it passes to ppu_hle_unresolved, which looks the NID up among those seen and then
// writes r3. The first g_unresolved_count entries are in use, and both they and the count are
// touched only under g_unresolved_lock. The reports read the guest's registers and memory but
// change neither.
struct hle_unresolved_entry {
  u32 nid;
  u32 calls;
};

std::mutex g_unresolved_lock;
hle_unresolved_entry hle_unresolved_seen[HLE_UNRESOLVED_NIDS];
u32 g_unresolved_count = 0;
diag_budget g_savedata_budget;

// NIDs that QOPH_NETOFFLINE answers with EINVAL when they reach this path.
constexpr u32 k_netoffline_nids[] = {0x05893E7C, 0x139A9E9B, 0x522180BC, 0x52AAC4FA, 0x9638F766, 0x9FB6228E};

unsigned long long ull(u64 v) { return static_cast<unsigned long long>(v); }

// A null descriptor address yields 0 without a guest read, so an absent callback prints as
// func_00000000.
u32 word_at(u32 ea) { return ea ? vm_read32(ea) : 0; }

void savedata_report(u32 nid, ppu_context* ctx) {
  const u64* g = ctx->gpr;
  u32 r7 = lo32(g[7]), r8 = lo32(g[8]);
  std::fprintf(stderr,
               "[SAVEDATA] nid=0x%08X r3=0x%08X r4=0x%08X r5=0x%08X r6=0x%08X r7(statCb OPD)=0x%08X->code=func_%08X "
               "r8(fileCb OPD)=0x%08X->code=func_%08X r9=0x%08X r10=0x%08X\n",
               nid, lo32(g[3]), lo32(g[4]), lo32(g[5]), lo32(g[6]), r7, word_at(r7), r8, word_at(r8), lo32(g[9]),
               lo32(g[10]));
  u32 r4 = lo32(g[4]);
  // r4 is followed as a string only inside this address range; a small integer or null is left
  // alone.
  if (r4 >= 0x10001 && r4 <= 0x0FFFFFFF) {
    char name[32];
    u32 n = 0;
    // Stops at 31 characters so that the terminator still fits in name.
    for (; n < 31; n++) {
      u8 c = vm_read8(r4 + n);
      if (c == 0) break;
      name[n] = static_cast<char>(c);
    }
    name[n] = '\0';
    std::fprintf(stderr, "[SAVEDATA]   r4 dirName='%s'\n", name);
  }
}

void unresolved_report(u32 nid, const ppu_context* ctx, bool fail) {
  const u64* g = ctx->gpr;
  std::fprintf(stderr, "[hle] UNRESOLVED NID 0x%08X -> faking %s (unregistered import%s)\n", nid,
               fail ? "CELL_ERROR_ERROR" : "CELL_OK", fail ? "" : "; PS3_HLE_UNRESOLVED=fail to find load-bearing ones");
  std::fprintf(stderr,
               "[hle]   0x%08X tid=%-3u r3 =%016llX r4 =%016llX r5 =%016llX r6 =%016llX\n"
               "[hle]   0x%08X          r7 =%016llX r8 =%016llX r9 =%016llX r10=%016llX\n"
               "[hle]   0x%08X          sp =%016llX lr =%016llX\n",
               nid, static_cast<unsigned>(ctx->thread_id), ull(g[3]), ull(g[4]), ull(g[5]), ull(g[6]), nid,
               ull(g[7]), ull(g[8]), ull(g[9]), ull(g[10]), nid, ull(g[1]), ull(ctx->lr));
  u32 sp = lo32(g[1]);
  if (sp != 0) {
    u64 arg[4];
    for (u32 i = 0; i < 4; i++) {
      // In the 64-bit PowerPC ABI the caller's frame holds a 48-byte header and 64 bytes for the
      // eight register arguments, so the ninth starts at sp + 112 and the twelfth at sp + 136.
      u32 ea = sp + 112 + 8 * i;
      arg[i] = (static_cast<u64>(vm_read32(ea)) << 32) | vm_read32(ea + 4);
    }
    std::fprintf(stderr,
                 "[hle]   0x%08X          arg9=%016llX arg10=%016llX arg11=%016llX arg12=%016llX  @SP+112 (0 = "
                 "unreadable)\n",
                 nid, ull(arg[0]), ull(arg[1]), ull(arg[2]), ull(arg[3]));
  }
}

}  // namespace

void ppu_hle_unresolved(u32 nid, ppu_context* ctx) {
  const bool fail = hle_sw().fail_mode != 0;
  {
    std::lock_guard<std::mutex> hold(g_unresolved_lock);
    hle_unresolved_entry* e = nullptr;
    for (u32 i = 0; i < g_unresolved_count; i++) {
      if (hle_unresolved_seen[i].nid == nid) {
        e = &hle_unresolved_seen[i];
        break;
      }
    }
    // Once the table is full a new NID leaves e null: it is neither counted nor reported, but
    // still gets its result below.
    if (e == nullptr && g_unresolved_count < HLE_UNRESOLVED_NIDS) {
      e = &hle_unresolved_seen[g_unresolved_count++];
      *e = {nid, 0};
    }
    // Printing under the lock keeps two threads' reports apart, and it comes before r3 is
    // overwritten, so the guest's own argument is shown.
    if (e != nullptr && e->calls++ == 0) unresolved_report(nid, ctx, fail);
  }
  ctx->gpr[3] = fail ? HLE_CELL_ERROR : 0;
}

void hle_unresolved_step(u32 nid, ppu_context* ctx, const hle_switches& sw) {
  if (VM_UNLIKELY(milestone_on())) milestone_hit("hle:unresolved:0x%08X", nid);
  if (sw.netoffline) {
    for (u32 n : k_netoffline_nids) {
      if (n == nid) {
        // Answered here, the call never reaches the seen table and prints no report.
        ctx->gpr[3] = HLE_NETOFFLINE_RESULT;
        return;
      }
    }
  }
  // The NID is tested first, so other calls do not use up the budget. The report answers nothing;
  // the policy below still sets r3.
  if (nid == HLE_NID_SAVEDATA_UNRESOLVED && g_savedata_budget.take(HLE_SAVEDATA_REPORTS)) savedata_report(nid, ctx);
  ppu_hle_unresolved(nid, ctx);
}

void hle_unresolved_reset() {
  std::lock_guard<std::mutex> hold(g_unresolved_lock);
  // Zeroing the count is enough, since a reused entry is rewritten with its calls at 0.
  g_unresolved_count = 0;
  g_savedata_budget.seen.store(0);
}
