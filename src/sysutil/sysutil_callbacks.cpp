// The callback slots, the event ring, the guest-callback FIFO and the pump.
//
// The ring and the slots share one small lock that is never held across a callback:
// producers run on other threads than the pumps (the keyboard dialog's hook, the
// network-start dialog) and several guest threads may pump, so each row is taken by
// exactly one pump, in the order it was appended. A slot is read under the same lock
// at the moment its row is taken: a row goes to whatever the game registered by then.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "ppu/guest_call.h"
#include "ppu/ppu_diag.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/msgdialog.h"
#include "sysutil/sysutil_internal.h"

sysutil_hooks g_sysutil_hooks;

namespace {

struct sysutil_callback_slot {
  u32 func;      // guest address of the callback's OPD
  u32 userdata;  // guest value passed as r5
  u32 registered;
};

struct sysutil_event {
  u32 slot;
  u32 status;
  u32 param;
};

struct sysutil_event_ring {
  sysutil_event rows[SYSUTIL_EVENT_RING_ROWS];
  u32 write;
  u32 read;
};

struct sysutil_guest_callback {
  sysutil_guest_callback* next;
  u32 func;
  u64 args[SYSUTIL_FIFO_ARGS];
};

struct sysutil_callback_fifo {
  sysutil_guest_callback* head;
  sysutil_guest_callback* tail;
};

std::mutex g_ring_lock;  // the ring's rows and indices, and the slots
sysutil_callback_slot g_slots[SYSUTIL_CALLBACK_SLOTS];
sysutil_event_ring g_ring;

std::mutex sysutil_fifo_lock;  // held only to link or detach nodes
sysutil_callback_fifo g_fifo;
std::atomic<u32> g_fifo_fail_allocs{0};

std::atomic<void (*)()> sysutil_osk_pump{nullptr};
std::atomic<u8> sysutil_pump_seen{0};
diag_budget g_ring_full_reports;

sysutil_guest_callback* fifo_node_alloc() {
  u32 fail = g_fifo_fail_allocs.load(std::memory_order_relaxed);
  while (fail != 0) {
    if (g_fifo_fail_allocs.compare_exchange_weak(fail, fail - 1, std::memory_order_relaxed)) return nullptr;
  }
  return new (std::nothrow) sysutil_guest_callback{};
}

// Detaches the whole list; the FIFO is empty afterwards.
sysutil_guest_callback* fifo_take_all() {
  std::lock_guard<std::mutex> hold(sysutil_fifo_lock);
  sysutil_guest_callback* head = g_fifo.head;
  g_fifo.head = g_fifo.tail = nullptr;
  return head;
}

// Step 5: runs the entries that were queued when it started, in order; entries queued
// meanwhile wait for the next pump. A callback that pumps again skips this step.
void run_fifo(host_thread_state* s) {
  if (s->sysutil_fifo_active != 0 || g_guest_caller == nullptr) return;
  s->sysutil_fifo_active = 1;
  sysutil_guest_callback* node = fifo_take_all();
  while (node != nullptr) {
    sysutil_guest_callback* next = node->next;
    const u64* a = node->args;
    if (guest_caller_fn call = g_guest_caller) call(node->func, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    delete node;
    node = next;
  }
  s->sysutil_fifo_active = 0;
}

// Takes the next ring row and the callback of its slot as registered now. False when
// the ring is empty; *func is 0 when the row must be skipped.
bool ring_take(sysutil_event* row, u32* func, u32* userdata) {
  std::lock_guard<std::mutex> hold(g_ring_lock);
  if (g_ring.read == g_ring.write) return false;
  *row = g_ring.rows[g_ring.read];
  g_ring.read = (g_ring.read + 1) % SYSUTIL_EVENT_RING_ROWS;
  *func = 0;
  *userdata = 0;
  if (row->slot < SYSUTIL_CALLBACK_SLOTS && g_slots[row->slot].registered != 0) {
    *func = g_slots[row->slot].func;
    *userdata = g_slots[row->slot].userdata;
  }
  return true;
}

// Step 7: delivers rows until the ring is empty, rows appended by the callbacks
// included.
void drain_ring() {
  sysutil_event row;
  u32 func, userdata;
  while (ring_take(&row, &func, &userdata)) {
    guest_caller_fn call = g_guest_caller;
    if (func == 0 || call == nullptr) continue;  // consumed and lost
    call(func, row.status, row.param, userdata, 0, 0, 0, 0, 0);
  }
}

}  // namespace

// ---- Slots ------------------------------------------------------------------------------

i32 cellSysutilRegisterCallback(u32 slot, u32 func, u32 userdata) {
  std::printf("[cellSysutil] RegisterCallback(slot=%d, func=0x%08X)\n", static_cast<int>(slot), func);
  if (slot >= SYSUTIL_CALLBACK_SLOTS) return static_cast<i32>(CELL_SYSUTIL_ERROR_STATUS);
  std::lock_guard<std::mutex> hold(g_ring_lock);
  g_slots[slot] = {func, func != 0 ? userdata : 0, func != 0 ? 1u : 0u};
  return 0;
}

i32 cellSysutilUnregisterCallback(u32 slot) {
  std::printf("[cellSysutil] UnregisterCallback(slot=%d)\n", static_cast<int>(slot));
  if (slot >= SYSUTIL_CALLBACK_SLOTS) return static_cast<i32>(CELL_SYSUTIL_ERROR_STATUS);
  std::lock_guard<std::mutex> hold(g_ring_lock);
  g_slots[slot] = {0, 0, 0};
  return 0;
}

sysutil_slot_view sysutil_slot(u32 slot) {
  if (slot >= SYSUTIL_CALLBACK_SLOTS) return {0, 0, 0};
  std::lock_guard<std::mutex> hold(g_ring_lock);
  const sysutil_callback_slot& s = g_slots[slot];
  return {s.func, s.userdata, s.registered};
}

// ---- Producers ---------------------------------------------------------------------------

bool sysutil_event_append(u32 slot, u32 status, u32 param) {
  {
    std::lock_guard<std::mutex> hold(g_ring_lock);
    const u32 next = (g_ring.write + 1) % SYSUTIL_EVENT_RING_ROWS;
    if (next != g_ring.read) {
      g_ring.rows[g_ring.write] = {slot, status, param};
      g_ring.write = next;
      return true;
    }
  }
  const u32 n = g_ring_full_reports.next();
  if (n < SYSUTIL_RING_FULL_REPORTS) {
    std::printf("[cellSysutil] event queue full \xE2\x80\x94 dropping status=0x%X\n", status);
  } else if (n == SYSUTIL_RING_FULL_REPORTS) {
    std::printf("[cellSysutil] event queue full: further dropped events are not reported\n");
  }
  return false;
}

void cellSysutilQueueEvent(u32 slot, u32 status, u32 param) { sysutil_event_append(slot, status, param); }

bool sysutil_fifo_push(u32 func, const u64 args[SYSUTIL_FIFO_ARGS]) {
  sysutil_guest_callback* node = fifo_node_alloc();
  if (node == nullptr) return false;
  node->next = nullptr;
  node->func = func;
  for (u32 i = 0; i < SYSUTIL_FIFO_ARGS; i++) node->args[i] = args[i];
  std::lock_guard<std::mutex> hold(sysutil_fifo_lock);
  if (g_fifo.tail != nullptr) {
    g_fifo.tail->next = node;
  } else {
    g_fifo.head = node;
  }
  g_fifo.tail = node;
  return true;
}

i32 cellSysutilQueueGuestCallbackArgs(u32 func, const u64 args[8]) {
  if (func == 0) return 0;
  return sysutil_fifo_push(func, args) ? 0 : static_cast<i32>(CELL_SYSUTIL_ENOMEM);
}

i32 cellSysutilQueueGuestCallback(u32 func, u64 a1, u64 a2) {
  const u64 args[SYSUTIL_FIFO_ARGS] = {a1, a2, 0, 0, 0, 0, 0, 0};
  return cellSysutilQueueGuestCallbackArgs(func, args);
}

void cellSysutil_set_osk_pump(void (*pump)()) { sysutil_osk_pump.store(pump, std::memory_order_release); }

u32 cellSysutil_pump_seen() { return sysutil_pump_seen.load(std::memory_order_acquire); }

u64 cellSysutilQueueGuestCallbackArgs_row(u64 func, u64 args_addr, u64, u64, u64, u64, u64, u64) {
  const u32 ea = static_cast<u32>(args_addr);
  if (ea == 0 || !sysutil_guest_range_ok(ea, 8 * SYSUTIL_FIFO_ARGS)) return CELL_SYSUTIL_EINVAL;
  u64 args[SYSUTIL_FIFO_ARGS];
  for (u32 i = 0; i < SYSUTIL_FIFO_ARGS; i++) args[i] = vm_read64(ea + 8 * i);
  return static_cast<u32>(cellSysutilQueueGuestCallbackArgs(static_cast<u32>(func), args));
}

u64 cellSysutil_set_osk_pump_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  std::printf("[cellSysutil] set_osk_pump: the keyboard hook is installed by the runtime, not by a guest call\n");
  return CELL_SYSUTIL_EINVAL;
}

// ---- The pump -------------------------------------------------------------------------------

i32 cellSysutilCheckCallback() {
  cellMsgDialog_tick();
  if (g_sysutil_hooks.qrrl_pump != nullptr) g_sysutil_hooks.qrrl_pump();
  if (g_sysutil_hooks.sceNpEula_deliver_pending != nullptr) g_sysutil_hooks.sceNpEula_deliver_pending();
  if (void (*osk)() = sysutil_osk_pump.load(std::memory_order_acquire)) osk();
  run_fifo(host_thread());
  if (sysutil_pump_seen.exchange(1, std::memory_order_acq_rel) == 0) {
    std::printf("[cellSysutil] CheckCallback: the title pumps sysutil%c", '\n');
  }
  drain_ring();
  return 0;
}

// ---- Tests -------------------------------------------------------------------------------------

void sysutil_fail_next_fifo_allocs(u32 n) { g_fifo_fail_allocs.store(n, std::memory_order_relaxed); }

void sysutil_reset() {
  sysutil_guest_callback* node = fifo_take_all();
  while (node != nullptr) {
    sysutil_guest_callback* next = node->next;
    delete node;
    node = next;
  }
  {
    std::lock_guard<std::mutex> hold(g_ring_lock);
    for (auto& s : g_slots) s = {0, 0, 0};
    g_ring.read = g_ring.write = 0;
  }
  g_fifo_fail_allocs.store(0, std::memory_order_relaxed);
  sysutil_osk_pump.store(nullptr, std::memory_order_relaxed);
  sysutil_pump_seen.store(0, std::memory_order_relaxed);
  g_ring_full_reports.seen.store(0, std::memory_order_relaxed);
  host_thread()->sysutil_fifo_active = 0;
  sysutil_params_reset();
  sysutil_syscache_reset();
  sysutil_discgame_reset();
}
