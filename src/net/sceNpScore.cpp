// The score ranking library over the relay: title and transaction contexts on the host,
// one relay request per operation (32 records a score, 33 reads a range of ranks, 34
// the ranks of given players), replies written into the game's outputs, and the poll
// and wait that pump the relay. Offline every operation completes at once with
// 0x8002A1A1. No lock guards the tables: the game's calls and the reply functions run
// on guest threads, as the game drives them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hle/hle.h"
#include "net/net_internal.h"
#include "net/qrrl.h"
#include "net/qrrl_wire.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

namespace {

// Turns the game's score calls into relay requests and tracks them in a table of transactions. A
// start marks the transaction busy, stores the guest output addresses in it and sends a request
// tagged with the id and start count. The reply function, reached by pumping the relay, finds the
// transaction from that tag, writes the outputs and stores a result. The game first creates a
// title, which also connects the relay, then a transaction under it. A failed send is reported
// through the transaction's result, not by the worker that started it.
constexpr i32 SCORE_ALREADY_INITIALIZED = static_cast<i32>(0x8002A101);
constexpr i32 SCORE_NOT_INITIALIZED = static_cast<i32>(0x8002A102);
constexpr i32 SCORE_INVALID_ARGUMENT = static_cast<i32>(0x8002A103);
constexpr i32 SCORE_INVALID_ID = static_cast<i32>(0x8002A106);
constexpr i32 SCORE_ABORTED = static_cast<i32>(0x8002A10A);
constexpr i32 SCORE_SERVER_ERROR = static_cast<i32>(0x8002A1A1);
constexpr i32 SCORE_NO_SLOT = static_cast<i32>(0x8002AA04);
constexpr i32 NP_NOT_INITIALIZED = static_cast<i32>(0x8002AA01);

constexpr u32 RECORD_BYTES = 128;        // one ranking record in the game's array
constexpr u32 PLAYER_RECORD_BYTES = 136; // the by-player element: a has-data word, then the record at 8
constexpr u32 COMMENT_BYTES = 64;        // one comment element
constexpr u32 NP_ID_BYTES = 36;          // the NP id records of a by-player request
constexpr u32 COMMUNICATION_ID_BYTES = 12;
// Rank at 0, id from 4, score at 20 and comment length at 28 make 30 bytes; the comment and an
// 8-byte date follow.
constexpr u32 ENTRY_HEAD = 30;           // a ranking entry before its comment
constexpr u64 EPOCH_0001_US = 62135596800000000ull;  // 0001-01-01 to 1970-01-01 in microseconds

// Create gives IDLE, a start BUSY, a reply, failure or abort DONE, and destroy FREE. A DONE
// transaction may be started again. FREE must stay 0, because the zeroed table counts as empty.
enum state : u32 { FREE = 0, IDLE = 1, BUSY = 2, DONE = 3 };

struct sceNpScore_transaction {
  u32 state;
  u32 title;
  // After a ranking this is the number of records written, after a recorded score 0, and a
  // negative code on failure.
  i32 result;
  u32 rank_out;
  u32 rank_array;
  u32 comment_array;
  u32 total_out;
  u32 sort_date_out;
  u32 array_count;
  u32 by_players;
  // Counts the transaction's starts. The reply function's argument carries the value of
  // its own start, so that a reply to an earlier start cannot fill a later one's outputs.
  u32 start;
};

bool g_initialised = false;
bool g_titles[SCORE_TITLE_CTXS];
sceNpScore_transaction g_transactions[SCORE_TRANSACTIONS];

sceNpScore_transaction* transaction(i32 id) {
  // Checked while still signed, so 0 and negative ids fail before id - 1 is used as an index.
  if (id < 1 || id > static_cast<i32>(SCORE_TRANSACTIONS)) return nullptr;
  sceNpScore_transaction* t = &g_transactions[id - 1];
  return t->state == FREE ? nullptr : t;
}

bool title_valid(i32 id) { return id >= 1 && id <= static_cast<i32>(SCORE_TITLE_CTXS) && g_titles[id - 1]; }

// The start count goes in the upper half and the id in the lower: start 3 of id 2 gives
// 0x0000000300000002, which replied() takes apart.
u64 argument_of(i32 id, const sceNpScore_transaction& t) { return static_cast<u64>(t.start) << 32 | static_cast<u32>(id); }

// The busy transaction a reply belongs to, or null when it was destroyed, completed,
// or started again since.
sceNpScore_transaction* replied(u64 argument) {
  sceNpScore_transaction* t = transaction(static_cast<i32>(static_cast<u32>(argument)));
  if (t == nullptr || t->state != BUSY || t->start != static_cast<u32>(argument >> 32)) return nullptr;
  return t;
}

void finish(sceNpScore_transaction* t, i32 result) {
  t->state = DONE;
  t->result = result;
}

// A new start: busy, with a fresh start count.
void begin(sceNpScore_transaction* t) {
  t->state = BUSY;
  t->start++;
}

void sceNpScore_record_reply(u64 argument, const qrrl_frame* f) {
  sceNpScore_transaction* t = replied(argument);
  if (t == nullptr) return;
  if (f->type != QRRL_SCORE_RECORDED || f->length < 4) {
    finish(t, SCORE_SERVER_ERROR);
    return;
  }
  // The address is range-checked here because the worker stores it unchecked.
  if (t->rank_out != 0 && net_guest_range_ok(t->rank_out, 4)) vm_store32_hle(t->rank_out, qrrl_be32(f->payload));
  finish(t, 0);
}

// One ranking record (128 bytes) from an entry of reply 0xB1.
void put_record(u8* record, u32 rank, const char* id, u32 id_length, i64 score, u64 date_seconds) {
  std::memset(record, 0, RECORD_BYTES);
  std::memcpy(record, id, id_length);
  std::memcpy(record + 36, id, id_length);
  for (u32 at : {88u, 92u, 96u}) qrrl_put32(record + at, rank);
  qrrl_put64(record + 104, static_cast<u64>(score));
  // The relay counts seconds from 1970, the game microseconds from year 1: 86,400 becomes
  // 86,400,000,000 + 62,135,596,800,000,000 = 62,135,683,200,000,000. A zero date stays 0 and does
  // not turn into 1970.
  qrrl_put64(record + 120, date_seconds == 0 ? 0 : date_seconds * 1000000 + EPOCH_0001_US);
}

void sceNpScore_ranking_reply(u64 argument, const qrrl_frame* f) {
  sceNpScore_transaction* t = replied(argument);
  if (t == nullptr) return;
  if (f->type != QRRL_SCORE_PAGE || f->length < 6) {
    finish(t, SCORE_SERVER_ERROR);
    return;
  }
  const u8* p = f->payload;
  const u32 total = qrrl_be32(p), entries = qrrl_be16(p + 4);
  const u32 element = t->by_players ? PLAYER_RECORD_BYTES : RECORD_BYTES;
  u32 at = 6, written = 0;
  // The reply may list more entries than the game's array holds, and outputs_ok checked no more
  // than array_count elements.
  while (written < entries && written < t->array_count) {
    // An entry cut short ends the loop and keeps the records before it. The offset never passes
    // the length, since both checks precede the advance, so this unsigned subtraction cannot wrap.
    if (f->length - at < ENTRY_HEAD) break;
    const u32 comment = qrrl_be16(p + at + 28);
    // A 5-byte comment needs 30 + 5 + 8 = 43 bytes from the entry's start.
    if (f->length - at - ENTRY_HEAD < comment + 8u) break;
    const u32 rank = qrrl_be32(p + at);
    u32 id_length = 0;
    while (id_length < QRRL_ID_MAX && p[at + 4 + id_length] != 0) id_length++;
    const i64 score = static_cast<i64>(qrrl_be64(p + at + 20));
    const u64 date = qrrl_be64(p + at + ENTRY_HEAD + comment);
    u8 out[PLAYER_RECORD_BYTES] = {};
    u8* record = out;
    if (t->by_players) {
      // Rank 0 marks a player without data. The element is still written, so the array keeps the
      // order of the entries.
      qrrl_put32(out, rank != 0 ? 1 : 0);
      record = out + 8;
    }
    put_record(record, rank, reinterpret_cast<const char*>(p + at + 4), id_length, score, date);
    net_write_record(t->rank_array + element * written, element, out, element);
    if (t->comment_array != 0)
      net_write_record(t->comment_array + COMMENT_BYTES * written, COMMENT_BYTES, p + at + ENTRY_HEAD,
                       std::min(comment, SCORE_COMMENT_MAX));
    // Steps over the full comment, not the cut one written to the game.
    at += ENTRY_HEAD + comment + 8;
    written++;
  }
  if (t->total_out != 0) vm_store32_hle(t->total_out, total);
  if (t->sort_date_out != 0) vm_store64_hle(t->sort_date_out, 0);
  // The count becomes the result that poll or wait hands over; an empty page gives 0, which is
  // success.
  finish(t, static_cast<i32>(written));
}

// The wait shared by WaitAsync and the synchronous forms: up to 1,000 pumps, 10 ms apart.
i32 wait_loop(i32 id) {
  sceNpScore_transaction* t = transaction(id);
  if (t == nullptr) return SCORE_INVALID_ID;
  for (u32 pass = 0; pass < SCORE_WAIT_PASSES && t->state == BUSY; pass++) {
    qrrl_pump();
    if (t->state != BUSY) break;
    net_sleep_ms(SCORE_WAIT_SLEEP_MS);
    // Giving up marks the transaction DONE, so a reply that comes later is dropped by replied().
    if (pass + 1 == SCORE_WAIT_PASSES) finish(t, SCORE_SERVER_ERROR);
  }
  return t->result;
}

// The guest outputs a ranking writes, checked before anything is sent: every element the
// array count allows must lie inside the guest space, and so must the single words.
bool outputs_ok(u32 rank_array, u32 element, u32 comment_array, u32 count, u32 total_out, u32 sort_date_out) {
  // The product is taken in 64 bits: 136 * 33,554,432 is 4,563,402,752, which 32 bits would cut to
  // 268,435,456 and let a far too long array through.
  if (!net_guest_range_ok(rank_array, static_cast<u64>(element) * count)) return false;
  if (comment_array != 0 && !net_guest_range_ok(comment_array, static_cast<u64>(COMMENT_BYTES) * count)) return false;
  if (total_out != 0 && !net_guest_range_ok(total_out, 4)) return false;
  return sort_date_out == 0 || net_guest_range_ok(sort_date_out, 8);
}

// The ranking workers' shared start; r3 gets the start's answer.
struct ranking_args {
  i32 id;
  u32 board;
  u32 rank_array, comment_array, array_count, sort_date_out, total_out;
};

// An invalid id or output is returned at once, whereas a request that cannot be sent still returns
// 0 and leaves the error in the transaction's result. A waiting caller then goes on to wait_loop
// and gets it there.
i32 start_ranking(const ranking_args& a, bool by_players, const std::vector<u8>& payload) {
  sceNpScore_transaction* t = transaction(a.id);
  if (t == nullptr) return SCORE_INVALID_ID;
  const u32 element = by_players ? PLAYER_RECORD_BYTES : RECORD_BYTES;
  if (!outputs_ok(a.rank_array, element, a.comment_array, a.array_count, a.total_out, a.sort_date_out))
    return SCORE_INVALID_ARGUMENT;
  // This must precede argument_of below, which packs the new start count into the request.
  begin(t);
  t->by_players = by_players ? 1 : 0;
  t->rank_array = a.rank_array;
  t->comment_array = a.comment_array;
  t->array_count = a.array_count;
  t->sort_date_out = a.sort_date_out;
  t->total_out = a.total_out;
  const u8 type = by_players ? QRRL_SCORE_PLAYERS : QRRL_SCORE_RANGE;
  if (!qrrl_connected() || qrrl_request(type, payload.data(), static_cast<u32>(payload.size()),
                                        sceNpScore_ranking_reply, argument_of(a.id, *t)) == 0)
    finish(t, SCORE_SERVER_ERROR);
  return 0;
}

i32 sceNpScore_ranking_range_worker(const ranking_args& a, u32 first_rank) {
  std::vector<u8> p(10, 0);
  qrrl_put32(p.data(), a.board);
  // Ranks start at 1, so a first rank of 0 is sent as 1.
  qrrl_put32(p.data() + 4, first_rank == 0 ? 1 : first_rank);
  // One byte carries the count, so SCORE_RANKS_MAX must not exceed 255.
  p[9] = static_cast<u8>(std::min(a.array_count, SCORE_RANKS_MAX));
  return start_ranking(a, false, p);
}

i32 sceNpScore_ranking_npid_worker(const ranking_args& a, u32 np_ids) {
  if (transaction(a.id) == nullptr) return SCORE_INVALID_ID;
  const u32 count = std::min(a.array_count, SCORE_RANKS_MAX);
  if (count > 0 && !net_guest_range_ok(np_ids, static_cast<u64>(NP_ID_BYTES) * count)) return SCORE_INVALID_ARGUMENT;
  // Six bytes of head, then 16 zero-padded bytes per player: 3 players take 54 bytes.
  std::vector<u8> p(6 + 16u * count, 0);
  qrrl_put32(p.data(), a.board);
  p[5] = static_cast<u8>(count);
  for (u32 i = 0; i < count; i++) {
    char id[QRRL_ID_MAX + 1];
    const u32 n = net_read_text(np_ids + NP_ID_BYTES * i, id, sizeof id);
    std::memcpy(p.data() + 6 + 16 * i, id, n);
  }
  return start_ranking(a, true, p);
}

// k counts arguments from 1. The first eight arrive in r3 to r10, so argument 9 is at stack
// pointer + 112 and argument 12 at + 136; k below 9 has no place here.
u32 stack_arg(const ppu_context* ctx, u32 k) { return static_cast<u32>(vm_read64(static_cast<u32>(ctx->gpr[1]) + 112 + 8 * (k - 9))); }
u32 reg(const ppu_context* ctx, u32 r) { return static_cast<u32>(ctx->gpr[r]); }
// Sign-extended to the full register: 0x8002A103 is returned as 0xFFFFFFFF8002A103.
void answer(ppu_context* ctx, i32 r) { ctx->gpr[3] = static_cast<u64>(static_cast<i64>(r)); }

ranking_args range_args(const ppu_context* ctx) {
  return {static_cast<i32>(reg(ctx, 3)), reg(ctx, 4), reg(ctx, 6), reg(ctx, 8), stack_arg(ctx, 10), stack_arg(ctx, 11),
          stack_arg(ctx, 12)};
}

ranking_args npid_args(const ppu_context* ctx) {
  return {static_cast<i32>(reg(ctx, 3)), reg(ctx, 4), reg(ctx, 7), reg(ctx, 9), stack_arg(ctx, 11), stack_arg(ctx, 12),
          stack_arg(ctx, 13)};
}

void by_range(ppu_context* ctx, bool wait) {
  const ranking_args a = range_args(ctx);
  i32 r = sceNpScore_ranking_range_worker(a, reg(ctx, 5));
  // A refused start is answered directly, as waiting would return the transaction's older result.
  if (wait && r == 0) r = wait_loop(a.id);
  answer(ctx, r);
}

void by_npid(ppu_context* ctx, bool wait) {
  const ranking_args a = npid_args(ctx);
  i32 r = sceNpScore_ranking_npid_worker(a, reg(ctx, 5));
  if (wait && r == 0) r = wait_loop(a.id);
  answer(ctx, r);
}

}  // namespace

i32 sceNpScoreInit() {
  if (g_initialised) return SCORE_ALREADY_INITIALIZED;
  if (!sceNp_initialised()) return NP_NOT_INITIALIZED;
  g_initialised = true;
  return 0;
}

i32 sceNpScoreTerm() {
  if (!g_initialised) return SCORE_NOT_INITIALIZED;
  if (!sceNp_initialised()) return NP_NOT_INITIALIZED;
  g_initialised = false;
  return 0;
}

i32 sceNpScoreCreateTitleCtx(u32 communication_id, u32, u32) {
  u32 slot = 0;
  while (slot < SCORE_TITLE_CTXS && g_titles[slot]) slot++;
  if (slot == SCORE_TITLE_CTXS) return SCORE_NO_SLOT;
  g_titles[slot] = true;
  // Creating a title is also what connects the relay. Up to nine characters and the byte at 10
  // form the name: "ABCD12345" and 0 give "ABCD12345_00". An unusable id skips this, and the title
  // is still created.
  if (communication_id != 0 && net_guest_range_ok(communication_id, COMMUNICATION_ID_BYTES)) {
    char data[10];
    net_read_text(communication_id, data, sizeof data);
    char text[24];
    std::snprintf(text, sizeof text, "%s_%02u", data, vm_read8(communication_id + 10));
    qrrl_connect(text);
  }
  return static_cast<i32>(slot + 1);
}

i32 sceNpScoreDestroyTitleCtx(i32 id) {
  if (!title_valid(id)) return SCORE_INVALID_ID;
  g_titles[id - 1] = false;
  return 0;
}

i32 sceNpScoreCreateTransactionCtx(i32 title) {
  if (!title_valid(title)) return SCORE_INVALID_ID;
  u32 slot = 0;
  while (slot < SCORE_TRANSACTIONS && g_transactions[slot].state != FREE) slot++;
  if (slot == SCORE_TRANSACTIONS) return SCORE_NO_SLOT;
  const u32 starts = g_transactions[slot].start;  // kept, so a late reply to the slot's last owner is dropped
  g_transactions[slot] = {};
  g_transactions[slot].state = IDLE;
  g_transactions[slot].title = static_cast<u32>(title);
  g_transactions[slot].start = starts;
  return static_cast<i32>(slot + 1);
}

i32 sceNpScoreDestroyTransactionCtx(i32 id) {
  sceNpScore_transaction* t = transaction(id);
  if (t == nullptr) return SCORE_INVALID_ID;
  t->state = FREE;
  return 0;
}

i32 sceNpScoreAbortTransaction(i32 id) {
  sceNpScore_transaction* t = transaction(id);
  if (t == nullptr) return SCORE_INVALID_ID;
  // A finished result is kept; aborting a busy one makes replied() drop the late reply.
  if (t->state == BUSY) finish(t, SCORE_ABORTED);
  return 0;
}

i32 sceNpScorePollAsync(i32 id, u32 result_out) {
  sceNpScore_transaction* t = transaction(id);
  if (t == nullptr) return SCORE_INVALID_ID;
  if (t->state == BUSY) {
    qrrl_pump();
    // Returns 1 while pending. Otherwise the call returns 0 and the operation's own outcome goes
    // to result_out.
    if (t->state == BUSY) return 1;
  }
  if (result_out != 0 && net_guest_range_ok(result_out, 4)) vm_store32_hle(result_out, static_cast<u32>(t->result));
  return 0;
}

i32 sceNpScoreWaitAsync(i32 id, u32 result_out) {
  const i32 r = wait_loop(id);
  if (r != SCORE_INVALID_ID && result_out != 0 && net_guest_range_ok(result_out, 4))
    vm_store32_hle(result_out, static_cast<u32>(r));
  return r;
}

i32 sceNpScoreRecordScore_worker(i32 id, u32 board, i64 score, u32 comment, u32 rank_out) {
  sceNpScore_transaction* t = transaction(id);
  if (t == nullptr) return SCORE_INVALID_ID;
  begin(t);
  t->rank_out = rank_out;
  if (qrrl_connected()) {
    char text[SCORE_COMMENT_MAX + 1] = {};
    const u32 n = comment != 0 ? net_read_text(comment, text, sizeof text) : 0;
    // Board at 0, a zero byte at 4, score at 5, comment length at 13 and the comment from 15, so a
    // 10-character comment sends 25 bytes.
    u8 p[15 + SCORE_COMMENT_MAX] = {};
    qrrl_put32(p, board);
    qrrl_put64(p + 5, static_cast<u64>(score));
    qrrl_put16(p + 13, static_cast<u16>(n));
    std::memcpy(p + 15, text, n);
    std::printf("[sceNpScore] RecordScore(board %u, %lld)\n", board, static_cast<long long>(score));
    if (qrrl_request(QRRL_SCORE_RECORD, p, 15 + n, sceNpScore_record_reply, argument_of(id, *t)) != 0) return 0;
  }
  finish(t, SCORE_SERVER_ERROR);
  return 0;
}

i32 sceNpScoreRecordScoreAsync(i32 id, u32 board, i64 score, u32 comment, u32, u32 rank_out, u32) {
  return sceNpScoreRecordScore_worker(id, board, score, comment, rank_out);
}

i32 sceNpScoreRecordScore(i32 id, u32 board, i64 score, u32 comment, u32, u32 rank_out, u32) {
  const i32 r = sceNpScoreRecordScore_worker(id, board, score, comment, rank_out);
  // The worker's one negative answer is an unknown id. After a failed send the transaction is
  // already DONE, so the wait returns immediately.
  return r < 0 ? r : wait_loop(id);
}

void sceNpScoreGetRankingByRangeAsync(ppu_context* ctx) { by_range(ctx, false); }
void sceNpScoreGetRankingByRange(ppu_context* ctx) { by_range(ctx, true); }
void sceNpScoreGetRankingByNpIdAsync(ppu_context* ctx) { by_npid(ctx, false); }
void sceNpScoreGetRankingByNpId(ppu_context* ctx) { by_npid(ctx, true); }

void sceNpScore_register_by_name() {
  static const struct {
    const char* name;
    hle_ctx_fn fn;
  } k_rows[] = {
      {"sceNpScoreGetRankingByRangeAsync", sceNpScoreGetRankingByRangeAsync},
      {"sceNpScoreGetRankingByRange", sceNpScoreGetRankingByRange},
      {"sceNpScoreGetRankingByNpIdAsync", sceNpScoreGetRankingByNpIdAsync},
      {"sceNpScoreGetRankingByNpId", sceNpScoreGetRankingByNpId},
  };
  // These four take the whole register context because part of their arguments lie on the stack.
  // The registry key is derived from the name, so the spelling must match exactly.
  for (const auto& row : k_rows) ppu_hle_register_ctx(ppu_hle_nid_from_name(row.name), row.name, row.fn);
}

void sceNpScore_reset() {
  g_initialised = false;
  std::fill(std::begin(g_titles), std::end(g_titles), false);
  // Start counts go back to 0 too, unlike in CreateTransactionCtx.
  std::fill(std::begin(g_transactions), std::end(g_transactions), sceNpScore_transaction{});
}
