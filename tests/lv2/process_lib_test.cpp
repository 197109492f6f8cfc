// The process library as the game calls it: formatted printing (against python3's %
// operator), the string and memory functions at the edges of the guest space, the
// guest heap and its named heaps, once-only initialisation, random numbers and the
// process calls; every one of its registry rows names its handler.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hle/hle.h"
#include "host/host.h"
#include "lv2/lv2.h"
#include "lv2/sys_prx.h"
#include "lv2_test_util.h"
#include "ppu/guest_call.h"

namespace {

constexpr u32 FMT = 0x00300000;    // format texts
constexpr u32 TEXT = 0x00301000;   // argument texts
constexpr u32 BUF = 0x00302000;    // output buffers
constexpr u32 WORDS = 0x00304000;  // words a conversion might write
constexpr u32 SP = 0x00310000;     // a caller's r1 for slots past the registers
constexpr u32 TOP = 0xFFFFFFF0;    // 16 bytes below the top of the guest space

// Pads the argument list with zeros to the eight registers every handler takes, so a test names
// just the leading ones. The list must hold at most eight values, because nothing checks i against
// the array.
u64 call(u64 (*fn)(SYS_PRX_ARGS), std::initializer_list<u64> args) {
  u64 a[8] = {};
  u32 i = 0;
  for (u64 v : args) a[i++] = v;
  return fn(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}
// Handlers return 64 bits while the CELL_ constants are 32-bit, so an expected error goes through
// lv2_code and is then compared over the full width.
i64 code(u32 c) { return lv2_code(c); }

// The + 1 takes the terminator from c_str() along with the text.
void put_text(u32 ea, const std::string& s) { kit_write_bytes(ea, s.c_str(), static_cast<u32>(s.size() + 1)); }
// Reads up to the first zero byte with no length limit, so the guest text must be terminated.
std::string get_text(u32 ea) {
  std::string s;
  for (char c; (c = static_cast<char>(kit_read8(ea))) != '\0'; ea++) s += c;
  return s;
}
// Turns two hex digits into one byte, so "2564" becomes "%d". An odd digit at the end is dropped
// and an empty field gives an empty string. Hex lets a format hold tabs, commas or newlines
// without breaking the columns of its row.
std::string unhex(const std::string& h) {
  std::string s;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

class ProcessLib : public ::testing::Test {
 protected:
  // The heap reset makes addresses and heap ids start over for each test. HeapBlocks relies on it
  // for its fixed first address and NamedHeaps for its first id of 1.
  void SetUp() override {
    kit_guest_space();
    sys_heap_reset_for_tests();
  }
};

TEST_F(ProcessLib, FormatMatchesPythonOracle) {
  std::ifstream in(kit_fixture_path("lv2_format_oracle.txt"));
  std::string line;
  u32 cases = 0;
  // A row has three tab-separated fields: the format in hex, the argument slots separated by
  // commas, and the expected output in hex.
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string fmt, slots, expect;
    std::getline(row, fmt, '\t');
    std::getline(row, slots, '\t');
    std::getline(row, expect, '\t');
    put_text(FMT, unhex(fmt));
    std::vector<u64> values;
    std::istringstream cells(slots);
    u32 text = TEXT;
    for (std::string cell; std::getline(cells, cell, ',');) {
      // A slot with the prefix S: carries a string. Its text is stored in guest memory and the
      // slot's value becomes that address; the other slots are plain 64-bit hex values. The texts
      // lie 0x100 apart, which leaves room for 255 characters and a terminator each.
      if (cell.rfind("S:", 0) == 0) {
        put_text(text, unhex(cell.substr(2)));
        values.push_back(text);
        text += 0x100;
      } else {
        values.push_back(std::stoull(cell, nullptr, 16));
      }
    }
    // Seven slots in registers (as for _sys_printf), the rest in the caller's parameter
    // save area from its ninth doubleword.
    u64 regs[7] = {};
    // The eighth value (i = 7) goes to SP + 48 + 64 = SP + 112 and the next one to SP + 120. The 7
    // and 8 given to guest_format_slots below describe this same split, so they must change
    // together with this loop.
    for (u32 i = 0; i < values.size(); i++) {
      if (i < 7)
        regs[i] = values[i];
      else
        kit_write64(SP + 48 + 8 * (8 + (i - 7)), values[i]);
    }
    const guest_format_slots s{regs, 7, 8, SP};
    char out[2048];
    const u32 n = sys_guest_format(out, sizeof out, FMT, s);
    EXPECT_EQ(std::string(out), unhex(expect)) << unhex(fmt);
    // The returned count is checked apart from the text, because building a std::string from out
    // stops at the first zero byte and would not show a wrong count.
    EXPECT_EQ(n, unhex(expect).size()) << unhex(fmt);
    cases++;
  }
  // Without the fixture file the loop above runs zero times and the test would pass having
  // compared nothing.
  EXPECT_GT(cases, 20u) << "the build did not write lv2_format_oracle.txt";
}

TEST_F(ProcessLib, FormatLimitsAndGuestBuffers) {
  put_text(FMT, "%d");
  // A marker directly behind the 8-byte buffer, which shows a store past the given size.
  kit_write32(BUF + 8, 0xA5A5A5A5);
  // Size 8 leaves room for seven characters and the terminator. The result is the number of
  // characters stored, 7, and not the untruncated length of 9 that snprintf in standard C returns.
  EXPECT_EQ(call(_sys_snprintf, {BUF, 8, FMT, 123456789}), 7u);
  EXPECT_EQ(get_text(BUF), "1234567");
  EXPECT_EQ(kit_read32(BUF + 8), 0xA5A5A5A5u);
  // A non-zero byte first, so that the terminator stored by the next call can be seen.
  kit_write8(BUF, 'x');
  EXPECT_EQ(call(_sys_snprintf, {BUF, 0, FMT, 5}), 0u);  // size 0 counts as 1: the terminator only
  EXPECT_EQ(kit_read8(BUF), 0u);
  EXPECT_EQ(call(_sys_snprintf, {0, 8, FMT, 5}), 0u);
  kit_write8(BUF, 'x');
  EXPECT_EQ(call(_sys_sprintf, {BUF, 0, 1}), 0u);  // a null format stores the terminator
  EXPECT_EQ(kit_read8(BUF), 0u);
  put_text(FMT, "a=%d b=%s");
  put_text(TEXT, "two");
  EXPECT_EQ(call(_sys_sprintf, {BUF, FMT, 1, TEXT}), 9u);
  EXPECT_EQ(get_text(BUF), "a=1 b=two");

  // A buffer near the top of the guest space is cut there: 15 characters and the
  // terminator at 0xFFFFFFFF.
  put_text(FMT, "0123456789abcdefghij");
  EXPECT_EQ(call(_sys_sprintf, {TOP, FMT}), 15u);
  EXPECT_EQ(kit_read8(0xFFFFFFFF), 0u);
  EXPECT_EQ(kit_read8(0xFFFFFFFE), 'e');

  // A string argument that runs to the top of the space ends there.
  for (u32 i = 0; i < 16; i++) kit_write8(TOP + i, 'z');
  // All sixteen bytes up to 0xFFFFFFFF are now non-zero, so just the end of the space can stop the
  // string. The count is 16 characters plus the two brackets, 18.
  put_text(FMT, "[%s]");
  char out[64];
  const u64 regs[1] = {TOP};
  EXPECT_EQ(sys_guest_format(out, sizeof out, FMT, guest_format_slots{regs, 1, 8, 0}), 18u);
  EXPECT_EQ(std::string(out), "[" + std::string(16, 'z') + "]");
}

TEST_F(ProcessLib, ConversionsOutsideTheListWriteNothing) {
  // The pattern covers every address handed to the conversions below. An eight-byte store through
  // the third slot would hit the third and fourth words, and both are checked.
  for (u32 i = 0; i < 4; i++) kit_write32(WORDS + 4 * i, 0x5A5A5A5A);
  put_text(FMT, "x%ny%hn%lln%a|%d");
  char out[128];
  // Four slots go to the conversions that are copied out as text, and the fifth, 9, belongs to the
  // %d. If one of the four did not consume its slot, the %d would print an address instead.
  const u64 regs[5] = {WORDS, WORDS + 4, WORDS + 8, WORDS + 12, 9};
  const u32 n = sys_guest_format(out, sizeof out, FMT, guest_format_slots{regs, 5, 8, 0});
  EXPECT_EQ(std::string(out), "x%ny%hn%lln%a|9");  // each took its slot, as the %d shows
  EXPECT_EQ(n, 15u);
  for (u32 i = 0; i < 4; i++) EXPECT_EQ(kit_read32(WORDS + 4 * i), 0x5A5A5A5Au) << i;
}

TEST_F(ProcessLib, StringsAndMemory) {
  put_text(TEXT, "hello");
  put_text(TEXT + 0x10, "help");
  EXPECT_EQ(call(_sys_strlen, {TEXT}), 5u);
  EXPECT_EQ(call(_sys_strlen, {0}), 0u);
  EXPECT_EQ(call(_sys_strcpy, {BUF, TEXT}), BUF);
  EXPECT_EQ(get_text(BUF), "hello");
  EXPECT_EQ(call(_sys_strcpy, {BUF, 0}), BUF);  // null source: nothing copied
  EXPECT_EQ(get_text(BUF), "hello");
  // Return values differ between these functions: _sys_strcat and _sys_strncpy give 0 on success,
  // while _sys_strcpy and _sys_strncat give the destination address.
  EXPECT_EQ(call(_sys_strcat, {BUF, TEXT + 0x10}), 0u);
  EXPECT_EQ(get_text(BUF), "hellohelp");
  EXPECT_EQ(call(_sys_strncat, {BUF, TEXT, 2}), BUF);
  EXPECT_EQ(get_text(BUF), "hellohelphe");
  EXPECT_EQ(call(_sys_strncpy, {BUF, 0, 4}), static_cast<u64>(code(CELL_EFAULT)));
  EXPECT_EQ(call(_sys_strcat, {0, TEXT}), static_cast<u64>(code(CELL_EFAULT)));
  EXPECT_EQ(call(_sys_strncpy, {BUF, TEXT + 0x10, 8}), 0u);
  EXPECT_EQ(get_text(BUF), "help");
  for (u32 i = 4; i < 8; i++) EXPECT_EQ(kit_read8(BUF + i), 0u);  // the rest of the count is zeroed
  // This 'p' is the ninth character of the earlier "hellohelphe", left in place by a copy limited
  // to eight bytes.
  EXPECT_EQ(kit_read8(BUF + 8), 'p');                              // and nothing past it

  // The texts first differ at index 3, 'p' against 'l'. The result comes back as u64 and has to be
  // read as signed for its sign to count.
  EXPECT_GT(static_cast<i64>(call(_sys_strcmp, {TEXT + 0x10, TEXT})), 0);  // "help" after "hello"
  EXPECT_LT(static_cast<i64>(call(_sys_strcmp, {TEXT, TEXT + 0x10})), 0);
  EXPECT_EQ(call(_sys_strncmp, {TEXT, TEXT + 0x10, 3}), 0u);
  EXPECT_EQ(static_cast<i64>(call(_sys_strcmp, {TEXT, 0})), -1);
  EXPECT_EQ(call(_sys_memcmp, {TEXT, TEXT + 0x10, 3}), 0u);
  EXPECT_NE(call(_sys_memcmp, {TEXT, TEXT + 0x10, 4}), 0u);
  // A null address makes _sys_memcmp report equality, unlike _sys_strcmp above, which gives -1.
  EXPECT_EQ(call(_sys_memcmp, {0, TEXT, 4}), 0u);
  EXPECT_EQ(call(_sys_memset, {BUF, 0x41, 3}), BUF);
  EXPECT_EQ(get_text(BUF), "AAAp");
  EXPECT_EQ(call(_sys_memcpy, {BUF, TEXT, 2}), BUF);
  EXPECT_EQ(get_text(BUF), "heAp");
  EXPECT_EQ(call(_sys_toupper, {'q'}), static_cast<u64>('Q'));
  EXPECT_EQ(call(_sys_tolower, {'Q'}), static_cast<u64>('q'));
  EXPECT_EQ(call(_sys_toupper, {'1'}), static_cast<u64>('1'));
}

// Ranges that end near the top of the guest space with huge counts stay inside it (the
// address sanitizer build would report any host access past the reservation).
TEST_F(ProcessLib, RangesAreCutAtTheTopOfTheSpace) {
  // The count does not fit in 32 bits, and the address plus the count would run far past the 4 GiB
  // space. Sixteen bytes are left from TOP, and filling them all also removes any terminator,
  // which the _sys_strlen check below needs.
  EXPECT_EQ(call(_sys_memset, {TOP, 0x7A, 0xFFFFFFFFFFFFull}), TOP);
  for (u32 i = 0; i < 16; i++) EXPECT_EQ(kit_read8(TOP + i), 0x7Au);
  EXPECT_EQ(call(_sys_strlen, {TOP}), 16u);  // no terminator: the string ends at the top
  EXPECT_EQ(call(_sys_memcpy, {TOP, TEXT, 0xFFFFFFFFull}), TOP);
  // Here the source range reaches the top, while the lines around it test the destination. Both
  // ends of a copy have to limit the count.
  EXPECT_EQ(call(_sys_memcpy, {BUF, TOP, 0xFFFFFFFFull}), BUF);
  EXPECT_EQ(call(_sys_memcmp, {TOP, TOP, 0xFFFFFFFFull}), 0u);
  EXPECT_EQ(call(_sys_strncmp, {TOP, TOP, ~0ull}), 0u);
  EXPECT_EQ(call(_sys_strcpy, {TOP, TEXT}), TOP);
  EXPECT_EQ(call(_sys_strcat, {TOP, TEXT}), 0u);
  EXPECT_EQ(call(sys_get_random_number, {TOP, 0xFFFFFFFFFFFFull}), 0u);
  EXPECT_EQ(call(sys_get_random_number, {BUF, 64}), 0u);
  // A single non-zero byte is enough: 64 uniformly random bytes are all zero with a chance of
  // 2^-512, so this does not fail by luck.
  u32 nonzero = 0;
  for (u32 i = 0; i < 64; i++) nonzero += kit_read8(BUF + i) != 0;
  EXPECT_GT(nonzero, 0u);
  EXPECT_EQ(call(sys_get_random_number, {0, 64}), static_cast<u64>(code(CELL_EFAULT)));
  EXPECT_EQ(call(sys_get_random_number, {BUF, 0}), static_cast<u64>(code(CELL_EFAULT)));
}

TEST_F(ProcessLib, HeapBlocks) {
  const u32 a = static_cast<u32>(call(_sys_malloc, {1}));
  // The raw block starts at 0x50000000 and a 16-byte header comes before the address handed out.
  // The four header words are the owning heap's id (0 for plain _sys_malloc), a mark for a live
  // block, the block size as a power of two, and the distance back to the raw start.
  EXPECT_EQ(a, 0x50000010u);
  EXPECT_EQ(kit_read32(a - 16), 0u);
  EXPECT_EQ(kit_read32(a - 12), 0x595A4850u);  // "YZHP"
  EXPECT_EQ(kit_read32(a - 8), 6u);            // 64 bytes
  EXPECT_EQ(kit_read32(a - 4), 16u);
  // The first block takes 2^6 = 64 bytes including its header, so the second address is 0x40
  // higher.
  EXPECT_EQ(call(_sys_malloc, {1}), 0x50000050u);
  const u32 al = static_cast<u32>(call(_sys_memalign, {256, 100}));
  EXPECT_EQ(al % 256, 0u);
  EXPECT_EQ(kit_read32(al - 12), 0x595A4850u);
  // One byte over 128 MiB is refused with a null address, both as a size and as an alignment.
  EXPECT_EQ(call(_sys_malloc, {0x8000001}), 0u);
  EXPECT_EQ(call(_sys_memalign, {0x8000001, 16}), 0u);

  EXPECT_EQ(call(_sys_free, {a}), 0u);
  // Freeing clears the live mark. The tests below use this word to tell whether a block was
  // released.
  EXPECT_EQ(kit_read32(a - 12), 0u);
  EXPECT_EQ(call(_sys_free, {a}), 0u);           // twice: harmless
  EXPECT_EQ(call(_sys_free, {0x40000000}), 0u);  // not a heap block: nothing
  EXPECT_EQ(call(_sys_malloc, {1}), a);          // the same size reuses it
}

TEST_F(ProcessLib, ReallocCarriesExactlyTheSmallerSize) {
  // The bin is the power of two of the whole block: 2^6 = 64 bytes, less the 16-byte header,
  // leaves 48.
  const u32 p = static_cast<u32>(call(_sys_malloc, {5}));  // bin 6: 48 usable bytes
  for (u32 i = 0; i < 5; i++) kit_write8(p + i, static_cast<u8>(i + 1));
  const u32 q = static_cast<u32>(call(_sys_realloc, {p, 3}));
  ASSERT_NE(q, 0u);
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(kit_read8(q + i), i + 1) << i;  // no whole-word rounding
  const u32 q2 = static_cast<u32>(call(_sys_realloc, {q, 7}));
  for (u32 i = 0; i < 3; i++) EXPECT_EQ(kit_read8(q2 + i), i + 1) << i;

  // Growing copies the old block's 48 usable bytes and nothing from past its end.
  const u32 r = static_cast<u32>(call(_sys_malloc, {5}));
  for (u32 i = 0; i < 48; i++) kit_write8(r + i, 0x11);
  // The usable part of r ends at r + 48, where the next block's header begins, and that block's
  // data starts at r + 64. This fill therefore also reaches the memory that s will occupy, so
  // bytes the copy leaves alone still read 0x77.
  for (u32 i = 48; i < 48 + 512; i++) kit_write8(r + i, 0x77);
  const u32 s = static_cast<u32>(call(_sys_realloc, {r, 200}));
  EXPECT_EQ(s, r + 64);  // the next raw block from the cursor
  for (u32 i = 0; i < 48; i++) EXPECT_EQ(kit_read8(s + i), 0x11u) << i;
  for (u32 i = 48; i < 64; i++) EXPECT_EQ(kit_read8(s + i), 0x77u) << i;
  EXPECT_EQ(kit_read32(r - 12), 0u);  // the old block is freed
  // A null block makes realloc allocate, and a size of 0 makes it free the block and return null.
  EXPECT_EQ(call(_sys_realloc, {0, 10}) != 0, true);
  EXPECT_EQ(call(_sys_realloc, {s, 0}), 0u);
  EXPECT_EQ(kit_read32(s - 12), 0u);
}

TEST_F(ProcessLib, NamedHeaps) {
  constexpr u32 ID = BUF + 0x400;
  std::vector<u32> ids;
  testing::internal::CaptureStdout();
  for (u32 i = 0; i < 16; i++) {
    ASSERT_EQ(call(sys_heap_create_heap, {ID, 0, 0x1000}), 0u);
    ids.push_back(kit_read32(ID));
  }
  EXPECT_EQ(ids[0], 1u);
  // Sixteen handles exist at a time, so the seventeenth creation fails until a heap is destroyed.
  EXPECT_EQ(call(sys_heap_create_heap, {ID, 0, 0x1000}), static_cast<u64>(code(CELL_ENOMEM)));
  EXPECT_EQ(call(sys_heap_create_heap, {0, 0, 0x1000}), static_cast<u64>(code(CELL_EFAULT)));
  const u32 b1 = static_cast<u32>(call(sys_heap_malloc, {ids[0], 100}));
  const u32 b2 = static_cast<u32>(call(sys_heap_memalign, {ids[0], 128, 40}));
  EXPECT_EQ(kit_read32(b1 - 16), ids[0]);
  EXPECT_EQ(b2 % 128, 0u);
  const u32 b3 = static_cast<u32>(call(sys_heap_malloc, {ids[0], 300}));
  // The heap argument is 0 although b3 belongs to ids[0]; the free still succeeds.
  EXPECT_EQ(call(sys_heap_free, {0, b3}), 0u);  // leaves the list at once
  // The header's last word gives the distance from the raw start, which varies for aligned blocks.
  // It is read here while b2 is still live.
  const u32 b2_raw = b2 - kit_read32(b2 - 4);
  EXPECT_EQ(call(sys_heap_destroy_heap, {ids[0]}), 0u);
  EXPECT_EQ(kit_read32(b1 - 12), 0u);
  EXPECT_EQ(kit_read32(b2 - 12), 0u);
  EXPECT_EQ(call(sys_heap_destroy_heap, {ids[0]}), static_cast<u64>(code(CELL_ESRCH)));
  // The freed blocks are reused, the last freed first.
  EXPECT_EQ(call(_sys_malloc, {100}), b2_raw + 16);
  EXPECT_EQ(call(_sys_malloc, {100}), b1);
  EXPECT_EQ(call(sys_heap_create_heap, {ID, 0, 0x1000}), 0u);  // a handle is free again

  const u32 anon = static_cast<u32>(call(_sys_heap_create_heap, {}));
  // Ids keep counting and are not reused: 1 to 16 went to the first heaps, 17 to the one created
  // after the destroy, and the refused creations used none. A heap made this way has no handle, so
  // just _sys_heap_delete_heap can end it.
  EXPECT_EQ(anon, 18u);
  const u32 c1 = static_cast<u32>(call(sys_heap_malloc, {anon, 20}));
  EXPECT_EQ(kit_read32(c1 - 16), anon);
  EXPECT_EQ(call(sys_heap_destroy_heap, {anon}), static_cast<u64>(code(CELL_ESRCH)));  // no handle
  EXPECT_EQ(call(_sys_heap_delete_heap, {anon}), 0u);
  EXPECT_EQ(kit_read32(c1 - 12), 0u);
  EXPECT_EQ(call(_sys_heap_delete_heap, {anon}), static_cast<u64>(code(CELL_ESRCH)));
  EXPECT_NE(call(_sys_heap_create_heap, {}), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[sysPrxForUser] sys_heap_create_heap(size=4096)\n"), std::string::npos);
  EXPECT_NE(out.find("[sysPrxForUser] sys_heap_destroy_heap(id=1)\n"), std::string::npos);
}

std::atomic<int> g_inits{0};
std::atomic<bool> g_init_done{false};
// Takes the place of the guest caller, so no guest code is needed. The flag is set after the 50 ms
// sleep, so a caller that returned while the initialisation was still running would see it false.
u64 slow_init(u32, u64, u64, u64, u64, u64, u64, u64, u64) {
  g_inits++;
  host_sleep_ms(50);
  g_init_done = true;
  return 0;
}

TEST_F(ProcessLib, ThreadOnce) {
  constexpr u32 CTRL = BUF + 0x800;
  // The caller hook is global and is put back on the last line. The checks here are EXPECTs, which
  // do not leave the test early and skip that.
  guest_caller_fn saved = g_guest_caller;
  g_guest_caller = slow_init;
  g_inits = 0;
  g_init_done = false;
  kit_write32(CTRL, 0);
  testing::internal::CaptureStderr();
  bool second_saw_done = false;
  std::thread first([&] { call(sys_ppu_thread_once, {CTRL, 0x12340}); });
  while (kit_read32(CTRL) == 0) host_sleep_ms(1);
  // Started after the control word has left 0, so the first thread has already claimed the
  // initialisation and this one can only wait for it or find it done.
  std::thread second([&] {
    EXPECT_EQ(call(sys_ppu_thread_once, {CTRL, 0x12340}), 0u);
    second_saw_done = g_init_done;  // a later caller returns only after the init did
  });
  first.join();
  second.join();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(second_saw_done);
  EXPECT_EQ(g_inits.load(), 1);
  EXPECT_EQ(kit_read32(CTRL), 1u);
  EXPECT_EQ(call(sys_ppu_thread_once, {CTRL, 0x12340}), 0u);
  EXPECT_EQ(g_inits.load(), 1);
  EXPECT_EQ(call(sys_ppu_thread_once, {0, 0x12340}), static_cast<u64>(code(CELL_EINVAL)));
  g_guest_caller = saved;
}

TEST_F(ProcessLib, ProcessCalls) {
  EXPECT_EQ(call(sys_process_getpid, {}), 1001u);
  // Words are filled with ones before the calls in this test, so that a stored 0 differs from no
  // store at all.
  kit_write32(BUF, 0xFFFFFFFF);
  EXPECT_EQ(call(sys_process_get_number_of_object, {1, BUF}), 0u);
  EXPECT_EQ(kit_read32(BUF), 0u);
  EXPECT_EQ(call(sys_lwmutex_reset_all, {}), 0u);
  // Fills 65 words, one more than the 256 bytes the call may write. The word at 252 must be
  // cleared and the one at 256 must keep its ones.
  for (u32 i = 0; i < 260; i += 4) kit_write32(BUF + i, 0xFFFFFFFF);
  EXPECT_EQ(call(sys_process_get_paramsfo, {BUF}), 0u);
  EXPECT_EQ(kit_read32(BUF + 252), 0u);
  EXPECT_EQ(kit_read32(BUF + 256), 0xFFFFFFFFu);
  EXPECT_EQ(call(sys_process_get_paramsfo, {0}), static_cast<u64>(code(CELL_EFAULT)));
  put_text(TEXT, "cellLibX");
  kit_write32(BUF, 0xFFFFFFFF);
  testing::internal::CaptureStdout();
  EXPECT_EQ(call(sys_prx_get_module_id_by_name, {TEXT, 0, BUF}), static_cast<u64>(code(0x8001112E)));
  EXPECT_EQ(call(sys_prx_get_module_id_by_name, {0, 0, 0}), static_cast<u64>(code(0x8001112E)));
  put_text(TEXT, "stop\n");
  EXPECT_EQ(call(_sys_trap_process, {TEXT}), 0u);
  EXPECT_EQ(call(_sys_trap_process, {0}), 0u);
  EXPECT_EQ(call(sys_prx_exitspawn_with_level, {}), 0u);
  // The whole output is compared, so the order of the calls above matters. A null module name
  // prints as (null) and a null trap text as (trap).
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[sysPrxForUser] sys_prx_get_module_id_by_name('cellLibX')\n"
            "[sysPrxForUser] sys_prx_get_module_id_by_name('(null)')\n"
            "[PS3] stop\n[PS3] (trap)\n"
            "[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op\n");
  // The failed module lookup still stored 0 through its output address.
  EXPECT_EQ(kit_read32(BUF), 0u);
  int recorded = 0;
  EXPECT_FALSE(sys_process_recorded_exit_code(&recorded));
}

TEST(ProcessLibDeathTest, ExitEndsTheProcessWithItsCode) {
  lv2_test_quiet_crash();
  // The statement runs in a child process, so neither the exit nor the changed environment reaches
  // the other tests. The variables are cleared first so that settings inherited from the shell
  // cannot affect the exit.
  EXPECT_EXIT(
      {
        host_env_unset("QOPH_NOEXIT");
        host_env_unset("TOLVANE_HOLD");
        sys_process_exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(ProcessLibRows, EveryRowNamesItsHandler) {
  kit_guest_space();
  ppu_hle_reset();
  ppu_hle_init();
  const u32 nids[] = {0xE6F2C1E7, 0x75ACD353, 0x1D9F4942, 0x19BCE18C, 0xB8E8FF22, 0xC8F6F985, 0x9F04F7AF,
                      0xA1F9EAFE, 0x06574237, 0x9FB6228E, 0x2D36462B, 0x99C88692, 0x996F7CF8, 0xD3039D4D,
                      0x052D29A6, 0x459B4393, 0x04E83D2C, 0x68B9B011, 0x6BF66EA7, 0xFB5DB080, 0xEEF75113,
                      0x4B2F301A, 0xA3E3BE68, 0xB142F46D, 0x8376EB05, 0x53C70743, 0x35168520, 0xBF36C02E,
                      0x44265C08, 0x3C731F34, 0x8A561D92, 0xB2FCF2C8, 0x90AF992C, 0xAEDE4B03, 0xBDB18F83,
                      0x318F17E1, 0xF7F7FB20, 0x6BDBE46D, 0xA2C7BA64, 0xE0998DBF, 0x71A8472A, 0xE75C40F2};
  for (u32 nid : nids) {
    // A row fails if it has no handler or still points at the shared hle_transitional. The tables
    // are reset and built again above, so rows registered by other tests do not count.
    const hle_fn h = ppu_hle_main_handler(nid);
    EXPECT_NE(h, nullptr) << std::hex << nid;
    EXPECT_NE(h, hle_transitional) << std::hex << nid;
  }
  // These ids deliberately resolve to one handler, so giving either its own function would fail
  // here.
  EXPECT_EQ(ppu_hle_main_handler(0x19BCE18C), ppu_hle_main_handler(0x1D9F4942));
  EXPECT_EQ(ppu_hle_main_handler(0xB8E8FF22), ppu_hle_main_handler(0x1D9F4942));
}

}  // namespace
