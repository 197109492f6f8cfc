// The SPU context: one SPU's whole architectural and runtime state, read and written
// directly by the generated SPU code. Its layout is a binary contract with that code;
// the static_asserts below fail the build when a field moves. The offsets are ours
// until the generator's own header is known: the field order, widths and total size
// are the fixed part.
//
// Fields that other threads touch (event status, ring locks, the stop request, the
// reservation words) stay plain words and are accessed with std::atomic_ref. The wake
// lock and condition variable are 8-byte words that are valid when zero, so an
// all-zero context is an idle one in both builds.
#pragma once
#include <cstddef>

#include "guest_types.h"

struct host_thread_state;  // host_thread_state.h

// The reservation fields of an SPU context that the store protocol reads and writes,
// all under the lock-line lock (except the lock-free GETLLAR registration). Embedded
// whole in spu_context, so each field has one place; the protocol gets its address and
// g_vm_side_hooks.spu_wake gets the same address back.
struct spu_resv_state {
  u32 resv_addr;       // reserved line address (SPU side)
  u32 resv_valid;      // 1 while the reservation is held
  u32 event_status;    // pending SPU events; 0x400 is or-ed in when the reservation is taken away
  i32 image_id;        // translated image whose functions the context runs
  u32 in_holder_list;  // kept by the protocol: the context is in the holder list
  u32 live_line;       // kept by the protocol: line counted in the live counts
  u32 live_flag;       // kept by the protocol: live_line holds a count
};
inline constexpr u32 SPU_EVENT_LOCKLINE_LOST = 0x400;

// Four 32-bit lanes in host byte order; lane 0 is the preferred slot. A 64-bit value
// has its high word in lane 0.
struct alignas(16) spu_reg {
  u32 w[4];
};

inline constexpr u32 SPU_RING_SLOTS = 64;

// Mailbox, signal and interrupt-mailbox ring. Push and pop run under `lock` (taken with
// an atomic exchange, released with a store of 0): see spu_ring.h.
struct spu_ring {
  u32 front;  // value the next pop returns
  u32 count;
  u32 slots[SPU_RING_SLOTS];
  u32 head;
  u32 lock;
};

// Overlay code streamed into LS by DMA (verification state 0 none, 1 pending, 2
// verified, 3 mismatch; image 0: free).
struct spu_code_span {
  u32 ls_base;
  u32 size;
  u32 source_ea;
  i32 image_id;
  u32 state;
  u32 region_index;
};

// A stalled list DMA of one tag. The 64-bit EAH is kept as two halves so the record
// stays 24 bytes without packing.
struct spu_parked_list {
  u32 next_element;
  u32 elements_left;
  u32 dest_lsa;
  u32 eah_lo;
  u32 eah_hi;  // the EAH itself (the high half of the u64)
  u32 command;
};

inline constexpr u32 SPU_LS_SIZE = 0x40000;
inline constexpr u32 SPU_LS_MASK = 0x3FFFF;

struct alignas(16) spu_context {
  spu_reg gpr[128];           // r0 link, r1 stack
  u8 ls[SPU_LS_SIZE];         // local store, guest (big-endian) byte order
  u8* ls_ptr;                 // where the LS lives: `ls`, or a raw SPU's window in guest memory
  u32 pc;                     // used masked with 0x3FFFF
  u32 run_state;              // 0 stop request, 1 running, 2 stop instruction, 4 error, 8 channel wait
  u32 stop_code;              // 14-bit signal type of the last stop; beside run_state for one 64-bit store
  u32 thread_id;
  u32 group_id;
  spu_resv_state resv;        // reservation line and flag, event status, image id, holder words
  u32 dec_value;              // last decrementer write
  u8 reserved0[4];            // natural alignment of dec_start
  u64 dec_start;              // host nanoseconds at that write (0: none)
  u32 srr0;
  u32 event_mask;
  spu_ring out_mbox;          // channel 28
  spu_ring in_mbox;           // channel 29
  u32 staged_in[4];           // words ahead of the inbound ring (interpreter)
  u32 staged_count;
  u32 staged_read;
  spu_ring out_intr_mbox;     // channel 30
  spu_ring snr1;              // channel 3
  spu_ring snr2;              // channel 4
  u32 mfc_lsa, mfc_eah, mfc_eal, mfc_size, mfc_tag;  // channels 16-20; tag masked to 5 bits
  u32 tag_mask;               // channel 22
  u32 tag_status;             // channel 24
  u32 atomic_status;          // channel 27
  u64 getllar_count;
  u8 resv_copy[128];          // the line as GETLLAR read it
  u32 pm_flag;                // non-zero for a SPURS policy-module context
  i32 overlay_image;          // image of the overlay resident in LS, 0 for none
  spu_code_span spans[4];
  u32 dcache_serial;          // keys the context in the per-thread dispatch cache; 0 until first use
  u32 overlay_gen;            // bumped when spans or the overlay image change
  u32 host_depth;             // SPU calls nested on the host stack
  u32 dispatch_count;         // dispatches since spu_run began
  u64 lockstep[3];
  u64 wake_cv;                // host_word_cond_* word (src/host/host_word_sync.h; zero is valid)
  u64 wake_lock;              // host_word_lock word, taken exclusively (zero is valid)
  u32 irq_enabled;
  u8 reserved1[4];            // natural alignment of the pointer below
  void* irq_frame;            // innermost call-drain frame that took an interrupt, or null
  u32 parked_mask;
  u32 list_stall_status;      // channel 25
  spu_parked_list parked[32];
  u32 in_interrupt;
  u32 irq_return_pc;
  spu_reg saved_gpr[128];     // register file saved at interrupt entry
  u32 drain_return_pc;        // return address the innermost call drain waits for
  u32 stop_request;           // set by another thread; channel operations then halt
  u32 out_mbox_drops;         // outbound mailbox words dropped on a full ring (the first is logged)
  u8 reserved2[4];            // natural alignment of the pointer below
  host_thread_state* run_thread;  // block of the thread whose spu_run runs the context, null outside a run
  u8 reserved3[24];           // fills the record to its contract size
};

inline constexpr size_t SPU_CONTEXT_SIZE = 268880;

static_assert(sizeof(spu_reg) == 16);
static_assert(sizeof(spu_resv_state) == 28);
static_assert(sizeof(spu_ring) == 272);
static_assert(sizeof(spu_code_span) == 24);
static_assert(sizeof(spu_parked_list) == 24);
static_assert(offsetof(spu_ring, front) == 0);
static_assert(offsetof(spu_ring, count) == 4);
static_assert(offsetof(spu_ring, slots) == 8);
static_assert(offsetof(spu_ring, head) == 264);
static_assert(offsetof(spu_ring, lock) == 268);
static_assert(offsetof(spu_context, gpr) == 0);
static_assert(offsetof(spu_context, ls) == 2048);
static_assert(offsetof(spu_context, ls_ptr) == 264192);
static_assert(offsetof(spu_context, pc) == 264200);
static_assert(offsetof(spu_context, run_state) == 264204);
static_assert(offsetof(spu_context, stop_code) == 264208);
static_assert(offsetof(spu_context, thread_id) == 264212);
static_assert(offsetof(spu_context, group_id) == 264216);
static_assert(offsetof(spu_context, resv) == 264220);
static_assert(offsetof(spu_context, resv.resv_addr) == 264220);
static_assert(offsetof(spu_context, resv.resv_valid) == 264224);
static_assert(offsetof(spu_context, resv.event_status) == 264228);
static_assert(offsetof(spu_context, resv.image_id) == 264232);
static_assert(offsetof(spu_context, resv.in_holder_list) == 264236);
static_assert(offsetof(spu_context, resv.live_line) == 264240);
static_assert(offsetof(spu_context, resv.live_flag) == 264244);
static_assert(offsetof(spu_context, dec_value) == 264248);
static_assert(offsetof(spu_context, dec_start) == 264256);
static_assert(offsetof(spu_context, srr0) == 264264);
static_assert(offsetof(spu_context, event_mask) == 264268);
static_assert(offsetof(spu_context, out_mbox) == 264272);
static_assert(offsetof(spu_context, in_mbox) == 264544);
static_assert(offsetof(spu_context, staged_in) == 264816);
static_assert(offsetof(spu_context, staged_count) == 264832);
static_assert(offsetof(spu_context, staged_read) == 264836);
static_assert(offsetof(spu_context, out_intr_mbox) == 264840);
static_assert(offsetof(spu_context, snr1) == 265112);
static_assert(offsetof(spu_context, snr2) == 265384);
static_assert(offsetof(spu_context, mfc_lsa) == 265656);
static_assert(offsetof(spu_context, mfc_eah) == 265660);
static_assert(offsetof(spu_context, mfc_eal) == 265664);
static_assert(offsetof(spu_context, mfc_tag) == 265672);
static_assert(offsetof(spu_context, tag_mask) == 265676);
static_assert(offsetof(spu_context, tag_status) == 265680);
static_assert(offsetof(spu_context, atomic_status) == 265684);
static_assert(offsetof(spu_context, getllar_count) == 265688);
static_assert(offsetof(spu_context, resv_copy) == 265696);
static_assert(offsetof(spu_context, pm_flag) == 265824);
static_assert(offsetof(spu_context, overlay_image) == 265828);
static_assert(offsetof(spu_context, spans) == 265832);
static_assert(offsetof(spu_context, dcache_serial) == 265928);
static_assert(offsetof(spu_context, overlay_gen) == 265932);
static_assert(offsetof(spu_context, host_depth) == 265936);
static_assert(offsetof(spu_context, dispatch_count) == 265940);
static_assert(offsetof(spu_context, lockstep) == 265944);
static_assert(offsetof(spu_context, wake_cv) == 265968);
static_assert(offsetof(spu_context, wake_lock) == 265976);
static_assert(offsetof(spu_context, irq_enabled) == 265984);
static_assert(offsetof(spu_context, reserved0) == 264252);
static_assert(offsetof(spu_context, reserved1) == 265988);
static_assert(offsetof(spu_context, irq_frame) == 265992);
static_assert(offsetof(spu_context, parked_mask) == 266000);
static_assert(offsetof(spu_context, list_stall_status) == 266004);
static_assert(offsetof(spu_context, parked) == 266008);
static_assert(offsetof(spu_context, in_interrupt) == 266776);
static_assert(offsetof(spu_context, irq_return_pc) == 266780);
static_assert(offsetof(spu_context, saved_gpr) == 266784);
static_assert(offsetof(spu_context, drain_return_pc) == 268832);
static_assert(offsetof(spu_context, stop_request) == 268836);
static_assert(offsetof(spu_context, out_mbox_drops) == 268840);
static_assert(offsetof(spu_context, reserved2) == 268844);
static_assert(offsetof(spu_context, run_thread) == 268848);
static_assert(offsetof(spu_context, reserved3) == 268856);
static_assert(sizeof(spu_context) == SPU_CONTEXT_SIZE);
static_assert(alignof(spu_context) == 16);

// A translated SPU function: runs SPU code on the given context.
using spu_fn = void (*)(spu_context*);
