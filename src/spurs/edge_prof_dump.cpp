// The EDGE job dump files: "job_%04u.edgebin" (a 272-byte header, registers and LS at
// the job's start and end, then its opcode, atomic and DMA records) and "job_%04u.txt",
// the same job as text.
#include <cstdio>
#include <cstring>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/ppu_diag.h"
#include "spurs/edge_prof_internal.h"

namespace {

// Writes a finished job as two files that share a slot number, one binary and one text. The binary
// goes first and the text is tried only once it has succeeded. Both take their contents from the
// job record and its dump buffer, which the caller must have completed with the end registers and
// LS. A failure of either returns false, and the caller then does not count the dump.
inline constexpr u32 EDGE_DUMP_HEADER = 272;
diag_budget g_fail_lines;

// Header numbers go out in host byte order, whereas LS and line contents are copied as the guest's
// big-endian bytes.
void put32(u8* at, u32 v) { std::memcpy(at, &v, 4); }
void put64(u8* at, u64 v) { std::memcpy(at, &v, 8); }

u64 op_mask(const edge_job_record& job) {
  u64 mask = 0;
  for (u32 i = 0; i < EDGE_OPCODES; ++i) {
    // The 64-bit 1 matters for opcodes of 32 and above, which a 32-bit shift could not hold.
    if (job.hist[i] != 0) mask |= 1ull << i;
  }
  return mask;
}

bool write_binary(const char* path, const spu_context* ctx, const edge_job_record& job, u64 duration_ns) {
  std::FILE* f = host_fopen(path, "wb");
  if (f == nullptr) return false;
  const edge_dump_buffer& d = *job.dump;
  u8 h[EDGE_DUMP_HEADER] = {};
  std::memcpy(h, "EDGEJOB1", 8);
  put32(h + 8, 1);
  put32(h + 12, EDGE_DUMP_HEADER);
  put32(h + 16, job.seq);
  put32(h + 20, ctx->thread_id & 7);
  put64(h + 24, duration_ns);
  put32(h + 32, EDGE_JOB_ENTRY);
  const u32 words[] = {job.ret,       job.desc,   job.r4,      job.hctx,   job.max_verts,  job.max_active,
                       job.max_idx,   job.last_idx, d.n_ops,   d.n_dmas,   d.n_atomics,    d.rsx_patches};
  // The twelve words fill offsets 36 to 83, so the histogram starts at 84. The 272-byte header
  // leaves room there for 47 opcodes.
  for (u32 i = 0; i < 12; ++i) put32(h + 36 + i * 4, words[i]);
  for (u32 i = 0; i < EDGE_OPCODES; ++i) put32(h + 84 + i * 4, job.hist[i]);
  bool ok = std::fwrite(h, sizeof h, 1, f) == 1;
  ok = ok && std::fwrite(d.regs_start, sizeof d.regs_start, 1, f) == 1;
  ok = ok && std::fwrite(d.ls_start, sizeof d.ls_start, 1, f) == 1;
  ok = ok && std::fwrite(d.regs_end, sizeof d.regs_end, 1, f) == 1;
  ok = ok && std::fwrite(d.ls_end, sizeof d.ls_end, 1, f) == 1;
  // Fixed-size records, found by the counts in the header. Once ok is false the loops stop
  // writing.
  for (u32 i = 0; ok && i < d.n_ops; ++i) ok = std::fwrite(d.ops[i].w, sizeof d.ops[i].w, 1, f) == 1;
  for (u32 i = 0; ok && i < d.n_atomics; ++i) ok = std::fwrite(&d.atomics[i], sizeof d.atomics[i], 1, f) == 1;
  for (u32 i = 0; ok && i < d.n_dmas; ++i) {
    const edge_dma_record& r = d.dmas[i];
    ok = std::fwrite(r.w, sizeof r.w, 1, f) == 1;
    // Payload follows its own record, before bytes first, and the buffer offsets are not stored:
    // with w[8] = 64 and w[9] = 64 a reader skips 128 bytes to reach the next record.
    if (ok && r.w[8] != 0) ok = std::fwrite(d.payload + r.before_at, r.w[8], 1, f) == 1;
    if (ok && r.w[9] != 0) ok = std::fwrite(d.payload + r.after_at, r.w[9], 1, f) == 1;
  }
  // fclose comes first in the test so that the file is closed even after a failed write; it also
  // reports buffered data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

void print_words(std::FILE* f, const char* label, const u8* bytes, u32 count) {
  std::fputs(label, f);
  for (u32 i = 0; i < count; ++i) std::fprintf(f, " %08X", be_load32(bytes + i * 4));
}

bool write_text(const char* path, const spu_context* ctx, const edge_job_record& job, u32 slot, u64 duration_ns) {
  // Binary mode: the same bytes, "\n" line ends, on every host.
  std::FILE* f = host_fopen(path, "wb");
  if (f == nullptr) return false;
  const edge_dump_buffer& d = *job.dump;
  std::fprintf(f, "job_seq=%u slot=%u spu_id=%u duration=%.3f ms\n", job.seq, slot, ctx->thread_id & 7,
               static_cast<double>(duration_ns) / 1e6);
  std::fprintf(f, "entry=0x%05X ret=0x%05X job_desc_lsa=0x%05X r4=0x%08X edge_ctx_lsa=0x%05X\n", EDGE_JOB_ENTRY, job.ret,
               job.desc, job.r4, job.hctx);
  std::fprintf(f, "verts=%u active_verts=%u idx_in=%u idx_out=%u\n", job.max_verts, job.max_active, job.max_idx,
               job.last_idx);
  std::fprintf(f, "events: ops=%u atomics=%u dmas=%u rsx_patches=%u\n", d.n_ops, d.n_atomics, d.n_dmas, d.rsx_patches);
  std::fprintf(f, "op_mask=0x%012llX\nop_hist:", static_cast<unsigned long long>(op_mask(job)));
  for (u32 i = 0; i < EDGE_OPCODES; ++i) {
    if (job.hist[i] != 0) std::fprintf(f, " op%u=%u", i, job.hist[i]);
  }
  std::fprintf(f, "\n\n[OPCODES (%u)]\n", d.n_ops);
  for (u32 i = 0; i < d.n_ops; ++i) {
    // The indices follow the order set in edge_prof_note_op. Words 3, 7, 8 and 13 are not printed
    // here but are in the binary file.
    const u32* w = d.ops[i].w;
    std::fprintf(f, "  #%04u op=%2u hdl=0x%05X cur=0x%05X cmd=%08X.%08X v=%u act=%u idx=%u/%u jts=0x%08X\n", w[0], w[1],
                 w[2], w[4], w[5], w[6], w[9], w[10], w[11], w[12], w[14]);
  }
  std::fprintf(f, "\n[ATOMICS (%u)]\n", d.n_atomics);
  for (u32 i = 0; i < d.n_atomics; ++i) {
    const edge_atomic_record& r = d.atomics[i];
    std::fprintf(f, "  #%04u cmd=0x%02X stat=%u ea=0x%08X lsa=0x%05X req=%u outInfo=0x%05X\n", r.w[0], r.w[1], r.w[4],
                 r.w[2], r.w[3], r.w[5], r.w[6]);
    // Eight words are the first 32 of the line's 128 bytes; the rest, and out_info, are in the
    // binary file only.
    print_words(f, "    before:", r.before, 8);
    print_words(f, "\n    after: ", r.after, 8);
    std::fputs("\n", f);
  }
  std::fprintf(f, "\n[DMAs (%u)]\n", d.n_dmas);
  for (u32 i = 0; i < d.n_dmas; ++i) {
    const edge_dma_record& r = d.dmas[i];
    const u32 cmd = r.w[1];
    const bool get = (cmd >= 0x40 && cmd <= 0x42) || (cmd >= 0x44 && cmd <= 0x46);
    const char* kind = r.w[6] != 0 ? "PUT" : (get ? "GET" : "MFC");
    std::fprintf(f, "  #%04u %s cmd=0x%02X ea=0x%08X lsa=0x%05X size=%u tag=%u%s\n", r.w[0], kind, cmd, r.w[2], r.w[3],
                 r.w[4], r.w[5], r.w[7] != 0 ? " [RSX_PATCH]" : "");
    const u32 lens[2] = {r.w[8], r.w[9]};
    const u32 ats[2] = {r.before_at, r.after_at};
    const char* labels[2] = {"    before:", "    after: "};
    for (u32 k = 0; k < 2; ++k) {
      if (lens[k] == 0) continue;
      // Prints whole words up to eight: 64 bytes show 8 words, 20 show 5, and fewer than 4 show
      // just the label.
      print_words(f, labels[k], d.payload + ats[k], lens[k] / 4 < 8 ? lens[k] / 4 : 8);
      std::fputs("\n", f);
    }
  }
  return std::fclose(f) == 0;
}

}  // namespace

bool edge_dump_files(const spu_context* ctx, const edge_job_record& job, u32 slot, u64 duration_ns) {
  const edge_prof_shared& s = edge_prof_state();
  char bin[1100];
  char txt[1100];
  // Slot 7 gives job_0007; slots above 9999 simply get more digits.
  std::snprintf(bin, sizeof bin, "%s/job_%04u.edgebin", s.cfg.dump_dir, slot);
  std::snprintf(txt, sizeof txt, "%s/job_%04u.txt", s.cfg.dump_dir, slot);
  const char* failed = nullptr;
  // If only the text fails, the binary stays on disk. Opening with "wb" replaces whatever an
  // earlier run or a failed try left under the same slot.
  if (!write_binary(bin, ctx, job, duration_ns)) failed = bin;
  else if (!write_text(txt, ctx, job, slot, duration_ns)) failed = txt;
  if (failed != nullptr) {
    // A dump that could not be written is reported as such and not counted.
    if (g_fail_lines.take(EDGE_DUMP_FAIL_LINES)) std::fprintf(stderr, "[edge-dump] cannot write %s\n", failed);
    return false;
  }
  const edge_dump_buffer& d = *job.dump;
  u64 mask = op_mask(job);
  std::fprintf(stderr, "[edge-dump] wrote %s (verts=%u idx=%u->%u ops=%u atomics=%u dmas=%u patches=%u mask=0x%012llX)\n",
               bin, job.max_verts, job.max_idx, job.last_idx, d.n_ops, d.n_atomics, d.n_dmas, d.rsx_patches,
               static_cast<unsigned long long>(mask));
  return true;
}
