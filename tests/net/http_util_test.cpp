// The HTTP utilities and the HTTPS library as the game calls them: URIs parsed into
// and built from the guest record, percent and base64 coding checked by a table of
// cases and by python3's own coders over seeded random inputs.
#include "net_test_util.h"

namespace {

// Calls the function by the id made from its name. The result is 64 bits wide, so error codes are
// compared through lo32.
u64 util(const char* name, std::initializer_list<u64> args = {}) {
  return hle_test_call(ppu_hle_nid_from_name(name), args);
}

// Four areas 0x1000 bytes apart; the largest, the URI record, needs 2708 bytes.
constexpr u32 REC = NET_TEST_MEM, TEXT = NET_TEST_MEM + 0x1000, OUT = NET_TEST_MEM + 0x2000,
              LEN = NET_TEST_MEM + 0x3000;

void put_text(u32 ea, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); i++) kit_write8(ea + static_cast<u32>(i), static_cast<u8>(s[i]));
  kit_write8(ea + static_cast<u32>(s.size()), 0);
}
// Writes no NUL, unlike put_text. The coders that take a length must stop by it, since bytes of an
// earlier input may follow.
void put_bytes(u32 ea, const std::string& s) {
  for (std::size_t i = 0; i < s.size(); i++) kit_write8(ea + static_cast<u32>(i), static_cast<u8>(s[i]));
}
std::string read_bytes(u32 ea, u32 n) {
  std::string s(n, '\0');
  for (u32 i = 0; i < n; i++) s[i] = static_cast<char>(kit_read8(ea + i));
  return s;
}
void fill(u32 ea, u32 n, u8 v) {
  for (u32 i = 0; i < n; i++) kit_write8(ea + i, v);
}

// Host-side copy of the guest record, in the same field order, so the tables below can list the
// expected fields in one line.
struct record {
  std::string scheme, host, path, query, fragment, user, password;
  u32 port;
};
// Each offset is the one before plus that field's width: 16, 256, 1024, 1024, 256, 64 and 64
// bytes, which puts the port at 2704 and the end at 2708.
record read_record() {
  return {kit_read_string(REC + 0, 16),    kit_read_string(REC + 16, 256),   kit_read_string(REC + 272, 1024),
          kit_read_string(REC + 1296, 1024), kit_read_string(REC + 2320, 256), kit_read_string(REC + 2576, 64),
          kit_read_string(REC + 2640, 64), kit_read32(REC + 2704)};
}
// Clears the record first so nothing of the previous case remains behind a shorter text. put_text
// does not check field widths, so the texts in the table have to fit.
void write_record(const record& r) {
  fill(REC, 2708, 0);
  put_text(REC + 0, r.scheme);
  put_text(REC + 16, r.host);
  put_text(REC + 272, r.path);
  put_text(REC + 1296, r.query);
  put_text(REC + 2320, r.fragment);
  put_text(REC + 2576, r.user);
  put_text(REC + 2640, r.password);
  kit_write32(REC + 2704, r.port);
}

using HttpUtil = NetTest;

TEST_F(HttpUtil, ParseUriFillsTheRecord) {
  // A missing port becomes 443 for https, 80 for http and 0 for a scheme it does not know. A colon
  // with no digits after it gives 0 and not the default. A missing path becomes "/", while a
  // missing scheme stays empty.
  struct {
    const char* uri;
    record want;
  } cases[] = {
      {"http://u:p@h:8080/a/b?x=1#top", {"http", "h", "/a/b", "x=1", "top", "u", "p", 8080}},
      {"https://example.org", {"https", "example.org", "/", "", "", "", "", 443}},
      {"http://example.org?q", {"http", "example.org", "/", "q", "", "", "", 80}},
      {"gopher://example.org/x", {"gopher", "example.org", "/x", "", "", "", "", 0}},
      {"http://h:/p", {"http", "h", "/p", "", "", "", "", 0}},
      {"http://user@h/p#f", {"http", "h", "/p", "", "f", "user", "", 80}},
      {"http://h/a@b", {"http", "h", "/a@b", "", "", "", "", 80}},  // an at sign after a '/' is the path's
      {"h:81/x", {"", "h", "/x", "", "", "", "", 81}},
      {"http://[::1]:8080/", {"http", "[::1]", "/", "", "", "", "", 8080}},  // the host ends at the last colon
      // The port stops at the first character that is not a digit.
      {"http://h:80ab/x", {"http", "h", "/x", "", "", "", "", 80}},
      {"http://h:65535", {"http", "h", "/", "", "", "", "", 65535}},
  };
  for (const auto& c : cases) {
    // Filled with 0xEE so that a field the parser leaves alone reads as garbage instead of an
    // empty text.
    fill(REC, 2708, 0xEE);
    put_text(TEXT, c.uri);
    EXPECT_EQ(util("cellHttpUtilParseUri", {REC, TEXT}), 0u) << c.uri;
    const record got = read_record();
    EXPECT_EQ(got.scheme, c.want.scheme) << c.uri;
    EXPECT_EQ(got.host, c.want.host) << c.uri;
    EXPECT_EQ(got.path, c.want.path) << c.uri;
    EXPECT_EQ(got.query, c.want.query) << c.uri;
    EXPECT_EQ(got.fragment, c.want.fragment) << c.uri;
    EXPECT_EQ(got.user, c.want.user) << c.uri;
    EXPECT_EQ(got.password, c.want.password) << c.uri;
    EXPECT_EQ(got.port, c.want.port) << c.uri;
    // Offset 2703 is the last byte of the password field and no case has a text that long, so a 0
    // here can only come from clearing.
    EXPECT_EQ(kit_read8(REC + 2703), 0u) << "the record is cleared first";
  }
  // Refused: null arguments, a port above 65,535, a record past the guest space.
  put_text(TEXT, "http://h:65536/");
  EXPECT_EQ(lo32(util("cellHttpUtilParseUri", {REC, TEXT})), 0x80711001u);
  put_text(TEXT, "http://h:99999999999999999999/");
  EXPECT_EQ(lo32(util("cellHttpUtilParseUri", {REC, TEXT})), 0x80711001u);
  EXPECT_EQ(lo32(util("cellHttpUtilParseUri", {0, TEXT})), 0x80711001u);
  EXPECT_EQ(lo32(util("cellHttpUtilParseUri", {REC, 0})), 0x80711001u);
  EXPECT_EQ(lo32(util("cellHttpUtilParseUri", {0xFFFFF000u, TEXT})), 0x80711001u);
}

TEST_F(HttpUtil, BuildUriLeavesOutTheDefaultPortAndCutsAtTheBuffer) {
  // The port is left out when it is 0 or the scheme's default, so ftp keeps its 21. An empty
  // scheme becomes http and an empty path "/". The length leaves out the NUL and counts the uncut
  // text: the last case stores 7 characters and a NUL in 8 bytes but reports 28, and still returns
  // 0.
  struct {
    record in;
    u32 size;
    const char* want;  // the buffer's text
    u32 length;
  } cases[] = {
      {{"https", "h", "/", "", "", "", "", 443}, 64, "https://h/", 10},
      {{"https", "h", "/", "", "", "", "", 8443}, 64, "https://h:8443/", 15},
      {{"", "h", "", "", "", "", "", 80}, 64, "http://h/", 9},
      {{"http", "h", "/a", "q=1", "f", "", "", 0}, 64, "http://h/a?q=1#f", 16},
      {{"ftp", "h", "/x", "", "", "", "", 21}, 64, "ftp://h:21/x", 12},
      {{"http", "example.org", "/long/path", "", "", "", "", 80}, 8, "http://", 28},
  };
  for (const auto& c : cases) {
    write_record(c.in);
    // The fill reaches past the largest buffer of 64, so the byte just behind each buffer can show
    // whether the call wrote too far.
    fill(OUT, 80, 0xEE);
    EXPECT_EQ(util("cellHttpUtilBuildUri", {OUT, c.size, REC, LEN}), 0u) << c.want;
    EXPECT_EQ(kit_read_string(OUT, 64), c.want);
    EXPECT_EQ(kit_read32(LEN), c.length) << c.want;
    EXPECT_EQ(kit_read8(OUT + c.size), 0xEEu) << "nothing past the buffer";
  }
  EXPECT_EQ(lo32(util("cellHttpUtilBuildUri", {0, 64, REC, LEN})), 0x80711001u);
  EXPECT_EQ(lo32(util("cellHttpUtilBuildUri", {OUT, 64, 0, LEN})), 0x80711001u);
  // 0xFFFFFFF0 plus 64 runs over the end of the 32-bit address space.
  EXPECT_EQ(lo32(util("cellHttpUtilBuildUri", {0xFFFFFFF0u, 64, REC, LEN})), 0x80711001u);
}

TEST_F(HttpUtil, CodersAnswerBySizeAndInput) {
  // 0x80711003 means the output is too small and 0x80711004 malformed base64. Escape and Unescape
  // write as they go, so a failure leaves the part that fitted, such as "a%20" in 4 bytes.
  // Base64Encode writes nothing unless the text and its NUL fit: "YWJj" needs 5 bytes.
  struct {
    const char* fn;
    std::string in;
    u32 out_size;
    u32 result;
    // Where a NUL is expected the string is built with an explicit size, since a plain literal
    // would end at it.
    std::string written;  // the output's bytes afterwards (then 0xEE)
    u32 length;           // checked when the result is 0
  } cases[] = {
      {"cellHttpUtilEscapeUri", "a b", 5, 0, "a%20b", 5},  // no room for a NUL: none written
      {"cellHttpUtilEscapeUri", "a b", 6, 0, std::string("a%20b\0", 6), 5},
      {"cellHttpUtilEscapeUri", "a b", 4, 0x80711003, "a%20", 0},
      {"cellHttpUtilEscapeUri", "-._~Az09", 9, 0, std::string("-._~Az09\0", 9), 8},
      {"cellHttpUtilUnescapeUri", "x%4", 8, 0, "x%4", 3},          // one hexadecimal digit: copied
      {"cellHttpUtilUnescapeUri", "%zz!", 8, 0, "%zz!", 4},        // two that are not: all three copied
      {"cellHttpUtilUnescapeUri", "%41%62c", 8, 0, "Abc", 3},
      {"cellHttpUtilUnescapeUri", "%41%62c", 2, 0x80711003, "Ab", 0},
      {"cellHttpUtilBase64Encode", "abc", 5, 0, std::string("YWJj\0", 5), 4},
      {"cellHttpUtilBase64Encode", "abc", 4, 0x80711003, "", 0},
      {"cellHttpUtilBase64Encode", "ab", 8, 0, std::string("YWI=\0", 5), 4},
      {"cellHttpUtilBase64Decode", "YWJj", 3, 0, "abc", 3},
      {"cellHttpUtilBase64Decode", "YWJj", 2, 0, "ab", 2},          // the third byte has no room: dropped
      {"cellHttpUtilBase64Decode", "YWJjYQ", 3, 0x80711003, "abc", 0},  // a group starting on a full output
      {"cellHttpUtilBase64Decode", "YQ==", 8, 0, "a", 1},
      {"cellHttpUtilBase64Decode", "Y===", 8, 0x80711004, "", 0},
      {"cellHttpUtilBase64Decode", "=YWJ", 8, 0x80711004, "", 0},
  };
  for (const auto& c : cases) {
    fill(OUT, 16, 0xEE);
    kit_write32(LEN, 0xDDDDDDDD);
    u64 r;
    // Unescape reads a NUL-terminated text and takes four arguments; the other coders take the
    // input's address and length.
    if (std::string(c.fn) == "cellHttpUtilUnescapeUri") {
      put_text(TEXT, c.in);
      r = util(c.fn, {OUT, c.out_size, TEXT, LEN});
    } else {
      put_bytes(TEXT, c.in);
      r = util(c.fn, {OUT, c.out_size, TEXT, c.in.size(), LEN});
    }
    const std::string what = std::string(c.fn) + " '" + c.in + "' size " + std::to_string(c.out_size);
    EXPECT_EQ(lo32(r), c.result) << what;
    EXPECT_EQ(read_bytes(OUT, static_cast<u32>(c.written.size())), c.written) << what;
    // The byte after the expected output must be untouched, which also shows that no NUL was
    // written where the table lists none.
    EXPECT_EQ(kit_read8(OUT + static_cast<u32>(c.written.size())), 0xEEu) << what;
    if (c.result == 0) {
      EXPECT_EQ(kit_read32(LEN), c.length) << what;
    }
  }
  // Unescape without an output computes the length only.
  put_text(TEXT, "%41%42");
  EXPECT_EQ(util("cellHttpUtilUnescapeUri", {0, 0, TEXT, LEN}), 0u);
  EXPECT_EQ(kit_read32(LEN), 2u);
  // With neither an output nor a place for the length the call has nothing to deliver and is
  // refused.
  EXPECT_EQ(lo32(util("cellHttpUtilUnescapeUri", {0, 0, TEXT, 0})), 0x80711001u);
}

TEST_F(HttpUtil, FormUrlEncodeJoinsNameAndValue) {
  put_text(TEXT, "user name");
  put_text(TEXT + 0x100, "a&b=c");
  fill(OUT, 64, 0xEE);
  EXPECT_EQ(util("cellHttpUtilFormUrlEncode", {OUT, 64, TEXT, TEXT + 0x100, LEN}), 0u);
  // Name and value are escaped separately, so the only plain "=" is the one joining them. A space
  // becomes %20, not a plus sign. The length is 11 + 1 + 9 = 21.
  EXPECT_EQ(kit_read_string(OUT, 64), "user%20name=a%26b%3Dc");
  EXPECT_EQ(kit_read32(LEN), 21u);
  // Each size runs out at a different point: 10 inside the 11-character name, 11 at the "=", 12 at
  // the value.
  for (u64 size : {10u, 11u, 12u})
    EXPECT_EQ(lo32(util("cellHttpUtilFormUrlEncode", {OUT, size, TEXT, TEXT + 0x100, LEN})), 0x80711003u) << size;
  EXPECT_EQ(lo32(util("cellHttpUtilFormUrlEncode", {OUT, 64, 0, TEXT, LEN})), 0x80711001u);
  EXPECT_EQ(lo32(util("cellHttpUtilFormUrlEncode", {OUT, 64, TEXT, 0, LEN})), 0x80711001u);
}

TEST_F(HttpUtil, RangesPastTheGuestSpaceAreInvalid) {
  // These three share one argument order, so one loop covers them; Unescape has no input length
  // and is called on its own below.
  const char* fns[] = {"cellHttpUtilEscapeUri", "cellHttpUtilBase64Encode", "cellHttpUtilBase64Decode"};
  // Valid base64, so the decoder cannot fail for its input and the code must come from the ranges.
  put_bytes(TEXT, "YWJj");
  for (const char* fn : fns) {
    // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, and 0xFFFFFFFE + 4 on the next line to 2. A
    // check on the wrapped sum would take both ranges for valid.
    EXPECT_EQ(lo32(util(fn, {0xFFFFFFF0u, 0x20, TEXT, 4, LEN})), 0x80711001u) << fn;
    EXPECT_EQ(lo32(util(fn, {OUT, 16, 0xFFFFFFFEu, 4, LEN})), 0x80711001u) << fn;
    EXPECT_EQ(lo32(util(fn, {0, 16, TEXT, 4, LEN})), 0x80711001u) << fn;
    EXPECT_EQ(lo32(util(fn, {OUT, 16, 0, 4, LEN})), 0x80711001u) << fn;
  }
  EXPECT_EQ(lo32(util("cellHttpUtilUnescapeUri", {0xFFFFFFF0u, 0x20, TEXT, LEN})), 0x80711001u);
}

// python3's base64 and urllib.parse over seeded random inputs (tools/fixtures/http_coding.py).
TEST_F(HttpUtil, CodersAgreeWithPython) {
  std::ifstream in(kit_fixture_path("http_coding.txt"));
  ASSERT_TRUE(in.good());
  // Inputs and results are stored as hexadecimal because they may hold blanks or any other byte.
  // "-" stands for an empty one, which >> could not read as a field.
  const auto unhex = [](const std::string& h) {
    std::string out;
    if (h == "-") return out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  // Maps the first word of a fixture line to the function; at() throws on a word that is not
  // listed.
  const std::map<std::string, const char*> fn = {{"b64enc", "cellHttpUtilBase64Encode"},
                                                 {"b64dec", "cellHttpUtilBase64Decode"},
                                                 {"escape", "cellHttpUtilEscapeUri"},
                                                 {"unescape", "cellHttpUtilUnescapeUri"}};
  std::string kind, a, b;
  u32 cases = 0;
  while (in >> kind >> a >> b) {
    const std::string input = unhex(a), want = unhex(b);
    // Output room for each case. A longer fixture entry would need it raised, as the call must
    // return 0.
    constexpr u32 ROOM = 0x400;
    u64 r;
    if (kind == "unescape") {
      put_text(TEXT, input);
      r = util(fn.at(kind), {OUT, ROOM, TEXT, LEN});
    } else {
      put_bytes(TEXT, input);
      r = util(fn.at(kind), {OUT, ROOM, TEXT, input.size(), LEN});
    }
    // ASSERT stops at the first mismatch and prints the kind and the hexadecimal input, enough to
    // find the line in the fixture.
    ASSERT_EQ(r, 0u) << kind << " " << a;
    ASSERT_EQ(kit_read32(LEN), want.size()) << kind << " " << a;
    ASSERT_EQ(read_bytes(OUT, static_cast<u32>(want.size())), want) << kind << " " << a;
    cases++;
  }
  // Without this an empty fixture would pass with nothing compared.
  EXPECT_GE(cases, 4u);
}

TEST_F(HttpUtil, HttpsKeepsAFlagAndHasNoCertificates) {
  EXPECT_EQ(lo32(util("cellHttpsEnd")), 0x80711101u);
  EXPECT_EQ(output_of([] { EXPECT_EQ(util("cellHttpsInit", {3}), 0u); }), "[cellHttps] Init(caCertNum=3)\n");
  EXPECT_EQ(lo32(util("cellHttpsInit", {3})), 0x80711102u);
  // The library is initialised at this point, yet each call only logs its arguments and answers
  // 0x80711103. The expected lines also fix which argument appears under which label.
  struct {
    const char* fn;
    std::initializer_list<u64> args;
    const char* line;
  } certs[] = {
      {"cellHttpsSetCACert", {1, OUT, 100, 2}, "[cellHttps] SetCACert(handle=1, size=100, type=2)\n"},
      {"cellHttpsSetClientCert", {4}, "[cellHttps] SetClientCert(handle=4)\n"},
      {"cellHttpsClearCerts", {5}, "[cellHttps] ClearCerts(handle=5)\n"},
      {"cellHttpsSetVerifyLevel", {6, 1, 2}, "[cellHttps] SetVerifyLevel(handle=6, peer=1, host=2)\n"},
      {"cellHttpsGetCertInfo", {7, OUT}, "[cellHttps] GetCertInfo(handle=7)\n"},
  };
  for (const auto& c : certs) {
    u64 r = 0;
    EXPECT_EQ(output_of([&] { r = util(c.fn, c.args); }), c.line);
    EXPECT_EQ(lo32(r), 0x80711103u) << c.fn;
  }
  // End succeeds only because Init ran above; the same call at the top of the test was refused.
  EXPECT_EQ(util("cellHttpsEnd"), 0u);
}

}  // namespace
