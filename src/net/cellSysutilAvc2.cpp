// Voice chat that is always silent: every request reports itself done through the
// game's callback, queued to the next cellSysutilCheckCallback.
#include <cstdio>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"
#include "sysutil/cellSysutil.h"

namespace {

constexpr u32 EVENT_LOADED = 1, EVENT_UNLOADED = 3, EVENT_JOINED = 5, EVENT_LEFT = 7;

u32 g_callback = 0, g_arg = 0;

i32 report(u32 event) {
  if (g_callback != 0) {
    // The event comes first and the game's own argument third; the other entries are 0. With no
    // callback registered the event is dropped and the answer is still 0.
    const u64 args[8] = {event, 0, g_arg, 0, 0, 0, 0, 0};
    cellSysutilQueueGuestCallbackArgs(g_callback, args);
  }
  return 0;
}

i32 load(const char* how, u32 callback, u32 arg) {
  // Kept before the report so that the loaded event goes to the callback just given, not to an
  // earlier one.
  g_callback = callback;
  g_arg = arg;
  std::printf("[cellSysutilAvc2] %s: voice chat up, silent\n", how);
  return report(EVENT_LOADED);
}

}  // namespace

i32 cellSysutilAvc2LoadAsync(u32, u32, u32 callback, u32 arg) { return load("LoadAsync", callback, arg); }
i32 cellSysutilAvc2Load(u32, u32, u32 callback, u32 arg) { return load("Load", callback, arg); }
// Unloading leaves the callback registered, so later requests still report to it until another
// load or the reset.
i32 cellSysutilAvc2Unload() { return report(EVENT_UNLOADED); }
i32 cellSysutilAvc2UnloadAsync() { return report(EVENT_UNLOADED); }
i32 cellSysutilAvc2JoinChatRequest() { return report(EVENT_JOINED); }
i32 cellSysutilAvc2LeaveChatRequest() { return report(EVENT_LEFT); }

i32 cellSysutilAvc2IsMicAttached(u32, u32 out) {
  if (out != 0) vm_store8_hle(out, 0);
  return 0;
}

void cellSysutilAvc2_reset() {
  g_callback = 0;
  g_arg = 0;
}
