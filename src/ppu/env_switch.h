// Environment switches: small parsers over the process environment. Every user reads
// a switch once and keeps the answer (a function-local static through ENV_ONCE, or a
// table of switches resolved on first use); nothing re-reads the environment on a hot path.
#pragma once
#include "guest_types.h"

// The value, or null when the variable is unset.
const char* env_text(const char* name);
// Present in the environment, whatever the value (also an empty one).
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
