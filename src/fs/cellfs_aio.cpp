// Asynchronous file calls, served synchronously: the transfer runs on the calling
// thread and the guest's callback is called before the call returns.
#include <atomic>

#include "fs/cellfs_internal.h"
#include "ppu/guest_call.h"
#include "ppu/vm.h"

namespace {

// Each request is carried out in full before its call returns: the parameters come from a guest
// record, the bytes move at an explicit offset, and the guest callback, if given, receives the
// outcome. Reads try the descriptor's ISO file first, under the table mutex; other transfers go
// through a pinned host stream. A transfer error reaches the guest only through the callback,
// since the call itself returns FS_OK. Ids come from one shared counter, which fs_aio_reset sets
// back to 1.
std::atomic<u32> fs_next_aio_id{1};

// The word at ea is the high half: words 1 and 2 give 0x100000002.
u64 load_u64(u32 ea) { return (static_cast<u64>(fs_load_guest_u32(ea)) << 32) | fs_load_guest_u32(ea + 4); }

// cellFsAioRead and cellFsAioWrite.
void fs_aio_rw(ppu_context* c, bool write) {
  const u32 rec = static_cast<u32>(c->gpr[3]);
  const u32 id_out = static_cast<u32>(c->gpr[4]);
  const u32 callback = static_cast<u32>(c->gpr[5]);
  const u32 fd = fs_load_guest_u32(rec + 0);
  const u64 offset = load_u64(rec + 8);
  const u32 buf = fs_load_guest_u32(rec + 16);
  const u64 size = load_u64(rec + 24);
  const u32 id = fs_next_aio_id.fetch_add(1, std::memory_order_relaxed);
  // The id is stored before the transfer, so guest memory already holds it when the callback runs.
  fs_put32(id_out, id);
  u32 error = FS_ENOENT;
  u64 count = 0;
  bool done = false;
  if (!write && fd < FS_FD_ROWS) {
    std::lock_guard<std::mutex> guard(fs_fd_mutex);
    const fs_fd_row& r = cellFs_fd_tables[fd];
    if (r.iso_file) {
      const u64 want = fs_prepare_buffer(buf, size);
      const i64 n = want ? iso_vfs_read(static_cast<int>(r.iso_file), offset, vm_ptr(buf), want) : 0;
      error = n < 0 ? FS_EIO : FS_OK;
      count = n > 0 ? static_cast<u64>(n) : 0;
      done = true;
    }
  }
  if (!done) {
    fs_stream_ref* ref = fd < FS_FD_ROWS ? fs_stream_pin(static_cast<i32>(fd)) : nullptr;
    if (ref != nullptr) {
      const u64 want = fs_prepare_buffer(buf, size);
      fs_stream_lock(ref->file);
      const i64 saved = fs_stream_tell(ref->file);
      if (offset <= static_cast<u64>(INT64_MAX) && fs_stream_seek(ref->file, static_cast<i64>(offset), 0)) {
        if (write) {
          count = want ? std::fwrite(vm_ptr(buf), 1, static_cast<std::size_t>(want), ref->file) : 0;
          std::fflush(ref->file);
        } else {
          count = want ? std::fread(vm_ptr(buf), 1, static_cast<std::size_t>(want), ref->file) : 0;
        }
      }
      if (saved >= 0) fs_stream_seek(ref->file, saved, 0);
      fs_stream_unlock(ref->file);
      fs_stream_unpin(ref);
      // A short read is FS_OK with its smaller count, while a write short of the requested size is
      // FS_EIO, even when fs_prepare_buffer did the shortening.
      error = (write && count < size) ? FS_EIO : FS_OK;
    }
  }
  if (fs_sw().fslog)
    std::fprintf(stderr, "[fs] aio %s fd=%u off=%llu size=%llu -> %llu (0x%X)\n", write ? "write" : "read", fd,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(count), error);
  c->gpr[3] = FS_OK;
  if (callback != 0) guest_call(callback, rec, error, id, count);
}

}  // namespace

void cellFsAioRead(ppu_context* c) { fs_aio_rw(c, false); }
void cellFsAioWrite(ppu_context* c) { fs_aio_rw(c, true); }

void fs_aio_reset() { fs_next_aio_id.store(1, std::memory_order_relaxed); }
