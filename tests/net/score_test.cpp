// The score ranking library through the firmware calls, offline and against a scripted
// relay server on a thread (127.0.0.1): contexts, the requests' bytes, the replies
// written into guest memory, the stack arguments of the ranking forms, the wait loop,
// a restarted transaction and a lost connection.
#include <atomic>

#include "relay_test_util.h"

namespace {

// A106 answers an id that is out of range or not in use. A1A1 is the result of an operation the
// server did not complete: offline, refused, too short a reply, no reply or a lost connection.
constexpr u32 A106 = 0x8002A106u, A1A1 = 0x8002A1A1u;
constexpr u32 COMM = NET_TEST_MEM + 0x000;     // communication id record
constexpr u32 TEXT = NET_TEST_MEM + 0x100;     // a comment
// Poll and Wait put a transaction's result in the word at OUT; RecordScore puts the rank in the
// word at OUT + 4, so the two can be checked separately.
constexpr u32 OUT = NET_TEST_MEM + 0x200;      // result and rank words
constexpr u32 TOTAL = NET_TEST_MEM + 0x210;
constexpr u32 SORT = NET_TEST_MEM + 0x218;
constexpr u32 NPIDS = NET_TEST_MEM + 0x300;    // NP id records, 36 bytes apart
// There are 0x2000 bytes up to COMMENTS, room for 64 records of 128 bytes. A larger array runs on
// over COMMENTS and RANKS_B, so check those areas before filling one.
constexpr u32 RANKS = NET_TEST_MEM + 0x1000;   // ranking array
constexpr u32 COMMENTS = NET_TEST_MEM + 0x3000;
// A second array, so that two starts on one transaction show which of them had its outputs
// written.
constexpr u32 RANKS_B = NET_TEST_MEM + 0x5000;

// Filling with a value such as 0xCC before a call shows afterwards which bytes the call wrote,
// which it cleared and which it left alone.
void kit_fill(u32 ea, u8 value, u32 n) {
  const bytes b(n, value);
  kit_write_bytes(ea, b.data(), n);
}

// Keeps the low word of r3 only, because the error codes compared against are 32 bits wide while
// the register holds them sign-extended.
u32 score(const char* name, std::initializer_list<u64> args = {}) {
  return lo32(hle_test_call(ppu_hle_nid_from_name(name), args));
}

// A ranking form: r3..r10 and the arguments from the ninth on, at r1 + 112 as a
// translated caller lays them out (big-endian doublewords).
u32 ranking(const char* name, std::initializer_list<u64> regs, std::initializer_list<u64> stack) {
  // The context supplies the guest stack pointer in r1, so the stack arguments can be written only
  // once it exists and must be in place before the call.
  ppu_context c = hle_test_context(regs);
  // 112 is the 48-byte linkage area plus the 64-byte save area for the eight register arguments,
  // which puts the ninth argument at r1 + 112 and the tenth at r1 + 120.
  u32 at = static_cast<u32>(c.gpr[1]) + 112;
  for (u64 v : stack) {
    kit_write64(at, v);
    at += 8;
  }
  ppu_hle_call(ppu_hle_nid_from_name(name), &c);
  // A code such as 0x8002A106 has to come back as 0xFFFFFFFF8002A106, while a count of 2 keeps a
  // zero upper half. A caller testing the full register for a negative value relies on this.
  EXPECT_EQ(c.gpr[3] >> 32, (c.gpr[3] & 0x80000000u) ? 0xFFFFFFFFu : 0u) << "r3 sign-extended";
  return lo32(c.gpr[3]);
}

// GetRankingByRange[Async]: transaction, board, first rank, arrays; array count, sort
// date and total on the stack.
u32 by_range(const char* name, u32 t, u32 first, u32 ranks, u32 comments, u32 count) {
  // The sizes are multiplied in 64 bits: a count of 0x02000000 gives 0x100000000 bytes, which a
  // 32-bit product would turn into 0. The comment size is passed even when the comment address is
  // 0.
  return ranking(name, {t, 1, first, ranks, 128ull * count, comments, 64ull * count, 0}, {0, count, SORT, TOTAL, 0});
}

// Brings the NP core up before each case, since sceNpScoreInit fails without it. The case then
// stays offline unless it calls online_at before transaction.
class Score : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    sceNpInit(0, 0);
  }
  // Needs the port of a server that is already listening. The settings go in before net_reset and
  // the second sceNpInit, so that the fresh start runs with them.
  static void online_at(u16 port) {
    host_env_set("PS3_NP_ONLINE_ID", "velmora");
    host_env_set("PS3_NET_ONLINE", "1");
    host_env_set("QRRL_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str());
    net_reset();
    sceNpInit(0, 0);
  }
  // Init, a title context for "DEMO00001" number 0 (which connects when online) and a transaction.
  static u32 transaction() {
    // Call this once per case: a second sceNpScoreInit without a Term in between returns
    // 0x8002A101, and the title id would no longer be 1.
    EXPECT_EQ(score("sceNpScoreInit"), 0u);
    // Nine characters and three zero bytes make up the 12-byte record; the literal's own
    // terminator is not copied.
    kit_write_bytes(COMM, reinterpret_cast<const u8*>("DEMO00001\0\0\0"), 12);
    const u32 title = score("sceNpScoreCreateTitleCtx", {COMM, 0, 0});
    EXPECT_EQ(title, 1u);
    return score("sceNpScoreCreateTransactionCtx", {title});
  }
};

// One long sequence in which each step depends on the state left by the steps before it, so lines
// cannot be moved or dropped on their own.
TEST_F(Score, InitTermAndContextIds) {
  sceNpTerm();
  EXPECT_EQ(score("sceNpScoreInit"), 0x8002AA01u);
  sceNpInit(0, 0);
  EXPECT_EQ(score("sceNpScoreTerm"), 0x8002A102u);
  EXPECT_EQ(score("sceNpScoreInit"), 0u);
  EXPECT_EQ(score("sceNpScoreInit"), 0x8002A101u);
  EXPECT_EQ(score("sceNpScoreTerm"), 0u);
  // Ids start at 1 and are handed out in order until the table is full; the next create then fails
  // with 0x8002AA04.
  for (u32 id = 1; id <= SCORE_TITLE_CTXS; id++) EXPECT_EQ(score("sceNpScoreCreateTitleCtx", {0, 0, 0}), id);
  EXPECT_EQ(score("sceNpScoreCreateTitleCtx", {0, 0, 0}), 0x8002AA04u);
  // 0 lies below the first id and 9 beyond the last one, so both are refused although the table is
  // full.
  for (u32 bad : {0u, 9u}) EXPECT_EQ(score("sceNpScoreDestroyTitleCtx", {bad}), A106);
  EXPECT_EQ(score("sceNpScoreDestroyTitleCtx", {3}), 0u);
  EXPECT_EQ(score("sceNpScoreDestroyTitleCtx", {3}), A106);
  EXPECT_EQ(score("sceNpScoreCreateTitleCtx", {0, 0, 0}), 3u);  // the lowest free id
  EXPECT_EQ(score("sceNpScoreCreateTransactionCtx", {9}), A106);
  for (u32 id = 1; id <= SCORE_TRANSACTIONS; id++) EXPECT_EQ(score("sceNpScoreCreateTransactionCtx", {1}), id);
  EXPECT_EQ(score("sceNpScoreCreateTransactionCtx", {1}), 0x8002AA04u);
  // 33 is one past the last transaction id. The calls that take a single argument ignore the extra
  // 0.
  for (const char* call : {"sceNpScoreDestroyTransactionCtx", "sceNpScoreAbortTransaction", "sceNpScorePollAsync",
                           "sceNpScoreWaitAsync"})
    EXPECT_EQ(score(call, {33, 0}), A106) << call;
  EXPECT_EQ(score("sceNpScoreDestroyTransactionCtx", {32}), 0u);
  // The id was valid until the destroy just before, so this shows that the slot itself is checked
  // and not just the range of the id.
  EXPECT_EQ(score("sceNpScorePollAsync", {32, 0}), A106);
}

TEST_F(Score, OfflineEveryOperationCompletesAtOnceWithTheServerError) {
  const u32 t = transaction();
  // Starting succeeds even offline; the failure belongs to the operation and is fetched with Poll
  // or Wait.
  EXPECT_EQ(score("sceNpScoreRecordScoreAsync", {t, 1, 123456789, 0, 0, OUT + 4, 0}), 0u);
  // Cleared first, so that the error read back must have been written by the poll.
  kit_write32(OUT, 0);
  // Poll returns 0 for a finished transaction and leaves the operation's own result in OUT; 1
  // would mean it is still busy.
  EXPECT_EQ(score("sceNpScorePollAsync", {t, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), A1A1);
  EXPECT_EQ(score("sceNpScoreRecordScore", {t, 1, 5, 0, 0, 0, 0}), A1A1);
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS, COMMENTS, 10), A1A1);
  EXPECT_EQ(ranking("sceNpScoreGetRankingByNpIdAsync", {t, 1, NPIDS, 36, RANKS, 136, 0, 0}, {0, 0, 1, 0, 0}), 0u);
  // Wait differs from Poll here: it returns the operation's result as well as storing it.
  EXPECT_EQ(score("sceNpScoreWaitAsync", {t, OUT}), A1A1);
  EXPECT_EQ(kit_read32(OUT), A1A1);
  // Transaction 7 was not created, so the start call itself fails instead of leaving an error for
  // a later poll.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", 7, 1, RANKS, 0, 10), A106);
  // The operations were complete when they were started, so the wait loop had no reason to sleep.
  EXPECT_TRUE(sleeps().empty());
}

TEST_F(Score, OutputsThatLeaveTheGuestSpaceAreRefused) {
  const u32 t = transaction();
  // Two records take 0x100 bytes, and 0xFFFFFF01 + 0x100 is 0x100000001, past the end of the
  // 32-bit space.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", t, 1, 0xFFFFFF01u, 0, 2), 0x8002A103u);
  // The comment array gets its own check: two comments are 128 bytes, and only 64 remain from
  // 0xFFFFFFC0.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", t, 1, RANKS, 0xFFFFFFC0u, 2), 0x8002A103u);
  // 0x02000000 records of 128 bytes are exactly 2^32 bytes. Arithmetic in 32 bits would see a size
  // of 0 and let it through.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", t, 1, RANKS, 0, 0x02000000), 0x8002A103u);
  // The id array, which is read and not written, is checked too: 36 bytes from 0xFFFFFFF0 run 20
  // bytes past the end.
  EXPECT_EQ(ranking("sceNpScoreGetRankingByNpIdAsync", {t, 1, 0xFFFFFFF0u, 36, RANKS, 136, 0, 0}, {0, 0, 1, 0, 0}),
            0x8002A103u);
  // 0xFFFFFF80 + 128 is 0x100000000, so the last byte written would be 0xFFFFFFFF. A check for an
  // end below 2^32 would wrongly refuse this.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", t, 1, 0xFFFFFF80u, 0, 1), 0u);  // exactly fits
}

// ---- Against a scripted server -------------------------------------------------------------

// Accepts the login, then hands each request to `answer`, which gives the reply frame
// (or nothing); every request is kept for the case to look at.
struct score_server {
  // Guards the request list, which the server thread appends to while the test thread may be
  // copying it.
  std::mutex lock;
  std::vector<client_frame> requests;
  // Runs on the server thread with the lock held, so it must not call seen(), which would lock the
  // same mutex again.
  std::function<bytes(const client_frame&)> answer;
  // Declared last because its thread uses the members above: they are constructed before it and
  // destroyed after it.
  relay_login_server server;
  explicit score_server(std::function<bytes(const client_frame&)> a)
      : answer(std::move(a)), server([this](i64 s, const client_frame& login) {
          // The reply carries the login's own sequence number, as the later replies carry their
          // request's.
          relay_write(s, server_frame(QRRL_LOGIN_OK, login_reply(13), login.sequence));
          for (;;) {
            const client_frame f = relay_read_frame(s);
            if (!f.ok) return;
            // Keepalives are left out of the list, so the cases can expect an exact number of
            // requests.
            if (f.type == QRRL_KEEPALIVE) continue;
            bytes reply;
            {
              std::lock_guard<std::mutex> hold(lock);
              // Stored before the reply is written, so a test that has received its reply is sure
              // to find the request in seen().
              requests.push_back(f);
              reply = answer(f);
            }
            // Must come before the look at reply[0], which does not exist in an empty reply.
            if (reply.empty()) continue;
            if (reply[0] == 0xFF) return;  // close the connection
            relay_write(s, reply);
          }
        }) {}
  // Returns a copy, so the caller can look through it after the lock is released.
  std::vector<client_frame> seen() {
    std::lock_guard<std::mutex> hold(lock);
    return requests;
  }
};

// Builds one entry as the relay sends it: rank at 0, a 16-byte id at 4, score at 20, comment
// length at 28, the text at 30 and the date right after it. With the comment "gg" the date is at
// 32 and the entry takes 40 bytes. The id may fill its 16 bytes without a terminator but must not
// be longer.
bytes entry(u32 rank, const char* id, i64 score, const std::string& comment, u64 date) {
  bytes e(30 + comment.size() + 8, 0);
  qrrl_put32(e.data(), rank);
  std::memcpy(e.data() + 4, id, std::strlen(id));
  qrrl_put64(e.data() + 20, static_cast<u64>(score));
  qrrl_put16(e.data() + 28, static_cast<u16>(comment.size()));
  std::memcpy(e.data() + 30, comment.data(), comment.size());
  qrrl_put64(e.data() + 30 + comment.size(), date);
  return e;
}

// A page is the total in 4 bytes, the entry count in 2, then the entries end to end. Passing
// count_field makes the header claim a count of its own; the default 0xFFFFFFFF means the real
// number.
bytes page(u32 total, std::initializer_list<bytes> entries, u32 count_field = 0xFFFFFFFF) {
  bytes p(6, 0);
  qrrl_put32(p.data(), total);
  qrrl_put16(p.data() + 4, static_cast<u16>(count_field != 0xFFFFFFFF ? count_field : entries.size()));
  for (const bytes& e : entries) p.insert(p.end(), e.begin(), e.end());
  return p;
}

TEST_F(Score, RecordSendsTheBoardScoreAndACommentCutTo63) {
  score_server srv([](const client_frame& f) { return server_frame(QRRL_SCORE_RECORDED, {0, 0, 0, 5}, f.sequence); });
  online_at(srv.server.port);
  const u32 t = transaction();
  // Stops the case here if the login failed, since the record call would then end with the server
  // error and tell nothing about the request.
  ASSERT_TRUE(qrrl_connected());
  kit_write_string(TEXT, std::string(70, 'c').c_str());
  kit_write32(OUT + 4, 0);
  get().sleep_for_real = true;
  const std::string out = output_of([&] {
    EXPECT_EQ(score("sceNpScoreRecordScore", {t, 1, 123456789, TEXT, 0, OUT + 4, 0}), 0u);
  });
  EXPECT_HAS(out, "[sceNpScore] RecordScore(board 1, 123456789)\n");
  EXPECT_EQ(kit_read32(OUT + 4), 5u);
  const std::vector<client_frame> req = srv.seen();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].type, QRRL_SCORE_RECORD);
  // 0x075BCD15 is 123456789. The 0, 63 after it is the comment's length: the 70 characters in
  // guest memory are cut to 63, which follow without a terminator.
  bytes want = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0x07, 0x5B, 0xCD, 0x15, 0, 63};
  want.insert(want.end(), 63, 'c');
  EXPECT_EQ(req[0].payload, want);
  // Done while srv is still in scope, so the client side is reset before the server it talks to
  // goes away.
  net_reset();
}

TEST_F(Score, RangeRequestAndTheReplyWrittenIntoTheArrays) {
  // The server's lambda captures this by reference, so it has to be declared before srv in order
  // to outlive it.
  const std::string long_comment(80, 'x');
  // The same three entries answer each of the case's requests, whatever count was asked for, so
  // fitting them to the array is left to the client.
  score_server srv([&](const client_frame& f) {
    return server_frame(QRRL_SCORE_PAGE,
                        page(57, {entry(1, "first_player_16c", 900, long_comment, 0), entry(2, "second", -3, "gg", 1),
                                  entry(3, "third", 1, "", 2)}),
                        f.sequence);
  });
  online_at(srv.server.port);
  const u32 t = transaction();
  // Three records are filled although the call gets room for two; the third shows any write past
  // the end.
  kit_fill(RANKS, 0xCC, 3 * 128);
  kit_fill(COMMENTS, 0xCC, 3 * 64);
  kit_write32(TOTAL, 0);
  kit_write64(SORT, 0xFFFFFFFFFFFFFFFFull);
  get().sleep_for_real = true;
  // The result is the number of entries written, 2 of the 3 received, while the total of 57 is the
  // server's figure and does not depend on the array.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 0, RANKS, COMMENTS, 2), 2u);
  EXPECT_EQ(kit_read32(TOTAL), 57u);
  EXPECT_EQ(kit_read64(SORT), 0u);
  // This id fills all 16 bytes of its wire field, so the terminator read as byte 17 has to come
  // from the client. The name is written twice, at 0 and at 36 in the record.
  EXPECT_EQ(kit_read_string(RANKS, 17), "first_player_16c");
  EXPECT_EQ(kit_read_string(RANKS + 36, 17), "first_player_16c");
  // The rank goes into three separate words of the 128-byte record.
  for (u32 at : {88u, 92u, 96u}) EXPECT_EQ(kit_read32(RANKS + 128 + at), 2u);
  EXPECT_EQ(static_cast<i64>(kit_read64(RANKS + 128 + 104)), -3);
  EXPECT_EQ(kit_read64(RANKS + 120), 0u);                        // date 0 stays 0
  // Guest dates count microseconds from the year 1, and 1970 begins 62135596800 seconds later:
  // (62135596800 + 1) * 1000000.
  EXPECT_EQ(kit_read64(RANKS + 128 + 120), 62135596801000000ull);  // 1 s after 1970
  EXPECT_EQ(kit_read8(RANKS + 20), 0);                           // cleared around the fields
  EXPECT_EQ(kit_read8(RANKS + 2 * 128), 0xCC);                   // the third entry did not fit the array
  // 80 characters are cut to 63, so the 64-byte slot keeps room for the terminator checked on the
  // next line.
  EXPECT_EQ(kit_read_string(COMMENTS, 64), std::string(63, 'x'));
  EXPECT_EQ(kit_read8(COMMENTS + 63), 0);
  EXPECT_EQ(kit_read_string(COMMENTS + 64, 64), "gg");
  EXPECT_EQ(kit_read8(COMMENTS + 64 + 10), 0);
  EXPECT_EQ(kit_read8(COMMENTS + 128), 0xCC);
  // A start rank of 0 goes out as 1; an array count of 250 asks for 100.
  kit_fill(RANKS, 0, 250 * 128);
  // The result is 3 because the server sent no more than that; the limit of 100 shows only in the
  // request checked below.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 0, RANKS, 0, 250), 3u);
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 7, RANKS, 0, 5), 3u);
  const std::vector<client_frame> req = srv.seen();
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].type, QRRL_SCORE_RANGE);
  // The request is the board in 4 bytes, the first rank in 4 and the count in 2.
  EXPECT_EQ(req[0].payload, (bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 2}));
  EXPECT_EQ(req[1].payload, (bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 100}));
  EXPECT_EQ(req[2].payload, (bytes{0, 0, 0, 1, 0, 0, 0, 7, 0, 5}));
  net_reset();
}

TEST_F(Score, ReplyCountsOnlyTheEntriesWrittenAndShortRepliesFail) {
  // Picks the reply by arrival, so the four calls below must stay in the order of the switch.
  // Atomic because it belongs to the test thread but is advanced on the server thread.
  std::atomic<int> which{0};
  score_server srv([&](const client_frame& f) {
    switch (which++) {
      case 0: {  // the header says 3; the second entry is cut in its date
        // An entry without a comment takes 38 bytes, so the page is 6 + 38 + 38 = 82 bytes. Cut to
        // 81, it leaves the second entry one byte short.
        bytes p = page(3, {entry(1, "a", 1, "", 0), entry(2, "b", 2, "", 0)}, 3);
        p.resize(p.size() - 1);
        return server_frame(QRRL_SCORE_PAGE, p, f.sequence);
      }
      case 1:
        // One byte less than the 6-byte page header, so not even the total and the count can be
        // read.
        return server_frame(QRRL_SCORE_PAGE, {0, 0, 0, 0, 0}, f.sequence);  // 5 bytes
      case 2:
        return server_frame(QRRL_REFUSED, {0, 0, 0, 1}, f.sequence);
      default:
        return server_frame(QRRL_SCORE_PAGE, page(0, {}), f.sequence);
    }
  });
  online_at(srv.server.port);
  const u32 t = transaction();
  get().sleep_for_real = true;
  kit_write32(TOTAL, 9);
  // Only the first entry is whole, so the call returns 1, while the total of 3 is still taken from
  // the header.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS, 0, 10), 1u);
  EXPECT_EQ(kit_read32(TOTAL), 3u);
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS, 0, 10), A1A1);
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS, 0, 10), A1A1);
  // A page with no entries is a valid answer: the result is 0, not an error.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS, 0, 10), 0u);
  net_reset();
}

TEST_F(Score, PlayerRankingSendsTheIdsAndWritesHasDataWords) {
  score_server srv([](const client_frame& f) {
    return server_frame(QRRL_SCORE_PAGE, page(40, {entry(0, "nobody", 0, "", 0), entry(12, "velmora", 77, "hi", 3)}),
                        f.sequence);
  });
  online_at(srv.server.port);
  const u32 t = transaction();
  kit_fill(NPIDS, 0, 2 * 36);
  kit_write_string(NPIDS, "nobody");
  kit_write_string(NPIDS + 36, "velmora_and_more_than_16");
  kit_fill(RANKS, 0xCC, 2 * 136);
  get().sleep_for_real = true;
  // The sizes are for two players: 2 * 36 id bytes, 2 * 136 ranking bytes and 2 * 64 comment
  // bytes. A record here is an 8-byte head with the has-data word, then the same 128-byte ranking
  // as in the range form.
  EXPECT_EQ(ranking("sceNpScoreGetRankingByNpId", {t, 1, NPIDS, 72, RANKS, 272, COMMENTS, 128},
                    {0, 0, 2, SORT, TOTAL}),
            2u);
  // The server's rank of 0 for this player becomes a has-data word of 0, yet the id is still
  // written at offset 8.
  EXPECT_EQ(kit_read32(RANKS), 0u);
  EXPECT_EQ(kit_read32(RANKS + 4), 0u);
  EXPECT_EQ(kit_read_string(RANKS + 8, 17), "nobody");
  EXPECT_EQ(kit_read32(RANKS + 136), 1u);
  // 136 skips the first player's record, 8 the head of the second, and 88 is the rank's place in
  // the ranking.
  EXPECT_EQ(kit_read32(RANKS + 136 + 8 + 88), 12u);
  EXPECT_EQ(static_cast<i64>(kit_read64(RANKS + 136 + 8 + 104)), 77);
  EXPECT_EQ(kit_read_string(COMMENTS + 64, 64), "hi");
  EXPECT_EQ(kit_read32(TOTAL), 40u);
  const std::vector<client_frame> req = srv.seen();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].type, QRRL_SCORE_PLAYERS);
  bytes want = {0, 0, 0, 1, 0, 2};
  // The second id is cut to the 16 bytes of its field; the first is padded with zeros.
  const char* ids[2] = {"nobody", "velmora_and_more"};
  for (const char* id : ids) {
    bytes field(16, 0);
    std::memcpy(field.data(), id, std::strlen(id));
    want.insert(want.end(), field.begin(), field.end());
  }
  EXPECT_EQ(req[0].payload, want);
  net_reset();
}

TEST_F(Score, WaitWithoutAReplyGivesUpAfterItsPasses) {
  score_server srv([](const client_frame&) { return bytes{}; });
  online_at(srv.server.port);
  const u32 t = transaction();
  // Discards the sleeps recorded so far, so that the count below covers the wait alone.
  sleeps();
  EXPECT_EQ(score("sceNpScoreRecordScoreAsync", {t, 1, 1, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(score("sceNpScorePollAsync", {t, OUT}), 1u);  // still busy
  EXPECT_EQ(score("sceNpScoreWaitAsync", {t, OUT}), A1A1);
  EXPECT_EQ(kit_read32(OUT), A1A1);
  const std::vector<u32> slept = sleeps();
  // The wait sleeps once per pass and then completes the transaction with the server error, so a
  // silent server cannot block the game for good.
  EXPECT_EQ(slept.size(), SCORE_WAIT_PASSES);
  EXPECT_EQ(slept.front(), SCORE_WAIT_SLEEP_MS);
  // Abort on a busy transaction completes it; a reply that comes later is dropped.
  EXPECT_EQ(score("sceNpScoreRecordScoreAsync", {t, 1, 1, 0, 0, 0, 0}), 0u);
  EXPECT_EQ(score("sceNpScoreAbortTransaction", {t}), 0u);
  // The aborted transaction counts as finished, so Poll returns 0 and the abort code arrives as
  // the operation's result.
  EXPECT_EQ(score("sceNpScorePollAsync", {t, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), 0x8002A10Au);
  net_reset();
}

TEST_F(Score, ARestartedTransactionTakesOnlyItsOwnReply) {
  // Both replies come after both requests: the first one answers the earlier start.
  std::atomic<int> n{0};
  std::atomic<u32> first_sequence{0};
  score_server srv([&](const client_frame& f) {
    // The first request gets no answer yet; its sequence number is kept for the reply sent with
    // the second.
    if (n++ == 0) {
      first_sequence = f.sequence;
      return bytes{};
    }
    bytes both = server_frame(QRRL_SCORE_PAGE, page(1, {entry(1, "earlier", 1, "", 0)}), first_sequence);
    const bytes mine = server_frame(QRRL_SCORE_PAGE, page(2, {entry(1, "later", 2, "", 0), entry(2, "z", 1, "", 0)}),
                                    f.sequence);
    // Both frames go out in a single write, the earlier one first, so the client must split them
    // and match each by its sequence number.
    both.insert(both.end(), mine.begin(), mine.end());
    return both;
  });
  online_at(srv.server.port);
  const u32 t = transaction();
  kit_fill(RANKS, 0xCC, 128);
  kit_fill(RANKS_B, 0xCC, 2 * 128);
  get().sleep_for_real = true;
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", t, 1, RANKS, 0, 1), 0u);
  // Starts again on the same transaction while the first request is pending. A result of 2 comes
  // from the later page; the earlier page would have given 1.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS_B, 0, 2), 2u);
  EXPECT_EQ(kit_read_string(RANKS_B, 17), "later");
  EXPECT_EQ(kit_read8(RANKS), 0xCC);  // the earlier start's outputs stay untouched
  // Both starts share TOTAL, so a stale write could be hidden by the later one; the untouched
  // RANKS above is the firmer proof.
  EXPECT_EQ(kit_read32(TOTAL), 2u);
  net_reset();
}

TEST_F(Score, LostConnectionCompletesTheTransactionWithTheServerError) {
  // A single 0xFF is the server loop's mark for closing the connection and is not sent.
  score_server srv([](const client_frame&) { return bytes{0xFF}; });
  online_at(srv.server.port);
  const u32 t = transaction();
  get().sleep_for_real = true;
  std::string out = output_of([&] { EXPECT_EQ(by_range("sceNpScoreGetRankingByRange", t, 1, RANKS, 0, 1), A1A1); });
  EXPECT_HAS(out, "[qrrl] connection lost");
  // Fewer sleeps than the limit show that the loss itself ended the wait, not the last pass.
  EXPECT_LT(sleeps().size(), SCORE_WAIT_PASSES);
  // With the connection gone a new start behaves as it does offline: it is accepted and is already
  // complete at the first poll.
  EXPECT_EQ(by_range("sceNpScoreGetRankingByRangeAsync", t, 1, RANKS, 0, 1), 0u);
  EXPECT_EQ(score("sceNpScorePollAsync", {t, OUT}), 0u);
  EXPECT_EQ(kit_read32(OUT), A1A1);
}

}  // namespace
