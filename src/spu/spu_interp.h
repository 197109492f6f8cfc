// The SPU interpreter, for SPU code that has no translation: runtime-loaded code the
// dispatcher meets (SPU_INTERP_UNLIFTED), instructions the micro-stepper hands over,
// and whole SPU threads run under it.
#pragma once
#include <atomic>

#include "spu/spu_interp_ops.h"
#include "spu_entry.h"

// One step at the context's PC: 0 when execution goes on at the (new) PC, 1 when the
// SPU stopped (run state 2 after stop/stopd, 4 after a halt or an operation it does not
// execute).
int spu_interp(spu_context* ctx);

// The driver: interprets from pc until the SPU stops (answers its stop code), the step
// cap of SPU_STEPCAP is reached (0x2000), or, for contexts with an image id of 0 or
// more, the PC reaches a non-zero stop_pc or an address with translated code (answers
// that PC). At PC 0xA70 of a taskset context it makes the SPURS taskset call.
u32 spu_interp_run(spu_context* ctx, u32 pc, u32 stop_pc);
// spu_interp_run(ctx, pc, 0).
u32 spu_interp_enter(spu_context* ctx, u32 pc);

// The floating-point operations of one instruction word: 0 when done, 1 when the SPU
// stopped (an unmodelled conversion lane, or an operation that is not floating point).
// Runs in the run driver's floating-point mode whatever the caller's.
int spu_interp_float(spu_context* ctx, spu_op op, u32 word);
// Tests: the double-precision shortcut of single-precision lanes on (the default) or off.
void spu_interp_float_fast_path(bool on);

// Shared by the step and the driver.
inline constexpr u32 SPU_INTERP_STEPCAP_STOP = 0x2000;  // the driver's answer at the step cap
inline constexpr u32 SPU_INTERP_CALL_RING = 32;         // calls the halt report lists
void spu_interp_call_ring_add(u32 from, u32 to);
// "[spu_interp] unimplemented op ..." and run state 4; the PC stays.
void spu_interp_unimplemented(spu_context* ctx, const char* name, u32 word);
// The halt report of SPU_CALLTRACE (the call ring), when that switch is set.
void spu_interp_halt_report(const spu_context* ctx);
// The last PC interpreted and the step count of the last driver call (for the logs).
u32 spu_interp_last_pc();
u64 spu_interp_last_steps();
// Tests: the switches are read again and the records cleared.
void spu_interp_reset_for_tests();

// ---- Interpreted SPU threads (RD_SPU_INTERP) ---------------------------------------------
// The event a port send offers an interpreted thread: the low 32 bits of its three data
// words. Set, with pending, just before the offer and cleared when it is refused; the
// driver consumes it at a stop with code 0x110.
struct spu_interp_pending_record {
  std::atomic<u32> data1{0}, data2{0}, data3{0}, pending{0};
};
extern spu_interp_pending_record spu_interp_pending_event;

// Loads the image record's segments (at most 64; type 1 copies from a non-zero low
// source half, type 2 zero-fills, others are skipped; each cut at the end of LS and of
// guest memory) into the 256 KiB LS; answers the entry (0 for a missing image or guest
// memory).
u32 spu_image_to_ls(u32 image, u8* ls);
// One interpreted run over a copy of ls (copied back after): a fresh context, image id
// -1, r1 = 0x3FFF0, r3..r6 from the 32-byte argument block (else r3 = the address), a
// non-zero inbound word in the inbound mailbox. A word left in the outbound mailbox with
// nothing written to the interrupt mailbox goes to the mailbox-delivery hook as an
// interrupt-mailbox word. Answers the driver's result (0 when no context could be made).
u32 spu_interp_job_run(u8* ls, u32 entry, u32 args_address, u32 thread_id, u32 group_id, u32 inbound);
// Group start's interpreted rule (an spu_hle_handler): the thread's stop code, or -1 when
// the thread or its LS cannot be found or made.
i32 spu_interp_thread_main(u32 thread_id, u32 args_address, u32 reserved, u64 argument);
// Re-runs the first interpreted thread bound to the queue (first queue, with an image)
// with the work word (0: the last non-zero one given for that queue). 1 when a thread
// ran, 0 otherwise or without RD_SPU_INTERP.
int spu_interp_frame_rerun(u32 queue, u32 work);
// The event queue's slot: an empty-queue receive (event null) re-runs with work 0; a
// port send passes its three data words, which are the pending event while data2 is
// offered as the work word, and are withdrawn when no thread takes it.
int spu_interp_queue_served(u32 queue, u32 work, const u32* event);
// The driver's stop-0x110 rule: with an event pending, pops one outbound word, stages
// {0, data1, data2, data3} ahead of the inbound mailbox, clears pending and answers true.
bool spu_interp_take_pending_event(spu_context* ctx);
// Tests: switches re-read, work words and the pending event cleared, log caps reset.
void spu_interp_thread_reset_for_tests();
