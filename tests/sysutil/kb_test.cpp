// The keyboard and key-to-character libraries: their US layout against the USB HID
// usage names of keyboard page 0x07, and the calls as a game makes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest_kit.h"
#include "sysutil/input.h"

namespace {

// DATA takes the record cellKbGetData fills: led at +0, mkey at +4, len at +8, then 16-bit codes
// from +12. OUT takes handles, characters and the info record. The longest read here, 62 codes,
// ends at DATA + 136, well short of OUT.
constexpr u32 DATA = 0x00210000;
constexpr u32 OUT = 0x00211000;

// Usage names of keyboard page 0x07, codes 0x04..0x38, as the HID usage tables print them.
const char* const k_hid_names[] = {
    "Keyboard a and A", "Keyboard b and B", "Keyboard c and C", "Keyboard d and D", "Keyboard e and E",
    "Keyboard f and F", "Keyboard g and G", "Keyboard h and H", "Keyboard i and I", "Keyboard j and J",
    "Keyboard k and K", "Keyboard l and L", "Keyboard m and M", "Keyboard n and N", "Keyboard o and O",
    "Keyboard p and P", "Keyboard q and Q", "Keyboard r and R", "Keyboard s and S", "Keyboard t and T",
    "Keyboard u and U", "Keyboard v and V", "Keyboard w and W", "Keyboard x and X", "Keyboard y and Y",
    "Keyboard z and Z", "Keyboard 1 and !", "Keyboard 2 and @", "Keyboard 3 and #", "Keyboard 4 and $",
    "Keyboard 5 and %", "Keyboard 6 and ^", "Keyboard 7 and &", "Keyboard 8 and *", "Keyboard 9 and (",
    "Keyboard 0 and )", "Keyboard Return (ENTER)", "Keyboard ESCAPE", "Keyboard DELETE (Backspace)",
    "Keyboard Tab", "Keyboard Spacebar", "Keyboard - and (underscore)", "Keyboard = and +",
    "Keyboard [ and {", "Keyboard ] and }", "Keyboard \\ and |", "Keyboard Non-US # and ~",
    "Keyboard ; and :", "Keyboard \' and \"", "Keyboard Grave Accent and Tilde", "Keyboard , and <",
    "Keyboard . and >", "Keyboard / and ?",
};
// The tests index the table as code - 4, so it needs exactly 53 entries. A dropped or doubled name
// would shift every later key onto its neighbour's expectation.
static_assert(sizeof k_hid_names / sizeof k_hid_names[0] == 0x38 - 0x04 + 1);

// What a usage name says the key types: {plain, shifted}.
std::pair<int, int> hid_chars(const std::string& name) {
  const std::string key = name.substr(std::strlen("Keyboard "));
  // Keys whose names do not have the "x and X" shape. They must be matched before the fallback
  // below, which picks characters by position.
  struct {
    const char* key;
    int plain, shifted;
  } named[] = {{"Return (ENTER)", 10, 10}, {"ESCAPE", 27, 27}, {"DELETE (Backspace)", 8, 8}, {"Tab", 9, 9},
               {"Spacebar", 32, 32}, {"- and (underscore)", '-', '_'}, {"Non-US # and ~", '#', '~'},
               {"Grave Accent and Tilde", '`', '~'}};
  for (const auto& n : named)
    if (key == n.key) return {n.plain, n.shifted};
  // Seven characters put the plain one at index 0 and the shifted one at index 6: "1 and !" gives
  // '1' and '!'.
  EXPECT_EQ(key.size(), 7u) << name;  // "x and X"
  return {key[0], key[6]};
}

// Handles and port state outlive a single test, so they are reset on both sides of each one. The
// handle numbers expected below count from a fresh table.
class InputTest : public testing::Test {
 protected:
  void SetUp() override {
    kit_guest_space();
    input_test_reset();
  }
  void TearDown() override { input_test_reset(); }
};

TEST_F(InputTest, KeyToCharacterFollowsTheUsLayoutWithShiftAndCapsLock) {
  ASSERT_EQ(cellKey2CharOpen(1, OUT), 0u);
  const u32 h = kit_read32(OUT);
  for (u32 code = 4; code <= 56; code++) {
    const auto [plain, shifted] = hid_chars(k_hid_names[code - 4]);
    // Codes 4 to 29 are a to z, the only keys Caps Lock affects.
    const bool letter = code <= 29;
    // Neither shift, left shift (0x02) and right shift (0x20), each tried with Caps Lock (led
    // 0x02) off and on.
    for (u32 mkey : {0u, 0x02u, 0x20u}) {
      for (u32 led : {0u, 0x02u}) {
        kit_write16(OUT + 8, 0xEEEE);
        ASSERT_EQ(cellKey2CharKeyCodeToChar(h, mkey, led, code, OUT + 8, OUT + 12), 0u);
        // Shift and Caps Lock cancel out on letters: code 4 with both gives 'a'. On code 30 Caps
        // Lock alone still gives '1', and shift gives '!' either way.
        const bool upper = (mkey != 0) != (letter && led != 0);
        EXPECT_EQ(kit_read8(OUT + 12), 1u) << code;
        EXPECT_EQ(kit_read16(OUT + 8), upper ? shifted : plain) << k_hid_names[code - 4] << " mkey " << mkey << " led " << led;
      }
    }
  }
  // An arrow key has no character: processed 0, the character untouched.
  kit_write16(OUT + 8, 0xEEEE);
  ASSERT_EQ(cellKey2CharKeyCodeToChar(h, 0, 0, 0x52, OUT + 8, OUT + 12), 0u);
  EXPECT_EQ(kit_read8(OUT + 12), 0u);
  EXPECT_EQ(kit_read16(OUT + 8), 0xEEEE);
}

TEST_F(InputTest, KeyboardAsciiModeShiftsButIgnoresCapsLock) {
  for (u32 code = 4; code <= 56; code++) {
    const auto [plain, shifted] = hid_chars(k_hid_names[code - 4]);
    for (u32 mkey : {0u, 0x02u, 0x20u}) {
      // Code 30 with shift gives '!', but code 46, the = key, comes back as 46 with or without
      // shift.
      const int want = code > 44 ? static_cast<int>(code) : mkey ? shifted : plain;  // past the space bar: the code
      EXPECT_EQ(kb_code_to_ascii(static_cast<u16>(code), mkey | 0x01 /* ctrl does nothing */), want)
          << k_hid_names[code - 4];
    }
  }
  EXPECT_EQ(kb_code_to_ascii(0x52, 0), 0x52);
}

TEST_F(InputTest, KeyToCharacterHandles) {
  for (u32 i = 0; i < KEY2CHAR_HANDLES; i++) {
    ASSERT_EQ(cellKey2CharOpen(0, OUT + 4 * i), 0u);
    EXPECT_EQ(kit_read32(OUT + 4 * i), i);
  }
  // The loop has used up the handles. The next call still reports a bad address for address 0, so
  // the address is checked before the search for a free handle.
  EXPECT_EQ(cellKey2CharOpen(0, OUT), KEY2CHAR_ERROR_NO_HANDLE);
  EXPECT_EQ(cellKey2CharOpen(0, 0), KEY2CHAR_ERROR_BAD_ADDRESS);
  EXPECT_EQ(cellKey2CharClose(2), 0u);
  EXPECT_EQ(cellKey2CharClose(2), KEY2CHAR_ERROR_BAD_HANDLE);
  EXPECT_EQ(cellKey2CharClose(4), KEY2CHAR_ERROR_BAD_HANDLE);
  EXPECT_EQ(cellKey2CharKeyCodeToChar(2, 0, 0, 4, OUT, OUT + 4), KEY2CHAR_ERROR_BAD_HANDLE);
  EXPECT_EQ(cellKey2CharKeyCodeToChar(1, 0, 0, 4, 0, OUT + 4), KEY2CHAR_ERROR_BAD_ADDRESS);
  // The mode is kept as given and read back unchanged, even a value like 7.
  EXPECT_EQ(cellKey2CharSetMode(1, 7), 0u);
  EXPECT_EQ(cellKey2CharGetMode(1, OUT + 32), 0u);
  EXPECT_EQ(kit_read32(OUT + 32), 7u);
  EXPECT_EQ(cellKey2CharGetMode(1, 0), KEY2CHAR_ERROR_BAD_ADDRESS);
  EXPECT_EQ(cellKey2CharSetMode(2, 1), KEY2CHAR_ERROR_BAD_HANDLE);
}

TEST_F(InputTest, KeyboardPortsAndInfo) {
  EXPECT_EQ(cellKbGetData(0, DATA), KB_ERROR_UNINITIALIZED);
  // A refused Init leaves the library uninitialized, so the next Init succeeds.
  EXPECT_EQ(cellKbInit(3), KB_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(cellKbInit(1), 0u);
  EXPECT_EQ(cellKbInit(1), KB_ERROR_ALREADY_INITIALIZED);
  // Filled with ones so that the zeros read back must have been written by the call, even with no
  // key held.
  kit_write32(DATA, 0xFFFFFFFF);
  kit_write32(DATA + 8, 0xFFFFFFFF);
  EXPECT_EQ(cellKbGetData(0, DATA), 0u);
  EXPECT_EQ(kit_read32(DATA), 0u);      // led
  EXPECT_EQ(kit_read32(DATA + 4), 0u);  // mkey
  EXPECT_EQ(kit_read32(DATA + 8), 0u);  // len
  // With one port set up, port 1 is out of range. After Init(2) below the same port is in range
  // but empty, which is a different error.
  EXPECT_EQ(cellKbGetData(1, DATA), KB_ERROR_INVALID_PARAMETER);
  ASSERT_EQ(cellKbEnd(), 0u);
  EXPECT_EQ(cellKbEnd(), KB_ERROR_UNINITIALIZED);
  ASSERT_EQ(cellKbInit(2), 0u);
  EXPECT_EQ(cellKbGetData(1, DATA), KB_ERROR_NO_DEVICE);
  ASSERT_EQ(cellKbGetInfo(OUT), 0u);
  EXPECT_EQ(kit_read32(OUT), 2u);
  EXPECT_EQ(kit_read32(OUT + 4), 1u);
  // One status byte per port from +12: port 0 has a keyboard, port 1 has none.
  EXPECT_EQ(kit_read8(OUT + 12), 1u);
  EXPECT_EQ(kit_read8(OUT + 13), 0u);
  EXPECT_EQ(cellKbSetReadMode(2, 0), KB_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellKbSetCodeType(0, 2), KB_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(cellKbClearBuf(2), KB_ERROR_INVALID_PARAMETER);
}

TEST_F(InputTest, KeyboardHookFeedsCharacterAndPacketModes) {
  ASSERT_EQ(cellKbInit(1), 0u);
  // Character mode, ASCII: the keys held now, in ascending code order, shifted.
  cellKb_keyEvent(0, 0xE1, 1);  // left shift
  // Pressed b before a, yet read back as A, B: the order comes from the codes, not the presses.
  // Shift itself is listed last, as its raw code 0xE1.
  cellKb_keyEvent(0, 0x05, 1);  // b
  cellKb_keyEvent(0, 0x04, 1);  // a
  ASSERT_EQ(cellKbGetData(0, DATA), 0u);
  EXPECT_EQ(kit_read32(DATA + 4), 0x02u);
  EXPECT_EQ(kit_read32(DATA + 8), 3u);
  EXPECT_EQ(kit_read16(DATA + 12), 'A');
  EXPECT_EQ(kit_read16(DATA + 14), 'B');
  EXPECT_EQ(kit_read16(DATA + 16), 0xE1);
  cellKb_keyEvent(0, 0xE1, 0);
  EXPECT_EQ(g_kb_ports[0].mkey, 0u);
  // Packet mode, raw codes: presses since the last read, at most 62 of them.
  ASSERT_EQ(cellKbSetReadMode(0, 1), 0u);
  ASSERT_EQ(cellKbSetCodeType(0, 0), 0u);
  // Repeated presses with no release between them each count, so this queues 70 events over ten
  // keys.
  for (u32 i = 0; i < 70; i++) cellKb_keyEvent(0, 0x1E + i % 10, 1);
  ASSERT_EQ(cellKbGetData(0, DATA), 0u);
  EXPECT_EQ(kit_read32(DATA + 8), 62u);
  EXPECT_EQ(kit_read16(DATA + 12), 0x1E);
  // The oldest 62 are kept: the last is i = 61, which is 0x1E + 1. Keeping the newest would have
  // started at 0x1E + 8.
  EXPECT_EQ(kit_read16(DATA + 12 + 2 * 61), 0x1E + 1);
  ASSERT_EQ(cellKbGetData(0, DATA), 0u);
  // The read emptied the queue, and the eight presses past the limit were dropped rather than held
  // for this read.
  EXPECT_EQ(kit_read32(DATA + 8), 0u);
  // ClearBuf forgets what is held.
  ASSERT_EQ(cellKbSetReadMode(0, 0), 0u);
  // The a, b and digit keys were never released, so character mode would have keys to list without
  // this call.
  ASSERT_EQ(cellKbClearBuf(0), 0u);
  ASSERT_EQ(cellKbGetData(0, DATA), 0u);
  EXPECT_EQ(kit_read32(DATA + 8), 0u);
  // Events for other ports, or before Init, are ignored.
  cellKb_keyEvent(2, 4, 1);
  ASSERT_EQ(cellKbEnd(), 0u);
  cellKb_keyEvent(1, 4, 1);
  // Checked in the port table directly, because cellKbGetData only returns an error once the
  // library has ended.
  EXPECT_EQ(g_kb_ports[1].connected, 0u);
}

}  // namespace
