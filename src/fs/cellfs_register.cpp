// Registration of the file calls: the 31 override rows, the main-form forwards of the
// rows they shadow, the start-up ISO seam, and the reset the tests use.
#include <cstring>

#include "fs/cellfs_internal.h"
#include "fs/fs_internal.h"
#include "hle/hle.h"

// The handlers (cellfs_files.cpp, cellfs_dirs.cpp, cellfs_aio.cpp).
#define CELLFS_ROW(name, handler) void handler(ppu_context* c);
#include "fs/cellfs_rows.inc"
#undef CELLFS_ROW

void fs_aio_reset();
void fs_log_reset();

namespace {

struct cellfs_row {
  const char* name;
  hle_ctx_fn handler;
};

constexpr cellfs_row k_cellfs_rows[] = {
#define CELLFS_ROW(name, handler) {#name, handler},
#include "fs/cellfs_rows.inc"
#undef CELLFS_ROW
};
static_assert(sizeof k_cellfs_rows / sizeof k_cellfs_rows[0] == 31);

// A main-registry call of an override handler: the caller's context with r3..r10 set
// from the arguments; the handler's r3 is the answer.
u64 forward(hle_ctx_fn handler, u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
  ppu_context c{};
  if (const ppu_context* cur = host_thread()->current_ctx) c = *cur;
  const u64 args[8] = {r3, r4, r5, r6, r7, r8, r9, r10};
  std::memcpy(&c.gpr[3], args, sizeof args);
  handler(&c);
  return c.gpr[3];
}

}  // namespace

void fs_register_cellfs() {
  for (const cellfs_row& r : k_cellfs_rows) ppu_hle_register_ctx(ppu_hle_nid_from_name(r.name), r.name, r.handler);
}

#define FS_MAIN_DEFINE(name)                                                          \
  u64 name##_main(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) { \
    return forward(name, r3, r4, r5, r6, r7, r8, r9, r10);                             \
  }
FS_MAIN_FORWARDS(FS_MAIN_DEFINE)
#undef FS_MAIN_DEFINE

u64 cellFsChmod_main(u64, u64, u64, u64, u64, u64, u64, u64) { return 0; }

bool fs_boot_iso_mount(const char* path) { return iso_vfs_mount_path(path) == 0; }

void fs_cellfs_reset() {
  for (u32 fd = 0; fd < FS_FD_ROWS; fd++) {
    ppu_context c{};
    c.gpr[3] = fd;
    cellFsClose(&c);
    c.gpr[3] = fd;
    cellFsClosedir(&c);
  }
  {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    std::memset(static_cast<void*>(cellFs_fd_tables), 0, sizeof cellFs_fd_tables);
  }
  fs_aio_reset();
  fs_log_reset();
  fs_env_cache_reset();
  fs_paths_reset();
  fs_mount_reset();
}
