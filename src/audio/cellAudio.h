// The audio-port library: up to eight ports, each a ring of 256-frame blocks of
// big-endian f32 samples in guest memory, consumed by the mixing thread (audio_mix.cpp)
// at 48 kHz, with block tags, time stamps and notify events. Handlers take r3.. and
// answer a CELL result; every single value they write into guest memory goes through
// the store protocol.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 AUDIO_PORTS = 8;               // the port table; a ninth open answers CELL_AUDIO_ERROR_PORT_FULL
inline constexpr u32 AUDIO_NOTIFY_SLOTS = 8;        // registered notify keys; a ninth answers CELL_AUDIO_ERROR_PARAM
inline constexpr u32 AUDIO_PORT_WINDOW = 0x200000;  // guest bytes per port: 8 channels x 32 blocks x 1 KiB of blocks and the read index at +1 MiB fit in 2 MiB
inline constexpr u32 AUDIO_PORT_BASE = 0x58000000;  // port p's window starts at AUDIO_PORT_BASE + p x AUDIO_PORT_WINDOW
inline constexpr u32 AUDIO_READ_INDEX_OFFSET = 0x100000;  // the big-endian u64 read index inside a window
inline constexpr u32 AUDIO_BLOCK_FRAMES = 256;      // frames per block: 5.333 ms at 48 kHz
inline constexpr u32 AUDIO_BLOCK_CHANNEL_BYTES = AUDIO_BLOCK_FRAMES * 4;  // bytes of one channel's samples in a block
inline constexpr u32 AUDIO_NOTIFY_QUEUE_SIZE = 8;   // events a created notify queue holds; later ones are lost
inline constexpr u64 AUDIO_NOTIFY_KEY_FIRST = 0x8000000000000001ull;  // the first created queue's key
inline constexpr u32 AUDIO_PORT_CONFIG_REPORTS = 24;  // "GetPortConfig" lines on standard error per process

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_AUDIO_ERROR_ALREADY_INIT = 0x80310701;
inline constexpr u32 CELL_AUDIO_ERROR_AUDIOSYSTEM = 0x80310702;  // the port window could not be committed
inline constexpr u32 CELL_AUDIO_ERROR_NOT_INIT = 0x80310703;
inline constexpr u32 CELL_AUDIO_ERROR_PARAM = 0x80310704;
inline constexpr u32 CELL_AUDIO_ERROR_PORT_FULL = 0x80310705;
inline constexpr u32 CELL_AUDIO_ERROR_PORT_ALREADY_RUN = 0x80310706;
inline constexpr u32 CELL_AUDIO_ERROR_PORT_NOT_OPEN = 0x80310707;
inline constexpr u32 CELL_AUDIO_ERROR_PORT_NOT_RUN = 0x80310708;
inline constexpr u32 CELL_AUDIO_ERROR_EVENT_QUEUE = 0x80310709;
inline constexpr u32 CELL_AUDIO_ERROR_TAG_NOT_FOUND = 0x8031070A;

// ---- Firmware functions ---------------------------------------------------------------
u32 cellAudioInit();
u32 cellAudioQuit();
u32 cellAudioPortOpen(u32 param, u32 port_out);
u32 cellAudioPortClose(u64 port);
u32 cellAudioPortStart(u64 port);
u32 cellAudioPortStop(u64 port);
u32 cellAudioGetPortBlockTag(u64 port, u64 block, u32 tag_out);
u32 cellAudioGetPortTimestamp(u64 port, u64 tag, u32 stamp_out);
u32 cellAudioCreateNotifyEventQueue(u32 id_out, u32 key_out);
u32 cellAudioSetNotifyEventQueue(u64 key);
u32 cellAudioRemoveNotifyEventQueue(u64 key);
u32 cellAudioGetPortConfig(u64 port, u32 config);
u32 cellAudioPortGetStatus(u64 port, u32 status_out);
u32 cellAudioSetPersonalDevice(i32 stream, i32 device);
u32 cellAudioUnsetPersonalDevice(i32 stream);
