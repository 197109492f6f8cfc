// The SPU workload registry, the fingerprint and its cache, the miss report and the
// cached environment lookup (see spu_workload.h).
#include "spu/spu_workload.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/host.h"

namespace {

// Entries [0, g_count) are in use. The array never moves, so a pointer from spu_workload_at stays
// valid for the whole process, though a repeated registration can change what it points to.
spu_workload_entry g_registry[SPU_WORKLOAD_MAX];
u32 g_count = 0;  // written only by start-up registration, before the game's threads

// One remembered hash. A null data pointer marks an empty slot, which is why the lookup also tests
// for it.
struct fp_cache_entry {
  const void* data;
  u64 length;
  u64 key;
  u64 fingerprint;
};
std::mutex g_fp_lock;
fp_cache_entry g_fp_cache[SPU_FP_CACHE_SLOTS];
// Counts insertions; taken modulo the slot count, it makes the newest entry replace the oldest.
u32 g_fp_next = 0;

// A spin flag over the miss table and its count: 1 while a thread holds it.
std::atomic<u32> g_miss_flag{0};
u64 g_miss_table[SPU_MISS_TABLE_MAX];
u32 g_miss_count = 0;

// hash, name and value may be read only after an acquire load has seen state 2. From then on they
// stay unchanged until the test reset.
struct env_slot {
  std::atomic<i32> state;  // 0 empty, 1 being filled, 2 ready
  u32 hash;
  char name[SPU_ENV_NAME_MAX];
  const char* value;
};
env_slot g_env[SPU_ENV_CACHE_SLOTS];

// The host's text is valid only until the variable is set again: the cache keeps a copy
// of its own for the life of the process.
const char* keep_copy(const char* v) {
  // An unset variable is cached as null too, so setting it after the first lookup has no effect on
  // cached readers.
  if (v == nullptr) return nullptr;
  const size_t n = std::strlen(v) + 1;
  char* copy = new char[n];
  std::memcpy(copy, v, n);
  return copy;
}

// The FNV-1a step: exclusive-or first, then multiply, wrapping at 64 bits. With n = 0 the key
// comes back unchanged and p is not read.
u64 fold_bytes(u64 key, const u8* p, u64 n) {
  for (u64 i = 0; i < n; i++) key = (key ^ p[i]) * SPU_FP_PRIME;
  return key;
}

}  // namespace

u64 spu_image_fingerprint(const void* bytes, u64 length) {
  return fold_bytes(SPU_FP_BASIS, static_cast<const u8*>(bytes), bytes ? length : 0);
}

// Four lanes over whole 32-byte blocks, then the tail byte by byte: a cheap key that
// still changes with any changed word.
u64 spu_image_quick_key(const void* bytes, u64 length) {
  const u8* p = static_cast<const u8*>(bytes);
  // Too short for a whole block. The length is part of the starting value, so runs of zero bytes
  // with different lengths start from different keys.
  if (length < 32) return fold_bytes(length ^ 0xAF4D1B3F837D0A46ull, p, length);
  // Four independent chains in registers, so the multiplies overlap.
  u64 l0 = 0x9E3779B97F4A7C15ull, l1 = 0xC2B2AE3D27D4EB4Full, l2 = 0x165667B19E3779F9ull, l3 = 0x27D4EB2F165667C5ull;
  auto step = [](u64 lane, const u8* at) {
    u64 word;
    // memcpy allows any alignment. The word is in host byte order, so the key is meant for
    // comparison within this process and not for storing.
    std::memcpy(&word, at, 8);
    lane = (lane ^ word) * SPU_FP_PRIME;
    // A multiplication carries changes only towards higher bits; the shift brings them back down,
    // so that the next step spreads them again.
    return lane ^ (lane >> 29);
  };
  // A length of 100 gives 3 blocks, and the tail is the 4 bytes from offset 96.
  const u64 blocks = length / 32;
  for (u64 b = 0; b < blocks; b++) {
    const u8* at = p + b * 32;
    l0 = step(l0, at);
    l1 = step(l1, at + 8);
    l2 = step(l2, at + 16);
    l3 = step(l3, at + 24);
  }
  // Multiplication binds tighter than exclusive-or. The different factors make the lanes' order
  // count: with a plain exclusive-or, swapping two lane values would give the same key.
  u64 key = l0 ^ length ^ 3 * l1 ^ 5 * l2 ^ 7 * l3;
  return fold_bytes(key, p + blocks * 32, length - blocks * 32);
}

u64 spu_image_fingerprint_cached(const void* bytes, u64 length) {
  // The quick key reads all the bytes on every call, so what a hit saves is the slower
  // byte-by-byte hash. Pointer and length alone would miss new contents at the same address.
  const u64 key = spu_image_quick_key(bytes, length);
  {
    std::lock_guard<std::mutex> guard(g_fp_lock);
    for (const fp_cache_entry& e : g_fp_cache)
      if (e.data == bytes && e.length == length && e.key == key && e.data != nullptr) return e.fingerprint;
  }
  const u64 fp = spu_image_fingerprint(bytes, length);  // never under the lock
  std::lock_guard<std::mutex> guard(g_fp_lock);
  // Two threads that miss on the same image each store an entry; both hold the same fingerprint,
  // so either may answer later lookups.
  g_fp_cache[g_fp_next++ % SPU_FP_CACHE_SLOTS] = {bytes, length, key, fp};
  return fp;
}

// A known fingerprint is overwritten in place and keeps its index, so the last registration wins.
// The name pointer is stored without a copy and must outlive the registry. There is no lock:
// registration has to end before other threads look programs up.
void spu_workload_register(u64 fingerprint, spu_fn entry, i32 image, const char* name) {
  if (entry == nullptr) return;
  for (u32 i = 0; i < g_count; i++) {
    if (g_registry[i].fingerprint != fingerprint) continue;
    g_registry[i].entry = entry;
    g_registry[i].image_id = image;
    g_registry[i].name = name;
    return;
  }
  if (g_count >= SPU_WORKLOAD_MAX) {
    std::fprintf(stderr, "[spu_workload] registry full (%u); dropping '%s'\n", SPU_WORKLOAD_MAX, name ? name : "?");
    return;
  }
  g_registry[g_count++] = {fingerprint, entry, image, name, 0, 0, 0};
}

spu_fn spu_workload_lookup(u64 fingerprint, i32* image_id) {
  for (u32 i = 0; i < g_count; i++) {
    if (g_registry[i].fingerprint != fingerprint) continue;
    if (image_id) *image_id = g_registry[i].image_id;
    return g_registry[i].entry;
  }
  if (image_id) *image_id = 0;
  return nullptr;
}

// Finds an image whose bytes inside a window may vary. A miss sets image_id to 0 but leaves
// fingerprint unwritten.
spu_fn spu_workload_lookup_masked(const void* bytes, u64 length, u64* fingerprint, i32* image_id) {
  if (image_id) *image_id = 0;
  const u8* p = static_cast<const u8*>(bytes);
  for (u32 i = 0; i < g_count; i++) {
    const spu_workload_entry& e = g_registry[i];
    if (e.window_length == 0 || e.image_length != length) continue;
    u64 h = SPU_FP_BASIS;
    if (length != 0 && p == nullptr) continue;
    // The sum is made in 64 bits so that it cannot wrap: a start of 0xFFFFFFF0 with length 0x20
    // ends at 0x100000010.
    const u64 lo = e.window_start, hi = static_cast<u64>(e.window_start) + e.window_length;
    // A byte inside the window skips the exclusive-or but still multiplies, so it counts as a zero
    // byte. With start 4 and length 8, bytes 4 to 11 have no influence on the hash.
    for (u64 k = 0; k < length; k++) h = ((k >= lo && k < hi) ? h : (h ^ p[k])) * SPU_FP_PRIME;
    if (h != e.fingerprint) continue;
    if (fingerprint) *fingerprint = h;
    if (image_id) *image_id = e.image_id;
    return e.entry;
  }
  return nullptr;
}

u32 spu_workload_count() { return g_count; }
const spu_workload_entry* spu_workload_at(u32 index) { return index < g_count ? &g_registry[index] : nullptr; }

void spu_workload_report_miss(const char* kind, u64 fingerprint, u32 size, u32 owner) {
  while (g_miss_flag.exchange(1, std::memory_order_acquire) != 0) host_thread_yield();
  bool fresh = true;
  for (u32 i = 0; i < g_miss_count && i < SPU_MISS_TABLE_MAX; i++)
    if (g_miss_table[i] == fingerprint) fresh = false;
  if (fresh && g_miss_count < SPU_MISS_TABLE_MAX) g_miss_table[g_miss_count++] = fingerprint;
  // The flag is given back before the environment lookup and the output, so other reporters do not
  // spin while this one prints.
  g_miss_flag.store(0, std::memory_order_release);
  const char* fatal_text = spu_getenv_cached("SPU_MISS_FATAL");
  const bool fatal = fatal_text != nullptr && fatal_text[0] == '1';
  // With SPU_MISS_FATAL=1 a repeated miss goes on as well, to the message and the abort.
  if (!fresh && !fatal) return;
  std::fprintf(stderr,
               "[spu_workload] ERROR: %s dispatch of an SPU program with no lifted image (fp=0x%016llX size=%u "
               "owner=0x%08X) -- the program is DROPPED and will never run; anything waiting on it stalls. Lift and "
               "register this image (build_spu_workloads --input). Reported once per program; SPU_MISS_FATAL=1 "
               "aborts.\n",
               kind ? kind : "?", static_cast<unsigned long long>(fingerprint), size, owner);
  std::fflush(stderr);
  if (fatal) std::abort();
}

// Slots probed from the name's FNV-1a 32 hash; a slot is claimed by compare-exchange, so
// a reader that meets one being filled asks the environment itself.
const char* spu_getenv_cached(const char* name) {
  if (name == nullptr) return nullptr;
  u32 hash = 0x811C9DC5u;
  size_t len = 0;
  for (; name[len] != 0; len++) hash = (hash ^ static_cast<u8>(name[len])) * 16777619u;
  // The name and its terminator must fit the slot; a longer name asks the environment on every
  // call.
  if (len >= SPU_ENV_NAME_MAX) return host_env_get(name);
  for (u32 j = 0; j < SPU_ENV_CACHE_SLOTS; j++) {
    // The mask replaces a modulo and needs a power-of-two slot count. With 64 slots, a probe that
    // starts at slot 63 goes on at slot 0.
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
      // The failed exchange has put the state it found, 1 or 2, into expected, so the slot is
      // judged by that without another load.
      state = expected;
    }
    if (state == 1) return host_env_get(name);
    if (s.hash == hash && std::strcmp(s.name, name) == 0) return s.value;
  }
  // Every slot belongs to another name, so this one stays uncached.
  return host_env_get(name);
}

void spu_workload_reset_for_tests() {
  g_count = 0;
  std::memset(g_registry, 0, sizeof g_registry);
  {
    std::lock_guard<std::mutex> guard(g_fp_lock);
    std::memset(g_fp_cache, 0, sizeof g_fp_cache);
    g_fp_next = 0;
  }
  // The count alone empties the miss table, as entries past it are not read.
  g_miss_count = 0;
  for (env_slot& s : g_env) {
    // This frees the copies, so pointers returned earlier by spu_getenv_cached become invalid; no
    // other thread may be using the cache.
    if (s.state.load() == 2) delete[] s.value;
    s.value = nullptr;
    s.state.store(0);
  }
}
