// SPURS instances and attributes as the game drives them: the guest instance after
// Initialize against python3's image written from the layout table, the SPU counts,
// alignment and name rules, the record table, maximum contention and priorities, and
// Finalize releasing only its own instance's workloads.
#include <cstring>

#include "spurs_test_util.h"

namespace {

// Loads an expected guest image by its base name from the spurs folder of the test data.
std::vector<u8> golden(const char* name) { return kit_file_bytes(kit_test_data() + "/spurs/" + name + ".bin"); }

// Which bytes differ, for a readable failure.
std::string first_differences(const std::vector<u8>& got, const std::vector<u8>& want) {
  std::string out;
  int shown = 0;
  // Stops after eight differences so that a wholly wrong image does not flood the log. Only the
  // common length is compared: a pure size mismatch gives an empty text, and the caller's
  // comparison of the vectors still fails.
  for (std::size_t i = 0; i < got.size() && i < want.size() && shown < 8; i++) {
    if (got[i] == want[i]) continue;
    char line[64];
    std::snprintf(line, sizeof line, " +0x%zX: %02X want %02X", i, got[i], want[i]);
    out += line;
    shown++;
  }
  return out;
}

using SpursInstance = SpursTest;

// Compares whole guest images byte for byte, first after Initialize and then after AddWorkload,
// for a 4096-byte first-generation instance and an 8192-byte SPURS2 one.
TEST_F(SpursInstance, InitializedInstancesMatchTheLayoutImages) {
  // Stale bytes under the instance must be cleared by Initialize.
  std::vector<u8> dirt(8192, 0xA5);
  kit_write_bytes(t_spurs(0), dirt.data(), 8192);
  kit_write_bytes(t_spurs(2), dirt.data(), 8192);
  instance(0, 3);
  instance(2, 5, true);
  const std::vector<u8> gen1 = golden("gen1_init"), s2 = golden("spurs2_init");
  ASSERT_EQ(gen1.size(), 4096u) << "tools/fixtures/spurs_instances.py did not run";
  ASSERT_EQ(s2.size(), 8192u);
  const std::vector<u8> got1 = guest(t_spurs(0), 4096), got2 = guest(t_spurs(2), 8192);
  EXPECT_EQ(got1, gen1) << first_differences(got1, gen1);
  EXPECT_EQ(got2, s2) << first_differences(got2, s2);
  // The fill covered 8192 bytes, so the first byte past the instance must still hold it.
  EXPECT_EQ(kit_read8(t_spurs(0) + 4096), 0xA5) << "a first-generation instance is 4096 bytes";

  // AddWorkload's fields too: wid 0 of the first; then, once its Finalize has freed wid 0
  // (its guest bytes stay), wid 17 of SPURS2 after 17 fillers, whose contention nibbles
  // share bytes with wids 0 and 1.
  kit_write_bytes(T_TABLE, "\x01\x02\x03\x04\x05\x06\x07\x00", 8);
  ASSERT_EQ(spurs_call("cellSpursAddWorkload",
                       {t_spurs(0), T_OUT, 0x00A00000, 0x2200, 0x0123456789ABCDEFull, T_TABLE, 2, 20}),
            0u);
  // Wids are shared between instances. With wid 0 still taken, the seventeen fillers would end at
  // 17 and the workload under test would get 18, which does not match the image.
  ASSERT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
  for (u32 wid = 0; wid < 17; wid++)
    ASSERT_EQ(spurs_call("cellSpursAddWorkload", {t_spurs(2), T_OUT, 0x00B00000, 0x100, 0, 0, 0, 0}), 0u);
  ASSERT_EQ(spurs_call("cellSpursAddWorkload",
                       {t_spurs(2), T_OUT, 0x00A00000, 0x2200, 0x0123456789ABCDEFull, T_TABLE, 2, 20}),
            0u);
  EXPECT_EQ(kit_read32(T_OUT), 17u);
  const std::vector<u8> add1 = golden("gen1_add"), add2 = golden("spurs2_add");
  // The first instance is read only now, after its Finalize, so this also shows that Finalize
  // leaves the guest bytes as AddWorkload wrote them.
  const std::vector<u8> after1 = guest(t_spurs(0), 4096), after2 = guest(t_spurs(2), 8192);
  EXPECT_EQ(after1, add1) << first_differences(after1, add1);
  EXPECT_EQ(after2, add2) << first_differences(after2, add2);
}

// Two ranges meet here. The attribute keeps 1 to 8 and turns 0 or 9 into 1 without an error, while
// Initialize refuses 0 and anything above six. An attribute of 7 is therefore stored and fails
// only when it is used.
TEST_F(SpursInstance, SpuCountsAndAttributeRules) {
  struct row {
    const char* what;
    // Zero already selects the plain Initialize, so a row that wants an attribute count of 0
    // carries 0xFFFF, which is turned back into 0 before the call.
    u32 attr_nspus;  // 0: cellSpursInitialize with init_nspus instead
    u32 init_nspus;
    u32 stored;      // the attribute's stored count (attribute rows)
    u32 result;
  };
  const row rows[] = {
      {"six SPUs", 0, 6, 0, 0},
      {"seven SPUs refused", 0, 7, 0, SPURS_ERR_INVAL},
      {"no SPU refused", 0, 0, 0, SPURS_ERR_INVAL},
      {"attribute 1", 1, 0, 1, 0},
      {"attribute 7 stored, refused at Initialize", 7, 0, 7, SPURS_ERR_INVAL},
      {"attribute 8 stored, refused at Initialize", 8, 0, 8, SPURS_ERR_INVAL},
      {"attribute 0 stored as 1", 0xFFFF, 0, 1, 0},
      {"attribute 9 stored as 1", 9, 0, 1, 0},
  };
  for (const row& r : rows) {
    // Without the reset, the instance made by an earlier row would still occupy this address and
    // the next Initialize would be refused as busy.
    spurs_reset_for_tests();
    u32 result;
    if (r.attr_nspus == 0) {
      result = spurs_call("cellSpursInitialize", {t_spurs(0), r.init_nspus, 100, 1000, 0});
    } else {
      const u32 n = r.attr_nspus == 0xFFFF ? 0 : r.attr_nspus;
      ASSERT_EQ(spurs_call("_cellSpursAttributeInitialize", {T_ATTR, 2, 0x360001, n, 100, 1000, 0}), 0u);
      i32 stored;
      kit_read_bytes(T_ATTR, &stored, 4);  // host byte order: the attribute is the runtime's own
      EXPECT_EQ(static_cast<u32>(stored), r.stored) << r.what;
      result = spurs_call("cellSpursInitializeWithAttribute", {t_spurs(0), T_ATTR});
    }
    EXPECT_EQ(result, r.result) << r.what;
    if (r.result == 0) {
      EXPECT_EQ(spurs_call("cellSpursGetNumSpuThread", {t_spurs(0), T_OUT}), 0u);
      EXPECT_EQ(kit_read32(T_OUT), r.attr_nspus == 0 ? r.init_nspus : r.stored) << r.what;
    } else {
      // A refused Initialize must not leave a record behind, so the lookup finds no instance.
      EXPECT_EQ(spurs_call("cellSpursGetNumSpuThread", {t_spurs(0), T_OUT}), SPURS_ERR_NO_INSTANCE) << r.what;
    }
  }
}

TEST_F(SpursInstance, NullsAlignmentAndRangeChecks) {
  // Leaves a valid two-SPU attribute at T_ATTR, so the rows that pass it fail only for the reason
  // they name.
  attribute(2);
  struct row {
    const char* fn;
    // The list does not own its arguments. Their array lives as long as the rows table because the
    // table is initialized in place, so a list copied out must not outlive it.
    std::initializer_list<u64> args;
    u32 result;
  };
  // The order of the rows matters. The instance accepted at t_spurs(1) + 0x44 is used by the later
  // GetNumSpuThread row, whose only error is then its null output. 0xFFFFF000 is aligned, but
  // adding 8192 bytes runs past the end of the 32-bit address space.
  const row rows[] = {
      {"cellSpursInitialize", {0, 2, 100, 1000, 0}, SPURS_ERR_NULL},
      {"cellSpursInitializeWithAttribute", {t_spurs(0), 0}, SPURS_ERR_NULL},
      {"cellSpursInitializeWithAttribute2", {0, T_ATTR}, SPURS_ERR_NULL},
      // Only the SPURS2 form wants 128-byte alignment and all 8192 bytes in guest memory.
      {"cellSpursInitializeWithAttribute2", {t_spurs(0) + 0x40, T_ATTR}, SPURS_ERR_ALIGN},
      {"cellSpursInitializeWithAttribute2", {t_spurs(0) + 1, T_ATTR}, SPURS_ERR_ALIGN},
      {"cellSpursInitializeWithAttribute2", {0xFFFFF000, T_ATTR}, SPURS_ERR_INVAL},
      {"cellSpursInitializeWithAttribute", {t_spurs(1) + 0x44, T_ATTR}, 0},
      {"cellSpursInitialize", {t_spurs(2) + 1, 1, 100, 1000, 0}, 0},
      {"cellSpursFinalize", {0}, SPURS_ERR_NULL},
      {"cellSpursFinalize", {t_spurs(3)}, SPURS_ERR_NO_INSTANCE},
      {"cellSpursGetNumSpuThread", {t_spurs(1) + 0x44, 0}, SPURS_ERR_NULL},
      {"cellSpursAttributeInitialize", {0, 2, 100, 1000, 0}, SPURS_ERR_NULL},
      {"cellSpursAttributeSetNamePrefix", {0, T_TABLE, 3}, SPURS_ERR_NULL},
      {"cellSpursAttributeSetSpuThreadGroupType", {0, 1}, SPURS_ERR_NULL},
      {"cellSpursAttributeSetSpuThreadGroupType", {T_ATTR, 1}, 0},
      {"cellSpursAttributeEnableSpuPrintfIfAvailable", {0}, SPURS_ERR_NULL},
      {"cellSpursAttributeEnableSpuPrintfIfAvailable", {T_ATTR}, 0},
      {"cellSpursAttributeEnableSystemWorkload", {T_ATTR, 0, 0, 0}, SPURS_ERR_NULL},
      {"cellSpursAttributeEnableSystemWorkload", {T_ATTR + 4, T_TABLE, 0, 0}, SPURS_ERR_ALIGN},
      {"cellSpursAttributeEnableSystemWorkload", {T_ATTR, T_TABLE, 0, 0}, 0},
  };
  for (const row& r : rows) {
    // Every row gets a fresh context. Only the low 32 bits of r3 are compared, since the error
    // codes are 32 bits wide.
    ppu_context c = kit_stack_context(SPURS_TEST_STACK, r.args);
    ppu_hle_call(ppu_hle_nid_from_name(r.fn), &c);
    EXPECT_EQ(static_cast<u32>(c.gpr[3]), r.result) << r.fn << " " << std::hex << c.gpr[3];
  }
}

TEST_F(SpursInstance, NamePrefixKeepsFifteenCharactersAndInitializeLogsIt) {
  attribute(2, "ABCDEFGHIJKLMNOPQRST");
  // The name starts at +36 of the attribute. Of the twenty characters given, A to O are kept and
  // the rest are cut.
  EXPECT_EQ(kit_read_string(T_ATTR + 36), "ABCDEFGHIJKLMNO");
  // A null name or a zero length changes nothing.
  EXPECT_EQ(spurs_call("cellSpursAttributeSetNamePrefix", {T_ATTR, 0, 5}), 0u);
  EXPECT_EQ(spurs_call("cellSpursAttributeSetNamePrefix", {T_ATTR, T_TABLE, 0}), 0u);
  EXPECT_EQ(kit_read_string(T_ATTR + 36), "ABCDEFGHIJKLMNO");
  testing::internal::CaptureStdout();
  EXPECT_EQ(spurs_call("cellSpursInitializeWithAttribute", {t_spurs(0), T_ATTR}), 0u);
  // Plain Initialize takes no attribute and so no name, and its log line shows empty quotes.
  EXPECT_EQ(spurs_call("cellSpursInitialize", {t_spurs(1), 1, 100, 1000, 0}), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[cellSpurs] Initialize \"ABCDEFGHIJKLMNO\" ea=0x10010000 nSpus=2 (real BE instance + kernel poll)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[cellSpurs] Initialize \"\" ea=0x10014000 nSpus=1"), std::string::npos) << out;
}

TEST_F(SpursInstance, FourRecordsAFifthRefusedAndARunningInstanceBusy) {
  // Fills every record, so the next address has nowhere to go.
  for (u32 k = 0; k < 4; k++) instance(k, 1);
  EXPECT_EQ(spurs_call("cellSpursInitialize", {t_spurs(4), 1, 100, 1000, 0}), SPURS_ERR_NO_RESOURCE);
  // The table is still full here, yet the answer is BUSY and not NO_RESOURCE: an address that is
  // already running is recognized before a free record is looked for.
  EXPECT_EQ(spurs_call("cellSpursInitialize", {t_spurs(2), 1, 100, 1000, 0}), SPURS_ERR_BUSY);
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(2)}), 0u);
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(2)}), SPURS_ERR_NO_INSTANCE);
  // The freed record takes the fifth instance; its guest bytes stay after Finalize.
  EXPECT_EQ(kit_read8(t_spurs(2) + SPURS_OFF_FLAG_RECEIVER), 0xFF);
  EXPECT_EQ(spurs_call("cellSpursInitialize", {t_spurs(4), 2, 100, 1000, 0}), 0u);
  // Index 2 shows that the fifth instance took the record just freed. The index also goes into the
  // pseudo thread ids, so it matters which record is used.
  EXPECT_EQ(spurs_index(spurs_find(t_spurs(4))), 2u);
}

TEST_F(SpursInstance, FinalizeIsRefusedWhileAPolicyModuleRuns) {
  instance(0, 2);
  const u32 wid = add(t_spurs(0));
  // Set by hand, since no worker runs in this test. While it is nonzero, Finalize must refuse and
  // leave both the instance and its slot as they were.
  spurs_find(t_spurs(0))->active[wid] = 1;  // a worker runs its policy module
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), SPURS_ERR_BUSY);
  EXPECT_EQ(spurs_call("cellSpursGetNumSpuThread", {t_spurs(0), T_OUT}), 0u) << "nothing changed";
  EXPECT_EQ(g_spurs_slots[wid].in_use, 1u);
  // Once the run is over, the same call succeeds.
  spurs_find(t_spurs(0))->active[wid] = 0;
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
}

TEST_F(SpursInstance, FinalizeReleasesOnlyItsOwnWorkloads) {
  instance(0, 2);
  instance(1, 2);
  // The adds alternate, so each instance owns wids that are not adjacent: 0 and 2 for the first, 1
  // and 3 for the second. A Finalize that freed a range, or everything, would be noticed.
  EXPECT_EQ(add(t_spurs(0)), 0u);
  EXPECT_EQ(add(t_spurs(1)), 1u);
  EXPECT_EQ(add(t_spurs(0)), 2u);
  EXPECT_EQ(add(t_spurs(1)), 3u);
  EXPECT_EQ(spurs_call("cellSpursFinalize", {t_spurs(0)}), 0u);
  for (u32 wid : {0u, 2u}) EXPECT_EQ(g_spurs_slots[wid].in_use, 0u) << wid;
  for (u32 wid : {1u, 3u}) {
    EXPECT_EQ(g_spurs_slots[wid].owner, t_spurs(1)) << wid;
    // This call works only for a live workload of the instance passed in, so success shows that
    // the slot is still usable and not merely marked with its owner.
    EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {t_spurs(1), wid, 3}), 0u) << "wid " << wid << " kept";
  }
  EXPECT_EQ(add(t_spurs(1)), 0u) << "the freed wids are taken again";
}

TEST_F(SpursInstance, MaxContentionIsCutAtEightAndPlacedInTheWidsNibble) {
  instance(0, 2);
  instance(1, 2, true);
  const u32 gen1 = t_spurs(0), s2 = t_spurs(1);
  EXPECT_EQ(add(gen1), 0u);
  EXPECT_EQ(add(gen1), 1u);
  // Wids 0 and 1 went to the first instance, so eighteen adds reach wid 19, which shares its
  // contention byte with wid 3.
  for (u32 i = 0; i < 18; i++) add(s2);  // wids 2..19
  struct row {
    u32 spurs, wid, maximum;
    u32 byte_at;  // offset from the instance
    u8 byte;      // the whole byte after the call
    u32 slot;
  };
  // On SPURS2 wids w and w + 16 share +0x50 + (w & 15): wid 3 is the low nibble and
  // wid 19 the high one (both start at 1 from AddWorkload).
  const row rows[] = {
      {gen1, 0, 20, 0x50, 8, 8},
      {gen1, 1, 0, 0x51, 0, 0},
      {gen1, 1, 5, 0x51, 5, 5},
      {s2, 3, 20, 0x53, 0x18, 8},
      {s2, 19, 6, 0x53, 0x68, 6},
      {s2, 19, 0, 0x53, 0x08, 0},
      {s2, 3, 0, 0x53, 0x00, 0},
  };
  for (const row& r : rows) {
    EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {r.spurs, r.wid, r.maximum}), 0u) << r.wid;
    // The whole byte is compared, not just the nibble, so a write that disturbs the neighbouring
    // wid fails here.
    EXPECT_EQ(kit_read8(r.spurs + r.byte_at), r.byte) << "wid " << r.wid << " max " << r.maximum;
    EXPECT_EQ(g_spurs_slots[r.wid].max_contention, r.slot) << r.wid;
  }
  // The errors are told apart: a null instance, a wid past 31, a wid not in use, a wid owned by
  // the other instance, and an address where nothing was initialized.
  EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {0, 0, 1}), SPURS_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {gen1, 32, 1}), SPURS_ERR_INVAL);
  EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {gen1, 5, 1}), SPURS_ERR_SRCH) << "no workload";
  EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {gen1, 3, 1}), SPURS_ERR_SRCH) << "another instance's";
  EXPECT_EQ(spurs_call("cellSpursSetMaxContention", {t_spurs(3), 0, 1}), SPURS_ERR_NO_INSTANCE);
}

TEST_F(SpursInstance, SetPrioritiesWritesTheSlotAndTheWorkloadInfo) {
  instance(0, 2, true);
  // Eighteen adds give wids 0 to 17, so there is one to test in each half of the workload
  // information.
  for (u32 i = 0; i < 18; i++) add(t_spurs(0));
  kit_write_bytes(T_TABLE, "\x09\x08\x07\x06\x05\x04\x03\x02", 8);
  for (u32 wid : {4u, 17u}) {
    EXPECT_EQ(spurs_call("cellSpursSetPriorities", {t_spurs(0), wid, T_TABLE}), 0u);
    // The information is in two blocks of 32-byte entries, at 0xB00 for wids 0 to 15 and at 0x1000
    // for the rest. Wid 4 is at 0xB80 and wid 17 at 0x1020, each with its priorities 0x18 further
    // on.
    const u32 info = t_spurs(0) + (wid < 16 ? 0xB00 + 32 * wid : 0x1000 + 32 * (wid - 16));
    EXPECT_EQ(kit_read64(info + 0x18), 0x0908070605040302ull) << wid;
    // The priorities are held twice, in guest memory and in the host slot, and the call must
    // update both.
    EXPECT_EQ(std::memcmp(g_spurs_slots[wid].priority, "\x09\x08\x07\x06\x05\x04\x03\x02", 8), 0) << wid;
  }
  // Wid 5 directly follows the changed wid 4 and still has the priorities from its add, so the
  // write did not run over into the next entry.
  EXPECT_EQ(kit_read64(t_spurs(0) + 0xB00 + 32 * 5 + 0x18), 0x0101010101010101ull) << "other wids keep theirs";
  EXPECT_EQ(spurs_call("cellSpursSetPriorities", {t_spurs(0), 4, 0}), SPURS_ERR_NULL);
  EXPECT_EQ(spurs_call("cellSpursSetPriorities", {t_spurs(0), 40, T_TABLE}), SPURS_ERR_INVAL);
}

}  // namespace
