// An instrumented stand-in of the HLSL compiler for the cache tests: blobs in memory
// with reference counts, a count of compile calls, and bytecode that is "DXBC"
// followed by the bytes of an FNV-1a hash of the source and profile, padded to a size
// the test may choose. A source holding "#error" fails with a message blob.
#pragma once
#include <string>
#include <vector>

#include "shaders/rsx_shader_cache.h"

struct test_compiler_control {
  u64 blob_size = 64;  // bytes of every compiled blob (at least 12)
  u32 compiles = 0;    // compile calls so far
  std::string fail_name;  // a source name whose compiles fail ("" none)
  std::vector<std::string> names;  // source names compiled, in order
  std::string last_profile, last_name, last_entry, last_source;
};
// Installs the stand-in as g_rsx_shader_compiler with a fresh control.
test_compiler_control& test_compiler_install();
// Blobs created and not yet released.
long test_compiler_live_blobs();
// A blob's bytes as a string ("" for 0).
std::string test_blob_bytes(rsx_blob blob);
