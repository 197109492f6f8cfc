// The network terms: accepted when online play is configured, unavailable offline. A
// check or a shown-terms request is answered at once and its result delivered later,
// by the next cellSysutilCheckCallback, through the guest-callback queue.
#include <cstdio>
#include <mutex>

#include "net/net_internal.h"
#include "net/qrrl.h"
#include "sysutil/cellSysutil.h"

namespace {

// Holds at most one terms request. A check or show call stores its outcome and callback in g_terms
// under g_lock, and sceNpEula_deliver_pending later takes it out and queues the guest callback.
// Until then new requests get EULA_BUSY.
constexpr i32 EULA_INVALID = static_cast<i32>(0x8002E501);
constexpr i32 EULA_NOTHING_PENDING = static_cast<i32>(0x8002E502);
constexpr i32 EULA_BUSY = static_cast<i32>(0x8002E503);
constexpr i32 EULA_OFFLINE = static_cast<i32>(0x8002E500);
constexpr u32 STATUS_ONLINE = 2, STATUS_ABORTED = 4, STATUS_OFFLINE = 5;

enum pending_kind : u32 { PENDING_NONE = 0, PENDING_CHECK = 1, PENDING_SHOWN = 2 };

struct terms_state {
  u32 pending, status;
  i32 error;
  u32 accepted, callback, arg;
};

std::mutex g_lock;  // the deferred delivery runs on whichever thread pumps
terms_state g_terms;

}  // namespace

i32 sceNpEulaCheckEulaStatus(u32 r3, u32 r4, u64 r5, u32 callback, u32 arg) {
  if (r3 == 0 || callback == 0) return EULA_INVALID;
  // Worked out before g_lock is taken and fixed from then on: a change of online state before
  // delivery does not alter the answer.
  const bool online = cellNetCtl_online_mode() != 0 || qrrl_online();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_terms.pending != PENDING_NONE) return EULA_BUSY;
    g_terms = {PENDING_CHECK, online ? STATUS_ONLINE : STATUS_OFFLINE, online ? 0 : EULA_OFFLINE, online ? 1u : 0u,
               callback, arg};
  }
  std::printf("[cellSysutilNpEula] CheckEulaStatus(arg2=0x%X, arg3=0x%llX, cb=0x%08X) -> %s\n", r4,
              static_cast<unsigned long long>(r5), callback,
              online ? "already accepted" : "error (offline: the terms cannot be fetched)");
  return 0;
}

i32 sceNpEulaAbort() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_terms.pending == PENDING_NONE) return EULA_NOTHING_PENDING;
    // An abort does not remove the request. The callback still comes, with the aborted status for
    // a check, and the slot stays busy until then. A show request is left as it was.
    if (g_terms.pending == PENDING_CHECK) g_terms.status = STATUS_ABORTED;
  }
  std::printf("[cellSysutilNpEula] Abort()\n");
  return 0;
}

i32 sceNpEulaShowCurrentEula(u32 r3, u64 r4, u32 callback, u32 arg) {
  if (r3 == 0 || callback == 0) return EULA_INVALID;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_terms.pending != PENDING_NONE) return EULA_BUSY;
    g_terms = {PENDING_SHOWN, 0, 0, 0, callback, arg};
  }
  std::printf("[cellSysutilNpEula] ShowCurrentEula(arg2=0x%llX, cb=0x%08X) -> closed (nothing to show)\n",
              static_cast<unsigned long long>(r4), callback);
  return 0;
}

i32 cellSysutilNpEulaCheck() {
  std::printf("[cellSysutilNpEula] cellSysutilNpEulaCheck (compat stub) -> accepted\n");
  return 1;
}

void sceNpEula_deliver_pending() {
  terms_state t;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_terms.pending == PENDING_NONE) return;
    // Copied and cleared under one hold of the lock, so two pumping threads cannot deliver the
    // same request twice. The callback is queued after the lock is released.
    t = g_terms;
    g_terms = {};
  }
  u64 args[8] = {};
  if (t.pending == PENDING_CHECK) {
    args[0] = t.status;
    // Going through u32 prevents sign extension: 0x8002E500 arrives as that value, not as
    // 0xFFFFFFFF8002E500.
    args[1] = static_cast<u32>(t.error);
    args[2] = t.accepted;
    args[3] = t.arg;
  } else {
    // The show callback gets its argument in third place, not fourth as for a check; the rest stay
    // 0.
    args[2] = t.arg;
  }
  cellSysutilQueueGuestCallbackArgs(t.callback, args);
  if (t.pending == PENDING_CHECK) std::printf("[cellSysutilNpEula] callback status=%u delivered\n", t.status);
}

void sceNpEula_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_terms = {};
}
