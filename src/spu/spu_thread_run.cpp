// How an SPU thread runs on the host: the start rules, the host threads of lifted,
// handler, worker and asynchronous interpreter runs, the lifted run with its stop
// conversion, and the worker runs on a context built on the host stack.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "guest_endian.h"
#include "lv2/event.h"
#include "lv2/lv2.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "spu/spu_channels.h"
#include "spu/spu_context_init.h"
#include "spu/spu_group_internal.h"
#include "spu/spu_image.h"
#include "spu/spu_mfc.h"
#include "spu/spu_registry.h"
#include "spu_ring.h"
#include "spu/spu_workload.h"

namespace {

// The registered image id of a thread's image, through its ELF's fingerprint (0 on any miss).
i32 image_id_of(u32 image, u64* fp_out, u32* size_out) {
  const u32 elf = spu_image_import_lookup(image);
  if (elf == 0 || vm_base == nullptr) return 0;
  // The distance to the end of the 32-bit guest address space bounds the sizing: an ELF at
  // 0xFFFFF000 leaves 0x1000 bytes, so header fields cannot lead a read past the top.
  const u64 room = 0x100000000ull - elf;
  const u32 size = spu_elf_image_size(vm_ptr(elf), room < SPU_IMAGE_FILE_MAX ? room : SPU_IMAGE_FILE_MAX);
  // The size goes out before the zero test, but the two early returns above leave both outputs
  // untouched, so callers set them to 0 first.
  if (size_out) *size_out = size;
  if (size == 0) return 0;
  const u64 fp = spu_image_fingerprint(vm_ptr(elf), size);
  if (fp_out) *fp_out = fp;
  i32 id = 0;
  spu_workload_lookup(fp, &id);
  return id;
}

// The last step of a host thread's body. The exit status must be stored before it: the release
// store makes that status visible to whoever loads running as 0, and running is already clear when
// a waiter wakes on the event.
void finish(spu_thread_slot* t) {
  t->running.store(0, std::memory_order_release);
  host_event_set(t->done_event);
}

// Host thread body of a lifted run. It works on t->context, which spu_thread_start_one has fully
// set up before the thread exists, and it leaves the slot through finish whatever the run's
// result.
void spu_thread_main(void* arg) {
  spu_thread_slot* t = static_cast<spu_thread_slot*>(arg);
  host_thread_set_stack_guarantee(SPU_STACK_GUARANTEE);
  spu_set_thread_description("spu %s:%u", spu_group_name_of(t->group), t->index);
  const spu_thread_result r = spu_run_lifted_image(t->context);
  t->exit_status = r.exit_status;
  if (r.group_exit) {
    spu_group_slot* g = spu_group_find(t->group);
    // A group exit is recorded only while the group is still in state 2. In another state its
    // status and cause stay as they are, and only the thread's own exit status is kept.
    if (g && g->state == 2) {
      g->exit_status = r.group_status;
      g->cause = 1;
    }
  }
  finish(t);
}

// Host thread body shared by registered handlers, workers, the asynchronous interpreter and
// re-runs. What differs between them is just the handler and handler_arg stored in the slot, so
// both must be set before start_host.
void spu_hle_thread_main(void* arg) {
  spu_thread_slot* t = static_cast<spu_thread_slot*>(arg);
  host_thread_set_stack_guarantee(SPU_STACK_GUARANTEE);
  spu_set_thread_description("spu-hle %s:%u", spu_group_name_of(t->group), t->index);
  const i32 rc = t->handler ? t->handler(t->id, t->args_address, t->reserved, t->handler_arg) : 0;
  t->exit_status = rc;
  if (spu_group_switches_get().done_event && t->first_queue != 0) {
    // The shift binds tighter than the or: thread 0x10 gives source 0x0000001000000002. The event
    // goes out before finish, so a thread woken by done_event runs after the send.
    event_queue_send(t->first_queue, static_cast<u64>(t->id) << 32 | 2, static_cast<u32>(rc), 0, 0);
    std::printf("[SPU-DONE-EVT] tid=0x%X rc=0x%X -> queue=%u\n", t->id, static_cast<u32>(rc), t->first_queue);
  }
  finish(t);
}

// Starts the slot's host thread. A thread that cannot be created ends the run at once:
// running cleared, done signalled, status CELL_EAGAIN, so join does not wait for ever.
bool start_host(spu_thread_slot* t, host_thread_fn fn, bool lifted) {
  // The event belongs to the slot, not to one run: it is made on the first start, reused by later
  // ones and destroyed in spu_thread_free.
  if (t->done_event == nullptr) t->done_event = host_event_create(true, false);
  else host_event_reset(t->done_event);
  spu_thread_release_host(t);  // the handle of an earlier run that was never joined
  const std::size_t stack = spu_group_switches_get().host_stack_big ? SPU_HOST_STACK_BIG : SPU_HOST_STACK;
  char name[64];
  std::snprintf(name, sizeof name, lifted ? "spu %s:%u" : "spu-hle %s:%u", spu_group_name_of(t->group), t->index);
  auto create = g_spu_group_hooks.thread_start ? g_spu_group_hooks.thread_start : host_thread_start;
  // This must come before the thread is created. A short program can reach finish before create
  // returns, and a store made afterwards would mark a finished thread as running for good.
  t->running.store(1, std::memory_order_release);
  // Without a done event no thread is created, because nobody could wait for its end; the start
  // then takes the same failure path as a refused thread.
  t->thread = t->done_event ? create(fn, t, stack, name) : nullptr;
  if (t->thread != nullptr) return true;
  std::fprintf(stderr, "[SPU] tid=0x%X: host thread could not be created -> status 0x%08X\n", t->id, CELL_EAGAIN);
  t->exit_status = static_cast<i32>(CELL_EAGAIN);
  t->running.store(0, std::memory_order_release);
  if (t->done_event) host_event_set(t->done_event);
  return false;
}

void spawned_line(const spu_group_slot* g, const spu_thread_slot* t) {
  std::printf("[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> spawned host thread\n", g->id, t->id, t->entry,
              t->args_address);
}

}  // namespace

// Tries the rules in order and takes the first that fits. SPAWNED means a host thread was started;
// INSTANT means the run is already over on return, either because the interpreter ran here or
// because no host thread could be made; NO_FALLBACK means nothing ran.
spu_start_outcome spu_thread_start_one(spu_group_slot* g, spu_thread_slot* t) {
  const spu_group_switches& sw = spu_group_switches_get();
  // Rule 1: translated code at the entry, on the thread's own context.
  if (spu_is_lifted_address(t->entry & SPU_LS_MASK)) {
    // The context is allocated on the first start and kept for later ones. It comes from calloc
    // because spu_thread_free gives it back with std::free. If the allocation fails, the start
    // falls through to the later rules.
    if (t->context == nullptr) t->context = static_cast<spu_context*>(std::calloc(1, sizeof(spu_context)));
    if (t->context != nullptr) {
      spu_start_info info{};
      info.thread_id = t->id;
      info.group_id = g->id;
      info.entry = t->entry;
      info.image_addr = t->image;
      std::memcpy(info.args, t->args, sizeof info.args);
      info.image_id = image_id_of(t->image, nullptr, nullptr);
      // The context has to be complete before start_host, since the new thread runs on it at once.
      spu_context_init(t->context, &info);
      // Channel reads of a lifted thread wait for the PPU's words from now on.
      spu_blocking_mode_enable();
      const spu_reg* r = t->context->gpr;
      std::printf(
          "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> LIFTED SPU execution (image %d, r3=0x%08X%08X "
          "r4=0x%08X%08X r5=0x%08X%08X r6=0x%08X%08X)\n",
          g->id, t->id, t->entry, t->args_address, t->context->resv.image_id, r[3].w[0], r[3].w[1], r[4].w[0], r[4].w[1],
          r[5].w[0], r[5].w[1], r[6].w[0], r[6].w[1]);
      return start_host(t, spu_thread_main, true) ? SPU_START_SPAWNED : SPU_START_INSTANT;
    }
  }
  // Rule 2: a registered host handler of the entry.
  u64 handler_arg = 0;
  if (spu_hle_handler h = spu_hle_program_find(t->entry, &handler_arg)) {
    t->handler = h;
    t->handler_arg = handler_arg;
    spu_blocking_mode_enable();
    if (!start_host(t, spu_hle_thread_main, false)) return SPU_START_INSTANT;
    spawned_line(g, t);
    return SPU_START_SPAWNED;
  }
  // Rule 3: a translated program recognised by its ELF's fingerprint.
  const u32 elf = spu_image_import_lookup(t->image);
  u64 fp = 0;
  u32 size = 0;
  // An image id of 0 may mean a miss or a program registered with id 0, so the match below is
  // decided by the entry pointer that the registry returns.
  const i32 image_id = elf ? image_id_of(t->image, &fp, &size) : 0;
  if (elf != 0 && size != 0) {
    if (spu_workload_lookup(fp, nullptr) != nullptr) {
      std::printf("[SPU] thread tid=0x%X image @0x%08X (%u bytes) matched lifted workload fp=0x%016llX image_id=%d\n", t->id,
                  elf, size, static_cast<unsigned long long>(fp), image_id);
      u8* ls = spu_thread_ls_of(t->id);
      u32 entry = 0;
      // The segments must be in the thread's LS before the worker starts, because
      // spu_worker_run_context copies that LS into its own context at the beginning. A failed load
      // is logged and the worker is started all the same.
      if (ls != nullptr && spu_elf_load_ls(vm_ptr(elf), size, ls, &entry))
        std::printf("[SPU] thread tid=0x%X local store loaded (entry 0x%05X)\n", t->id, entry);
      else
        std::printf("[SPU] thread tid=0x%X LOCAL STORE LOAD FAILED -- worker will run against zeroes\n", t->id);
      t->handler = spu_worker_run;
      // The fingerprint travels as the handler argument, and spu_worker_run looks the entry up
      // again from it. A re-run therefore needs nothing but the slot.
      t->handler_arg = fp;
      spu_blocking_mode_enable();
      if (!start_host(t, spu_hle_thread_main, false)) return SPU_START_INSTANT;
      spawned_line(g, t);
      u32 polls = 0;
      // Waits in 1 ms steps until the worker has published its context, so that mailbox writes
      // made after this call can reach the running program. The wait also ends when the worker has
      // already finished or the poll limit is reached; the outcome is SPAWNED in each case.
      while (t->published_context.load(std::memory_order_acquire) == nullptr &&
             t->running.load(std::memory_order_acquire) && polls < SPU_WORKER_PUBLISH_POLLS) {
        host_sleep_ms(1);
        polls++;
      }
      if (t->published_context.load(std::memory_order_acquire) == nullptr)
        std::printf("[SPU] group_start tid=0x%X: worker never published a context -- mailbox writes will fall back to re-runs\n",
                    t->id);
      return SPU_START_SPAWNED;
    }
    std::printf("[SPU] thread tid=0x%X image @0x%08X (%u bytes) fp=0x%016llX is NOT in the workload registry\n", t->id, elf,
                size, static_cast<unsigned long long>(fp));
  }
  // Rule 4: the interpreter, when it is switched on and exists.
  if (sw.interp && t->image != 0 && g_spu_group_hooks.interp_thread_main != nullptr) {
    t->handler = g_spu_group_hooks.interp_thread_main;
    t->handler_arg = 0;
    spu_blocking_mode_enable();
    if (sw.interp_async) {
      if (!start_host(t, spu_hle_thread_main, false)) return SPU_START_INSTANT;
      spawned_line(g, t);
      return SPU_START_SPAWNED;
    }
    // The synchronous interpreter runs on the caller's own thread, so the start does not return
    // until the program ends. This path creates no host thread and does not touch done_event.
    t->running.store(1, std::memory_order_release);
    t->exit_status = t->handler(t->id, t->args_address, t->reserved, 0);
    t->running.store(0, std::memory_order_release);
    return SPU_START_INSTANT;
  }
  // Rule 5: no way to run it.
  t->exit_status = 0;
  t->running.store(0, std::memory_order_release);
  return SPU_START_NO_FALLBACK;
}

// Runs the context until it stops and turns the stop into a result. With the word 5 in the
// outbound mailbox, code 0x102 gives exit_status 5, while code 0x101 gives group_exit 1 and
// group_status 5 and leaves exit_status 0.
spu_thread_result spu_run_lifted_image(spu_context* ctx) {
  std::printf("[SPU] tid=0x%X RUNNING lifted image entry=0x%05X (image %d)\n", ctx->thread_id, ctx->pc & SPU_LS_MASK,
              ctx->resv.image_id);
  std::atomic_ref<u32>(ctx->run_state).store(1, std::memory_order_release);
  spu_run(spu_dispatch, ctx);
  spu_thread_result r{};
  const u32 state = std::atomic_ref<u32>(ctx->run_state).load(std::memory_order_acquire);
  const u32 code = ctx->stop_code;
  // Count and front are read, and the word is taken, under one lock, so no other user of the ring
  // can remove the word between the test and its use.
  spu_ring_lock(&ctx->out_mbox);
  const bool has_word = ctx->out_mbox.count != 0;
  const u32 word = ctx->out_mbox.front;
  const bool uses_word = state == 2 && has_word && (code == 0x101 || code == 0x102);
  // The word was the stop's argument, so it is consumed here and cannot be read afterwards as
  // ordinary mailbox data.
  if (uses_word) ctx->out_mbox.count = 0;
  spu_ring_unlock(&ctx->out_mbox);
  const char* group_tag = "";
  const char* fault_tag = "";
  if (uses_word && code == 0x101) {
    r.group_exit = 1;
    r.group_status = static_cast<i32>(word);
    group_tag = " group-exit";
  } else if (uses_word) {
    r.exit_status = static_cast<i32>(word);
  } else {
    // This covers a run state other than 2, another stop code, or an exit code with an empty
    // mailbox. The result keeps its zeroes, so only the log line tells such a stop from an exit
    // with status 0.
    fault_tag = " FAULT";
  }
  std::printf("[SPU] tid=0x%X stopped (status=0x%X pc=0x%05X code=0x%X) -> status=%d%s%s\n", ctx->thread_id, state,
              ctx->pc & SPU_LS_MASK, code, r.exit_status, group_tag, fault_tag);
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx);
  return r;
}

// The handler form of a worker run: the fingerprint arrives in the fourth argument. It answers -1,
// which becomes the thread's exit status, when the program is not registered.
i32 spu_worker_run(u32 thread_id, u32 args_address, u32, u64 fingerprint) {
  i32 image_id = 0;
  spu_fn entry = spu_workload_lookup(fingerprint, &image_id);
  if (entry == nullptr) return -1;
  spu_blocking_mode_enable();
  // The pending mailbox word is taken from the slot here and handed over in the record, since
  // there was no context to hold it when it was written.
  const spu_worker_record record = {spu_thread_take_pending_mb(thread_id), thread_id, spu_thread_group_of(thread_id)};
  return spu_worker_run_context(entry, spu_thread_ls_of(thread_id), args_address, image_id, &record);
}

// Runs one program on a fresh context and copies its LS in and out. Without a record the run
// belongs to no thread: nothing is published or delivered, and r3 simply carries args_address. A
// null ls starts the program on zeroes and discards its LS at the end.
i32 spu_worker_run_context(spu_fn entry, u8* ls, u32 args_address, i32 image_id, const spu_worker_record* record) {
  if (entry == nullptr) return -1;
  const spu_group_switches& sw = spu_group_switches_get();
  // One zeroed context per run, on the heap rather than the host stack: a worker may run
  // on a thread whose stack is the host's default.
  std::unique_ptr<spu_context> owned(new (std::nothrow) spu_context());
  if (!owned) return -1;
  spu_context* ctx = owned.get();
  // The program works on the LS inside its context; the caller's ls sees nothing of it until the
  // copy at the end.
  ctx->ls_ptr = ctx->ls;
  if (sw.ctx_log) std::printf("[spu-ctx] new job context %p image=%d\n", static_cast<void*>(ctx), image_id);
  ctx->resv.image_id = image_id;
  if (record) {
    ctx->thread_id = record->thread_id;
    ctx->group_id = record->group_id;
    // Pushed before the context is published, so the program reads this word ahead of those
    // written to the published context. Zero stands for no pending word.
    if (record->pending_mb != 0) spu_ring_push(&ctx->in_mbox, record->pending_mb);
    if (record->thread_id != 0) spu_thread_publish_context(record->thread_id, ctx);
  }
  // r1 is the stack pointer: 0x3FFF0 is 16 bytes below the 0x40000 end of the LS.
  ctx->gpr[1].w[0] = 0x3FFF0;
  if (ls) std::memcpy(ctx->ls, ls, SPU_LS_SIZE);
  if (record && vm_base && args_address != 0) {
    for (int i = 0; i < 4; i++) {
      // Four big-endian doublewords fill r3 to r6. The value 0x0000000112345678 puts 0x12345678
      // into w[0] and 1 into w[1], so the low word lies in the slot that word-sized instructions
      // use as a scalar.
      const u64 v = be_load64(vm_ptr(args_address + 8 * i));
      ctx->gpr[3 + i].w[0] = static_cast<u32>(v);
      ctx->gpr[3 + i].w[1] = static_cast<u32>(v >> 32);
    }
  } else {
    ctx->gpr[3].w[0] = args_address;
  }
  // The trace is limited to images whose LS holds 0xA70 at 0x27C4. The LS keeps guest byte order,
  // hence the big-endian load.
  if (sw.taskset_trace && be_load32(ctx->ls + 0x27C4) == 0xA70) {
    const spu_reg& a = ctx->gpr[3];
    const spu_reg& b = ctx->gpr[4];
    std::printf("[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n", image_id, a.w[0], a.w[1], a.w[2],
                a.w[3], b.w[0], b.w[1], b.w[2], b.w[3]);
  }
  std::atomic_ref<u32>(ctx->run_state).store(1, std::memory_order_release);
  const int halted = spu_run(entry, ctx);
  if (record) {
    if (sw.worker_trace)
      std::printf(
          "[worker] spu=0x%X halted=%d steps=%llu status=0x%X pc=0x%05X inmbox(n=%u) outmbox(n=%u v=0x%08X) outintr(n=%u "
          "v=0x%08X)\n",
          record->thread_id, halted, static_cast<unsigned long long>(ctx->dispatch_count), ctx->run_state,
          ctx->pc & SPU_LS_MASK, ctx->in_mbox.count, ctx->out_mbox.count, ctx->out_mbox.front, ctx->out_intr_mbox.count,
          ctx->out_intr_mbox.front);
    // A head that has moved counts as well as a waiting word: it shows that the interrupt mailbox
    // was used even if it is empty again. Only when it was left unused is the front of the
    // outbound mailbox delivered in its place, marked as an interrupt word.
    const bool intr_written = ctx->out_intr_mbox.count != 0 || ctx->out_intr_mbox.head != 0;
    if (!intr_written && ctx->out_mbox.count != 0 && spu_mbox_deliver_hook)
      spu_mbox_deliver_hook(record->group_id, record->thread_id, 1, ctx->out_mbox.front);
    // The pointer is withdrawn before the cleanup below, because the context is freed when this
    // function returns and must not be found through the slot by then.
    if (record->thread_id != 0) spu_thread_publish_context(record->thread_id, nullptr);
  }
  spu_mfc_engine_release(ctx);
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx);
  // The whole LS goes back to the caller, so a later run on the same LS continues from the data
  // this one left.
  if (ls) std::memcpy(ls, ctx->ls, SPU_LS_SIZE);
  return 0;
}

// Starts the slot's stored handler once more with the arguments it still holds. start_host joins
// the earlier host thread first, so the two runs do not overlap.
bool spu_thread_rerun_handler(spu_thread_slot* t) { return start_host(t, spu_hle_thread_main, false); }

// Blocks until the host thread has ended; a slot without one returns at once. The slot's own host
// thread must not call it, as it would wait for itself.
void spu_thread_release_host(spu_thread_slot* t) {
  if (t->thread == nullptr) return;
  host_thread_join(t->thread);
  t->thread = nullptr;
}

// The join comes first because a running body still uses the event and the context. in_use is
// cleared last, when the pointers are already null, so the slot is not marked free while it still
// owns anything.
void spu_thread_free(spu_thread_slot* t) {
  spu_thread_release_host(t);
  if (t->done_event) host_event_destroy(t->done_event);
  t->done_event = nullptr;
  if (t->context) {
    spu_mfc_engine_release(t->context);
    std::free(t->context);
  }
  t->context = nullptr;
  std::free(t->private_ls);
  t->private_ls = nullptr;
  t->published_context.store(nullptr);
  t->running.store(0);
  t->in_use = 0;
}

void spu_set_thread_description(const char* format, ...) {
  // Room for 64 characters and the terminator; vsnprintf cuts a longer name.
  char text[65];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  host_thread_set_name(text);
}
