// The in-place lock and condition variable on Linux, over futexes.
//
// Lock word: 0 free, 1 taken, 2 taken with possible sleepers (the classic three-state
// futex lock). Condition word: a sequence number that every broadcast increments; a
// waiter reads it under the lock, releases the lock and sleeps only while the number
// is unchanged, so a broadcast between the release and the sleep is never lost.
// The futex compares the word's low 32 bits, which on this little-endian host sit at
// the word's own address.
#include "host_word_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>

static_assert(std::endian::native == std::endian::little, "the futex word is the low half of the 8-byte word");

namespace {

long futex(std::uint64_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

}  // namespace

void host_word_lock(std::uint64_t* lock) {
  std::atomic_ref<std::uint64_t> w(*lock);
  std::uint64_t c = 0;
  if (w.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
  if (c != 2) c = w.exchange(2, std::memory_order_acquire);
  while (c != 0) {
    futex(lock, FUTEX_WAIT, 2, nullptr);
    c = w.exchange(2, std::memory_order_acquire);
  }
}

void host_word_unlock(std::uint64_t* lock) {
  std::atomic_ref<std::uint64_t> w(*lock);
  if (w.exchange(0, std::memory_order_release) == 2) futex(lock, FUTEX_WAKE, 1, nullptr);
}

bool host_word_cond_wait(std::uint64_t* cv, std::uint64_t* lock, std::int64_t timeout_ms) {
  std::atomic_ref<std::uint64_t> seq(*cv);
  std::uint32_t seen = static_cast<std::uint32_t>(seq.load(std::memory_order_relaxed));
  host_word_unlock(lock);
  timespec rel{};
  if (timeout_ms >= 0) {
    rel.tv_sec = static_cast<time_t>(timeout_ms / 1000);
    rel.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  }
  // FUTEX_WAIT's time-out is relative and measured on the monotonic clock.
  long r = futex(cv, FUTEX_WAIT, seen, timeout_ms >= 0 ? &rel : nullptr);
  bool timed_out = r != 0 && errno == ETIMEDOUT;
  // Taken as contended: another waiter may have been asleep on the lock meanwhile.
  std::atomic_ref<std::uint64_t> w(*lock);
  while (w.exchange(2, std::memory_order_acquire) != 0) futex(lock, FUTEX_WAIT, 2, nullptr);
  return !timed_out;
}

void host_word_cond_broadcast(std::uint64_t* cv) {
  std::atomic_ref<std::uint64_t>(*cv).fetch_add(1, std::memory_order_release);
  futex(cv, FUTEX_WAKE, INT_MAX, nullptr);
}
