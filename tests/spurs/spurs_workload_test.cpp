// SPURS workloads as the game drives them: AddWorkload's slots and guest bytes, the
// attribute forms (the context form taking its ninth argument from the stack, under
// the NID python3's hashlib gives its name), RemoveWorkload, the ready counts, the
// workload flag and its receiver, and WakeUp.
#include <fstream>
#include <map>

#include "spurs_test_util.h"

namespace {

// The tests make each SPURS call by its NID, then compare the result code, the guest bytes of the
// instance and the host's g_spurs_slots. SetUp empties the SPURS tables, so wids start from 0 in
// each test. WA lies 0x100 above T_ATTR because the 192-byte (0xC0) instance attribute that
// attribute() writes for a SPURS2 instance would otherwise overlap it.
constexpr u32 WA = T_ATTR + 0x100;  // a workload attribute (56 bytes)

using SpursWorkload = SpursTest;

// The slot table is shared, so a wid belongs to one instance at a time. Instance 0 takes 0..15 and
// is refused at 16, while instance 1 goes on from 16 to 31.
TEST_F(SpursWorkload, SlotsRunOutAtSixteenAndThirtyTwoAndAreSharedByInstances) {
  instance(0, 1);
  instance(1, 1, true);
  u32 r = 0;
  for (u32 i = 0; i < 16; i++) ASSERT_EQ(add(t_spurs(0)), i);
  EXPECT_EQ(add(t_spurs(0), &r), ~0u);
  EXPECT_EQ(r, SPURS_ERR_NO_RESOURCE) << "the 17th on a first-generation instance";
  // The SPURS2 instance's first workload gets the first slot no instance uses.
  for (u32 i = 16; i < 32; i++) ASSERT_EQ(add(t_spurs(1)), i);
  // A refused add returns ~0u, which can't be mistaken for a wid; the firmware's code comes back
  // through r.
  EXPECT_EQ(add(t_spurs(1), &r), ~0u);
  EXPECT_EQ(r, SPURS_ERR_NO_RESOURCE) << "the 33rd";
  EXPECT_EQ(spurs_call("cellSpursRemoveWorkload", {t_spurs(0), 7}), 0u);
  // The freed slot goes to the other instance, which shows that the lowest free wid is taken and
  // not the one after the last.
  EXPECT_EQ(add(t_spurs(1)), 7u);
  EXPECT_EQ(kit_read8(t_spurs(1) + 0x80 + 7), 2u);
  // The mask counts wids from the top bit, 0x80000000 >> wid. Wid 7 is 0x01000000 and wids 16..31
  // are 0x0000FFFF.
  EXPECT_EQ(kit_read32(t_spurs(1) + 0xB0), 0x0100FFFFu) << "wids 7 and 16..31";
  EXPECT_EQ(kit_read32(t_spurs(0) + 0xB0), 0xFEFF0000u) << "wids 0..15 but 7";
}

TEST_F(SpursWorkload, ContentionsAndPriorityTables) {
  instance(0, 2);
  // The table begins with a zero byte, so its length is passed explicitly; a string length would
  // stop at 0.
  kit_write_bytes(T_TABLE, "\x00\x03\x00\x01\x02\x00\x00\x04", 8);
  struct row {
    const char* what;
    u32 table, min, max;
    u8 min_byte, max_byte;  // +0x40 + wid, +0x50 + wid
    // The slot keeps the maximum after the cut at 8 but before 0 is raised to 1, so this differs
    // from max_byte in the first row only.
    u32 slot_max;
    u64 priorities;         // the workload info's eight bytes
  };
  const row rows[] = {
      {"contentions 0 are written as 1, the slot keeps 0", 0, 0, 0, 1, 1, 0, 0x0101010101010101ull},
      {"maximum cut at 8", 0, 3, 20, 3, 8, 8, 0x0101010101010101ull},
      {"the game's table", T_TABLE, 1, 2, 1, 2, 2, 0x0003000102000004ull},
  };
  // The workloads are not removed between rows, so the rows get wids 0, 1 and 2.
  for (const row& r : rows) {
    u32 code = 0;
    const u32 wid = add(t_spurs(0), &code, r.table, r.min, r.max);
    ASSERT_EQ(code, 0u) << r.what;
    EXPECT_EQ(kit_read8(t_spurs(0) + 0x40 + wid), r.min_byte) << r.what;
    EXPECT_EQ(kit_read8(t_spurs(0) + 0x50 + wid), r.max_byte) << r.what;
    EXPECT_EQ(g_spurs_slots[wid].max_contention, r.slot_max) << r.what;
    EXPECT_EQ(g_spurs_slots[wid].min_contention, r.min) << r.what;
    // Each workload info is 32 bytes from +0xB00, with its priorities at +0x18. For wid 2 that is
    // 0xB00 + 0x40 + 0x18 = 0xB58.
    EXPECT_EQ(kit_read64(t_spurs(0) + 0xB00 + 32 * wid + 0x18), r.priorities) << r.what;
  }
  // The attribute initialisers leave zeros without a table: such a workload runs nowhere.
  kit_write64(WA + 24, 0x1111111111111111ull);
  // The eight arguments end with the minimum contention, 2. No maximum is passed here; that would
  // be the ninth argument.
  EXPECT_EQ(spurs_call("cellSpursWorkloadAttributeInitialize", {WA, 1, 0x360001, T_PM, 0x100, 7, 0, 2}), 0u);
  EXPECT_EQ(kit_read64(WA + 24), 0u);
  // T_OUT still holds the last row's wid, 2, so the next workload must get 3. It is read before
  // the call below overwrites it.
  const u32 wid = kit_read32(T_OUT) + 1;
  EXPECT_EQ(spurs_call("cellSpursAddWorkloadWithAttribute", {t_spurs(0), T_OUT, WA}), 0u);
  EXPECT_EQ(kit_read32(T_OUT), wid);
  EXPECT_EQ(kit_read64(t_spurs(0) + 0xB00 + 32 * wid + 0x18), 0u);
  EXPECT_EQ(kit_read64(t_spurs(0) + 0xB00 + 32 * wid + 0x08), 7u) << "the attribute's argument";
  EXPECT_EQ(kit_read8(t_spurs(0) + 0x50 + wid), 1u) << "the initialisers' maximum contention is 1";
}

TEST_F(SpursWorkload, AddAndRemoveChangeTheGuestInstance) {
  instance(0, 2);
  // Stale reasons to run from an earlier workload of the wid are cleared by AddWorkload.
  kit_write8(t_spurs(0) + 0x01, 9);
  kit_write8(t_spurs(0) + 0x21, 4);
  // One bit per wid, the top bit being wid 0. The two adds clear only their own bits, so 0xFFFF
  // must become 0x3FFF.
  kit_write16(t_spurs(0) + 0x70, 0xFFFF);
  EXPECT_EQ(add(t_spurs(0)), 0u);
  // The stale bytes at +0x01 and +0x21 belong to wid 1, so this second add is the one that has to
  // clear them.
  EXPECT_EQ(add(t_spurs(0)), 1u);
  EXPECT_EQ(kit_read8(t_spurs(0) + 0x01), 0u);
  EXPECT_EQ(kit_read8(t_spurs(0) + 0x21), 0u);
  EXPECT_EQ(kit_read16(t_spurs(0) + 0x70), 0x3FFFu);
  EXPECT_EQ(kit_read32(t_spurs(0) + 0xB00 + 32 + 0x14), 0x01000000u) << "unique id byte";
  EXPECT_EQ(kit_read32(t_spurs(0) + 0xB0), 0xC0000000u);
  EXPECT_EQ(kit_read8(t_spurs(0) + 0xBD), 0xFFu);
  EXPECT_EQ(spurs_call("cellSpursRemoveWorkload", {t_spurs(0), 0}), 0u);
  // The state byte at +0x80 + wid is 2 after an add, as the slot test shows, and 3 after a
  // removal.
  EXPECT_EQ(kit_read8(t_spurs(0) + 0x80), 3u);
  EXPECT_EQ(kit_read32(t_spurs(0) + 0xB0), 0x40000000u);
  EXPECT_EQ(g_spurs_slots[0].in_use, 0u);
  EXPECT_EQ(g_spurs_slots[0].pm, T_PM) << "the other fields stay";
  struct row {
    u64 spurs, wid;
    u32 result;
  };
  // The last row names a wid that is in use, but at an address where no instance was made, so the
  // instance lookup decides the result.
  const row refusals[] = {
      {0, 1, SPURS_ERR_NULL},
      {t_spurs(0), 32, SPURS_ERR_INVAL},
      {t_spurs(0), 0, SPURS_ERR_SRCH},  // removed already
      {t_spurs(3), 1, SPURS_ERR_NO_INSTANCE},
  };
  for (const row& r : refusals)
    EXPECT_EQ(spurs_call("cellSpursRemoveWorkload", {r.spurs, r.wid}), r.result) << r.spurs << " " << r.wid;
  // No policy module runs in this test. Setting the host's active count by hand stands for one
  // running on an SPU.
  spurs_find(t_spurs(0))->active[1] = 1;
  EXPECT_EQ(spurs_call("cellSpursRemoveWorkload", {t_spurs(0), 1}), SPURS_ERR_PM_RUNNING);
  EXPECT_EQ(g_spurs_slots[1].in_use, 1u) << "nothing changes while its policy module runs";
  spurs_find(t_spurs(0))->active[1] = 0;
  EXPECT_EQ(spurs_call("cellSpursAddWorkload", {0, T_OUT, T_PM, 1, 0, 0, 1, 1}), SPURS_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursAddWorkload", {t_spurs(0), 0, T_PM, 1, 0, 0, 1, 1}), SPURS_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursAddWorkload", {t_spurs(2), T_OUT, T_PM, 1, 0, 0, 1, 1}), SPURS_ERR_NO_INSTANCE);
}

TEST_F(SpursWorkload, AttributeFormsAndTheContextHandler) {
  instance(0, 2);
  kit_write_bytes(T_TABLE, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  kit_write_string(T_TABLE + 0x20, "job");
  kit_write_string(T_TABLE + 0x40, "main");
  // Through the registry: the override row holds the context form.
  std::map<std::string, u32> oracle;
  std::ifstream nids(kit_test_data() + "/spurs_nids.txt");
  for (std::string hex, name; nids >> hex >> name;) oracle[name] = static_cast<u32>(std::stoul(hex, nullptr, 16));
  // Checked before the lookup below, because operator[] would insert a missing name with NID 0 and
  // hide the cause.
  ASSERT_EQ(oracle.count("_cellSpursWorkloadAttributeInitialize"), 1u) << "the NID oracle did not run";
  const u32 nid = oracle["_cellSpursWorkloadAttributeInitialize"];
  bool registered = false;
  // NID and handler must match in the same row; finding each in a different row would prove
  // nothing.
  for (u32 i = 0; i < ppu_hle_override_count(); i++)
    registered |= ppu_hle_override_row(i).nid == nid &&
                  ppu_hle_override_row(i).handler == cellSpurs_workload_attribute_ctx_handler;
  EXPECT_TRUE(registered) << "the context form under hashlib's NID";

  // The ninth argument: the low word of the doubleword at r1 + 0x70.
  kit_write64(SPURS_TEST_STACK + 0x70, 0xDEADBEEF00000005ull);
  // The eight arguments fill r3..r10. The ninth's place follows from the PPC64 stack frame: a
  // 0x30-byte header, then eight doublewords, gives 0x30 + 0x40 = 0x70. The 0xDEADBEEF half would
  // show up in the result if more than the low word were used.
  ppu_context c = kit_stack_context(SPURS_TEST_STACK, {WA, 1, 0x360001, T_PM, 0x200, 0xABCDull, T_TABLE, 2});
  ppu_hle_call(nid, &c);
  EXPECT_EQ(c.gpr[3], 0u);
  EXPECT_EQ(kit_read32(WA + 36), 5u);
  // A new context is needed because the call left its result in r3. The call goes through
  // ppu_hle_call since spurs_call would cut r3 to 32 bits and lose the sign extension checked
  // next.
  c = kit_stack_context(SPURS_TEST_STACK, {0, 1, 0x360001, T_PM, 0x200, 0xABCDull, T_TABLE, 2});
  ppu_hle_call(nid, &c);
  EXPECT_EQ(c.gpr[3], 0xFFFFFFFF80410711ull) << "sign-extended";

  EXPECT_EQ(spurs_call("cellSpursWorkloadAttributeSetName", {WA, T_TABLE + 0x20, T_TABLE + 0x40}), 0u);
  // The attribute keeps the guest addresses of the texts, not copies, so both texts must stay in
  // place until the add prints them.
  EXPECT_EQ(kit_read32(WA + 40), T_TABLE + 0x20);
  EXPECT_EQ(kit_read32(WA + 44), T_TABLE + 0x40);
  testing::internal::CaptureStdout();
  EXPECT_EQ(spurs_call("cellSpursAddWorkloadWithAttribute", {t_spurs(0), T_OUT, WA}), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellSpurs] AddWorkloadWA: pm=0x10100000 size=512 data=0x000000000000ABCD minC=2 maxC=5 "
                     "name=job/main"),
            std::string::npos)
      << out;
  const u32 wid = kit_read32(T_OUT);
  EXPECT_EQ(g_spurs_slots[wid].max_contention, 5u);
  EXPECT_EQ(g_spurs_slots[wid].data, 0xABCDull);
  EXPECT_EQ(kit_read64(t_spurs(0) + 0xB00 + 32 * wid + 0x18), 0x0102030405060708ull);

  struct row {
    const char* fn;
    // The lists' arrays live as long as the table only because the rows are brace-initialised in
    // place; a row copied out of a helper function would point at dead storage.
    std::initializer_list<u64> args;
  };
  const row nulls[] = {
      {"cellSpursWorkloadAttributeInitialize", {0, 1, 1, T_PM, 1, 0, 0, 1}},
      {"cellSpursWorkloadAttributeSetName", {0, 0, 0}},
      {"cellSpursAddWorkloadWithAttribute", {t_spurs(0), T_OUT, 0}},
      {"cellSpursGetWorkloadFlag", {t_spurs(0), 0}},
      {"cellSpursWakeUp", {0}},
  };
  for (const row& r : nulls) {
    ppu_context n = kit_stack_context(SPURS_TEST_STACK, r.args);
    ppu_hle_call(ppu_hle_nid_from_name(r.fn), &n);
    EXPECT_EQ(static_cast<u32>(n.gpr[3]), SPURS_ERR_NULL) << r.fn;
  }
}

TEST_F(SpursWorkload, ReadyCounts) {
  // A SPURS2 instance is needed: the 18 adds give wids 0..17, and a first-generation one stops
  // after 16.
  instance(0, 2, true);
  for (u32 i = 0; i < 18; i++) add(t_spurs(0));
  struct row {
    const char* what;
    const char* fn;
    u32 wid;
    std::initializer_list<u64> rest;  // after the wid
    u8 count;                         // the ready count after the call
    u32 old;                          // the old value reported (~0u: none)
  };
  // The order matters, as each row starts from the count the one before left on wid 3: 7, swapped
  // to 2, compared with 2 and set to 9, then compared with 1 and left at 9.
  const row rows[] = {
      {"store", "cellSpursReadyCountStore", 3, {7}, 7, ~0u},
      {"swap", "cellSpursReadyCountSwap", 3, {T_OUT + 0x40, 2}, 2, 7},
      {"compare matches", "cellSpursReadyCountCompareAndSwap", 3, {T_OUT + 0x40, 2, 9}, 9, 2},
      {"compare differs: no change, current count reported", "cellSpursReadyCountCompareAndSwap", 3,
       {T_OUT + 0x40, 1, 4}, 9, 9},
      {"SPURS2 wid 17 at +17", "cellSpursReadyCountStore", 17, {5}, 5, ~0u},
  };
  for (const row& r : rows) {
    // Overwrites the old value from the row before, so a call that reports nothing can't pass on a
    // leftover.
    kit_write32(T_OUT + 0x40, 0xEEEEEEEE);
    std::vector<u64> args = {t_spurs(0), r.wid};
    args.insert(args.end(), r.rest.begin(), r.rest.end());
    ppu_context c = kit_stack_context(SPURS_TEST_STACK);
    for (std::size_t i = 0; i < args.size(); i++) c.gpr[3 + i] = args[i];
    ppu_hle_call(ppu_hle_nid_from_name(r.fn), &c);
    EXPECT_EQ(c.gpr[3], 0u) << r.what;
    EXPECT_EQ(kit_read8(t_spurs(0) + r.wid), r.count) << r.what;
    EXPECT_EQ(g_spurs_slots[r.wid].last_ready, r.count) << r.what;
    if (r.old != ~0u) {
      EXPECT_EQ(kit_read32(T_OUT + 0x40), r.old) << r.what;
    }
  }
  EXPECT_EQ(spurs_call("cellSpursReadyCountSwap", {t_spurs(0), 3, 0, 1}), SPURS_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursReadyCountStore", {t_spurs(0), 32, 1}), SPURS_ERR_INVAL);
  // Wid 30 is in range for a SPURS2 instance but has no workload, so the code differs from that of
  // wid 32.
  EXPECT_EQ(spurs_call("cellSpursReadyCountStore", {t_spurs(0), 30, 1}), SPURS_ERR_SRCH);
}

TEST_F(SpursWorkload, FlagReceiverAndTheWorkloadFlag) {
  instance(0, 2);
  add(t_spurs(0));
  add(t_spurs(0));
  EXPECT_EQ(spurs_call("cellSpursGetWorkloadFlag", {t_spurs(0), T_OUT}), 0u);
  EXPECT_EQ(kit_read32(T_OUT), t_spurs(0) + 0x60);
  kit_write32(t_spurs(0) + 0x6C, 0);  // the game raised the flag
  struct row {
    const char* what;
    u64 spurs, wid, set;
    u32 result;
    u8 receiver;
    u32 flag_word;
  };
  // The rows build on each other. The first makes wid 1 the receiver and turns the flag word from
  // 0 to all ones; the refusals after it must leave both alone until wid 1 clears itself and the
  // byte returns to 0xFF, meaning no receiver.
  const row rows[] = {
      {"set", t_spurs(0), 1, 1, 0, 1, 0xFFFFFFFF},
      {"a second receiver", t_spurs(0), 0, 1, SPURS_ERR_BUSY, 1, 0xFFFFFFFF},
      {"a clear by another wid", t_spurs(0), 0, 0, SPURS_ERR_PERM, 1, 0xFFFFFFFF},
      {"the receiver clears", t_spurs(0), 1, 0, 0, 0xFF, 0xFFFFFFFF},
      {"a wid with no workload", t_spurs(0), 5, 1, SPURS_ERR_SRCH, 0xFF, 0xFFFFFFFF},
      {"wid 16 on a first-generation instance", t_spurs(0), 16, 1, SPURS_ERR_INVAL, 0xFF, 0xFFFFFFFF},
      {"misaligned", t_spurs(0) + 8, 0, 1, SPURS_ERR_ALIGN, 0xFF, 0xFFFFFFFF},
      {"null", 0, 0, 1, SPURS_ERR_NULL, 0xFF, 0xFFFFFFFF},
  };
  for (const row& r : rows) {
    EXPECT_EQ(spurs_call("_cellSpursWorkloadFlagReceiver", {r.spurs, r.wid, r.set}), r.result) << r.what;
    // Read from instance 0 even when the row passes a null or misaligned address, to show that a
    // refused call changes nothing there.
    EXPECT_EQ(kit_read8(t_spurs(0) + 0x77), r.receiver) << r.what;
    EXPECT_EQ(kit_read32(t_spurs(0) + 0x6C), r.flag_word) << r.what;
  }
}

TEST_F(SpursWorkload, WakeUpClearsTheIdleCounters) {
  instance(0, 1);
  spurs_instance* in = spurs_find(t_spurs(0));
  // Taken by reference so that the host's own counters change; any nonzero value would do to make
  // the clearing visible.
  for (u8& idle : in->idle) idle = 4;
  EXPECT_EQ(spurs_call("cellSpursWakeUp", {t_spurs(0)}), 0u);
  for (u8 idle : in->idle) EXPECT_EQ(idle, 0u);
  EXPECT_EQ(spurs_call("cellSpursWakeUp", {t_spurs(1)}), SPURS_ERR_NO_INSTANCE);
}

}  // namespace
