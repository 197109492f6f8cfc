// User information: one local user, id 1, named "User", with its home folder; the
// user selection answers that user at once.
#include <cstdio>
#include <cstring>

#include "ppu/vm.h"
#include "sysutil/finish_callback.h"
#include "sysutil/state_libs.h"
#include "sysutil/sysutil_internal.h"

namespace {

constexpr u32 k_user_id = 1;
constexpr char k_user_name[] = "User";
constexpr char k_home_dir[] = "/dev_hdd0/home/00000001";

void put_be32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}

// Writes a record straight into guest memory; false (nothing written) past the top.
bool fill(u32 ea, const u8* bytes, u32 size) {
  if (!sysutil_guest_range_ok(ea, size)) return false;
  sysutil_write_guest_bytes(ea, bytes, size);
  return true;
}

bool fill_u32(u32 ea, u32 v) {
  u8 b[4];
  put_be32(b, v);
  return fill(ea, b, sizeof b);
}

i32 code(u32 c) { return static_cast<i32>(c); }

}  // namespace

i32 cellUserInfoGetStat(u32 id, u32 stat_addr) {
  if (stat_addr == 0) return code(USERINFO_ERROR_PARAM);
  if (id != k_user_id) return code(USERINFO_ERROR_NOUSER);
  u8 rec[4 + USERINFO_NAME_BYTES] = {};
  put_be32(rec, k_user_id);
  std::memcpy(rec + 4, k_user_name, sizeof k_user_name - 1);
  if (!fill(stat_addr, rec, sizeof rec)) return code(USERINFO_ERROR_PARAM);
  return 0;
}

i32 cellUserInfoGetList(u32 count_addr, u32 list_addr, u32 current_addr) {
  std::printf("[cellUserInfo] GetList()\n");
  if (count_addr != 0) fill_u32(count_addr, 1);
  if (list_addr != 0) {
    u8 rec[USERINFO_LIST_BYTES] = {};
    put_be32(rec, k_user_id);
    fill(list_addr, rec, sizeof rec);
  }
  if (current_addr != 0) fill_u32(current_addr, k_user_id);
  return 0;
}

i32 cellUserInfoSelectUser_ListSet(u32, u32, u32 callback, u32 userdata) {
  std::printf("[cellUserInfo] SelectUser_ListSet()\n");
  sysutil_finish_callback(callback, 0, k_user_id, userdata);  // result OK, user 1
  return 0;
}

i32 cellUserInfoSelectUser_ListGet(u32 id_addr) {
  std::printf("[cellUserInfo] SelectUser_ListGet()\n");
  if (id_addr == 0 || !fill_u32(id_addr, k_user_id)) return code(USERINFO_ERROR_PARAM);
  return 0;
}

i32 cellUserInfoEnableOverlay(i32 flag) {
  std::printf("[cellUserInfo] EnableOverlay(%d)\n", flag);
  return 0;
}

// The game's size bounds the zero fill, so a buffer whose range passes the top of the
// guest space is refused before anything is written.
i32 cellUserInfoGetHomeDir(u32 id, u32 path_addr, u32 size) {
  std::printf("[cellUserInfo] GetHomeDir(id=%u)\n", id);
  if (path_addr == 0 || size == 0) return code(USERINFO_ERROR_PARAM);
  if (id != k_user_id) return code(USERINFO_ERROR_NOUSER);
  if (!sysutil_guest_range_ok(path_addr, size)) return code(USERINFO_ERROR_PARAM);
  const u32 n = size - 1 < sizeof k_home_dir - 1 ? size - 1 : static_cast<u32>(sizeof k_home_dir - 1);
  u8* p = vm_ptr(path_addr);
  std::memcpy(p, k_home_dir, n);
  std::memset(p + n, 0, size - n);  // the rest and the terminator at size - 1
  return 0;
}
