// Shader compilation through the on-disk cache of compiled shaders: every generated
// HLSL text of the game (fragment shaders, per-draw vertex shaders and their GPU-fetch
// variants) is keyed by the SHA-256 of its text and kept as one file per shader, so a
// second run skips the compiler for every shader it has seen. Requests come from the
// render thread; the counters are atomic because the renderer reads them for a report.
#pragma once
#include "guest_types.h"
#include "shaders/shaders_limits.h"

// A compiled-code or message blob of the platform compiler (reference counted; 0 none).
using rsx_blob = u64;

// The HLSL compiler, a seam the renderer fills from its device (D3DCompile and
// D3DCreateBlob on Windows, the stand-in compiler elsewhere). Null: no compiler, every
// request fails with RSX_SHADER_E_FAIL. Results are HRESULT values (0 = success).
struct rsx_shader_compiler {
  // Compiles length bytes of source with no macros and no include handler, flags 0.
  // On success *code holds the bytecode; on failure *errors may hold the message text.
  // Both outputs are set (0 when none).
  u32 (*compile)(const char* source, u64 length, const char* source_name, const char* entry, const char* profile,
                 rsx_blob* code, rsx_blob* errors);
  // A new blob of size bytes (its contents undefined).
  u32 (*create_blob)(u64 size, rsx_blob* blob);
  u8* (*blob_data)(rsx_blob blob);
  u64 (*blob_size)(rsx_blob blob);
  // Drops one reference; 0 is ignored.
  void (*release)(rsx_blob blob);
};
extern const rsx_shader_compiler* g_rsx_shader_compiler;
inline constexpr u32 RSX_SHADER_E_FAIL = 0x80004005;

// Compiles source (a NUL-terminated text) for profile through the cache. 0 on a cache
// hit, else the compiler's result. *code receives the bytecode (the caller releases it);
// *errors the compiler's messages, none on a hit.
u32 rsx_shader_compile_cached(const char* source, const char* source_name, const char* profile, rsx_blob* code,
                              rsx_blob* errors);
// Fixes the cache folder and the hash provider; runs once, on the first request.
void rsx_shader_cache_init();

struct rsx_shader_cache_counts {
  long hits, compiles, writes;
};
rsx_shader_cache_counts rsx_shader_cache_counters();
// The cache folder, "" while the cache is off.
const char* rsx_shader_cache_folder();
// For tests: runs the initialisation again (switches and folder re-read) and zeroes
// the counters.
void rsx_shader_cache_test_reinit();

// The layout of a cache file (all little-endian), the blob after it.
struct rsx_dxbc_cache_header {
  u8 source_hash[32];  // SHA-256 of the HLSL text up to its NUL
  u8 blob_hash[32];    // SHA-256 of the blob
  u32 blob_size;       // RSX_SHADER_BLOB_MIN to RSX_SHADER_BLOB_MAX
  char profile[RSX_SHADER_PROFILE_BYTES];  // NUL-padded
};
static_assert(sizeof(rsx_dxbc_cache_header) == RSX_SHADER_CACHE_HEADER_BYTES, "76-byte header");
