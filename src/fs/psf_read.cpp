// psf_read_value: the first row of a key in a PARAM.SFO, every read bounded by the
// file's end, so that a crafted file yields no value rather than a read outside it.
#include "fs/psf.h"

#include <cstring>
#include <vector>

#include "host/host.h"

namespace {

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

}  // namespace

int psf_read_value_mem(const u8* data, std::size_t size, const char* key, char* out) {
  out[0] = '\0';
  if (data == nullptr || key == nullptr || size < PSF_FILE_MIN || size > PSF_FILE_MAX) return -1;
  if (data[0] != 0 || data[1] != 'P' || data[2] != 'S' || data[3] != 'F') return -1;
  const u64 key_table = le32(data + 8), data_table = le32(data + 12), rows = le32(data + 16);
  if (rows == 0) return -1;
  const std::size_t key_len = std::strlen(key);
  for (u64 i = 0; i < rows; i++) {
    const u64 row = 20 + i * 16;
    if (row + 16 > size) break;
    const u8* r = data + row;
    const u64 k = key_table + le16(r);
    // The key and its zero byte must lie inside the file.
    if (k + key_len + 1 > size || std::memcmp(data + k, key, key_len) != 0 || data[k + key_len] != 0) continue;
    const u64 v = data_table + le32(r + 12);
    if (v >= size) return -1;
    u64 n = le32(r + 4);
    if (n > size - v) n = size - v;
    if (n > PSF_VALUE_MAX) n = PSF_VALUE_MAX;
    std::memcpy(out, data + v, static_cast<std::size_t>(n));
    out[n] = '\0';
    return 0;
  }
  return -1;
}

int psf_read_value(const char* path, const char* key, char* out) {
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return -1;
  const std::int64_t size = host_file_size(path);
  if (size < PSF_FILE_MIN || size > PSF_FILE_MAX) return -1;
  std::vector<u8> bytes(static_cast<std::size_t>(size));
  if (host_file_read_at(path, 0, bytes.data(), bytes.size()) != size) return -1;
  return psf_read_value_mem(bytes.data(), bytes.size(), key, out);
}
