// Step "jobchain": a SPURS job chain of one job and an end. The PPU initialises an
// instance, reads the job's binary (spurs_job.bin, written by the build) from the disc
// through cellFs, creates the chain, attaches a kernel event queue to the instance and
// kicks the chain `kicks=` times (default 2), each kick after the three completion
// events of the one before have arrived; the first event of each kick carries the job's
// mailbox word (the job's kind is 0x105), which must be the sum.
//
// The job, in the form of translated SPU code registered at start-up under the
// fingerprint of its bytes: it sums the bytes of its input DMA list (two elements over
// the step's 4,096 bytes (i x 5 + 1) mod 256) into its output area, PUTs the sum to the
// guest word the descriptor's user data names, and writes it to its outbound mailbox.
#include <cstdlib>

#include "demo.h"
#include "demo_layout.h"
#include "guest_endian.h"
#include "host_thread_state.h"
#include "demo_spu_side.h"

namespace {

constexpr u32 SC_QUEUE_CREATE = 128, SC_QUEUE_DESTROY = 129, SC_QUEUE_RECEIVE = 130;
constexpr u32 NID_INITIALIZE = 0xACFC8DBC;  // cellSpursInitialize
constexpr u32 NID_FINALIZE = 0xCA4C4600;    // cellSpursFinalize
constexpr u32 NID_ATTACH = 0xB9BC6207;      // cellSpursAttachLv2EventQueue
constexpr u32 NID_DETACH = 0x4E66D483;      // cellSpursDetachLv2EventQueue
constexpr u32 NID_CREATE_CHAIN = 0x60EB2DEC;  // cellSpursCreateJobChain
constexpr u32 NID_KICK = 0xBFEA60FA;          // cellSpursKickJobChain
constexpr u32 NID_SHUTDOWN = 0x738E40E6;      // cellSpursShutdownJobChain
constexpr u32 NID_JOIN = 0xA7C066DE;          // cellSpursJoinJobChain
constexpr const char* k_path = "/dev_bdvd/PS3_GAME/USRDIR/spurs_job.bin";
constexpr u32 JOB_SIZE = 256;  // the file's length
constexpr i32 JOB_IMAGE = 0x10000D4C;
constexpr u32 DATA_SIZE = 4096, ELEMENT = 2048;
constexpr u32 KIND_MAILBOX = 0x105;
constexpr u64 RECEIVE_TIMEOUT_US = 5000000;

// The job's binary lives below 0x10000000, as a chain requires of job binaries.
constexpr u32 BINARY = demo_scratch + 0xC000;
// The step's guest block (64 KiB of user memory): offsets.
constexpr u32 AT_SPURS = 0x0000, AT_DESC = 0x2000, AT_LIST = 0x2100, AT_DATA = 0x3000, AT_SUM = 0x4000,
              AT_KIND = 0x4010, AT_CHAIN = 0x4100, AT_PORT = 0x4200, AT_QUEUE_ATTR = 0x4300, AT_EVENT = 0x4400,
              AT_VARS = 0x4500;
constexpr u64 CMD_END = 0x7F;

// ---- The SPU side --------------------------------------------------------------------------
// LS 0x0: the whole job. r3 = the job context, r4 = the descriptor copy.
void demo_job_main(spu_context* ctx) {
  const u8* ls = ctx->ls_ptr;
  const u32 context = ctx->gpr[3].w[0], desc = ctx->gpr[4].w[0];
  const u32 input = be_load32(ls + context), output = be_load32(ls + context + 0x1C);
  const u32 elements = be_load16(ls + desc + 0x0A) >> 3;
  u32 sum = 0, at = input;
  for (u32 e = 0; e < elements; e++) {
    const u32 size = be_load16(ls + desc + 0x30 + 8 * e + 2) & 0x7FFF;
    for (u32 i = 0; i < size; i++) sum += ls[at + i];
    at += (size + 15) & ~15u;
  }
  be_store32(ctx->ls_ptr + output, sum);
  const u32 target = be_load32(ls + desc + 0x48);  // user data: where the sum goes
  demo_spu_mfc(ctx, MFC_PUT, output, target, 16, 1);
  demo_spu_wait_tags(ctx, 1u << 1);
  demo_spu_wr(ctx, SPU_WR_OUT_MBOX, sum);
  // Back to the job manager through r0.
  ctx->pc = ctx->gpr[0].w[0];
  spu_set_pending(ctx, spu_dispatch);
}

// The job's bytes, as the build writes them to spurs_job.bin: a tag, then i x 11 + 3.
void job_bytes(u8* out) {
  const char tag[16] = "VELMORA-SPURSJB";
  for (u32 i = 0; i < JOB_SIZE; i++) out[i] = i < 16 ? static_cast<u8>(tag[i]) : static_cast<u8>(i * 11 + 3);
}

// Start-up registration of the translated job, as generated code does it.
struct job_registration {
  job_registration() {
    u8 bytes[JOB_SIZE];
    job_bytes(bytes);
    spu_workload_register(demo_spu_fingerprint(bytes, JOB_SIZE), demo_job_main, JOB_IMAGE, "demo spurs job");
  }
};
const job_registration g_registration;

// ---- The PPU side --------------------------------------------------------------------------

u32 call(ppu_context* ctx, u32 nid, std::initializer_list<u64> args) {
  return static_cast<u32>(demo_firmware(ctx, nid, args));
}

u32 read_job(ppu_context* ctx, u32 block) {
  u32 size = 0;
  const u32 r = demo_read_file(ctx, k_path, block + AT_VARS, BINARY, JOB_SIZE, &size);
  return r == 0 && size != JOB_SIZE ? 0x80010002 : r;
}

// The descriptor (big-endian): the binary, its size in 16-byte units, two input
// elements, the input and output areas, the user word naming the sum's target, and the
// address of the kind word.
void write_job(u32 block) {
  const u32 desc = block + AT_DESC;
  for (u32 i = 0; i < 0x80; i += 4) vm_write32(desc + i, 0);
  vm_write64(desc + 0x00, BINARY);
  vm_write16(desc + 0x08, JOB_SIZE / 16);
  vm_write16(desc + 0x0A, 16);
  vm_write32(desc + 0x14, DATA_SIZE);
  vm_write32(desc + 0x18, 16);
  for (u32 e = 0; e < 2; e++) {
    vm_write16(desc + 0x30 + 8 * e + 2, ELEMENT);
    vm_write32(desc + 0x30 + 8 * e + 4, block + AT_DATA + e * ELEMENT);
  }
  vm_write32(desc + 0x48, block + AT_SUM);
  vm_write32(desc + 0x4C, block + AT_KIND);
  vm_write16(block + AT_KIND, KIND_MAILBOX);
  vm_write64(block + AT_LIST, desc);
  vm_write64(block + AT_LIST + 8, CMD_END);
  for (u32 i = 0; i < DATA_SIZE; i++) vm_write8(block + AT_DATA + i, static_cast<u8>(i * 5 + 1));
}

bool fail(ppu_context* ctx, const char* what, u32 r) {
  demo_print(ctx, "jobchain", "failed at %s: 0x%08X", what, r);
  return false;
}

bool run(ppu_context* ctx, u32 block, u32 kicks) {
  const u32 spurs = block + AT_SPURS, chain = block + AT_CHAIN, vars = block + AT_VARS;
  if (const u32 r = read_job(ctx, block)) return fail(ctx, "reading spurs_job.bin", r);
  write_job(block);
  u32 expected = 0;
  for (u32 i = 0; i < DATA_SIZE; i++) expected += static_cast<u8>(i * 5 + 1);
  if (const u32 r = call(ctx, NID_INITIALIZE, {spurs, 1, 100, 1000, 0})) return fail(ctx, "Initialize", r);
  // A queue of the PPU type (2), FIFO.
  vm_write32(block + AT_QUEUE_ATTR, 1);
  vm_write32(block + AT_QUEUE_ATTR + 4, 2);
  u32 r = static_cast<u32>(demo_syscall(ctx, SC_QUEUE_CREATE, {vars + 16, block + AT_QUEUE_ATTR, 0, 32}));
  const u32 queue = vm_read32(vars + 16);
  const char* what = r != 0 ? "sys_event_queue_create" : nullptr;
  if (r == 0 && (r = call(ctx, NID_ATTACH, {spurs, queue, block + AT_PORT, 1})) != 0) what = "AttachLv2EventQueue";
  if (r == 0 && (r = call(ctx, NID_CREATE_CHAIN, {spurs, chain, block + AT_LIST, 256, 1, 0, 1, 0})) != 0)
    what = "CreateJobChain";
  u32 events = 0, sum = 0, done = 0;
  for (; r == 0 && done < kicks; done++) {
    vm_write32(block + AT_SUM, 0);
    if ((r = call(ctx, NID_KICK, {chain})) != 0) {
      what = "KickJobChain";
      break;
    }
    for (u32 e = 0; r == 0 && e < 3; e++) {
      r = static_cast<u32>(demo_syscall(ctx, SC_QUEUE_RECEIVE, {queue, block + AT_EVENT, RECEIVE_TIMEOUT_US}));
      if (r != 0) {
        what = "sys_event_queue_receive";
        break;
      }
      events++;
      const u64 data1 = ctx->gpr[5], data3 = ctx->gpr[7];
      if (data1 != chain) {
        r = 0x8041FFFE;
        what = "the event's chain";
      } else if (e == 0 && data3 != expected) {
        r = static_cast<u32>(data3);
        what = "the first event's data3";
      }
    }
    sum = vm_read32(block + AT_SUM);
    if (r == 0 && sum != expected) {
      r = sum;
      what = "the PUT sum";
    }
  }
  call(ctx, NID_SHUTDOWN, {chain});
  call(ctx, NID_JOIN, {chain});
  call(ctx, NID_DETACH, {spurs, vm_read8(block + AT_PORT)});
  const u32 f = call(ctx, NID_FINALIZE, {spurs});
  demo_syscall(ctx, SC_QUEUE_DESTROY, {queue, 0});
  if (r == 0 && f != 0) {
    r = f;
    what = "Finalize";
  }
  if (r != 0) return fail(ctx, what, r);
  demo_print(ctx, "jobchain", "%u kicks, %u events, sum %u", done, events, sum);
  return true;
}

}  // namespace

bool demo_jobchain(ppu_context* ctx, const demo_args& args) {
  const u32 kicks = static_cast<u32>(std::strtoul(args.get("kicks", "2").c_str(), nullptr, 0));
  const u32 block = demo_block_alloc(ctx, demo_scratch + 0xB980);
  if (block == 0) return fail(ctx, "memory", 0);
  const bool ok = run(ctx, block, kicks);
  demo_block_free(ctx, block);
  return ok;
}
