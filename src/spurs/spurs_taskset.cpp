// Tasksets: creation in the guest's big-endian layout, the taskset attribute forms, the
// calls that only log (destroy, shutdown, join), barriers, exit codes and the taskset
// information; the host lists of tasksets, the current-task values, and the task-number
// bitmaps the task calls and the task threads change.
//
// Bitmap changes take the lock-line lock and notify the line, so SPU code holding a
// reservation on the taskset's first line sees them; header and row words go through
// the store protocol one by one.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lv2/event.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_taskset.h"

namespace {

constexpr u32 TASKSET_ATTR_SIZE = 88;    // host byte order
constexpr u32 TASKSET_ATTR2_SIZE = 128;  // big-endian
constexpr u32 TASKSET_ATTR_REVISION = 0;
constexpr u32 TASKSET_ATTR_ARG = 8;
constexpr u32 TASKSET_ATTR_SIZE_FIELD = 24;
constexpr u32 BARRIER_SIZE = 128;
constexpr u32 EXIT_CODE_SIZE = 128;
// 9248 is 0x2420, so the block at INFO_ARG (0x2400) is the last 32 bytes of the information.
constexpr u32 INFO_SIZE = 9248;
constexpr u32 INFO_ARG = 0x2400;

// Each list is written by the creating PPU thread and read by task threads and the
// SPU-store hook; entries are atomic and never removed, so a reader sees whole values.
std::atomic<u32> g_tasksets[SPURS_TASKSETS];
// A second-form taskset goes into both lists, because its creation runs the common body first;
// this list is what tells the two forms apart.
std::atomic<u32> g_tasksets2[SPURS_TASKSETS2];
std::atomic<u32> g_current_taskset{0}, g_current_spurs{0}, g_current_task{0};

// Copies in host byte order and past the store protocol. A field written with this must be read
// back with get_host, not with the big-endian spurs_load32 or spurs_load64. The memcpy also puts
// no alignment demand on the address.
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

// Claims the first empty slot without a lock. The address must not be 0, since 0 marks an empty
// slot. An address already present keeps its slot, and when every slot holds another address the
// call returns with the list unchanged.
void list_add(std::atomic<u32>* list, u32 count, u32 taskset) {
  for (u32 i = 0; i < count; i++) {
    u32 seen = list[i].load(std::memory_order_acquire);
    if (seen == taskset) return;
    if (seen == 0 && list[i].compare_exchange_strong(seen, taskset)) return;
    // A failed exchange loads the winner's address into seen. If two threads add the same taskset
    // and both find slot 0 empty, the loser sees its own address here and stops, instead of
    // storing a duplicate in slot 1.
    if (seen == taskset) return;
  }
}

bool list_has(const std::atomic<u32>* list, u32 count, u32 taskset) {
  if (taskset == 0) return false;
  for (u32 i = 0; i < count; i++) {
    const u32 seen = list[i].load(std::memory_order_acquire);
    if (seen == taskset) return true;
    // Slots fill from the front and are not cleared singly, so the first empty one ends the list.
    if (seen == 0) return false;
  }
  return false;
}

// A zero fill of a guest range through the store protocol's range form.
void zero_guest(u32 ea, u32 size) { vm_store_range(ea, nullptr, size); }

// A missing guest memory base gives the same error as a null taskset. The taskset's memory is not
// read.
i32 log_only(u32 taskset, const char* name) {
  if (taskset == 0 || vm_base == nullptr) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  std::printf("[cellSpurs] %s()\n", name);
  return 0;
}

}  // namespace

// ---- Lists and current values -----------------------------------------------------------

bool spurs_taskset_listed(u32 taskset) { return list_has(g_tasksets, SPURS_TASKSETS, taskset); }
bool spurs_taskset2_listed(u32 taskset) { return list_has(g_tasksets2, SPURS_TASKSETS2, taskset); }

// An index out of range and an unused slot both give 0, so a caller walking upwards can stop at
// the first 0.
u32 spurs_taskset_list_at(u32 index) {
  return index < SPURS_TASKSETS ? g_tasksets[index].load(std::memory_order_acquire) : 0;
}

u32 spurs_current_taskset() { return g_current_taskset.load(std::memory_order_acquire); }
u32 spurs_current_spurs() { return g_current_spurs.load(std::memory_order_acquire); }
u32 spurs_current_task() { return g_current_task.load(std::memory_order_acquire); }

// These are three separate stores, so a concurrent reader can pair the new taskset with the
// previous task. With taskset 0 the instance keeps its last value, as there is no header to read
// it from.
void spurs_set_current(u32 taskset, u32 task) {
  g_current_taskset.store(taskset, std::memory_order_release);
  if (taskset != 0) g_current_spurs.store(static_cast<u32>(spurs_load64(taskset + TASKSET_SPURS)), std::memory_order_release);
  g_current_task.store(task, std::memory_order_release);
}

void spurs_taskset_lists_reset() {
  for (auto& t : g_tasksets) t.store(0);
  for (auto& t : g_tasksets2) t.store(0);
  g_current_taskset = g_current_spurs = g_current_task = 0;
}

// ---- Guest words and bitmaps --------------------------------------------------------------

void spurs_guest_store64(u32 ea, u64 value) { vm_store64_hle(ea, value); }

// The loop clears the six bitmaps, twelve 8-byte stores over 0x00 to 0x5F. The last word written
// ends at 0x18A0, so the block must be at least that long even when a smaller size is passed.
void spurs_taskset_layout_init(u32 taskset, u32 spurs, u64 argument, u32 size) {
  for (u32 off = 0; off < TASKSET_SPURS; off += 8) spurs_guest_store64(taskset + off, 0);
  spurs_guest_store64(taskset + TASKSET_SPURS, spurs);
  spurs_guest_store64(taskset + TASKSET_ARG, argument);
  vm_store32_hle(taskset + TASKSET_INFO_WORD, 0);
  spurs_guest_store64(taskset + TASKSET_WORD_78, 0);
  vm_store32_hle(taskset + TASKSET_SIZE_FIELD, size);
  vm_store32_hle(taskset + TASKSET_FLAG1, 0);
  vm_store32_hle(taskset + TASKSET_FLAG2, 0);
}

// Finding the clear bit and setting it happen under one hold of the lock, so two callers cannot
// get the same number. With tasks 0 to 8 enabled, the scan stops at task 9: byte 0x31 of the
// taskset, mask 0x40.
u32 spurs_taskset_alloc_task_id(u32 taskset, u32 limit) {
  const u32 n = limit < SPURS_TASKS ? limit : SPURS_TASKS;
  spu_lockline_lock();
  // The failure value is the limit as passed, not the clamped n, so callers must compare the
  // result with their own limit.
  u32 task = limit;
  for (u32 t = 0; t < n; t++) {
    u8* byte = spurs_ptr(spurs_task_bit_byte(taskset + TASKSET_ENABLED, t));
    if ((*byte & spurs_task_bit_mask(t)) != 0) continue;
    *byte = static_cast<u8>(*byte | spurs_task_bit_mask(t));
    task = t;
    break;
  }
  // Runs on failure too, because this call is also what releases the lock.
  spurs_line_notify_unlock(taskset + TASKSET_ENABLED);
  return task;
}

// The row is written before the bits, so code that sees READY finds the row's words in place. Task
// 2, for example, has its row at 0x80 + 2 * 48 = 0xE0. Setting ENABLED again for a number that
// came from spurs_taskset_alloc_task_id changes nothing.
void spurs_taskset_write_task(u32 taskset, u32 task, u32 elf, u32 context, const u32* args, const u32* ls_pattern) {
  const u32 row = spurs_task_row(taskset, task);
  for (u32 k = 0; k < 4; k++) vm_store32_hle(row + 4 * k, args != nullptr ? args[k] : 0);
  spurs_guest_store64(row + 16, elf);
  spurs_guest_store64(row + 24, context);
  for (u32 k = 0; k < 4; k++) vm_store32_hle(row + 32 + 4 * k, ls_pattern != nullptr ? ls_pattern[k] : 0);
  // Each bitmap gets its own hold of the lock, so ENABLED can be seen set while READY is still
  // clear, but this call does not produce the reverse.
  for (u32 bitmap : {TASKSET_ENABLED, TASKSET_READY}) {
    spu_lockline_lock();
    u8* byte = spurs_ptr(spurs_task_bit_byte(taskset + bitmap, task));
    *byte = static_cast<u8>(*byte | spurs_task_bit_mask(task));
    spurs_line_notify_unlock(taskset + bitmap);
  }
}

// ---- Creating a taskset ----------------------------------------------------------------------

u32 spurs_create_taskset(u32 spurs, u32 taskset, u64 argument, u32 size) {
  // 1.
  if (spurs == 0 || taskset == 0) {
    std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT null (spurs=0x%08X taskset=0x%08X)\n", spurs, taskset);
    return SPURS_TASK_ERR_NULL;
  }
  // 2.
  if (spurs_find(spurs) == nullptr) {
    std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT unregistered spurs=0x%08X (taskset=0x%08X)\n", spurs, taskset);
    return SPURS_ERR_NO_INSTANCE;
  }
  // 3.
  if (size == 0 || !spurs_guest_range_ok(taskset, size)) return SPURS_TASK_ERR_RANGE;
  // 4.
  zero_guest(taskset, size);
  // Must follow the zero fill, which would otherwise wipe the instance, argument and size words.
  spurs_taskset_layout_init(taskset, spurs, argument, size);
  // 5.
  g_current_taskset.store(taskset, std::memory_order_release);
  // The current task is left as it was, unlike in spurs_set_current.
  g_current_spurs.store(spurs, std::memory_order_release);
  // Listing comes after the layout, so a thread that finds the taskset in the list finds its
  // header filled in. Creating again at the same address reuses the slot.
  list_add(g_tasksets, SPURS_TASKSETS, taskset);
  std::printf("[cellSpurs] CreateTaskset() ea=0x%08X spurs=0x%08X (real BE layout)\n", taskset, spurs);
  return 0;
}

i32 cellSpursCreateTaskset(u32 spurs, u32 taskset, u64 argument) {
  return static_cast<i32>(spurs_create_taskset(spurs, taskset, argument, TASKSET_SIZE));
}

i32 cellSpursCreateTasksetWithAttribute(u32 spurs, u32 taskset, u32 attr) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if ((attr & 7) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  if (!spurs_guest_range_ok(attr, TASKSET_ATTR_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  const u32 size = get_host<u32>(attr + TASKSET_ATTR_SIZE_FIELD);
  // TASKSET2_SIZE here gives a larger zeroed block and size word; the second list and the event
  // flags belong to cellSpursCreateTaskset2.
  if (size != TASKSET_SIZE && size != TASKSET2_SIZE) return static_cast<i32>(SPURS_TASK_ERR_INVAL);
  return static_cast<i32>(spurs_create_taskset(spurs, taskset, get_host<u64>(attr + TASKSET_ATTR_ARG), size));
}

i32 cellSpursCreateTaskset2(u32 spurs, u32 taskset, u32 attr2) {
  u64 argument = 0;
  // A null attribute is accepted and means argument 0.
  if (attr2 != 0) {
    if (!spurs_guest_range_ok(attr2, TASKSET_ATTR2_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
    if ((spurs_load32(attr2 + 32) & 15) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
    argument = spurs_load64(attr2 + 8);
  }
  // Address 0 passes this mask and is rejected as null by the common body.
  if ((taskset & 0x7F) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  const u32 r = spurs_create_taskset(spurs, taskset, argument, TASKSET2_SIZE);
  if (r != 0) return static_cast<i32>(r);
  list_add(g_tasksets2, SPURS_TASKSETS2, taskset);
  // The flags have to be created after the common body, which sets both flag words to 0.
  event_flag_create_host(taskset + TASKSET_FLAG1, 0);
  event_flag_create_host(taskset + TASKSET_FLAG2, 0);
  return 0;
}

// The taskset stays listed and its guest memory unchanged after any of these three calls, and the
// join returns without waiting for tasks.
i32 cellSpursDestroyTaskset(u32 taskset) { return log_only(taskset, "DestroyTaskset"); }
i32 cellSpursShutdownTaskset(u32 taskset) { return log_only(taskset, "ShutdownTaskset"); }
i32 cellSpursJoinTaskset(u32 taskset) { return log_only(taskset, "JoinTaskset"); }

// ---- Taskset attributes ---------------------------------------------------------------------

i32 cellSpursTasksetAttributeInitialize(u32 attr) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  std::memset(spurs_ptr(attr), 0, TASKSET_ATTR_SIZE);
  put_host<u32>(attr + TASKSET_ATTR_REVISION, 1);
  put_host<u32>(attr + TASKSET_ATTR_SIZE_FIELD, TASKSET_SIZE);
  return 0;
}

// The unnamed third parameter is ignored. Revision 0 is stored as 1, while the log line prints the
// value passed in.
i32 _cellSpursTasksetAttributeInitialize(u32 attr, u32 revision, u32, u64 argument) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  std::memset(spurs_ptr(attr), 0, TASKSET_ATTR_SIZE);
  put_host<u32>(attr + TASKSET_ATTR_REVISION, revision == 0 ? 1 : revision);
  put_host<u64>(attr + TASKSET_ATTR_ARG, argument);
  put_host<u32>(attr + TASKSET_ATTR_SIZE_FIELD, TASKSET_SIZE);
  std::printf("[cellSpurs] _TasksetAttributeInitialize(rev=%u)\n", revision);
  return 0;
}

i32 _cellSpursTasksetAttribute2Initialize(u32 attr, u32 revision) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if (!spurs_guest_range_ok(attr, TASKSET_ATTR2_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  // Leaves the argument at +8 and the word at +32 zero, so a freshly initialized attribute passes
  // the multiple-of-16 check in cellSpursCreateTaskset2.
  std::memset(spurs_ptr(attr), 0, TASKSET_ATTR2_SIZE);
  be_store32(spurs_ptr(attr), revision);
  std::memset(spurs_ptr(attr + 16), 1, 8);
  be_store32(spurs_ptr(attr + 24), 8);
  return 0;
}

// Checks the pointer and stores no name.
i32 cellSpursTasksetAttributeSetName(u32 attr) { return attr == 0 ? static_cast<i32>(SPURS_TASK_ERR_NULL) : 0; }

i32 cellSpursTasksetAttributeSetTasksetSize(u32 attr, u32 size) {
  if (attr == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if ((attr & 7) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  // The same two sizes that cellSpursCreateTasksetWithAttribute accepts when it reads this field
  // back.
  if (size != TASKSET_SIZE && size != TASKSET2_SIZE) return static_cast<i32>(SPURS_TASK_ERR_INVAL);
  if (!spurs_guest_range_ok(attr, TASKSET_ATTR_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  put_host<u32>(attr + TASKSET_ATTR_SIZE_FIELD, size);
  return 0;
}

// ---- Exit codes, barriers, information ------------------------------------------------------

i32 cellSpursTaskExitCodeInitialize(u32 exit_code) {
  // Null is tested first because 0 would pass the alignment mask below.
  if (exit_code == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if ((exit_code & 0x7F) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  if (!spurs_guest_range_ok(exit_code, EXIT_CODE_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  zero_guest(exit_code, EXIT_CODE_SIZE);
  return 0;
}

i32 cellSpursBarrierInitialize(u32 taskset, u32 barrier, u32 total) {
  if (taskset == 0 || barrier == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if ((taskset & 0x7F) != 0 || (barrier & 0x7F) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  if (total < 1 || total > SPURS_TASKS) return static_cast<i32>(SPURS_TASK_ERR_INVAL);
  if (!spurs_guest_range_ok(barrier, BARRIER_SIZE)) return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  zero_guest(barrier, BARRIER_SIZE);
  // Words 0x04 and 0x34 are the two that do not stay zero; a total of 1 up to SPURS_TASKS reaches
  // this point.
  vm_store32_hle(barrier + 4, total);
  vm_store32_hle(barrier + 0x34, taskset);
  std::printf("[cellSpurs] BarrierInitialize(taskset=0x%08X, barrier=0x%08X, total=%u)\n", taskset, barrier, total);
  return 0;
}

i32 cellSpursGetTasksetInfo(u32 taskset, u32 info) {
  if (taskset == 0 || info == 0) return static_cast<i32>(SPURS_TASK_ERR_NULL);
  if ((taskset & 0x7F) != 0) return static_cast<i32>(SPURS_TASK_ERR_ALIGN);
  // The first-form size is enough for both forms, since the furthest word read, the size field,
  // lies at 0x1890.
  if (!spurs_guest_range_ok(info, INFO_SIZE) || !spurs_guest_range_ok(taskset, TASKSET_SIZE))
    return static_cast<i32>(SPURS_TASK_ERR_RANGE);
  // The information is cleared before the taskset is read, so the two blocks must not overlap.
  zero_guest(info, INFO_SIZE);
  u8 arg[8];
  // Copied as raw bytes, so the argument stays big-endian without a swap.
  std::memcpy(arg, spurs_ptr(taskset + TASKSET_ARG), 8);
  vm_store_range(info + INFO_ARG, arg, 8);
  vm_store32_hle(info + INFO_ARG + 8, spurs_load32(taskset + TASKSET_INFO_WORD));
  vm_store32_hle(info + INFO_ARG + 0xC, 0);
  // Offset 0x241C is the last word of the 9248 bytes.
  vm_store32_hle(info + INFO_ARG + 0x1C, spurs_load32(taskset + TASKSET_SIZE_FIELD));
  return 0;
}

// ---- Tests ---------------------------------------------------------------------------------------

void spurs_taskset_reset_for_tests() {
  // The threads are waited for first, because running ones still use the tables emptied by the
  // calls that follow.
  spurs_task_threads_reset();
  spurs_task_records_reset();
  spurs_task_park_reset();
  spurs_taskset_lists_reset();
}
