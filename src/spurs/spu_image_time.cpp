// SPU image time accounting: within each policy-module run (a span) the time goes to the
// image whose code runs, switching on dispatches, drains and image changes; DMA bytes and
// atomic commands go to images too. Also the diagnostics of how control enters images 204
// (the EDGE job) and 3, and of image 204's DMA outside a profiled job.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "guest_endian.h"
#include "host/host.h"
#include "spurs/edge_prof_internal.h"

namespace {

constexpr u32 SRC_NONE = 0, SRC_DISPATCH = 1, SRC_DRAIN = 2, SRC_IMAGE_CHANGE = 3;
// A dispatch to this address is counted in hits_0f5b8 when edge_in_job_image finds image 204
// there.
constexpr u32 HIT_PC = 0xF5B8;
constexpr i32 IMAGE_3 = 3;

struct row_name {
  i32 image;
  const char* id;
  const char* name;
};
// The nine named rows; the tenth is "other".
constexpr row_name k_rows[SPU_MOD_ROWS - 1] = {
    {1, "1", "pm_wwsjob"},     {2, "2", "spu_0000"},        {3, "3", "spu_0001"},
    {4, "4", "spu_0002"},      {5, "5", "spu_0003"},        {7, "7", "spu_0005"},
    {204, "204", "jobmod_204"}, {205, "205", "jobmod_205"}, {206, "206", "jobmod_206"},
};
// The last row index, one past the end of k_rows, so it also bounds the search in row_of and must
// not be used to index k_rows.
constexpr u32 ROW_OTHER = SPU_MOD_ROWS - 1;
// The index of image 204 in k_rows, counted from 0. It has to move with the table if rows are
// added or reordered.
constexpr u32 ROW_204 = 6;

// One thread's accounting, kept by its thread alone.
struct time_record {
  // While this is 0 the hooks leave the span's rows alone and charge DMA and atomics to the shared
  // rows instead.
  u32 span_active;
  // span_image stays what edge_prof_span_begin was given, while cur_image follows the running code
  // and receives the time.
  i32 span_image, cur_image;
  // How cur_image was entered. All three are 0 until the first switch of a span, which source_name
  // prints as pm_begin; site_here copies them into the DMA and atomic records.
  u32 last_pc, last_link, last_source;
  u32 act_ret;  // return address of the call that left the span image, 0 for none
  // The span's time is charged up to this moment; the time since then still belongs to cur_image.
  u64 stamp_ns;
  spu_mod_rows rows;
  edge_diag_totals diag;
};
// With a trivial destructor the thread_local record needs no work at thread exit. It also means
// nothing is folded into the shared totals there; edge_prof_span_end has to do it.
static_assert(std::is_trivially_destructible_v<time_record>);

// Totals across threads, guarded by the lock of edge_prof_state(). A frame report empties frame,
// while total and summary keep growing until the test reset.
struct time_shared {
  spu_mod_rows frame{}, total{};
  edge_diag_totals summary{};
  u32 summary_reports = 0;  // frame reports counted for the summary's print
  u32 ticks = 0;
  u64 tick_start = 0;  // performance counter at the previous report (or the first tick)
};

thread_local time_record t_rec;
// Set by spu_image_set_task_image, 0 for none. It outranks the overlay and the reservation's image
// in spu_image_of_pc, but not a matching code span.
thread_local i32 t_task_image = 0;
// Diagnostic lines printed so far by all threads together, each capped at EDGE_DIAG_LINES through
// claim_line.
std::atomic<u32> g_trans_lines{0}, g_reenter_lines{0};

// A function-local static is built on first use, whichever thread comes first. That protects its
// construction only; access to the contents needs the lock.
time_shared& shared() {
  static time_shared s;
  return s;
}

bool prof_on() { return edge_prof_state().cfg.prof; }

// A linear search by image number. Images without a named row, for example 0 or 6, share the last
// row.
u32 row_of(i32 image) {
  for (u32 i = 0; i < ROW_OTHER; ++i) {
    if (k_rows[i].image == image) return i;
  }
  return ROW_OTHER;
}

// Remembers which images fell into the "other" row, each id once. When the list is full further
// ids are dropped, but their counters still reach the row.
void note_other(spu_mod_rows& rows, i32 image) {
  for (u32 i = 0; i < rows.n_other; ++i) {
    if (rows.other_ids[i] == image) return;
  }
  if (rows.n_other < SPU_MOD_OTHER_IDS) rows.other_ids[rows.n_other++] = image;
}

spu_mod_row& row_for(spu_mod_rows& rows, i32 image) {
  const u32 r = row_of(image);
  if (r == ROW_OTHER) note_other(rows, image);
  return rows.row[r];
}

// The ids go through note_other again, so an image seen by several threads is listed once in the
// merged rows.
void add_rows(spu_mod_rows& into, const spu_mod_rows& from) {
  for (u32 i = 0; i < SPU_MOD_ROWS; ++i) {
    spu_mod_row& a = into.row[i];
    const spu_mod_row& b = from.row[i];
    a.time_ns += b.time_ns;
    a.jobs += b.jobs;
    a.llar += b.llar;
    a.putllc += b.putllc;
    a.get_bytes += b.get_bytes;
    a.put_bytes += b.put_bytes;
  }
  for (u32 i = 0; i < from.n_other; ++i) note_other(into, from.other_ids[i]);
}

// The image left behind is not part of the key, so entries to the same pc from different images
// add up in one record.
bool same_key(const edge_diag_transition_record& a, const edge_diag_transition_record& b) {
  return a.image == b.image && a.source == b.source && a.pc == b.pc && a.link == b.link;
}
bool same_key(const edge_diag_site& a, const edge_diag_site& b) {
  return a.source == b.source && a.span0_image == b.span0_image && a.entry_pc == b.entry_pc && a.pc == b.pc &&
         a.link == b.link;
}
void sum_into(edge_diag_transition_record& a, const edge_diag_transition_record& b) {
  a.count += b.count;
  a.act_ret_count += b.act_ret_count;
  a.after_end_count += b.after_end_count;
}
void sum_into(edge_diag_site& a, const edge_diag_site& b) {
  a.count += b.count;
  a.bytes += b.bytes;
  a.min_size = std::min(a.min_size, b.min_size);
  a.max_size = std::max(a.max_size, b.max_size);
}

// Sums `r` into the record with its key, or appends it while the list has room.
template <typename T>
T* merge_record(T* list, u32& n, const T& r) {
  for (u32 i = 0; i < n; ++i) {
    if (same_key(list[i], r)) {
      sum_into(list[i], r);
      return &list[i];
    }
  }
  // A new key that finds the list full is dropped. The plain counters in edge_diag_totals still
  // include it, so they can exceed the sum over the list.
  if (n >= EDGE_DIAG_SITES) return nullptr;
  list[n] = r;
  return &list[n++];
}

// Lists are merged by key instead of appended, so the same site seen in many spans takes one place
// in the summary.
void add_diag(edge_diag_totals& into, const edge_diag_totals& from) {
  into.dispatch_135b8 += from.dispatch_135b8;
  into.dispatch_other += from.dispatch_other;
  into.drain += from.drain;
  into.reenter_after_end += from.reenter_after_end;
  into.hits_0f5b8 += from.hits_0f5b8;
  into.nojob_puts += from.nojob_puts;
  into.nojob_put_bytes += from.nojob_put_bytes;
  into.nojob_llars += from.nojob_llars;
  for (u32 i = 0; i < from.n_trans; ++i) merge_record(into.trans, into.n_trans, from.trans[i]);
  for (u32 i = 0; i < from.n_puts; ++i) merge_record(into.puts, into.n_puts, from.puts[i]);
  for (u32 i = 0; i < from.n_llars; ++i) merge_record(into.llars, into.n_llars, from.llars[i]);
}

// Register 0 is the link register in the SPU calling convention, with the address in word 0. The
// mask keeps it within the 256 KB local store.
u32 link_of(const spu_context* ctx) { return ctx->gpr[0].w[0] & 0x3FFFF; }

// Must run before cur_image changes, or the elapsed time goes to the image being entered. With a
// stamp of 100 and now at 350, the current image gets 250 ns and the next interval starts at 350.
void charge(time_record& rec, u64 now) {
  row_for(rec.rows, rec.cur_image).time_ns += now - rec.stamp_ns;
  rec.stamp_ns = now;
}

// The image switch of a dispatch (with its job count) or a drain.
void switch_image(spu_context* ctx, u32 pc, u32 source) {
  time_record& rec = t_rec;
  if (rec.span_active == 0) return;
  const i32 e = spu_image_of_pc(ctx, pc);
  // Staying in the same image costs no clock read; the interval simply goes on.
  if (e != rec.cur_image) {
    const u64 now = edge_prof_now_ns();
    charge(rec, now);
    const i32 old = rec.cur_image;
    rec.cur_image = e;
    rec.last_pc = pc;
    // The entry fields are set before edge_diag_transition, which reads last_link from the record.
    // act_ret still has its old value there, so the call that sets it below is recorded as made
    // with no call outstanding.
    rec.last_link = link_of(ctx);
    rec.last_source = source;
    edge_diag_transition(ctx, old, e, source, pc, now);
    // A job is counted when a dispatch leaves the span image with no call outstanding. Further
    // dispatches to other images before the return belong to that same job and add none.
    if (source == SRC_DISPATCH && old == rec.span_image && rec.act_ret == 0) {
      row_for(rec.rows, e).jobs += 1;
      rec.act_ret = rec.last_link;
    }
    // Entering a third image ends the "just ended" state, so a later entry to 204 is not taken for
    // a re-entry. Passing through the span image or 204 itself keeps it.
    if (e != EDGE_JOB_IMAGE && e != rec.span_image) edge_job_of_thread().just_ended = 0;
  }
  // Outside the image test on purpose of order: the return is recognised even when cur_image
  // already equals the span image, for instance after spu_time_on_image_change.
  if (e == rec.span_image && pc == rec.act_ret) rec.act_ret = 0;
}

// Adds to the frame and total rows of `image`, for a thread outside any span.
template <typename F>
void charge_shared(i32 image, F add) {
  edge_prof_shared& s = edge_prof_state();
  // Held across both updates, since row_for may also append to the list of other ids.
  std::lock_guard<std::mutex> guard(s.lock);
  add(row_for(shared().frame, image));
  add(row_for(shared().total, image));
}

// Sums the sizes in a DMA list of 8-byte elements, each size being the low 15 bits of the u16 at
// byte 2. Elements past EDGE_PROF_LIST_ELEMENTS are not counted, which bounds the work per
// command.
u32 list_bytes(const spu_context* ctx, u32 lsa, u32 list_size) {
  u32 elements = list_size / 8;
  if (elements > EDGE_PROF_LIST_ELEMENTS) elements = EDGE_PROF_LIST_ELEMENTS;
  u32 sum = 0;
  // The mask wraps addresses at the end of the local store: with lsa 0x3FFF8, element 1 has its
  // size at 0x40002, which becomes 0x00002.
  for (u32 i = 0; i < elements; ++i) sum += be_load16(ctx->ls_ptr + ((lsa + i * 8 + 2) & 0x3FFFE)) & 0x7FFF;
  return sum;
}

// The key of a DMA or atomic record: pc is where the command was issued, entry_pc and link tell
// how the current image was entered. The caller fills in count and sizes.
edge_diag_site site_here(const time_record& rec, const spu_context* ctx) {
  edge_diag_site s{};
  s.source = rec.last_source;
  s.span0_image = ctx->spans[0].image_id;
  s.entry_pc = rec.last_pc;
  s.pc = ctx->pc & 0x3FFFF;
  s.link = rec.last_link;
  return s;
}

const char* source_name(u32 source) {
  switch (source) {
    case SRC_DISPATCH: return "dispatch";
    case SRC_DRAIN: return "drain";
    case SRC_IMAGE_CHANGE: return "irq";
    default: return "pm_begin";
  }
}

double mb(u64 bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
double secs(u64 ns) { return static_cast<double>(ns) / 1e9; }
unsigned long long ull(u64 v) { return static_cast<unsigned long long>(v); }

bool claim_line(std::atomic<u32>& lines) {
  u32 n = lines.load(std::memory_order_relaxed);
  // Compare-and-exchange instead of a plain increment keeps the counter from passing the limit. A
  // failed exchange reloads n, so the limit is tested again. Relaxed order is enough because no
  // other data depends on the counter.
  while (n < EDGE_DIAG_LINES) {
    if (lines.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void print_trans_line(const spu_context* ctx, const time_record& rec, i32 old_image, i32 new_image, u32 source,
                      u32 pc, bool spans) {
  const edge_job_record& job = edge_job_of_thread();
  std::fprintf(stderr,
               "[EDGE-DIAG-TRANS] spu=%u src=%s %d->%d pc=0x%05X lr=0x%05X act_ret=0x%05X in_edge=%d just_ended=%d "
               "ovl=%d",
               ctx->thread_id & 7, source_name(source), old_image, new_image, pc, rec.last_link, rec.act_ret,
               job.active != 0 ? 1 : 0, job.just_ended != 0 ? 1 : 0, ctx->overlay_image);
  if (spans) {
    for (u32 i = 0; i < 4; ++i) {
      const spu_code_span& s = ctx->spans[i];
      if (s.image_id != 0) std::fprintf(stderr, " rc%u=%d@0x%05X+0x%X", i, s.image_id, s.ls_base, s.size);
    }
  }
  std::fputc('\n', stderr);
}

// Indexes of the first `n` entries sorted by `key`, larger first.
template <typename T, typename K>
u32 top(const T* list, u32 n, K key, u32* order) {
  // Sorts indexes, so the records stay in place; order must have room for n entries. Equal keys
  // keep the order in which they were first recorded.
  for (u32 i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order, order + n, [&](u32 a, u32 b) { return key(list[a]) > key(list[b]); });
  return std::min(n, EDGE_DIAG_TOP);
}

}  // namespace

// The first match wins: a code span holding pc, then the task image, then the overlay from 0x4000
// up, and last the reservation's image.
i32 spu_image_of_pc(const spu_context* ctx, u32 pc) {
  for (const spu_code_span& s : ctx->spans) {
    // Testing pc against the base first keeps the unsigned subtraction from wrapping, and
    // comparing the difference avoids computing base plus size. A span at 0x5000 of size 0x100
    // holds 0x50FF but not 0x5100.
    if (s.image_id != 0 && pc >= s.ls_base && pc - s.ls_base < s.size) return s.image_id;
  }
  if (t_task_image != 0) return t_task_image;
  if (ctx->overlay_image != 0 && pc >= 0x4000) return ctx->overlay_image;
  return ctx->resv.image_id;
}

void spu_image_set_task_image(i32 image) { t_task_image = image; }

// Unlike spu_image_of_pc, an overlay of image 204 matches here for any pc, below 0x4000 too, and
// overlapping spans of other images do not hide a match.
bool edge_in_job_image(const spu_context* ctx, u32 pc) {
  if (ctx->overlay_image == EDGE_JOB_IMAGE) return true;
  for (const spu_code_span& s : ctx->spans) {
    if (s.image_id == EDGE_JOB_IMAGE && pc >= s.ls_base && pc - s.ls_base < s.size) return true;
  }
  return false;
}

void edge_prof_span_begin(i32 image) {
  edge_prof_init();
  if (!prof_on()) return;
  time_record& rec = t_rec;
  // Starts from an empty record, so rows and diagnostics of a span that was never ended are
  // discarded.
  rec = time_record{};
  rec.span_active = 1;
  rec.span_image = rec.cur_image = image;
  rec.stamp_ns = edge_prof_now_ns();
  // The span's own image gets one job per span; images it dispatches to get theirs in
  // switch_image.
  row_for(rec.rows, image).jobs += 1;
}

void edge_prof_span_end() {
  if (!prof_on()) return;
  time_record& rec = t_rec;
  if (rec.span_active == 0) return;
  // The last interval is closed before the lock is taken, so waiting for the lock is not charged
  // to the image.
  charge(rec, edge_prof_now_ns());
  rec.cur_image = rec.span_image;
  rec.span_active = 0;
  edge_prof_shared& s = edge_prof_state();
  std::lock_guard<std::mutex> guard(s.lock);
  time_shared& g = shared();
  // Threads count into their own records and fold them in once here, so events inside a span need
  // no lock. A span therefore counts in the frame in which it ends, however many frames it
  // covered.
  add_rows(g.frame, rec.rows);
  add_rows(g.total, rec.rows);
  add_diag(g.summary, rec.diag);
}

void spu_time_on_dispatch(spu_context* ctx, u32 pc) {
  // Tested before the switch and whether or not the image changes, because switch_image records
  // nothing for a dispatch within the current image.
  if (pc == HIT_PC && edge_in_job_image(ctx, pc)) t_rec.diag.hits_0f5b8 += 1;
  switch_image(ctx, pc, SRC_DISPATCH);
}

void spu_time_on_drain(spu_context* ctx, u32 pc) { switch_image(ctx, pc, SRC_DRAIN); }

// Follows a change of the reservation's image without a dispatch. It moves the time but counts no
// job and records no transition; the source prints as "irq".
void spu_time_on_image_change(spu_context* ctx) {
  time_record& rec = t_rec;
  if (rec.span_active == 0 || ctx->resv.image_id == rec.cur_image) return;
  charge(rec, edge_prof_now_ns());
  rec.cur_image = ctx->resv.image_id;
  rec.last_pc = ctx->pc & 0x3FFFF;
  rec.last_link = link_of(ctx);
  rec.last_source = SRC_IMAGE_CHANGE;
}

void spu_time_on_atomic(spu_context* ctx, u32 command) {
  // GETLLAR is 0xD0 and PUTLLC is 0xB4; other commands are ignored.
  if (command != 0xD0 && command != 0xB4) return;
  const bool llar = command == 0xD0;
  time_record& rec = t_rec;
  if (rec.span_active == 0) {
    charge_shared(spu_image_of_pc(ctx, ctx->pc & 0x3FFFF), [&](spu_mod_row& r) { (llar ? r.llar : r.putllc) += 1; });
    return;
  }
  spu_mod_row& r = row_for(rec.rows, rec.cur_image);
  (llar ? r.llar : r.putllc) += 1;
  // A reservation read while 204 is current but no job is active on this thread also goes to the
  // diagnostics, keyed by where it was issued.
  if (llar && rec.cur_image == EDGE_JOB_IMAGE && edge_job_of_thread().active == 0) {
    rec.diag.nojob_llars += 1;
    edge_diag_site site = site_here(rec, ctx);
    site.count = 1;
    merge_record(rec.diag.llars, rec.diag.n_llars, site);
  }
}

void spu_time_on_dma(spu_context* ctx, u32 command, u32 size) {
  // Clears the list bit, so a list command falls into the family of its plain form: 0x44 becomes
  // 0x40, a get, and 0x25 becomes 0x21, a put.
  const u32 family = command & 0xFB;
  const bool put = family >= 0x20 && family <= 0x22;
  const bool get = family >= 0x40 && family <= 0x42;
  if (!put && !get) return;
  const bool list = (command & 0x04) != 0;
  // For a list command, size is the length of the list and not of the data, so the bytes are
  // summed from its elements.
  const u32 bytes = list ? list_bytes(ctx, ctx->mfc_lsa, size) : size;
  time_record& rec = t_rec;
  if (rec.span_active == 0) {
    charge_shared(spu_image_of_pc(ctx, ctx->pc & 0x3FFFF),
                  [&](spu_mod_row& r) { (put ? r.put_bytes : r.get_bytes) += bytes; });
    return;
  }
  spu_mod_row& r = row_for(rec.rows, rec.cur_image);
  (put ? r.put_bytes : r.get_bytes) += bytes;
  if (put && rec.cur_image == EDGE_JOB_IMAGE && edge_job_of_thread().active == 0) {
    rec.diag.nojob_puts += 1;
    rec.diag.nojob_put_bytes += bytes;
    edge_diag_site site = site_here(rec, ctx);
    site.count = 1;
    site.bytes = bytes;
    // Both bounds start at this transfer's size, so merging can widen the range from the first
    // record on.
    site.min_size = site.max_size = bytes;
    merge_record(rec.diag.puts, rec.diag.n_puts, site);
  }
}

// Records entries to images 204 and 3; a switch to another image leaves no trace here. The caller
// must have set last_link already.
void edge_diag_transition(spu_context* ctx, i32 old_image, i32 new_image, u32 source, u32 pc, u64 now_ns) {
  time_record& rec = t_rec;
  edge_job_record& job = edge_job_of_thread();
  edge_diag_totals& d = rec.diag;
  edge_diag_transition_record t{new_image, source, pc, rec.last_link, 1, rec.act_ret != 0 ? 1u : 0u, 0};
  // Image 3 gets a transition record and a line, but none of the entry counters, which are for
  // 204.
  if (new_image == IMAGE_3) {
    merge_record(d.trans, d.n_trans, t);
    if (claim_line(g_trans_lines)) print_trans_line(ctx, rec, old_image, new_image, source, pc, false);
    return;
  }
  if (new_image != EDGE_JOB_IMAGE) return;
  const bool entry = pc == EDGE_JOB_ENTRY;
  if (source == SRC_DISPATCH && entry) d.dispatch_135b8 += 1;
  else if (source == SRC_DISPATCH) d.dispatch_other += 1;
  else if (source == SRC_DRAIN) d.drain += 1;
  // Image 204 entered elsewhere than at its job entry, soon after a job ended on this thread. The
  // mark goes into t before the merge below, so the record counts it too.
  if (!entry && job.just_ended != 0) {
    d.reenter_after_end += 1;
    t.after_end_count = 1;
    if (claim_line(g_reenter_lines)) {
      std::fprintf(stderr,
                   "[EDGE-DIAG-REENTER] spu=%u src=%s %d->204 pc=0x%05X lr=0x%05X last_ret=0x%05X act_ret=0x%05X "
                   "dt=%lluus\n",
                   ctx->thread_id & 7, source_name(source), old_image, pc, rec.last_link, job.last_ret, rec.act_ret,
                   ull((now_ns - job.end_ns) / 1000));
    }
  }
  merge_record(d.trans, d.n_trans, t);
  // Entries at the job entry are recorded but not printed, which keeps the limited lines for the
  // unusual ones.
  if (!entry && claim_line(g_trans_lines)) print_trans_line(ctx, rec, old_image, new_image, source, pc, true);
}

// Prints a header with the sums and one line per row in use, or nothing if all rows are empty.
// With frames at 0 the header leaves out the frame count and gprof_spu_s.
void spu_mod_report(const char* name, const spu_mod_rows& rows, u32 frames, double gprof_spu_s) {
  u32 kept[SPU_MOD_ROWS];
  u32 n = 0;
  spu_mod_row sum{};
  for (u32 i = 0; i < SPU_MOD_ROWS; ++i) {
    const spu_mod_row& r = rows.row[i];
    // The OR is zero only when every counter is, so a row with DMA or atomics but no time is still
    // shown.
    if ((r.time_ns | r.jobs | r.llar | r.putllc | r.get_bytes | r.put_bytes) == 0) continue;
    kept[n++] = i;
    sum.time_ns += r.time_ns;
    sum.llar += r.llar;
    sum.putllc += r.putllc;
    sum.get_bytes += r.get_bytes;
    sum.put_bytes += r.put_bytes;
  }
  if (n == 0) return;
  const double tracked = secs(sum.time_ns);
  if (frames != 0) {
    std::fprintf(stderr, "[%s] tracked=%.3fs (gprof_spu=%.2fs, %u frames) | llar=%llu putllc=%llu | dma get=%.1fMB put=%.1fMB\n",
                 name, tracked, gprof_spu_s, frames, ull(sum.llar), ull(sum.putllc), mb(sum.get_bytes), mb(sum.put_bytes));
  } else {
    std::fprintf(stderr, "[%s] tracked=%.3fs | llar=%llu putllc=%llu | dma get=%.1fMB put=%.1fMB\n", name, tracked,
                 ull(sum.llar), ull(sum.putllc), mb(sum.get_bytes), mb(sum.put_bytes));
  }
  std::stable_sort(kept, kept + n, [&](u32 a, u32 b) {
    const spu_mod_row& x = rows.row[a];
    const spu_mod_row& y = rows.row[b];
    // Busiest image first. Rows with equal time, such as those with none, are ordered by their
    // traffic.
    if (x.time_ns != y.time_ns) return x.time_ns > y.time_ns;
    return x.get_bytes + x.llar + x.put_bytes > y.get_bytes + y.llar + y.put_bytes;
  });
  for (u32 k = 0; k < n; ++k) {
    const u32 i = kept[k];
    const spu_mod_row& r = rows.row[i];
    // The last row has no entry in k_rows, so this has to be tested before the table is indexed
    // for an id or name.
    const bool other = i == ROW_OTHER;
    const double t = secs(r.time_ns);
    std::fprintf(stderr,
                 "[%s]   img=%-3s (%-10s): t=%.3fs (%5.1f%%) | jobs=%-6llu | llar=%-7llu putllc=%-6llu | dma get=%6.2fMB "
                 "put=%6.2fMB",
                 name, other ? "*" : k_rows[i].id, other ? "other" : k_rows[i].name, t,
                 sum.time_ns != 0 ? 100.0 * t / tracked : 0.0, ull(r.jobs), ull(r.llar), ull(r.putllc), mb(r.get_bytes),
                 mb(r.put_bytes));
    if (other && rows.n_other != 0) {
      std::fputs(" [ids:", stderr);
      for (u32 j = 0; j < rows.n_other; ++j) std::fprintf(stderr, "%s%d", j == 0 ? "" : ",", rows.other_ids[j]);
      std::fputc(']', stderr);
    }
    std::fputc('\n', stderr);
  }
}

void edge_diag_summary(const edge_diag_totals& d) {
  // The entry counters need no test of their own, since each entry they count is also put into
  // trans.
  if (d.n_trans == 0 && d.nojob_puts == 0 && d.nojob_llars == 0 && d.hits_0f5b8 == 0) return;
  std::fprintf(stderr,
               "[EDGE-DIAG-SUMMARY] enter204: dispatch_135B8=%llu dispatch_other=%llu drain=%llu reenter_after_end=%llu "
               "hits_0F5B8=%llu | nojob(cur204 && !in_job): puts=%llu (%.1fMB, avg=%.0fB) llars=%llu\n",
               ull(d.dispatch_135b8), ull(d.dispatch_other), ull(d.drain), ull(d.reenter_after_end), ull(d.hits_0f5b8),
               ull(d.nojob_puts), mb(d.nojob_put_bytes),
               d.nojob_puts != 0 ? static_cast<double>(d.nojob_put_bytes) / static_cast<double>(d.nojob_puts) : 0.0,
               ull(d.nojob_llars));
  // Reused for the three lists, each of which merge_record keeps within EDGE_DIAG_SITES entries.
  u32 order[EDGE_DIAG_SITES];
  if (d.n_trans != 0) {
    std::fprintf(stderr, "[EDGE-DIAG-SUMMARY] top transitions to 204/3 (%u):\n", d.n_trans);
    const u32 n = top(d.trans, d.n_trans, [](const edge_diag_transition_record& t) { return t.count; }, order);
    for (u32 k = 0; k < n; ++k) {
      const edge_diag_transition_record& t = d.trans[order[k]];
      std::fprintf(stderr, "  #%02u img=%-3d src=%-8s pc=0x%05X lr=0x%05X count=%-7llu act_ret=%-7llu after_end=%llu\n", k,
                   t.image, source_name(t.source), t.pc, t.link, ull(t.count), ull(t.act_ret_count),
                   ull(t.after_end_count));
    }
  }
  if (d.n_puts != 0) {
    std::fprintf(stderr, "[EDGE-DIAG-SUMMARY] top DMA PUT (cur_img==204 && !in_job) (%u):\n", d.n_puts);
    // Ranked by bytes moved, while transitions and reservation reads are ranked by count.
    const u32 n = top(d.puts, d.n_puts, [](const edge_diag_site& s) { return s.bytes; }, order);
    for (u32 k = 0; k < n; ++k) {
      const edge_diag_site& s = d.puts[order[k]];
      std::fprintf(stderr,
                   "  #%02u entry=%-8s@0x%05X dma_pc=0x%05X lr=0x%05X rc0=%d | n=%-7llu total=%.1fMB avg=%.0fB [%u..%u]\n",
                   k, source_name(s.source), s.entry_pc, s.pc, s.link, s.span0_image, ull(s.count), mb(s.bytes),
                   s.count != 0 ? static_cast<double>(s.bytes) / static_cast<double>(s.count) : 0.0, s.min_size,
                   s.max_size);
    }
  }
  if (d.n_llars != 0) {
    std::fprintf(stderr, "[EDGE-DIAG-SUMMARY] top GETLLAR (cur_img==204 && !in_job) (%u):\n", d.n_llars);
    const u32 n = top(d.llars, d.n_llars, [](const edge_diag_site& s) { return s.count; }, order);
    for (u32 k = 0; k < n; ++k) {
      const edge_diag_site& s = d.llars[order[k]];
      std::fprintf(stderr, "  #%02u entry=%-8s@0x%05X llar_pc=0x%05X lr=0x%05X rc0=%d | n=%llu\n", k,
                   source_name(s.source), s.entry_pc, s.pc, s.link, s.span0_image, ull(s.count));
    }
  }
}

void edge_prof_frame_report(u32 frames, double wall_s, double gprof_spu_s) {
  if (!prof_on()) return;
  // A frame count of 0 stands for the usual interval, which also keeps the per-frame divisions
  // below away from zero.
  const u32 f = frames == 0 ? EDGE_PROF_TICK_FRAMES : frames;
  edge_prof_shared& s = edge_prof_state();
  edge_job_stats st;
  spu_mod_rows rows;
  bool with_summary = false;
  edge_diag_totals summary;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    time_shared& g = shared();
    // The frame's figures are copied and cleared under one lock, so an event lands in this report
    // or the next but not in both. Printing happens after the lock is released and does not hold
    // up the SPU threads.
    st = s.frame;
    s.frame = {};
    rows = g.frame;
    g.frame = {};
    if (g.summary.nojob_puts != 0 || rows.row[ROW_204].time_ns != 0) {
      // The count starts at 0, so the first report with activity in 204 prints the summary, then
      // each EDGE_DIAG_SUMMARY_EVERY-th such report. Reports without that activity do not advance
      // it.
      with_summary = g.summary_reports % EDGE_DIAG_SUMMARY_EVERY == 0;
      g.summary_reports += 1;
      if (with_summary) summary = g.summary;
    }
  }
  const double t = secs(st.time_ns);
  const double n = st.jobs != 0 ? static_cast<double>(st.jobs) : 1.0;
  auto avg = [&](u64 v) { return st.jobs != 0 ? static_cast<double>(v) / n : 0.0; };
  std::fprintf(stderr,
               "[EDGE-PROF] jobs=%llu (%.1f/f) | t=%.3fs (%.0f%% SPU, %.2fms/f, wall=%.2fs) | avg v=%.0f (act=%.0f) "
               "idx=%.0f->%.0f | dma g=%llu(%.1fMB) p=%llu(%.1fMB) jts=%llu | atom llar=%llu ok=%llu fail=%llu "
               "ring=%.1fMB\n",
               ull(st.jobs), static_cast<double>(st.jobs) / f, t, wall_s > 0 ? 100.0 * t / wall_s : 0.0, 1000.0 * t / f,
               wall_s, avg(st.verts), avg(st.active_verts), avg(st.idx), avg(st.last_idx), ull(st.gets),
               mb(st.get_bytes), ull(st.puts), mb(st.put_bytes), ull(st.rsx_patches), ull(st.llar), ull(st.putllc_ok),
               ull(st.putllc_fail), mb(st.ring_bytes));
  if (st.jobs != 0) {
    std::fputs("[EDGE-OPHIST]", stderr);
    for (u32 i = 0; i < EDGE_OPCODES; ++i) {
      if (st.ops[i] != 0) std::fprintf(stderr, " op%u=%llu", i, ull(st.ops[i]));
    }
    std::fputc('\n', stderr);
  }
  spu_mod_report("SPU-MOD", rows, f, gprof_spu_s);
  if (with_summary) edge_diag_summary(summary);
  std::fflush(stderr);
}

void edge_prof_frame_tick() {
  if (!prof_on()) return;
  const u64 now = host_perf_counter();
  double wall = 0;
  {
    edge_prof_shared& s = edge_prof_state();
    std::lock_guard<std::mutex> guard(s.lock);
    time_shared& g = shared();
    if (g.ticks++ == 0) g.tick_start = now;
    // On most ticks the function ends here, and the guard releases the lock.
    if (g.ticks % EDGE_PROF_TICK_FRAMES != 0) return;
    wall = static_cast<double>(now - g.tick_start) / static_cast<double>(host_perf_frequency());
    g.tick_start = now;
  }
  // Called after the block has released the lock, because the report takes the same std::mutex,
  // which one thread may not lock twice.
  edge_prof_frame_report(EDGE_PROF_TICK_FRAMES, wall, 0.0);
}

// Takes no lock itself, so the caller must hold the one of edge_prof_state() while this reads and
// prints the totals.
void spu_time_report_total_locked() {
  spu_mod_report("SPU-MOD-TOTAL", shared().total, 0, 0.0);
  edge_diag_summary(shared().summary);
}

spu_mod_rows edge_prof_total_rows() {
  // The copy to return is made before the guard goes out of scope, so the caller gets a consistent
  // set of rows.
  std::lock_guard<std::mutex> guard(edge_prof_state().lock);
  return shared().total;
}

edge_diag_totals edge_prof_diag_totals() {
  std::lock_guard<std::mutex> guard(edge_prof_state().lock);
  return shared().summary;
}

// Takes no lock and resets the thread-local state of the calling thread alone, so no other thread
// should be inside a span or reporting meanwhile.
void spu_time_reset_for_tests() {
  time_shared& g = shared();
  g = time_shared{};
  t_rec = time_record{};
  t_task_image = 0;
  g_trans_lines.store(0);
  g_reenter_lines.store(0);
}
