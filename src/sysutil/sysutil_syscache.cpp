// The system cache: a guest path under /dev_hdd1/cache named by the game's cache id,
// backed by a host folder under PS3_HDD1_ROOT. The id becomes a host folder name, so
// only ids of letters, digits, '-' and '_' are accepted: anything else could leave the
// root ("..", a separator, a drive letter).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "sysutil/cellSysutil.h"
#include "sysutil/sysutil_internal.h"

namespace {

char syscache_path[SYSCACHE_PATH_MAX];

bool id_is_safe(const char* id) {
  if (id[0] == '\0') return false;
  for (const char* p = id; *p != '\0'; ++p) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void make_host_folder(const char* root, const char* id) {
  const std::string parent = std::string(root) + HOST_PATH_SEP + "cache";
  const std::string folder = parent + HOST_PATH_SEP + id;
  if (folder.size() > SYSCACHE_HOST_PATH_MAX) {
    std::printf("[cellSysutil] SysCacheMount: host cache dir %s NOT created (errno=%d)\n", folder.c_str(), ENAMETOOLONG);
    return;
  }
  host_mkdirs(parent.c_str());  // an existing folder is fine
  errno = 0;
  if (!host_mkdirs(folder.c_str())) {
    std::printf("[cellSysutil] SysCacheMount: host cache dir %s NOT created (errno=%d)\n", folder.c_str(), errno);
  } else {
    std::printf("[cellSysutil] SysCacheMount: host cache dir %s ready\n", folder.c_str());
  }
}

}  // namespace

i32 cellSysCacheMount(u32 param) {
  if (param == 0) return static_cast<i32>(CELL_SYSUTIL_EINVAL);
  char id[SYSCACHE_ID_BYTES + 1];
  sysutil_read_guest_text(param, id, sizeof id);
  std::printf("[cellSysutil] SysCacheMount(id='%s')\n", id);
  if (!id_is_safe(id)) {
    std::printf("[cellSysutil] SysCacheMount: refused cache id '%s' (only letters, digits, '-' and '_')\n", id);
    return static_cast<i32>(CELL_SYSUTIL_EINVAL);
  }
  // The record's path field follows the id; the copied path and its terminator must
  // fit below the top of the guest space.
  std::snprintf(syscache_path, sizeof syscache_path, "/dev_hdd1/cache/%s", id);
  const std::size_t len = std::min<std::size_t>(std::strlen(syscache_path), SYSCACHE_RECORD_PATH_MAX);
  if (!sysutil_guest_range_ok(param, SYSCACHE_ID_BYTES + len + 1)) {
    std::printf("[cellSysutil] SysCacheMount: record at 0x%08X runs past the guest space; nothing written\n", param);
    return static_cast<i32>(CELL_SYSUTIL_EINVAL);
  }
  char field[SYSCACHE_RECORD_PATH_MAX + 1];
  std::memcpy(field, syscache_path, len);
  field[len] = '\0';
  sysutil_write_guest_bytes(param + SYSCACHE_ID_BYTES, field, len + 1);
  const char* root = host_env_get("PS3_HDD1_ROOT");
  if (root != nullptr && root[0] != '\0') make_host_folder(root, id);
  return 0;
}

i32 cellSysCacheClear() {
  std::printf("[cellSysutil] SysCacheClear()\n");
  syscache_path[0] = '\0';
  return 0;
}

void sysutil_syscache_reset() { syscache_path[0] = '\0'; }
