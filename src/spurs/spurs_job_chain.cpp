// The job-chain handlers: the attribute, the two create forms with their dumps, Run,
// Kick, Shutdown, Join, GetError and GetJobChainId, the three guard calls, and the
// registry operations they share with the chain thread.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest_endian.h"
#include "host/host.h"
#include "ppu/ppu_diag.h"
#include "ppu/store_protocol.h"
#include "spurs/cellSpursJobChain.h"
#include "spurs/spurs_internal.h"
#include "spurs/spurs_job_chain.h"

// Keeps two fixed tables, one of chains and one of guards, that guest calls and chain threads
// share and search by guest address. A create call fills a chain record and publishes its address
// last, so Run and Kick find it only once it is complete. Shutdown and Join steer the walker
// through flags in that record, which it looks at between passes and not inside one. Guard calls
// keep the counts in host memory and mirror the remaining count into the guest's guard word.
// Create must come before Run or Kick, and guard Initialize before Notify or Reset.
spurs_jobchain g_spurs_jobchains[SPURS_JOBCHAINS];
spurs_guard g_spurs_guards[SPURS_JOB_GUARDS];

namespace {

// Job-chain attribute offsets.
constexpr u32 ATTR_SIZE = 56;
// The name pointer at 52 is the last word of the 56-byte attribute. Sizes at 12 and 14 are
// halfwords, and the eight priority bytes fill 16 to 23, just below the contention word.
constexpr u32 ATTR_LIST = 8, ATTR_DESC_SIZE = 12, ATTR_MAX_GRAB = 14, ATTR_PRIORITIES = 16, ATTR_MAX_CONT = 24,
              ATTR_NAME = 52;

// One budget per kind of log line, so a game that calls Join in a loop cannot use up the lines
// meant for Create.
diag_budget g_wa_raw, g_create_lines, g_shutdown_lines, g_join_lines, g_error_lines, g_notify_lines;

// Priority bytes {0, 0, 1, 8, 0, 0, 0, 0} give 0x0C: bits 2 and 3. The chain thread takes the
// lowest set bit as its SPU index, so only zero or non-zero matters here, not the priority's size.
u8 mask_of(const u8* priorities) {
  u8 mask = 0;
  for (u32 i = 0; i < 8; i++)
    if (priorities[i] != 0) mask |= static_cast<u8>(1u << i);
  return mask;
}

// Keeps the dumps from reading through a null list or one at 0x10000000 and above.
bool dumpable(u32 list) { return list >= 1 && list <= 0x0FFFFFFF; }

// The attribute's first 64 bytes as 16 words, four to a line.
void dump_attribute(u32 chain, u32 attr) {
  std::printf("[cellSpurs] CreateJobChainWA jc=0x%08X attr=0x%08X raw:", chain, attr);
  for (u32 i = 0; i < 16; i++) {
    if (i % 4 == 0) std::printf("\n    +%02X:", i * 4);
    std::printf(" %08X", spurs_load32(attr + 4 * i));
  }
  std::printf("\n");
}

}  // namespace

// ---- Registry ---------------------------------------------------------------------------

i32 spurs_jobchain_slot(u32 chain) {
  // Zero marks a free record, so without this test a null chain would match the first unused slot.
  if (chain == 0) return -1;
  for (u32 i = 0; i < SPURS_JOBCHAINS; i++)
    if (g_spurs_jobchains[i].chain.load(std::memory_order_acquire) == chain) return static_cast<i32>(i);
  return -1;
}

i32 spurs_jobchain_register(u32 chain, u32 entry, u32 desc_size, u32 max_grab, const char* op) {
  i32 slot = -1;
  // Records are taken from the front and a chain is never released on its own, so no free slot
  // comes before the one that already holds this chain. Creating a chain again at the same address
  // therefore reuses its slot and keeps its id.
  for (u32 i = 0; i < SPURS_JOBCHAINS && slot < 0; i++) {
    const u32 held = g_spurs_jobchains[i].chain.load(std::memory_order_acquire);
    if (held == 0 || held == chain) slot = static_cast<i32>(i);
  }
  if (slot < 0) {
    std::printf("[cellSpurs] %s: registry full\n", op);
    return -1;
  }
  spurs_jobchain& c = g_spurs_jobchains[slot];
  c.entry = entry;
  c.desc_size = static_cast<u16>(desc_size);
  c.max_grab = static_cast<u16>(max_grab);
  // Clearing the run count also brings back the command dumps for the first runs after a new
  // create. The running flag is left alone because a thread may still own the chain; clearing it
  // would let Run start a second one.
  c.run_count.store(0);
  c.resume = entry;
  c.return_slot = 0;
  c.stop_command = 0;
  c.stopped_at_command = 0;
  c.kick.store(0);
  c.restart.store(0);
  c.priority_mask.store(0);
  // Stored last with release order: a lookup that loads this address with acquire also sees the
  // fields written above.
  c.chain.store(chain, std::memory_order_release);
  return slot;
}

void spurs_jobchain_set_priorities(u32 chain, u32 table) {
  // A bad table address leaves the mask as it was, which after a fresh registration is 0.
  if (table == 0 || table >= 0x10000000) return;
  const i32 slot = spurs_jobchain_slot(chain);
  if (slot < 0) return;
  u8 bytes[8];
  std::memcpy(bytes, spurs_ptr(table), 8);
  g_spurs_jobchains[slot].priority_mask.store(mask_of(bytes));
}

void spurs_jobchain_dump_commands(const char* op, u32 list) {
  std::printf("[cellSpurs] %s chain@0x%08X commands:", op, list);
  for (u32 i = 0; i < SPURS_JC_DUMP_COMMANDS; i++) {
    const u64 command = spurs_load64(list + 8 * i);
    std::printf("\n    [%2u] 0x%016" PRIX64, i, command);
    // The zero command itself is printed before the dump ends, so an empty list still shows one
    // entry.
    if (command == 0) {
      std::printf(" (halt/empty)");
      break;
    }
  }
  std::printf("\n");
}

i32 spurs_jobchain_find_guard(u32 guard) {
  for (u32 i = 0; i < SPURS_JOB_GUARDS; i++) {
    const spurs_guard& g = g_spurs_guards[i];
    // The acquire load pairs with the release store that ends Initialize, so a record seen as
    // ready has its address and counts in place.
    if (g.in_use.load(std::memory_order_acquire) != 0 && g.guard.load() == guard) return static_cast<i32>(i);
  }
  return -1;
}

// ---- Attribute and create ------------------------------------------------------------------

i32 _cellSpursJobChainAttributeInitialize(u32 revision, u32 sdk_version, u32 attr, u32 list, u32 desc_size,
                                          u32 max_grab, u32 priorities, u32 max_contention) {
  if (attr == 0) return static_cast<i32>(SPURS_JC_ERR_NULL);
  u8* a = spurs_ptr(attr);
  // Clearing first gives every field not set below a defined value: the name stays null until
  // SetName, and a null priority table leaves eight zero bytes, hence an empty mask.
  std::memset(a, 0, ATTR_SIZE);
  be_store32(a + 0, revision);
  be_store32(a + 4, sdk_version);
  be_store32(a + ATTR_LIST, list);
  be_store16(a + ATTR_DESC_SIZE, static_cast<u16>(desc_size));
  be_store16(a + ATTR_MAX_GRAB, static_cast<u16>(max_grab));
  if (priorities != 0) std::memcpy(a + ATTR_PRIORITIES, spurs_ptr(priorities), 8);
  be_store32(a + ATTR_MAX_CONT, max_contention);
  std::printf("[cellSpurs] _JobChainAttributeInitialize(attr=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u)\n",
              attr, list, desc_size, max_grab, max_contention);
  return 0;
}

// Stores the guest address of the string, not its text. Create reads the text through that address
// for its log line, so the string has to be readable then.
i32 cellSpursJobChainAttributeSetName(u32 attr, u32 name) {
  if (attr == 0) return static_cast<i32>(SPURS_JC_ERR_NULL);
  be_store32(spurs_ptr(attr + ATTR_NAME), name);
  std::printf("[cellSpurs] JobChainAttributeSetName(attr=0x%08X, \"%s\")\n", attr, spurs_log_text(name).c_str());
  return 0;
}

i32 cellSpursCreateJobChainWithAttribute(u32 spurs, u32 chain, u32 attr) {
  if (spurs == 0 || chain == 0 || attr == 0) return static_cast<i32>(SPURS_JC_ERR_NULL);
  // Everything is taken from the attribute in guest memory at this moment; changing the attribute
  // after the create has no effect on the chain.
  const u32 entry = spurs_load32(attr + ATTR_LIST);
  const u32 desc_size = spurs_load16(attr + ATTR_DESC_SIZE), max_grab = spurs_load16(attr + ATTR_MAX_GRAB);
  // The calls below the limit dump the raw words and the command list, and the one that draws the
  // limit itself prints the notice, so the notice appears once.
  const u32 n = g_wa_raw.next();
  if (n < SPURS_JC_CREATE_REPORTS) {
    dump_attribute(chain, attr);
    if (dumpable(entry)) spurs_jobchain_dump_commands("CreateJobChainWA", entry);
  } else if (n == SPURS_JC_CREATE_REPORTS) {
    std::printf("[cellSpurs] CreateJobChainWA raw dumps suppressed from here\n");
  }
  const u32 name = spurs_load32(attr + ATTR_NAME);
  std::printf("[cellSpurs] CreateJobChainWithAttribute(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u name=\"%s\")\n",
              chain, entry, desc_size, max_grab, spurs_log_text(name).c_str());
  const i32 slot = spurs_jobchain_register(chain, entry, desc_size, max_grab, "CreateJobChainWA");
  // Has to follow the registration, which clears the mask. A full registry is logged there and the
  // call still returns 0; a later Run then reports the chain as unknown.
  if (slot >= 0) g_spurs_jobchains[slot].priority_mask.store(mask_of(spurs_ptr(attr + ATTR_PRIORITIES)));
  return 0;
}

// The same registration from plain arguments. The first argument is ignored, and the contention
// and auto-request values are only logged.
i32 cellSpursCreateJobChain(u32, u32 chain, u32 list, u32 desc_size, u32 max_grab, u32 priorities,
                            u32 max_contention, u32 auto_request) {
  if (chain == 0) return static_cast<i32>(SPURS_JC_ERR_NULL);
  if (g_create_lines.take(SPURS_JC_CREATE_REPORTS)) {
    std::printf("[cellSpurs] CreateJobChain(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u autoReq=%u)\n",
                chain, list, desc_size, max_grab, max_contention, auto_request);
    if (dumpable(list)) spurs_jobchain_dump_commands("CreateJobChain", list);
  }
  // The priority table is looked up by chain address, so it can be applied only after the chain
  // has been registered.
  if (spurs_jobchain_register(chain, list, desc_size, max_grab, "CreateJobChain") >= 0)
    spurs_jobchain_set_priorities(chain, priorities);
  return 0;
}

// ---- Run, shutdown, join, error, id ----------------------------------------------------------

i32 cellSpursRunJobChain(u32 chain) {
  spurs_jobchain_run(chain, "RunJobChain");
  return 0;
}

i32 cellSpursKickJobChain(u32 chain) {
  spurs_jobchain_run(chain, "KickJobChain");
  return 0;
}

// Only the kick and restart flags: the running flag belongs to the thread that owns
// the chain, so a Run that follows cannot start a second walker beside a pass that is
// still under way.
i32 cellSpursShutdownJobChain(u32 chain) {
  if (g_shutdown_lines.take(SPURS_CALL_REPORTS)) std::printf("[cellSpurs] ShutdownJobChain(jc=0x%08X)\n", chain);
  const i32 slot = spurs_jobchain_slot(chain);
  if (slot >= 0) {
    spurs_jobchain& c = g_spurs_jobchains[slot];
    // Dropping a kick that has not been picked up lets the thread leave its loop after the current
    // pass. That pass itself goes on to its own stopping point.
    c.kick.store(0);
    // Consumed by the start of the next pass, which then begins at the entry and forgets the saved
    // resume and return addresses.
    c.restart.store(1);
  }
  return 0;
}

i32 cellSpursJoinJobChain(u32 chain) {
  if (g_join_lines.take(SPURS_CALL_REPORTS)) std::printf("[cellSpurs] JoinJobChain(jc=0x%08X)\n", chain);
  // Without this a null chain would match free records, whose address is also 0.
  if (chain == 0) return 0;
  for (spurs_jobchain& c : g_spurs_jobchains) {
    // An unknown chain matches nothing, so Join returns at once. For a known one the wait has no
    // time limit and yields until the owner gives up the running flag.
    if (c.chain.load(std::memory_order_acquire) != chain) continue;
    while (c.running.load(std::memory_order_acquire) != 0) host_thread_yield();
    // Set after the wait, so the pass being waited for cannot consume it; the next Run starts from
    // the entry.
    c.restart.store(1);
  }
  return 0;
}

i32 cellSpursJobChainGetError(u32 chain, u32 cause_out) {
  if (g_error_lines.take(SPURS_CALL_REPORTS)) std::printf("[cellSpurs] JobChainGetError(jc=0x%08X)\n", chain);
  // The cause is optional, and both it and the result report no error.
  if (cause_out != 0) vm_store32_hle(cause_out, 0);
  return 0;
}

i32 cellSpursGetJobChainId(u32 chain, u32 id_out) {
  if (chain == 0 || id_out == 0) return static_cast<i32>(SPURS_JC_ERR_NULL);
  const i32 slot = spurs_jobchain_slot(chain);
  vm_store32_hle(id_out, slot < 0 ? 0u : static_cast<u32>(slot));
  return 0;
}

// ---- Guards -----------------------------------------------------------------------------

i32 cellSpursJobGuardInitialize(u32 chain, u32 guard, u32 notify_count, u32, u32 auto_reset) {
  if (guard == 0) return static_cast<i32>(SPURS_JC_ERR_NULL);
  // A guard already known by this address keeps its record and gets new counts, so repeated
  // Initialize calls do not use up the table.
  i32 index = spurs_jobchain_find_guard(guard);
  if (index < 0) {
    for (u32 i = 0; i < SPURS_JOB_GUARDS && index < 0; i++) {
      // Must be set to 0 again for each slot: a failed compare-exchange overwrites it with the
      // value it found.
      u32 free = 0;
      // The exchange claims the record, so two threads setting up different guards cannot take the
      // same one.
      if (g_spurs_guards[i].in_use.compare_exchange_strong(free, 2)) index = static_cast<i32>(i);  // 2: being set up
    }
  }
  if (index < 0) return static_cast<i32>(SPURS_JC_ERR_NO_GUARD);
  spurs_guard& g = g_spurs_guards[index];
  g.guard.store(guard);
  g.remaining.store(notify_count);
  g.required.store(notify_count);
  g.notified.store(0);
  g.auto_reset.store(auto_reset);
  // Publishes the record after its counts; before this it is only claimed.
  g.in_use.store(1, std::memory_order_release);
  // The guest's word starts at the full count and goes down as notifications arrive.
  vm_store32_hle(guard, notify_count);
  std::printf("[cellSpurs] JobGuardInitialize(guard=0x%08X chain=0x%08X notify=%u autoReset=%u)\n", guard, chain,
              notify_count, auto_reset);
  return 0;
}

i32 cellSpursJobGuardNotify(u32 guard) {
  const i32 index = spurs_jobchain_find_guard(guard);
  if (index < 0) {
    std::printf("[cellSpurs] JobGuardNotify(0x%08X) -- unknown guard\n", guard);
    return static_cast<i32>(SPURS_JC_ERR_UNKNOWN_GUARD);
  }
  spurs_guard& g = g_spurs_guards[index];
  // The atomic add gives each caller its own count, so simultaneous notifications are not lost
  // while the chain thread subtracts what it consumed.
  const u32 notified = g.notified.fetch_add(1, std::memory_order_acq_rel) + 1;
  const u32 required = g.required.load();
  // With 3 required, the second notification leaves 1. A fourth would wrap below zero, so it is
  // held at 0; the surplus stays in the notified count for a later pass through the guard.
  const u32 remaining = notified > required ? 0 : required - notified;
  g.remaining.store(remaining);
  vm_store32_hle(guard, remaining);
  if (g_notify_lines.take(SPURS_CALL_REPORTS))
    std::printf("[cellSpurs] JobGuardNotify(0x%08X) -> %u remaining\n", guard, remaining);
  return 0;
}

i32 cellSpursJobGuardReset(u32 guard) {
  const i32 index = spurs_jobchain_find_guard(guard);
  if (index < 0) return static_cast<i32>(SPURS_JC_ERR_UNKNOWN_GUARD);
  spurs_guard& g = g_spurs_guards[index];
  // Required has become 0 once the chain has passed a guard without auto reset, and the word is
  // then written as 0.
  const u32 required = g.required.load();
  g.remaining.store(required);
  vm_store32_hle(guard, required);
  return 0;
}

// Writes plain fields as well as atomics and clears the running flags, so no chain thread may be
// alive. The test reset waits for that before calling it.
void spurs_jobchain_handlers_reset() {
  for (diag_budget* b : {&g_wa_raw, &g_create_lines, &g_shutdown_lines, &g_join_lines, &g_error_lines, &g_notify_lines})
    b->seen.store(0);
  for (spurs_jobchain& c : g_spurs_jobchains) {
    c.chain.store(0);
    c.entry = c.resume = c.return_slot = 0;
    c.desc_size = c.max_grab = 0;
    c.run_count.store(0);
    c.running.store(0);
    c.stop_command = 0;
    c.stopped_at_command = 0;
    c.kick.store(0);
    c.restart.store(0);
    c.priority_mask.store(0);
  }
  for (spurs_guard& g : g_spurs_guards) {
    g.guard.store(0);
    g.remaining.store(0);
    g.required.store(0);
    g.notified.store(0);
    g.auto_reset.store(0);
    g.in_use.store(0);
  }
}
