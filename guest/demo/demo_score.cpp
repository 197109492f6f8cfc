// Step "score": a score recorded on board 1 and the first ten ranks read back through
// the score ranking library, which goes through the relay server when the runtime is
// online (PS3_NET_ONLINE with QRRL_SERVER). The ranking call takes thirteen arguments:
// the ninth to thirteenth go on the guest stack at r1 + 112, as a translated caller
// lays them out. Offline both operations answer 0x8002A1A1; their results are printed,
// not judged.
#include <string>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_NP_INIT = 0xBD28FDBF;              // sceNpInit
constexpr u32 NID_SCORE_INIT = 0x32CF311F;           // sceNpScoreInit
constexpr u32 NID_SCORE_TERM = 0x9851F805;           // sceNpScoreTerm
constexpr u32 NID_CREATE_TITLE = 0xB9F93BBB;         // sceNpScoreCreateTitleCtx
constexpr u32 NID_DESTROY_TITLE = 0x259113B8;        // sceNpScoreDestroyTitleCtx
constexpr u32 NID_CREATE_TRANSACTION = 0x6F5E8143;   // sceNpScoreCreateTransactionCtx
constexpr u32 NID_DESTROY_TRANSACTION = 0xC5F4CF82;  // sceNpScoreDestroyTransactionCtx
constexpr u32 NID_RECORD = 0x1672170E;               // sceNpScoreRecordScore
constexpr u32 NID_BY_RANGE = 0xFBC82301;             // sceNpScoreGetRankingByRange

constexpr u32 NP_ALREADY_INITIALIZED = 0x8002AA02, SCORE_ALREADY_INITIALIZED = 0x8002A101;
constexpr u32 BOARD = 1;
constexpr i64 SCORE = 123456789;
constexpr u32 RANKS = 10;
constexpr u32 RECORD_BYTES = 128, COMMENT_BYTES = 64;

// Scratch offsets of the step's records.
constexpr u32 AT = 0xC000;
constexpr u32 AT_COMM = AT + 0x00;       // the communication id {9 characters, NUL, number, pad}
constexpr u32 AT_COMMENT = AT + 0x10;    // the recorded comment
constexpr u32 AT_RANK = AT + 0x60;       // the temporary rank
constexpr u32 AT_TOTAL = AT + 0x64;      // the total of records
constexpr u32 AT_SORT = AT + 0x68;       // the last sort date
constexpr u32 AT_RANKS = AT + 0x100;     // 10 ranking records of 128 bytes
constexpr u32 AT_COMMENTS = AT + 0x700;  // 10 comments of 64 bytes

u32 w(u64 v) { return static_cast<u32>(v); }

void put_text(u32 ea, const char* text) {
  u32 i = 0;
  for (; text[i] != '\0'; i++) vm_write8(ea + i, static_cast<u8>(text[i]));
  vm_write8(ea + i, 0);
}

std::string read_text(u32 ea, u32 max) {
  std::string out;
  for (u32 i = 0; i < max; i++) {
    const u8 c = vm_read8(ea + i);
    if (c == 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

bool demo_score(ppu_context* ctx, const demo_args&) {
  const u32 s = demo_scratch;
  const u32 np = w(demo_firmware(ctx, NID_NP_INIT, {0x20000, 0}));
  const u32 init = w(demo_firmware(ctx, NID_SCORE_INIT, {}));
  for (u32 i = 0; i < 12; i++) vm_write8(s + AT_COMM + i, 0);
  put_text(s + AT_COMM, "DEMO00001");
  const u32 title = w(demo_firmware(ctx, NID_CREATE_TITLE, {s + AT_COMM, 0, 0}));
  const u32 transaction = w(demo_firmware(ctx, NID_CREATE_TRANSACTION, {title}));
  if ((np != 0 && np != NP_ALREADY_INITIALIZED) || (init != 0 && init != SCORE_ALREADY_INITIALIZED) ||
      (title & 0x80000000u) != 0 || (transaction & 0x80000000u) != 0) {
    demo_print(ctx, "score", "set-up failed: np 0x%08X init 0x%08X title 0x%08X transaction 0x%08X", np, init,
               title, transaction);
    return false;
  }

  put_text(s + AT_COMMENT, "velmora demo");
  vm_write32(s + AT_RANK, 0);
  const u32 recorded = w(demo_firmware(ctx, NID_RECORD, {transaction, BOARD, static_cast<u64>(SCORE),
                                                         s + AT_COMMENT, 0, s + AT_RANK, 0}));
  demo_print(ctx, "score", "record 0x%08X rank %u", recorded, vm_read32(s + AT_RANK));

  for (u32 i = 0; i < RANKS * RECORD_BYTES; i++) vm_write8(s + AT_RANKS + i, 0);
  vm_write32(s + AT_TOTAL, 0);
  // Arguments 9 to 13: info size, array count, sort-date out, total out, option.
  const u32 sp = w(ctx->gpr[1]);
  const u64 stack[5] = {0, RANKS, s + AT_SORT, s + AT_TOTAL, 0};
  for (u32 i = 0; i < 5; i++) vm_write64(sp + 112 + 8 * i, stack[i]);
  const u32 ranked = w(demo_firmware(ctx, NID_BY_RANGE, {transaction, BOARD, 1, s + AT_RANKS, RANKS * RECORD_BYTES,
                                                         s + AT_COMMENTS, RANKS * COMMENT_BYTES, 0}));
  demo_print(ctx, "score", "ranking 0x%08X total %u", ranked, vm_read32(s + AT_TOTAL));
  const u32 written = (ranked & 0x80000000u) != 0 ? 0 : (ranked < RANKS ? ranked : RANKS);
  for (u32 i = 0; i < written; i++) {
    const u32 record = s + AT_RANKS + RECORD_BYTES * i;
    demo_print(ctx, "score", "#%u %s %lld \"%s\" %llu", vm_read32(record + 88), read_text(record, 16).c_str(),
               static_cast<long long>(vm_read64(record + 104)),
               read_text(s + AT_COMMENTS + COMMENT_BYTES * i, COMMENT_BYTES).c_str(),
               static_cast<unsigned long long>(vm_read64(record + 120)));
  }

  demo_firmware(ctx, NID_DESTROY_TRANSACTION, {transaction});
  demo_firmware(ctx, NID_DESTROY_TITLE, {title});
  demo_firmware(ctx, NID_SCORE_TERM, {});
  return true;
}
