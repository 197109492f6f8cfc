// The pad's tables: what sets each bit of the digital word (firmware button, XInput
// source, keyboard-fallback key), the order of the pressure bytes, and the stick
// conversion. XInput button bits and Windows virtual-key codes are their published
// values; pad_win32.cpp checks them against the platform headers.
#pragma once
#include "guest_types.h"
#include "sysutil/sysutil_limits.h"

struct pad_button_row {
  u16 bit;             // bit of the digital word
  const char* button;  // firmware button
  u16 xinput;          // XInput button that sets it (0: a trigger, or none)
  u8 trigger;          // 1: left trigger above 30, 2: right trigger above 30
  u8 key;              // virtual-key code of the keyboard fallback (0: none)
};

inline constexpr pad_button_row k_pad_buttons[16] = {
    {0x0001, "SELECT", 0x0020 /* BACK */, 0, 0x09 /* Tab */},
    {0x0002, "L3", 0x0040 /* left thumb */, 0, 0},
    {0x0004, "R3", 0x0080 /* right thumb */, 0, 0},
    {0x0008, "START", 0x0010 /* START */, 0, 0x0D /* Enter */},
    {0x0010, "UP", 0x0001 /* d-pad up */, 0, 0x26 /* Up arrow */},
    {0x0020, "RIGHT", 0x0008 /* d-pad right */, 0, 0x27 /* Right arrow */},
    {0x0040, "DOWN", 0x0002 /* d-pad down */, 0, 0x28 /* Down arrow */},
    {0x0080, "LEFT", 0x0004 /* d-pad left */, 0, 0x25 /* Left arrow */},
    {0x0100, "L2", 0, 1 /* left trigger */, 0x31 /* 1 */},
    {0x0200, "R2", 0, 2 /* right trigger */, 0x32 /* 2 */},
    {0x0400, "L1", 0x0100 /* left shoulder */, 0, 0x51 /* Q */},
    {0x0800, "R1", 0x0200 /* right shoulder */, 0, 0x57 /* W */},
    {0x1000, "TRIANGLE", 0x8000 /* Y */, 0, 0x53 /* S */},
    {0x2000, "CIRCLE", 0x2000 /* B */, 0, 0x58 /* X */},
    {0x4000, "CROSS", 0x1000 /* A */, 0, 0x5A /* Z */},
    {0x8000, "SQUARE", 0x4000 /* X */, 0, 0x41 /* A */},
};

// RIGHT, LEFT, UP, DOWN, TRIANGLE, CIRCLE, CROSS, SQUARE, L1, R1.
inline constexpr u16 k_pad_press_bits[PAD_PRESS_COUNT] = {0x0020, 0x0080, 0x0010, 0x0040, 0x1000,
                                                          0x2000, 0x4000, 0x8000, 0x0400, 0x0800};

// Stick offset (-127..127) of an XInput axis value: 0 inside the dead zone, the rest
// scaled in single precision. The x byte is 128 + offset, the y byte 128 - offset.
i32 pad_stick_offset(i16 v);
