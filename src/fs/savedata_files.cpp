// The host files of a save: its folder's names and paths, the PARAM.SFO it writes and
// reads back (also in the older "KEY=value" text form), the PARAM.PFD list of secure
// files, and the one way every save file is written: a temporary file beside it,
// complete and flushed, then moved over the old one.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fs/cellfs_internal.h"
#include "fs/fs_host.h"
#include "fs/fs_internal.h"
#include "fs/psf.h"
#include "fs/savedata_internal.h"
#include "host/host.h"
#include "ppu/vm.h"

namespace {

// Converts a save's parameters to PARAM.SFO bytes and back, and keeps the list of secure file
// names beside them. Both writers, savedata_psf_write and savedata_pfd_add, build the complete new
// content in memory and hand it to save_replace_write with truncate set; both readers go through
// read_file, which caps the bytes taken. Nothing is cached between calls, so each call sees the
// files as they are on disk. The temporary name depends on the path alone, so callers must not
// write one path from two threads at once.
constexpr u32 COPY_PIECE = 0x10000;

// Both separators are refused on every host. An empty name or "." would make save_join name the
// folder itself, and ".." its parent.
bool name_ok(const std::string& n, std::size_t max) {
  if (n.empty() || n.size() > max || n == "." || n == "..") return false;
  return n.find_first_of("/\\") == std::string::npos;
}

void put_le16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
void put_le32(u8* p, u32 v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<u8>(v >> (8 * i));
}
// The top byte is widened before the shift, because a value of 0x80 or more shifted by 24 does not
// fit a signed int.
u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

std::string cut(const std::string& s, std::size_t max) { return s.size() > max ? s.substr(0, max) : s; }

// The whole file (at most max bytes); false when it cannot be read.
bool read_file(const std::string& path, std::size_t max, std::vector<u8>* out) {
  std::FILE* f = fs_stream_open_read(path.c_str());
  if (f == nullptr) return false;
  // The buffer is sized for the cap and shrunk to what arrived, so a file longer than max is cut
  // without an error.
  out->resize(max);
  const std::size_t n = max ? std::fread(out->data(), 1, max, f) : 0;
  // A short count alone does not tell the end of the file from a failed read; the stream's error
  // flag does.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  out->resize(n);
  return ok;
}

// Trailing separators go first, so "saves/GAME01/" gives "GAME01" rather than an empty name.
std::string last_component(const std::string& path) {
  std::string p = path;
  while (!p.empty() && host_is_path_sep(p.back())) p.pop_back();
  const std::size_t cut_at = p.find_last_of("/\\");
  return cut_at == std::string::npos ? p : p.substr(cut_at + 1);
}

}  // namespace

bool save_dir_name_ok(const std::string& name) { return name_ok(name, SAVE_DIR_NAME_MAX); }
bool save_file_name_ok(const std::string& name) { return name_ok(name, SAVE_FILE_NAME_MAX); }

std::string save_join(const std::string& folder, const char* name) { return folder + HOST_PATH_SEP + name; }
std::string save_folder_path(const std::string& name) { return save_join(save_root(), name.c_str()); }

std::string save_guest_text(u32 ea, std::size_t max) {
  if (ea == 0 || vm_base == nullptr || ea >= fs_guest_end()) return std::string();
  std::vector<char> buf(max + 1);
  const u64 room = fs_guest_end() - ea;
  // The read stops at the end of guest memory: with max 31 and 5 bytes left, cap is 5 and the text
  // has at most 4 characters.
  const u32 cap = static_cast<u32>(std::min<u64>(buf.size(), room));
  if (cap == 0) return std::string();
  vm_read_cstring(ea, buf.data(), cap);
  buf[cap - 1 < max ? cap - 1 : max] = '\0';
  return buf.data();
}

// Without truncate the new bytes are laid over a copy of the old ones: for a 100-byte file, offset
// 10 and size 20 replace bytes 10 to 29 and keep the rest.
bool save_replace_write(const std::string& path, bool truncate, u64 offset, const void* data, u64 size) {
  const std::string tmp = path + SAVE_TMP_SUFFIX;
  fs_open_error err = FS_OPEN_OK;
  std::FILE* out = fs_stream_open(tmp.c_str(), 0x242, "w+b", &err);  // read/write, create, truncate
  if (out == nullptr) return false;
  bool ok = true;
  if (!truncate) {
    if (std::FILE* in = fs_stream_open_read(path.c_str())) {
      std::unique_ptr<u8[]> piece(new u8[COPY_PIECE]);
      for (;;) {
        const std::size_t n = std::fread(piece.get(), 1, COPY_PIECE, in);
        if (std::fwrite(piece.get(), 1, n, out) != n) ok = false;
        // A short piece means the end or a read error, and the check after the loop tells them
        // apart. A length that is an exact multiple of the piece costs one more read of zero
        // bytes.
        if (n < COPY_PIECE || !ok) break;
      }
      if (std::ferror(in)) ok = false;
      std::fclose(in);
    }
  }
  if (ok && !fs_stream_seek(out, static_cast<i64>(offset), 0)) ok = false;
  if (ok && size != 0 && std::fwrite(data, 1, static_cast<std::size_t>(size), out) != size) ok = false;
  // Buffered bytes may reach the disk only here, so a full disk can show up first in the flush or
  // the close. Ignoring either result could move an incomplete file over the old one.
  if (std::fflush(out) != 0) ok = false;
  if (std::fclose(out) != 0) ok = false;
  if (ok && host_file_move(tmp.c_str(), path.c_str())) return true;
  fs_unlink_path(tmp.c_str());
  return false;
}

// ---- PARAM.SFO -------------------------------------------------------------------------------

std::vector<u8> savedata_psf_bytes(const std::string& dir_name, const save_sys_param& p) {
  // The value must not be longer than max, which is the room its slot has in the data table; a
  // longer one would be overwritten by the next row.
  struct row {
    const char* key;
    u16 fmt;
    u32 max;
    std::vector<u8> value;  // the bytes in use (a text with its zero byte)
  };
  // The limit leaves room for the zero byte: 127 characters and the terminator fill a 128-byte
  // slot.
  auto text = [](const std::string& s, std::size_t max_chars) {
    const std::string c = cut(s, max_chars);
    std::vector<u8> v(c.begin(), c.end());
    v.push_back(0);
    return v;
  };
  auto u32v = [](u32 x) {
    std::vector<u8> v(4);
    put_le32(v.data(), x);
    return v;
  };
  std::vector<u8> params(1024, 0);
  params[0] = 1;
  // The rows stand in alphabetical order of their keys. Adding, removing or resizing one changes
  // the table offsets below and SAVE_PSF_SIZE.
  const row rows[] = {
      {"ACCOUNT_ID", PSF_FMT_RAW, 16, std::vector<u8>(16, '0')},
      {"ATTRIBUTE", PSF_FMT_U32, 4, u32v(p.attribute)},
      {"CATEGORY", PSF_FMT_TEXT, 4, text("SD", 3)},
      {"DETAIL", PSF_FMT_TEXT, 1024, text(p.detail, 1023)},
      {"PARAMS", PSF_FMT_RAW, 1024, params},
      {"PARAMS2", PSF_FMT_RAW, 12, std::vector<u8>(12, 0)},
      {"PARENTAL_LEVEL", PSF_FMT_U32, 4, u32v(0)},
      {"SAVEDATA_DIRECTORY", PSF_FMT_TEXT, 64, text(dir_name, 63)},
      {"SAVEDATA_LIST_PARAM", PSF_FMT_TEXT, 8, text(p.list_param, 7)},
      {"SUB_TITLE", PSF_FMT_TEXT, 128, text(p.subtitle, 127)},
      {"TITLE", PSF_FMT_TEXT, 128, text(p.title, 127)},
  };
  // The 20-byte header and 11 index rows of 16 bytes end at 196. The keys with their zero bytes
  // take 122 more, to 318, rounded up to 320 for the values; their slots add up to 2,416, which
  // gives 2,736.
  constexpr u32 key_table = 196, data_table = 320;
  std::vector<u8> out(SAVE_PSF_SIZE, 0);
  out[1] = 'P';
  out[2] = 'S';
  out[3] = 'F';
  put_le32(&out[4], 0x00000101);
  put_le32(&out[8], key_table);
  put_le32(&out[12], data_table);
  put_le32(&out[16], static_cast<u32>(std::size(rows)));
  u32 key_off = 0, data_off = 0;
  for (std::size_t i = 0; i < std::size(rows); i++) {
    const row& r = rows[i];
    u8* index = &out[20 + 16 * i];
    put_le16(index + 0, static_cast<u16>(key_off));
    put_le16(index + 2, r.fmt);
    put_le32(index + 4, static_cast<u32>(r.value.size()));
    put_le32(index + 8, r.max);
    put_le32(index + 12, data_off);
    const std::size_t key_len = std::strlen(r.key);
    std::memcpy(&out[key_table + key_off], r.key, key_len);  // the zero byte is already there
    std::memcpy(&out[data_table + data_off], r.value.data(), r.value.size());
    key_off += static_cast<u32>(key_len + 1);
    // Offsets advance by the slot, not by the bytes in use, so a short text leaves zeros behind it
    // and every value has a fixed place: ATTRIBUTE at 16, CATEGORY at 20, DETAIL at 24.
    data_off += r.max;
  }
  return out;
}

bool savedata_psf_write(const std::string& folder, const save_sys_param& p) {
  const std::vector<u8> bytes = savedata_psf_bytes(last_component(folder), p);
  return save_replace_write(save_join(folder, "PARAM.SFO"), true, 0, bytes.data(), bytes.size());
}

save_sys_param savedata_psf_parse(const u8* d, std::size_t size) {
  save_sys_param p;
  if (size >= 4 && d[0] == 0 && d[1] == 'P' && d[2] == 'S' && d[3] == 'F') {
    if (size < PSF_FILE_MIN) return p;
    const u64 key_table = le32(d + 8), data_table = le32(d + 12), rows = le32(d + 16);
    // The sums are 64-bit and cannot wrap. An index that does not fit the bytes given rejects the
    // whole file, whereas a bad row below is only skipped.
    if (rows > 256 || key_table >= size || data_table >= size || 20 + rows * 16 > size) return p;
    for (u64 i = 0; i < rows; i++) {
      const u8* r = d + 20 + i * 16;
      const u64 k = key_table + le16(r);
      const u16 fmt = le16(r + 2);
      const u64 len = le32(r + 4);
      const u64 v = data_table + le32(r + 12);
      // The key needs a zero byte inside the data, or strcmp would run past the end. v is compared
      // with size before the subtraction, which would otherwise wrap.
      if (k >= size || std::memchr(d + k, 0, size - k) == nullptr || v > size || len > size - v) continue;
      const char* key = reinterpret_cast<const char*>(d + k);
      const char* val = reinterpret_cast<const char*>(d + v);
      // A text without a zero byte is taken at its full stated length.
      const void* zero = std::memchr(val, 0, static_cast<std::size_t>(len));
      const std::size_t n = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - val) : static_cast<std::size_t>(len);
      const std::string t = fmt == PSF_FMT_TEXT ? std::string(val, n) : std::string();
      if (fmt == PSF_FMT_TEXT) {
        if (std::strcmp(key, "TITLE") == 0) p.title = cut(t, 127);
        else if (std::strcmp(key, "SUB_TITLE") == 0) p.subtitle = cut(t, 127);
        else if (std::strcmp(key, "DETAIL") == 0) p.detail = cut(t, 1023);
        else if (std::strcmp(key, "SAVEDATA_LIST_PARAM") == 0) p.list_param = cut(t, 7);
      } else if (fmt == PSF_FMT_U32 && len == 4 && std::strcmp(key, "ATTRIBUTE") == 0) {
        p.attribute = le32(d + v);
      }
    }
    return p;
  }
  // The text form: "KEY=value" lines.
  std::size_t at = 0;
  while (at < size) {
    const u8* nl = static_cast<const u8*>(std::memchr(d + at, '\n', size - at));
    const std::size_t end = nl ? static_cast<std::size_t>(nl - d) : size;
    std::string line(reinterpret_cast<const char*>(d + at), end - at);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // The key is matched at the start of the line with its "=", so "TITLE=" does not match a
    // "SUB_TITLE=" line.
    auto value = [&](const char* key) -> const char* {
      return fs_starts_with(line.c_str(), key) ? line.c_str() + std::strlen(key) : nullptr;
    };
    if (const char* v = value("TITLE=")) p.title = cut(v, 127);
    else if (const char* v2 = value("SUB_TITLE=")) p.subtitle = cut(v2, 127);
    else if (const char* v3 = value("DETAIL=")) p.detail = cut(v3, 1023);
    else if (const char* v4 = value("LIST_PARAM=")) p.list_param = cut(v4, 7);
    else if (const char* v5 = value("ATTRIBUTE=")) p.attribute = static_cast<u32>(std::strtoul(v5, nullptr, 10));
    // After a last line without "\n" this passes size and ends the loop.
    at = end + 1;
  }
  return p;
}

save_sys_param savedata_psf_read(const std::string& folder) {
  std::vector<u8> bytes;
  if (!read_file(save_join(folder, "PARAM.SFO"), SAVE_PSF_READ_MAX, &bytes)) return save_sys_param{};
  return savedata_psf_parse(bytes.data(), bytes.size());
}

// ---- PARAM.PFD ---------------------------------------------------------------------------------

namespace {

// The file's lines of up to 63 characters, "\r" and "\n" removed.
std::vector<std::string> pfd_lines(const std::string& folder, std::string* whole) {
  std::vector<u8> bytes;
  std::vector<std::string> lines;
  // When there is no PARAM.PFD this stays empty, and savedata_pfd_add then starts a new list.
  whole->clear();
  // Names are at most 12 characters: a PARAM.PFD of a few MiB is never a real one.
  if (!read_file(save_join(folder, "PARAM.PFD"), 4u << 20, &bytes)) return lines;
  whole->assign(bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (at < whole->size()) {
    std::size_t end = whole->find('\n', at);
    if (end == std::string::npos) end = whole->size();
    std::string line = whole->substr(at, end - at);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    lines.push_back(cut(line, 63));
    at = end + 1;
  }
  return lines;
}

}  // namespace

bool savedata_pfd_has(const std::string& folder, const char* name) {
  std::string whole;
  for (const std::string& l : pfd_lines(folder, &whole))
    if (l == name) return true;
  return false;
}

bool savedata_pfd_add(const std::string& folder, const char* name) {
  std::string whole;
  for (const std::string& l : pfd_lines(folder, &whole))
    if (l == name) return true;
  // Without this, a list ending in "A.DAT" with no line break would turn into "A.DATB.DAT" when
  // B.DAT is added.
  if (!whole.empty() && whole.back() != '\n') whole += '\n';
  whole += name;
  whole += '\n';
  return save_replace_write(save_join(folder, "PARAM.PFD"), true, 0, whole.data(), whole.size());
}
