// The HTTP client as the game calls it. The table and head-parser cases need no
// network; the HttpPeer cases run against python3 servers on 127.0.0.1 that
// http_client_e2e.sh starts (tools/fixtures/http_peer.py and python3 -m http.server),
// and skip when their ports are not in the environment.
#include <cstdlib>
#include <functional>

#include "net/cellHttp.h"
#include "net_test_util.h"
#include "shaders/rsx_sha256.h"

namespace {

// Looks the function up by the id made from its name and passes the arguments as 64-bit registers.
// Success is compared as the whole result against 0; error codes go through lo32, which leaves
// only the 32 bits that hold the code.
u64 http(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

// Guest scratch layout, with fixed gaps so the pieces do not overlap: results at OUT and OUT2, the
// 24-byte URI record, then the texts. TEXTS holds three 0x100-byte slots for uri(), the method at
// +0x600, a header name at +0x700 and its value at +0x780, so a name has 0x80 bytes including its
// NUL.
constexpr u32 OUT = NET_TEST_MEM, OUT2 = OUT + 0x10, URI = OUT + 0x100, TEXTS = OUT + 0x200,
              BODY = OUT + 0x1000, POOL = OUT + 0x8000;
constexpr u32 BIG = 0x01000000;  // a large receive buffer

// Takes one byte more than the text, for the closing NUL; the caller must leave that room in the
// slot.
void put_text(u32 ea, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); i++) kit_write8(ea + static_cast<u32>(i), static_cast<u8>(s[i]));
  kit_write8(ea + static_cast<u32>(s.size()), 0);
}
// Reads by count instead of stopping at a NUL, because the /close body contains zero bytes.
std::string read_bytes(u32 ea, u32 n) {
  std::string s(n, '\0');
  for (u32 i = 0; i < n; i++) s[i] = static_cast<char>(kit_read8(ea + i));
  return s;
}

// Helpers in the order a request needs them: client() once, uri() to fill the shared record, then
// transaction(), which reads that record. Each returned id passes through OUT, so a result left
// there is lost at the next call.
class HttpClient : public NetTest {
 protected:
  // Init and one client: its id.
  u32 client() {
    // A second Init without an End answers 0x80710102, so a test calls this helper once at most.
    EXPECT_EQ(http("cellHttpInit", {0, 0x10000}), 0u);
    EXPECT_EQ(http("cellHttpCreateClient", {OUT}), 0u);
    return kit_read32(OUT);
  }
  // The pointer-based URI record {scheme, host, -, -, path, port} (0 texts: address 0).
  void uri(const char* scheme, const char* host, const char* path, u32 port) {
    // Clearing first is what makes an omitted text a null pointer; without it the addresses of the
    // previous record would remain.
    for (u32 i = 0; i < 24; i++) kit_write8(URI + i, 0);
    u32 at = TEXTS;
    // Stores one text and puts its address in the record at `field`. The cursor moves only for
    // texts that are present and restarts at TEXTS on each uri() call, so new texts overwrite
    // those of the last record.
    const auto text = [&](u32 field, const char* s) {
      if (s == nullptr) return;
      put_text(at, s);
      kit_write32(URI + field, at);
      at += 0x100;
    };
    text(0, scheme);
    text(4, host);
    text(16, path);
    kit_write32(URI + 20, port);
  }
  // A transaction for `method` on the current URI record: its id.
  u32 transaction(u32 client, const char* method = "GET") {
    // The method sits beyond the three slots uri() can use, so writing it leaves scheme, host and
    // path intact.
    put_text(TEXTS + 0x600, method);
    EXPECT_EQ(http("cellHttpCreateTransaction", {OUT, client, TEXTS + 0x600, URI}), 0u);
    return kit_read32(OUT);
  }
};

TEST_F(HttpClient, LibraryClientsAndTransactions) {
  // Both calls come before Init, and both must answer the "not initialised" code 0x80710101, even
  // with a valid output address.
  EXPECT_EQ(lo32(http("cellHttpEnd")), 0x80710101u);
  EXPECT_EQ(lo32(http("cellHttpCreateClient", {OUT})), 0x80710101u);
  EXPECT_EQ(http("cellHttpInit", {0, 0x10000}), 0u);
  EXPECT_EQ(lo32(http("cellHttpInit", {0, 0x10000})), 0x80710102u);
  EXPECT_EQ(lo32(http("cellHttpCreateClient", {0})), 0x80710105u);
  // The table holds eight clients and hands out ids in order from 0 to 7; the ninth request below
  // is refused with 0x80710103.
  for (u32 want = 0; want < 8; want++) {
    EXPECT_EQ(http("cellHttpCreateClient", {OUT}), 0u);
    EXPECT_EQ(kit_read32(OUT), want);
  }
  EXPECT_EQ(lo32(http("cellHttpCreateClient", {OUT})), 0x80710103u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(http("cellHttpDestroyClient", {2}), 0u); }), "[cellHttp] DestroyClient(id=2)\n");
  // Id 2 was freed a line earlier and 8 is the first id past the table; an empty slot and an
  // out-of-range id give the same code.
  EXPECT_EQ(lo32(http("cellHttpDestroyClient", {2})), 0x80710104u);
  EXPECT_EQ(lo32(http("cellHttpDestroyClient", {8})), 0x80710104u);
  // Transactions: port 0 and no host give "unknown" and 80; no scheme "http"; no path "/".
  uri(nullptr, nullptr, nullptr, 0);
  const std::string made = output_of([&] { EXPECT_EQ(transaction(1), 0u); });
  EXPECT_EQ(made, "[cellHttp] CreateTransaction(client=1, GET http://unknown:80/) -> trans=0\n");
  // Client 2 is the destroyed one, so all the other arguments are good and only the client id can
  // cause the error. The next three calls each zero one pointer instead: the output, the method
  // and the record.
  EXPECT_EQ(lo32(http("cellHttpCreateTransaction", {OUT, 2, TEXTS + 0x600, URI})), 0x80710104u);
  EXPECT_EQ(lo32(http("cellHttpCreateTransaction", {0, 1, TEXTS + 0x600, URI})), 0x80710105u);
  EXPECT_EQ(lo32(http("cellHttpCreateTransaction", {OUT, 1, 0, URI})), 0x80710105u);
  EXPECT_EQ(lo32(http("cellHttpCreateTransaction", {OUT, 1, TEXTS + 0x600, 0})), 0x80710105u);
  // Transaction 0 belongs to client 1 and these 31 to client 3, which fills ids 0 to 31. The next
  // create fails although client 3 alone has not reached 32, so the limit is shared by the
  // clients.
  for (u32 want = 1; want < 32; want++) EXPECT_EQ(transaction(3), want);
  EXPECT_EQ(lo32(http("cellHttpCreateTransaction", {OUT, 3, TEXTS + 0x600, URI})), 0x80710103u);
  // Destroying a client frees its transactions.
  EXPECT_EQ(http("cellHttpDestroyClient", {3}), 0u);
  EXPECT_EQ(lo32(http("cellHttpDestroyTransaction", {5})), 0x80710104u);
  // Client 1's transaction 0 outlived the destruction of client 3, so the lowest free id is 1, not
  // 0.
  EXPECT_EQ(transaction(1), 1u);
  for (const char* fn : {"cellHttpDestroyTransaction", "cellHttpAbortTransaction"})
    EXPECT_EQ(lo32(http(fn, {32})), 0x80710104u) << fn;
  // Transaction 0 is still live here, so the error can only come from the null output address.
  EXPECT_EQ(lo32(http("cellHttpGetStatusCode", {0, 0})), 0x80710105u);
  EXPECT_EQ(lo32(http("cellHttpGetResponseContentLength", {0, 0})), 0x80710105u);
  EXPECT_EQ(http("cellHttpEnd"), 0u);
  // Transaction 0 was never destroyed, yet its id no longer counts: the check for an initialised
  // library comes before the others. The one argument list serves all six functions.
  for (const char* fn : {"cellHttpDestroyTransaction", "cellHttpSendRequest", "cellHttpRecvResponse",
                         "cellHttpGetStatusCode", "cellHttpSetRecvTimeOut", "cellHttpAddRequestHeader"})
    EXPECT_EQ(lo32(http(fn, {0, OUT, OUT, OUT})), 0x80710101u) << fn;
}

TEST_F(HttpClient, HeadersTimeOutsAndAbort) {
  const u32 c = client();
  // The query is there to test the log: "token=s3cret" is 12 characters, and the line must show
  // that count in place of the text.
  uri("http", "127.0.0.1", "/p?token=s3cret", 1);
  const std::string made = output_of([&] { transaction(c); });
  EXPECT_LACKS(made, "s3cret");
  EXPECT_HAS(made, "GET http://127.0.0.1:1/p?<12 bytes>");
  put_text(TEXTS + 0x700, "X-Token");
  put_text(TEXTS + 0x780, "very-secret-value");
  const std::string added = output_of([] { EXPECT_EQ(http("cellHttpAddRequestHeader", {0, TEXTS + 0x700, TEXTS + 0x780}), 0u); });
  EXPECT_EQ(added, "[cellHttp] AddRequestHeader(trans=0, 'X-Token: <17 bytes>')\n");
  // One header was added above, so these 15 bring the transaction to its limit of 16. The same
  // name is used each time and still takes a new entry; a repeat does not replace the earlier one.
  for (int i = 1; i < 16; i++) EXPECT_EQ(http("cellHttpAddRequestHeader", {0, TEXTS + 0x700, TEXTS + 0x780}), 0u);
  const std::string full = output_of([] {
    EXPECT_EQ(lo32(http("cellHttpAddRequestHeader", {0, TEXTS + 0x700, TEXTS + 0x780})), 0x80710106u);
  });
  EXPECT_EQ(full, "[cellHttp] AddRequestHeader - too many custom headers\n");
  // The header table is already full, yet the answer is the null-argument code: the pointers are
  // checked before the count.
  EXPECT_EQ(lo32(http("cellHttpAddRequestHeader", {0, 0, TEXTS + 0x780})), 0x80710105u);
  // Each setter is paired with its exact log line, so a name wired to the wrong setter shows up in
  // the text even though all four return 0.
  struct {
    const char* fn;
    const char* line;
  } timeouts[] = {
      {"cellHttpSetResolveTimeOut", "[cellHttp] SetResolveTimeOut(trans=0, 5 us)\n"},
      {"cellHttpSetConnectTimeOut", "[cellHttp] SetConnectTimeOut(trans=0, 5 us)\n"},
      {"cellHttpSetSendTimeOut", "[cellHttp] SetSendTimeOut(trans=0, 5 us)\n"},
      {"cellHttpSetRecvTimeOut", "[cellHttp] SetRecvTimeOut(trans=0, 5 us)\n"},
  };
  for (const auto& t : timeouts) EXPECT_EQ(output_of([&] { EXPECT_EQ(http(t.fn, {0, 5}), 0u); }), t.line);
  // 1 << 33 does not fit in 32 bits; the full number in the log shows the length is not cut on its
  // way in.
  EXPECT_EQ(output_of([] { EXPECT_EQ(http("cellHttpSetRequestContentLength", {0, 1ull << 33}), 0u); }),
            "[cellHttp] SetRequestContentLength(trans=0, 8589934592)\n");
  // Receive before send; abort; then both answer the abort code.
  EXPECT_EQ(output_of([] { EXPECT_EQ(lo32(http("cellHttpRecvResponse", {0, BODY, 4, OUT})), 0x80710107u); }),
            "[cellHttp] RecvResponse(trans=0) - no socket (send first)\n");
  // This has to follow the receive-before-send check, because an aborted transaction answers
  // 0x8071010C where it answered 0x80710107 before.
  EXPECT_EQ(http("cellHttpAbortTransaction", {0}), 0u);
  EXPECT_EQ(lo32(http("cellHttpSendRequest", {0, 0, 0, OUT})), 0x8071010Cu);
  // The 77 is a marker: reading 0 afterwards proves that the failing call itself wrote the count.
  kit_write32(OUT, 77);
  EXPECT_EQ(lo32(http("cellHttpRecvResponse", {0, BODY, 4, OUT})), 0x8071010Cu);
  EXPECT_EQ(kit_read32(OUT), 0u);
}

TEST_F(HttpClient, HeadParsersAndTimeOutConversion) {
  // The name must start a header line, match in any case and be followed directly by the colon. So
  // "X-Content-Length" is passed over for the real header after it, a mention inside another
  // header's value does not count, and neither does "Content-Lengthy".
  struct {
    const char* head;
    bool has_length;
    u64 length;
  } lengths[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 10},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:\t 7\r\n\r\n", true, 7},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\nContent-Length: 12\r\n\r\n", true, 12},
      {"HTTP/1.1 200 OK\r\nX-Note: content-length: 5\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Lengthy: 5\r\n\r\n", false, 0},
      {"HTTP/1.1 200 OK\r\n\r\n", false, 0},
  };
  for (const auto& c : lengths) {
    // 99 appears in no case, so a parser that returned true without storing a length would be
    // caught.
    u64 got = 99;
    EXPECT_EQ(cellHttp_content_length(c.head, &got), c.has_length) << c.head;
    if (c.has_length) {
      EXPECT_EQ(got, c.length) << c.head;
    }
  }
  i32 status = 0;
  EXPECT_TRUE(cellHttp_status_line("HTTP/1.0 404 Not Found\r\n\r\n", &status));
  EXPECT_EQ(status, 404);
  // A status line without a code fails, and so does one that does not begin with HTTP, even when
  // it carries a 200.
  EXPECT_FALSE(cellHttp_status_line("HTTP/1.1\r\n\r\n", &status));
  EXPECT_FALSE(cellHttp_status_line("ICY 200 OK\r\n\r\n", &status));
  // The length includes the blank line: 2 bytes of text plus the 4 of the terminator give 6, which
  // is where the body "cd" starts. With the terminator one byte short the answer is 0, meaning the
  // head is not complete yet.
  EXPECT_EQ(cellHttp_head_length("ab\r\n\r\ncd", 8), 6u);
  EXPECT_EQ(cellHttp_head_length("ab\r\n\r", 5), 0u);
  // Three headers survive from six lines: the status line, the line with an empty name and the one
  // without a colon are dropped. Blanks before a value are removed, those inside it stay, and an
  // empty value is kept.
  const auto headers = cellHttp_split_headers("HTTP/1.1 200 OK\r\nA: 1\r\n:skipped\r\nno colon\r\nB:\t x y\r\nC:\r\n\r\n");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].name + "=" + headers[0].value, "A=1");
  EXPECT_EQ(headers[1].name + "=" + headers[1].value, "B=x y");
  EXPECT_EQ(headers[2].name + "=" + headers[2].value, "C=");
  // Whole milliseconds are cut, so 1999 gives 1, but anything from 1 to 999 is raised to 1. A
  // short time-out thus never turns into 0, which stays reserved for an input of 0.
  struct {
    u32 us, ms;
  } times[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1999, 1}, {10000000, 10000}, {120000000, 120000}};
  for (const auto& t : times) EXPECT_EQ(cellHttp_timeout_ms(t.us), t.ms) << t.us;
}

// ---- Against the python3 servers ------------------------------------------------------------

class HttpPeer : public HttpClient {
 protected:
  // A skip here returns before client() runs and keeps the test body from running as well. With
  // the port set, Init and the client are already done, so the tests use client_ instead of
  // calling client() again.
  void SetUp() override {
    HttpClient::SetUp();
    const char* p = std::getenv("VELMORA_HTTP_PEER");
    if (p == nullptr) GTEST_SKIP() << "VELMORA_HTTP_PEER is not set (http_client_e2e.sh sets it)";
    port_ = static_cast<u32>(std::atoi(p));
    client_ = client();
  }
  // Sends `method path` to the raw peer: the transaction id.
  u32 send(const char* path, const char* method = "GET", u32 body = 0, u32 body_size = 0, const char* host = "127.0.0.1",
           const std::function<void(u32)>& before = nullptr) {
    uri("http", host, path, port_);
    const u32 t = transaction(client_, method);
    // The time is in microseconds: 10 seconds, so a peer that stays silent ends in a failed check
    // and not in a hang.
    http("cellHttpSetRecvTimeOut", {t, 10000000});
    if (before) before(t);
    EXPECT_EQ(http("cellHttpSendRequest", {t, body, body_size, OUT2}), 0u) << path;
    // The send reports how many body bytes went out, which is 0 for a request without a body.
    EXPECT_EQ(kit_read32(OUT2), body_size);
    return t;
  }
  // RecvResponse calls of `piece` bytes into BIG until one hands over 0: the body.
  std::string body(u32 t, u32 piece, std::vector<u32>* sizes = nullptr) {
    u32 at = 0;
    // The guard bounds the loop in case the count never reaches 0.
    for (int guard = 0; guard < 100000; guard++) {
      // The marker keeps a count left by the previous call from passing as this call's answer.
      kit_write32(OUT, 0xDDDDDDDD);
      EXPECT_EQ(http("cellHttpRecvResponse", {t, BIG + at, piece, OUT}), 0u);
      const u32 n = kit_read32(OUT);
      // Recorded before the loop ends, so the list includes the closing 0.
      if (sizes) sizes->push_back(n);
      if (n == 0) break;
      at += n;
    }
    return read_bytes(BIG, at);
  }
  u64 stored_length(u32 t) {
    EXPECT_EQ(http("cellHttpGetResponseContentLength", {t, OUT}), 0u);
    return kit_read64(OUT);
  }
  u32 port_ = 0, client_ = 0;
};

TEST_F(HttpPeer, ResponseHeadsAndBodies) {
  struct {
    const char* path;
    u32 piece;
    std::string body;
    bool known_at_head;  // ResponseGetContentLength answers before the body
  } cases[] = {
      {"/pieces", 1000, "hello", true},     // the head arrives in three pieces
      {"/mixed", 3, "mixed", true},         // "content-LENGTH"
      {"/xlength", 1000, "twelve bytes", true},  // "X-Content-Length: 5" first is not the length
      {"/close", 100, "", false},           // no length: the body ends when the peer closes
  };
  std::string closing;
  // The pattern repeats every 251 bytes, which does not line up with the pieces of 100, so a lost
  // or doubled piece changes the text. It also covers zero bytes and values above 127.
  for (u32 i = 0; i < 1234; i++) closing.push_back(static_cast<char>(i % 251));
  for (auto& c : cases) {
    if (std::string(c.path) == "/close") c.body = closing;
    const u32 t = send(c.path);
    // Asking for the status reads the head from the socket. Body bytes that arrive with it must be
    // kept, since body() below still expects the whole text.
    EXPECT_EQ(http("cellHttpResponseGetStatusCode", {t, OUT}), 0u);
    EXPECT_EQ(kit_read32(OUT), 200u) << c.path;
    const u64 r = http("cellHttpResponseGetContentLength", {t, OUT});
    if (c.known_at_head) {
      EXPECT_EQ(r, 0u) << c.path;
      EXPECT_EQ(kit_read64(OUT), c.body.size()) << c.path;
    } else {
      // With no length header the size is unknown until the peer closes; the same call succeeds
      // after body() has read to the end, with the counted bytes as the length.
      EXPECT_EQ(lo32(r), 0x80710017u) << c.path;
    }
    EXPECT_EQ(body(t, c.piece), c.body) << c.path;
    EXPECT_EQ(stored_length(t), c.body.size()) << c.path;
    EXPECT_EQ(http("cellHttpResponseGetContentLength", {t, OUT}), 0u) << c.path;
    EXPECT_EQ(http("cellHttpDestroyTransaction", {t}), 0u);
  }
}

TEST_F(HttpPeer, BodyInsideTheHeadPacketIsHandedOverWithoutReadingTheSocket) {
  const u32 t = send("/inhead");
  std::vector<u32> sizes;
  // The peer holds the line open: a read of the socket would wait for the 10 s time-out.
  EXPECT_EQ(body(t, 4, &sizes), "0123456789");
  // Ten bytes in pieces of four: two full ones, the remaining 2, then the 0 that ends the body.
  // The line is still open, so that 0 cannot come from a closed connection.
  EXPECT_EQ(sizes, (std::vector<u32>{4, 4, 2, 0}));
}

TEST_F(HttpPeer, HeadWithoutAnEndOverflows) {
  const u32 t = send("/overflow");
  kit_write32(OUT, 77);
  // The send succeeded; the head is read only in the first receive, so the overflow is reported
  // there.
  const std::string out = output_of([&] { EXPECT_EQ(lo32(http("cellHttpRecvResponse", {t, BIG, 100, OUT})), 0x80710109u); });
  EXPECT_HAS(out, "[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n");
  EXPECT_EQ(kit_read32(OUT), 0u);
  EXPECT_EQ(lo32(http("cellHttpRecvResponse", {t, BIG, 100, OUT})), 0x80710107u);  // the socket is closed
}

// The peer's /echo answers with the request as it arrived.
TEST_F(HttpPeer, RequestsAsTheServerSeesThem) {
  const auto add = [](u32 t, const char* name, const char* value) {
    put_text(TEXTS + 0x700, name);
    put_text(TEXTS + 0x780, value);
    EXPECT_EQ(http("cellHttpAddRequestHeader", {t, TEXTS + 0x700, TEXTS + 0x780}), 0u);
  };
  // want_head holds the body too, because /echo returns the whole request. Content-Length goes out
  // only for a body or a set length, even a set length of 0, and a body of 3 bytes overrides a set
  // 9. The added headers follow in the order they were added.
  struct {
    const char* what;
    const char* method;
    u32 body_size;
    i64 set_length;  // -1: none
    std::string want_head;
  } cases[] = {
      {"empty body, no set length", "GET", 0, -1, "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nA: 1\r\nB: 2\r\n\r\n"},
      {"a body", "POST", 5, -1, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nA: 1\r\nB: 2\r\n\r\nabcde"},
      {"a set length", "PUT", 0, 0, "PUT /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nA: 1\r\nB: 2\r\n\r\n"},
      {"the body's size wins", "POST", 3, 9, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nA: 1\r\nB: 2\r\n\r\nabc"},
  };
  put_text(BODY, "abcde");
  for (const auto& c : cases) {
    const u32 t = send("/echo", c.method, c.body_size ? BODY : 0, c.body_size, "127.0.0.1", [&](u32 id) {
      if (c.set_length >= 0) http("cellHttpSetRequestContentLength", {id, static_cast<u64>(c.set_length)});
      add(id, "A", "1");
      add(id, "B", "2");
    });
    EXPECT_EQ(body(t, 1000), c.want_head) << c.what;
  }
  // A header value and a query reach the server but no log line.
  const std::string log = output_of([&] {
    uri("http", "127.0.0.1", "/echo?key=q-secret", port_);
    const u32 t = transaction(client_);
    add(t, "Cookie", "session=h-secret");
    EXPECT_EQ(http("cellHttpSendRequest", {t, 0, 0, OUT2}), 0u);
    const std::string got = body(t, 1000);
    EXPECT_HAS(got, "GET /echo?key=q-secret HTTP/1.1\r\n");
    EXPECT_HAS(got, "Cookie: session=h-secret\r\n");
  });
  EXPECT_LACKS(log, "q-secret");
  EXPECT_LACKS(log, "h-secret");
  EXPECT_HAS(log, "/echo?<12 bytes>");
  EXPECT_HAS(log, "'Cookie: <16 bytes>'");
}

TEST_F(HttpPeer, AllHeadersFillThePool) {
  const u32 t = send("/echo");
  kit_write32(OUT2, 0xDDDDDDDD);
  // With no pool the call only reports the size it needs and leaves the count at 0.
  EXPECT_EQ(http("cellHttpResponseGetAllHeaders", {t, OUT, OUT + 4, 0, 0, OUT2}), 0u);
  // "X-Echo: yes" and "Content-Length: N" (N two digits here).
  const u32 required = kit_read32(OUT2);
  const std::string head = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = std::to_string(head.size());
  // Two headers take 8 bytes each for a name and a value pointer, then come the texts with their
  // NULs: 11 bytes for "X-Echo" and "yes", 18 for "Content-Length" and its two digits. That is 16
  // + 11 + 18 = 45.
  EXPECT_EQ(required, 16u + (6 + 3 + 2) + (14 + length.size() + 2));
  EXPECT_EQ(kit_read32(OUT + 4), 0u);
  // One byte short is refused, and exactly the reported size is enough.
  EXPECT_EQ(lo32(http("cellHttpResponseGetAllHeaders", {t, OUT, OUT + 4, POOL, required - 1, OUT2})), 0x80710106u);
  EXPECT_EQ(http("cellHttpResponseGetAllHeaders", {t, OUT, OUT + 4, POOL, required, OUT2}), 0u);
  EXPECT_EQ(kit_read32(OUT), POOL);
  EXPECT_EQ(kit_read32(OUT + 4), 2u);
  // The texts start right after the 16 bytes of pointers. "X-Echo" and its NUL take 7 bytes, which
  // puts "yes" at POOL + 23.
  EXPECT_EQ(kit_read32(POOL), POOL + 16);
  EXPECT_EQ(kit_read_string(POOL + 16), "X-Echo");
  EXPECT_EQ(kit_read32(POOL + 4), POOL + 23);
  EXPECT_EQ(kit_read_string(kit_read32(POOL + 4)), "yes");
  EXPECT_EQ(kit_read_string(kit_read32(POOL + 8)), "Content-Length");
  EXPECT_EQ(kit_read_string(kit_read32(POOL + 12)), length);
  // Three header queries later the body is still complete, so they consume nothing of it.
  EXPECT_EQ(body(t, 1000), head);
}

TEST_F(HttpPeer, HttpsIsRefusedBeforeAnythingIsSent) {
  const auto count = [&] {
    const u32 t = send("/count");
    return std::stoi(body(t, 100));
  };
  const int before = count();
  // The record points at the peer's own port, so a connection made in spite of the refusal would
  // raise the count.
  uri("https", "127.0.0.1", "/echo", port_);
  const u32 t = transaction(client_);
  kit_write32(OUT2, 77);
  // A failed connect gives the same code, so the log line checked next is what tells the two
  // apart.
  const std::string log = output_of([&] { EXPECT_EQ(lo32(http("cellHttpSendRequest", {t, 0, 0, OUT2})), 0x80710107u); });
  EXPECT_HAS(log, "https is not supported");
  EXPECT_EQ(kit_read32(OUT2), 0u);
  EXPECT_EQ(count(), before + 1);  // only the first count's own connection came between
}

TEST_F(HttpPeer, RefusedConnectionAndAnyFamilyLookup) {
  // A port nobody listens on: the connect fails.
  uri("http", "127.0.0.1", "/", 1);
  const u32 t = transaction(client_);
  const std::string log = output_of([&] { EXPECT_EQ(lo32(http("cellHttpSendRequest", {t, 0, 0, OUT2})), 0x80710107u); });
  EXPECT_HAS(log, "[cellHttp]   connect() failed to 127.0.0.1:1\n");
  // A name resolving to ::1 first and then 127.0.0.1 reaches the IPv4-only peer (the
  // script gives the name both addresses in a private /etc/hosts).
  const char* dual = std::getenv("VELMORA_HTTP_DUAL_NAME");
  // The refused-connection checks above have already run and still count when the rest is skipped.
  if (dual == nullptr) GTEST_SKIP() << "no dual-stack name (natively only, in its own mount namespace)";
  const u32 d = send("/pieces", "GET", 0, 0, dual);
  EXPECT_EQ(body(d, 1000), "hello");
}

// python3 -m http.server serving a generated file: fetched whole, compared by SHA-256.
TEST_F(HttpPeer, FileFromPythonsServer) {
  const char* files = std::getenv("VELMORA_HTTP_FILES");
  if (files == nullptr) GTEST_SKIP() << "VELMORA_HTTP_FILES is not set";
  // The variable holds port, file name, size and SHA-256 separated by blanks, so the name cannot
  // contain one.
  std::istringstream in(files);
  u32 port = 0, size = 0;
  std::string name, sha;
  ASSERT_TRUE(in >> port >> name >> size >> sha);
  uri("http", "127.0.0.1", ("/" + name).c_str(), port);
  const u32 t = transaction(client_);
  EXPECT_EQ(http("cellHttpSendRequest", {t, 0, 0, OUT2}), 0u);
  const std::string got = body(t, 65536);
  // Checked before hashing, so a cut transfer is reported as a wrong size and not just as a
  // different hash.
  ASSERT_EQ(got.size(), size);
  u8 digest[32];
  rsx_sha256(got.data(), got.size(), digest);
  char hex[65];
  // Each call writes two digits and a NUL that the next one overwrites; the last NUL lands in
  // hex[64], hence the 65 bytes.
  for (int i = 0; i < 32; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(std::string(hex), sha);
  EXPECT_EQ(stored_length(t), size);
}

}  // namespace
