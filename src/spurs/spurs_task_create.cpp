// Tasks: the create forms and the task attribute forms, the join records, SendSignal,
// and the two queries on a task's local-store use (its read-only area pattern and the
// size of its context save area).
//
// The join records are keyed by (taskset, task): the record of task n is its taskset's
// list index x 128 + n, so task 0 of a second taskset does not overwrite the first
// one's. They are changed by the PPU threads that create and join tasks, under one
// small lock.
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/host_word_sync.h"
#include "ppu/env_switch.h"
#include "ppu/ppu_diag.h"
#include "spu/spu_workload.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_task.h"
#include "spurs/spurs_taskset.h"

namespace {

constexpr u32 TASK_ATTR_SIZE = 80;    // host byte order
constexpr u32 TASK_ATTR2_SIZE = 36;   // big-endian
constexpr u32 LS_SIZE = 0x40000;
constexpr u32 LS_BLOCK_SHIFT = 11;    // 2 KiB blocks
// 128 blocks of 2 KiB make up the 256 KiB local store, so a mask with one bit per block fits in
// two 64-bit words.
constexpr u32 LS_BLOCKS = 128;

// What join and spurs_task_record_find know of one created task. The other fields count only while
// in_use is set: join clears in_use and leaves the slot to be overwritten by the next task that
// gets the same number.
struct task_record {
  u32 in_use;
  u32 creation;
  u32 state;   // 1 at creation, 0 after join
  u32 joined;
  u32 exit_code;
  u64 elf;
};

// g_records_lock covers these slots and g_next_creation together, so a creation number and the
// record that carries it appear in one step.
task_record g_records[SPURS_TASKSETS * SPURS_TASKS];
u64 g_records_lock = 0;
u32 g_next_creation = 0;

diag_budget g_attr_dumps, g_pattern_reports, g_size_reports;

struct task_switches {
  bool legacy;   // SPURS_TASKATTR_LEGACY
  bool desc;     // SPURS_TASKATTR_DESC
  bool trace;    // SPURS_TASKSET_TRACE
  bool ctx_log;  // SPU_CTX_LOG
};
env_switch_table<task_switches> g_switches;
const task_switches& switches() {
  return g_switches.get([] {
    return task_switches{env_present("SPURS_TASKATTR_LEGACY"), env_present("SPURS_TASKATTR_DESC"),
                         env_present("SPURS_TASKSET_TRACE"), env_present("SPU_CTX_LOG")};
  });
}

// Up to 16 words from ea, each " %08X".
void dump_words(char* line, std::size_t room, int at, u32 ea, u32 count) {
  // snprintf returns the length it wanted to write, so at can pass room when the text is cut, or
  // turn useless after an error. Both end the loop, since room - at would wrap round as an
  // unsigned size.
  for (u32 k = 0; k < count && at > 0 && static_cast<std::size_t>(at) < room; k++)
    at += std::snprintf(line + at, room - at, " %08X", spurs_load32(ea + 4 * k));
}

// SPURS_TASKSET_TRACE: what the argument words and the task-number address point at.
void trace_create(u32 id_out, const u32* args) {
  char line[256];
  for (u32 k = 0; k < 4; k++) {
    // Words outside this window are treated as plain numbers and not followed as guest addresses.
    if (args[k] < 0x10000 || args[k] > 0x4FFFFFFF) continue;
    const int at = std::snprintf(line, sizeof line, "[argdump] arg[%d]=0x%08X ->", static_cast<int>(k), args[k]);
    dump_words(line, sizeof line, at, args[k], 16);
    std::fprintf(stderr, "%s\n", line);
  }
  if (args[2] >= 0x10000 && args[2] <= 0x4FFFFFFF) {
    std::fprintf(stderr, "[heapobj] 0x%08X count@+0xC8=0x%08X\n", args[2], spurs_load32(args[2] + 0xC8));
    for (u32 off = 0; off < 352; off += 16)
      std::fprintf(stderr, "  +%03X: %08X %08X %08X %08X\n", off, spurs_load32(args[2] + off), spurs_load32(args[2] + off + 4),
                   spurs_load32(args[2] + off + 8), spurs_load32(args[2] + off + 12));
  }
  // The lower bound is 64 above 0x10000, so that the block read just before the argument still
  // starts at 0x10000 or higher.
  if (args[3] >= 0x10040 && args[3] <= 0x4FFFFFFF) {
    const u32 block = args[3] - 64;
    std::fprintf(stderr, "[descblk] v10+1344=0x%08X (a1[141]@+0x20, a1[140]@+0x24):\n", block);
    for (u32 off = 0; off < 64; off += 16)
      std::fprintf(stderr, "  +%02X: %08X %08X %08X %08X\n", off, spurs_load32(block + off), spurs_load32(block + off + 4),
                   spurs_load32(block + off + 8), spurs_load32(block + off + 12));
  }
  // The bounds keep id_out - 0x274 from wrapping below zero and hold the result to at most
  // 0x4FFFFFFF.
  if (id_out >= 0x274 && id_out <= 0x50000273) {
    const u32 a1 = id_out - 0x274;
    std::fprintf(stderr, "[a1obj] a1=0x%08X  a1+0x230(dsp0)=0x%08X val=0x%08X  a1+0x234(dsp1)=0x%08X val=0x%08X\n", a1,
                 a1 + 0x230, spurs_load32(a1 + 0x230), a1 + 0x234, spurs_load32(a1 + 0x234));
  }
}

// Stores a value in guest memory in host byte order. The 80-byte task attribute is written this
// way and read back with get_host, so the two must change together; the 36-byte form uses the
// big-endian helpers instead. The memcpy also puts no alignment demand on ea.
template <typename T>
void put_host(u32 ea, T value) {
  std::memcpy(spurs_ptr(ea), &value, sizeof value);
}
template <typename T>
T get_host(u32 ea) {
  T value;
  std::memcpy(&value, spurs_ptr(ea), sizeof value);
  return value;
}

// The record of (taskset, task), or null for a taskset that is not listed.
task_record* record_of(u32 taskset, u32 task) {
  for (u32 i = 0; i < SPURS_TASKSETS; i++) {
    const u32 t = spurs_taskset_list_at(i);
    if (t == 0) return nullptr;
    if (t == taskset) return &g_records[i * SPURS_TASKS + task];
  }
  return nullptr;
}

// Reads four big-endian words; a null address gives four zeros, so a task may be created without
// an argument or a pattern.
void read_words(u32 ea, u32* words) {
  for (u32 k = 0; k < 4; k++) words[k] = ea != 0 ? spurs_load32(ea + 4 * k) : 0;
}

// A plausibility test for words that may be guest pointers; it does not prove that the memory
// behind them is readable.
bool in_user_range(u32 v) { return v >= 0x10000 && v <= 0x2FFFFFFF; }

// Create a task, steps 1 to 9.
i32 create_task(u32 taskset, u32 id_out, u32 elf, u32 context, u32 ls_pattern, u32 argument) {
  // 1.
  u32 args[4], lsp[4];
  read_words(argument, args);
  read_words(ls_pattern, lsp);
  // 2.
  if (taskset == 0) {
    std::fprintf(stderr, "[cellSpurs] CreateTask REJECT null taskset (elf=0x%08X)\n", elf);
    return static_cast<i32>(SPURS_TASK_ERR_NULL);
  }
  if (spurs_current_taskset() == 0) {
    std::fprintf(stderr, "[cellSpurs] CreateTask REJECT no-init (taskset=0x%08X elf=0x%08X)\n", taskset, elf);
    return static_cast<i32>(SPURS_TASK_ERR_STAT);
  }
  // 3.
  const u32 task = spurs_taskset_alloc_task_id(taskset, SPURS_TASKS);
  if (task >= SPURS_TASKS) {
    std::fprintf(stderr, "[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n", taskset);
    return static_cast<i32>(SPURS_TASK_ERR_NO_ID);
  }
  // 4.
  u32 creation;
  // The creation number is taken under the same lock as the record, so two threads creating tasks
  // at once get different numbers. The number is used up even when the taskset is not listed and
  // no record is written.
  host_word_lock(&g_records_lock);
  creation = g_next_creation++;
  if (task_record* r = record_of(taskset, task)) *r = task_record{1, creation, 1, 0, 0, elf};
  host_word_unlock(&g_records_lock);
  // The task number reaches guest memory before the dispatch in step 9, so the new task cannot run
  // ahead of it.
  if (id_out != 0) vm_store32_hle(id_out, task);
  // 5.
  spurs_taskset_mark_started(taskset, task);
  // Clears the exit record, because a reused task number would otherwise still show how its
  // previous owner ended.
  if (spurs_taskset2_listed(taskset)) spurs_taskset2_task_state(taskset, task, 0, 0);
  // 6.
  spurs_taskset_write_task(taskset, task, elf, context, args, lsp);
  // 7.
  spurs_set_current(taskset, task);
  std::printf("[cellSpurs] CreateTask(id=%u, entry=%p, arg=%08X %08X %08X %08X ctx=0x%08X lsp=%08X %08X %08X %08X)\n",
              creation, reinterpret_cast<void*>(static_cast<std::uintptr_t>(elf)), args[0], args[1], args[2], args[3],
              context, lsp[0], lsp[1], lsp[2], lsp[3]);
  // 8.
  if (switches().trace) trace_create(id_out, args);
  // 9.
  const u32 image = elf & ~0xFu;
  // A task without an ELF still has its number, row and record, and the call succeeds; it just
  // gets no thread here.
  if (image == 0) return 0;
  // Bytes left up to the end of the 32-bit guest space, so the size scan cannot run past it: an
  // image at 0xFFFFF000 leaves 0x1000. The sum is done in 64 bits because 0x100000000 does not fit
  // in 32.
  const u64 room = 0x100000000ull - image;
  const u32 size = spu_elf_image_size(spurs_ptr(image), room < SPURS_TASK_ELF_MAX ? room : SPURS_TASK_ELF_MAX);
  // An image whose size cannot be found is not dispatched, and the result of a dispatch is not
  // passed on: the caller gets 0 either way.
  if (size != 0) spu_async_task_dispatch(spurs_ptr(image), size, context, taskset, task);
  return 0;
}

}  // namespace

bool spurs_taskset_trace() { return switches().trace; }
bool spurs_task_ctx_log() { return switches().ctx_log; }

// On false, the two outputs are left untouched. Both values are copied under the lock, so they
// belong to the same creation.
bool spurs_task_record_find(u32 taskset, u32 task, u32* creation, u32* state) {
  if (task >= SPURS_TASKS) return false;
  host_word_lock(&g_records_lock);
  const task_record* r = record_of(taskset, task);
  const bool found = r != nullptr && r->in_use != 0;
  if (found) {
    *creation = r->creation;
    *state = r->state;
  }
  host_word_unlock(&g_records_lock);
  return found;
}

// Creation numbers start again from 0 here, and the switch table is reset along with the records.
void spurs_task_records_reset() {
  host_word_lock(&g_records_lock);
  std::memset(static_cast<void*>(g_records), 0, sizeof g_records);
  g_next_creation = 0;
  host_word_unlock(&g_records_lock);
  g_switches.reset();
}

// ---- Create forms ------------------------------------------------------------------------

i32 cellSpursCreateTask(u32 taskset, u32 id_out, u32 elf, u32 context, u32, u32 ls_pattern, u32 argument) {
  return create_task(taskset, id_out, elf, context, ls_pattern, argument);
}

i32 cellSpursCreateTaskWithAttribute(u32 taskset, u32 id_out, u32 attr) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if (g_attr_dumps.take(SPURS_TASKATTR_REPORTS)) {
    char line[256];
    int at = std::snprintf(line, sizeof line, "[cellSpurs] CreateTaskWithAttr attr=0x%08X raw:", attr);
    for (u32 k = 0; k < 16; k++) at += std::snprintf(line + at, sizeof line - at, " %08X", get_host<u32>(attr + 4 * k));
    std::fprintf(stderr, "%s\n", line);
  }
  // The offsets are the ones _cellSpursTaskAttributeInitialize writes: context at +8 and ELF at
  // +16 as 64-bit values cut to 32-bit addresses, then the pattern address at +24 and the argument
  // address at +28.
  return create_task(taskset, id_out, static_cast<u32>(get_host<u64>(attr + 16)), static_cast<u32>(get_host<u64>(attr + 8)),
                     get_host<u32>(attr + 24), get_host<u32>(attr + 28));
}

i32 cellSpursCreateTask2(u32 taskset, u32 id_out, u32 elf, u32 argument, u32 attr2) {
  if (taskset == 0 || id_out == 0 || elf == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  u32 context = 0, ls_pattern = 0;
  if (attr2 != 0) {
    if (!spurs_guest_range_ok(attr2, TASK_ATTR2_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
    context = spurs_load32(attr2 + 12);
    // The pattern lies inside the attribute at +16 to +31, so its address is passed on, whereas
    // the context is a word to be loaded. A null attr2 means no context and an all-zero pattern.
    ls_pattern = attr2 + 16;
  }
  return create_task(taskset, id_out, elf, context, ls_pattern, argument);
}

// ---- Task attributes ---------------------------------------------------------------------

i32 _cellSpursTaskAttributeInitialize(u32 attr, u32 revision, u32, u32 elf, u32 context, u32 context_size,
                                      u32 ls_pattern, u32 argument) {
  // 1.
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  const task_switches& sw = switches();
  u32 ctx = context, size = context_size, lsp = ls_pattern, arg = argument;
  // 2. The argument address travels in r8.
  if (!sw.legacy) {
    std::printf("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", context_size, argument);
    // The parameters arrive in r3 to r10, which makes context_size the r8 value and context the r7
    // value. The legacy switch keeps the parameters as declared.
    arg = context_size;
    lsp = 0;
  }
  // 3. r7 points at a descriptor {context, size, LS pattern}.
  bool desc = sw.desc;
  bool automatic = false;
  if (!desc && context_size == 0 && in_user_range(context) && spurs_guest_range_ok(context, 12)) {
    const u32 d0 = spurs_load32(context), d1 = spurs_load32(context + 4), d2 = spurs_load32(context + 8);
    // All three words must fit before r7 counts as a descriptor: {0x10200000, 0x4000, 0} passes,
    // while a second word of 0x80 is too small for a size and leaves the register values in force.
    automatic = in_user_range(d0) && d1 >= 0x100 && d1 <= 0x100000 && (d2 == 0 || in_user_range(d2));
    desc = automatic;
  }
  // The range is tested again because the switch can force this form without the checks above. A
  // context address that fails it falls back to the register values.
  if (desc && spurs_guest_range_ok(context, 12)) {
    ctx = spurs_load32(context);
    size = spurs_load32(context + 4);
    lsp = spurs_load32(context + 8);
    arg = context_size;
    std::printf("[cellSpurs] TaskAttr DESC-form%s: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X arg=0x%08X\n",
                 automatic ? " (auto)" : "", context, ctx, size, lsp, arg);
  }
  // The stores below fill the first 32 bytes; clearing first makes the other 48 zero whatever the
  // guest had there.
  std::memset(spurs_ptr(attr), 0, TASK_ATTR_SIZE);
  put_host<u32>(attr + 0, revision);
  put_host<u32>(attr + 4, size);
  put_host<u64>(attr + 8, ctx);
  put_host<u64>(attr + 16, elf);
  put_host<u32>(attr + 24, lsp);
  put_host<u32>(attr + 28, arg);
  // 4.
  std::printf("[cellSpurs] _TaskAttributeInitialize(eaElf=0x%08X ctx=0x%08X szctx=%u lsp=0x%08X arg=0x%08X)\n",
               elf, ctx, size, lsp, arg);
  return 0;
}

i32 cellSpursTaskAttributeInitialize(u32 attr) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  std::memset(spurs_ptr(attr), 0, TASK_ATTR_SIZE);
  put_host<u32>(attr, 1);
  return 0;
}

i32 _cellSpursTaskAttribute2Initialize(u32 attr, u32 revision) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if (!spurs_guest_range_ok(attr, TASK_ATTR2_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  std::memset(spurs_ptr(attr), 0, TASK_ATTR2_SIZE);
  // Big-endian, unlike the 80-byte attribute; cellSpursCreateTask2 reads this form with
  // spurs_load32.
  be_store32(spurs_ptr(attr), revision);
  return 0;
}

// ---- Join and signal -------------------------------------------------------------------------

i32 cellSpursJoinTask(u32, u32 id, u32 exit_code_out) {
  std::printf("[cellSpurs] JoinTask(id=%u)\n", id);
  host_word_lock(&g_records_lock);
  for (task_record& r : g_records) {
    if (r.in_use == 0 || r.creation != id) continue;
    r.state = 0;
    r.joined = 1;
    // The exit code is copied and the slot released under the lock, and the guest store comes
    // after it. A second join with the same id finds no record in use and gets the SRCH error.
    const u32 code = r.exit_code;
    r.in_use = 0;
    host_word_unlock(&g_records_lock);
    if (exit_code_out != 0) be_store32(spurs_ptr(exit_code_out), code);
    return 0;
  }
  host_word_unlock(&g_records_lock);
  return static_cast<i32>(SPURS_TASK_ERR_SRCH);
}

i32 cellSpursSendSignal(u32 taskset, u32 task) {
  std::printf("[cellSpurs] SendSignal(taskset=0x%08X id=%u)\n", taskset, task);
  if (taskset != 0) spurs_task_signal(taskset, task);
  return 0;
}

// ---- Local-store queries ------------------------------------------------------------------------

i32 cellSpursTaskGetReadOnlyAreaPattern(u32 pattern_out, u32 elf) {
  if (pattern_out == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  u64 bits[2] = {0, 0};
  // 52 bytes is the size of an ELF32 header. A null, unreadable or foreign image is no error: the
  // pattern comes out as zeros.
  if (elf != 0 && spurs_guest_range_ok(elf, 52)) {
    const u8* h = spurs_ptr(elf);
    const u32 phnum = be_load16(h + 44);
    // Accepts the ELF magic with class 1 (32-bit) and data encoding 2 (big-endian), the form of an
    // SPU image.
    if (h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[4] == 1 && h[5] == 2 && phnum != 0) {
      // An entry size below 32, the size of an ELF32 program header, is raised to 32, so the loop
      // moves on even when the field is 0.
      const u64 stride = be_load16(h + 42) < 32 ? 32 : be_load16(h + 42);
      const u64 table = static_cast<u64>(elf) + be_load32(h + 28);
      for (u32 i = 0; i < phnum; i++) {
        // Each header's range in 64 bits: the table may point anywhere.
        const u64 ph = table + stride * i;
        if (ph > 0xFFFFFFFFull || !spurs_guest_range_ok(static_cast<u32>(ph), 32)) break;
        const u8* p = spurs_ptr(static_cast<u32>(ph));
        const u32 type = be_load32(p), vaddr = be_load32(p + 8), memsz = be_load32(p + 20), flags = be_load32(p + 24);
        // Keeps loadable segments (type 1) that lack the write flag (2) and end within the local
        // store. The 64-bit sum stops a huge memsz from wrapping round to a small end address.
        if (type != 1 || memsz == 0 || (flags & 2) != 0 || static_cast<u64>(vaddr) + memsz > LS_SIZE) continue;
        // A partly covered block counts as a whole. With vaddr 0x3000 and memsz 0x1800 the last
        // byte is 0x47FF, so blocks 6 to 8 are marked and the first word becomes
        // 0x0380000000000000: block 0 is the top bit.
        u32 last = (vaddr + memsz - 1) >> LS_BLOCK_SHIFT;
        if (last > LS_BLOCKS - 1) last = LS_BLOCKS - 1;
        for (u32 b = vaddr >> LS_BLOCK_SHIFT; b <= last; b++) bits[b >> 6] |= 0x8000000000000000ull >> (b & 63);
      }
    }
  }
  spurs_guest_store64(pattern_out, bits[0]);
  spurs_guest_store64(pattern_out + 8, bits[1]);
  if (g_pattern_reports.take(SPURS_TASK_CALL_REPORTS))
    std::printf("[cellSpurs] TaskGetReadOnlyAreaPattern(elf=0x%08X) -> %016" PRIX64 " %016" PRIX64 "\n", elf,
                 bits[0], bits[1]);
  return 0;
}

i32 cellSpursTaskGetContextSaveAreaSize(u32 size_out, u32 ls_pattern) {
  if (size_out == 0 || ls_pattern == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  const u64 a = spurs_load64(ls_pattern), b = spurs_load64(ls_pattern + 8);
  const u32 blocks = static_cast<u32>(std::popcount(a) + std::popcount(b));
  // One 2 KiB block is added to those the pattern selects: 6 set bits give 6 x 2048 + 2048 = 14336
  // bytes, and an empty pattern still gives 2048.
  const u32 size = blocks * 2048 + 2048;
  vm_store32_hle(size_out, size);
  if (g_size_reports.take(SPURS_TASK_CALL_REPORTS))
    std::printf("[cellSpurs] TaskGetContextSaveAreaSize(ls=%016" PRIX64 " %016" PRIX64 ", %u blocks) -> %u (0x%X)\n",
                 a, b, blocks, size, size);
  return 0;
}
