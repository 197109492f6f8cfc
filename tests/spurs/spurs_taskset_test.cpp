// Tasksets and task creation through the firmware registry: the guest layout, the
// attribute forms with their checks and codes, task numbers and their bitmap bits, the
// join records (keyed by taskset and task), and the two local-store queries against the
// cross tools' ELF files and readelf's reading of them.
#include "spurs_taskset_test_util.h"

namespace {

using SpursTaskset = SpursTasksetTest;

// Creation is checked against memory filled with a pattern, so each zero read back was really
// written and the first word past the taskset shows whether creation stopped in time. The second
// half checks the error codes and their log lines.
TEST_F(SpursTaskset, CreateWritesTheLayoutAndChecksItsArguments) {
  // The fill covers the larger second form, so it goes beyond the 6400 bytes this form uses.
  for (u32 off = 0; off < TASKSET2_SIZE; off += 4) kit_write32(t_ts(0) + off, 0xA5A5A5A5);
  // All eight bytes of the argument differ, so swapped halves or a cut to 32 bits would show at
  // +0x68.
  ASSERT_EQ(spurs_call("cellSpursCreateTaskset", {t_spurs(0), t_ts(0), 0x1122334455667788ull}), 0u);
  for (u32 off = 0; off < 0x60; off += 4) EXPECT_EQ(kit_read32(t_ts(0) + off), 0u) << off;
  EXPECT_EQ(kit_read64(t_ts(0) + 0x60), t_spurs(0));
  EXPECT_EQ(kit_read64(t_ts(0) + 0x68), 0x1122334455667788ull);
  EXPECT_EQ(kit_read32(t_ts(0) + 0x74), 0u);
  // The size field tells the two forms apart: 6400 here, 0x2900 for a taskset made by
  // cellSpursCreateTaskset2.
  EXPECT_EQ(kit_read32(t_ts(0) + 0x1890), 6400u);
  // The first form has no event flags, so this field stays 0; the second form puts a value here.
  EXPECT_EQ(kit_read32(t_ts(0) + 0x1898), 0u);
  EXPECT_EQ(kit_read32(t_ts(0) + 6396), 0u) << "the whole taskset is zeroed";
  EXPECT_EQ(kit_read32(t_ts(0) + 6400), 0xA5A5A5A5u) << "and nothing past it";
  EXPECT_TRUE(spurs_taskset_listed(t_ts(0)));
  EXPECT_FALSE(spurs_taskset2_listed(t_ts(0)));
  EXPECT_EQ(spurs_current_taskset(), t_ts(0));
  EXPECT_EQ(spurs_current_spurs(), t_spurs(0));

  // Each row breaks one rule. In the last, 0xFFFFF000 + 6400 is 0x100000900, which no longer fits
  // in 32-bit guest addresses.
  struct row {
    u32 spurs, taskset;
    u32 result;
  };
  const row rows[] = {
      {0, t_ts(1), 0x80410911},            // null instance
      {t_spurs(0), 0, 0x80410911},         // null taskset
      {t_spurs(3), t_ts(1), 0x8041070F},   // no instance there
      {t_spurs(0), 0xFFFFF000, 0x8041090D},  // past the end of guest memory
  };
  testing::internal::CaptureStderr();
  for (const row& r : rows) EXPECT_EQ(spurs_call("cellSpursCreateTaskset", {r.spurs, r.taskset, 0}), r.result) << r.taskset;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cellSpurs] CreateTaskset REJECT null (spurs=0x00000000 taskset=0x10204000)"), std::string::npos) << err;
  EXPECT_NE(err.find("REJECT unregistered spurs=0x1001C000"), std::string::npos) << err;
}

// Follows one attribute from its defaults into a taskset of the second form, then checks what a
// task creation does to its exit record and what the create call rejects.
TEST_F(SpursTaskset, SecondFormGetsEventFlagsAndExitRecords) {
  // This attribute is in guest byte order and is read with the kit's guest reads, unlike the first
  // form's attribute, which is in host order.
  ASSERT_EQ(spurs_call("_cellSpursTasksetAttribute2Initialize", {T_ATTR, 3}), 0u);
  EXPECT_EQ(kit_read32(T_ATTR), 3u);
  EXPECT_EQ(kit_read64(T_ATTR + 16), 0x0101010101010101ull) << "eight priorities of 1";
  EXPECT_EQ(kit_read32(T_ATTR + 24), 8u) << "maximum contention";
  // The 64-bit field at +8 is the taskset argument and must turn up at +0x68 of the taskset.
  kit_write64(T_ATTR + 8, 0xABCD);
  ASSERT_EQ(spurs_call("cellSpursCreateTaskset2", {t_spurs(0), t_ts(0), T_ATTR}), 0u);
  EXPECT_EQ(kit_read32(t_ts(0) + 0x1890), 0x2900u);
  EXPECT_EQ(kit_read64(t_ts(0) + 0x68), 0xABCDu);
  // The two event flags belong to the taskset, so both values must be set and must differ from
  // each other.
  const u32 f1 = kit_read32(t_ts(0) + 0x1898), f2 = kit_read32(t_ts(0) + 0x189C);
  EXPECT_NE(f1, 0u);
  EXPECT_NE(f2, 0u);
  EXPECT_NE(f1, f2);
  EXPECT_TRUE(spurs_taskset2_listed(t_ts(0)));
  // An exit record is cleared at creation.
  kit_write32(t_ts(0) + 0x1980 + 16 * 0 + 12, 0xFFFFFFFF);
  // A create with ELF 0 still takes a task number, here 0. Exit records are 16 bytes each from
  // +0x1980, and the word at +12 of task 0's record must go back to 0.
  EXPECT_EQ(create(t_ts(0), 0), 0u);
  EXPECT_EQ(kit_read32(t_ts(0) + 0x1980 + 12), 0u);
  // Its checks.
  EXPECT_EQ(spurs_call("cellSpursCreateTaskset2", {t_spurs(0), t_ts(1) + 0x40, 0}), 0x80410910u) << "128-byte alignment";
  kit_write32(T_ATTR + 32, 8);
  EXPECT_EQ(spurs_call("cellSpursCreateTaskset2", {t_spurs(0), t_ts(1), T_ATTR}), 0x80410910u) << "+32 not 16-aligned";
  // Only 64 bytes lie between 0xFFFFFFC0 and the end of guest memory, so the attribute does not
  // fit there.
  EXPECT_EQ(spurs_call("cellSpursCreateTaskset2", {t_spurs(0), t_ts(1), 0xFFFFFFC0}), 0x8041090Du);
}

// Writes the first form's attribute through its initialisers and setter, proves the values by
// creating a taskset from them, then goes through the error codes of the taskset and task calls.
TEST_F(SpursTaskset, AttributeFormsAndTheirCodes) {
  // The plain and revision forms, then the size setter, read back by WithAttribute.
  ASSERT_EQ(spurs_call("cellSpursTasksetAttributeInitialize", {T_ATTR}), 0u);
  u32 host_word;
  // Copied raw, because a guest read would swap the bytes of this host-order field.
  std::memcpy(&host_word, kit_guest_space() + T_ATTR + 24, 4);
  EXPECT_EQ(host_word, 6400u) << "host byte order";
  // The last argument, 0x99, is the taskset argument; it is read back from the created taskset at
  // +0x68 below.
  ASSERT_EQ(spurs_call("_cellSpursTasksetAttributeInitialize", {T_ATTR, 0, 0, 0x99}), 0u);
  std::memcpy(&host_word, kit_guest_space() + T_ATTR, 4);
  EXPECT_EQ(host_word, 1u) << "revision 0 is stored as 1";
  // Replaces the default 6400 at +24; the create then copies the chosen size to +0x1890.
  ASSERT_EQ(spurs_call("cellSpursTasksetAttributeSetTasksetSize", {T_ATTR, 0x2900}), 0u);
  ASSERT_EQ(spurs_call("cellSpursCreateTasksetWithAttribute", {t_spurs(0), t_ts(0), T_ATTR}), 0u);
  EXPECT_EQ(kit_read32(t_ts(0) + 0x1890), 0x2900u);
  EXPECT_EQ(kit_read64(t_ts(0) + 0x68), 0x99u);

  // The codes follow the kind of mistake: 0x80410911 for a null pointer, 0x80410910 for alignment,
  // 0x80410902 for a bad value and 0x8041090D for a range past guest memory. The address
  // 0xFFFFFFF8 is a multiple of 8, so it passes the alignment check and fails on the range. The
  // rows run in order on one taskset: shutdown and join still answer 0 after the destroy.
  struct row {
    const char* name;
    std::initializer_list<u64> args;
    u32 result;
  };
  const row rows[] = {
      {"cellSpursTasksetAttributeInitialize", {0}, 0x80410911},
      {"_cellSpursTasksetAttributeInitialize", {0, 1, 0, 0}, 0x80410911},
      {"_cellSpursTasksetAttribute2Initialize", {0, 1}, 0x80410911},
      {"_cellSpursTasksetAttribute2Initialize", {0xFFFFFFC0, 1}, 0x8041090D},
      {"cellSpursTasksetAttributeSetName", {0}, 0x80410911},
      {"cellSpursTasksetAttributeSetName", {T_ATTR}, 0},
      {"cellSpursTasksetAttributeSetTasksetSize", {0, 6400}, 0x80410911},
      {"cellSpursTasksetAttributeSetTasksetSize", {T_ATTR + 4, 6400}, 0x80410910},
      {"cellSpursTasksetAttributeSetTasksetSize", {T_ATTR, 4096}, 0x80410902},
      {"cellSpursTasksetAttributeSetTasksetSize", {0xFFFFFFF8, 6400}, 0x8041090D},
      {"cellSpursCreateTasksetWithAttribute", {t_spurs(0), t_ts(1), 0}, 0x80410911},
      {"cellSpursCreateTasksetWithAttribute", {t_spurs(0), t_ts(1), T_ATTR + 4}, 0x80410910},
      {"cellSpursCreateTasksetWithAttribute", {t_spurs(0), t_ts(1), 0xFFFFFFF8}, 0x8041090D},
      {"cellSpursDestroyTaskset", {0}, 0x80410911},
      {"cellSpursDestroyTaskset", {t_ts(0)}, 0},
      {"cellSpursShutdownTaskset", {t_ts(0)}, 0},
      {"cellSpursJoinTaskset", {t_ts(0)}, 0},
      {"cellSpursTaskAttributeInitialize", {0}, 0x80410911},
      {"_cellSpursTaskAttribute2Initialize", {0, 1}, 0x80410911},
      {"_cellSpursTaskAttribute2Initialize", {0xFFFFFFF0, 1}, 0x8041090D},
      {"cellSpursCreateTask2", {0, T_OUT, T_ELF, 0, 0}, 0x80410911},
      {"cellSpursCreateTask2", {t_ts(0), 0, T_ELF, 0, 0}, 0x80410911},
      {"cellSpursCreateTask2", {t_ts(0), T_OUT, 0, 0, 0}, 0x80410911},
      {"cellSpursCreateTaskWithAttribute", {t_ts(0), T_OUT, 0}, 0x80410911},
  };
  for (const row& r : rows) EXPECT_EQ(spurs_call(r.name, r.args), r.result) << r.name;
  // A size other than the two the attribute accepts, written by the game itself.
  const u32 bad = 4096;
  // Goes round the setter, which refuses 4096, so the create has to check the size again by
  // itself.
  std::memcpy(kit_guest_space() + T_ATTR + 24, &bad, 4);
  EXPECT_EQ(spurs_call("cellSpursCreateTasksetWithAttribute", {t_spurs(0), t_ts(1), T_ATTR}), 0x80410902u);
}

// Must run with no taskset created, as that is the state the first code reports.
TEST_F(SpursTaskset, CreateTaskBeforeAnyTasksetAnswersNoInit) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(spurs_call("cellSpursCreateTask", {t_ts(0), T_OUT, 0, 0, 0, 0, 0}), 0x8041090Fu);
  // The null check wins: no taskset exists here either, yet the answer is the null code and not
  // the no-init one.
  EXPECT_EQ(spurs_call("cellSpursCreateTask", {0, T_OUT, 0, 0, 0, 0, 0}), 0x80410911u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CreateTask REJECT no-init (taskset=0x10200000 elf=0x00000000)"), std::string::npos) << err;
  EXPECT_NE(err.find("CreateTask REJECT null taskset"), std::string::npos) << err;
}

TEST_F(SpursTaskset, FirstTaskIsNumberZeroWithTheTopBitsAndItsThreadStarts) {
  // The waiting fake keeps the thread alive, so the bits, the row and the record can be read
  // before an exit clears them.
  const u32 elf = task_image("task_a.elf", 0, fake_task_wait);
  taskset(0);
  kit_write32(T_OUT, 0xFFFFFFFF);
  const u32 task = create(t_ts(0), elf, {0x11, 0x22, 0x33, 0x44});
  ASSERT_EQ(task, 0u);
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_READY), 0x80u);
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_ENABLED), 0x80u);
  // The row: argument words, ELF, context.
  const u32 row = t_ts(0) + 0x80;
  EXPECT_EQ(kit_read32(row), 0x11u);
  EXPECT_EQ(kit_read32(row + 12), 0x44u);
  EXPECT_EQ(kit_read64(row + 16), elf);
  ASSERT_TRUE(eventually([] { return g_task_seen[0].runs.load() == 1; })) << "the thread starts at once";
  u32 creation, state;
  // Records are looked up by taskset and task number; the creation number comes back beside the
  // state.
  ASSERT_TRUE(spurs_task_record_find(t_ts(0), 0, &creation, &state));
  EXPECT_EQ(state, 1u);
  // The only signal the task gets: it ends the wait and lets the task exit.
  spurs_task_signal(t_ts(0), 0);
  ASSERT_TRUE(eventually([] { return spurs_task_threads_running() == 0; }));
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_READY), 0u) << "an exit clears its bits";
  EXPECT_EQ(kit_read8(t_ts(0) + TASKSET_ENABLED), 0u);
  EXPECT_EQ(create(t_ts(0), 0), 0u) << "and its number is free again";
}

// The tasks have no ELF, so no exit can clear a bit and free a number while the bitmap fills up.
TEST_F(SpursTaskset, The129thTaskHasNoNumber) {
  taskset(0);
  for (u32 i = 0; i < 128; i++) ASSERT_EQ(create(t_ts(0), 0), i);
  for (u32 w = 0; w < 4; w++) EXPECT_EQ(kit_read32(t_ts(0) + TASKSET_ENABLED + 4 * w), 0xFFFFFFFFu);
  testing::internal::CaptureStderr();
  u32 r = 0;
  // The helper answers ~0 when the create fails and hands the code back through r.
  EXPECT_EQ(create(t_ts(0), 0, {}, 0, &r), ~0u);
  EXPECT_EQ(r, 0x80410904u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("taskset 0x10200000 has no free task id (all 128 enabled)"), std::string::npos) << err;
}

TEST_F(SpursTaskset, TaskAttributeForms) {
  // One call is read in different ways. By default r7 is the context and r8 both size and
  // argument: 0x1234 lands in w[1] and w[7]. The legacy switch also uses r9 for w[6] and takes the
  // argument from r10, 0x5678. In the descriptor forms r7 points to three words that replace
  // context, size and lsp, while the argument still comes from r8.
  struct row {
    const char* what;
    const char* env;  // switch set for the case, or null
    u32 r7, r8, r9, r10;
    u32 ctx, size, lsp, arg;  // the attribute's fields
  };
  constexpr u32 DESC = T_TABLE;
  // The descriptor's words in order: context, size, lsp. With r8 = 0 and a size of 0x4000 it is
  // recognised without a switch.
  kit_write32(DESC, 0x10400000);
  kit_write32(DESC + 4, 0x4000);
  kit_write32(DESC + 8, 0x10410000);
  const row rows[] = {
      {"R8 form", nullptr, 0x10500000, 0x1234, 0x10600000, 0x5678, 0x10500000, 0x1234, 0, 0x1234},
      {"legacy", "SPURS_TASKATTR_LEGACY", 0x10500000, 0x1234, 0x10600000, 0x5678, 0x10500000, 0x1234, 0x10600000, 0x5678},
      {"descriptor found", nullptr, DESC, 0, 0, 0x5678, 0x10400000, 0x4000, 0x10410000, 0},
      {"descriptor forced", "SPURS_TASKATTR_DESC", DESC, 0x99, 0, 0x5678, 0x10400000, 0x4000, 0x10410000, 0x99},
      {"no descriptor: size out of range", nullptr, T_OUT, 0, 0, 0x5678, T_OUT, 0, 0, 0},
  };
  // The first word looks like a context address, but the size 0x10 is too small for a descriptor,
  // so r7 itself stays the context and the size stays 0.
  kit_write32(T_OUT, 0x10400000);
  kit_write32(T_OUT + 4, 0x10);  // below 0x100
  for (const row& r : rows) {
    // The switch is set before the reset and the call and removed right after, so it cannot change
    // how the next row is read.
    if (r.env != nullptr) host_env_set(r.env, "1");
    spurs_taskset_reset_for_tests();
    ASSERT_EQ(spurs_call("_cellSpursTaskAttributeInitialize", {T_ATTR, 5, 0, 0x10700000, r.r7, r.r8, r.r9, r.r10}), 0u);
    if (r.env != nullptr) host_env_unset(r.env);
    u32 w[8];
    std::memcpy(w, kit_guest_space() + T_ATTR, sizeof w);  // host byte order
    EXPECT_EQ(w[0], 5u) << r.what;
    EXPECT_EQ(w[1], r.size) << r.what;
    EXPECT_EQ(w[2], r.ctx) << r.what;
    // Word 4 holds the ELF address, the fourth argument of the call.
    EXPECT_EQ(w[4], 0x10700000u) << r.what;
    EXPECT_EQ(w[6], r.lsp) << r.what;
    EXPECT_EQ(w[7], r.arg) << r.what;
  }
  spurs_taskset_reset_for_tests();
}

// Creates one task from each attribute form and checks where the fields land in the task's row.
TEST_F(SpursTaskset, CreateTaskFromTheAttributeForms) {
  taskset(0);
  ASSERT_EQ(spurs_call("cellSpursTaskAttributeInitialize", {T_ATTR}), 0u);
  // Used here are word 1 (size), word 2 (context), word 4 (ELF) and word 7. The last is the
  // address of the argument words, not an argument, so the row must show the 0xCAFE stored there.
  const u32 words[8] = {1, 0x800, 0x10380000, 0, 0x10310000, 0, 0, T_ARGS};
  std::memcpy(kit_guest_space() + T_ATTR, words, sizeof words);  // the game's own host-order fields
  kit_write32(T_ARGS, 0xCAFE);
  ASSERT_EQ(spurs_call("cellSpursCreateTaskWithAttribute", {t_ts(0), T_OUT, T_ATTR}), 0u);
  // The row is found from the number the create wrote to T_OUT: 48 bytes per task from +0x80, so
  // task 1 would be at +0xB0.
  const u32 row = t_ts(0) + 0x80 + 48 * kit_read32(T_OUT);
  EXPECT_EQ(kit_read32(row), 0xCAFEu);
  EXPECT_EQ(kit_read64(row + 16), 0x10310000u);
  EXPECT_EQ(kit_read64(row + 24), 0x10380000u);
  // The second form: context from the attribute's low word at +12, LS pattern at +16.
  ASSERT_EQ(spurs_call("_cellSpursTaskAttribute2Initialize", {T_ATTR, 1}), 0u);
  kit_write32(T_ATTR + 12, 0x10390000);
  kit_write32(T_ATTR + 16, 0xF0000000);
  // Here the ELF and the argument address come with the call, and the attribute adds only the
  // context and the LS pattern.
  ASSERT_EQ(spurs_call("cellSpursCreateTask2", {t_ts(0), T_OUT, 0x10320000, T_ARGS, T_ATTR}), 0u);
  const u32 row2 = t_ts(0) + 0x80 + 48 * kit_read32(T_OUT);
  EXPECT_EQ(kit_read64(row2 + 24), 0x10390000u);
  EXPECT_EQ(kit_read32(row2 + 32), 0xF0000000u);
}

// Join takes a creation number, which runs on across tasksets, and not the task number, which
// starts at 0 in each taskset and is used again after an exit.
TEST_F(SpursTaskset, JoinFindsTasksByCreationNumberWithoutWaiting) {
  const u32 elf = task_image("task_a.elf", 0, fake_task_wait);
  taskset(0);
  taskset(1);
  // Task 0 of each taskset: both joinable (creations 0 and 1).
  ASSERT_EQ(create(t_ts(0), elf), 0u);
  ASSERT_EQ(create(t_ts(1), elf), 0u);
  // Both tasks are known to be waiting, so a join that waited for their end would hang here
  // instead of answering at once.
  ASSERT_TRUE(eventually([] { return spurs_task_threads_running() == 2 && spurs_task_parked_count() == 2; }));
  // Filled first, so that the exit code of 0 is seen to be written.
  kit_write32(T_OUT + 0x40, 0xFFFF);
  EXPECT_EQ(spurs_call("cellSpursJoinTask", {t_ts(0), 0, T_OUT + 0x40}), 0u) << "the running task: at once";
  EXPECT_EQ(kit_read32(T_OUT + 0x40), 0u) << "its exit code";
  // The second create overall, so creation 1, although its task number is 0. An output address of
  // 0 means no exit code is stored.
  EXPECT_EQ(spurs_call("cellSpursJoinTask", {t_ts(1), 1, 0}), 0u) << "task 0 of the second taskset";
  EXPECT_EQ(spurs_call("cellSpursJoinTask", {t_ts(0), 0, 0}), 0x80410905u) << "a join frees its record";
  // After task 0 exits, its number goes to a new task (creation 2), found by creation number.
  spurs_task_signal(t_ts(0), 0);
  spurs_task_signal(t_ts(1), 0);
  // The number is free only once task 0's thread has exited; creating earlier would give task 1.
  ASSERT_TRUE(eventually([] { return spurs_task_threads_running() == 0; }));
  ASSERT_EQ(create(t_ts(0), 0), 0u);
  EXPECT_EQ(spurs_call("cellSpursJoinTask", {t_ts(0), 0, 0}), 0x80410905u) << "number 0 is not creation 0";
  // The same task answers to its creation number 2, though its task number is 0.
  EXPECT_EQ(spurs_call("cellSpursJoinTask", {t_ts(0), 2, 0}), 0u);
}

// The pattern has one bit for each 2 KiB block of the 256 KiB local store, 128 bits in two 64-bit
// words, with block 0 at the top bit of the first.
TEST_F(SpursTaskset, ReadOnlyPatternFollowsReadelfsHeaders) {
  const task_elf& e = task_fixture("task_ro.elf");
  ASSERT_FALSE(e.loads.empty());
  place_elf("task_ro.elf", T_ELF);
  // The expected pattern from readelf's reading: read-only loads inside the LS.
  u64 expect[2] = {0, 0};
  for (const task_elf::load& l : e.loads) {
    // Flag 2 marks a writable segment. Empty ones must be skipped too, since memsz - 1 would wrap
    // around in the next line.
    if ((l.flags & 2) != 0 || l.memsz == 0 || l.vaddr + l.memsz > 0x40000) continue;
    // Shifting by 11 gives the block number: address 0x3000 is block 6, whose bit is
    // 0x0200000000000000. The last block comes from the last byte, so a segment that ends on a
    // block border does not mark the next one.
    for (u32 b = l.vaddr >> 11; b <= ((l.vaddr + l.memsz - 1) >> 11); b++) expect[b >> 6] |= 0x8000000000000000ull >> (b & 63);
  }
  // Pins the expected value itself, so that the loop above cannot be wrong without notice. Blocks
  // 6, 7 and 8 give 0x02, 0x01 and 0x0080, together 0x0380 at the top.
  EXPECT_EQ(expect[0], 0x0380000000000000ull) << "blocks 6 to 8";
  ASSERT_EQ(spurs_call("cellSpursTaskGetReadOnlyAreaPattern", {T_OUT, T_ELF}), 0u);
  EXPECT_EQ(kit_read64(T_OUT), expect[0]);
  EXPECT_EQ(kit_read64(T_OUT + 8), expect[1]);

  // Headers that are no ELF, or point outside guest memory, give an empty pattern.
  struct row {
    const char* what;
    u32 elf;
    u32 offset, value;  // one word written over the copy first
  };
  const u32 top = 0xFFFFFF00;  // an ELF header at the top of guest memory
  const row rows[] = {
      {"no magic", T_ELF, 0, 0x7F454C47},
      {"64-bit class", T_ELF, 4, 0x02020100},
      {"header table past 4 GiB", T_ELF, 28, 0xF0000000},
      {"null ELF", 0, 0, 0},
  };
  for (const row& r : rows) {
    // A fresh copy for each row, as the previous row overwrote one of its header words.
    place_elf("task_ro.elf", T_ELF);
    if (r.elf != 0) kit_write32(r.elf + r.offset, r.value);
    // A bad header is not an error: the call answers 0 and writes zeros. Filling the output first
    // proves that it was written.
    kit_write64(T_OUT, 0xFFFF);
    ASSERT_EQ(spurs_call("cellSpursTaskGetReadOnlyAreaPattern", {T_OUT, r.elf}), 0u) << r.what;
    EXPECT_EQ(kit_read64(T_OUT), 0u) << r.what;
  }
  // The table of a header at the top would reach past 4 GiB: the walk stops there.
  kit_write_bytes(top, e.bytes.data(), 52);
  // The word at +28 is the offset of the program header table, which now starts at 0xFFFFFF80.
  // That leaves 128 bytes, room for four headers of 32 bytes.
  kit_write32(top + 28, 0x80);
  ASSERT_EQ(spurs_call("cellSpursTaskGetReadOnlyAreaPattern", {T_OUT, top}), 0u);
  EXPECT_EQ(kit_read64(T_OUT), 0u);
  EXPECT_EQ(spurs_call("cellSpursTaskGetReadOnlyAreaPattern", {0, T_ELF}), 0x80410911u);
}

TEST_F(SpursTaskset, ContextSaveAreaSizeCountsPatternBits) {
  // The size is 2048 bytes for each set bit plus 2048 more. Three bits give 4 * 2048 = 8192, and
  // an empty pattern still needs 2048. The second row has bits at both ends of the first word and
  // in the second, so no part of the pattern may be left out.
  struct row {
    u64 hi, lo;
    u32 size;
  };
  const row rows[] = {
      {0, 0, 2048},
      {0x8000000000000001ull, 0x1, 8192},  // three bits
      {~0ull, ~0ull, 128 * 2048 + 2048},
  };
  for (const row& r : rows) {
    kit_write64(T_TABLE, r.hi);
    kit_write64(T_TABLE + 8, r.lo);
    ASSERT_EQ(spurs_call("cellSpursTaskGetContextSaveAreaSize", {T_OUT, T_TABLE}), 0u);
    EXPECT_EQ(kit_read32(T_OUT), r.size);
  }
  EXPECT_EQ(spurs_call("cellSpursTaskGetContextSaveAreaSize", {0, T_TABLE}), 0x80410911u);
  EXPECT_EQ(spurs_call("cellSpursTaskGetContextSaveAreaSize", {T_OUT, 0}), 0x80410911u);
}

// Barrier and exit code take turns in the same 128-byte block, and the taskset information gets an
// area of its own at the end.
TEST_F(SpursTaskset, BarriersExitCodesAndInformation) {
  taskset(0);
  const u32 b = T_INFO;  // 128-byte aligned
  for (u32 off = 0; off < 128; off += 4) kit_write32(b + off, 0xEEEEEEEE);
  ASSERT_EQ(spurs_call("cellSpursBarrierInitialize", {t_ts(0), b, 5}), 0u);
  EXPECT_EQ(kit_read32(b), 0u);
  EXPECT_EQ(kit_read32(b + 4), 5u);
  EXPECT_EQ(kit_read32(b + 0x34), t_ts(0));
  EXPECT_EQ(kit_read32(b + 0x7C), 0u);
  ASSERT_EQ(spurs_call("cellSpursTaskExitCodeInitialize", {b}), 0u);
  // The barrier left 5 here, so a 0 shows that the exit code's initialisation cleared it.
  EXPECT_EQ(kit_read32(b + 4), 0u);

  // A barrier accepts counts from 1 to 128, the number of tasks a taskset can hold; the rows try
  // 0, 128 and 129 at the edges.
  struct row {
    const char* name;
    std::initializer_list<u64> args;
    u32 result;
  };
  const row rows[] = {
      {"cellSpursBarrierInitialize", {0, b, 1}, 0x80410911},
      {"cellSpursBarrierInitialize", {t_ts(0), 0, 1}, 0x80410911},
      {"cellSpursBarrierInitialize", {t_ts(0) + 8, b, 1}, 0x80410910},
      {"cellSpursBarrierInitialize", {t_ts(0), b + 8, 1}, 0x80410910},
      {"cellSpursBarrierInitialize", {t_ts(0), b, 0}, 0x80410902},
      {"cellSpursBarrierInitialize", {t_ts(0), b, 129}, 0x80410902},
      {"cellSpursBarrierInitialize", {t_ts(0), b, 128}, 0},
      {"cellSpursTaskExitCodeInitialize", {0}, 0x80410911},
      {"cellSpursTaskExitCodeInitialize", {b + 16}, 0x80410910},
      {"cellSpursGetTasksetInfo", {0, T_ATTR}, 0x80410911},
      {"cellSpursGetTasksetInfo", {t_ts(0), 0}, 0x80410911},
      {"cellSpursGetTasksetInfo", {t_ts(0) + 8, T_ATTR}, 0x80410910},
  };
  for (const row& r : rows) EXPECT_EQ(spurs_call(r.name, r.args), r.result) << r.name;

  const u32 info = 0x10600000;
  // Written straight into the taskset, so that the value in the information at +0x2408 can be
  // traced to its source at +0x74.
  kit_write32(t_ts(0) + 0x74, 0x3344);
  // The loop includes offset 9248, one word past the structure, which must keep the pattern.
  for (u32 off = 0; off <= 9248; off += 4) kit_write32(info + off, 0x77777777);
  ASSERT_EQ(spurs_call("cellSpursGetTasksetInfo", {t_ts(0), info}), 0u);
  EXPECT_EQ(kit_read32(info), 0u);
  // The last word of the first 0x2400 bytes, which are zeroed; the taskset's own values follow
  // from there.
  EXPECT_EQ(kit_read32(info + 0x23FC), 0u);
  EXPECT_EQ(kit_read64(info + 0x2400), 0x1234u) << "the taskset argument";
  EXPECT_EQ(kit_read32(info + 0x2408), 0x3344u);
  // 0x241C is 9244, so this word ends exactly at 9248. It holds the taskset's size.
  EXPECT_EQ(kit_read32(info + 0x241C), 6400u) << "its last word";
  EXPECT_EQ(kit_read32(info + 9248), 0x77777777u);
}

}  // namespace
