// A lock and a condition variable that each live in one 8-byte word inside a record
// the caller owns, valid when the word is zero. A zero-filled record therefore holds a
// free lock and a condition variable nobody waits on, with nothing to create or
// destroy, and the record has one size and layout in every build (the SPU context
// embeds both). Windows: the word is an SRWLOCK (taken exclusively) or a
// CONDITION_VARIABLE; Linux: futex words of our own.
#pragma once
#include <cstdint>

// The lock is not recursive; the thread that took it releases it.
void host_word_lock(std::uint64_t* lock);
void host_word_unlock(std::uint64_t* lock);

// Releases the lock (held by the caller), waits up to timeout_ms (negative: forever)
// for a wake of cv, and takes the lock again. False on time-out; a true answer may be
// spurious, so callers re-test their condition under the lock.
bool host_word_cond_wait(std::uint64_t* cv, std::uint64_t* lock, std::int64_t timeout_ms);
// Wakes every waiter of cv (with or without the lock held).
void host_word_cond_broadcast(std::uint64_t* cv);
