// Frame pacing: the flips the game requests (flip markers in its command buffer or
// direct flip calls), the flip status it polls, the vblank count, the game's vblank,
// flip and user handlers on their own thread, the FIFO kick that wakes the render
// thread, and the publication of reference values and user commands from
// gcm_fence_ring into the driver area.
//
// Three kinds of thread meet here: guest threads (the firmware calls, and the handler
// pump on their firmware calls, timer sleeps and semaphore waits), the render thread
// (kick wait, vblank and flip ticks, the flip-pending flag) and the handler thread
// (the pump, calling the game's handlers through g_guest_caller). Guest handlers run
// outside every lock of this file.
#pragma once
#include <atomic>
#include <cstddef>

#include "gcm/gcm.h"
#include "host/host.h"

// ---- Seams for tests ------------------------------------------------------------------
// The clock, the sleep and the thread start frame pacing uses. The defaults are the
// host's; tests put fakes in and call gcm_pacing_test_reset to restore them.
struct gcm_pacing_host {
  u64 (*now_ns)();     // performance counter in nanoseconds (pacing, publication)
  u64 (*now_us)();     // the guest microsecond clock (time_now_us): last flip time
  void (*sleep_ms)(u32 ms);  // SetWaitFlip's sleep, the kick wait without an event
  // Starts the handler thread (host_thread_start's contract); null answers failure.
  host_thread_handle* (*thread_start)(host_thread_fn fn, void* arg, std::size_t stack, const char* name);
};
extern gcm_pacing_host g_gcm_pacing_host;

// ---- Records ------------------------------------------------------------------------------
// The handlers the game installed and what the pump and the thread keep.
struct gcm_handler_records {
  std::atomic<u32> vblank_opd;
  std::atomic<u32> vblank_code;   // the OPD's code word when it was installed
  std::atomic<u32> flip_opd;
  std::atomic<u32> flip_code;
  std::atomic<u32> user_opd;
  std::atomic<u32> second_v;      // stored and logged, never called
  std::atomic<u32> graphics;
  std::atomic<u32> queue;
  std::atomic<u32> mask;          // vblank 2, flip 4, both 6; | 0x80 with a user handler
  std::atomic<u32> thread_started;// compare-and-swap 0 -> 1 by the first pump that starts it
  std::atomic<u32> thread_failed; // creation failed: handlers run on the pumping threads
  std::atomic<u64> thread_id;     // host id of the handler thread (0: none)
  std::atomic<u32> pump_guard;    // one pump at a time
  std::atomic<u32> handlerfix_reports;
};
extern gcm_handler_records g_gcm_handlers;

// Adaptive pacing state (under the flip lock) and the counters of the performance
// profile (counted only with PERF on; read and reset by cellGcm_gprof_take).
struct gcm_pacing_records {
  u64 last_completion_ns;   // (L)
  u32 have_last;            // (L)
  std::atomic<u64> completions;
  std::atomic<u64> kick_wait_ns;
  std::atomic<u32> flip_wait_sleeps;
  std::atomic<u32> deferred_flips;
  std::atomic<u32> completed_flips;
  std::atomic<u64> drain_ns;   // the walker's
  std::atomic<u32> drains;
  std::atomic<u32> ppu_put_kicks;
  std::atomic<u32> kick_pending;   // set by a kick, cleared by the kick wait: one signal per idle period
  std::atomic<u64> kick_signals;   // host signals of the kick event
};
extern gcm_pacing_records g_gcm_pacing;

// ---- The flip lock ------------------------------------------------------------------------
void gcm_flip_lock();
void gcm_flip_unlock();
struct gcm_flip_guard {
  gcm_flip_guard() { gcm_flip_lock(); }
  ~gcm_flip_guard() { gcm_flip_unlock(); }
  gcm_flip_guard(const gcm_flip_guard&) = delete;
  gcm_flip_guard& operator=(const gcm_flip_guard&) = delete;
};

// ---- Flips (firmware calls) ---------------------------------------------------------------
u32 cellGcmGetCurrentDisplayBufferId();
u32 cellGcmSetFlip(u32 context, u32 id);
u32 cellGcmSetFlipCommand(u32 id);
u32 _cellGcmSetFlipCommand(u32 context, u32 id);
u32 cellGcmSetFlipCommandWithWaitLabel(u32 id, u32 label, u32 value);
u32 _cellGcmSetFlipCommandWithWaitLabel(u32 context, u32 id, u32 label, u32 value);
u32 cellGcmSetPrepareFlip(u32 context, u32 id);
u32 cellGcmSetFlipImmediate(u32 id);
u32 cellGcmSetFlipMode(u32 mode);
u32 cellGcmSetWaitFlip();
u32 cellGcmResetFlipStatus();
u32 cellGcmGetFlipStatus();
u32 cellGcmSetFlipStatus(u32 status);
u64 cellGcmGetLastFlipTime();
u32 cellGcmGetVBlankCount();

// ---- Flips (runtime side) -----------------------------------------------------------------
// The flip executor: id > 7 or a buffer not set answers 0x80210003; without a marker
// the flip is presented at once and completes on a tick.
u32 cellGcm_flip_execute(u32 id, bool marker_written);
// Writes the flip marker 0xFEAD0100 | id at the context's current (with the ring
// recycling jump); false when it does not fit, is not IO-mapped, or id/context/buffer
// is not valid.
bool cellGcm_write_flip_marker(u32 context, u32 id);
// The walker's side of an executed marker 0xFEAD01xx: current buffer, flip-pending
// flag, request count, and the executed-marker count (never past the written count).
void cellGcm_flip_marker_executed(u32 id);
u32 cellGcmOffsetIsDisplay(u32 offset);
// False when the current buffer is not set; else fills the outputs that are non-null.
bool cellGcm_current_scanout(u32* offset, u32* pitch, u32* width, u32* height);
u32 cellGcm_display_buffer_count();
void cellGcm_replay_display_buffers_to_engine();

// ---- Ticks (render thread) ---------------------------------------------------------------
void cellGcmTickVBlank();
void cellGcmTickFlip();
// One adaptive pacing step (does nothing unless HALYARD_GCM_FLIP_PACING is "adaptive").
void cellGcm_flip_pacing();
void cellGcm_request_tick();
u32 cellGcm_take_flip_pending();
u32 cellGcm_take_flip_pending_synced();
u32 cellGcm_flip_request_count();
u64 cellGcm_now_us();
u64 cellGcm_now_ns();

// ---- Handlers ----------------------------------------------------------------------------
u32 cellGcmSetVBlankHandler(u32 opd);
u32 cellGcmSetFlipHandler(u32 opd);
u32 cellGcmSetUserHandler(u32 opd);
u32 cellGcmSetSecondVHandler(u32 opd);
u32 cellGcmSetGraphicsHandler(u64 handler);
u32 cellGcmSetQueueHandler(u64 handler);
u32 cellGcmSetVBlankFrequency(u32 frequency);
u32 cellGcmSetSecondVFrequency(u32 frequency);
u32 cellGcmSetUserCommand(u32 value);
u32 cellGcmQueueUserCommand(u32 value);
// Writes the handler mask into driver information + 0x12C0 once the driver area is built.
void gcm_publish_handler_mask();
// Signals the pump event and the handler-thread event, where they exist.
void gcm_signal_handler_events();
// The handler pump: returns at once when nothing is pending.
void cellGcm_pump_handlers();
// The handler thread's loop (never returns).
void cellGcm_handler_thread();
// Heap record {function, argument}: freed, stack guarantee set, function(argument).
struct gcm_thread_record {
  void (*fn)(void*);
  void* arg;
};
void cellGcm_thread_trampoline(void* record);
// The semaphore wait's seam: the pump event (created when missing, set at once when
// work is pending) and the pump; false when the event cannot be created.
bool cellGcm_handler_event(host_event** event, void (**pump)());

// ---- FIFO kick and reference publication -------------------------------------------------
host_event* cellGcm_fifo_kick_event();
void cellGcm_fifo_kick_signal();
void cellGcm_put_on_store();
void cellGcm_fifo_kick_wait(u32 ms);
void cellGcm_ref_on_poll();
void cellGcm_ref_publish(bool try_lock, bool kick_when_idle);

// ---- Fence ring --------------------------------------------------------------------------
void cellGcm_fence_push(u32 value);
void gcm2d_refq_drain(u32 value, u32 io);
void sys_rsx_usercmd_deliver(u32 argument);

// ---- Profile -----------------------------------------------------------------------------
void cellGcm_gprof_take(u64* drain_ns, u64* kick_wait_ns, u32* drains, u32* vcount, u32* flip_wait_sleeps,
                        u32* deferred_flips, u32* completed_flips);

// Processor time the handler thread has used (microseconds; 0 while it is not running).
u64 cellGcm_handler_thread_cpu_us();

// ---- Registry forms ----------------------------------------------------------------------
u64 cellGcm_current_scanout_row(u64 offset, u64 pitch, u64 width, u64 height, u64, u64, u64, u64);
u64 cellGcm_gprof_take_row(u64 a, u64 b, u64 c, u64 d, u64 e, u64 f, u64 g, u64);
u64 cellGcm_fifo_kick_event_row(u64, u64, u64, u64, u64, u64, u64, u64);

// ---- Wiring ------------------------------------------------------------------------------
// Fills the render loop's GCM slots, the pump of both guest entries, the put and
// reference slots of guest memory, the semaphore wait's handler event, the kick of
// the SPU put watch, and the converter's and the pads' flip services.
void gcm_pacing_wire();

// ---- Tests -------------------------------------------------------------------------------
// Forgets the handlers, the pacing state and the counters, restores the host seams and
// re-reads the switches. The handler thread, once started, keeps running (it finds
// nothing to do); the events stay. For tests only.
void gcm_pacing_test_reset();
