// SPURS job queues reduced to bookkeeping: a push is given the next job id and recorded
// as complete at once (no job runs); a wait succeeds for an id among the last
// SPURS_JQ_RING pushed. The guest job-queue and port objects hold the record index in
// their first word, in host byte order, as do the attributes: only these handlers read
// them. One lock serialises the table, so concurrent pushes lose no update.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

struct spurs_jq_record {
  u32 in_use;
  u32 max_depth;
  u32 in_progress;
  u32 next_id;
  u32 pushed;
  u32 completed;
  u32 recent[SPURS_JQ_RING];
  u32 ring_pos;
};

spurs_jq_record g_records[SPURS_JQ_RECORDS];
std::mutex g_lock;

constexpr u32 ATTR_BYTES = 36;

u32 host_word(u32 ea) {
  u32 v = 0;
  std::memcpy(&v, vm_base + ea, 4);
  return v;
}
void set_host_word(u32 ea, u32 v) { std::memcpy(vm_base + ea, &v, 4); }

bool object_ok(u32 ea, u32 size) { return ea != 0 && sync_range_ok(ea, size); }

// The record the object's first word names, or null (the lock is held).
spurs_jq_record* record_of(u32 object) {
  if (!object_ok(object, 4)) return nullptr;
  const u32 index = host_word(object);
  if (index >= SPURS_JQ_RECORDS || g_records[index].in_use == 0) return nullptr;
  return &g_records[index];
}

i32 push(u32 object, u32 id_out) {
  std::lock_guard<std::mutex> guard(g_lock);
  spurs_jq_record* q = record_of(object);
  if (q == nullptr) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  if (q->in_progress >= q->max_depth) return static_cast<i32>(SPURS_JQ_ERR_FULL);
  q->in_progress++;
  const u32 id = q->next_id++;
  q->pushed++;
  if (id_out != 0 && sync_range_ok(id_out, 4)) vm_store32_hle(id_out, id);
  q->recent[q->ring_pos] = id;
  q->ring_pos = (q->ring_pos + 1) % SPURS_JQ_RING;
  q->completed++;
  if (q->in_progress != 0) q->in_progress--;
  return 0;
}

i32 wait(u32 object, u32 id, u32 failure) {
  std::lock_guard<std::mutex> guard(g_lock);
  const spurs_jq_record* q = record_of(object);
  if (q == nullptr) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  if (id == 0 || q->pushed == 0) return static_cast<i32>(failure);
  for (const u32 recent : q->recent)
    if (recent == id) return 0;
  return static_cast<i32>(failure);
}

}  // namespace

i32 cellSpursJobQueueAttributeInitialize(u32 attr) {
  if (!object_ok(attr, ATTR_BYTES)) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  u8* a = vm_base + attr;
  std::memset(a, 0, ATTR_BYTES);
  set_host_word(attr, 64);
  set_host_word(attr + 4, 1);
  std::memset(a + 8, 8, 8);
  return 0;
}

i32 cellSpursJobQueueAttributeSetMaxGrab(u32 attr, u32 value) {
  if (!object_ok(attr, 8)) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  set_host_word(attr + 4, value);
  return 0;
}

i32 cellSpursCreateJobQueue(u32, u32 job_queue, u32 attr) {
  std::printf("[cellSpursJq] CreateJobQueue()\n");
  if (!object_ok(job_queue, 4) || !object_ok(attr, 4)) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  std::lock_guard<std::mutex> guard(g_lock);
  for (u32 i = 0; i < SPURS_JQ_RECORDS; i++) {
    spurs_jq_record& q = g_records[i];
    if (q.in_use != 0) continue;
    q = spurs_jq_record{};
    q.in_use = 1;
    q.max_depth = host_word(attr);
    q.next_id = 1;
    set_host_word(job_queue, i);
    return 0;
  }
  return static_cast<i32>(SPURS_JQ_ERR_NO_RECORD);
}

i32 cellSpursDestroyJobQueue(u32 job_queue) {
  std::lock_guard<std::mutex> guard(g_lock);
  spurs_jq_record* q = record_of(job_queue);
  if (q == nullptr) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  std::printf("[cellSpursJq] DestroyJobQueue(%u)\n", static_cast<u32>(q - g_records));
  q->in_use = 0;
  return 0;
}

i32 cellSpursJobQueuePush(u32 job_queue, u32, u32, u32, u32 id_out) { return push(job_queue, id_out); }
i32 cellSpursJobQueuePushJob(u32 job_queue, u32, u32, u32 id_out) { return push(job_queue, id_out); }
i32 cellSpursJobQueuePort2PushSync(u32 port, u32, u32, u32, u32 id_out) { return push(port, id_out); }

i32 cellSpursJobQueuePort2Create(u32 source, u32 destination) {
  if (!object_ok(source, 4) || !object_ok(destination, 4)) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  set_host_word(destination, host_word(source));
  return 0;
}

i32 cellSpursJobQueueWait(u32 job_queue, u32 id) { return wait(job_queue, id, SPURS_JQ_ERR_WAIT); }
i32 cellSpursJobQueueTryWait(u32 job_queue, u32 id) { return wait(job_queue, id, SPURS_JQ_ERR_TRY_WAIT); }

i32 cellSpursJobQueueGetCount(u32 job_queue, u32 out) {
  std::lock_guard<std::mutex> guard(g_lock);
  const spurs_jq_record* q = record_of(job_queue);
  if (q == nullptr || !object_ok(out, 4)) return static_cast<i32>(SPURS_JQ_ERR_NULL);
  vm_store32_hle(out, q->in_progress);
  return 0;
}

void spurs_job_queue_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (spurs_jq_record& q : g_records) q = spurs_jq_record{};
}
