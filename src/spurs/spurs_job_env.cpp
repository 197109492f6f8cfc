// The job runner's cached environment lookup: the same rules as the SPU runtime's
// (64 slots probed from the name's FNV-1a 32 hash, a slot claimed by compare-exchange,
// names of SPU_ENV_NAME_MAX characters or more never cached), in a table of its own so
// the switches of the job path do not take the runtime's slots.
#include <atomic>
#include <cstring>

#include "host/host.h"
#include "spu/spu_limits.h"
#include "spurs/spurs_job_run.h"

namespace {

struct env_slot {
  std::atomic<i32> state;  // 0 empty, 1 being filled, 2 ready
  u32 hash;
  char name[SPU_ENV_NAME_MAX];
  char* value;  // a copy of the text (the host's is valid only until the variable changes)
};
env_slot g_env[SPU_ENV_CACHE_SLOTS];

char* keep_copy(const char* v) {
  if (v == nullptr) return nullptr;
  const size_t n = std::strlen(v) + 1;
  char* copy = new char[n];
  std::memcpy(copy, v, n);
  return copy;
}

u32 name_hash(const char* name, size_t* len) {
  u32 hash = 0x811C9DC5u;
  size_t n = 0;
  for (; name[n] != 0; n++) hash = (hash ^ static_cast<u8>(name[n])) * 16777619u;
  *len = n;
  return hash;
}

}  // namespace

const char* spurs_job_getenv_cached(const char* name) {
  if (name == nullptr) return nullptr;
  size_t len = 0;
  const u32 hash = name_hash(name, &len);
  if (len >= SPU_ENV_NAME_MAX) return host_env_get(name);
  for (u32 j = 0; j < SPU_ENV_CACHE_SLOTS; j++) {
    env_slot& s = g_env[(hash + j) & (SPU_ENV_CACHE_SLOTS - 1)];
    i32 state = s.state.load(std::memory_order_acquire);
    if (state == 0) {
      i32 expected = 0;
      if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        s.hash = hash;
        std::memcpy(s.name, name, len + 1);
        s.value = keep_copy(host_env_get(name));
        s.state.store(2, std::memory_order_release);
        return s.value;
      }
      state = expected;
    }
    if (state == 1) return host_env_get(name);  // being filled by another thread
    if (s.hash == hash && std::strcmp(s.name, name) == 0) return s.value;
  }
  return host_env_get(name);  // every slot holds another name
}

bool spurs_job_env_is_cached(const char* name) {
  if (name == nullptr) return false;
  size_t len = 0;
  const u32 hash = name_hash(name, &len);
  for (const env_slot& s : g_env)
    if (s.state.load(std::memory_order_acquire) == 2 && s.hash == hash && std::strcmp(s.name, name) == 0) return true;
  return false;
}

void spurs_job_env_reset_for_tests() {
  for (env_slot& s : g_env) {
    delete[] s.value;
    s.value = nullptr;
    s.hash = 0;
    s.name[0] = 0;
    s.state.store(0, std::memory_order_release);
  }
}
