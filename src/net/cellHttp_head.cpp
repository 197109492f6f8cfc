// The response head of the HTTP client: where it ends, its status line, its
// Content-Length and its header lines; and the texts the client logs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/cellHttp.h"

namespace {

// Reads a response head held as text and makes short forms of values for the log. The end of the
// head is found on raw bytes first; the other parsers then take the head as a string. Both header
// parsers walk it with one line iterator that skips the status line and stops at the blank line.
// Header names are compared here with their capitals lowered, so the second text must be given in
// lower case.
bool same_letters(const char* a, const char* lower, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The header lines of the head: from after the status line up to the blank line.
template <typename F>
void each_header_line(const std::string& head, F fn) {
  // at stays on the line feed that ends the line before, so the first find skips the status line.
  std::size_t at = head.find('\n');
  while (at != std::string::npos && at + 1 < head.size()) {
    const std::size_t start = at + 1;
    std::size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::size_t len = end - start;
    // Dropping the CR here lets lines ending in CR LF and in LF alone be read alike.
    if (len > 0 && head[start + len - 1] == '\r') len--;
    if (len == 0) return;  // the blank line ends the head
    fn(head.data() + start, len);
    at = end < head.size() ? end : std::string::npos;
  }
}

}  // namespace

u32 cellHttp_head_length(const char* data, u32 n) {
  // Written as i + 4 <= n because n - 4 would wrap for fewer than four bytes. The result counts
  // the four end bytes.
  for (u32 i = 0; i + 4 <= n; i++)
    if (std::memcmp(data + i, "\r\n\r\n", 4) == 0) return i + 4;
  return 0;
}

bool cellHttp_status_line(const std::string& head, i32* status) {
  int major = 0, minor = 0, code = 0;
  // All three numbers must be read: "HTTP/1.1 200 OK" gives 200, a line without a code fails.
  if (std::sscanf(head.c_str(), "HTTP/%d.%d %d", &major, &minor, &code) < 3) return false;
  *status = code;
  return true;
}

bool cellHttp_content_length(const std::string& head, u64* length) {
  static constexpr char k_name[] = "content-length";
  constexpr std::size_t name_len = sizeof k_name - 1;
  bool found = false;
  each_header_line(head, [&](const char* line, std::size_t len) {
    // The length test comes first so that line[name_len] lies inside the line. The first match
    // wins.
    if (found || len <= name_len || line[name_len] != ':' || !same_letters(line, k_name, name_len)) return;
    std::string value(line + name_len + 1, len - name_len - 1);
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) i++;
    *length = std::strtoull(value.c_str() + i, nullptr, 10);
    found = true;
  });
  return found;
}

std::vector<cellHttp_header> cellHttp_split_headers(const std::string& head) {
  std::vector<cellHttp_header> out;
  each_header_line(head, [&](const char* line, std::size_t len) {
    const void* colon = std::memchr(line, ':', len);
    // Lines with no colon or an empty name are left out.
    if (colon == nullptr || colon == line) return;
    const std::size_t name_len = static_cast<std::size_t>(static_cast<const char*>(colon) - line);
    std::size_t v = name_len + 1;
    while (v < len && (line[v] == ' ' || line[v] == '\t')) v++;
    out.push_back({std::string(line, name_len), std::string(line + v, len - v)});
  });
  return out;
}

// 1 to 999 microseconds become 1, since rounding down would turn them into 0; 1,500 becomes 1 as
// well.
u32 cellHttp_timeout_ms(u32 us) { return us == 0 ? 0 : us < 1000 ? 1 : us / 1000; }

std::string cellHttp_log_url(const char* url) {
  const char* q = std::strchr(url, '?');
  if (q == nullptr) return url;
  // "/a?k=12" is logged as "/a?<4 bytes>", so query values stay out of the log.
  return std::string(url, static_cast<std::size_t>(q - url)) + "?<" + std::to_string(std::strlen(q + 1)) + " bytes>";
}
