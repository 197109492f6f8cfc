// The game's handlers: the setters with the handler mask, the user-command calls, the
// handler pump with its guard and the OPD repair, the handler thread started once, and
// the events that wake it and a sleeping semaphore waiter.
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "gcm/gcm_internal.h"
#include "gcm/gcm_pacing.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"

gcm_handler_records g_gcm_handlers;

namespace {

std::atomic<host_event*> g_pump_event{nullptr};
std::atomic<host_event*> g_thread_event{nullptr};
thread_local bool t_handler_thread = false;
diag_budget g_thread_failure_reports;

// The handler thread's handle and its stop request (tests stop it; the product never does).
std::mutex g_thread_mutex;
host_thread_handle* g_thread = nullptr;
std::atomic<u32> g_thread_stop{0};

// Creates an auto-reset event into `slot` once; a racing creator's event is destroyed.
host_event* event_once(std::atomic<host_event*>& slot) {
  host_event* e = slot.load(std::memory_order_acquire);
  if (e != nullptr) return e;
  host_event* fresh = host_event_create(false, false);
  if (fresh == nullptr) return nullptr;
  if (slot.compare_exchange_strong(e, fresh, std::memory_order_acq_rel)) return fresh;
  host_event_destroy(fresh);
  return e;
}

bool work_pending() {
  return g_gcm_flip.pending_bits.load(std::memory_order_relaxed) != 0 ||
         g_gcm_flip.pending_user_command.load(std::memory_order_relaxed) != 0;
}

u32 compute_mask() {
  u32 mask = 0;
  if (g_gcm_handlers.vblank_opd.load(std::memory_order_relaxed) != 0) mask |= 2;
  if (g_gcm_handlers.flip_opd.load(std::memory_order_relaxed) != 0) mask |= 4;
  if (g_gcm_handlers.user_opd.load(std::memory_order_relaxed) != 0) mask |= 0x80;
  return mask;
}

// Stores a handler and, when its OPD holds a code word, keeps that word for the repair.
void set_handler(std::atomic<u32>& opd_slot, std::atomic<u32>* code_slot, u32 opd) {
  opd_slot.store(opd, std::memory_order_release);
  if (code_slot != nullptr && opd != 0) {
    const u32 code = gcm_load32(opd);
    if (code != 0) code_slot->store(code, std::memory_order_relaxed);
  }
  g_gcm_handlers.mask.store(compute_mask(), std::memory_order_relaxed);
  gcm_publish_handler_mask();
}

// QOPH_HANDLERFIX: a handler whose OPD's code word was overwritten with 0 gets it back.
void handlerfix(u32 opd, u32 code) {
  if (!gcm_sw().handlerfix || code == 0 || gcm_load32(opd) != 0) return;
  vm_store32_hle(opd, code);
  if (g_gcm_handlers.handlerfix_reports.fetch_add(1, std::memory_order_relaxed) < GCM_HANDLERFIX_REPORTS)
    std::fprintf(stderr, "[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", opd, code);
}

u64 call_guest(u32 opd, u64 arg) { return g_guest_caller(opd, arg, 0, 0, 0, 0, 0, 0, 0); }

// The pump proper, on whichever thread may run handlers: takes the pending work and
// runs the handlers outside every lock.
void pump_run() {
  u32 expected = 0;
  if (!g_gcm_handlers.pump_guard.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  const u32 bits = g_gcm_flip.pending_bits.exchange(0, std::memory_order_acq_rel);
  const u64 command = g_gcm_flip.pending_user_command.exchange(0, std::memory_order_acq_rel);
  if ((bits & 1) != 0) {
    const u32 opd = g_gcm_handlers.vblank_opd.load(std::memory_order_acquire);
    if (opd != 0 && g_guest_caller != nullptr) {
      handlerfix(opd, g_gcm_handlers.vblank_code.load(std::memory_order_relaxed));
      call_guest(opd, g_gcm_flip.vblank_count.load(std::memory_order_relaxed));
    }
  }
  if ((bits & 2) != 0) {
    {
      gcm_flip_guard hold;
      if (g_gcm_flip.completed == g_gcm_flip.requested) g_gcm_flip.flip_status.store(0, std::memory_order_release);
    }
    const u32 opd = g_gcm_handlers.flip_opd.load(std::memory_order_acquire);
    if (opd != 0 && g_guest_caller != nullptr) {
      handlerfix(opd, g_gcm_handlers.flip_code.load(std::memory_order_relaxed));
      call_guest(opd, 1);
    }
  }
  if (command != 0) {
    u32 v = static_cast<u32>(command);
    for (;;) {
      g_gcm_flip.last_user_command.store(v, std::memory_order_release);
      const u32 opd = g_gcm_handlers.user_opd.load(std::memory_order_acquire);
      if (opd != 0 && g_guest_caller != nullptr) call_guest(opd, v);
      // The next command whose references are all published follows at once.
      std::unique_lock<std::shared_mutex> hold(g_gcm_fence.lock);
      gcm_fence_ring& f = g_gcm_fence;
      if (f.command_read == f.command_write) break;
      const gcm_fence_ring::user_command& c = f.commands[f.command_read % GCM_USER_COMMANDS];
      if (static_cast<i32>(f.published - c.seq) < 0) break;
      v = c.value;
      f.command_read += 1;
    }
  }
  g_gcm_handlers.pump_guard.store(0, std::memory_order_release);
}

void handler_thread_entry(void*) { cellGcm_handler_thread(); }

// Starts the handler thread; false when it could not be started.
bool start_handler_thread() {
  event_once(g_thread_event);
  gcm_thread_record* record = new (std::nothrow) gcm_thread_record{handler_thread_entry, nullptr};
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> hold(g_thread_mutex);
  host_thread_handle* t = g_gcm_pacing_host.thread_start != nullptr
                              ? g_gcm_pacing_host.thread_start(cellGcm_thread_trampoline, record, GCM_HANDLER_STACK,
                                                               "gcm handlers")
                              : nullptr;
  if (t == nullptr) {
    delete record;
    return false;
  }
  g_thread = t;
  return true;
}

}  // namespace

void gcm_publish_handler_mask() {
  if (vm_base == nullptr || !sys_rsx_area_built()) return;
  vm_store32_hle(gcm_base() + GCM_DRIVER_INFO_OFFSET + GCM_DRIVER_INFO_HANDLER_MASK,
                 g_gcm_handlers.mask.load(std::memory_order_relaxed));
}

void gcm_signal_handler_events() {
  if (host_event* e = g_pump_event.load(std::memory_order_acquire)) host_event_set(e);
  if (host_event* e = g_thread_event.load(std::memory_order_acquire)) host_event_set(e);
}

u32 cellGcmSetVBlankHandler(u32 opd) {
  std::printf("[cellGcmSys] SetVBlankHandler(opd=0x%08X)\n", opd);
  set_handler(g_gcm_handlers.vblank_opd, &g_gcm_handlers.vblank_code, opd);
  return 0;
}

u32 cellGcmSetFlipHandler(u32 opd) {
  std::printf("[cellGcmSys] SetFlipHandler(opd=0x%08X)\n", opd);
  set_handler(g_gcm_handlers.flip_opd, &g_gcm_handlers.flip_code, opd);
  return 0;
}

u32 cellGcmSetUserHandler(u32 opd) {
  std::printf("[cellGcmSys] SetUserHandler(opd=0x%08X)\n", opd);
  set_handler(g_gcm_handlers.user_opd, nullptr, opd);
  return 0;
}

u32 cellGcmSetSecondVHandler(u32 opd) {
  std::printf("[cellGcmSys] SetSecondVHandler(opd=0x%08X)\n", opd);
  g_gcm_handlers.second_v.store(opd, std::memory_order_relaxed);
  return 0;
}

u32 cellGcmSetGraphicsHandler(u64 handler) {
  std::printf("[cellGcmSys] SetGraphicsHandler(%p)\n", reinterpret_cast<void*>(static_cast<std::uintptr_t>(handler)));
  g_gcm_handlers.graphics.store(static_cast<u32>(handler), std::memory_order_relaxed);
  return 0;
}

u32 cellGcmSetQueueHandler(u64 handler) {
  std::printf("[cellGcmSys] SetQueueHandler(%p)\n", reinterpret_cast<void*>(static_cast<std::uintptr_t>(handler)));
  g_gcm_handlers.queue.store(static_cast<u32>(handler), std::memory_order_relaxed);
  return 0;
}

u32 cellGcmSetVBlankFrequency(u32 frequency) {
  std::printf("[cellGcmSys] SetVBlankFrequency(%u)\n", frequency);
  return 0;
}

u32 cellGcmSetSecondVFrequency(u32 frequency) {
  std::printf("[cellGcmSys] SetSecondVFrequency(%u)\n", frequency);
  return 0;
}

u32 cellGcmSetUserCommand(u32 value) {
  g_gcm_flip.last_user_command.exchange(value, std::memory_order_acq_rel);
  return 0;
}

u32 cellGcmQueueUserCommand(u32 value) {
  gcm_release_user_command(value);
  return 0;
}

void gcm_release_user_command(u32 value) {
  g_gcm_flip.last_user_command.exchange(value, std::memory_order_acq_rel);
  g_gcm_flip.pending_user_command.exchange(u64{value} | (1ull << 32), std::memory_order_acq_rel);
  gcm_signal_handler_events();
}

// Steps, in order:
//   1. nothing pending: return (two relaxed loads: the cost of every firmware call);
//   2. with GCM_HANDLER_THREAD on, off the handler thread and while the thread could be
//      started: start it once (compare-and-swap on the started flag) and return;
//   3. otherwise run the handlers here (pump_run).
void cellGcm_pump_handlers() {
  if (VM_LIKELY(!work_pending())) return;
  if (gcm_sw().handler_thread && !t_handler_thread && g_gcm_handlers.thread_failed.load(std::memory_order_acquire) == 0) {
    if (g_gcm_handlers.thread_started.load(std::memory_order_acquire) != 0) return;
    u32 expected = 0;
    if (!g_gcm_handlers.thread_started.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    if (start_handler_thread()) return;
    // Without the thread nobody would ever run the handlers, and a game waiting on
    // the flip status would hang: run them on the pumping threads from now on.
    g_gcm_handlers.thread_failed.store(1, std::memory_order_release);
    if (g_thread_failure_reports.take(1))
      std::fprintf(stderr, "[cellGcmSys] could not start the handler thread: handlers run on the calling threads\n");
  }
  pump_run();
}

void cellGcm_handler_thread() {
  t_handler_thread = true;
  g_gcm_handlers.thread_id.store(host_thread_id(), std::memory_order_release);
  while (g_thread_stop.load(std::memory_order_acquire) == 0) {
    pump_run();
    if (work_pending()) continue;
    if (host_event* e = g_thread_event.load(std::memory_order_acquire)) {
      host_event_wait(e, GCM_HANDLER_WAIT_MS);
    } else {
      host_sleep_ms(GCM_HANDLER_WAIT_MS);
    }
  }
  g_gcm_handlers.thread_id.store(0, std::memory_order_release);
}

void cellGcm_thread_trampoline(void* record) {
  gcm_thread_record* r = static_cast<gcm_thread_record*>(record);
  const gcm_thread_record copy = *r;
  delete r;
  // A failed guarantee is not fatal: the thread runs with the host's default.
  host_thread_set_stack_guarantee(GCM_HANDLER_STACK_GUARANTEE);
  copy.fn(copy.arg);
}

bool cellGcm_handler_event(host_event** event, void (**pump)()) {
  bool created = g_pump_event.load(std::memory_order_acquire) == nullptr;
  host_event* e = event_once(g_pump_event);
  if (e == nullptr) return false;
  if (created && work_pending()) host_event_set(e);
  if (event) *event = e;
  if (pump) *pump = cellGcm_pump_handlers;
  return true;
}

u64 cellGcm_handler_thread_cpu_us() {
  std::lock_guard<std::mutex> hold(g_thread_mutex);
  return g_thread != nullptr ? host_thread_cpu_time_us(g_thread) : 0;
}

// The handler thread is stopped and joined, so a test starts from no thread at all.
void gcm_handlers_test_reset() {
  host_thread_handle* t = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_thread_mutex);
    t = g_thread;
    g_thread = nullptr;
  }
  if (t != nullptr) {
    g_thread_stop.store(1, std::memory_order_release);
    if (host_event* e = g_thread_event.load(std::memory_order_acquire)) host_event_set(e);
    host_thread_join(t);
    g_thread_stop.store(0, std::memory_order_release);
  }
  g_gcm_handlers.vblank_opd.store(0);
  g_gcm_handlers.vblank_code.store(0);
  g_gcm_handlers.flip_opd.store(0);
  g_gcm_handlers.flip_code.store(0);
  g_gcm_handlers.user_opd.store(0);
  g_gcm_handlers.second_v.store(0);
  g_gcm_handlers.graphics.store(0);
  g_gcm_handlers.queue.store(0);
  g_gcm_handlers.mask.store(0);
  g_gcm_handlers.thread_started.store(0);
  g_gcm_handlers.thread_failed.store(0);
  g_gcm_handlers.pump_guard.store(0);
  g_gcm_handlers.handlerfix_reports.store(0);
  g_thread_failure_reports.seen.store(0);
}
