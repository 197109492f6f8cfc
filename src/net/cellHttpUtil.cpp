// The HTTP utilities: URIs parsed into and built from the 2,708-byte guest record,
// percent-encoding and decoding, form encoding and base64, all over guest buffers of
// given sizes (a range that leaves the guest space is an invalid argument).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/cellHttp.h"
#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

// Converts texts between guest memory and their URI, percent-encoded, form and base64 shapes. A
// handler checks addresses and sizes first, builds the result in a host string or vector, stores
// it to the guest, and writes the length out last, only on success. Parsing and building a URI
// share one table of record offsets, and escaping and form encoding share one bounded encoder. No
// state outlives a call, so the handlers need no set-up and no order.
constexpr i32 UTIL_INVALID = static_cast<i32>(0x80711001);
constexpr i32 UTIL_NO_ROOM = static_cast<i32>(0x80711003);
constexpr i32 UTIL_BAD_BASE64 = static_cast<i32>(0x80711004);

struct uri_field {
  u32 offset, size;
  // The pointer to member lets ParseUri and BuildUri walk the record in a loop. The limits in
  // cellHttp_parse_uri must stay at size - 1 of the matching row, since ParseUri copies the text
  // without checking it against the row.
  std::string cellHttp_uri::*text;
};
// The record's text fields: offset, size (the text at most size - 1 characters).
const uri_field k_uri_fields[] = {
    {0, 16, &cellHttp_uri::scheme},      {16, 256, &cellHttp_uri::host},     {272, 1024, &cellHttp_uri::path},
    {1296, 1024, &cellHttp_uri::query},  {2320, 256, &cellHttp_uri::fragment}, {2576, 64, &cellHttp_uri::user},
    {2640, 64, &cellHttp_uri::password},
};
constexpr u32 URI_PORT_AT = 2704;
constexpr u32 MAX_PORT = 65535;
constexpr char k_hex[] = "0123456789ABCDEF";
constexpr char k_base64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Address 0 is refused here, before the range test, whatever the size.
bool range_ok(u32 ea, u64 size) { return ea != 0 && net_guest_range_ok(ea, size); }

// Takes a host copy of a guest text, so that the later steps work on a string of known length. The
// length is the one net_read_text returns.
std::string guest_text(u32 ea) {
  std::vector<char> buf(HTTP_UTIL_TEXT_MAX + 1);
  const u32 n = net_read_text(ea, buf.data(), static_cast<u32>(buf.size()));
  return std::string(buf.data(), n);
}

bool unreserved(u8 c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so a caller must test
// the sign before it shifts the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-encodes [in, in + n) onto out while it fits in `room` bytes; false when a
// byte no longer fits (out holds what was written).
bool escape_into(std::string* out, const u8* in, std::size_t n, u32 room) {
  for (std::size_t i = 0; i < n; i++) {
    const u8 c = in[i];
    // The whole cost is known before the first byte is written, so an escape is never split. With
    // room 4, "a b" gives "a%20" and then fails at the b. Counting from out->size() lets a second
    // call go on under the same limit, as the form encoding does.
    const std::size_t need = unreserved(c) ? 1 : 3;
    if (out->size() + need > room) return false;
    if (need == 1) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      // The byte is unsigned, so both halves index 0 to 15: '/' is 0x2F and becomes "%2F".
      out->push_back(k_hex[c >> 4]);
      out->push_back(k_hex[c & 15]);
    }
  }
  return true;
}

// The length output is optional: address 0 or a range outside the guest space is skipped without
// an error.
void store_length(u32 ea, u32 value) {
  if (range_ok(ea, 4)) vm_store32_hle(ea, value);
}

// The encoded text and, when it fits, its NUL into the guest output.
void put_text(u32 out, const std::string& text, u32 size) {
  vm_store_range(out, text.data(), static_cast<u32>(text.size()));
  if (text.size() < size) vm_store8_hle(out + static_cast<u32>(text.size()), 0);
}

int base64_index(char c) {
  // strchr also finds the terminator of the table, so a NUL must be sorted out first or it would
  // count as index 64. The padding '=' is not in the table and gives -1.
  const char* p = c != '\0' ? std::strchr(k_base64, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - k_base64) : -1;
}

}  // namespace

cellHttp_uri cellHttp_parse_uri(const char* text) {
  cellHttp_uri u{};
  const auto cut = [](const char* from, std::size_t n, std::size_t max) { return std::string(from, n < max ? n : max); };
  const char* p = text;
  if (const char* mark = std::strstr(p, "://"); mark != nullptr) {
    u.scheme = cut(p, static_cast<std::size_t>(mark - p), 15);
    p = mark + 3;
  }
  if (const char* at = std::strchr(p, '@'); at != nullptr) {
    const char* slash = std::strchr(p, '/');
    // An '@' after the first slash belongs to the path or what follows it, so it does not mark a
    // user.
    if (slash == nullptr || slash > at) {
      const void* colon = std::memchr(p, ':', static_cast<std::size_t>(at - p));
      if (colon != nullptr) {
        const char* c = static_cast<const char*>(colon);
        u.user = cut(p, static_cast<std::size_t>(c - p), 63);
        u.password = cut(c + 1, static_cast<std::size_t>(at - c - 1), 63);
      } else {
        u.user = cut(p, static_cast<std::size_t>(at - p), 63);
      }
      p = at + 1;
    }
  }
  // The authority ends at the first '#', '/' or '?', or at the end of the text; host and port are
  // looked for only inside it.
  const std::size_t authority = std::strcspn(p, "#/?");
  const char* last_colon = nullptr;
  for (const char* c = p; c < p + authority; c++)
    if (*c == ':') last_colon = c;
  if (last_colon != nullptr) {
    u.host = cut(p, static_cast<std::size_t>(last_colon - p), 255);
    // The port's decimal digits, up to the first other character; above 65,535 it is refused.
    u64 port = 0;
    // The test on port stops the loop one digit after the limit is passed, so a long run of digits
    // cannot overflow: "99999999" stops at 99999 and is refused. A colon with no digits gives port
    // 0, not the scheme's default.
    for (const char* c = last_colon + 1; c < p + authority && *c >= '0' && *c <= '9' && port <= MAX_PORT; c++)
      port = port * 10 + static_cast<u64>(*c - '0');
    u.port_refused = port > MAX_PORT;
    u.port = u.port_refused ? 0 : static_cast<u32>(port);
  } else {
    u.host = cut(p, authority, 255);
    u.port = u.scheme == "https" ? 443 : u.scheme == "http" ? 80 : 0;
  }
  p += authority;
  if (*p == '/') {
    const std::size_t n = std::strcspn(p, "#?");
    u.path = cut(p, n, 1023);
    p += n;
  } else {
    // p does not move here, so "h?x" gets the path "/" and still finds its query "x".
    u.path = "/";
  }
  if (*p == '?') {
    const std::size_t n = std::strcspn(p + 1, "#");
    u.query = cut(p + 1, n, 1023);
    p += 1 + n;
  }
  if (*p == '#') u.fragment = cut(p + 1, std::strlen(p + 1), 255);
  return u;
}

i32 cellHttpUtilParseUri(u32 record, u32 text) {
  if (!range_ok(record, URI_RECORD_BYTES) || text == 0) return UTIL_INVALID;
  const std::string in = guest_text(text);
  const cellHttp_uri u = cellHttp_parse_uri(in.c_str());
  if (u.port_refused) return UTIL_INVALID;
  // The image starts as zeros and each text is shorter than its field, so the copies need no
  // terminator of their own and old guest bytes do not remain.
  std::vector<u8> image(URI_RECORD_BYTES, 0);
  for (const uri_field& f : k_uri_fields) {
    const std::string& s = u.*f.text;
    std::memcpy(image.data() + f.offset, s.data(), s.size());
  }
  vm_store_range(record, image.data(), URI_RECORD_BYTES);
  // The port is stored as a word after the image, which holds zeros at that place.
  vm_store32_hle(record + URI_PORT_AT, u.port);
  return 0;
}

i32 cellHttpUtilBuildUri(u32 buffer, u32 size, u32 record, u32 length_out) {
  if (buffer == 0 || !range_ok(record, URI_RECORD_BYTES) || !net_guest_range_ok(buffer, size)) return UTIL_INVALID;
  cellHttp_uri u{};
  for (const uri_field& f : k_uri_fields) {
    std::vector<char> field(f.size);
    const u32 n = net_read_text(record + f.offset, field.data(), f.size);
    (u.*f.text).assign(field.data(), n);
  }
  u.port = vm_read32(record + URI_PORT_AT);
  std::string text = (u.scheme.empty() ? std::string("http") : u.scheme) + "://" + u.host;
  // An empty scheme is written as http and so takes 80 too. The port appears only when it differs:
  // https with 443 gives no suffix, http with 8080 gives ":8080".
  const u32 default_port = u.scheme == "https" ? 443 : 80;
  if (u.port != 0 && u.port != default_port) text += ":" + std::to_string(u.port);
  text += u.path.empty() ? std::string("/") : u.path;
  if (!u.query.empty()) text += "?" + u.query;
  if (!u.fragment.empty()) text += "#" + u.fragment;
  if (size != 0) {
    // A short buffer gets the first size - 1 characters and a NUL, and the call still succeeds.
    // The length stored below is the full one without the NUL, so a caller sees the cut by
    // comparing; size 0 only measures.
    const u32 n = text.size() < size ? static_cast<u32>(text.size()) : size - 1;
    vm_store_range(buffer, text.data(), n);
    vm_store8_hle(buffer + n, 0);
  }
  store_length(length_out, static_cast<u32>(text.size()));
  return 0;
}

i32 cellHttpUtilEscapeUri(u32 out, u32 out_size, u32 in, u32 in_length, u32 length_out) {
  if (out == 0 || in == 0 || !net_guest_range_ok(out, out_size) || !net_guest_range_ok(in, in_length))
    return UTIL_INVALID;
  std::string text;
  const bool fits = escape_into(&text, vm_ptr(in), in_length, out_size);
  // What was encoded before the room ran out is stored even when the call then fails; the length
  // is not.
  put_text(out, text, out_size);
  if (!fits) return UTIL_NO_ROOM;
  store_length(length_out, static_cast<u32>(text.size()));
  return 0;
}

// With out at 0 the call only measures: the room test is skipped and just the length is stored.
// The output gets no NUL, so the caller needs that length.
i32 cellHttpUtilUnescapeUri(u32 out, u32 out_size, u32 in, u32 length_out) {
  if (in == 0 || (out == 0 && length_out == 0)) return UTIL_INVALID;
  if (out != 0 && !net_guest_range_ok(out, out_size)) return UTIL_INVALID;
  const std::string s = guest_text(in);
  std::string text;
  bool fits = true;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (out != 0 && text.size() >= out_size) {
      fits = false;
      break;
    }
    // A '%' without two hex digits after it is copied as it stands, so "%4" and "%zz" stay
    // unchanged. "%2F" gives 2 << 4 | 15, which is 47, a slash; the two digits are then skipped.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      text.push_back(static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2])));
      i += 2;
    } else {
      text.push_back(s[i]);
    }
  }
  if (out != 0) vm_store_range(out, text.data(), static_cast<u32>(text.size()));
  if (!fits) return UTIL_NO_ROOM;
  store_length(length_out, static_cast<u32>(text.size()));
  return 0;
}

i32 cellHttpUtilFormUrlEncode(u32 out, u32 out_size, u32 name, u32 value, u32 length_out) {
  if (out == 0 || name == 0 || value == 0 || !net_guest_range_ok(out, out_size)) return UTIL_INVALID;
  const std::string n = guest_text(name), v = guest_text(value);
  std::string text;
  bool fits = escape_into(&text, reinterpret_cast<const u8*>(n.data()), n.size(), out_size);
  // The '=' takes one byte of the same room. Name "a b" and value "c&d" give "a%20b=c%26d", 11
  // characters; a space becomes %20, not a plus sign.
  if (fits && text.size() + 1 > out_size) fits = false;
  if (fits) text.push_back('=');
  if (fits) fits = escape_into(&text, reinterpret_cast<const u8*>(v.data()), v.size(), out_size);
  put_text(out, text, out_size);
  if (!fits) return UTIL_NO_ROOM;
  store_length(length_out, static_cast<u32>(text.size()));
  return 0;
}

i32 cellHttpUtilBase64Encode(u32 out, u32 out_size, u32 in, u32 in_length, u32 length_out) {
  if (out == 0 || in == 0 || !net_guest_range_ok(out, out_size) || !net_guest_range_ok(in, in_length))
    return UTIL_INVALID;
  // Four characters for each started group of three bytes: 5 bytes give 8. The 64-bit sum keeps a
  // length near the 32-bit limit from wrapping.
  const u64 encoded = 4ull * ((static_cast<u64>(in_length) + 2) / 3);
  // Equality fails too, because the NUL needs a byte. Passing this test also bounds in_length far
  // enough below 2^32 that i += 3 cannot wrap.
  if (encoded >= out_size) return UTIL_NO_ROOM;
  const u8* src = vm_ptr(in);
  std::string text;
  text.reserve(static_cast<std::size_t>(encoded) + 1);
  for (u32 i = 0; i < in_length; i += 3) {
    const u32 rest = in_length - i;
    // Missing bytes count as 0 and their characters become '='. The two bytes "Ma" give 0x4D6100,
    // the indexes 19, 22 and 4, and so "TWE=".
    const u32 v = static_cast<u32>(src[i]) << 16 | (rest > 1 ? static_cast<u32>(src[i + 1]) << 8 : 0) |
                  (rest > 2 ? src[i + 2] : 0);
    text.push_back(k_base64[v >> 18 & 63]);
    text.push_back(k_base64[v >> 12 & 63]);
    text.push_back(rest > 1 ? k_base64[v >> 6 & 63] : '=');
    text.push_back(rest > 2 ? k_base64[v & 63] : '=');
  }
  text.push_back('\0');
  vm_store_range(out, text.data(), static_cast<u32>(text.size()));
  store_length(length_out, static_cast<u32>(encoded));
  return 0;
}

// Decodes group by group. *written moves only after a whole group, so on an error it counts the
// bytes of the groups before the bad one.
i32 cellHttp_base64_decode(u8* out, u32 size, const char* in, u32 in_length, u32* written) {
  u32 n = 0;
  *written = 0;
  for (u32 g = 0; g < in_length; g += 4) {
    int v[4];
    // Places past the end of the input act like padding, so a last group of two or three
    // characters decodes without its '='.
    for (u32 k = 0; k < 4; k++) v[k] = g + k < in_length ? base64_index(in[g + k]) : -1;
    if (v[0] < 0 || v[1] < 0) return UTIL_BAD_BASE64;
    if (n >= size) return UTIL_NO_ROOM;
    // For "TWE=" this is 19 << 2 | 22 >> 4, which is 77, 'M'; the next line gives 6 << 4 | 4 >> 2,
    // which is 97, 'a'.
    out[n++] = static_cast<u8>(v[0] << 2 | v[1] >> 4);
    if (v[2] >= 0 && n < size) out[n++] = static_cast<u8>((v[1] & 15) << 4 | v[2] >> 2);
    if (v[3] >= 0) {
      const int third = v[2] >= 0 ? v[2] : 0;
      if (n < size) out[n++] = static_cast<u8>((third & 3) << 6 | v[3]);
    }
    *written = n;
  }
  return 0;
}

i32 cellHttpUtilBase64Decode(u32 out, u32 out_size, u32 in, u32 in_length, u32 length_out) {
  if (out == 0 || in == 0 || !net_guest_range_ok(out, out_size) || !net_guest_range_ok(in, in_length))
    return UTIL_INVALID;
  // At most three bytes come of each group of four characters.
  const u64 most = 3ull * ((static_cast<u64>(in_length) + 3) / 4);
  // The smaller of the two limits sizes the host buffer, so a large out_size with a short input
  // does not cause a large allocation.
  const u32 room = most < out_size ? static_cast<u32>(most) : out_size;
  std::vector<u8> bytes(room);
  u32 written = 0;
  const i32 r = cellHttp_base64_decode(bytes.data(), room, reinterpret_cast<const char*>(vm_ptr(in)), in_length,
                                       &written);
  // The bytes decoded before an error still reach the guest; the length is stored only on success.
  vm_store_range(out, bytes.data(), written);
  if (r != 0) return r;
  store_length(length_out, written);
  return 0;
}
