// The PPU side of the SPURS queue (a 128-byte big-endian object: pop and push indices,
// entry size, depth, buffer, the waiting SPU tasks, the owning taskset) and the SPURS
// LF queue's initialiser. Index words change through the store protocol, so SPU
// reservations on the queue's line are lost; entries and waiter bytes are plain
// stores. Blocking calls poll every millisecond.
#include <cstdio>

#include "host/host.h"
#include "spurs/cellSync.h"
#include "spurs/spurs_task.h"
#include "spurs/sync_common.h"

namespace {

// Moves fixed-size entries through a ring in guest memory, using the object's own index words as
// the shared state. Indices run over twice the depth, so equal indices mean empty and a distance
// of depth means full, with no separate count. Push and pop validate the object's fields again on
// every call, wait for room or data, copy the entry and then move their index. Push finally hands
// the wake-up to the task code. The LF queue shares the initial checks but has its own field
// layout.
constexpr u32 Q_POP = 0x00, Q_PUSH = 0x04, Q_SIZE = 0x08, Q_DEPTH = 0x0C, Q_BUFFER = 0x10, Q_MARK = 0x18,
              Q_DIRECTION = 0x1C, Q_WAITERS = 0x20, Q_WAITING = 0x21, Q_TASKSET = 0x70, Q_BYTES = 0x80;
// Both indices run to 2 x depth - 1 and must stay below 2^31 (bit 31 marks a
// complemented word), so a deeper queue is refused.
constexpr u32 DEPTH_LIMIT = 1u << 30;

// Does no range check of its own, so callers must have checked the queue address first.
u32 load(u32 ea) { return be_load32(vm_base + ea); }
// An index word w holds the index, or its one's complement when bit 31 is set.
i32 decode(u32 w) { return static_cast<i32>(w ^ static_cast<u32>(static_cast<i32>(w) >> 31)); }

// Fields read once at the start of a call. A blocking wait keeps using them and rereads just the
// index words.
struct queue_view {
  u32 size, depth, buffer, taskset;
};

// Returns 0 or the error to pass on. The caller must already have checked the object's 128 bytes.
u32 read_view(u32 queue, queue_view* v) {
  const u8* q = vm_base + queue;
  v->size = be_load32(q + Q_SIZE);
  v->depth = be_load32(q + Q_DEPTH);
  v->buffer = lo32(be_load64(q + Q_BUFFER));
  v->taskset = lo32(be_load64(q + Q_TASKSET));
  // The depth limit also keeps 2 x depth inside 32 bits for the index arithmetic.
  if (v->size == 0 || v->depth == 0 || v->depth >= DEPTH_LIMIT || v->buffer == 0) return SPURS_Q_ERR_INVAL;
  // Sizes multiplied in 64 bits: the entries of a rewritten object must stay in the space.
  if (!sync_range_ok(v->buffer, u64{v->size} * v->depth)) return SPURS_Q_ERR_INVAL;
  return 0;
}

// When push has wrapped and pop has not, the difference is negative and 2 x depth corrects it.
// With depth 4, pop 6 and push 1 give -5 + 8 = 3 entries, while pop 1 and push 5 give 4, a full
// queue.
u32 entries(i32 pop, i32 push, u32 depth) {
  return push >= pop ? static_cast<u32>(push - pop) : static_cast<u32>(push - pop) + 2 * depth;
}

// The common initialiser check and zero fill of both queue kinds.
u32 initialise_checks(u32 queue, u32 buffer, u32 size, u32 depth) {
  if (queue == 0 || buffer == 0 || !sync_range_ok(queue, Q_BYTES)) return SPURS_Q_ERR_NULL;
  if (size == 0 || depth == 0 || depth >= DEPTH_LIMIT) return SPURS_Q_ERR_INVAL;
  // The 64-bit product cannot wrap, so an oversized request is caught here. The initialisers can
  // then multiply size by depth in 32 bits.
  if (!sync_range_ok(buffer, u64{size} * depth)) return SPURS_Q_ERR_INVAL;
  // Every check comes before this first store, so a refused call leaves the object untouched. Zero
  // indices mean an empty queue, and a zero waiter count means no waiting task.
  for (u32 off = 0; off < Q_BYTES; off += 4) vm_store32_hle(queue + off, 0);
  return 0;
}

// The text is used as a printf format and must take exactly one unsigned argument, the queue
// address.
void call_line(diag_budget& budget, const char* text, u32 queue) {
  if (budget.take(SPURS_QUEUE_CALL_REPORTS)) std::printf(text, queue);
}

}  // namespace

i32 _cellSpursQueueInitialize(u32, u32 taskset, u32 queue, u32 buffer, u32 size, u32 depth, u32 direction) {
  if (const u32 r = initialise_checks(queue, buffer, size, depth)) return static_cast<i32>(r);
  vm_store32_hle(queue + Q_SIZE, size);
  vm_store32_hle(queue + Q_DEPTH, depth);
  vm_store64_hle(queue + Q_BUFFER, buffer);
  vm_store32_hle(queue + Q_MARK, 0xFFFFFFFFu);
  vm_store32_hle(queue + Q_DIRECTION, direction);
  vm_store64_hle(queue + Q_TASKSET, taskset);
  vm_store_range(buffer, nullptr, size * depth);
  if (g_sync_reports.queue_init.take(SPURS_QUEUE_CALL_REPORTS)) {
    std::printf("[cellSpurs] _QueueInitialize(taskset=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE "
                "line written\n",
                taskset, queue, buffer, size, depth, direction);
  }
  return 0;
}

i32 cellSpursQueuePushBody(u32 queue, u32 source, u32 blocking) {
  // The call line of every push, capped; the push itself always runs.
  const u32 n = g_sync_reports.queue_push_call.next();
  // The call whose number equals the limit prints the suppression notice once; later calls print
  // nothing.
  if (n < SPURS_QUEUE_CALL_REPORTS) {
    std::printf("[cellSpurs] QueuePushBody(q=0x%08X data=0x%08X blocking=%u)\n", queue, source, blocking);
  } else if (n == SPURS_QUEUE_CALL_REPORTS) {
    std::printf("[cellSpurs] QueuePushBody further logs suppressed\n");
  }
  if (queue == 0 || source == 0 || !sync_range_ok(queue, Q_BYTES)) return static_cast<i32>(SPURS_Q_ERR_NULL);
  queue_view v{};
  if (const u32 r = read_view(queue, &v)) return static_cast<i32>(r);
  if (!sync_range_ok(source, v.size)) return static_cast<i32>(SPURS_Q_ERR_INVAL);
  u32 pop_word = load(queue + Q_POP), push_word = load(queue + Q_PUSH);
  // Full is tested with >=, so index words that lie further apart than the depth also count as
  // full. Both words are reloaded after each sleep, and a blocking push has no timeout.
  while (entries(decode(pop_word), decode(push_word), v.depth) >= v.depth) {
    if (blocking == 0) return static_cast<i32>(SPURS_Q_ERR_BUSY);
    host_sleep_ms(1);
    pop_word = load(queue + Q_POP);
    push_word = load(queue + Q_PUSH);
  }
  const u32 push = static_cast<u32>(decode(push_word));
  // The index covers two laps of the buffer. With depth 4, indices 1 and 5 both use slot 1.
  const u32 slot = push % v.depth;
  // The entry is written before the push index moves, because a consumer that sees the new index
  // may read the slot at once.
  vm_store_range(v.buffer + slot * v.size, vm_base + source, v.size);
  // Wraps at twice the depth, not at the depth: with depth 4, index 7 goes to 0. Wrapping at 4
  // would make a full queue look empty.
  const u32 next = (push + 1) % (2 * v.depth);
  vm_store32_hle(queue + Q_PUSH, next);
  // The oldest waiting task leaves the list and is signalled.
  u8* q = vm_base + queue;
  const u32 waiters = q[Q_WAITERS];
  i32 woke = -1;
  // A count outside the list's range is ignored, so the decrement below cannot go under zero.
  // Without a taskset there is nobody to signal, and the list stays as it is.
  if (v.taskset != 0 && waiters >= 1 && waiters <= SPURS_QUEUE_WAITERS) {
    woke = q[Q_WAITING];
    // Shifts the remaining tasks forward: waiters 5, 9, 2 wake task 5 and leave 9, 2, 0 with a
    // count of 2.
    q[Q_WAITING] = q[Q_WAITING + 1];
    q[Q_WAITING + 1] = q[Q_WAITING + 2];
    q[Q_WAITING + 2] = 0;
    q[Q_WAITERS] = static_cast<u8>(waiters - 1);
    // Signalled after the list is updated, so the woken task no longer finds itself in it.
    spurs_task_signal(v.taskset, static_cast<u32>(woke));
  }
  const u32 number = g_sync_reports.queue_push.next();
  if (number < SPURS_QUEUE_OP_REPORTS) {
    std::printf("[cellSpurs] QueuePush#%d q=0x%08X slot=%u (cur=%u->%u) buf=0x%08X+0x%X size=%u depth=%u "
                "waiters=%u woke=%d sync=%d/%d tail=%d->%d taskset=0x%08X\n",
                static_cast<int>(number), queue, slot, push, next, v.buffer, slot * v.size, v.size, v.depth, waiters,
                woke, static_cast<i32>(pop_word), decode(pop_word), static_cast<i32>(push_word),
                static_cast<i32>(next), v.taskset);
  }
  return 0;
}

i32 cellSpursQueuePopBody(u32 queue, u32 destination, u32 peek, u32 blocking) {
  if (queue == 0 || destination == 0 || !sync_range_ok(queue, Q_BYTES)) return static_cast<i32>(SPURS_Q_ERR_NULL);
  // Requires the object to start on a 128-byte boundary.
  if ((queue & 0x7F) != 0) return static_cast<i32>(SPURS_Q_ERR_ALIGN);
  queue_view v{};
  if (const u32 r = read_view(queue, &v)) return static_cast<i32>(r);
  if (!sync_range_ok(destination, v.size)) return static_cast<i32>(SPURS_Q_ERR_INVAL);
  u32 pop_word = load(queue + Q_POP);
  for (;;) {
    // A complemented pop word makes pop wait even if entries are present. Push, in contrast,
    // decodes such a word and carries on.
    const bool busy = (pop_word & 0x80000000u) != 0;
    if (!busy && entries(decode(pop_word), decode(load(queue + Q_PUSH)), v.depth) != 0) break;
    if (blocking == 0) return static_cast<i32>(SPURS_Q_ERR_BUSY);
    host_sleep_ms(1);
    pop_word = load(queue + Q_POP);
  }
  const u32 pop = static_cast<u32>(decode(pop_word));
  const u32 slot = pop % v.depth;
  // The entry is copied out before the pop index moves, since moving it lets a producer reuse the
  // slot.
  vm_store_range(destination, vm_base + v.buffer + slot * v.size, v.size);
  // A peek keeps the index, so the next pop returns the same entry.
  const u32 next = peek != 0 ? pop : (pop + 1) % (2 * v.depth);
  if (peek == 0) vm_store32_hle(queue + Q_POP, next);
  const u32 number = g_sync_reports.queue_pop.next();
  if (number < SPURS_QUEUE_OP_REPORTS) {
    std::printf("[cellSpurs] QueuePop#%d q=0x%08X slot=%u (%d->%d) size=%u depth=%d peek=%u blk=%u\n",
                static_cast<int>(number), queue, slot, static_cast<i32>(pop),
                static_cast<i32>(next), v.size, static_cast<i32>(v.depth), peek, blocking);
  }
  return 0;
}

i32 cellSpursQueueSize(u32 queue, u32 out) {
  if (queue == 0 || out == 0 || !sync_range_ok(queue, Q_BYTES) || !sync_range_ok(out, 4)) {
    return static_cast<i32>(SPURS_Q_ERR_NULL);
  }
  if ((queue & 0x7F) != 0) return static_cast<i32>(SPURS_Q_ERR_ALIGN);
  const u32 depth = load(queue + Q_DEPTH);
  // Size and buffer play no part in the count, so depth alone is checked. A depth with bit 31
  // clear still lets 2 x depth fit in 32 bits.
  if (depth == 0 || (depth & 0x80000000u) != 0) return static_cast<i32>(SPURS_Q_ERR_INVAL);
  // Complemented words are decoded too: with depth 4, pop 6 and a push word of 0xFFFFFFFE, which
  // decodes to 1, give 3 entries. The two loads are separate, so the result is a momentary
  // estimate.
  const i32 pop = decode(load(queue + Q_POP)), push = decode(load(queue + Q_PUSH));
  const u32 size = entries(pop, push, depth);
  vm_store32_hle(out, size);
  const u32 c = g_sync_reports.queue_size.next();
  // Early calls are printed whatever the result; from then up to the second limit, just those that
  // find entries.
  if (c < SPURS_QUEUE_SIZE_REPORTS || (c < SPURS_QUEUE_SIZE_BUSY_REPORTS && size != 0)) {
    std::printf("[cellSpurs] QueueSize(q=0x%08X) -> %u (pop=%d push=%d mod=%d)\n", queue, size, pop, push,
                static_cast<i32>(depth));
  }
  return 0;
}

i32 cellSpursQueueClear(u32 queue) {
  call_line(g_sync_reports.queue_clear, "[cellSpurs] QueueClear(q=0x%08X)\n", queue);
  return 0;
}

i32 cellSpursQueueAttachLv2EventQueue(u32 queue) {
  call_line(g_sync_reports.queue_attach, "[cellSpurs] QueueAttachLv2EventQueue(q=0x%08X)\n", queue);
  return 0;
}

i32 _cellSpursLFQueueInitialize(u32 owner, u32 queue, u32 buffer, u32 size, u32 depth, u32 direction) {
  if (const u32 r = initialise_checks(queue, buffer, size, depth)) return static_cast<i32>(r);
  // These offsets differ from the other queue's: 0x10 holds the entry size here but the buffer
  // address there. An LF queue must therefore not be passed to the push and pop calls above.
  vm_store32_hle(queue + 0x0C, depth);
  vm_store32_hle(queue + 0x10, size);
  vm_store32_hle(queue + 0x14, depth);
  vm_store64_hle(queue + 0x18, buffer);
  vm_store64_hle(queue + 0x70, owner);
  vm_store_range(buffer, nullptr, size * depth);
  if (g_sync_reports.lf_init.take(SPURS_QUEUE_CALL_REPORTS)) {
    std::printf("[cellSpurs] _LFQueueInitialize(owner=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE "
                "line written\n",
                owner, queue, buffer, size, depth, direction);
  }
  return 0;
}

i32 cellSpursLFQueueAttachLv2EventQueue(u32 queue) {
  call_line(g_sync_reports.lf_attach, "[cellSpurs] LFQueueAttachLv2EventQueue(q=0x%08X)\n", queue);
  return 0;
}
