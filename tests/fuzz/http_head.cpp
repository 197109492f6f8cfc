// Fuzz target of the HTTP client's response-head reader: the input is what a server
// sent, searched for the end of the head within the client's 8,191 bytes, then read for
// its status line, its Content-Length and its header lines as GetAllHeaders splits them.
#include <string>

#include "net/cellHttp.h"
#include "net/net_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const u32 n = size < HTTP_HEAD_BUFFER - 1 ? static_cast<u32>(size) : HTTP_HEAD_BUFFER - 1;
  const char* text = reinterpret_cast<const char*>(data);
  const u32 head_length = cellHttp_head_length(text, n);
  if (head_length > n || (head_length != 0 && head_length < 4)) __builtin_trap();
  if (head_length == 0) return 0;
  const std::string head(text, head_length);
  i32 status = 0;
  cellHttp_status_line(head, &status);
  u64 length = 0;
  cellHttp_content_length(head, &length);
  u64 pool = 0;
  for (const cellHttp_header& h : cellHttp_split_headers(head)) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || h.name.find('\n') != std::string::npos) __builtin_trap();
    pool += 8 + h.name.size() + h.value.size() + 2;
  }
  if (pool > 8ull * head_length + head_length) __builtin_trap();
  return 0;
}
