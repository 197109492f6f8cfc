// The environment cache of the file calls: 64 slots filled lock-free on first read of
// a name, so that the hot translation paths never walk the environment again.
#include <atomic>
#include <cstring>
#include <string>

#include "fs/fs.h"
#include "fs/fs_internal.h"
#include "host/host.h"

namespace {

struct env_slot {
  std::atomic<u32> state;  // 0 empty, 1 being filled, 2 ready
  u32 hash;
  char name[FS_ENV_NAME_MAX];
  const char* value;  // value_store's text, or null when unset
  std::string value_store;
};
env_slot g_env_slots[FS_ENV_SLOTS];

u32 fnv1a(const char* s) {
  u32 h = 0x811C9DC5u;
  for (; *s; s++) h = (h ^ static_cast<u8>(*s)) * 16777619u;
  return h;
}

}  // namespace

const char* fs_getenv_cached(const char* name) {
  if (name == nullptr) return nullptr;
  const std::size_t len = std::strlen(name);
  if (len >= FS_ENV_NAME_MAX) return host_env_get(name);
  const u32 h = fnv1a(name);
  for (u32 j = 0; j < FS_ENV_SLOTS; j++) {
    env_slot& s = g_env_slots[(h + j) % FS_ENV_SLOTS];
    u32 state = s.state.load(std::memory_order_acquire);
    if (state == 0) {
      u32 expected = 0;
      if (s.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        s.hash = h;
        std::memcpy(s.name, name, len + 1);
        // A copy: a later change of the variable must not free what callers hold.
        const char* v = host_env_get(name);
        s.value_store = v ? v : "";
        s.value = v ? s.value_store.c_str() : nullptr;
        s.state.store(2, std::memory_order_release);
        return s.value;
      }
      state = expected;
    }
    if (state == 1) break;  // another thread is filling it: read directly
    if (s.hash == h && std::strcmp(s.name, name) == 0) return s.value;
  }
  return host_env_get(name);
}

void fs_env_cache_reset() {
  for (env_slot& s : g_env_slots) s.state.store(0, std::memory_order_relaxed);
}
