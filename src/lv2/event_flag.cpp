// Event flags: 64-bit patterns that threads wait on. Set, clear, get and the waits
// take only the flag's own lock; create and destroy also take the table lock. A flag's
// lock lives for the whole run, and its generation tells a waiter that its flag was
// destroyed (it then answers ECANCELED, as a queue receive does).
#include "host/host.h"
#include "lv2/event_internal.h"

#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "lv2/lv2_time.h"
#include "lv2/ppu_thread.h"
#include "ppu/ppu_diag.h"
#include "ppu/vm.h"

namespace {

constexpr u32 MODE_AND = 0x01;        // every awaited bit (else any of them)
constexpr u32 MODE_CLEAR = 0x10;      // clear the awaited bits once satisfied
constexpr u32 MODE_CLEAR_ALL = 0x20;  // clear the whole pattern once satisfied

// One budget per kind of report, so a busy kind cannot use up another's. event_flags_reset zeroes
// all nine through its own list, so a budget added here has to be added there too.
diag_budget g_wait_reports, g_wait_timeout_reports, g_range_reports, g_missing_reports, g_active_reports;
diag_budget g_shim_reports, g_set_reports, g_force_reports, g_ok_missing_reports;

// Ids are slot index plus one, so 0 is never valid and id - 1 cannot wrap below the table.
bool valid_id(u64 f) { return f >= 1 && f <= EVENT_FLAGS; }

// With pattern 0x6 and bits 0x3 the overlap is 0x2: enough without MODE_AND, not enough with it.
// Zero bits satisfy MODE_AND at once and can never satisfy the other mode.
bool satisfied(u64 pattern, u64 bits, u32 mode) {
  return (mode & MODE_AND) ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// The pattern as it was when the condition held; the clearing modes apply after.
u64 consume(event_flag& f, u64 bits, u32 mode) {
  // The caller holds the flag's lock. Pattern 0x7 with bits 0x3 and MODE_CLEAR returns 0x7 and
  // leaves 0x4; MODE_CLEAR_ALL leaves 0. When both clearing modes are given, MODE_CLEAR wins.
  const u64 old = f.pattern;
  if (mode & MODE_CLEAR) {
    f.pattern &= ~bits;
  } else if (mode & MODE_CLEAR_ALL) {
    f.pattern = 0;
  }
  return old;
}

// Address 0 means the guest does not want the pattern back.
void put64(u32 ea, u64 v) {
  if (ea != 0) be_store64(vm_ptr(ea), v);
}

// The flag of a live id with its lock held, or null (lock not held).
event_flag* lock_live(u64 id) {
  if (!valid_id(id)) return nullptr;
  // Creates the locks if nothing has yet; f.lock is null before that.
  event_init_once();
  event_flag& f = g_event_flags[id - 1];
  if (!f.in_use.load(std::memory_order_acquire)) return nullptr;
  host_mutex_lock(f.lock);
  // Looks again under the lock, because a destroy may have run since the first look. Destroy
  // clears the word with this lock held, so from here the flag stays live until the caller
  // unlocks.
  if (!f.in_use.load(std::memory_order_relaxed)) {
    host_mutex_unlock(f.lock);
    return nullptr;
  }
  return &f;
}

// Runs for a wait on zero bits: copies the four guest bytes at r29 over the four at r29 + 36, raw,
// so byte order does not matter.
VM_NOINLINE void completion_shim(const ppu_context* ctx, u64 id) {
  const u32 src = static_cast<u32>(ctx->gpr[29]);
  // The sum is made in 64 bits so that it cannot wrap: r29 = 0xFFFFFFF0 gives 0x100000018 and is
  // refused, while 0xFFFFFFD8 is the last address that fits.
  if (vm_base == nullptr || static_cast<u64>(src) + 40 > 0x100000000ull) return;
  u8 target[4], cur[4];
  std::memcpy(target, vm_ptr(src), 4);
  std::memcpy(cur, vm_ptr(src + 36), 4);
  std::memcpy(vm_ptr(src + 36), target, 4);
  if (g_shim_reports.take(FLAG_SHIM_REPORTS))
    std::fprintf(stderr,
                 "[evt] SPU-completion shim: flag=%u r29=0x%08X target=%02X%02X%02X%02X cur=%02X%02X%02X%02X -> "
                 "satisfied\n",
                 static_cast<u32>(id), src, target[0], target[1], target[2], target[3], cur[0], cur[1], cur[2], cur[3]);
}

VM_NOINLINE void missing_report(const ppu_context* ctx, u64 id) {
  const u32 r29 = static_cast<u32>(ctx->gpr[29]);
  std::fprintf(stderr, "[evt] flag_wait flag=%u NOT ACTIVE -> ESRCH; r3=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n",
               static_cast<u32>(id), static_cast<u32>(ctx->gpr[3]), r29, static_cast<u32>(ctx->gpr[30]),
               static_cast<u32>(ctx->gpr[31]));
  // r29 may hold anything here, so its memory is dumped only when it is a nonzero address below
  // 0x10000000.
  if (r29 != 0 && r29 < 0x10000000 && vm_base != nullptr) {
    std::fprintf(stderr, "     [r29+0x00..0x30]:");
    for (u32 i = 0; i < 13; i++) std::fprintf(stderr, " %08X", vm_read32(r29 + 4 * i));
    std::fprintf(stderr, "\n");
  }
}

}  // namespace

// Takes no flag lock; event_module_init calls it with the table lock held and no guest thread in
// the tables. The generation moves on instead of returning to zero, so that a number remembered
// earlier does not match again.
void event_flags_reset() {
  for (event_flag& f : g_event_flags) {
    f.in_use.store(0, std::memory_order_relaxed);
    f.pattern = 0;
    f.generation++;
  }
  for (diag_budget* b : {&g_wait_reports, &g_wait_timeout_reports, &g_range_reports, &g_missing_reports,
                         &g_active_reports, &g_shim_reports, &g_set_reports, &g_force_reports, &g_ok_missing_reports})
    b->seen.store(0);
}

// r3 is the address for the id, r4 the attribute (0: none), r5 the first pattern. The attribute is
// read before the locks are taken and the id is stored after they are released, so guest memory is
// not touched under a lock.
i64 event_flag_create(ppu_context* ctx) {
  const u32 out = static_cast<u32>(ctx->gpr[3]);
  const u32 attr = static_cast<u32>(ctx->gpr[4]);
  u32 protocol = 0, type = 0;
  char name[8] = {};
  if (attr != 0) {
    protocol = be_load32(vm_ptr(attr));
    type = be_load32(vm_ptr(attr + 4));
    std::memcpy(name, vm_ptr(attr + 8), sizeof name);
  }
  host_mutex_lock(event_table_lock());
  u32 id = 0;
  for (u32 i = 0; i < EVENT_FLAGS; i++) {
    event_flag& f = g_event_flags[i];
    // A relaxed read is enough: in-use words change only under the table lock, which is held here.
    if (f.in_use.load(std::memory_order_relaxed)) continue;
    // The slot is free, but waiters of the flag that was here before may still be leaving and read
    // its generation under this lock.
    host_mutex_lock(f.lock);
    f.protocol = protocol;
    f.type = type;
    std::memcpy(f.name, name, sizeof name);
    f.pattern = ctx->gpr[5];
    f.generation++;
    // Those earlier waiters see a new generation and do not count themselves out, so the new flag
    // starts from zero.
    f.waiters = 0;
    // Stored after the other fields; the release pairs with the acquire in lock_live.
    f.in_use.store(1, std::memory_order_release);
    host_mutex_unlock(f.lock);
    id = i + 1;
    break;
  }
  host_mutex_unlock(event_table_lock());
  if (id == 0) return lv2_code(CELL_EAGAIN);
  if (out != 0) be_store32(vm_ptr(out), id);
  char shown[9];
  // An eight-character name has no terminator, hence the ninth byte. Unprintable bytes are shown
  // as dots.
  for (u32 i = 0; i < 8; i++) shown[i] = name[i] == 0 ? '\0' : (name[i] >= 0x20 && name[i] < 0x7F ? name[i] : '.');
  shown[8] = '\0';
  std::fprintf(stderr, "[evt] flag_create id=%u name=\"%s\" init=0x%llX type=%u\n", id, shown,
               static_cast<unsigned long long>(ctx->gpr[5]), type);
  return 0;
}

// The result is only the status; the id goes to guest memory at id_addr.
i64 event_flag_create_host(u32 id_addr, u64 pattern) {
  ppu_context c{};
  c.gpr[3] = id_addr;
  c.gpr[4] = 0;
  c.gpr[5] = pattern;
  return event_flag_create(&c);
}

i64 event_flag_destroy(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  if (!valid_id(id)) return lv2_code(CELL_ESRCH);
  host_mutex_lock(event_table_lock());
  event_flag& f = g_event_flags[id - 1];
  host_mutex_lock(f.lock);
  const bool live = f.in_use.load(std::memory_order_relaxed) != 0;
  if (live) {
    f.in_use.store(0, std::memory_order_release);
    // This is what lets the waiters go. The in-use word alone would not do: the slot may be
    // created again before they wake, and they would then wait on a stranger's flag.
    f.generation++;
    host_cond_broadcast(f.cond);  // waiters leave with ECANCELED
  }
  host_mutex_unlock(f.lock);
  host_mutex_unlock(event_table_lock());
  return live ? 0 : lv2_code(CELL_ESRCH);
}

// r3 is the id, r4 the awaited bits, r5 the mode, r6 the address for the pattern (0: none), r7 the
// timeout in microseconds (0: none). Condition, generation and waiter count are all handled under
// the flag's lock, which the sleep gives up and takes back.
i64 event_flag_wait(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  const u64 bits = ctx->gpr[4];
  const u32 mode = static_cast<u32>(ctx->gpr[5]);
  const u32 out = static_cast<u32>(ctx->gpr[6]);
  const u64 t = ctx->gpr[7];
  ppu_thread_mark_blocked(ctx->thread_id);
  event_init_once();
  if (g_wait_reports.take(FLAG_WAIT_REPORTS)) {
    u64 now = 0;
    // The lock is held just to read the pattern for the report, so the value may be out of date
    // when the wait starts; a missing flag shows 0.
    if (event_flag* f = lock_live(id)) {
      now = f->pattern;
      host_mutex_unlock(f->lock);
    }
    std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u pat=0x%llX mode=%u)\n", static_cast<u32>(id),
                 static_cast<unsigned long long>(now), mode);
  }
  if (g_wait_timeout_reports.take(FLAG_WAIT_TIMEOUT_REPORTS))
    std::fprintf(stderr, "[WAIT] event_flag_wait(flag=%u bits=0x%llX timeout=%llu)\n", static_cast<u32>(id),
                 static_cast<unsigned long long>(bits), static_cast<unsigned long long>(t));
  // Answered before the id is checked, so it succeeds for any id and writes nothing to r6.
  if (bits == 0) {
    completion_shim(ctx, id);
    return 0;
  }
  if (!valid_id(id)) {
    if (g_range_reports.take(FLAG_STATE_REPORTS))
      std::fprintf(stderr, "[evt] flag_wait flag=%u OUT-OF-RANGE (max=%d) -> ESRCH\n", static_cast<u32>(id),
                   static_cast<int>(EVENT_FLAGS));
    return lv2_code(CELL_ESRCH);
  }
  const event_switches& sw = event_sw();
  event_flag* fp = lock_live(id);
  if (fp == nullptr) {
    // With the switch on, a missing flag answers as if exactly the awaited bits had been set.
    if (sw.evf_ok_missing) {
      put64(out, bits);
      if (g_ok_missing_reports.take(FLAG_MISSING_REPORTS))
        std::fprintf(stderr, "[evt] PS3_EVF_OK_IF_MISSING: flag=%u -> return CELL_OK (break spin)\n",
                     static_cast<u32>(id));
      return 0;
    }
    if (g_missing_reports.take(FLAG_STATE_REPORTS)) missing_report(ctx, id);
    // A guest that retries on ESRCH in a loop gives other threads a turn this way.
    host_thread_yield();
    return lv2_code(CELL_ESRCH);
  }
  event_flag& f = *fp;
  if (g_active_reports.take(FLAG_STATE_REPORTS))
    std::fprintf(stderr, "[evt] flag_wait flag=%u ACTIVE, pattern=0x%llX awaiting bits=0x%llX -> BLOCK\n",
                 static_cast<u32>(id), static_cast<unsigned long long>(f.pattern),
                 static_cast<unsigned long long>(bits));
  // Remembered under the lock, before the first sleep, so that a later destroy is noticed even
  // when the slot is in use again.
  const u32 generation = f.generation;
  // Adding the awaited bits satisfies either mode, since bits is not zero here. The loops below
  // then end at once and consume still applies the clearing modes.
  if (sw.evf_force && !satisfied(f.pattern, bits, mode)) {
    f.pattern |= bits;
    if (g_force_reports.take(FLAG_FORCE_REPORTS))
      std::fprintf(stderr, "[evt] PS3_EVF_FORCE: force-satisfy flag=%u bits=0x%llX mode=%u\n", static_cast<u32>(id),
                   static_cast<unsigned long long>(bits), mode);
  }
  auto gone = [&] { return f.generation != generation; };
  u32 rc = CELL_OK;
  f.waiters++;
  // Each wake-up tests again: a set wakes all waiters, and one with a clearing mode may have taken
  // the bits first.
  if (t == 0) {
    while (!gone() && !satisfied(f.pattern, bits, mode)) host_cond_wait(f.cond, f.lock, -1);
  } else {
    // One deadline for the whole wait: wake-ups by unrelated sets do not restart it.
    const i64 deadline = time_deadline_us(t < LV2_TIMEOUT_MAX_US ? t : LV2_TIMEOUT_MAX_US);
    const u64 f_hz = host_perf_frequency();
    while (!gone() && !satisfied(f.pattern, bits, mode)) {
      // Tested after the pattern, so a set that came in just before the deadline still counts as
      // success.
      if (time_deadline_reached(deadline)) {
        rc = CELL_ETIMEDOUT;
        break;
      }
      // Host sleeps are in whole milliseconds, too coarse for short timeouts, so these poll. The
      // lock must be dropped for each turn, or no set could get in.
      if (t < EVENT_SHORT_WAIT_US) {
        host_mutex_unlock(f.lock);
        host_thread_yield();
        host_mutex_lock(f.lock);
      } else {
        const u64 left = static_cast<u64>(deadline) - host_perf_counter();
        u64 ms = time_scale(left, 1000, f_hz);
        // Rounds up so that the sleep does not end early. At 10,000,000 ticks a second with 25,000
        // left, 2 ms is 20,000 ticks, less than what is left, so it sleeps 3.
        if (time_scale(ms, f_hz, 1000) < left) ms++;
        // A longer wait is cut to the maximum and goes round the loop again with what is left.
        host_cond_wait(f.cond, f.lock, static_cast<i64>(ms > EVENT_WAIT_MS_MAX ? EVENT_WAIT_MS_MAX : ms));
      }
    }
  }
  if (!gone()) f.waiters--;  // a destroyed flag's count went with it
  // Comes before the result is used: a destroyed flag answers ECANCELED even if the wait also
  // timed out, and its pattern, perhaps a new flag's by now, is neither consumed nor reported.
  if (gone()) {
    host_mutex_unlock(f.lock);
    return lv2_code(CELL_ECANCELED);
  }
  // A timeout reports the pattern as it stands and clears nothing.
  const u64 pattern = rc == CELL_OK ? consume(f, bits, mode) : f.pattern;
  host_mutex_unlock(f.lock);
  put64(out, pattern);
  return rc == CELL_OK ? 0 : lv2_code(rc);
}

// The wait without sleeping. The pattern is written back on EBUSY too, but not on ESRCH.
i64 event_flag_trywait(ppu_context* ctx) {
  const u64 bits = ctx->gpr[4];
  const u32 mode = static_cast<u32>(ctx->gpr[5]);
  event_flag* f = lock_live(static_cast<u32>(ctx->gpr[3]));
  if (f == nullptr) return lv2_code(CELL_ESRCH);
  const bool met = satisfied(f->pattern, bits, mode);
  const u64 pattern = met ? consume(*f, bits, mode) : f->pattern;
  host_mutex_unlock(f->lock);
  put64(static_cast<u32>(ctx->gpr[6]), pattern);
  return met ? 0 : lv2_code(CELL_EBUSY);
}

i64 event_flag_set(ppu_context* ctx) {
  const u64 id = static_cast<u32>(ctx->gpr[3]);
  if (g_set_reports.take(FLAG_SET_REPORTS))
    std::fprintf(stderr, "[evt] flag_set(flag=%u bits=0x%llX)\n", static_cast<u32>(id),
                 static_cast<unsigned long long>(ctx->gpr[4]));
  event_flag* f = lock_live(id);
  if (f == nullptr) return lv2_code(CELL_ESRCH);
  f->pattern |= ctx->gpr[4];
  // Wakes everyone, since the waiters may await different bits in different modes and each must
  // judge for itself. The bits stay set, so a set before the wait is not lost.
  host_cond_broadcast(f->cond);
  host_mutex_unlock(f->lock);
  return 0;
}

i64 event_flag_clear(ppu_context* ctx) {
  event_flag* f = lock_live(static_cast<u32>(ctx->gpr[3]));
  if (f == nullptr) return lv2_code(CELL_ESRCH);
  // r4 holds the bits to keep, not those to clear: pattern 0x7 with r4 = 0x5 leaves 0x5, and 0
  // clears all. Nobody is woken, because removing bits cannot satisfy a wait.
  f->pattern &= ctx->gpr[4];
  host_mutex_unlock(f->lock);
  return 0;
}

i64 event_flag_get(ppu_context* ctx) {
  event_flag* f = lock_live(static_cast<u32>(ctx->gpr[3]));
  if (f == nullptr) return lv2_code(CELL_ESRCH);
  const u64 pattern = f->pattern;
  host_mutex_unlock(f->lock);
  put64(static_cast<u32>(ctx->gpr[4]), pattern);
  return 0;
}

void event_flag_kick_all() {
  event_init_once();
  for (event_flag& f : g_event_flags) {
    if (!f.in_use.load(std::memory_order_acquire)) continue;
    host_mutex_lock(f.lock);
    // Takes one flag lock at a time and no table lock, so a flag may be destroyed between the two
    // looks.
    if (f.in_use.load(std::memory_order_relaxed)) {
      f.pattern = ~0ull;
      host_cond_broadcast(f.cond);
    }
    host_mutex_unlock(f.lock);
  }
}

u32 event_flag_waiter_count(u32 flag_id) {
  event_flag* f = lock_live(flag_id);
  if (f == nullptr) return 0;
  const u32 n = f->waiters;
  host_mutex_unlock(f->lock);
  return n;
}
