// The three ways a game chooses its save: the list protocol (its list callback picks
// from the folders found), the fixed protocol (its fixed callback names the folder)
// and the auto protocol (the game names it in the call), each with its firmware
// forms, the context forms whose last argument lies on the guest stack, and their
// registration. Every protocol applies one rule to the folder name before it becomes
// a host path: 1-31 characters, no separator, neither "." nor "..".
#include <algorithm>
#include <cstring>

#include "fs/cellfs_internal.h"
#include "fs/fs_internal.h"
#include "fs/savedata_internal.h"
#include "guest_endian.h"
#include "fs/savedata_run.h"
#include "hle/hle.h"
#include "host/host.h"
#include "ppu/env_switch.h"
#include "ppu/guest_call.h"
#include "ppu/vm.h"

namespace {

// Reduces each save or load call to one folder name and passes it to savedata_run, which receives
// the status and file callbacks. The list and fixed protocols first build records in the scratch
// region, run the game's callback through g_guest_caller and read its choice back from the same
// records; the auto protocol goes straight from the name to the run. The save and load entry
// points hold g_savedata_lock throughout, callbacks included, because the scratch region is
// shared; the mutex is recursive, so the same thread may enter again. Context handlers take their
// arguments from registers and the guest stack and answer in r3, and forward lets main-registry
// calls use them.
struct save_dir {
  std::string name;
  std::string list_param;
};

// ---- Stack arguments -------------------------------------------------------------------
struct stack_arg_switches {
  // Bytes from the caller's stack pointer to its first stack argument.
  u32 offset;  // PS3_SAVEDATA_ARG9_OFF
};
env_switch_table<stack_arg_switches> g_stack_arg;
// Set by the first stack-argument read, so the diagnostic window is printed once until
// save_stack_arg_reset.
std::atomic<bool> g_stack_window_shown{false};

u64 guest_u64(u64 ea) {
  // The address is 64-bit, so a stack pointer near 4 GiB plus an offset fails this test instead of
  // wrapping to low memory. An unreadable slot yields 0.
  if (ea + 8 > fs_guest_end() || vm_base == nullptr) return 0;
  return be_load64(vm_ptr(static_cast<u32>(ea)));
}

// ---- Folder listing ----------------------------------------------------------------------
u32 savedata_list_dirs(const std::string& prefix, u32 max, std::vector<save_dir>* out) {
  // Creating the root first lets a game with no saves yet get an empty list.
  host_mkdirs(save_root().c_str());
  fs_dir_found f;
  fs_dir_search* s = fs_dir_first(save_root().c_str(), &f);
  u32 count = 0;
  for (bool more = s != nullptr; more; more = fs_dir_next(s, &f)) {
    const std::string name = f.name;
    // The leading-dot test also drops the "." and ".." entries.
    if (!f.is_dir || name.empty() || name[0] == '.') continue;
    if (!prefix.empty() && name.compare(0, prefix.size(), prefix) != 0) continue;
    // Every match is counted, but only the first max are kept and have their PARAM.SFO read: five
    // matches with max 3 return 5 and leave three in out. An empty prefix matches every folder.
    count++;
    if (out->size() < max)
      out->push_back({name.substr(0, SAVE_DIR_NAME_MAX), savedata_psf_read(save_folder_path(name)).list_param});
  }
  fs_dir_end(s);
  return count;
}

// Each 48-byte item holds the folder name at 0 and the list parameter at 32. Names were cut to 31
// characters and the parameter is copied up to 7, so the cleared record always leaves a zero byte
// after both.
void put_dir_items(u32 ea, const std::vector<save_dir>& dirs, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    const u32 item = ea + static_cast<u32>(i) * SAVE_DIR_ITEM;
    // Items that would cross the end of guest memory are left out.
    if (static_cast<u64>(item) + SAVE_DIR_ITEM > fs_guest_end()) break;
    host_vm_commit(vm_ptr(item), SAVE_DIR_ITEM);
    std::memset(vm_ptr(item), 0, SAVE_DIR_ITEM);
    std::memcpy(vm_ptr(item), dirs[i].name.c_str(), dirs[i].name.size());
    std::memcpy(vm_ptr(item + 32), dirs[i].list_param.c_str(), std::min<std::size_t>(dirs[i].list_param.size(), 7));
  }
}

u32 refuse_name(const char* protocol, const std::string& name) {
  std::printf("[cellSaveData] %s: unusable folder name '%s' (rc=0x%08X)\n", protocol, name.c_str(),
              SAVEDATA_ERROR_PARAM);
  return SAVEDATA_ERROR_PARAM;
}

// ---- List protocol ---------------------------------------------------------------------------
u32 savedata_list(bool save, u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file,
                  u32 userdata) {
  std::printf("[cellSaveData] %s(version=%u)\n", save ? "ListSave2" : "ListLoad2", version);
  if (set_list == 0 || set_buf == 0 || func_list == 0 || func_stat == 0) return SAVEDATA_ERROR_PARAM;
  const u32 max_dirs = fs_load_guest_u32(set_buf + 0);
  // Here 0 means the full 2,048 and a larger limit is lowered to it; savedata_fixed instead lists
  // nothing for 0 and refuses a larger limit.
  const u32 max = max_dirs == 0 ? SAVE_DIRLIST_MAX : std::min(max_dirs, SAVE_DIRLIST_MAX);
  std::vector<save_dir> dirs;
  const u32 found = savedata_list_dirs(save_guest_text(fs_load_guest_u32(set_list + 8), 63), max, &dirs);
  // savedata_call_funclist
  if (g_guest_caller == nullptr) return SAVEDATA_ERROR_CBRESULT;
  save_scratch_restart();
  const u32 result = save_scratch_take(SAVE_CB_RESULT);
  // A failed take gives 0 and skips the takes after it, so testing set alone covers all three
  // records.
  const u32 get = result ? save_scratch_take(SAVE_STAT_GET) : 0;
  const u32 set = get ? save_scratch_take(SAVE_LIST_SET) : 0;
  if (set == 0) return SAVEDATA_ERROR_CBRESULT;
  const u32 buf = fs_load_guest_u32(set_buf + 36);
  const u32 buf_items = fs_load_guest_u32(set_buf + 32) / SAVE_DIR_ITEM;
  // The game's own buffer limits the listing: 100 bytes hold two 48-byte items, whatever the limit
  // in set_buf. Without a buffer nothing is listed.
  const std::size_t listed = buf == 0 ? 0 : std::min<std::size_t>({dirs.size(), max, buf_items});
  put_dir_items(buf, dirs, listed);
  // The callback gets both the matches, capped at max, and the items really written: five matches,
  // max 3 and room for two give 3 and 2.
  fs_put32(get + 0, std::min(found, max));
  fs_put32(get + 4, static_cast<u32>(listed));
  fs_put32(get + 8, listed ? buf : 0);
  fs_put32(result + 16, userdata);
  std::printf("[cellSaveData] dispatching %s OPD=0x%08X (dirNum=%u listed=%u)%c", "funcList", func_list, found,
              static_cast<u32>(listed), '\n');
  g_guest_caller(func_list, result, get, set, 0, 0, 0, 0, 0);
  // Read as signed, because a negative value is the callback's error; any other value goes on to
  // the choice of a folder.
  const i32 r = static_cast<i32>(fs_load_guest_u32(result));
  // The callback may replace the user data, and the later callbacks must get its value.
  userdata = fs_load_guest_u32(result + 16);
  // The folder the list set names.
  const u32 focus = fs_load_guest_u32(set + 4);
  const u32 fixed_count = fs_load_guest_u32(set + 8);
  const u32 fixed_list = fs_load_guest_u32(set + 12);
  const u32 new_data = fs_load_guest_u32(set + 16);
  const u32 new_name = new_data ? fs_load_guest_u32(new_data + 4) : 0;
  const bool fixed = fixed_count != 0 && fixed_list != 0;
  u32 chosen = 0;
  // A usable fixed list wins over the new-data name, and that name wins over the focus entry used
  // below. The text at the start of the fixed list is taken, so only its first name counts.
  if (new_name != 0) chosen = save && fixed_count == 0 ? new_name : fixed ? fixed_list : new_name;
  else chosen = fixed ? fixed_list : focus;
  // Reading more than the 31 characters allowed lets a longer name be refused below instead of
  // being cut into another folder's name.
  std::string name = save_guest_text(chosen, 63);
  std::printf("[cellSaveData] %s returned cbResult.result=%d fixed=%u newData=%s -> '%s'%c", "funcList", r,
              fixed_count, new_name ? "yes" : "no", name.c_str(), '\n');
  if (r < 0) return SAVEDATA_ERROR_CBRESULT;
  // When the callback named nothing, the first folder listed is used, in the order the host
  // returned them. With none listed there is no save to run.
  if (name.empty() && found > 0 && !dirs.empty()) name = dirs[0].name;
  if (name.empty()) return SAVEDATA_ERROR_NODATA;
  if (!save_dir_name_ok(name)) return refuse_name("savedata_list", name);
  return savedata_run(save, name, set_buf, func_stat, func_file, userdata);
}

// ---- Fixed protocol --------------------------------------------------------------------------
u32 fixed_error(const char* reason, u32 rc) {
  std::printf("[cellSaveData] %s: %s (rc=0x%08X)\n", "savedata_fixed", reason, rc);
  return rc;
}

// The text is only for the log; savedata_fixed returns SAVEDATA_ERROR_CBRESULT for each of these
// results.
const char* fixed_reason(i32 r) {
  switch (r) {
    case -1: return "funcFixed: ERR_NOSPACE";
    case -2: return "funcFixed: ERR_FAILURE";
    case -3: return "funcFixed: ERR_BROKEN";
    case -4: return "funcFixed: ERR_NODATA -- it found nothing it wanted in our dirList";
    case -5: return "funcFixed: ERR_INVALID";
    default: return "funcFixed returned an unknown cbresult";
  }
}

u32 savedata_fixed(bool save, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file, u32 userdata) {
  if (set_list == 0 || set_buf == 0 || func_fixed == 0)
    return fixed_error("setList/setBuf/funcFixed is NULL", SAVEDATA_ERROR_PARAM);
  if (g_guest_caller == nullptr) return fixed_error("no guest caller installed", SAVEDATA_ERROR_INTERNAL);
  const u32 max = fs_load_guest_u32(set_buf + 0);
  if (max > SAVE_DIRLIST_MAX) return fixed_error("dirListMax over CELL_SAVEDATA_DIRLIST_MAX", SAVEDATA_ERROR_PARAM);
  const std::string prefix = save_guest_text(fs_load_guest_u32(set_list + 8), 63);
  std::vector<save_dir> dirs;
  const u32 found = savedata_list_dirs(prefix, max, &dirs);
  save_scratch_restart();
  const u32 result = save_scratch_take(SAVE_CB_RESULT);
  const u32 get = result ? save_scratch_take(SAVE_FIXED_GET) : 0;
  const u32 set = get ? save_scratch_take(SAVE_FIXED_SET) : 0;
  // With the largest listing this takes 2,048 times 48, or 98,304 bytes, which still fits the
  // smallest scratch region of 131,072 bytes. An empty listing takes nothing and leaves the
  // address 0.
  const u32 items = set && !dirs.empty() ? save_scratch_take(static_cast<u32>(dirs.size()) * SAVE_DIR_ITEM) : 0;
  if (set == 0 || (!dirs.empty() && items == 0)) return fixed_error("scratch region too small", SAVEDATA_ERROR_INTERNAL);
  put_dir_items(items, dirs, dirs.size());
  // The match count is given uncapped, unlike in savedata_list, so it can exceed the number of
  // items that follow.
  fs_put32(get + 0, found);
  fs_put32(get + 4, static_cast<u32>(dirs.size()));
  fs_put32(get + 8, items);
  fs_put32(result + 16, userdata);
  g_guest_caller(func_fixed, result, get, set, 0, 0, 0, 0, 0);
  const i32 r = static_cast<i32>(fs_load_guest_u32(result));
  // Only 0 goes on to the save itself. func_stat is tested in here, so a callback that ends the
  // call with 1 or 2 does not need one.
  if (r == 0) {
    if (func_stat == 0) return fixed_error("funcStat is NULL", SAVEDATA_ERROR_PARAM);
    const u32 name_ea = fs_load_guest_u32(set + 0);
    // The set record must name a folder, and its option must be 0 or 1.
    if (name_ea == 0 || fs_load_guest_u32(set + 8) >= 2)
      return fixed_error("funcFixed set no dirName, or an out-of-range option", SAVEDATA_ERROR_PARAM);
    // One character beyond the limit is read so that a 32-character name fails the check instead
    // of passing as its first 31.
    const std::string name = save_guest_text(name_ea, SAVE_DIR_NAME_MAX + 1);
    if (!save_dir_name_ok(name)) return fixed_error("funcFixed set an unusable dirName", SAVEDATA_ERROR_PARAM);
    std::printf("[cellSaveData] %s: proceeding with dir='%s' (%u listed)\n", "savedata_fixed", name.c_str(),
                static_cast<u32>(dirs.size()));
    return savedata_run(save, name, set_buf, func_stat, func_file, fs_load_guest_u32(result + 16));
  }
  // These results end the call without an error, and no folder is touched.
  if (r == 1 || r == 2) return 0;
  std::printf("[cellSaveData] savedata_fixed: cbresult=%d listed=%u/%u prefix='%s' root='%s'\n", r,
              static_cast<u32>(dirs.size()), found, prefix.c_str(), save_root().c_str());
  std::printf("[cellSaveData] %s\n", fixed_reason(r));
  return SAVEDATA_ERROR_CBRESULT;
}

// ---- Auto protocol -----------------------------------------------------------------------------
u32 savedata_auto(bool save, u32 dir_name, u32 set_buf, u32 func_stat, u32 func_file, u32 userdata) {
  if (set_buf == 0 || func_stat == 0 || dir_name == 0) return SAVEDATA_ERROR_PARAM;
  const std::string name = save_guest_text(dir_name, SAVE_DIR_NAME_MAX + 1);
  if (!save_dir_name_ok(name)) return refuse_name("savedata_auto", name);
  const u32 rc = savedata_run(save, name, set_buf, func_stat, func_file, userdata);
  // A load that finds no save reports success here, while a save keeps every code. The list and
  // fixed protocols return SAVEDATA_ERROR_NODATA as it is.
  return !save && rc == SAVEDATA_ERROR_NODATA ? 0 : rc;
}

void auto_log(const char* form, u32 version, u32 dir_name) {
  std::printf("[cellSaveData] %s(version=%u, dir='%s')\n", form, version,
              save_guest_text(dir_name, SAVE_DIR_NAME_MAX + 1).c_str());
}

using lock = std::lock_guard<std::recursive_mutex>;

// Guest addresses and arguments are 32-bit, so the upper half of the register is dropped.
u32 r(const ppu_context* ctx, int n) { return static_cast<u32>(ctx->gpr[n]); }

// The context forms of the fixed protocol (ListAutoLoad and the two UserListAuto).
void fixed_ctx(ppu_context* ctx, bool save, u32 version, u32 err_dialog, u32 set_list, u32 set_buf, u32 func_fixed,
               u32 func_stat, u32 func_file, u32 userdata) {
  lock hold(g_savedata_lock);
  std::printf("[cellSaveData] ListAuto%s(version=%u)\n", save ? "Save" : "Load", version);
  // The dialog option must be 0 to 2; anything else is refused before any record is built or
  // callback run.
  ctx->gpr[3] = err_dialog > 2 ? SAVEDATA_ERROR_PARAM
                               : savedata_fixed(save, set_list, set_buf, func_fixed, func_stat, func_file, userdata);
}

void user_auto_ctx(ppu_context* ctx, bool save) {
  lock hold(g_savedata_lock);
  const u32 userdata = static_cast<u32>(savedata_read_stack_arg(ctx, 0));
  std::printf("[cellSaveData] UserAuto%s(user=%u, userdata=0x%08X)\n", save ? "Save" : "Load", r(ctx, 4), userdata);
  auto_log(save ? "AutoSave" : "AutoLoad", r(ctx, 3), r(ctx, 5));
  // r3 to r10 are version, user, folder name, dialog option, set_buf, the two callbacks and
  // container, which leaves the user data as the first stack argument. The dialog option in r6 is
  // not looked at.
  ctx->gpr[3] = savedata_auto(save, r(ctx, 5), r(ctx, 7), r(ctx, 8), r(ctx, 9), userdata);
}

void user_list_auto_ctx(ppu_context* ctx, bool save) {
  // The file callback already sits in r10, so one argument comes before the user data on the
  // stack; slot 1 lies at SP+120 with the default offset.
  const u32 userdata = static_cast<u32>(savedata_read_stack_arg(ctx, 1));
  std::printf("[cellSaveData] UserListAuto%s(user=%u, userdata=0x%08X)\n", save ? "Save" : "Load", r(ctx, 4),
              userdata);
  fixed_ctx(ctx, save, r(ctx, 3), r(ctx, 5), r(ctx, 6), r(ctx, 7), r(ctx, 8), r(ctx, 9), r(ctx, 10), userdata);
}

// A main-registry call of a context handler: the calling thread's context (its stack
// holds the last argument) with r3..r10 from the arguments.
u64 forward(hle_ctx_fn handler, u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  ppu_context c{};
  // The handler works on a copy, so its writes to r3 and the argument registers do not disturb the
  // thread's live context. The copied r1 is what lets it find the stack arguments.
  if (const ppu_context* cur = host_thread()->current_ctx) c = *cur;
  const u64 args[8] = {r3, r4, r5, r6, r7, r8, r9, r10};
  // gpr[3] to gpr[10] are adjacent, so one copy of 64 bytes fills all eight.
  std::memcpy(&c.gpr[3], args, sizeof args);
  handler(&c);
  return c.gpr[3];
}

}  // namespace

// Slots are 8 bytes apart: with the default offset, index 0 reads SP+112 and index 1 reads SP+120.
u64 savedata_read_stack_arg(const ppu_context* ctx, u32 index) {
  // The default 112 is the 48-byte linkage area plus the eight 8-byte save slots of r3 to r10 in
  // the 64-bit PowerPC calling convention. The value is kept until save_stack_arg_reset.
  const stack_arg_switches& sw =
      g_stack_arg.get([] { return stack_arg_switches{env_u32("PS3_SAVEDATA_ARG9_OFF", 112, 0)}; });
  const u64 sp = static_cast<u32>(ctx->gpr[1]);
  // The exchange lets one thread alone print the twelve slots from SP+48 to SP+136, which show
  // whether the offset in use points at the user data.
  if (!g_stack_window_shown.exchange(true)) {
    std::printf("[cellSaveData] caller SP=0x%08X param-save-area window:\n", static_cast<u32>(sp));
    for (u32 off = 48; off <= 136; off += 8)
      std::printf("    SP+%3u = 0x%016llX%s\n", off, static_cast<unsigned long long>(guest_u64(sp + off)),
                  off == sw.offset ? "   <- taking as arg9 (userdata)" : "");
  }
  return guest_u64(sp + sw.offset + 8ull * index);
}

// Both are cleared together, so the next read takes the environment again and prints a window
// marked with the new offset.
void save_stack_arg_reset() {
  g_stack_arg.reset();
  g_stack_window_shown.store(false);
}

// The container argument is accepted and ignored, as in the other firmware forms here.
u32 cellSaveDataListSave2(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file, u32,
                          u32 userdata) {
  lock hold(g_savedata_lock);
  return savedata_list(true, version, set_list, set_buf, func_list, func_stat, func_file, userdata);
}
u32 cellSaveDataListLoad2(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file, u32,
                          u32 userdata) {
  lock hold(g_savedata_lock);
  return savedata_list(false, version, set_list, set_buf, func_list, func_stat, func_file, userdata);
}
// This form has no user data, so the callbacks get 0. The lock is taken in the call it forwards
// to.
u32 cellSaveDataListSave(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file) {
  return cellSaveDataListSave2(version, set_list, set_buf, func_list, func_stat, func_file, 0, 0);
}
u32 cellSaveDataListLoad(u32 version, u32 set_list, u32 set_buf, u32 func_list, u32 func_stat, u32 func_file) {
  return cellSaveDataListLoad2(version, set_list, set_buf, func_list, func_stat, func_file, 0, 0);
}

u32 cellSaveDataFixedSave2(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file, u32,
                           u32 userdata) {
  lock hold(g_savedata_lock);
  std::printf("[cellSaveData] FixedSave2(version=%u)\n", version);
  return savedata_fixed(true, set_list, set_buf, func_fixed, func_stat, func_file, userdata);
}
u32 cellSaveDataFixedLoad2(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file, u32,
                           u32 userdata) {
  lock hold(g_savedata_lock);
  std::printf("[cellSaveData] FixedLoad2(version=%u)\n", version);
  return savedata_fixed(false, set_list, set_buf, func_fixed, func_stat, func_file, userdata);
}
u32 cellSaveDataFixedSave(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file) {
  return cellSaveDataFixedSave2(version, set_list, set_buf, func_fixed, func_stat, func_file, 0, 0);
}
u32 cellSaveDataFixedLoad(u32 version, u32 set_list, u32 set_buf, u32 func_fixed, u32 func_stat, u32 func_file) {
  return cellSaveDataFixedLoad2(version, set_list, set_buf, func_fixed, func_stat, func_file, 0, 0);
}

u32 cellSaveDataAutoSave2(u32 version, u32 dir_name, u32, u32 set_buf, u32 func_stat, u32 func_file, u32,
                          u32 userdata) {
  lock hold(g_savedata_lock);
  auto_log("AutoSave2", version, dir_name);
  auto_log("AutoSave", version, dir_name);
  return savedata_auto(true, dir_name, set_buf, func_stat, func_file, userdata);
}
u32 cellSaveDataAutoSave(u32 version, u32 dir_name, u32, u32 set_buf, u32 func_stat, u32 func_file, u32,
                         u32 userdata) {
  lock hold(g_savedata_lock);
  auto_log("AutoSave", version, dir_name);
  return savedata_auto(true, dir_name, set_buf, func_stat, func_file, userdata);
}
// The dialog option is ignored here, unlike in the list-auto context forms, which refuse a value
// above 2.
u32 cellSaveDataAutoLoad2(u32 version, u32 dir_name, u32, u32 set_buf, u32 func_stat, u32 func_file, u32,
                          u32 userdata) {
  lock hold(g_savedata_lock);
  auto_log("AutoLoad2", version, dir_name);
  return savedata_auto(false, dir_name, set_buf, func_stat, func_file, userdata);
}
u32 cellSaveDataAutoLoad(u32 version, u32 dir_name, u32, u32 set_buf, u32 func_stat, u32 func_file, u32,
                         u32 userdata) {
  lock hold(g_savedata_lock);
  auto_log("AutoLoad", version, dir_name);
  return savedata_auto(false, dir_name, set_buf, func_stat, func_file, userdata);
}

u32 cellSaveDataDelete2(u32 container) {
  std::printf("[cellSaveData] Delete2(container=%u)\n", container);
  return 0;
}
u32 cellSaveDataDelete(u32 dir_name, u32 container) {
  std::printf("[cellSaveData] Delete(dir='%s', container=%u)\n", save_guest_text(dir_name, 63).c_str(), container);
  return 0;
}

void cellSaveDataListAutoLoad_ctx(ppu_context* ctx) {
  // With no user argument the file callback is in r9 and r10 is not read, so the user data is the
  // first stack argument, not the second as in the UserListAuto forms.
  const u32 userdata = static_cast<u32>(savedata_read_stack_arg(ctx, 0));
  fixed_ctx(ctx, false, r(ctx, 3), r(ctx, 4), r(ctx, 5), r(ctx, 6), r(ctx, 7), r(ctx, 8), r(ctx, 9), userdata);
}
void cellSaveDataUserAutoLoad_ctx(ppu_context* ctx) { user_auto_ctx(ctx, false); }
void cellSaveDataUserAutoSave_ctx(ppu_context* ctx) { user_auto_ctx(ctx, true); }
void cellSaveDataUserListAutoLoad_ctx(ppu_context* ctx) { user_list_auto_ctx(ctx, false); }
void cellSaveDataUserListAutoSave_ctx(ppu_context* ctx) { user_list_auto_ctx(ctx, true); }

void cellSaveData_register_ctx_handlers() {
  struct ctx_row {
    const char* name;
    hle_ctx_fn fn;
  };
  // Each handler is registered under the NID computed from its name. ListAutoLoad is not among
  // these rows; its main-registry form reaches the handler through forward.
  static const ctx_row rows[] = {
      {"cellSaveDataUserAutoLoad", cellSaveDataUserAutoLoad_ctx},
      {"cellSaveDataUserAutoSave", cellSaveDataUserAutoSave_ctx},
      {"cellSaveDataUserListAutoLoad", cellSaveDataUserListAutoLoad_ctx},
      {"cellSaveDataUserListAutoSave", cellSaveDataUserListAutoSave_ctx},
  };
  for (const ctx_row& row : rows) ppu_hle_register_ctx(ppu_hle_nid_from_name(row.name), row.name, row.fn);
}

// Registry rows pass eight 64-bit values; only the low halves of the first two are used.
u64 cellSaveData_set_scratch_region_row(u64 base, u64 size, u64, u64, u64, u64, u64, u64) {
  return cellSaveData_set_scratch_region(static_cast<u32>(base), static_cast<u32>(size));
}
u64 cellSaveData_register_ctx_handlers_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  cellSaveData_register_ctx_handlers();
  return 0;
}
u64 cellSaveDataListAutoLoad_main(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  return forward(cellSaveDataListAutoLoad_ctx, r3, r4, r5, r6, r7, r8, r9, r10);
}
u64 cellSaveDataUserAutoSave_main(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  return forward(cellSaveDataUserAutoSave_ctx, r3, r4, r5, r6, r7, r8, r9, r10);
}
u64 cellSaveDataUserAutoLoad_main(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  std::printf("[cellSaveData] UserAutoLoad(user=%u) [8-arg path: userdata unavailable]\n", static_cast<u32>(r4));
  // The handler still looks for the user data on the guest stack, through the context that forward
  // copies when the thread has one.
  return forward(cellSaveDataUserAutoLoad_ctx, r3, r4, r5, r6, r7, r8, r9, r10);
}
