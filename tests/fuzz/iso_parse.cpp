// Fuzz target of the ISO reader: the input is a whole disc image. It is mounted from a
// file (the reader reads images by offset), then every entry is looked up, listed and
// read, so that the parse, the lookups and the extent walk all see the crafted tables.
#include <cstdio>
#include <string>

#include "fs/fs.h"
#include "host/host.h"

namespace {

const std::string& image_path() {
  static const std::string path = [] {
    const char* tmp = host_env_get("TMPDIR");
    return std::string(tmp && tmp[0] ? tmp : "/tmp") + "/velmora_fuzz_iso_" + std::to_string(host_thread_id()) + ".iso";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > (8u << 20)) return 0;  // larger images add nothing the parse has not seen
  std::FILE* f = std::fopen(image_path().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  iso_vfs_reset();
  if (iso_vfs_mount_path(image_path().c_str()) == 0) {
    static char buf[3 * 2048 + 7];
    for (u32 i = 0; i < iso_vfs_entry_count(); i++) {
      const std::string guest = std::string("/dev_bdvd/") + iso_vfs_entry_path(i);
      u64 len = 0;
      int is_dir = 0;
      iso_vfs_stat(guest.c_str(), &len, &is_dir);
      if (is_dir) {
        const int d = iso_vfs_opendir(guest.c_str());
        char name[128];
        for (int k = 0; k < 4096 && iso_vfs_readdir(d, name, sizeof name, nullptr, nullptr) == 1; k++) {
        }
        iso_vfs_closedir(d);
      } else {
        const int h = iso_vfs_open(guest.c_str());
        iso_vfs_read(h, 0, buf, sizeof buf);
        if (len > 4096) iso_vfs_read(h, len - 4096, buf, sizeof buf);
        iso_vfs_close(h);
      }
    }
    iso_vfs_lookup("/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN");
  }
  iso_vfs_reset();
  return 0;
}
