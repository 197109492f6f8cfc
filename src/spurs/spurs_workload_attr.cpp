// The workload attribute calls, the context form of _cellSpursWorkloadAttributeInitialize
// (its ninth argument is on the caller's stack) and its registration.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "hle/hle.h"
#include "ppu/vm.h"
#include "spurs/cellSpurs.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_workload_attr.h"

namespace {

// Fills a workload attribute in guest memory and reads it back into a host struct. Both
// initialisers share this writer and differ only in that the underscore form logs. It has no
// parameter for the maximum contention and stores 1, which the context handler then replaces with
// the ninth argument from the guest stack. The writer also zeroes the name fields, so names must
// be set after initialisation. The priority table is moved with memmove, so a source that overlaps
// the attribute is copied correctly.
void write_attribute(u32 attr, u32 revision, u32 sdk_version, u32 pm, u32 pm_size, u64 data, u32 priorities,
                     u32 min_contention) {
  vm_store32_hle(attr + SPURS_WA_REVISION, revision);
  vm_store32_hle(attr + SPURS_WA_SDK, sdk_version);
  vm_store32_hle(attr + SPURS_WA_PM, pm);
  vm_store32_hle(attr + SPURS_WA_PM_SIZE, pm_size);
  vm_store64_hle(attr + SPURS_WA_DATA, data);
  // A table the game did not give leaves zeros: such a workload runs on no SPU.
  if (priorities != 0) std::memmove(spurs_ptr(attr + SPURS_WA_PRIORITY), spurs_ptr(priorities), 8);
  else std::memset(spurs_ptr(attr + SPURS_WA_PRIORITY), 0, 8);
  vm_store32_hle(attr + SPURS_WA_MIN_CONT, min_contention);
  vm_store32_hle(attr + SPURS_WA_MAX_CONT, 1);
  for (u32 off = SPURS_WA_NAME_CLASS; off < SPURS_WA_SIZE; off += 4) vm_store32_hle(attr + off, 0);
}


}  // namespace

// Does no null check, so the caller must reject a zero address first. Revision, SDK version and
// priorities are not copied; the add call reaches the priorities through the attribute's address.
spurs_workload_attribute spurs_workload_attribute_read(u32 attr) {
  spurs_workload_attribute a{};
  a.pm = spurs_load32(attr + SPURS_WA_PM);
  a.pm_size = spurs_load32(attr + SPURS_WA_PM_SIZE);
  a.data = spurs_load64(attr + SPURS_WA_DATA);
  a.min_contention = spurs_load32(attr + SPURS_WA_MIN_CONT);
  a.max_contention = spurs_load32(attr + SPURS_WA_MAX_CONT);
  a.name_class = spurs_load32(attr + SPURS_WA_NAME_CLASS);
  a.name_instance = spurs_load32(attr + SPURS_WA_NAME_INST);
  return a;
}

i32 _cellSpursWorkloadAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, u32 pm, u32 pm_size, u64 data,
                                          u32 priorities, u32 min_contention) {
  if (attr == 0) return SPURS_ERR_NULL;
  write_attribute(attr, revision, sdk_version, pm, pm_size, data, priorities, min_contention);
  std::printf("[cellSpurs] _WorkloadAttributeInitialize(attr=0x%08X pm=0x%08X size=%u data=0x%" PRIX64 " minC=%u)\n",
              attr, pm, pm_size, data, min_contention);
  return 0;
}

i32 cellSpursWorkloadAttributeInitialize(u32 attr, u32 revision, u32 sdk_version, u32 pm, u32 pm_size, u64 data,
                                         u32 priorities, u32 min_contention) {
  if (attr == 0) return SPURS_ERR_NULL;
  write_attribute(attr, revision, sdk_version, pm, pm_size, data, priorities, min_contention);
  return 0;
}

// Stores the two text addresses, not the text. The strings must stay in place until the workload
// is added, because the diagnostics read them again through these addresses.
i32 cellSpursWorkloadAttributeSetName(u32 attr, u32 name_class, u32 name_instance) {
  if (attr == 0) return SPURS_ERR_NULL;
  vm_store32_hle(attr + SPURS_WA_NAME_CLASS, name_class);
  vm_store32_hle(attr + SPURS_WA_NAME_INST, name_instance);
  std::printf("[cellSpurs] WorkloadAttributeSetName(attr=0x%08X, \"%s\", \"%s\")\n", attr,
              spurs_log_text(name_class).c_str(), spurs_log_text(name_instance).c_str());
  return 0;
}

void cellSpurs_workload_attribute_ctx_handler(ppu_context* ctx) {
  // Keeps the low 32 bits of a register. The data argument in r8 is 64 bits wide and is therefore
  // passed without this helper.
  auto r = [ctx](int n) { return static_cast<u32>(ctx->gpr[n]); };
  const u32 attr = r(3);
  // Loads the whole doubleword and keeps its low word, so a stack value of 0x0000000000000005
  // gives 5.
  const u32 max_contention = static_cast<u32>(spurs_load64(r(1) + SPURS_WA_STACK_ARG));
  const u32 result = _cellSpursWorkloadAttributeInitialize(attr, r(4), r(5), r(6), r(7), ctx->gpr[8], r(9), r(10));
  // Must follow the initialiser, which would otherwise put the default of 1 back. On failure
  // nothing is stored: with attr 0 the write would land at guest address 36.
  if (result == 0) vm_store32_hle(attr + SPURS_WA_MAX_CONT, max_contention);
  // Sign-extends the 32-bit result to fill the register: 0x80000001 becomes 0xFFFFFFFF80000001, so
  // error codes stay negative in 64 bits.
  ctx->gpr[3] = static_cast<u64>(static_cast<i64>(static_cast<i32>(result)));
}

void cellSpurs_register_ctx_handlers() {
  // One string supplies both the hashed id and the registered name, so the two cannot drift apart.
  const char* name = "_cellSpursWorkloadAttributeInitialize";
  ppu_hle_register_ctx(ppu_hle_nid_from_name(name), name, cellSpurs_workload_attribute_ctx_handler);
}

// Wraps the registration in a function of eight u64 arguments, all ignored, and returns 0 whatever
// happens.
u64 cellSpurs_register_ctx_handlers_row(u64, u64, u64, u64, u64, u64, u64, u64) {
  cellSpurs_register_ctx_handlers();
  return 0;
}
