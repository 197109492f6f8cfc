// Step "http": one GET through the HTTP client to the URL that http=URL names. The URL
// is parsed with the HTTP utilities, its fields become the client's pointer-based URI
// record, a custom header goes along, and the body is read in pieces of 1,000 bytes;
// the step prints the status, the lengths and the body's FNV-1a. Without http= it skips.
#include <string>

#include "demo.h"
#include "demo_layout.h"

namespace {

constexpr u32 NID_HTTP_INIT = 0x250C386C;                   // cellHttpInit
constexpr u32 NID_HTTP_END = 0xD276FF1F;                    // cellHttpEnd
constexpr u32 NID_PARSE_URI = 0x32FAAF58;                   // cellHttpUtilParseUri
constexpr u32 NID_CREATE_CLIENT = 0x4E4EE53A;               // cellHttpCreateClient
constexpr u32 NID_DESTROY_CLIENT = 0x980855AC;              // cellHttpDestroyClient
constexpr u32 NID_CREATE_TRANSACTION = 0x052A80D9;          // cellHttpCreateTransaction
constexpr u32 NID_DESTROY_TRANSACTION = 0x32F5CAE2;         // cellHttpDestroyTransaction
constexpr u32 NID_SET_RECV_TIMEOUT = 0x8B8B08A9;            // cellHttpSetRecvTimeOut
constexpr u32 NID_ADD_HEADER = 0x5C0816F6;                  // cellHttpAddRequestHeader
constexpr u32 NID_SEND = 0xA755B005;                        // cellHttpSendRequest
constexpr u32 NID_STATUS = 0x10D0D7FC;                      // cellHttpResponseGetStatusCode
constexpr u32 NID_CONTENT_LENGTH = 0x464FF889;              // cellHttpResponseGetContentLength
constexpr u32 NID_RECV = 0x61C90691;                        // cellHttpRecvResponse
constexpr u32 NID_STORED_LENGTH = 0x9AD247F7;               // cellHttpGetResponseContentLength
// The one failure of the content-length call that the step accepts; the printed length is then -1.
constexpr u32 NO_CONTENT_LENGTH = 0x80710017;
constexpr u32 RECV_TIMEOUT_US = 10000000;  // a server that stalls ends the step
constexpr u32 PIECE = 1000;

// Scratch offsets of the step's records.
constexpr u32 AT = 0xC000;
// 1,023 characters and the closing zero fill 0x400 bytes, ending exactly where AT_RECORD starts.
constexpr u32 AT_URL = AT + 0x0000;      // the URL text (at most 1,023 characters)
constexpr u32 AT_RECORD = AT + 0x0400;   // the utilities' 2,708-byte URI record
// Byte offsets inside that record. The path has 1,024 bytes (272 to 1296), and the port is the
// last word (2704 + 4 = 2708).
constexpr u32 REC_SCHEME = 0, REC_HOST = 16, REC_PATH = 272, REC_QUERY = 1296, REC_PORT = 2704;
constexpr u32 AT_URI = AT + 0x1000;      // the client's record {scheme, host, -, -, path, port}
constexpr u32 AT_CLIENT = AT + 0x1020, AT_TRANS = AT + 0x1024, AT_SENT = AT + 0x1028, AT_STATUS = AT + 0x102C;
constexpr u32 AT_LENGTH = AT + 0x1030, AT_RECEIVED = AT + 0x1038;
constexpr u32 AT_METHOD = AT + 0x1100, AT_NAME = AT + 0x1110, AT_VALUE = AT + 0x1130;
constexpr u32 AT_PATH = AT + 0x1200;     // path and query (at most 2,047 characters)
constexpr u32 PATH_CHARS = 2047;
constexpr u32 AT_BODY = AT + 0x2000;     // one received piece

// Firmware results come back as 64-bit register values; the result codes are compared as their low
// 32 bits.
u32 w(u64 v) { return static_cast<u32>(v); }

// Writes size + 1 bytes and checks no limit, so callers cut long text to fit its slot first.
void put_text(u32 ea, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); i++) vm_write8(ea + static_cast<u32>(i), static_cast<u8>(s[i]));
  vm_write8(ea + static_cast<u32>(s.size()), 0);
}

// Stops at the zero byte or after max bytes, so a field without a terminator cannot run on.
std::string get_text(u32 ea, u32 max) {
  std::string s;
  for (u32 i = 0; i < max; i++) {
    const u8 c = vm_read8(ea + i);
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}

}  // namespace

bool demo_http(ppu_context* ctx, const demo_args& args) {
  const std::string url = args.get("http", "");
  if (url.empty()) {
    demo_print(ctx, "http", "skipped");
    return true;
  }
  const u32 s = demo_scratch;
  const auto call = [&](u32 nid, std::initializer_list<u64> a) { return w(demo_firmware(ctx, nid, a)); };
  // Returns false so that a failing call can be reported and left in one statement.
  const auto fail = [&](const char* what, u32 result) {
    demo_print(ctx, "http", "%s 0x%08X", what, result);
    return false;
  };
  put_text(s + AT_URL, url.substr(0, 1023));
  if (const u32 r = call(NID_HTTP_INIT, {0, 0}); r != 0) return fail("cellHttpInit", r);
  // The lambda's early returns all come out here, so cellHttpEnd below runs however the request
  // ended. Only a failed cellHttpInit skips it.
  bool ok = [&] {
    if (const u32 r = call(NID_PARSE_URI, {s + AT_RECORD, s + AT_URL}); r != 0) return fail("cellHttpUtilParseUri", r);
    std::string path = get_text(s + AT_RECORD + REC_PATH, 1024);
    const std::string query = get_text(s + AT_RECORD + REC_QUERY, 1024);
    // Path "/a" and query "x=1" become "/a?x=1"; an empty query adds no "?". Two full fields could
    // exceed the slot, hence the cut to PATH_CHARS.
    if (!query.empty()) path += "?" + query;
    put_text(s + AT_PATH, path.substr(0, PATH_CHARS));
    // Clears all six words; the two at offsets 8 and 12 are not set below and stay zero.
    for (u32 i = 0; i < 24; i += 4) vm_write32(s + AT_URI + i, 0);
    // These are pointers into the parsed record, not copies, so the record must stay untouched
    // while the client's record is in use.
    vm_write32(s + AT_URI + 0, s + AT_RECORD + REC_SCHEME);
    vm_write32(s + AT_URI + 4, s + AT_RECORD + REC_HOST);
    vm_write32(s + AT_URI + 16, s + AT_PATH);
    vm_write32(s + AT_URI + 20, vm_read32(s + AT_RECORD + REC_PORT));
    if (const u32 r = call(NID_CREATE_CLIENT, {s + AT_CLIENT}); r != 0) return fail("cellHttpCreateClient", r);
    const u32 client = vm_read32(s + AT_CLIENT);
    put_text(s + AT_METHOD, "GET");
    if (const u32 r = call(NID_CREATE_TRANSACTION, {s + AT_TRANS, client, s + AT_METHOD, s + AT_URI}); r != 0)
      return fail("cellHttpCreateTransaction", r);
    const u32 trans = vm_read32(s + AT_TRANS);
    // From here on each return goes through finish, which destroys the transaction before the
    // client it was created from.
    const auto finish = [&](bool result) {
      call(NID_DESTROY_TRANSACTION, {trans});
      call(NID_DESTROY_CLIENT, {client});
      return result;
    };
    // Set before the send, so that the limit of 10,000,000 microseconds (10 s) already holds for
    // the response.
    if (const u32 r = call(NID_SET_RECV_TIMEOUT, {trans, RECV_TIMEOUT_US}); r != 0)
      return finish(fail("cellHttpSetRecvTimeOut", r));
    put_text(s + AT_NAME, "X-Velmora-Demo");
    put_text(s + AT_VALUE, "1");
    if (const u32 r = call(NID_ADD_HEADER, {trans, s + AT_NAME, s + AT_VALUE}); r != 0)
      return finish(fail("cellHttpAddRequestHeader", r));
    // The zeros pass no request body, as fits a GET.
    if (const u32 r = call(NID_SEND, {trans, 0, 0, s + AT_SENT}); r != 0) return finish(fail("cellHttpSendRequest", r));
    if (const u32 r = call(NID_STATUS, {trans, s + AT_STATUS}); r != 0)
      return finish(fail("cellHttpResponseGetStatusCode", r));
    const i32 status = static_cast<i32>(vm_read32(s + AT_STATUS));
    i64 length = -1;
    const u32 lr = call(NID_CONTENT_LENGTH, {trans, s + AT_LENGTH});
    // Copied out at once, because the later stored-length call writes to the same slot.
    if (lr == 0) length = static_cast<i64>(vm_read64(s + AT_LENGTH));
    else if (lr != NO_CONTENT_LENGTH) return finish(fail("cellHttpResponseGetContentLength", lr));
    // The hash runs on across pieces, so where the body is cut does not change it. The u32 product
    // wraps modulo 2^32, and an empty body prints 0x811C9DC5.
    u32 total = 0, fnv = 0x811C9DC5u;
    for (;;) {
      if (const u32 r = call(NID_RECV, {trans, s + AT_BODY, PIECE, s + AT_RECEIVED}); r != 0)
        return finish(fail("cellHttpRecvResponse", r));
      const u32 n = vm_read32(s + AT_RECEIVED);
      // Only a piece of zero bytes ends the loop; a short one does not. A 2,500-byte body may come
      // as 1000, 1000, 500 and then 0.
      if (n == 0) break;
      for (u32 i = 0; i < n; i++) fnv = (fnv ^ vm_read8(s + AT_BODY + i)) * 0x01000193u;
      total += n;
    }
    // Asked again after the body is read; here any nonzero result fails the step,
    // NO_CONTENT_LENGTH included.
    if (const u32 r = call(NID_STORED_LENGTH, {trans, s + AT_LENGTH}); r != 0)
      return finish(fail("cellHttpGetResponseContentLength", r));
    const i64 after = static_cast<i64>(vm_read64(s + AT_LENGTH));
    // The status is printed but not judged: a 404 whose calls all succeed still passes the step.
    demo_print(ctx, "http", "status %d length %lld body %u fnv 0x%08X after %lld", status,
               static_cast<long long>(length), total, fnv, static_cast<long long>(after));
    return finish(true);
  }();
  // Comes last, after finish has destroyed the handles; its result does not change the step's.
  call(NID_HTTP_END, {});
  return ok;
}
