// The media player library: player and descriptor records, state queries, and for each
// player command the sequence of events a player would send, through the game's
// callback at once on the calling thread. Nothing is played.
#pragma once
#include "guest_types.h"

// ---- Limits -------------------------------------------------------------------------
inline constexpr u32 SAIL_CREATED_PLAYERS = 4;  // PlayerCreate records; a fifth answers CELL_SAIL_ERROR_FULL
inline constexpr u32 SAIL_PLAYERS = 4;          // Initialize2 records; a fifth player is not recorded (unknown)
inline constexpr u32 SAIL_DESCRIPTORS = 16;     // descriptors 0..15; a seventeenth answers CELL_SAIL_ERROR_FULL
inline constexpr u32 SAIL_URI_BYTES = 512;      // a URI keeps at most 511 characters and its NUL
inline constexpr u32 SAIL_PLAYER_OBJECT = 512;  // bytes of the game's player object zeroed at Initialize2
inline constexpr u32 SAIL_ADAPTER_OBJECT = 256; // bytes of an adapter object zeroed at its Initialize

// ---- Values -------------------------------------------------------------------------
inline constexpr u32 SAIL_EVENT_STATE = 3;      // event major: a state report (minor 0, x = the state)
inline constexpr u32 SAIL_EVENT_COMMAND = 2;    // event major: a completed command (minor = its number)
inline constexpr u32 SAIL_STATE_PAUSED = 4;

// ---- Results ------------------------------------------------------------------------
inline constexpr u32 CELL_SAIL_ERROR_NOT_INIT = 0x80610701;  // also bad allocator arguments
inline constexpr u32 CELL_SAIL_ERROR_INIT_TWICE = 0x80610702;
inline constexpr u32 CELL_SAIL_ERROR_ARG = 0x80610703;       // unknown player or descriptor, null argument, PS3_NO_SAIL
inline constexpr u32 CELL_SAIL_ERROR_STREAM_INFO = 0x80610706;
inline constexpr u32 CELL_SAIL_ERROR_FULL = 0x80610707;

// ---- State ----------------------------------------------------------------------------
struct cellSail_created_player {
  u32 in_use;
  u32 one;
  u64 value5;  // r5 and r6 of PlayerCreate
  u64 value6;
};
struct cellSail_player {
  u32 key;        // guest address of the game's player object
  u32 allocator;
  u32 callback;   // guest function descriptor, 0 for none
  u32 callback_arg;
  u32 in_use;
  u32 state;
};
struct cellSail_descriptor {
  u32 in_use;
  u32 stream_type;
  u32 player;
  char uri[SAIL_URI_BYTES];
};
extern cellSail_created_player cellSail_created[SAIL_CREATED_PLAYERS];
extern cellSail_player cellSail_players[SAIL_PLAYERS];
extern cellSail_descriptor cellSail_descriptors[SAIL_DESCRIPTORS];

// Clears the library, its records and PS3_NO_SAIL's cached value (tests).
void cellSail_reset();

// ---- Firmware functions ---------------------------------------------------------------
u32 cellSailInit();
u32 cellSailTerm();
u32 cellSailPlayerCreate(u32 unused3, u32 unused4, u64 value5, u64 value6, u32 index_out);
u32 cellSailPlayerInitialize2(u32 player, u32 allocator, u32 callback, u32 callback_arg);
u32 cellSailPlayerDestroy(u32 player);
u32 cellSailPlayerBoot(u32 player, u64 value);
u32 cellSailPlayerOpenStream(u32 player, u32 uri);
u32 cellSailPlayerCloseStream(u32 player);
u32 cellSailPlayerStart(u32 player, u32 unused4, u64 value);
u32 cellSailPlayerStop(u32 player, u64 value);
u32 cellSailPlayerPause(u32 player);
u32 cellSailPlayerCancel(u32 player);
u32 cellSailPlayerGetState(u32 player, u32 out);
u32 cellSailPlayerGetStreamNum(u32 player, u32 out);
u32 cellSailPlayerGetStreamInfo(u32 player, u32 unused4, u32 info);
u32 cellSailPlayerSetSoundAdapter(u32 player);
u32 cellSailPlayerSetGraphicsAdapter(u32 player);
u32 cellSailPlayerIsPaused(u32 player);
u32 cellSailPlayerSetRepeatMode(u32 player, u32 mode);
u32 cellSailPlayerCreateDescriptor(u32 player, u32 stream_type, u32 unused5, u32 uri, u32 out);
u32 cellSailPlayerDestroyDescriptor(u32 player, u32 descriptor);
u32 cellSailPlayerAddDescriptor(u32 player, u32 descriptor);
u32 cellSailPlayerRemoveDescriptor(u32 player, u32 descriptor);
u32 cellSailDescriptorCreateDatabase(u32 descriptor);
u32 cellSailDescriptorDestroyDatabase(u32 descriptor);
u32 cellSailDescriptorSetAutoSelection(u32 descriptor);
u32 cellSailDescriptorGetStreamType(u32 descriptor, u32 out);
u32 cellSailDescriptorGetUri(u32 descriptor, u32 buffer, u32 length);
u32 cellSailSoundAdapterInitialize(u32 adapter, u32 functions);
u32 cellSailGraphicsAdapterInitialize(u32 adapter, u32 functions);
u32 cellSailGraphicsAdapterSetPreferredFormat(u32 adapter, u32 format);
u32 cellSailMemAllocatorInitialize(u32 allocator, u32 functions, u32 argument);
