// Environment switches: small parsers over the process environment. Every user reads
// a switch once and keeps the answer (a function-local static through ENV_ONCE, or a
// table of switches resolved on first use); nothing re-reads the environment on a hot path.
#pragma once
#include <atomic>
#include <mutex>

#include "guest_types.h"

// The value, or null when the variable is unset. An empty value counts as unset in
// every module and both builds (Windows cannot hold one).
const char* env_text(const char* name);
// Set to a non-empty value, whatever it is.
bool env_present(const char* name);
// Unset: `when_unset`; set: on unless the value begins with '0'.
bool env_flag(const char* name, bool when_unset);
// Set to exactly `text`.
bool env_equals(const char* name, const char* text);
// Parsed as an unsigned number in `base` (0: C prefixes); `fallback` when unset or empty.
u64 env_u64(const char* name, u64 fallback, int base);
inline u32 env_u32(const char* name, u32 fallback, int base) {
  return static_cast<u32>(env_u64(name, fallback, base));
}
// Parses the leading number of `text` like strtoull (0 for null); `end` gets the rest.
u64 env_parse_u64(const char* text, int base, const char** end);

// Reads `expr` the first time this call site runs and answers the same value after.
#define ENV_ONCE(expr) ([]() { static const auto env_once_value_ = (expr); return env_once_value_; }())

// A record of switches that its first user resolves, once, under a lock: threads that
// race to the first use wait for it, so no thread reads the record while another writes
// it and a resolver's announcement prints once. Later uses cost one atomic load.
// reset() makes the next use read the environment again (tests).
template <typename T>
struct env_switch_table {
  std::atomic<int> resolved{0};
  std::mutex mutex;
  T value{};

  template <typename Resolve>
  VM_FORCEINLINE const T& get(Resolve resolve) {
    if (VM_UNLIKELY(resolved.load(std::memory_order_acquire) == 0)) resolve_once(resolve);
    return value;
  }
  template <typename Resolve>
  VM_NOINLINE void resolve_once(Resolve resolve) {
    std::lock_guard<std::mutex> guard(mutex);
    if (resolved.load(std::memory_order_relaxed) == 0) {
      value = resolve();
      resolved.store(1, std::memory_order_release);
    }
  }
  void reset() {
    std::lock_guard<std::mutex> guard(mutex);
    resolved.store(0, std::memory_order_release);
  }
};
