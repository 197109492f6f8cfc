// Task threads: the dispatch of a task's ELF to its translated image on a "spu job"
// thread of its own, the taskset context a task's runtime expects in its local store,
// the run of the task on a fresh SPU context, and the start of the next tasks when one
// ends (the started records under the start lock).
//
// Lock order: the start lock, then the lock-line lock. A thread inside
// spu_workload_start_task holds the start lock and marks its tasks itself, so
// spurs_taskset_mark_started does nothing there.
#include <atomic>
#include <cstdint>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "host/host.h"
#include "host/host_word_sync.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_mfc.h"
#include "spu/spu_workload.h"
#include "spu_entry.h"
#include "spurs/edge_prof.h"
#include "spurs/spurs_kernel.h"
#include "spurs/spurs_switch.h"
#include "spurs/spurs_taskset.h"

namespace {

// LS layout of the taskset context.
constexpr u32 LS_KERNEL_WORDS = 0x1C0;
constexpr u32 LS_MARK = 0x1E4;
// The copies lie end to end: 128 bytes of taskset from 0x2700, the task's 32-byte row from 0x2780,
// then the 16-byte pattern from 0x27A0.
constexpr u32 LS_TASKSET_COPY = 0x2700;
constexpr u32 LS_ROW_COPY = 0x2780;
constexpr u32 LS_PATTERN = 0x27A0;
constexpr u32 LS_TASKSET_ADDR = 0x27BC;
constexpr u32 LS_SYSCALL_WORD = 0x27C4;
constexpr u32 LS_TASK_NUMBER = 0x27D4;
// The value planted at LS_SYSCALL_WORD. spu_job_context_run looks for it there to tell whether a
// taskset context was built.
constexpr u32 LS_SYSCALL = 0xA70;
// The first stack pointer: 16 bytes below the end of the 256 KiB local store.
constexpr u32 LS_STACK = 0x3FFF0;
constexpr i32 IMAGE_MIDDLEWARE = 22;
constexpr i32 IMAGE_WORK_DESCRIPTOR = 3;

// One started task, owned by its thread.
struct task_start {
  // Points at the caller's image, which is not copied: the thread reads it when it loads the local
  // store, so the bytes must stay in place until then.
  const u8* elf;
  u32 size;
  u32 context;
  spu_fn entry;
  i32 image;
  u32 args[4];
  // Set when args[0] fell in the range the dispatch tests for; otherwise the run gets no argument
  // words and picks r3 another way.
  u32 has_args;
  u32 taskset;
  u32 task;
};

// Which tasks of one taskset have been started and not yet ended, one bit each for 128 tasks. Used
// under g_start_lock.
struct started_record {
  u32 taskset;  // 0 = free
  u8 bits[16];  // the taskset's bit order
};

started_record g_started[SPURS_STARTED_RECORDS];
u64 g_start_lock = 0;
// Task threads started and not yet finished with their cleanup; spurs_task_threads_reset waits for
// it to reach 0.
std::atomic<u32> g_threads{0};
std::atomic<u32> g_ctx_dumped{0};
diag_budget g_miss_dumps;

bool started_bit(const started_record& r, u32 task) { return (r.bits[task >> 3] & spurs_task_bit_mask(task)) != 0; }
void set_started(started_record& r, u32 task, bool on) {
  if (on) r.bits[task >> 3] = static_cast<u8>(r.bits[task >> 3] | spurs_task_bit_mask(task));
  else r.bits[task >> 3] = static_cast<u8>(r.bits[task >> 3] & ~spurs_task_bit_mask(task));
}

// The taskset's record or the first free one (start lock held); null when all are taken.
started_record* started_of(u32 taskset) {
  // Remembers the first free record but finishes the scan, since the taskset's own record may come
  // later. A claimed record keeps its taskset until spurs_task_threads_reset. The taskset must not
  // be 0, as that value marks a free record.
  started_record* free_one = nullptr;
  for (started_record& r : g_started) {
    if (r.taskset == taskset) return &r;
    if (r.taskset == 0 && free_one == nullptr) free_one = &r;
  }
  if (free_one != nullptr) {
    std::memset(free_one->bits, 0, sizeof free_one->bits);
    free_one->taskset = taskset;
  }
  return free_one;
}

// Guest bitmap bit changes, lock-line lock held.
bool guest_bit(u32 taskset, u32 bitmap, u32 task) {
  return (spurs_load8(spurs_task_bit_byte(taskset + bitmap, task)) & spurs_task_bit_mask(task)) != 0;
}
void clear_guest_bit(u32 taskset, u32 bitmap, u32 task) {
  u8* b = spurs_ptr(spurs_task_bit_byte(taskset + bitmap, task));
  *b = static_cast<u8>(*b & ~spurs_task_bit_mask(task));
}

// Returns 0 for a null address. The scan is limited both by SPURS_TASK_ELF_MAX and by the bytes
// left in the 32-bit guest space.
u32 elf_size_at(u32 elf) {
  if (elf == 0) return 0;
  const u64 room = 0x100000000ull - elf;
  return spu_elf_image_size(spurs_ptr(elf), room < SPURS_TASK_ELF_MAX ? room : SPURS_TASK_ELF_MAX);
}

void dump_miss(const char* folder, u64 fp, const u8* elf, u32 size) {
  if (!g_miss_dumps.take(64)) return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/spujob_%016" PRIX64 "_%u.bin", folder, fp, size);
  if (std::FILE* f = host_fopen(path, "wb")) {
    std::fwrite(elf, 1, size, f);
    std::fclose(f);
    std::fprintf(stderr, "[spu_workload] wrote %s\n", path);
  }
}

// The first dispatch with a context shows the buffers its argument words point at.
void dump_context_buffers(u32 context) {
  u32 expected = 0;
  // The exchange lets one thread through even when several dispatch at once;
  // spurs_task_threads_reset arms it again.
  if (!g_ctx_dumped.compare_exchange_strong(expected, 1)) return;
  for (u32 off : {20u, 28u, 152u, 184u, 364u}) {
    const u32 w = spurs_load32(context + off);
    if (w < 1 || w > 0x0FFFFFFF) continue;
    char line[256];
    int at = std::snprintf(line, sizeof line, "[ctxbuf cand 0x%08X +0xCC0]:", w);
    for (u32 k = 0; k < 8; k++) {
      // Nonzero values below 0x40000 are tagged "<LS" because they would fit as local-store
      // addresses.
      const u32 v = spurs_load32(w + 0xCC0 + 4 * k);
      at += std::snprintf(line + at, sizeof line - at, " %08X%s", v, v != 0 && v < 0x40000 ? "<LS" : "");
    }
    std::fprintf(stderr, "%s\n", line);
  }
}

// Image 22's context: the full taskset context with its module marks.
void plant_middleware_context(u8* ls, const task_start& s) {
  const u32 tail[4] = {0xFFFFFFFF, 0x400, 0x2700, 0x3000};
  if (s.taskset == 0) {
    // With no taskset to copy from, this plants little more than the syscall word that makes the
    // run treat the context as present.
    be_store32(ls + 0x27C0, 0x100);
    be_store32(ls + LS_SYSCALL_WORD, LS_SYSCALL);
    for (u32 k = 0; k < 4; k++) be_store32(ls + 0x2FB0 + 4 * k, tail[k]);
    std::fprintf(stderr, "[cri] HLE cri-task ctx (minimal plant): syscallAddr@0x27C4=0xA70\n");
  } else {
    // Must come before the stores below: it writes 0 to 0x27D0 and its own word to 0x2FB8, and
    // both places are then given this image's values.
    const u64 elf = spurs_taskset_init_ls(ls, s.taskset, s.task, 0, 0);
    // The text is exactly 16 characters, so no terminating zero is copied.
    std::memcpy(ls + 0x2840, "SPURSTASK MODULE", 16);
    std::memset(ls + LS_PATTERN, 0xFF, 16);
    be_store32(ls + 0x27D0, 0x1F);
    for (u32 k = 0; k < 4; k++) be_store32(ls + 0x2FB0 + 4 * k, tail[k]);
    std::fprintf(stderr, "[cri] REAL SpursTasksetContext built from taskset 0x%08X task %u (elf=0x%" PRIX64 ")\n", s.taskset,
                 s.task, elf);
  }
  if (s.context != 0) {
    char line[512];
    int at = std::snprintf(line, sizeof line, "[cri] eaContext=0x%08X 64B decode-context:", s.context);
    for (u32 k = 0; k < 64; k++) {
      if (k % 16 == 0) at += std::snprintf(line + at, sizeof line - at, "\n     +%02X:", k);
      at += std::snprintf(line + at, sizeof line - at, " %02X", spurs_load8((s.context & 0x0FFFFFFF) + k));
    }
    std::fprintf(stderr, "%s\n", line);
  }
}

// Image 3 takes a 256-byte work descriptor at its context address: its words, and what
// the ones that look like guest addresses point at.
void dump_work_descriptor(u32 context) {
  char line[1024];
  int at = std::snprintf(line, sizeof line, "[bink-desc] arg=0x%08X 256B work-descriptor:", context);
  // The text fits the buffer: 64 words of 9 characters and 16 row heads of 9 make 720, which with
  // the heading stays below 1024, so sizeof line - at cannot wrap.
  for (u32 k = 0; k < 64; k++) {
    if (k % 4 == 0) at += std::snprintf(line + at, sizeof line - at, "\n   +%03X:", 4 * k);
    at += std::snprintf(line + at, sizeof line - at, " %08X", spurs_load32(context + 4 * k));
  }
  std::fprintf(stderr, "%s\n", line);
  for (u32 k = 0; k < 64; k++) {
    const u32 w = spurs_load32(context + 4 * k);
    if (!((w >= 0x10000 && w <= 0x4FFFFFFF) || w >= 0xC0000000)) continue;
    std::fprintf(stderr, "  [desc+%02X]=0x%08X -> +00:%08X +40:%08X +50:%08X(gate) +54:%08X\n", 4 * k, w, spurs_load32(w),
                 spurs_load32(w + 0x40), spurs_load32(w + 0x50), spurs_load32(w + 0x54));
  }
}

void spu_job_thread_main(void* arg) {
  // The thread owns the start block from here on and deletes it at the end; the dispatcher does
  // not touch it once the thread has started.
  task_start* s = static_cast<task_start*>(arg);
  const u8 stack_mark = 0;
  // 1.
  host_thread_set_name("spu job");
  host_thread_set_stack_guarantee(SPURS_TASK_STACK_GUARANTEE);
  // Repeats the dispatcher's mark, which does no harm. A thread started from inside
  // spu_workload_start_task waits here until that call gives up the start lock.
  spurs_taskset_mark_started(s->taskset, s->task);
  // 2.
  const spurs_task_switches& sw = spurs_task_sw();
  spurs_persist_ls* persist = nullptr;
  bool persisted = false;
  u8* ls = nullptr;
  // A kept local store is tried for tasks of a taskset, but not for image 22. When none is handed
  // out, the task gets a fresh zeroed one.
  if (sw.persist_ls && s->taskset != 0 && s->image != IMAGE_MIDDLEWARE)
    ls = spurs_persist_ls_acquire(s->taskset, s->task, s->image, &persist, &persisted);
  if (ls == nullptr) ls = new (std::nothrow) u8[SPU_LS_SIZE]();
  // A kept local store that was loaded before skips the ELF load, so the task finds the data its
  // earlier run left there.
  bool loaded = persisted;
  if (ls != nullptr && !persisted) {
    // 3.
    u32 entry_ls = 0;
    loaded = spu_elf_load_ls(s->elf, s->size, ls, &entry_ls) == 1;
    if (!loaded) std::fprintf(stderr, "[spu_workload] async image=%d ELF LOAD FAILED\n", s->image);
    if (loaded && persist != nullptr) spurs_persist_ls_mark_loaded(persist);
  }
  if (loaded) {
    if (s->image == IMAGE_MIDDLEWARE) {
      // 4.
      plant_middleware_context(ls, *s);
    } else {
      // 5.
      if (sw.task_delay_s != 0) host_sleep_ms(sw.task_delay_s * 1000);
      // 6.
      if (s->taskset != 0 && !sw.no_taskset) {
        // Written after the ELF load, so that a segment covering this area cannot replace the
        // context. A kept local store gets a new context too, since its old copy of the taskset
        // may be out of date.
        spurs_taskset_init_ls(ls, s->taskset, s->task, 0, 0);
        std::fprintf(stderr, "[taskset] built SpursTasksetContext image=%d taskset=0x%08X task=%u\n", s->image,
                     s->taskset, s->task);
      }
    }
    // 7.
    if (s->image == IMAGE_WORK_DESCRIPTOR && s->context >= 0x10000) dump_work_descriptor(s->context);
    // 8.
    if (sw.serial) spurs_task_serial_lock();
    spu_image_set_task_image(s->image);  // the profiler's image of a PC on this thread
    const i32 rc = spu_job_context_run(s->entry, ls, s->context, s->image, 1, s->has_args != 0 ? s->args : nullptr);
    spu_image_set_task_image(0);
    // 9.
    if (sw.ls_dump[0] != 0) spurs_task_ls_dump(ls, s->image);
    // 10.
    std::fprintf(stderr, "[spu_workload] async image=%d RETURNED rc=%d (job ran to completion, did not loop)\n", s->image,
                 rc);
    if (sw.serial) spurs_task_serial_unlock();
    // 11.
    if (s->taskset != 0) spu_workload_start_task(s->taskset, static_cast<i32>(s->task));
  }
  // 12. Contexts left on this thread's stack leave the reservation list and the engines.
  if (persist != nullptr) spurs_persist_ls_release(persist);
  else delete[] ls;
  delete s;
  // The stack lies below this frame, within the reserved size.
  const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(&stack_mark);
  const void* high = reinterpret_cast<const void*>(here + 64);
  // The range stops 1 MiB short of the reserved size: this frame already lies below the top of the
  // stack, so taking off the full size would reach past its low end.
  const void* low = reinterpret_cast<const void*>(here - (SPURS_TASK_STACK - (1u << 20)));
  spu_resv_leak_check(low, high);
  spu_mfc_engine_release_range(low, high);
  // Comes last, so a count of 0 means that the threads have also finished their cleanup.
  g_threads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

// ---- The taskset context --------------------------------------------------------------------

u64 spurs_taskset_init_ls(u8* ls, u32 taskset, u32 task, u32 b, u32 c) {
  be_store32(ls + LS_KERNEL_WORDS + 0, 0);
  // The taskset holds a 64-bit address here; the local store gets its low 32 bits.
  be_store32(ls + LS_KERNEL_WORDS + 4, static_cast<u32>(spurs_load64(taskset + TASKSET_SPURS)));
  be_store32(ls + LS_KERNEL_WORDS + 8, b);
  be_store32(ls + LS_KERNEL_WORDS + 12, c);
  std::memcpy(ls + LS_MARK, "TKTKTK", 6);
  // A snapshot: later changes to the taskset in guest memory do not show in this copy.
  std::memcpy(ls + LS_TASKSET_COPY, spurs_ptr(taskset), 128);
  const u32 row = spurs_task_row(taskset, task & (SPURS_TASKS - 1));
  std::memcpy(ls + LS_ROW_COPY, spurs_ptr(row), 32);
  std::memset(ls + LS_PATTERN, 0xFF, 16);
  be_store32(ls + 0x27B8, 0);
  be_store32(ls + LS_TASKSET_ADDR, taskset);
  be_store32(ls + 0x27C0, 0x100);
  be_store32(ls + LS_SYSCALL_WORD, LS_SYSCALL);
  be_store32(ls + 0x27CC, b);
  be_store32(ls + 0x27D0, c);
  be_store32(ls + LS_TASK_NUMBER, task);
  be_store32(ls + 0x2FB8, LS_TASKSET_COPY);
  be_store64(ls + 0x2FC0, 0);
  // Returns the 64-bit ELF address from the task's row; spu_workload_start_task reads its low word
  // at +20.
  return spurs_load64(row + 16);
}

// ---- Running a task ----------------------------------------------------------------------------

i32 spu_job_context_run(spu_fn entry, u8* ls, u32 context, i32 image, u32 flag, const u32* args) {
  // 1. The context lives on the heap: a test's or a small thread's stack may not hold it.
  if (entry == nullptr) return -1;
  void* mem = ::operator new(sizeof(spu_context), std::align_val_t{alignof(spu_context)}, std::nothrow);
  if (mem == nullptr) return -1;
  spu_context* ctx = static_cast<spu_context*>(mem);
  std::memset(mem, 0, sizeof(spu_context));
  ctx->ls_ptr = ctx->ls;
  if (spurs_task_ctx_log()) {
    std::fprintf(stderr, "[spu-ctx] new job context %p image=%d\n", static_cast<void*>(ctx), image);
    std::fflush(stderr);
  }
  ctx->resv.image_id = image;
  ctx->gpr[1].w[0] = LS_STACK;
  // The run works on the context's own local store; the caller's buffer is read here and written
  // again after the run.
  std::memcpy(ctx->ls, ls, SPU_LS_SIZE);
  // 2.
  const bool present = be_load32(ctx->ls + LS_SYSCALL_WORD) == LS_SYSCALL;
  // 3.
  spu_reg& r3 = ctx->gpr[3];
  // Four sources for r3, in order: the context address alone when flag is 0; the words the
  // dispatch collected; a fixed word and the context address for image 22 or a missing taskset
  // context; otherwise the first 16 bytes of the task's row.
  if (flag == 0) {
    r3.w[0] = context;
  } else if (args != nullptr) {
    // A zero second word is replaced by the context address, so the task can still find its
    // context.
    r3 = {{args[0], args[1] != 0 ? args[1] : context, args[2], args[3]}};
  } else if (image == IMAGE_MIDDLEWARE || !present) {
    r3.w[0] = 0x400000;
    r3.w[1] = context;
  } else {
    for (u32 k = 0; k < 4; k++) r3.w[k] = be_load32(ctx->ls + LS_ROW_COPY + 4 * k);
  }
  // 4.
  if ((image == IMAGE_MIDDLEWARE || (present && flag == 1)) && be_load32(ctx->ls + 0x2764) != 0) {
    // These are words +0x68, +0x6C, +0x60 and +0x64 of the taskset copy at 0x2700, so its two
    // doublewords arrive in swapped order. A zero word at +0x64 leaves r4 at zero.
    const u32 at[4] = {0x2768, 0x276C, 0x2760, 0x2764};
    for (u32 k = 0; k < 4; k++) ctx->gpr[4].w[k] = be_load32(ctx->ls + at[k]);
  }
  // 5.
  if (present && spurs_taskset_trace()) {
    const spu_reg& a = ctx->gpr[3];
    const spu_reg& b = ctx->gpr[4];
    std::fprintf(stderr, "[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n", image, a.w[0], a.w[1],
                 a.w[2], a.w[3], b.w[0], b.w[1], b.w[2], b.w[3]);
  }
  // 6.
  ctx->run_state = 1;
  spu_run(entry, ctx);
  spu_mfc_engine_release(ctx);
  spu_resv_drop_ctx(&ctx->resv);
  spu_mfc_engine_release(ctx);
  // Hands the final local store back, which is what keeps the data of a persistent one and feeds
  // the dump.
  std::memcpy(ls, ctx->ls, SPU_LS_SIZE);
  ::operator delete(mem, std::align_val_t{alignof(spu_context)});
  return 0;
}

// ---- Dispatch ------------------------------------------------------------------------------------

int spu_async_task_dispatch(const u8* elf, u32 size, u32 context, u32 taskset, u32 task) {
  // 1.
  if (elf == nullptr || size == 0) return 0;
  // The fingerprint of the image bytes selects the translated code. An image without an entry is
  // reported and returns 0, with no thread started.
  const u64 fp = spu_image_fingerprint_cached(elf, size);
  i32 image = 0;
  const spu_fn entry = spu_workload_lookup(fp, &image);
  if (entry == nullptr) {
    // 4.
    if (const char* folder = spurs_kernel_sw().dump_miss) dump_miss(folder, fp, elf, size);
    std::fprintf(stderr, "[spu_workload] async dispatch MISS fp=0x%016" PRIX64 " size=%u\n", fp, size);
    spu_workload_report_miss("async task", fp, size, taskset);
    return 0;
  }
  // 2.
  task_start* s = new (std::nothrow) task_start{elf, size, context, entry, image, {0, 0, 0, 0}, 0, taskset, task};
  if (s == nullptr) return 0;
  // Marked before the thread exists, so that spu_workload_start_task on another thread does not
  // pick the same task meanwhile.
  spurs_taskset_mark_started(taskset, task);
  if (context != 0) {
    for (u32 k = 0; k < 4; k++) s->args[k] = spurs_load32(context + 16 + 4 * k);
    // The four words at context + 16 count as arguments only when the first lies in 0x00400000 to
    // 0x0040FFFF.
    s->has_args = s->args[0] >= 0x00400000 && s->args[0] <= 0x0040FFFF;
  }
  std::fprintf(stderr, "[spu_workload] dispatch HIT (async) fp=0x%016" PRIX64 " args=0x%08X image=%d -> spawning thread\n",
               fp, context != 0 ? s->args[0] : 0, image);
  if (context != 0) dump_context_buffers(context);
  // 3.
  g_threads.fetch_add(1, std::memory_order_acq_rel);
  host_thread_handle* t = g_spurs_thread_start(spu_job_thread_main, s, SPURS_TASK_STACK, "spu job");
  if (t == nullptr) {
    g_threads.fetch_sub(1, std::memory_order_acq_rel);
    // No thread took ownership of the start block, so it is deleted here.
    delete s;
    return 0;
  }
  host_thread_detach(t);
  return 1;
}

// ---- Started records and the next tasks ---------------------------------------------------------

void spurs_taskset_mark_started(u32 taskset, u32 task) {
  // The flag is set while this thread is inside spu_workload_start_task, which already holds the
  // start lock; taking it again here would block the thread on itself.
  if (taskset == 0 || task >= SPURS_TASKS || host_thread()->spurs_starting_tasks != 0) return;
  host_word_lock(&g_start_lock);
  if (started_record* r = started_of(taskset)) set_started(*r, task, true);
  host_word_unlock(&g_start_lock);
}

void spurs_taskset2_task_state(u32 taskset, u32 task, u32 flag, u32 value) {
  if (task >= SPURS_TASKS || !spurs_taskset2_listed(taskset)) return;
  const u32 rec = taskset + TASKSET_EXIT_RECORDS + 16 * task;
  spu_lockline_lock();
  // Flag 0 leaves the record all zero, as task creation wants it. Otherwise the value goes
  // big-endian to bytes 8 to 11 and byte 15 becomes 2, the same mark an ended task gets in
  // spu_workload_start_task.
  std::memset(spurs_ptr(rec), 0, 16);
  if (flag != 0) {
    be_store32(spurs_ptr(rec + 8), value);
    spurs_ptr(rec)[15] = 2;
  }
  spurs_line_notify_unlock(rec);
}

void spu_workload_start_task(u32 taskset, i32 exited) {
  struct next_task {
    u32 task, elf, size, context;
  };
  // 1.
  host_word_lock(&g_start_lock);
  host_thread_state* self = host_thread();
  // Makes the spurs_taskset_mark_started call inside the dispatch below return at once; the marks
  // are set here instead.
  self->spurs_starting_tasks = 1;
  // 2.
  started_record* r = started_of(taskset);
  // A negative number means that no task ended: spurs_wake_taskset_waiters passes -1 to have the
  // bitmaps looked at again.
  const bool valid = exited >= 0 && exited < static_cast<i32>(SPURS_TASKS);
  // Room for all 128 tasks; the scan adds a task number at most once, so count cannot pass the
  // end.
  next_task next[SPURS_TASKS];
  u32 count = 0;
  if (r == nullptr && !valid) {
    spu_lockline_lock();
    spurs_line_notify_unlock(taskset);
  } else {
    // 3.
    if (valid) {
      const u32 t = static_cast<u32>(exited);
      if (spurs_taskset2_listed(taskset)) {
        const u32 rec = taskset + TASKSET_EXIT_RECORDS + 16 * t;
        spu_lockline_lock();
        std::memset(spurs_ptr(rec), 0, 16);
        spurs_ptr(rec)[15] = 2;
        spurs_line_notify_unlock(rec);
      }
      spurs_task_forget(taskset, t);
    }
    // Held from the clearing of the ended task through the choice of the next ones, so that both
    // work on one state of the bitmaps.
    spu_lockline_lock();
    if (valid) {
      const u32 t = static_cast<u32>(exited);
      for (u32 bitmap : {TASKSET_READY, TASKSET_PENDING, TASKSET_ENABLED}) clear_guest_bit(taskset, bitmap, t);
      // Without this, a new task that reuses the number would look started and be passed over.
      if (r != nullptr) set_started(*r, t, false);
    }
    // 4.
    if (r != nullptr) {
      for (u32 n = 0; n < SPURS_TASKS; n++) {
        // A task is started when it is enabled, has no started mark and is ready or pending. One
        // with only its enabled bit set is left for a later call.
        if (!guest_bit(taskset, TASKSET_ENABLED, n) || started_bit(*r, n)) continue;
        if (!guest_bit(taskset, TASKSET_READY, n) && !guest_bit(taskset, TASKSET_PENDING, n)) continue;
        const u32 row = spurs_task_row(taskset, n);
        const u32 elf = spurs_load32(row + 20) & ~0xFu;
        const u32 size = elf_size_at(elf);
        // Without a readable ELF the task's bits stay as they are, so a later call tries it again.
        if (size == 0) continue;
        clear_guest_bit(taskset, TASKSET_PENDING, n);
        set_started(*r, n, true);
        // The context is the low word of the doubleword at +24 of the row. The values are
        // collected now because the dispatch comes after the unlock.
        next[count++] = {n, elf, size, spurs_load32(row + 28)};
      }
    }
    // 5.
    spurs_line_notify_unlock(taskset);
    for (u32 i = 0; i < count; i++) {
      std::fprintf(stderr, "[taskset] start task %u of taskset 0x%08X elf=0x%08X (after task %u exited)\n", next[i].task,
                   taskset, next[i].elf, static_cast<u32>(exited));
      spurs_set_current(taskset, next[i].task);
      spu_async_task_dispatch(spurs_ptr(next[i].elf), next[i].size, next[i].context, taskset, next[i].task);
    }
  }
  // 6.
  self->spurs_starting_tasks = 0;
  host_word_unlock(&g_start_lock);
}

// ---- Tests ------------------------------------------------------------------------------------

u32 spurs_task_threads_running() { return g_threads.load(std::memory_order_acquire); }

void spurs_task_threads_reset() {
  // Waits about ten seconds at most, 10000 sleeps of 1 ms, and then clears the records even if a
  // thread is still running.
  for (int i = 0; i < 10000 && g_threads.load() != 0; i++) host_sleep_ms(1);
  host_word_lock(&g_start_lock);
  std::memset(static_cast<void*>(g_started), 0, sizeof g_started);
  host_word_unlock(&g_start_lock);
  g_ctx_dumped = 0;
}
