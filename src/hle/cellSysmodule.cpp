// cellSysmodule: module load flags and the calls that set, clear and report them.
#include "hle/cellSysmodule.h"

#include <atomic>
#include <cstdio>

namespace {

// Answers the load, unload and is-loaded calls from one shared array of atomic flags, so no module
// code is touched. Each entry point cuts r3 to a 16-bit id, checks it and turns it into a flag
// index. The plain and Ex calls work on the same flags and therefore see each other's changes;
// they differ in which ids they accept.
struct sysmodule_name {
  u32 id;
  const char* name;
};
constexpr sysmodule_name k_names[] = {
#define SYSMODULE_NAME(id, name) {id, name},
#include "hle/cellSysmodule_names.inc"
#undef SYSMODULE_NAME
};

// Ids the Ex calls accept.
constexpr u16 cellSysmodule_ex_ids[] = {
    0xF005, 0xF00A, 0xF010, 0xF013, 0xF019, 0xF01B, 0xF01D, 0xF01E, 0xF020, 0xF021, 0xF022, 0xF023, 0xF024,
    0xF026, 0xF028, 0xF029, 0xF02A, 0xF02B, 0xF02C, 0xF02E, 0xF02F, 0xF030, 0xF032, 0xF033, 0xF034, 0xF035,
    0xF036, 0xF039, 0xF03A, 0xF03D, 0xF03E, 0xF03F, 0xF040, 0xF041, 0xF043, 0xF044, 0xF045, 0xF046, 0xF047,
    0xF048, 0xF049, 0xF04A, 0xF04D, 0xF04E, 0xF04F, 0xF050, 0xF051, 0xF052, 0xF054, 0xF055, 0xF056};
static_assert(sizeof cellSysmodule_ex_ids / sizeof cellSysmodule_ex_ids[0] == 51);

// Static storage starts at zero, so every module begins unloaded. Relaxed order is enough because
// a flag guards no other data.
std::atomic<u32> cellSysmodule_loaded[SYSMODULE_FLAGS];

// Flag index of a module id, -1 for an invalid id.
int flag_index(u32 id) {
  if (id <= 0x00FF) return static_cast<int>(id);
  // Both ranges fit the array: 0xF010 becomes 0x110 and 0xF0FF becomes 0x1FF, the last of the 512
  // flags. Ids between 0x0100 and 0xEFFF are invalid.
  if (id >= 0xF000 && id <= 0xF0FF) return static_cast<int>(0x100 | (id & 0xFF));
  return -1;
}

bool is_ex_id(u32 id) {
  for (u16 e : cellSysmodule_ex_ids)
    if (e == id) return true;
  return false;
}

void log_call(const char* what, u32 id) {
  std::printf("[cellSysmodule] %s(id=0x%04X '%s')\n", what, id, cellSysmodule_name_of(id));
}

u32 load(u32 id) {
  log_call("LoadModule", id);
  int i = flag_index(id);
  if (i < 0) return CELL_SYSMODULE_ERROR_UNKNOWN;
  // A flag, not a count: after two loads, one unload already clears the module.
  cellSysmodule_loaded[i].store(1, std::memory_order_relaxed);
  return 0;
}

u32 unload(u32 id) {
  log_call("UnloadModule", id);
  int i = flag_index(id);
  if (i < 0) return CELL_SYSMODULE_ERROR_UNKNOWN;
  if (cellSysmodule_loaded[i].load(std::memory_order_relaxed) == 0) return CELL_SYSMODULE_ERROR_UNLOADED;
  cellSysmodule_loaded[i].store(0, std::memory_order_relaxed);
  return 0;
}

u32 loaded_answer(int i) {
  return cellSysmodule_loaded[i].load(std::memory_order_relaxed) ? 0 : CELL_SYSMODULE_ERROR_UNLOADED;
}

// Only the low 16 bits of r3 count, so 0x1F010 is treated as 0xF010.
u32 module_id(u64 r3) { return static_cast<u32>(r3 & 0xFFFF); }

}  // namespace

const char* cellSysmodule_name_of(u32 id) {
  for (const sysmodule_name& n : k_names)
    if (n.id == id) return n.name;
  return "UNKNOWN";
}

u64 cellSysmoduleLoadModule(u64 r3, u64, u64, u64, u64, u64, u64, u64) { return load(module_id(r3)); }

u64 cellSysmoduleUnloadModule(u64 r3, u64, u64, u64, u64, u64, u64, u64) { return unload(module_id(r3)); }

u64 cellSysmoduleIsLoaded(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  u32 id = module_id(r3);
  log_call("IsLoaded", id);
  int i = flag_index(id);
  if (i < 0) return CELL_SYSMODULE_ERROR_UNKNOWN;
  return loaded_answer(i);
}

u64 cellSysmoduleLoadModuleEx(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  u32 id = module_id(r3);
  // These three ids are in the Ex list, so the other Ex calls accept them, but loading them is
  // refused before anything is logged.
  if (!is_ex_id(id) || id == 0xF020 || id == 0xF024 || id == 0xF03E) return CELL_SYSMODULE_ERROR_UNKNOWN;
  return load(id);
}

u64 cellSysmoduleUnloadModuleEx(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  u32 id = module_id(r3);
  if (!is_ex_id(id)) return CELL_SYSMODULE_ERROR_UNKNOWN;
  return unload(id);
}

u64 cellSysmoduleIsLoadedEx(u64 r3, u64, u64, u64, u64, u64, u64, u64) {
  u32 id = module_id(r3);
  // A plain range test, not the Ex list: 0xF006 passes here and is answered from its flag.
  if (id < 0xF000 || id > 0xF056) return CELL_SYSMODULE_ERROR_UNKNOWN;
  log_call("IsLoaded", id);
  // The range check keeps the low byte at 0x56 or below, so the 0x7F mask loses nothing and the
  // index equals flag_index's: 0xF056 gives 0x156.
  return loaded_answer(static_cast<int>(0x100 | (id & 0x7F)));
}

void cellSysmodule_reset() {
  for (auto& f : cellSysmodule_loaded) f.store(0, std::memory_order_relaxed);
}
