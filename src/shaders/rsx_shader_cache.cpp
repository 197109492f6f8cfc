// The on-disk cache of compiled shaders (see rsx_shader_cache.h).
//
// A request, in order:
//  1. the one-time initialisation; with a hash provider and a source of at most
//     2^32 - 1 bytes, hash the source;
//  2. the file "<folder>/<profile>_<sha256 hex>.dxbc" when its path fits: it is used
//     only when all eight checks pass, in order (header read, source hash, profile,
//     size range, blob created, blob read whole, "DXBC", blob hash);
//  3. a hit hands the blob out;
//  4. otherwise compile; a success with the cache on, a path that fits and a blob in
//     the size range is written to a temporary file moved over the final name;
//  5. the compiler's result is returned; a failed write never changes it.
#include "shaders/rsx_shader_cache.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "ppu/env_switch.h"
#include "shaders/rsx_shader_cache_platform.h"

const rsx_shader_compiler* g_rsx_shader_compiler = nullptr;

namespace {

const char k_folder_name[] = "halyard-d3d12-dxbc-v1";

struct cache_state {
  std::string folder;  // empty: the cache is off
  bool provider = false;
};
cache_state g_cache;
host_once_flag g_once;
std::atomic<long> g_hits{0}, g_compiles{0}, g_writes{0};

bool path_fits(const std::string& path) {
  const long units = shader_cache_path_units(path);
  return units >= 1 && units <= static_cast<long>(RSX_SHADER_CACHE_PATH_UNITS);
}

std::string folder_path() {
  const char* chosen = env_text("RSX_SHADER_CACHE_DIR");
  if (chosen) {
    const std::string folder = chosen;
    const long units = shader_cache_path_units(folder);
    if (units >= 1 && units < 260) return folder;
  }
  std::string base;
  if (!shader_cache_default_base(&base)) return "";
  const std::string folder = base + shader_cache_separator() + k_folder_name;
  return path_fits(folder) ? folder : "";
}

std::string hex_of(const u8 digest[32]) {
  static const char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (u32 i = 0; i < 32; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 15];
  }
  return out;
}

void release(rsx_blob blob) {
  if (blob && g_rsx_shader_compiler) g_rsx_shader_compiler->release(blob);
}

// Steps 2 and 3: the blob of an acceptable file, or 0.
rsx_blob read_cached(const std::string& path, const u8 source_hash[32], const char* profile) {
  shader_cache_file* f = shader_cache_open_read(path);
  if (!f) return 0;
  rsx_blob blob = 0;
  rsx_dxbc_cache_header h;
  bool ok = shader_cache_read(f, &h, sizeof h) == sizeof h && std::memcmp(h.source_hash, source_hash, 32) == 0 &&
            std::strncmp(h.profile, profile, RSX_SHADER_PROFILE_BYTES) == 0 && h.blob_size >= RSX_SHADER_BLOB_MIN &&
            h.blob_size <= RSX_SHADER_BLOB_MAX && g_rsx_shader_compiler->create_blob(h.blob_size, &blob) == 0 && blob;
  if (ok) {
    u8* data = g_rsx_shader_compiler->blob_data(blob);
    u8 blob_hash[32];
    ok = shader_cache_read(f, data, h.blob_size) == h.blob_size && std::memcmp(data, "DXBC", 4) == 0 &&
         shader_cache_sha256(data, h.blob_size, blob_hash) && std::memcmp(blob_hash, h.blob_hash, 32) == 0;
  }
  shader_cache_close(f);
  if (!ok) {
    release(blob);
    return 0;
  }
  return blob;
}

// Step 4's write: header and blob to a temporary file, moved over the final name.
void write_cached(const std::string& path, const u8 source_hash[32], const char* profile, rsx_blob code) {
  const u8* data = g_rsx_shader_compiler->blob_data(code);
  const u64 size = g_rsx_shader_compiler->blob_size(code);
  if (!data || size < RSX_SHADER_BLOB_MIN || size > RSX_SHADER_BLOB_MAX) return;
  rsx_dxbc_cache_header h{};
  std::memcpy(h.source_hash, source_hash, 32);
  if (!shader_cache_sha256(data, size, h.blob_hash)) return;
  h.blob_size = static_cast<u32>(size);
  std::strncpy(h.profile, profile, RSX_SHADER_PROFILE_BYTES - 1);
  std::string temp;
  shader_cache_file* f = shader_cache_create_temp(g_cache.folder, &temp);
  if (!f) return;
  bool ok = shader_cache_write(f, &h, sizeof h);
  ok = ok && shader_cache_write(f, data, size);
  ok = shader_cache_close_written(f) && ok;
  if (ok && shader_cache_replace(temp, path)) {
    g_writes.fetch_add(1);
    return;
  }
  shader_cache_remove(temp);
}

}  // namespace

void rsx_shader_cache_init() {
  g_cache = cache_state{};
  if (env_present("RSX_NO_SHADER_DISK_CACHE")) return;
  const std::string folder = folder_path();
  if (folder.empty() || !shader_cache_create_folder(folder) || !shader_cache_is_folder(folder)) return;
  if (!shader_cache_hash_open()) return;
  g_cache.folder = folder;
  g_cache.provider = true;
}

u32 rsx_shader_compile_cached(const char* source, const char* source_name, const char* profile, rsx_blob* code,
                              rsx_blob* errors) {
  host_once(&g_once, rsx_shader_cache_init);
  *code = 0;
  *errors = 0;
  if (!g_rsx_shader_compiler || !source || !profile) return RSX_SHADER_E_FAIL;
  const u64 length = std::strlen(source);
  u8 source_hash[32];
  const bool cache = g_cache.provider && length <= 0xFFFFFFFFull && shader_cache_sha256(source, length, source_hash);
  std::string path;
  bool path_ok = false;
  if (cache) {
    path = g_cache.folder + shader_cache_separator() + profile + "_" + hex_of(source_hash) + ".dxbc";
    path_ok = path_fits(path);
    if (path_ok) {
      if (rsx_blob hit = read_cached(path, source_hash, profile)) {
        *code = hit;
        g_hits.fetch_add(1);
        return 0;
      }
    }
  }
  g_compiles.fetch_add(1);
  const u32 result = g_rsx_shader_compiler->compile(source, length, source_name, "main", profile, code, errors);
  if (result == 0 && *code && cache && path_ok) write_cached(path, source_hash, profile, *code);
  return result;
}

rsx_shader_cache_counts rsx_shader_cache_counters() { return {g_hits.load(), g_compiles.load(), g_writes.load()}; }

const char* rsx_shader_cache_folder() {
  host_once(&g_once, rsx_shader_cache_init);
  return g_cache.folder.c_str();
}

void rsx_shader_cache_test_reinit() {
  host_once(&g_once, rsx_shader_cache_init);
  rsx_shader_cache_init();
  g_hits = 0;
  g_compiles = 0;
  g_writes = 0;
}
