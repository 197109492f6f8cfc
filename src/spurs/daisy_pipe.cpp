// cellDaisy pipes, kept on the host: a table of rings of fixed-size entries whose
// buffers live on the host heap; the guest pipe object holds only the record index
// (big-endian). Neither form of push or pop blocks. One lock serialises the table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "spurs/cellSync.h"
#include "spurs/sync_common.h"

namespace {

struct daisy_pipe {
  u32 in_use;
  u32 attribute_word;
  u32 entry_size;
  u32 depth;
  u32 read_index;
  u32 write_index;
  u32 count;
  u8* buffer;  // entry_size x depth bytes, owned
};

daisy_pipe g_pipes[DAISY_PIPES];
std::mutex g_lock;

constexpr u32 ATTR_BYTES = 32;

u32 host_word(u32 ea) {
  u32 v = 0;
  std::memcpy(&v, vm_base + ea, 4);
  return v;
}
void set_host_word(u32 ea, u32 v) { std::memcpy(vm_base + ea, &v, 4); }

// An attribute's entry size and depth as the initialiser accepts them; also checked at
// create, since the game may hand over any bytes as an attribute.
bool geometry_ok(u32 entry_size, u32 depth) { return entry_size != 0 && depth >= 1 && depth <= DAISY_MAX_DEPTH; }

daisy_pipe* pipe_of(u32 object) {
  if (object == 0 || !sync_range_ok(object, 4)) return nullptr;
  const u32 index = be_load32(vm_base + object);
  if (index >= DAISY_PIPES || g_pipes[index].in_use == 0) return nullptr;
  return &g_pipes[index];
}

void free_pipe(daisy_pipe* p) {
  std::free(p->buffer);
  *p = daisy_pipe{};
}

i32 count_out(u32 object, u32 out, bool free_count) {
  std::lock_guard<std::mutex> guard(g_lock);
  const daisy_pipe* p = pipe_of(object);
  if (p == nullptr || out == 0 || !sync_range_ok(out, 4)) return static_cast<i32>(DAISY_ERR_INVAL);
  vm_store32_hle(out, free_count ? p->depth - p->count : p->count);
  return 0;
}

}  // namespace

i32 cellDaisyPipeAttributeInitialize(u32 attr, u32 value, u32 entry_size, u32 depth) {
  if (attr == 0 || !sync_range_ok(attr, ATTR_BYTES) || !geometry_ok(entry_size, depth)) {
    return static_cast<i32>(DAISY_ERR_INVAL);
  }
  std::memset(vm_base + attr, 0, ATTR_BYTES);
  set_host_word(attr, value);
  set_host_word(attr + 4, entry_size);
  set_host_word(attr + 8, depth);
  return 0;
}

i32 cellDaisyCreatePipe(u32, u32 pipe, u32 attr) {
  if (attr == 0 || !sync_range_ok(attr, 12)) {
    std::printf("[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", 0u, 0u);
    return static_cast<i32>(DAISY_ERR_INVAL);
  }
  const u32 word = host_word(attr), entry_size = host_word(attr + 4), depth = host_word(attr + 8);
  std::printf("[cellDaisy] CreatePipe(entrySize=%u, depth=%u)\n", entry_size, depth);
  if (pipe == 0 || !sync_range_ok(pipe, 4) || !geometry_ok(entry_size, depth)) {
    return static_cast<i32>(DAISY_ERR_INVAL);
  }
  // Entry size x depth in 64 bits: a pipe holds at most what the guest space could.
  const u64 bytes = u64{entry_size} * depth;
  if (bytes > VM_GUEST_SPACE) return static_cast<i32>(DAISY_ERR_INVAL);
  std::lock_guard<std::mutex> guard(g_lock);
  for (u32 i = 0; i < DAISY_PIPES; i++) {
    daisy_pipe& p = g_pipes[i];
    if (p.in_use != 0) continue;
    p = daisy_pipe{};
    p.in_use = 1;
    p.attribute_word = word;
    p.entry_size = entry_size;
    p.depth = depth;
    p.buffer = static_cast<u8*>(std::calloc(static_cast<std::size_t>(bytes), 1));
    if (p.buffer == nullptr) {
      p = daisy_pipe{};
      return static_cast<i32>(DAISY_ERR_NO_RECORD);
    }
    vm_store32_hle(pipe, i);
    return 0;
  }
  return static_cast<i32>(DAISY_ERR_NO_RECORD);
}

i32 cellDaisyDestroyPipe(u32 pipe) {
  std::lock_guard<std::mutex> guard(g_lock);
  daisy_pipe* p = pipe_of(pipe);
  if (p == nullptr) return static_cast<i32>(DAISY_ERR_INVAL);
  std::printf("[cellDaisy] DestroyPipe(%u)\n", static_cast<u32>(p - g_pipes));
  free_pipe(p);
  return 0;
}

i32 cellDaisyPipePush(u32 pipe, u32 source) {
  std::lock_guard<std::mutex> guard(g_lock);
  daisy_pipe* p = pipe_of(pipe);
  if (p == nullptr || source == 0 || !sync_range_ok(source, p->entry_size)) return static_cast<i32>(DAISY_ERR_INVAL);
  if (p->count >= p->depth) return static_cast<i32>(DAISY_ERR_FULL);
  std::memcpy(p->buffer + std::size_t{p->write_index} * p->entry_size, vm_base + source, p->entry_size);
  p->write_index = (p->write_index + 1) % p->depth;
  p->count++;
  return 0;
}

i32 cellDaisyPipePop(u32 pipe, u32 destination) {
  std::lock_guard<std::mutex> guard(g_lock);
  daisy_pipe* p = pipe_of(pipe);
  if (p == nullptr || destination == 0 || !sync_range_ok(destination, p->entry_size)) {
    return static_cast<i32>(DAISY_ERR_INVAL);
  }
  if (p->count == 0) return static_cast<i32>(DAISY_ERR_EMPTY);
  std::memcpy(vm_base + destination, p->buffer + std::size_t{p->read_index} * p->entry_size, p->entry_size);
  p->read_index = (p->read_index + 1) % p->depth;
  p->count--;
  return 0;
}

i32 cellDaisyPipeGetCount(u32 pipe, u32 out) { return count_out(pipe, out, false); }
i32 cellDaisyPipeGetFreeCount(u32 pipe, u32 out) { return count_out(pipe, out, true); }

void daisy_reset_for_tests() {
  std::lock_guard<std::mutex> guard(g_lock);
  for (daisy_pipe& p : g_pipes) free_pipe(&p);
}
