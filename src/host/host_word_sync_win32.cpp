// The in-place lock and condition variable on Windows: an SRWLOCK in exclusive mode and
// a CONDITION_VARIABLE, both pointer-sized and valid when zero.
#include "host_word_sync.h"

#include <windows.h>

static_assert(sizeof(SRWLOCK) == sizeof(std::uint64_t) && sizeof(CONDITION_VARIABLE) == sizeof(std::uint64_t));

static PSRWLOCK srw(std::uint64_t* w) { return reinterpret_cast<PSRWLOCK>(w); }

void host_word_lock(std::uint64_t* lock) { AcquireSRWLockExclusive(srw(lock)); }
void host_word_unlock(std::uint64_t* lock) { ReleaseSRWLockExclusive(srw(lock)); }

bool host_word_cond_wait(std::uint64_t* cv, std::uint64_t* lock, std::int64_t timeout_ms) {
  DWORD ms = INFINITE;
  if (timeout_ms >= 0) ms = timeout_ms >= static_cast<std::int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(timeout_ms);
  if (SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(cv), srw(lock), ms, 0)) return true;
  return GetLastError() != ERROR_TIMEOUT;
}

void host_word_cond_broadcast(std::uint64_t* cv) { WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(cv)); }
