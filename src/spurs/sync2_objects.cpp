// cellSync2's host side: the recursive lock with its condition wait, and the tables of
// host records keyed by guest object address (see sync2_objects.h).
#include "spurs/sync2_objects.h"

#include <cstring>
#include <mutex>

namespace {

// ---- Tables -------------------------------------------------------------------------------------------
// The kind tags as the guest object's first word holds them: "S2MX", "S2CV", "S2SM", "S2QU".
constexpr u32 k_tags[SYNC2_KINDS] = {0x53324D58, 0x53324356, 0x5332534D, 0x53325155};

// sync2_find reads these fields without g_table_lock while sync2_claim fills them under it, hence
// the atomics.
struct sync2_slot {
  std::atomic<u32> addr{0};   // guest address of the object, 0 while free
  std::atomic<u32> magic{0};  // written into the object; a stale or forged object misses
  std::atomic<void*> record{nullptr};
};

sync2_slot g_slots[SYNC2_KINDS][SYNC2_OBJECTS];
std::mutex g_table_lock;
// Raised before use under g_table_lock, so the first record gets 0x2C1D0001. sync2_reset_for_tests
// does not rewind it, so guest words left from before a reset do not match a new record.
u32 g_next_magic = 0x2C1D0000;

// All or nothing: a refused primitive releases what was already made and gives null. A semaphore
// gets only its guard here; its box stays null.
void* make_record(sync2_kind kind) {
  switch (kind) {
    case sync2_kind::mutex: {
      auto* r = new sync2_mutex{};
      if (sync2_lock_create(&r->lock)) return r;
      delete r;
      return nullptr;
    }
    case sync2_kind::cond: {
      auto* r = new sync2_cond{};
      r->cv = host_cond_create();
      if (r->cv != nullptr) return r;
      delete r;
      return nullptr;
    }
    case sync2_kind::sema: {
      auto* r = new sync2_sema{};
      r->guard = host_mutex_create();
      if (r->guard != nullptr) return r;
      delete r;
      return nullptr;
    }
    case sync2_kind::queue: {
      auto* r = new sync2_queue{};
      r->not_full = host_cond_create();
      r->not_empty = host_cond_create();
      // The lock comes last because a failed sync2_lock_create has already destroyed its own
      // parts, which leaves only the two conditions to release below.
      if (r->not_full != nullptr && r->not_empty != nullptr && sync2_lock_create(&r->lock)) return r;
      host_cond_destroy(r->not_full);
      host_cond_destroy(r->not_empty);
      delete r;
      return nullptr;
    }
  }
  return nullptr;
}

void lock_destroy(sync2_lock* l) {
  host_cond_destroy(l->freed);
  host_mutex_destroy(l->m);
}

void free_record(sync2_kind kind, void* record) {
  if (record == nullptr) return;
  switch (kind) {
    case sync2_kind::mutex:
      lock_destroy(&static_cast<sync2_mutex*>(record)->lock);
      delete static_cast<sync2_mutex*>(record);
      break;
    case sync2_kind::cond:
      host_cond_destroy(static_cast<sync2_cond*>(record)->cv);
      delete static_cast<sync2_cond*>(record);
      break;
    case sync2_kind::sema: {
      auto* r = static_cast<sync2_sema*>(record);
      // The host semaphore goes first, since the only pointer to it used here lies in the box.
      if (r->box != nullptr) host_sema_destroy(r->box->sema);
      delete r->box;
      host_mutex_destroy(r->guard);
      delete r;
      break;
    }
    case sync2_kind::queue: {
      auto* r = static_cast<sync2_queue*>(record);
      lock_destroy(&r->lock);
      host_cond_destroy(r->not_full);
      host_cond_destroy(r->not_empty);
      delete r;
      break;
    }
  }
}

// Does no range check, so the 12 bytes at object must lie inside the guest space. A cond in slot 5
// gets 0x53324356, 5 and its magic.
void write_guest(sync2_kind kind, u32 object, u32 index, u32 magic) {
  const u32 words[3] = {k_tags[static_cast<u32>(kind)], index, magic};
  std::memcpy(vm_base + object, words, sizeof words);
}

}  // namespace

bool sync2_lock_create(sync2_lock* l) {
  l->m = host_mutex_create();
  l->freed = host_cond_create();
  l->owner = 0;
  l->depth = 0;
  if (l->m != nullptr && l->freed != nullptr) return true;
  host_cond_destroy(l->freed);
  host_mutex_destroy(l->m);
  return false;
}

// The host mutex is held only while the fields change; the hold itself is owner and depth.
// Entering twice gives depth 2 and takes two leaves to free.
void sync2_lock_enter(sync2_lock* l) {
  const u64 me = host_thread_id();
  host_mutex_lock(l->m);
  while (l->owner != 0 && l->owner != me) host_cond_wait(l->freed, l->m, -1);
  l->owner = me;
  l->depth++;
  host_mutex_unlock(l->m);
}

bool sync2_lock_try_enter(sync2_lock* l) {
  const u64 me = host_thread_id();
  host_mutex_lock(l->m);
  const bool ok = l->owner == 0 || l->owner == me;
  if (ok) {
    l->owner = me;
    l->depth++;
  }
  host_mutex_unlock(l->m);
  return ok;
}

bool sync2_lock_leave(sync2_lock* l) {
  const u64 me = host_thread_id();
  host_mutex_lock(l->m);
  const bool held = l->owner == me;
  // Testing held first keeps a stranger's call from lowering depth. From depth 2 the first leave
  // only counts down to 1; the second clears owner and wakes a waiter.
  if (held && --l->depth == 0) {
    l->owner = 0;
    host_cond_signal(l->freed);
  }
  host_mutex_unlock(l->m);
  return held;
}

sync2_wait_result sync2_lock_wait(sync2_lock* l, host_cond* cv, i64 timeout_ms) {
  const u64 me = host_thread_id();
  host_mutex_lock(l->m);
  if (l->owner != me) {
    host_mutex_unlock(l->m);
    return sync2_wait_result::not_held;
  }
  // Kept across the sleep: a holder at depth 3 frees the lock in one step and returns with depth
  // 3.
  const u32 depth = l->depth;
  l->owner = 0;
  l->depth = 0;
  host_cond_signal(l->freed);
  // l->m stays held from the release above until this wait gives it up, so a thread that must
  // enter the lock before signalling cv cannot signal too early. The time-out bounds this sleep
  // only; retaking the lock afterwards waits without limit.
  const bool woken = host_cond_wait(cv, l->m, timeout_ms);
  while (l->owner != 0) host_cond_wait(l->freed, l->m, -1);
  l->owner = me;
  l->depth = depth;
  host_mutex_unlock(l->m);
  return woken ? sync2_wait_result::woken : sync2_wait_result::timed_out;
}

void* sync2_find(sync2_kind kind, u32 object) {
  u32 words[3];
  // Works on a copy, so the index that is checked is the index that is used even if the guest
  // rewrites its words meanwhile.
  std::memcpy(words, vm_base + object, sizeof words);
  if (words[0] != k_tags[static_cast<u32>(kind)] || words[1] >= SYNC2_OBJECTS) return nullptr;
  sync2_slot& s = g_slots[static_cast<u32>(kind)][words[1]];
  // The address test makes an object copied elsewhere in guest memory miss, although its tag,
  // index and magic are intact.
  if (s.addr.load(std::memory_order_acquire) != object || s.magic.load(std::memory_order_acquire) != words[2]) {
    return nullptr;
  }
  return s.record.load(std::memory_order_acquire);
}

// The table lock is held throughout, so two racing inits of one address share a record. The
// address must not be 0, which marks a free slot. On null neither *fresh nor the guest words are
// written.
void* sync2_claim(sync2_kind kind, u32 object, bool* fresh) {
  std::lock_guard<std::mutex> guard(g_table_lock);
  sync2_slot* table = g_slots[static_cast<u32>(kind)];
  sync2_slot* free_slot = nullptr;
  for (u32 i = 0; i < SYNC2_OBJECTS; i++) {
    sync2_slot& s = table[i];
    if (s.addr.load() == object) {
      *fresh = false;
      // Writing the slot's existing index and magic again makes an object findable whose words the
      // guest had overwritten.
      write_guest(kind, object, i, s.magic.load());
      return s.record.load();
    }
    if (free_slot == nullptr && s.addr.load() == 0) free_slot = &s;
  }
  if (free_slot == nullptr) return nullptr;
  void* record = make_record(kind);
  if (record == nullptr) return nullptr;
  const u32 magic = ++g_next_magic;
  // The address is stored last, with release: sync2_find loads it first, with acquire, so a
  // matching address guarantees that record and magic are visible.
  free_slot->record.store(record, std::memory_order_release);
  free_slot->magic.store(magic, std::memory_order_release);
  free_slot->addr.store(object, std::memory_order_release);
  *fresh = true;
  write_guest(kind, object, static_cast<u32>(free_slot - table), magic);
  return record;
}

void sync2_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_table_lock);
  for (u32 k = 0; k < SYNC2_KINDS; k++) {
    for (sync2_slot& s : g_slots[k]) {
      // Slots that were never claimed pass null, which free_record ignores.
      free_record(static_cast<sync2_kind>(k), s.record.exchange(nullptr));
      s.addr.store(0);
      s.magic.store(0);
    }
  }
}
