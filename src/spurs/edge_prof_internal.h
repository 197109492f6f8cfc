// State shared by the EDGE profiler's files: the switches, the per-thread job record
// with its dump buffer, and the statistics and dump counters under the profiler lock.
#pragma once
#include <atomic>
#include <mutex>

#include "spu_context.h"
#include "spurs/edge_prof.h"

struct edge_prof_config {
  bool prof;             // EDGE_PROF
  char dump_dir[1024];   // EDGE_DUMP, "" for no dumps
  u32 dump_max;          // EDGE_DUMP_MAX, 1..256
  u32 min_verts;         // EDGE_DUMP_MIN_VERTS
  u32 skip;              // EDGE_DUMP_SKIP
  bool unique;           // EDGE_DUMP_UNIQUE
};

struct edge_op_record {
  u32 w[15];  // seq, op, handler, context, stream position, r4 x4, v, act, idx, idx2, out info, patch
};
struct edge_atomic_record {
  u32 w[8];  // seq, command, ea, lsa, status, r4, out-info address, out-info copied
  u8 before[128];
  u8 after[128];
  u8 out_info[144];
};
static_assert(sizeof(edge_atomic_record) == 432);
struct edge_dma_record {
  u32 w[10];  // seq, command, ea, lsa, size, tag, put, rsx patch, before length, after length
  u32 before_at, after_at;  // payload offsets
};

// One thread's recording of a dumped job, kept across its jobs.
struct edge_dump_buffer {
  spu_reg regs_start[128];
  u8 ls_start[SPU_LS_SIZE];
  spu_reg regs_end[128];
  u8 ls_end[SPU_LS_SIZE];
  edge_op_record ops[EDGE_DUMP_OP_RECORDS];
  edge_atomic_record atomics[EDGE_DUMP_ATOMIC_RECORDS];
  edge_dma_record dmas[EDGE_DUMP_DMA_RECORDS];
  u8 payload[EDGE_DUMP_PAYLOAD_BYTES];
  u32 n_ops, n_atomics, n_dmas, rsx_patches, payload_used, event_seq;
};

struct edge_job_record {
  u32 active;
  u32 dumping;
  u64 start_ns;
  u32 seq;
  u32 ret;       // r0 & 0x3FFFF at entry
  u32 desc;      // r3 & 0x3FFFF at entry
  u32 r4;
  u32 hctx;      // handler context LS address, 0 until the first opcode
  u32 max_verts, max_active, max_idx, last_idx;
  u32 hist[EDGE_OPCODES];
  u32 gets, puts, small_puts, llar, putllc_ok, putllc_fail;
  u64 get_bytes, put_bytes, ring_bytes;
  struct {
    u32 set, command, eal, length;
    u8 payload[256];
  } last_cmd;
  // Allocated zero-filled on the thread's first dumped job and kept for the thread's
  // life: a plain pointer, so the thread-local record has no destructor to run in the
  // thread's exit path (where one can hang process exit under MinGW).
  edge_dump_buffer* dump;
  u32 just_ended, last_ret;
  u64 end_ns;
  // The DMA command whose note waits for the thread's next hook (the transfer is done
  // by then), and the first half of an atomic pair.
  struct {
    u32 set, command, eal, lsa, size, tag;
  } pending_dma;
  struct {
    u32 set, eal;
    u8 before[128];
  } pending_atomic;
};

struct edge_prof_shared {
  std::mutex lock;
  edge_prof_config cfg{};
  std::atomic<bool> dumping{false};
  std::atomic<u32> job_seq{0};
  std::atomic<u32> dumps{0};     // dumps written
  std::atomic<u32> recorded{0};  // recorded jobs that reached the vertex minimum
  u64 signatures[EDGE_DUMP_MAX_JOBS]{};
  u32 n_signatures = 0;
  edge_job_stats frame{};
  edge_job_stats total{};
};

edge_prof_shared& edge_prof_state();
edge_job_record& edge_job_of_thread();
u64 edge_prof_now_ns();
// Big-endian word of the handler context at c + off; 0 when c is out of range.
u32 edge_hctx_word(const spu_context* ctx, u32 c, u32 off);
// Writes the job's two files into slot `slot`; false (after a failure line) when one
// could not be written. Called under the profiler lock.
bool edge_dump_files(const spu_context* ctx, const edge_job_record& job, u32 slot, u64 duration_ns);

// The accounting's share of the SPU runtime's hooks (spu_image_time.cpp), called by them
// with EDGE_PROF on, before the job part.
void spu_time_on_dispatch(spu_context* ctx, u32 pc);
void spu_time_on_drain(spu_context* ctx, u32 pc);
void spu_time_on_image_change(spu_context* ctx);
void spu_time_on_atomic(spu_context* ctx, u32 command);
void spu_time_on_dma(spu_context* ctx, u32 command, u32 size);
// The overlay image is 204, or a resident span of image 204 holds pc.
bool edge_in_job_image(const spu_context* ctx, u32 pc);
// Prints the SPU-MOD totals and the summary; called by the exit report under the lock.
void spu_time_report_total_locked();
// Forgets the accounting's tables, the calling thread's record and the line counters.
void spu_time_reset_for_tests();
