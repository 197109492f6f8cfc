// The US keyboard layout of USB key codes 4..56 (keyboard page 0x07), and the two
// conversions built on it: the keyboard library's ASCII mode and the key-to-character
// library.
#include "sysutil/input.h"

const kb_key_chars k_kb_us_layout[KB_LAYOUT_LAST - KB_LAYOUT_FIRST + 1] = {
    {4, 'a', 'A'},
    {5, 'b', 'B'},
    {6, 'c', 'C'},
    {7, 'd', 'D'},
    {8, 'e', 'E'},
    {9, 'f', 'F'},
    {10, 'g', 'G'},
    {11, 'h', 'H'},
    {12, 'i', 'I'},
    {13, 'j', 'J'},
    {14, 'k', 'K'},
    {15, 'l', 'L'},
    {16, 'm', 'M'},
    {17, 'n', 'N'},
    {18, 'o', 'O'},
    {19, 'p', 'P'},
    {20, 'q', 'Q'},
    {21, 'r', 'R'},
    {22, 's', 'S'},
    {23, 't', 'T'},
    {24, 'u', 'U'},
    {25, 'v', 'V'},
    {26, 'w', 'W'},
    {27, 'x', 'X'},
    {28, 'y', 'Y'},
    {29, 'z', 'Z'},
    {30, '1', '!'},
    {31, '2', '@'},
    {32, '3', '#'},
    {33, '4', '$'},
    {34, '5', '%'},
    {35, '6', '^'},
    {36, '7', '&'},
    {37, '8', '*'},
    {38, '9', '('},
    {39, '0', ')'},
    {40, '\n', '\n'},
    {41, '\x1B', '\x1B'},
    {42, '\b', '\b'},
    {43, '\t', '\t'},
    {44, ' ', ' '},
    {45, '-', '_'},
    {46, '=', '+'},
    {47, '[', '{'},
    {48, ']', '}'},
    {49, '\\', '|'},
    {50, '#', '~'},
    {51, ';', ':'},
    {52, '\'', '"'},
    {53, '`', '~'},
    {54, ',', '<'},
    {55, '.', '>'},
    {56, '/', '?'},
};

namespace {
constexpr u32 KB_MKEY_SHIFT = 0x22;  // left and right shift
constexpr u32 KB_LED_CAPS = 0x02;
constexpr u32 KB_ASCII_LAST = 44;  // the keyboard library converts up to the space bar
constexpr u32 KB_LETTERS_LAST = 29;

bool shift_on(u32 mkey) { return (mkey & KB_MKEY_SHIFT) != 0; }
}  // namespace

// Caps lock is not applied here.
u16 kb_code_to_ascii(u16 code, u32 mkey) {
  if (code < KB_LAYOUT_FIRST || code > KB_ASCII_LAST) return code;
  const kb_key_chars& k = k_kb_us_layout[code - KB_LAYOUT_FIRST];
  return static_cast<u8>(shift_on(mkey) ? k.shifted : k.plain);
}

// Letters turn upper case when exactly one of shift and caps lock is on.
bool key2char_convert(u32 code, u32 mkey, u32 led, u16* out) {
  if (code < KB_LAYOUT_FIRST || code > KB_LAYOUT_LAST) return false;
  const kb_key_chars& k = k_kb_us_layout[code - KB_LAYOUT_FIRST];
  bool upper = shift_on(mkey);
  if (code <= KB_LETTERS_LAST && (led & KB_LED_CAPS) != 0) upper = !upper;
  *out = static_cast<u8>(upper ? k.shifted : k.plain);
  return true;
}
