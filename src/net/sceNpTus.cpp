// Title user storage in host memory: numbered variables with an update count and
// numbered data blobs with an info block; nothing is sent or written to disk.
#include "net/sceNpTus.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

// Answers the guest's storage calls from two fixed arrays, one of variables and one of data blobs,
// both indexed by the slot number the guest passes. Setters fill a slot and mark it set; getters
// refuse an unmarked slot, then copy it out to guest memory. Init must come before the set and get
// calls, and Term shuts them off again. Context ids are handed out and taken back, but the storage
// calls ignore them, so all contexts share the same slots.
constexpr i32 TUS_NOT_INITIALIZED = static_cast<i32>(0x80022E01);
constexpr i32 TUS_ALREADY_INITIALIZED = static_cast<i32>(0x80022E02);
constexpr i32 TUS_INVALID_ARGUMENT = static_cast<i32>(0x80022E03);
constexpr i32 TUS_OUT_OF_MEMORY = static_cast<i32>(0x80022E04);
constexpr i32 TUS_NOT_FOUND = static_cast<i32>(0x80022E06);

constexpr u32 VARIABLE_BYTES = 40, OWNER_AT = 16, OWNER_BYTES = 20, HAS_DATA_AT = 36;
constexpr char k_owner[] = "halyard_user";

// Deleting clears only set: value and updates stay behind, so readers must test set first, and the
// count goes on from where it was.
struct variable_slot {
  u32 set;
  i64 value;
  u64 updates;
};

// The set flag tells a stored blob of zero bytes from a slot that holds nothing; an empty vector
// alone could not.
struct data_slot {
  u32 set;
  std::vector<u8> data;
  u32 info_word;
  u8 info[TUS_INFO_BYTES];
};

u8 g_initialised = 0;
u32 g_contexts[TUS_CONTEXTS];
variable_slot g_variables[TUS_SLOTS];
data_slot g_data[TUS_SLOTS];

bool out_ok(u32 ea, u64 size) { return ea != 0 && net_guest_range_ok(ea, size); }

// Builds the record high byte first, whatever the host's byte order: a value of 258 puts 1 in byte
// 6 and 2 in byte 7. Bytes that no field fills stay zero.
void write_variable(u32 out, const variable_slot& v) {
  u8 rec[VARIABLE_BYTES] = {};
  for (int i = 0; i < 8; i++) {
    rec[i] = static_cast<u8>(static_cast<u64>(v.value) >> (56 - 8 * i));
    rec[8 + i] = static_cast<u8>(v.updates >> (56 - 8 * i));
  }
  std::memcpy(rec + OWNER_AT, k_owner, sizeof k_owner);
  rec[HAS_DATA_AT] = 1;
  vm_store_range(out, rec, VARIABLE_BYTES);
}

void set_variable(u32 slot, i64 value) {
  variable_slot& v = g_variables[slot];
  v.set = 1;
  v.value = value;
  v.updates++;
}

// Swapping with a temporary hands the memory back; clear() would keep the vector's capacity.
void free_data(data_slot& d) {
  std::vector<u8>().swap(d.data);
  d.set = 0;
}

// The slot ids of a guest delete list, each a big-endian s32 (the list inside the space).
template <typename F>
i32 each_listed(u32 slots, u32 count, F fn) {
  if (slots == 0) return TUS_INVALID_ARGUMENT;
  // The 64-bit product keeps a huge count from wrapping: 0x40000000 entries would come to 0 bytes
  // in 32 bits.
  if (!net_guest_range_ok(slots, 4ull * count)) return TUS_INVALID_ARGUMENT;
  for (u32 i = 0; i < count; i++) {
    const i32 id = static_cast<i32>(vm_read32(slots + 4 * i));
    // Ids out of range are skipped and the rest of the list still runs, so a list of -1, 3 acts on
    // slot 3 and returns 0. An id listed twice reaches fn twice, so fn must bear repeats.
    if (id >= 0 && static_cast<u32>(id) < TUS_SLOTS) fn(static_cast<u32>(id));
  }
  return 0;
}

}  // namespace

static_assert(sizeof k_owner <= OWNER_BYTES, "the owner text fits its field");

i32 sceNpTusInit() {
  std::printf("[sceNpTus] Init()\n");
  if (g_initialised) return TUS_ALREADY_INITIALIZED;
  std::memset(g_contexts, 0, sizeof g_contexts);
  for (variable_slot& v : g_variables) v = {};
  for (data_slot& d : g_data) {
    d.set = 0;
    d.info_word = 0;
    std::memset(d.info, 0, sizeof d.info);
  }
  g_initialised = 1;
  return 0;
}

// Frees the blobs but leaves set flags, variables and contexts as they are; the cleared
// g_initialised keeps the getters away from them until Init wipes them.
i32 sceNpTusTerm() {
  std::printf("[sceNpTus] Term()\n");
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  for (data_slot& d : g_data)
    if (d.set) std::vector<u8>().swap(d.data);
  g_initialised = 0;
  return 0;
}

i32 sceNpTusCreateCtx(u32 ctx_out) {
  std::printf("[sceNpTus] CreateCtx()\n");
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  if (!out_ok(ctx_out, 4)) return TUS_INVALID_ARGUMENT;
  for (u32 id = 0; id < TUS_CONTEXTS; id++) {
    if (g_contexts[id]) continue;
    g_contexts[id] = 1;
    vm_store32_hle(ctx_out, id);
    return 0;
  }
  return TUS_OUT_OF_MEMORY;
}

i32 sceNpTusDestroyCtx(u32 ctx) {
  std::printf("[sceNpTus] DestroyCtx(ctx=%u)\n", ctx);
  if (ctx >= TUS_CONTEXTS || !g_contexts[ctx]) return TUS_INVALID_ARGUMENT;
  g_contexts[ctx] = 0;
  return 0;
}

i32 sceNpTusSetVariable(u32 /*ctx*/, u32 slot, i64 value) {
  std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  if (slot >= TUS_SLOTS) return TUS_INVALID_ARGUMENT;
  set_variable(slot, value);
  return 0;
}

i32 sceNpTusGetVariable(u32 /*ctx*/, u32 /*target*/, u32 slot, u32 out) {
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  if (slot >= TUS_SLOTS || !out_ok(out, VARIABLE_BYTES)) return TUS_INVALID_ARGUMENT;
  if (!g_variables[slot].set) return TUS_NOT_FOUND;
  write_variable(out, g_variables[slot]);
  return 0;
}

i32 sceNpTusTryAndSetVariable(u32 /*ctx*/, u32 slot, u32 /*unused*/, i64 value, u32 out) {
  std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  if (slot >= TUS_SLOTS) return TUS_INVALID_ARGUMENT;
  set_variable(slot, value);
  // The record is optional: with a null or out-of-range out the new value still stands and the
  // call returns 0.
  if (out != 0 && out_ok(out, VARIABLE_BYTES)) write_variable(out, g_variables[slot]);
  return 0;
}

// An unset slot counts as 0, so adding 5 to a deleted slot that held 9 gives 5.
i32 sceNpTusAddAndGetVariable(u32 /*ctx*/, u32 slot, i64 addend, u32 out) {
  if (slot >= TUS_SLOTS) return TUS_INVALID_ARGUMENT;
  const variable_slot& v = g_variables[slot];
  // Added as unsigned because signed overflow is undefined in C++; this sum wraps instead.
  const i64 value = static_cast<i64>(static_cast<u64>(addend) + static_cast<u64>(v.set ? v.value : 0));
  std::printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, static_cast<long long>(value));
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  set_variable(slot, value);
  if (out != 0 && out_ok(out, VARIABLE_BYTES)) write_variable(out, g_variables[slot]);
  return 0;
}

i32 sceNpTusDeleteMultiSlotVariable(u32 /*ctx*/, u32 slots, u32 count) {
  if (slots == 0) return TUS_INVALID_ARGUMENT;
  if (count == 0) return 0;
  return each_listed(slots, count, [](u32 id) { g_variables[id].set = 0; });
}

// The guest's size is bounded before anything is allocated, and the source range must
// lie inside the guest space.
i32 sceNpTusSetData(u32 /*ctx*/, u32 slot, u32 data, u32 size, u32 info) {
  std::printf("[sceNpTus] SetData(slot=%u, size=%u)\n", slot, size);
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  if (slot >= TUS_SLOTS || data == 0 || !net_guest_range_ok(data, size)) return TUS_INVALID_ARGUMENT;
  if (info != 0 && !net_guest_range_ok(info, 4 + TUS_INFO_BYTES)) return TUS_INVALID_ARGUMENT;
  data_slot& d = g_data[slot];
  // The old blob is dropped before the size test, so a size above TUS_DATA_MAX returns out of
  // memory and leaves the slot unset.
  free_data(d);
  if (size > TUS_DATA_MAX) return TUS_OUT_OF_MEMORY;
  d.data.assign(vm_ptr(data), vm_ptr(data) + size);
  d.set = 1;
  if (info != 0) {
    d.info_word = vm_read32(info);
    std::memcpy(d.info, vm_ptr(info + 4), TUS_INFO_BYTES);
  } else {
    d.info_word = 0;
    std::memset(d.info, 0, sizeof d.info);
  }
  return 0;
}

// Copies at most buffer_size bytes but reports the full size: a 100-byte blob read into a 64-byte
// buffer copies 64 and stores 100. Each out pointer may be null, so a caller can ask for the size
// alone.
i32 sceNpTusGetData(u32 /*ctx*/, u32 /*target*/, u32 slot, u32 data_out, u32 buffer_size, u32 size_out, u32 info_out) {
  if (!g_initialised) return TUS_NOT_INITIALIZED;
  if (slot >= TUS_SLOTS) return TUS_INVALID_ARGUMENT;
  const data_slot& d = g_data[slot];
  if (!d.set) return TUS_NOT_FOUND;
  const u32 n = static_cast<u32>(d.data.size()) < buffer_size ? static_cast<u32>(d.data.size()) : buffer_size;
  // These ranges are all tested before the first store, so a failing call writes nothing.
  if ((data_out != 0 && !net_guest_range_ok(data_out, n)) || (size_out != 0 && !net_guest_range_ok(size_out, 4)) ||
      (info_out != 0 && !net_guest_range_ok(info_out, 4 + TUS_INFO_BYTES)))
    return TUS_INVALID_ARGUMENT;
  if (data_out != 0) vm_store_range(data_out, d.data.data(), n);
  if (size_out != 0) vm_store32_hle(size_out, static_cast<u32>(d.data.size()));
  if (info_out != 0) {
    vm_store32_hle(info_out, d.info_word);
    vm_store_range(info_out + 4, d.info, TUS_INFO_BYTES);
  }
  return 0;
}

i32 sceNpTusDeleteMultiSlotData(u32 /*ctx*/, u32 slots, u32 count) {
  return each_listed(slots, count, [](u32 id) {
    if (g_data[id].set) free_data(g_data[id]);
  });
}

// Unlike Init, this frees every vector whatever its set flag says, and needs no earlier Init or
// Term.
void sceNpTus_reset() {
  g_initialised = 0;
  std::memset(g_contexts, 0, sizeof g_contexts);
  for (variable_slot& v : g_variables) v = {};
  for (data_slot& d : g_data) {
    free_data(d);
    d.info_word = 0;
    std::memset(d.info, 0, sizeof d.info);
  }
}
