// The native EDGE geometry engine: the command stream a geometry job finds in its local
// store, the run result, the per-run op context, the per-thread scratch, and the table
// of guest-memory operations through which a run reads its inputs and writes its output.
// The translated job module calls edge_hle_run (spu_entry.h) once at the start of a job.
#pragma once
#include "guest_program.h"
#include "spurs/spurs_limits.h"

struct spu_context;

// ---- Run result ---------------------------------------------------------------------------------
enum edge_status : u32 {
  EDGE_STATUS_OK = 0,           // ended with opcode 0 and a successful commit
  EDGE_STATUS_UNSUPPORTED = 1,  // an opcode the engine does not run, or skip word 0xFFFFFFFF
  EDGE_STATUS_SKIPPED = 2,      // the job's skip word was 0
  EDGE_STATUS_ALLOC_FAIL = 3,   // no output space
  EDGE_STATUS_ERROR = 4,        // malformed stream, bad operand or failed guest access
};

struct edge_run_result {
  u32 status;
  u32 command_count;  // commands executed
  u64 mask;           // bit n: opcode n met (pre-scan or execution); bit 63: malformed
  u8 op;              // failing opcode
  u8 flags;           // flags byte of the failing command
  u16 info;           // detail of the failure
};

// The stream in the local store: host pointer to its length word, the bytes from there to
// the end of the local store, and the index of this job's output record.
struct edge_stream_desc {
  const u8* stream;
  u32 available;
  u32 index_word;
};

// ---- Guest-memory operations ----------------------------------------------------------------------
struct edge_dma_context {
  spu_context* spu;
  u8 wrote_guest;   // guest memory was written in this run (a put or a shared allocation)
  u8 signal;        // opcode 31 asked for the completion routines
  u8 ring_pending;  // ring_record waits to be written at ring_record_ea
  u32 ring_record_ea;
  u32 ring_record[4];  // host order: ring start, ring end, current position, label address
};

// One slot per operation; every slot is set by the entry (tests may leave one null where
// the stream under test does not reach it).
struct edge_dma_ops {
  edge_dma_context* ctx;
  // Copies `size` bytes of guest memory at ea to dst; false past 4 GiB or when the
  // granules cannot be made present.
  bool (*get)(edge_dma_context* ctx, u32 ea, void* dst, u32 size);
  // Elements {u32 size, u32 ea} in host order, fetched back to back into dst.
  bool (*get_list)(edge_dma_context* ctx, const u32* elements, u32 count, void* dst);
  // Writes `size` bytes to guest memory at ea (sets wrote_guest).
  bool (*put)(edge_dma_context* ctx, u32 ea, const void* src, u32 size);
  // Allocates output space: request {record base, index, size, ring mode, ring start,
  // ring end, current, label}, answer {begin, end}.
  bool (*alloc)(edge_dma_context* ctx, const u32* request, u32* answer);
  // A put that first writes a pending ring record when `flush` is set.
  bool (*put_flush)(edge_dma_context* ctx, u32 ea, const void* src, u32 size, u8 flush);
  // Opcode 31: marks the run for the completion routines.
  void (*signal)(edge_dma_context* ctx);
};

// ---- Op context --------------------------------------------------------------------------------------
struct edge_stream {
  u8 kind;
  u8 in_compacted_order;
  float* data;  // float4 elements in the scratch's arena, in vertex order
  u32 count;    // elements the array holds (whole groups of 8); 0: made for the run's vertex count
};

// Cleared at the start of every run; the opcode handlers keep the job's parameters here.
struct edge_op_context {
  u32 index_word;
  u32 vertex_count;
  u32 output_vertex_count;
  u32 base_vertex_count;
  u32 extra_vertex_count;
  u32 index_count_out;
  u32 index_count_held;
  u8 attribute_ids[16];
  u32 record_base;
  u32 offset_delta;
  u32 skip_word_ea;
  u32 cmd_hole_ea;
  u32 cmd_hole_size;
  u32 semaphore_hole_ea;
  u8 ring_mode;
  u32 ring_record[4];
  u8 stream_flag;
  u8 cull_block_present;
  u8 cull_bytes[3];
  u16 cull_u16[4];
  float cull_floats[20];
  u8 matrix_present;
  float matrix[16];
  float float_param;
  u8 partner_table_present;
  u32 partner_count;
  u8 skin_tables_present;
  u8 dual_quaternion;
  u32 skin_control_length;
  u32 skin_table2_count;
  u32 skin_table3_count;
  u32 skin_weight_count;
  u32 bone_count;
  u16 info;
  u8 compacted;
  u32 compacted_count;
  u8 stream_copied;
  u32 blend_block_length;
  u32 active_count;
  u32 block_a_length;
  u32 block_b_length;
  edge_stream streams[EDGE_STREAMS];
  u32 stream_count;
  u32 arena_used;
  float* position_stream;
  u32 staging_used;
  u8 index_output;
  u8 index_address_fixed;
  u32 index_staging_offset;
  u32 index_ea;
  u8 slot_written[EDGE_OUTPUT_SLOTS];
  u8 slot_address_fixed[EDGE_OUTPUT_SLOTS];
  u32 slot_staging_offset[EDGE_OUTPUT_SLOTS];
  u32 slot_ea[EDGE_OUTPUT_SLOTS];
};

// Elements a stream's array holds, so an op that reuses a stream can check its room.
inline u32 edge_stream_room(const edge_op_context& op, const edge_stream& st) {
  return st.count != 0 ? st.count : (op.vertex_count + 7) & ~7u;
}

// ---- Scratch ------------------------------------------------------------------------------------------
// One per host thread, 64-byte aligned, zero-filled once when made, freed when the thread
// ends. Never cleared between runs: every region is written before it is read.
struct alignas(64) edge_scratch {
  u8 block_a[EDGE_FORMAT_BLOCK_BYTES];
  u8 block_b[EDGE_FORMAT_BLOCK_BYTES];
  u8 staging[EDGE_STAGING_BYTES];
  u16 triangles[EDGE_TRIANGLES][4];
  u32 cull_work[EDGE_VERTICES][4];
  alignas(64) float arena[EDGE_ARENA_BYTES / sizeof(float)];
  u16 remap[EDGE_VERTICES];
  u16 vertex_flags[EDGE_VERTICES];
  u16 partners[EDGE_VERTICES];
  float bones[EDGE_BONES][12];
  u8 skin_control[EDGE_SKIN_ENTRIES];
  u16 skin_table2[EDGE_SKIN_ENTRIES];
  u16 skin_table3[EDGE_SKIN_ENTRIES];
  float skin_weights[EDGE_SKIN_ENTRIES];
  u8 parameters[EDGE_PARAM_HEADER_BYTES + EDGE_PARAM_RECORDS * EDGE_PARAM_RECORD_BYTES];
  u8 stream_copy[EDGE_STREAM_COPY_BYTES + EDGE_STREAM_COPY_PAD];
  u8 blend_block[EDGE_BLEND_BLOCK_BYTES];
  u16 active[EDGE_VERTICES];
};

// This host thread's scratch, made on the thread's first call; null when it cannot be made.
edge_scratch* edge_scratch_for_thread();
// Scratches made and not yet freed, process-wide (tests watch threads give theirs back).
u32 edge_scratch_live_count();

// The array of the first stream of `kind` that has one; else, while fewer than
// EDGE_STREAMS exist, a new stream of that kind with an arena array for `count`
// elements rounded up to whole groups of 8; null when the streams or the arena are full.
float* edge_stream_find_or_add(edge_op_context* op, edge_scratch* scratch, u8 kind, u32 count);
// Scales x, y and z of each float4 element to unit length; elements whose squared length
// is 0, negative or NaN are left alone, as is w.
void edge_normalize_xyz(float* elements, u32 count);

// ---- Stream ---------------------------------------------------------------------------------------------
// Command lengths in 16-bit units, by opcode.
extern const u8 k_edge_command_length[EDGE_OPCODES];
// Opcodes the engine rejects (and every bit from EDGE_OPCODES up).
inline constexpr u64 EDGE_REJECT_MASK = 0xFFFF9B1100E72840ull;
inline constexpr u64 EDGE_MASK_MALFORMED = 1ull << 63;

// A linear pass over the stream: the opcode mask (bit 63 for a malformed stream), 0 for a
// null pointer or fewer than 4 bytes.
u64 edge_stream_scan(const u8* stream, u32 available);
// Non-zero mask without a rejected bit.
bool edge_stream_supported(u64 mask);
// Runs the stream and fills the result (which is cleared first).
void edge_stream_execute(edge_run_result* out, const edge_stream_desc* desc, const edge_dma_ops* ops,
                         edge_scratch* scratch);
// The op context of the calling thread's last run (tests and the opcode handlers' tests).
const edge_op_context* edge_last_op_context();

// ---- Entry ------------------------------------------------------------------------------------------------
// Prints the statistics line when enabled, at most once every 2 seconds (the first call
// arms the clock and prints nothing).
void edge_hle_stats(bool enabled);
struct edge_stats_view {
  u64 ok, occ, alloc_fail, fb_unsup, fb_err, total_ns, last_fallback_mask;
};
edge_stats_view edge_stats_read();
// True once when the processor runs the engine's instruction set (AVX2 and FMA); built
// without those instructions itself.
bool edge_cpu_supported();
// Resets the statistics, the message count, the switches and the once-only steps (tests).
void edge_reset_for_tests();
