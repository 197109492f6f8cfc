// SPU thread groups and threads: the tables and their system calls (see spu_group.h).
// One lock guards allocation, release and id assignment of both tables, so two PPU
// threads never take one slot or one id; runs are waited for outside it.
#include "spu/spu_group.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "guest_endian.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "ppu/syscall.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_context_init.h"
#include "spu/spu_group_internal.h"
#include "spu/spu_image.h"
#include "spu/spu_interp.h"
#include "spu/spu_registry.h"
#include "spu/spu_workload.h"

// A group refers to its threads by index into spu_thread_table, and a thread refers back by group
// id. Create claims a group slot, initialise files a thread under its SPU number, start picks a
// way to run each one, join collects the exit statuses and destroy frees the slots for reuse.
spu_group_slot spu_group_table[SPU_GROUP_MAX];
spu_thread_slot spu_thread_table[SPU_THREAD_MAX];
std::atomic<u32> spu_last_thread_args{0};
spu_group_hooks g_spu_group_hooks = {spu_interp_thread_main, nullptr};

namespace {

std::mutex g_tables_lock;
// Both counters only go up, so the id of a destroyed group or thread finds nothing even after its
// slot has a new owner. The reset for tests puts them back at their bases.
u32 g_next_group = SPU_GROUP_ID_BASE;
u32 g_next_thread = SPU_THREAD_ID_BASE;
std::atomic<u32> g_instdumps{0};
std::atomic<u32> g_guard_arms{0};
std::atomic<u32> g_spurs_kernel_registered{0};

env_switch_table<spu_group_switches> g_switches;

u32 arg32(const ppu_context* ctx, int r) { return static_cast<u32>(ctx->gpr[r]); }
void out32(u32 ea, u32 value) {
  if (ea != 0) vm_store32_hle(ea, value);
}
u32 guest32(u32 ea) { return vm_base ? be_load32(vm_ptr(ea)) : 0; }
u64 guest64(u32 ea) { return vm_base ? be_load64(vm_ptr(ea)) : 0; }

// Copies four big-endian doublewords at address, +8, +16 and +24. The copy is taken at the call,
// so later guest writes to the block do not reach t->args until the next set_argument; address 0
// gives four zeros.
void read_args(spu_thread_slot* t, u32 address) {
  t->args_address = address;
  for (u32 i = 0; i < 4; i++) t->args[i] = address ? guest64(address + 8 * i) : 0;
}

// n must be below SPU_GROUP_THREADS. The index is checked against the table before use because an
// empty entry holds SPU_THREAD_NONE, and in_use because a slot may have been freed; callers skip a
// null.
spu_thread_slot* listed(const spu_group_slot* g, u32 n) {
  const u32 s = g->thread_slot[n];
  if (s >= SPU_THREAD_MAX || spu_thread_table[s].in_use == 0) return nullptr;
  return &spu_thread_table[s];
}

// Bounds the walks over thread_slot below, whatever thread_count holds.
u32 listed_count(const spu_group_slot* g) { return g->thread_count < SPU_GROUP_THREADS ? g->thread_count : SPU_GROUP_THREADS; }

// A stand-by that keeps a SPURS kernel thread "running" while the SPURS side does the work.
i32 spurs_kernel_standby(u32 thread_id, u32 args_address, u32, u64) {
  std::printf("[HLE-SPURS] kernel SPU tid=0x%X ctx=0x%08X running\n", thread_id, args_address);
  // 1200 sleeps of 50 ms make 60 seconds, after which the thread ends with exit status 0.
  for (int i = 0; i < 1200; i++) host_sleep_ms(50);
  return 0;
}

// QOPH_INSTDUMP: 0x140 bytes of the two SPURS instances the game keeps at fixed places.
void instdump(u32 group) {
  for (u32 base : {0x40009D00u, 0x40009F00u}) {
    if (vm_bound != 0 && base + 0x140 > vm_bound) {
      std::printf("[INSTDUMP] group_start id=0x%X CellSpurs@0x%08X is past the mapped guest range (0x%08X), not read\n",
                  group, base, vm_bound);
      continue;
    }
    std::printf("[INSTDUMP] group_start id=0x%X CellSpurs@0x%08X (0x140 bytes):\n", group, base);
    for (u32 off = 0; off < 0x140; off += 32) {
      std::printf("  +0x%03X:", off);
      for (u32 w = 0; w < 32; w += 4) std::printf(" %08X", guest32(base + off + w));
      std::printf("\n");
    }
  }
}

}  // namespace

const spu_group_switches& spu_group_switches_get() {
  return g_switches.get([] {
    spu_group_switches s{};
    s.host_stack_big = env_present("SPU_HOST_STACK_BIG");
    s.interp = env_present("RD_SPU_INTERP");
    s.interp_async = env_present("RD_SPU_INTERP_ASYNC");
    s.spurs_kernel = env_present("QOPH_SPURSKERNEL");
    s.done_event = env_present("RD_SPU_DONE_EVENT");
    s.keep_group = env_present("QOPH_KEEPGROUP");
    s.ctx_log = env_present("SPU_CTX_LOG");
    s.taskset_trace = env_present("SPURS_TASKSET_TRACE");
    s.worker_trace = env_present("SPU_WORKER_TRACE");
    s.img_dump = env_present("SPU_IMG_DUMP");
    s.spu_ready = env_present("QOPH_SPUREADY");
    s.instdump = env_present("QOPH_INSTDUMP");
    s.guard_inst = env_present("QOPH_GUARD_INST");
    return s;
  });
}

// Takes no lock itself: sys_spu_thread_initialize calls it with g_tables_lock held, and locking
// that std::mutex again on the same thread would be undefined. in_use is tested first because a
// freed slot can still hold its old id.
spu_group_slot* spu_group_find(u32 id) {
  for (spu_group_slot& g : spu_group_table)
    if (g.in_use && g.id == id) return &g;
  return nullptr;
}

spu_thread_slot* spu_thread_find(u32 id) {
  for (spu_thread_slot& t : spu_thread_table)
    if (t.in_use && t.id == id) return &t;
  return nullptr;
}

const char* spu_group_name_of(u32 group_id) {
  const spu_group_slot* g = spu_group_find(group_id);
  return g && g->name[0] ? g->name : "group";
}

i64 sys_spu_thread_group_create(ppu_context* ctx) {
  const u32 id_out = arg32(ctx, 3), num = arg32(ctx, 4), attr = arg32(ctx, 6);
  const i32 prio = static_cast<i32>(arg32(ctx, 5));
  std::printf("[SPU] thread_group_create(num=%u prio=%d)\n", num, prio);
  spu_group_slot* g = nullptr;
  u32 id = 0;
  {
    std::lock_guard<std::mutex> guard(g_tables_lock);
    for (spu_group_slot& s : spu_group_table)
      if (!s.in_use) {
        g = &s;
        break;
      }
    if (g == nullptr) {
      std::printf("[SPU] group_create: out of groups\n");
      return lv2_code(CELL_EAGAIN);
    }
    // Clears from name to the end of the slot; the fields before name are set one by one below. A
    // field added ahead of name in spu_group_slot must therefore get its own assignment here.
    std::memset(g->name, 0, sizeof(spu_group_slot) - offsetof(spu_group_slot, name));
    g->in_use = 1;
    g->id = id = g_next_group++;
    g->state = 0;
    // 0 is a valid thread-table index, so empty entries need the separate marker.
    for (u32& s : g->thread_slot) s = SPU_THREAD_NONE;
    g->cause = 2;
    g->thread_count = num < SPU_GROUP_THREADS ? num : SPU_GROUP_THREADS;
  }
  u32 type = 0;
  // The attribute block holds the name length at +0, the name address at +4 and the type at +8.
  // The length only tells whether there is a name; the size of g->name bounds the copy.
  if (attr != 0 && vm_base != nullptr) {
    const u32 name_len = guest32(attr), name_ea = guest32(attr + 4);
    type = guest32(attr + 8);
    if (name_len != 0 && name_ea != 0) vm_read_cstring(name_ea, g->name, sizeof g->name);
  }
  out32(id_out, id);
  std::printf("[SPU] group_create -> id=0x%X num=%u prio=%d type=0x%X name=%.31s\n", id, g->thread_count, prio, type,
              g->name);
  return 0;
}

i64 sys_spu_thread_initialize(ppu_context* ctx) {
  const u32 id_out = arg32(ctx, 3), group_id = arg32(ctx, 4), index = arg32(ctx, 5);
  const u32 image = arg32(ctx, 6), args = arg32(ctx, 8);
  const spu_group_switches& sw = spu_group_switches_get();
  spu_thread_slot* t = nullptr;
  u32 id = 0;
  {
    // Lookup, slot search and claim share one hold of the lock, so a destroy cannot free the group
    // in between and no other call can take the same slot.
    std::lock_guard<std::mutex> guard(g_tables_lock);
    spu_group_slot* g = spu_group_find(group_id);
    if (g == nullptr) {
      std::printf("[SPU] thread_init: group 0x%X not found\n", group_id);
      return lv2_code(CELL_ESRCH);
    }
    for (spu_thread_slot& s : spu_thread_table)
      if (!s.in_use) {
        t = &s;
        break;
      }
    if (t == nullptr) return lv2_code(CELL_EAGAIN);
    // Clear every field after index; the context, LS and event of an earlier thread in
    // this slot were freed when its group was destroyed.
    t->exit_status = 0;
    t->entry = t->args_address = t->reserved = 0;
    std::memset(t->args, 0, sizeof t->args);
    t->image = 0;
    t->context = nullptr;
    t->spu_cfg = 0;
    t->thread = nullptr;
    t->done_event = nullptr;
    t->running.store(0);
    t->handler = nullptr;
    t->handler_arg = 0;
    t->published_context.store(nullptr);
    t->pending_mb = 0;
    t->private_ls = nullptr;
    t->first_queue = t->first_port = 0;
    std::memset(t->ports, 0, sizeof t->ports);
    t->port_count = 0;
    t->in_use = 1;
    t->id = id = g_next_thread++;
    t->group = group_id;
    t->index = index;
    // The entry is the word at +4 of the image record, where write_record in spu_image.cpp puts
    // it. It stays 0 without an image.
    t->entry = image != 0 && vm_base != nullptr ? guest32(image + 4) : 0;
    t->image = image;
    // The pointer difference is the table index. Walks stop at thread_count, so in a group of 2 a
    // thread filed at index 5 is stored but neither started nor joined.
    if (index < SPU_GROUP_THREADS) g->thread_slot[index] = static_cast<u32>(t - spu_thread_table);
  }
  if (args != 0) spu_last_thread_args.store(args, std::memory_order_relaxed);
  read_args(t, args);
  // With this switch on, an entry of 0 or 0x818 is swapped for the id under which the stand-by is
  // registered, so that a lookup by entry finds that handler.
  if (sw.spurs_kernel && (t->entry == 0 || t->entry == 0x818)) {
    t->entry = SPURS_KERNEL_ENTRY_ID;
    if (g_spurs_kernel_registered.exchange(1) == 0)
      spu_hle_program_register(SPURS_KERNEL_ENTRY_ID, spurs_kernel_standby, 0);
  }
  if (sw.img_dump && index == 0 && image != 0 && vm_base != nullptr) {
    const u32 segs = guest32(image + 8), n = guest32(image + 12);
    std::printf("[SPUIMG] img=0x%08X type=0x%X entry=0x%X segs=0x%08X nsegs=%u\n", image, guest32(image),
                guest32(image + 4), segs, n);
    for (u32 i = 0; i < n && i < 8 && segs != 0; i++) {
      const u32 e = segs + 24 * i;
      std::printf("[SPUIMG]  seg%u type=0x%X ls=0x%X size=0x%X src=0x%08X%08X\n", i, guest32(e), guest32(e + 4),
                  guest32(e + 8), guest32(e + 16), guest32(e + 20));
    }
  }
  if (sw.spu_ready && image != 0 && vm_base != nullptr) {
    const u32 was = guest32(image + 0x38);
    vm_store32_hle(image + 0x38, id);
    std::printf("[SPUREADY] wrote tid=0x%X to img+0x38=0x%08X (was 0x%08X)\n", id, image + 0x38, was);
  }
  out32(id_out, id);
  std::printf("[SPU] thread_init group=0x%X index=%u img=0x%08X args=0x%08X -> tid=0x%X entry=0x%08X\n", group_id, index,
              image, args, id, t->entry);
  return 0;
}

i64 sys_spu_thread_group_start(ppu_context* ctx) {
  const u32 group_id = arg32(ctx, 3);
  const spu_group_switches& sw = spu_group_switches_get();
  spu_group_slot* g = spu_group_find(group_id);
  if (g == nullptr) return lv2_code(CELL_ESRCH);
  const u32 n = listed_count(g);
  for (u32 i = 0; i < n; i++) {
    spu_thread_slot* t = listed(g, i);
    // Only a running thread that owns a context refuses the start. The whole group is checked
    // before anything changes, so a refused start leaves state, cause and threads as they were.
    if (t && t->running.load(std::memory_order_acquire) && t->context) {
      std::printf("[SPU] group_start id=0x%X: thread 0x%X still running -> CELL_ESTAT\n", group_id, t->id);
      return lv2_code(0x8001000F);
    }
  }
  if (sw.instdump && g_instdumps.fetch_add(1) < 4) instdump(group_id);
  if (sw.guard_inst && g_guard_arms.fetch_add(1) < 4 && g_ppu_entry_hooks.guard_arm) g_ppu_entry_hooks.guard_arm(0x40009D00);
  // Set before the loop, as a thread may run to its end inside spu_thread_start_one. Clearing
  // cause also matters on a restart: a 4 left by an earlier terminate would make join keep the old
  // status.
  g->state = 2;
  g->exit_status = 0;
  g->cause = 0;
  int spawned = 0, instant = 0, no_fallback = 0;
  for (u32 i = 0; i < n; i++) {
    spu_thread_slot* t = listed(g, i);
    if (t == nullptr) continue;
    const spu_start_outcome o = spu_thread_start_one(g, t);
    if (o == SPU_START_SPAWNED) spawned++;
    if (o == SPU_START_INSTANT || o == SPU_START_NO_FALLBACK) instant++;
    if (o == SPU_START_NO_FALLBACK) no_fallback++;
  }
  if (spawned > 0) {
    std::printf("[SPU] group_start id=0x%X (%d host threads running, %d instant)\n", group_id, spawned, instant);
  } else {
    g->state = 3;
    g->exit_status = 0;
    g->cause = 2;
    std::printf("[SPU] group_start id=0x%X (%u thread(s), none spawned: %d ran synchronously, %d had no fallback)\n",
                group_id, g->thread_count, instant - no_fallback, no_fallback);
  }
  return 0;
}

// Reports the cause at r4 and the status at r5. A group already in state 3 skips both branches
// below, so a join after a terminate, or a second join, returns the stored result without waiting.
i64 sys_spu_thread_group_join(ppu_context* ctx) {
  const u32 group_id = arg32(ctx, 3), cause_out = arg32(ctx, 4), status_out = arg32(ctx, 5);
  spu_group_slot* g = spu_group_find(group_id);
  if (g == nullptr) {
    out32(cause_out, 2);
    out32(status_out, 0);
    std::printf("[SPU] group_join id=0x%X (unknown, faked ok)\n", group_id);
    return 0;
  }
  if (g->state < 2) {
    g->state = 3;
  } else if (g->state == 2) {
    i32 status = 0;
    for (u32 i = 0, n = listed_count(g); i < n; i++) {
      spu_thread_slot* t = listed(g, i);
      if (t == nullptr) continue;
      // Wait first, read later: exit_status is final only once the run has ended and its host
      // thread has been released.
      if (t->running.load(std::memory_order_acquire) && t->done_event) host_event_wait(t->done_event, -1);
      spu_thread_release_host(t);
      // Keeps the lowest status, starting from 0: statuses 0, -3 and 5 give -3, while 1 and 5 give
      // 0.
      if (t->exit_status < status) status = t->exit_status;
    }
    // A group exit (1) or a terminate (4) may have come in since the start; its own cause and
    // status win over the threads' statuses.
    if (g->cause != 1 && g->cause != 4) {
      g->cause = 2;
      g->exit_status = status;
    }
    g->state = 3;
  }
  if (g->event_queue != 0) event_queue_send(g->event_queue, group_id, static_cast<u32>(g->exit_status), g->cause, 0);
  out32(cause_out, g->cause);
  out32(status_out, static_cast<u32>(g->exit_status));
  std::printf("[SPU] group_join id=0x%X cause=%u status=%d (event_queue=0x%X)\n", group_id, g->cause, g->exit_status,
              g->event_queue);
  return 0;
}

// Marks the group stopped and returns without waiting for its threads; destroy does the waiting.
// An unknown id also returns 0.
i64 sys_spu_thread_group_terminate(ppu_context* ctx) {
  const u32 group_id = arg32(ctx, 3);
  const i32 status = static_cast<i32>(arg32(ctx, 4));
  if (spu_group_slot* g = spu_group_find(group_id)) {
    g->state = 3;
    g->cause = 4;
    g->exit_status = status;
    // Each running thread's context is asked to stop and woken, so its next channel
    // operation halts it: a spinning SPU does not hold destroy and restart for ever.
    for (u32 i = 0, n = listed_count(g); i < n; i++) {
      spu_thread_slot* t = listed(g, i);
      if (t == nullptr || !t->running.load(std::memory_order_acquire)) continue;
      // A lifted thread owns its context; a worker run only publishes one for as long as it lasts,
      // and either can be null.
      spu_context* live = t->context ? t->context : t->published_context.load(std::memory_order_acquire);
      if (live == nullptr) continue;
      // stop_request is a plain field, hence the atomic_ref. The store must come before the wake,
      // or a woken SPU could find no request and go back to sleep.
      std::atomic_ref<u32>(live->stop_request).store(1, std::memory_order_release);
      spu_wake(live);
    }
  }
  std::printf("[SPU] group_terminate id=0x%X status=%d\n", group_id, status);
  return 0;
}

i64 sys_spu_thread_group_destroy(ppu_context* ctx) {
  const u32 group_id = arg32(ctx, 3);
  const spu_group_switches& sw = spu_group_switches_get();
  if (sw.keep_group && group_id == SPU_GROUP_ID_BASE) {
    std::printf("[SPU] group_destroy id=0x%X SKIPPED (QOPH_KEEPGROUP) caller_lr=0x%08X cia=0x%08X r1=0x%08X r2=0x%08X\n",
                group_id, static_cast<u32>(ctx->lr), static_cast<u32>(ctx->cia), arg32(ctx, 1), arg32(ctx, 2));
    ppu_guest_stack_dump(ctx, "group_destroy-caller");
    return 0;
  }
  if (spu_group_slot* g = spu_group_find(group_id)) {
    const u32 n = listed_count(g);
    auto any_running = [&] {
      for (u32 i = 0; i < n; i++) {
        const spu_thread_slot* t = listed(g, i);
        // Every running thread counts, also a handler run that owns neither a context nor
        // an LS: its host thread still writes its slot and signals its event when it ends.
        if (t && t->running.load(std::memory_order_acquire)) return true;
      }
      return false;
    };
    // Polls once a millisecond, for SPU_DESTROY_WAIT_MS rounds at most, and before taking the
    // table lock so that other calls can go on. Giving up happens ahead of any free, so the caller
    // can try again.
    for (u32 waited = 0; any_running(); waited++) {
      if (waited >= SPU_DESTROY_WAIT_MS) {
        std::printf("[SPU] group_destroy id=0x%X: a thread is still running -> CELL_EBUSY (nothing freed)\n", group_id);
        return lv2_code(CELL_EBUSY);
      }
      host_sleep_ms(1);
    }
    std::lock_guard<std::mutex> guard(g_tables_lock);
    for (u32 i = 0; i < n; i++) {
      spu_thread_slot* t = listed(g, i);
      if (t == nullptr) continue;
      spu_thread_free(t);
    }
    g->in_use = 0;
  }
  std::printf("[SPU] group_destroy id=0x%X  caller_lr=0x%08X cia=0x%08X r3..r6=%08X %08X %08X %08X\n", group_id,
              static_cast<u32>(ctx->lr), static_cast<u32>(ctx->cia), arg32(ctx, 3), arg32(ctx, 4), arg32(ctx, 5),
              arg32(ctx, 6));
  return 0;
}

i64 sys_spu_thread_get_exit_status(ppu_context* ctx) {
  spu_thread_slot* t = spu_thread_find(arg32(ctx, 3));
  if (t == nullptr) return lv2_code(CELL_ESRCH);
  if (t->running.load(std::memory_order_acquire)) return lv2_code(0x8001000F);
  out32(arg32(ctx, 4), static_cast<u32>(t->exit_status));
  return 0;
}

i64 sys_spu_thread_set_argument(ppu_context* ctx) {
  const u32 id = arg32(ctx, 3), args = arg32(ctx, 4);
  if (spu_thread_slot* t = spu_thread_find(id)) read_args(t, args);
  std::printf("[SPU] thread_set_argument tid=0x%X arg=0x%08X\n", id, args);
  return 0;
}

// The owned context's LS wins; otherwise the slot gets a zeroed buffer on first use, which later
// calls return again. The slot keeps ownership and spu_thread_free releases it. Null also when the
// allocation fails.
u8* spu_thread_ls_of(u32 thread_id) {
  spu_thread_slot* t = spu_thread_find(thread_id);
  if (t == nullptr) return nullptr;
  if (t->context) return t->context->ls;
  if (t->private_ls == nullptr) t->private_ls = static_cast<u8*>(std::calloc(1, SPU_LS_SIZE));
  return t->private_ls;
}

u32 spu_thread_group_of(u32 thread_id) {
  const spu_thread_slot* t = spu_thread_find(thread_id);
  return t ? t->group : 0;
}

void spu_thread_publish_context(u32 thread_id, spu_context* ctx) {
  if (spu_thread_slot* t = spu_thread_find(thread_id)) {
    std::lock_guard<std::mutex> guard(t->mb_lock);
    t->published_context.store(ctx, std::memory_order_release);
  }
}

u32 spu_thread_take_pending_mb(u32 thread_id) {
  spu_thread_slot* t = spu_thread_find(thread_id);
  if (t == nullptr) return 0;
  const u32 v = t->pending_mb;
  t->pending_mb = 0;
  return v;
}

void spu_group_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_tables_lock);
  // Thread slots are freed one at a time and not zeroed in bulk, since each holds a live mutex and
  // atomics.
  for (spu_thread_slot& t : spu_thread_table) {
    if (t.in_use) spu_thread_free(&t);
  }
  std::memset(static_cast<void*>(spu_group_table), 0, sizeof spu_group_table);
  g_next_group = SPU_GROUP_ID_BASE;
  g_next_thread = SPU_THREAD_ID_BASE;
  spu_last_thread_args.store(0);
  g_instdumps.store(0);
  g_guard_arms.store(0);
  // Goes together with emptying the handler table below: with this left at 1, the stand-by would
  // not be registered again.
  g_spurs_kernel_registered.store(0);
  g_switches.reset();
  spu_hle_program_reset_for_tests();
}
