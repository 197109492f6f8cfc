// SPU threads and the PPU side: the system calls that bind SPU ports to event queues,
// read and write a thread's LS, post signal notifications, set the configuration word
// and write the inbound mailbox; and the two hooks through which an SPU's interrupt
// mailbox reaches the PPU (a user event or event-flag request answered through the
// inbound mailbox, or a raw mailbox word delivered to an event queue).
#pragma once
#include "guest_program.h"
#include "spu_entry.h"

// The source of SPU user events.
inline constexpr u64 SPU_EVENT_USER_SOURCE = 0xFFFFFFFF53505501ull;

// ---- System calls (the caller's context; the result goes to r3) -------------------------
i64 sys_spu_thread_connect_event(ppu_context* ctx);                      // 191
i64 sys_spu_thread_group_connect_event(ppu_context* ctx);                // 185
i64 sys_spu_thread_group_disconnect_event(ppu_context* ctx);             // 186
i64 sys_spu_thread_group_connect_event_all_threads(ppu_context* ctx);    // 251
i64 sys_spu_thread_write_ls(ppu_context* ctx);                           // 181
i64 sys_spu_thread_read_ls(ppu_context* ctx);                            // 182
i64 sys_spu_thread_write_snr(ppu_context* ctx);                          // 184
i64 sys_spu_thread_set_spu_cfg(ppu_context* ctx);                        // 187
i64 sys_spu_thread_get_spu_cfg(ppu_context* ctx);                        // 188
i64 sys_spu_thread_write_spu_mb(ppu_context* ctx);                       // 190

// ---- The interrupt mailbox's hooks (spu_event_send_hook, spu_mbox_deliver_hook) ----------
// 1 when the word was consumed as a user event or event-flag request (its answer, unless
// the request has no reply, pushed into the inbound mailbox); 0 when the channel write
// is to keep the word in the interrupt mailbox and deliver it.
int spu_ppu_event_send(spu_context* ctx, u32 word);
// Sends a mailbox word to the thread's queue (port table by word >> 24, else its first
// queue, else its group's queue): source (id << 32) | 2 for the interrupt mailbox,
// | 1 otherwise, data1 = the word. No queue: dropped.
void spu_ppu_mbox_deliver(u32 group_id, u32 thread_id, u32 interrupt, u32 word);

// Tests: switches re-read and log caps reset.
void spu_thread_events_reset_for_tests();
