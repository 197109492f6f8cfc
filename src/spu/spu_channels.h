// The SPU channels beside spu_wrch/spu_rdch/spu_rchcnt (spu_entry.h): readiness and
// the blocking channel wait, spu_wake, the blocking mode, the SPU clock, and the
// hooks through which interrupt-mailbox words reach the PPU side.
#pragma once
#include "spu_context.h"

// Channel numbers with behaviour of their own.
inline constexpr u32 SPU_RdEventStat = 0, SPU_WrEventMask = 1, SPU_WrEventAck = 2, SPU_RdSigNotify1 = 3,
                     SPU_RdSigNotify2 = 4, SPU_WrDec = 7, SPU_RdDec = 8, MFC_WrMSSyncReq = 9, SPU_RdEventMask = 11,
                     MFC_RdTagMask = 12, SPU_RdMachStat = 13, SPU_WrSRR0 = 14, SPU_RdSRR0 = 15, MFC_LSA = 16,
                     MFC_EAH = 17, MFC_EAL = 18, MFC_Size = 19, MFC_TagID = 20, MFC_Cmd = 21, MFC_WrTagMask = 22,
                     MFC_WrTagUpdate = 23, MFC_RdTagStat = 24, MFC_RdListStallStat = 25, MFC_WrListStallAck = 26,
                     MFC_RdAtomicStat = 27, SPU_WrOutMbox = 28, SPU_RdInMbox = 29, SPU_WrOutIntrMbox = 30;

// Event bits of event status and mask.
inline constexpr u32 SPU_EVENT_TAG_UPDATE = 0x1, SPU_EVENT_LIST_STALL = 0x2;

// True when a read of the channel would not wait (channels 0, 3, 4 and 29; every other
// channel is always ready). Channel 0 runs the lost-line check first.
bool spu_channel_ready(spu_context* ctx, u32 channel);
// Blocks until the channel is ready, in 10 ms sleeps on the context's wake condition
// variable; returns at once without blocking mode. A stop request ends it by halting.
void spu_channel_wait(spu_context* ctx, u32 channel);
// Takes and releases the context's wake lock, then wakes every waiter of its condition
// variable, so a channel wait re-tests its channel. Nothing for a null context.
void spu_wake(spu_context* ctx);
// The same for the store protocol's record (g_vm_side_hooks.spu_wake): the record is
// the context's embedded spu_resv_state.
void spu_wake_resv(spu_resv_state* resv);
// Pop of the inbound mailbox ring.
u32 spu_in_mbox_pop(spu_context* ctx);

// Blocking mode: off at start unless SPU_CH_BLOCK is set; once on it stays on (the
// first raw SPU or fingerprint-registered SPU program turns it on). Without it channel
// reads never wait.
bool spu_blocking_mode();
void spu_blocking_mode_enable();

// Host time in nanoseconds: the performance counter, seconds and remainder converted
// apart so the product cannot overflow. Tests may put their own clock in the slot.
u64 spu_clock_ns();
extern u64 (*spu_clock_source)();  // null: the host performance counter

// The interrupt mailbox's way to the PPU side, filled by the SPU thread events code.
// event_send: 1 when the word was consumed as an event or event-flag operation.
extern int (*spu_event_send_hook)(spu_context* ctx, u32 value);
// mbox_deliver: (group id, thread id, 1, value) after a word was kept in the ring.
extern void (*spu_mbox_deliver_hook)(u32 group_id, u32 thread_id, u32 kind, u32 value);

// Tests: blocking mode off again and SPU_CH_BLOCK and the mailbox switches re-read.
void spu_channels_reset_for_tests();
