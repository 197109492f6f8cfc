// The save or load of one save folder (savedata_run): the status callback with the
// folder's status, its PARAM.SFO written for a save, then the file loop in which the
// file callback asks for one read, write or delete at a time. Also the state every
// save-data call shares: save_root, the scratch region, the busy counter and the one
// lock that keeps two calls from sharing the scratch region.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "fs/cellfs_internal.h"
#include "fs/fs_internal.h"
#include "fs/savedata_internal.h"
#include "fs/savedata_run.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/guest_call.h"
#include "ppu/vm.h"

namespace {

// The index is the file type minus 2, so type 2 is ICON0.PNG and type 5 is SND0.AT3. list_files
// goes from name to type and file_operation from type to name, so the order matters to both.
constexpr const char* k_fixed_names[] = {"ICON0.PNG", "ICON1.PAM", "PIC1.PNG", "SND0.AT3"};  // types 2-5

// The cursor is an offset from base, not an address: the next record starts at base + cursor. It
// stays at or below size, which save_scratch_take relies on.
struct scratch_region {
  u32 base = SAVE_SCRATCH_BASE;
  u32 size = SAVE_SCRATCH_SIZE;
  u32 cursor = 0;
};
scratch_region g_scratch;
// Atomic because savedata_busy reads it without the lock. It counts rather than flags, so a call
// nested inside a callback does not clear the outer call's mark when it ends.
std::atomic<i32> g_busy{0};
std::string g_save_root;
bool g_save_root_set = false;

// Lowers the counter in its destructor, so each early return of savedata_run is covered.
struct busy_scope {
  busy_scope() { g_busy.fetch_add(1); }
  ~busy_scope() { g_busy.fetch_sub(1); }
};

// `max` leaves out the terminator, so the field behind ea must hold max + 1 bytes. Text is also
// cut at the end of the guest space with room kept for the zero: at the last guest byte only the
// terminator is written.
void put_text(u32 ea, const std::string& s, std::size_t max) {
  if (ea == 0 || static_cast<u64>(ea) + 1 > fs_guest_end()) return;
  std::size_t n = std::min(s.size(), max);
  n = static_cast<std::size_t>(std::min<u64>(n, fs_guest_end() - ea - 1));
  std::memcpy(vm_ptr(ea), s.data(), n);
  vm_ptr(ea)[n] = 0;
}

// The text limits are one below the field sizes: 128 bytes at 0 and at 128, 1024 at 256, 8 at
// 1288. take_sys_param reads the same offsets, so the two must change together.
void put_sys_param(u32 ea, const save_sys_param& p) {
  put_text(ea + 0, p.title, 127);
  put_text(ea + 128, p.subtitle, 127);
  put_text(ea + 256, p.detail, 1023);
  fs_put32(ea + 1280, p.attribute);
  put_text(ea + 1288, p.list_param, 7);
}

// The address comes from the game's set record and may point anywhere in guest memory, not just
// into the scratch region.
save_sys_param take_sys_param(u32 ea) {
  save_sys_param p;
  p.title = save_guest_text(ea + 0, 127);
  p.subtitle = save_guest_text(ea + 128, 127);
  p.detail = save_guest_text(ea + 256, 1023);
  p.attribute = fs_load_guest_u32(ea + 1280);
  p.list_param = save_guest_text(ea + 1288, 7);
  return p;
}

// Type 0 is a file that savedata_pfd_has knows, 2 to 5 are the fixed names, and 1 is anything
// else.
struct listed_file {
  u32 type;
  u64 size;
  std::string name;
};

// The folder's files (folders, PARAM.SFO, PARAM.PFD and temporary files skipped); the
// count of all of them, the first `max` listed.
u32 list_files(const std::string& folder, u32 max, std::vector<listed_file>* out) {
  fs_dir_found f;
  fs_dir_search* s = fs_dir_first(folder.c_str(), &f);
  u32 count = 0;
  // fs_dir_first already delivers a result, so the body runs before the first fs_dir_next; a
  // `continue` still advances the search.
  for (bool more = s != nullptr; more; more = fs_dir_next(s, &f)) {
    const std::string name = f.name;
    if (f.is_dir || name == "PARAM.SFO" || name == "PARAM.PFD") continue;
    if (name.size() > std::strlen(SAVE_TMP_SUFFIX) &&
        name.compare(name.size() - std::strlen(SAVE_TMP_SUFFIX), std::string::npos, SAVE_TMP_SUFFIX) == 0)
      continue;
    // Counted before the limit is tested: with five files and a limit of three, the result is 5
    // and three are listed. The status record carries both numbers.
    count++;
    if (out->size() >= max) continue;
    // Only the listed name is cut to the record's limit; the lookups below use the full name.
    listed_file item{1, 0, name.substr(0, SAVE_FILE_NAME_MAX)};
    for (u32 t = 0; t < 4; t++)
      if (name == k_fixed_names[t]) item.type = t + 2;
    // Tested for type 1 only, so a fixed name keeps its own type even when the PFD has it.
    if (item.type == 1 && savedata_pfd_has(folder, name.c_str())) item.type = 0;
    fs_host_stat st;
    if (fs_stat_path(save_join(folder, name.c_str()).c_str(), &st)) item.size = st.size;
    out->push_back(item);
  }
  fs_dir_end(s);
  return count;
}

// The callback's verdict is the first word of its first record, read as signed: 0xFFFFFFFC is -4.
// The caller must have checked that g_guest_caller is set.
i32 call_back(u32 func, u32 a, u32 b, u32 c) {
  g_guest_caller(func, a, b, c, 0, 0, 0, 0, 0);
  return static_cast<i32>(fs_load_guest_u32(a));
}

// One file operation of the file loop: the bytes moved, or a negative code.
i32 file_operation(const std::string& folder, u32 set) {
  const u32 op = fs_load_guest_u32(set + 0);
  const u32 type = fs_load_guest_u32(set + 8);
  const u32 name_ea = fs_load_guest_u32(set + 28);
  const u32 offset = fs_load_guest_u32(set + 32);
  const u32 size = fs_load_guest_u32(set + 36);
  const u32 buf_size = fs_load_guest_u32(set + 40);
  const u32 buf = fs_load_guest_u32(set + 44);
  if (type > 5) return static_cast<i32>(SAVEDATA_ERROR_PARAM);
  std::string name;
  // For a fixed type the name comes from the table and the record's name pointer is ignored.
  if (type >= 2) name = k_fixed_names[type - 2];
  else if (name_ea == 0) return static_cast<i32>(SAVEDATA_ERROR_PARAM);
  else name = save_guest_text(name_ea, SAVE_FILE_NAME_MAX + 1);
  // A delete (op 2) moves no data, so it alone may come without a buffer.
  if (!save_file_name_ok(name) || (op != 2 && buf == 0)) return static_cast<i32>(SAVEDATA_ERROR_PARAM);
  const std::string path = save_join(folder, name.c_str());
  // The transfer ends at the end of the guest space (its pages committed first).
  const u32 asked = std::min(size, buf_size);
  const u64 want = buf != 0 ? fs_prepare_buffer(buf, asked) : 0;
  switch (op) {
    case 0: {
      std::FILE* f = fs_stream_open_read(path.c_str());
      if (f == nullptr) {
        std::printf("[cellSaveData] file read: cannot open '%s'\n", path.c_str());
        return static_cast<i32>(SAVEDATA_ERROR_ACCESS);
      }
      bool ok = offset == 0 || fs_stream_seek(f, offset, 0);
      // Reaching the end of the file is no error: asking for 1000 bytes at offset 900 of a
      // 1000-byte file returns 100, which the next callback sees as the bytes moved.
      const std::size_t got = ok && want ? std::fread(vm_ptr(buf), 1, static_cast<std::size_t>(want), f) : 0;
      // The error flag must be read before fclose, after which the stream no longer exists.
      if (std::ferror(f)) ok = false;
      if (std::fclose(f) != 0) ok = false;
      return ok ? static_cast<i32>(got) : static_cast<i32>(SAVEDATA_ERROR_ACCESS);
    }
    // Op 3 differs from op 1 only in that it does not truncate, even at offset 0.
    case 1:
    case 3: {
      // The folder may not exist yet: savedata_run creates it earlier only when the status
      // callback supplied parameters.
      host_mkdirs(folder.c_str());
      // A write at offset 0 replaces the file; otherwise the old contents stay around it.
      // A buffer that runs past the guest space would be a short write: nothing is written.
      const bool truncate = op == 1 && offset == 0;
      if (want < asked || !save_replace_write(path, truncate, offset, want ? vm_ptr(buf) : nullptr, want)) {
        std::printf("[cellSaveData] file write: cannot open '%s'\n", path.c_str());
        return static_cast<i32>(SAVEDATA_ERROR_ACCESS);
      }
      // Reached only after a successful write, so a failed one leaves no PFD entry behind.
      if (type == 0) savedata_pfd_add(folder, name.c_str());
      return static_cast<i32>(want);
    }
    case 2:
      fs_unlink_path(path.c_str());
      return 0;
    default:
      return 0;
  }
}

u32 failure_of(i32 result) { return result == -4 ? SAVEDATA_ERROR_NODATA : SAVEDATA_ERROR_CBRESULT; }

}  // namespace

std::recursive_mutex g_savedata_lock;

// Built on first use and kept until savedata_reset. With PS3_GAMEDATA_ROOT=/x and a slash as
// separator it is /x/dev_hdd0/home/00000001/savedata, without a trailing separator.
const std::string& save_root() {
  if (!g_save_root_set) {
    const char* root = host_env_get("PS3_GAMEDATA_ROOT");
    const std::string base = root && root[0] ? std::string(root) : std::string(".") + HOST_PATH_SEP + "gamedata";
    g_save_root = base + HOST_PATH_SEP + "dev_hdd0" + HOST_PATH_SEP + "home" + HOST_PATH_SEP + "00000001" +
                  HOST_PATH_SEP + "savedata";
    g_save_root_set = true;
  }
  return g_save_root;
}

i32 savedata_busy() { return g_busy.load(); }

// Addresses handed out earlier will be given out again and zeroed, so anything still needed from
// them must be read first.
void save_scratch_restart() { g_scratch.cursor = 0; }

u32 save_scratch_take(u32 size) {
  // Compared by subtraction because the cursor never passes the size, while cursor + size could
  // wrap in 32 bits.
  if (size > g_scratch.size - g_scratch.cursor) return 0;
  const u32 ea = g_scratch.base + g_scratch.cursor;
  g_scratch.cursor += size;
  if (size != 0 && vm_base != nullptr) {
    // The pages must be committed before memset touches them. The zeroing means a field the
    // callback leaves alone reads as 0.
    host_vm_commit(vm_ptr(ea), size);
    std::memset(vm_ptr(ea), 0, size);
  }
  return ea;
}

// Accepts a 16-byte aligned region no smaller than the default that ends below the guest limit;
// the sum is 64-bit so it cannot wrap. A refused region leaves the current one in place.
u32 cellSaveData_set_scratch_region(u32 base, u32 size) {
  std::lock_guard<std::recursive_mutex> hold(g_savedata_lock);
  if (base == 0 || base % 16 != 0 || size < SAVE_SCRATCH_SIZE || static_cast<u64>(base) + size >= VM_GUEST_SPACE)
    return SAVEDATA_ERROR_PARAM;
  g_scratch = {base, size, 0};
  return 0;
}

void savedata_reset() {
  std::lock_guard<std::recursive_mutex> hold(g_savedata_lock);
  g_scratch = scratch_region{};
  // The old string stays, but the next save_root call reads the environment again.
  g_save_root_set = false;
  save_stack_arg_reset();
}

u32 savedata_run(bool save, const std::string& name, u32 set_buf, u32 func_stat, u32 func_file, u32 userdata) {
  busy_scope busy;
  const std::string folder = save_folder_path(name);
  // A folder without PARAM.SFO counts as new: its files are not listed and its times are given as
  // 0.
  const bool exists = host_is_dir(folder.c_str()) && host_is_file(save_join(folder, "PARAM.SFO").c_str());
  std::printf("[cellSaveData] %s dir='%s' (new=%d)\n", save ? "SAVE" : "LOAD", folder.c_str(), exists ? 0 : 1);
  const u32 max_files = fs_load_guest_u32(set_buf + 4);
  if (max_files > SAVE_FILELIST_MAX) return SAVEDATA_ERROR_PARAM;
  std::vector<listed_file> files;
  u32 file_count = 0;
  if (max_files != 0 && exists) file_count = list_files(folder, max_files, &files);
  fs_host_stat times{};
  save_sys_param param;
  if (exists) {
    fs_stat_path(folder.c_str(), &times);
    param = savedata_psf_read(folder);
  }
  save_scratch_restart();
  const u32 result = save_scratch_take(SAVE_CB_RESULT);
  // Each take depends on the one before, so testing set == 0 covers all three records.
  const u32 get = result ? save_scratch_take(SAVE_STAT_GET) : 0;
  const u32 set = get ? save_scratch_take(SAVE_STAT_SET) : 0;
  if (set == 0) std::printf("[cellSaveData] scratch alloc failed\n");
  // Rounded up to a multiple of 16, as 100 would become 112, which keeps the cursor's alignment.
  const u32 array_size = (static_cast<u32>(files.size()) * SAVE_FILE_ITEM + 15) & ~15u;
  const u32 array = set && !files.empty() ? save_scratch_take(array_size) : 0;
  if (g_guest_caller == nullptr || set == 0 || (!files.empty() && array == 0)) {
    std::printf("[cellSaveData] stat callback returned error %d\n", -2);
    return SAVEDATA_ERROR_CBRESULT;
  }
  // The userdata word travels in the result record at offset 16 and is read back after each
  // callback, so a callback can replace it for the next one.
  fs_put32(result + 16, userdata);
  fs_put32(get + 0, SAVE_FREE_KB);
  fs_put32(get + 4, exists ? 0 : 1);
  fs_put64(get + 8, exists ? times.atime : 0);
  fs_put64(get + 16, exists ? times.mtime : 0);
  fs_put64(get + 24, exists ? times.ctime : 0);
  put_text(get + 32, name, SAVE_DIR_NAME_MAX);
  put_sys_param(get + 64, param);
  fs_put32(get + 1628, file_count);
  fs_put32(get + 1632, static_cast<u32>(files.size()));
  fs_put32(get + 1636, array);
  for (std::size_t i = 0; i < files.size(); i++) {
    const u32 item = array + static_cast<u32>(i) * SAVE_FILE_ITEM;
    fs_put32(item + 0, files[i].type);
    fs_put64(item + 8, files[i].size);
    put_text(item + 40, files[i].name, SAVE_FILE_NAME_MAX);
  }
  std::printf("[cellSaveData] dispatching funcStat OPD=0x%08X (cb=0x%X get=0x%X set=0x%X, isNew=%d, userdata=0x%08X)\n",
              func_stat, result, get, set, exists ? 0 : 1, userdata);
  const i32 stat = call_back(func_stat, result, get, set);
  std::printf("[cellSaveData] funcStat returned cbResult.result=%d\n", stat);
  if (stat < 0) {
    std::printf("[cellSaveData] stat callback returned error %d\n", stat);
    return failure_of(stat);
  }
  // Must be read before the file loop restarts the scratch region, which zeroes this record.
  userdata = fs_load_guest_u32(result + 16);
  const u32 sys_param = fs_load_guest_u32(set + 0);
  // A set record left untouched holds 0 here, and PARAM.SFO then stays as it is.
  if (save && sys_param != 0) {
    host_mkdirs(folder.c_str());
    if (!savedata_psf_write(folder, take_sys_param(sys_param)))
      std::printf("[cellSaveData] PARAM.SFO of '%s' not written\n", folder.c_str());
  }
  // Zero goes on to the file loop; a positive result skips it and still ends as success.
  i32 final_result = stat;
  if (stat == 0 && func_file != 0) {
    u32 moved = 0;
    for (;;) {
      // Each turn reuses the same addresses with zeroed records, so no field of the previous
      // request leaks into the next.
      save_scratch_restart();
      const u32 fres = save_scratch_take(SAVE_CB_RESULT);
      const u32 fget = fres ? save_scratch_take(SAVE_FILE_GET) : 0;
      const u32 fset = fget ? save_scratch_take(SAVE_FILE_SET) : 0;
      if (fset == 0 || g_guest_caller == nullptr) return SAVEDATA_ERROR_CBRESULT;
      fs_put32(fres + 16, userdata);
      fs_put32(fget + 0, moved);
      const i32 r = call_back(func_file, fres, fget, fset);
      userdata = fs_load_guest_u32(fres + 16);
      // Any nonzero result ends the loop before its request is carried out: positive is a normal
      // end, negative becomes a library code below.
      if (r != 0) {
        final_result = r;
        break;
      }
      const i32 outcome = file_operation(folder, fset);
      std::printf("[cellSaveData] file op=%u type=%u name='%s' off=%u size=%u buf=%u -> %d\n",
                  fs_load_guest_u32(fset + 0), fs_load_guest_u32(fset + 8),
                  save_guest_text(fs_load_guest_u32(fset + 28), SAVE_FILE_NAME_MAX + 1).c_str(),
                  fs_load_guest_u32(fset + 32), fs_load_guest_u32(fset + 36), fs_load_guest_u32(fset + 44), outcome);
      // Already a library code, so it is returned as it is and not mapped by failure_of.
      if (outcome < 0) return static_cast<u32>(outcome);
      moved = static_cast<u32>(outcome);
    }
  }
  if (final_result < 0) return failure_of(final_result);
  std::printf("[cellSaveData] %s complete for '%s'\n", save ? "save" : "load", name.c_str());
  return 0;
}
