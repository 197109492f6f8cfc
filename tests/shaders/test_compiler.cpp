// The instrumented compiler stand-in (see test_compiler.h).
#include "test_compiler.h"

#include <cstring>
#include <map>
#include <vector>

namespace {

// Plays the compiler in memory: compile records its arguments in g_control and fills a blob with
// bytes that depend only on source, profile and size. Callers hold plain handles, which the
// functions in k_compiler look up in g_blobs. Installing resets the control but not the blobs or
// the handle counter, so leaks stay visible.
struct test_blob {
  std::vector<u8> bytes;
  long references = 1;
};
test_compiler_control g_control;
std::map<rsx_blob, test_blob> g_blobs;
rsx_blob g_next = 1;

// Handles start at 1 and are not reused, so 0 can mean no blob.
rsx_blob make_blob(u64 size) {
  const rsx_blob h = g_next++;
  g_blobs[h].bytes.assign(size, 0);
  return h;
}

u32 compile(const char* source, u64 length, const char* name, const char* entry, const char* profile, rsx_blob* code,
            rsx_blob* errors) {
  ++g_control.compiles;
  g_control.last_profile = profile;
  g_control.last_name = name;
  g_control.last_entry = entry;
  *code = 0;
  *errors = 0;
  g_control.names.push_back(name);
  g_control.last_source.assign(source, length);
  const std::string text(source, length);
  if (text.find("#error") != std::string::npos || g_control.fail_name == name) {
    // sizeof counts the terminating null, so it becomes part of the error blob.
    const char message[] = "test compiler: #error";
    *errors = make_blob(sizeof message);
    std::memcpy(g_blobs[*errors].bytes.data(), message, sizeof message);
    return 0x80004005;
  }
  u64 h = 0xCBF29CE484222325ull;
  for (char c : text + "|" + profile) h = (h ^ static_cast<u8>(c)) * 0x100000001B3ull;
  *code = make_blob(g_control.blob_size);
  std::vector<u8>& b = g_blobs[*code].bytes;
  std::memcpy(b.data(), "DXBC", 4);
  // The hash repeats every 8 bytes: byte 4 takes bits 32 to 39, byte 8 starts again at bit 0.
  for (u64 i = 4; i < b.size(); ++i) b[i] = static_cast<u8>(h >> (8 * (i % 8)));
  return 0;
}

u32 create_blob(u64 size, rsx_blob* blob) {
  *blob = make_blob(size);
  return 0;
}
u8* blob_data(rsx_blob blob) {
  auto it = g_blobs.find(blob);
  return it == g_blobs.end() ? nullptr : it->second.bytes.data();
}
u64 blob_size(rsx_blob blob) {
  auto it = g_blobs.find(blob);
  return it == g_blobs.end() ? 0 : it->second.bytes.size();
}
void release(rsx_blob blob) {
  auto it = g_blobs.find(blob);
  // An unknown handle or 0 is ignored, so callers can release both outputs without checking them.
  if (it != g_blobs.end() && --it->second.references == 0) g_blobs.erase(it);
}

const rsx_shader_compiler k_compiler = {compile, create_blob, blob_data, blob_size, release};

}  // namespace

test_compiler_control& test_compiler_install() {
  g_control = test_compiler_control{};
  g_rsx_shader_compiler = &k_compiler;
  return g_control;
}

long test_compiler_live_blobs() { return static_cast<long>(g_blobs.size()); }

std::string test_blob_bytes(rsx_blob blob) {
  const u8* p = blob_data(blob);
  return p ? std::string(reinterpret_cast<const char*>(p), blob_size(blob)) : std::string();
}
