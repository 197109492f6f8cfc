// Shared pieces of the system-utility files: bounded guest-memory access and the FIFO
// append that the quit thread shares with the producers.
#pragma once
#include <cstddef>

#include "guest_program.h"
#include "sysutil/sysutil_limits.h"

// Copies the guest text at ea into out (cap bytes, terminated): stops at its NUL, after
// cap - 1 characters, or at the top of the guest space. The length copied.
std::size_t sysutil_read_guest_text(u32 ea, char* out, std::size_t cap);
// True when [ea, ea + size) lies inside the 4 GiB guest space (and the space exists), so
// a record of that size may be written there.
bool sysutil_guest_range_ok(u32 ea, u64 size);
// Copies size bytes into guest memory at ea directly (a bulk copy); the caller has
// checked the range.
void sysutil_write_guest_bytes(u32 ea, const void* src, std::size_t size);

// Appends one FIFO node with the eight arguments; false when it could not be allocated.
bool sysutil_fifo_push(u32 func, const u64 args[SYSUTIL_FIFO_ARGS]);

// Resets of the other files' cached state (sysutil_reset).
void sysutil_params_reset();
void sysutil_syscache_reset();
void sysutil_discgame_reset();
