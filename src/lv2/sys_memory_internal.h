// What the user-memory and memory-mapper files share: the records under the memory
// lock, the layout hook and the commit of a guest range.
#pragma once
#include <atomic>
#include <mutex>

#include "lv2/lv2.h"

struct memory_block {
  i32 in_use;
  u32 address;
  u32 size;       // rounded to the page
  u32 container;  // 0: the user budget
  u32 page;
};

struct memory_container {
  i32 in_use;
  u32 size;
  u32 used;
};

struct mmapper_region {
  u32 start;  // 0: free
  u32 end;
  u32 next;   // where the region's next mapping may begin
};

struct shared_memory {
  i32 in_use;
  u32 size;     // rounded up to 4 KiB
  u32 address;  // 0 until mapped
  u64 key;
};

struct memory_state {
  std::mutex lock;  // the memory lock: every field below
  u32 user_memory_used;
  memory_block blocks[MEM_BLOCKS];
  memory_container containers[MEM_CONTAINERS];
  mmapper_region regions[MMAPPER_REGIONS];
  u32 mmapper_cursor;
  shared_memory shared[SHARED_MEMORY_SLOTS];
  u64 (*layout_hook)(u64 start, u64 end);  // null: no segment is avoided
};
extern memory_state g_memory;

// The layout hook's answer for [s, e): s when no hook or no segment.
inline u64 memory_layout_end(u64 s, u64 e) { return g_memory.layout_hook ? g_memory.layout_hook(s, e) : s; }
// Commits [ea, ea + size) read-write; false without a guest space, for a range that
// passes 2^32, or when the host refuses.
bool memory_commit(u32 ea, u64 size);
// A plain big-endian store of an output word; skipped for address 0.
void memory_put32(u32 ea, u32 v);
