// The PPU fiber library. One fiber lock and one fiber condition guard the scheduler and
// fiber records. A scheduler's fibers run only on the thread inside cellFiberPpuRunFibers
// for it: that thread becomes a host fiber, switches to the chosen guest fiber and gets
// control back when the fiber waits, yields, joins, exits or returns. Every switch
// happens with the fiber lock released, and around every switch the thread's
// current_fiber, current_ctx and computed-call depth are swapped, so translated code
// and the handlers it calls always see the fiber's own context.
#include "lv2/fiber.h"

#include <cstring>
#include <new>

#include "host/host.h"
#include "ppu/ppu_run.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

struct scheduler_record {
  scheduler_record* next;
  u32 scheduler;             // guest address of the game's scheduler block
  u32 running;               // 1 while a thread is inside cellFiberPpuRunFibers for it
  host_fiber* return_fiber;  // the running thread's own fiber, which every fiber switches back to
};

struct fiber_record {
  fiber_record* next;
  scheduler_record* scheduler;
  u32 fiber;          // guest address of the game's fiber block: the fiber's identity
  u32 entry;          // guest address of the entry function's OPD
  u32 priority;       // smaller runs first
  u32 stack;
  u32 stack_size;
  u64 argument;       // r3 of the entry function
  u64 sequence;       // breaks priority ties, smaller first; renewed at every yield
  u32 state;          // fiber_state
  u32 signal_pending; // a signal that came while the fiber was not waiting
  u32 join_target;    // the fiber block it joins, while joining
  u32 exit_status;
  host_fiber* host;   // null once the fiber has exited and the scheduler released it
  i32 icall_depth;    // the thread's computed-call depth while this fiber is switched out
  ppu_context context;
};

namespace {

host_once_flag g_once;
host_mutex* g_lock;
host_cond* g_cond;
scheduler_record* g_schedulers;  // newest first
fiber_record* g_fibers;          // all schedulers' fibers, newest first
u64 g_sequence;

void make_lock() {
  g_lock = host_mutex_create();
  g_cond = host_cond_create();
}

struct fiber_lock {
  fiber_lock() {
    host_once(&g_once, make_lock);
    host_mutex_lock(g_lock);
  }
  ~fiber_lock() { host_mutex_unlock(g_lock); }
  fiber_lock(const fiber_lock&) = delete;
  fiber_lock& operator=(const fiber_lock&) = delete;
};

u64 answer(u32 code) { return static_cast<u64>(lv2_code(code)); }

scheduler_record* find_scheduler(u32 scheduler) {
  for (scheduler_record* r = g_schedulers; r != nullptr; r = r->next)
    if (r->scheduler == scheduler) return r;
  return nullptr;
}

fiber_record* find_fiber(u32 fiber) {
  for (fiber_record* f = g_fibers; f != nullptr; f = f->next)
    if (f->fiber == fiber) return f;
  return nullptr;
}

// The ready fiber of `r` with the smallest priority, then the smallest sequence.
fiber_record* choose(const scheduler_record* r) {
  fiber_record* best = nullptr;
  for (fiber_record* f = g_fibers; f != nullptr; f = f->next) {
    if (f->scheduler != r || f->state != FIBER_READY) continue;
    if (best == nullptr || f->priority < best->priority ||
        (f->priority == best->priority && f->sequence < best->sequence))
      best = f;
  }
  return best;
}

bool all_exited(const scheduler_record* r) {
  for (const fiber_record* f = g_fibers; f != nullptr; f = f->next)
    if (f->scheduler == r && f->state != FIBER_EXITED) return false;
  return true;
}

void release(fiber_record* f) {
  host_fiber_delete(f->host);
  delete f;
}

// Back to the thread running the fiber's scheduler; returns when the fiber is chosen again.
void switch_to_scheduler(fiber_record* f) { host_fiber_switch(f->scheduler->return_fiber); }

// The end of a fiber, by return or cellFiberPpuExit: joiners become ready and the
// thread goes back to the scheduler for the last time.
[[noreturn]] void fiber_finish(fiber_record* f, u32 status) {
  {
    fiber_lock lock;
    f->exit_status = status;
    f->state = FIBER_EXITED;
    for (fiber_record* j = g_fibers; j != nullptr; j = j->next)
      if (j->state == FIBER_JOINING && j->join_target == f->fiber) j->state = FIBER_READY;
  }
  host_cond_broadcast(g_cond);
  host_fiber_switch_final(f->scheduler->return_fiber);
}

// The start routine of every fiber's host fiber.
void fiber_entry(void* arg) {
  fiber_record* f = static_cast<fiber_record*>(arg);
  ppu_context* ctx = &f->context;
  const u64 top = (static_cast<u64>(f->stack) + f->stack_size) & ~static_cast<u64>(15);
  ctx->gpr[1] = top - FIBER_FRAME;
  ctx->gpr[3] = f->argument;
  ctx->cia = f->entry;
  if (g_ppu_thread_entry_trampoline != nullptr) g_ppu_thread_entry_trampoline(ctx);
  fiber_finish(f, static_cast<u32>(ctx->gpr[3]));
}

u64 attribute_initialize(u32 attr) {
  if (attr == 0) return answer(FIBER_ERROR_NULL);
  for (u32 i = 0; i < FIBER_ATTRIBUTE_SIZE; i += 8) vm_store64_hle(attr + i, 0);
  return 0;
}

}  // namespace

u64 _cellFiberPpuAttributeInitialize(SYS_PRX_ARGS) { return attribute_initialize(lo32(a3)); }

u64 _cellFiberPpuSchedulerAttributeInitialize(SYS_PRX_ARGS) { return attribute_initialize(lo32(a3)); }

u64 cellFiberPpuInitializeScheduler(SYS_PRX_ARGS) {
  const u32 scheduler = lo32(a3);
  if (scheduler == 0) return answer(FIBER_ERROR_NULL);
  if (scheduler % FIBER_BLOCK_ALIGN != 0) return answer(FIBER_ERROR_ALIGN);
  fiber_lock lock;
  if (find_scheduler(scheduler) != nullptr) return answer(FIBER_ERROR_BUSY);
  scheduler_record* r = new (std::nothrow) scheduler_record{g_schedulers, scheduler, 0, nullptr};
  if (r == nullptr) return answer(FIBER_ERROR_NOMEM);
  g_schedulers = r;
  return 0;
}

u64 cellFiberPpuFinalizeScheduler(SYS_PRX_ARGS) {
  const u32 scheduler = lo32(a3);
  if (scheduler == 0) return answer(FIBER_ERROR_NULL);
  {
    fiber_lock lock;
    scheduler_record* r = find_scheduler(scheduler);
    if (r == nullptr) return answer(FIBER_ERROR_INVAL);
    if (r->running != 0) return answer(FIBER_ERROR_BUSY);
    for (fiber_record** link = &g_fibers; *link != nullptr;) {
      fiber_record* f = *link;
      if (f->scheduler != r) {
        link = &f->next;
        continue;
      }
      *link = f->next;
      release(f);
    }
    for (scheduler_record** link = &g_schedulers; *link != nullptr; link = &(*link)->next) {
      if (*link == r) {
        *link = r->next;
        break;
      }
    }
    delete r;
  }
  host_cond_broadcast(g_cond);
  return 0;
}

u64 cellFiberPpuCreateFiber(SYS_PRX_ARGS) {
  const u32 scheduler = lo32(a3), fiber = lo32(a4), entry = lo32(a5), stack = lo32(a8), stack_size = lo32(a9);
  if (entry == 0 || fiber == 0 || scheduler == 0 || stack == 0) return answer(FIBER_ERROR_NULL);
  if (fiber % FIBER_BLOCK_ALIGN != 0) return answer(FIBER_ERROR_ALIGN);
  if (stack_size < FIBER_STACK_MIN) return answer(FIBER_ERROR_INVAL);

  fiber_record* f = new (std::nothrow) fiber_record{};
  if (f == nullptr) return answer(FIBER_ERROR_NOMEM);
  f->fiber = fiber;
  f->entry = entry;
  f->priority = lo32(a7);
  f->stack = stack;
  f->stack_size = stack_size;
  f->argument = a6;
  const ppu_context* caller = host_thread()->current_ctx;
  f->context.gpr[13] = caller != nullptr ? caller->gpr[13] : 0;
  f->context.thread_id = caller != nullptr ? caller->thread_id : FIBER_NO_THREAD_ID;
  f->host = host_fiber_create(FIBER_HOST_STACK, fiber_entry, f);
  if (f->host == nullptr) {
    delete f;
    return answer(FIBER_ERROR_NOMEM);
  }
  {
    fiber_lock lock;
    scheduler_record* r = find_scheduler(scheduler);
    const u32 refusal = r == nullptr ? FIBER_ERROR_INVAL : find_fiber(fiber) != nullptr ? FIBER_ERROR_BUSY : 0;
    if (refusal != 0) {
      release(f);
      return answer(refusal);
    }
    f->scheduler = r;
    f->sequence = g_sequence++;
    f->state = FIBER_READY;
    f->next = g_fibers;
    g_fibers = f;
  }
  host_cond_broadcast(g_cond);
  return 0;
}

u64 cellFiberPpuRunFibers(SYS_PRX_ARGS) {
  const u32 scheduler = lo32(a3);
  if (scheduler == 0) return answer(FIBER_ERROR_NULL);
  host_thread_state* s = host_thread();
  fiber_lock lock;
  scheduler_record* r = find_scheduler(scheduler);
  if (r == nullptr) return answer(FIBER_ERROR_INVAL);
  if (r->running != 0 || s->current_fiber != nullptr) return answer(FIBER_ERROR_BUSY);
  host_fiber* self = host_fiber_of_thread();
  if (self == nullptr) return answer(FIBER_ERROR_NOMEM);
  r->running = 1;
  while (g_fibers != nullptr) {
    fiber_record* f = choose(r);
    if (f == nullptr) {
      if (all_exited(r)) break;
      host_cond_wait(g_cond, g_lock, -1);  // until another thread changes a fiber
      continue;
    }
    f->state = FIBER_RUNNING;
    host_mutex_unlock(g_lock);
    ppu_context* saved_ctx = s->current_ctx;
    const i32 saved_depth = s->icall_depth;
    s->current_fiber = f;
    s->current_ctx = &f->context;
    s->icall_depth = f->icall_depth;
    r->return_fiber = self;
    host_fiber_switch(f->host);
    f->icall_depth = s->icall_depth;
    s->icall_depth = saved_depth;
    s->current_ctx = saved_ctx;
    s->current_fiber = nullptr;
    host_mutex_lock(g_lock);
    if (f->state == FIBER_EXITED) {
      host_fiber_delete(f->host);
      f->host = nullptr;
    }
  }
  r->running = 0;
  return 0;
}

u64 cellFiberPpuWaitSignal(SYS_PRX_ARGS) {
  fiber_record* f = host_thread()->current_fiber;
  if (f == nullptr) return answer(FIBER_ERROR_PERM);
  {
    fiber_lock lock;
    if (f->signal_pending != 0) {
      f->signal_pending = 0;
      return 0;
    }
    f->state = FIBER_WAITING;
  }
  switch_to_scheduler(f);
  return 0;
}

u64 cellFiberPpuSendSignal(SYS_PRX_ARGS) {
  const u32 fiber = lo32(a3), word = lo32(a4);
  if (fiber == 0) return answer(FIBER_ERROR_NULL);
  {
    fiber_lock lock;
    fiber_record* f = find_fiber(fiber);
    if (f == nullptr) return answer(FIBER_ERROR_INVAL);
    if (f->state == FIBER_WAITING)
      f->state = FIBER_READY;
    else if (f->state != FIBER_EXITED)
      f->signal_pending = 1;
  }
  host_cond_broadcast(g_cond);
  if (word != 0) vm_store32_hle(word, 0);
  return 0;
}

u64 cellFiberPpuYield(SYS_PRX_ARGS) {
  fiber_record* f = host_thread()->current_fiber;
  if (f == nullptr) return answer(FIBER_ERROR_PERM);
  {
    fiber_lock lock;
    f->state = FIBER_READY;
    f->sequence = g_sequence++;  // behind every ready fiber of its priority
  }
  switch_to_scheduler(f);
  return 0;
}

u64 cellFiberPpuExit(SYS_PRX_ARGS) {
  fiber_record* f = host_thread()->current_fiber;
  if (f == nullptr) return answer(FIBER_ERROR_PERM);
  fiber_finish(f, lo32(a3));
}

u64 cellFiberPpuSelf(SYS_PRX_ARGS) {
  const fiber_record* f = host_thread()->current_fiber;
  return f != nullptr ? f->fiber : 0;
}

u64 cellFiberPpuJoinFiber(SYS_PRX_ARGS) {
  const u32 target = lo32(a3), status_out = lo32(a4);
  if (target == 0) return answer(FIBER_ERROR_NULL);
  fiber_record* self = host_thread()->current_fiber;
  u32 status = 0;
  {
    fiber_lock lock;
    fiber_record* t = find_fiber(target);
    if (t == nullptr || (self != nullptr && self->fiber == target)) return answer(FIBER_ERROR_INVAL);
    if (self != nullptr && t->state != FIBER_EXITED) {
      self->state = FIBER_JOINING;
      self->join_target = target;
      host_mutex_unlock(g_lock);
      switch_to_scheduler(self);
      host_mutex_lock(g_lock);
      self->join_target = 0;
    }
    // A thread that is not a fiber waits here; so does a fiber whose target went on.
    for (;;) {
      t = find_fiber(target);
      if (t == nullptr) return answer(FIBER_ERROR_INVAL);
      if (t->state == FIBER_EXITED) break;
      host_cond_wait(g_cond, g_lock, -1);
    }
    status = t->exit_status;
  }
  if (status_out != 0) vm_store32_hle(status_out, status);
  return 0;
}

bool fiber_state_of(u32 fiber, fiber_state* state) {
  fiber_lock lock;
  const fiber_record* f = find_fiber(fiber);
  if (f == nullptr) return false;
  *state = static_cast<fiber_state>(f->state);
  return true;
}

void fiber_reset_for_tests() {
  fiber_lock lock;
  while (g_fibers != nullptr) {
    fiber_record* f = g_fibers;
    g_fibers = f->next;
    release(f);
  }
  while (g_schedulers != nullptr) {
    scheduler_record* r = g_schedulers;
    g_schedulers = r->next;
    delete r;
  }
  g_sequence = 0;
}
