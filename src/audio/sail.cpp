// The media player library's records and its commands' event sequences (one table),
// sent synchronously through the guest caller; descriptors with their URI text, the
// adapter objects and the allocator object.
#include <cstdio>
#include <cstring>

#include "audio/cellSail.h"
#include "audio/media_guest.h"
#include "guest_program.h"
#include "ppu/env_switch.h"
#include "ppu/guest_call.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"

// Plays nothing, but gives the game the state changes and callback events of a player, sent before
// each command returns. PlayerInitialize2 registers a player under its guest object's address, and
// the commands look it up by that key, store a state and send a fixed event list through
// command(). PlayerCreate works on a separate table and is the one call that needs cellSailInit
// first. Descriptors form a third table, named by index, and keep a stream type and URI for later
// queries.
cellSail_created_player cellSail_created[SAIL_CREATED_PLAYERS];
cellSail_player cellSail_players[SAIL_PLAYERS];
cellSail_descriptor cellSail_descriptors[SAIL_DESCRIPTORS];

namespace {

bool g_initialised = false;
env_switch_table<bool> g_no_sail;

// One event of a command: {major, minor} and x; y is the command's value when
// `y_is_value`, else 0.
struct sail_event {
  // Sent as one 64-bit argument with major in the upper half: {2, 10} becomes 0x000000020000000A.
  u32 major, minor;
  u64 x;
  bool y_is_value;
};
// The callback sees the events in table order. Only the middle one carries the value given to
// PlayerBoot; the outer two send y = 0.
constexpr sail_event k_boot[] = {{3, 0, 1, false}, {2, 1, 0, true}, {3, 0, 2, false}};
constexpr sail_event k_open[] = {{3, 0, 3, false}, {2, 2, 0, false}, {3, 0, 4, false}};
// Ends on the same event as k_boot, {3, 0} with x = 2, whereas the open, start and stop lists end
// with x = 4.
constexpr sail_event k_close[] = {{3, 0, 8, false}, {2, 3, 0, false}, {3, 0, 2, false}};
// Runs through to its end in one go: the x = 7 and x = 4 events that k_stop also sends follow at
// once, without a Stop call.
constexpr sail_event k_start[] = {{3, 0, 5, false}, {2, 10, 0, true}, {3, 0, 6, false}, {3, 0, 7, false},
                                  {3, 0, 4, false}};
constexpr sail_event k_stop[] = {{3, 0, 7, false}, {2, 11, 0, true}, {3, 0, 4, false}};

// The state a command stores, or KEEP.
constexpr u32 KEEP = 0xFFFFFFFF;

cellSail_player* player_of(u32 key) {
  for (cellSail_player& p : cellSail_players) {
    // Destroy leaves the key in place, so in_use must be tested too or a destroyed player would
    // still be found.
    if (p.in_use != 0 && p.key == key) return &p;
  }
  return nullptr;
}

cellSail_descriptor* descriptor_of(u32 d) {
  if (d >= SAIL_DESCRIPTORS || cellSail_descriptors[d].in_use == 0) return nullptr;
  return &cellSail_descriptors[d];
}

// Stores the state, then sends the events in order; stops at the first event for which
// the guest caller or the player's callback is missing.
template <std::size_t N>
u32 command(u32 key, u32 state, const sail_event (&events)[N], u64 value) {
  cellSail_player* p = player_of(key);
  if (p == nullptr) return CELL_SAIL_ERROR_ARG;
  // Stored before the events go out, so a callback that asks for the state gets the new one.
  if (state != KEEP) p->state = state;
  for (const sail_event& e : events) {
    // Tested anew for each event, since the callback runs in between and may change the player's
    // record. A player without a callback still changes state and the command answers 0.
    if (g_guest_caller == nullptr || p->callback == 0) return 0;
    g_guest_caller(p->callback, p->callback_arg, (u64{e.major} << 32) | e.minor, e.x, e.y_is_value ? value : 0, 0, 0,
                   0, 0);
  }
  return 0;
}

u32 set_state(u32 key, u32 state) {
  cellSail_player* p = player_of(key);
  if (p == nullptr) return CELL_SAIL_ERROR_ARG;
  // Unlike command(), this sends no event: pausing and cancelling show only through GetState and
  // IsPaused.
  p->state = state;
  return 0;
}

// The URI text at ea, at most 511 characters; empty for 0.
void read_uri(u32 ea, char (&out)[SAIL_URI_BYTES]) {
  out[0] = '\0';
  if (ea != 0) vm_read_cstring(ea, out, SAIL_URI_BYTES);
}

// Zeroes `size` bytes of a guest object word by word through the store protocol;
// false when the object would leave the guest space.
bool zero_object(u32 ea, u32 size) {
  // The whole range is checked before the first store, so a refused object is left untouched.
  if (!media_guest_range_ok(ea, size)) return false;
  // Sizes must be multiples of 4: a size of 10 would clear 12 bytes.
  for (u32 i = 0; i < size; i += 4) vm_store32_hle(ea + i, 0);
  return true;
}

// For calls that do nothing beyond checking that the player exists.
u32 known(u32 key) { return player_of(key) != nullptr ? 0 : CELL_SAIL_ERROR_ARG; }
u32 descriptor_ok(u32 d) { return descriptor_of(d) != nullptr ? 0 : CELL_SAIL_ERROR_ARG; }

}  // namespace

void cellSail_reset() {
  g_initialised = false;
  for (auto& c : cellSail_created) c = cellSail_created_player{};
  for (auto& p : cellSail_players) p = cellSail_player{};
  for (auto& d : cellSail_descriptors) d = cellSail_descriptor{};
  g_no_sail.reset();
}

u32 cellSailInit() {
  std::printf("[cellSail] Init()\n");
  if (g_initialised) return CELL_SAIL_ERROR_INIT_TWICE;
  // Only the created players start afresh; registered players and descriptors outlast a Term and a
  // new Init, and cellSail_reset is what clears them.
  for (auto& c : cellSail_created) c = cellSail_created_player{};
  g_initialised = true;
  return 0;
}

u32 cellSailTerm() {
  std::printf("[cellSail] Term()\n");
  // Succeeds without a preceding Init as well.
  g_initialised = false;
  return 0;
}

u32 cellSailPlayerCreate(u32, u32, u64 value5, u64 value6, u32 index_out) {
  std::printf("[cellSail] PlayerCreate()\n");
  if (!g_initialised) return CELL_SAIL_ERROR_NOT_INIT;
  if (index_out == 0) return CELL_SAIL_ERROR_ARG;
  u32 i = 0;
  while (i < SAIL_CREATED_PLAYERS && cellSail_created[i].in_use != 0) ++i;
  if (i == SAIL_CREATED_PLAYERS) return CELL_SAIL_ERROR_FULL;
  cellSail_created[i] = {1, 1, value5, value6};
  vm_store32_hle(index_out, i);
  return 0;
}

u32 cellSailPlayerInitialize2(u32 player, u32 allocator, u32 callback, u32 callback_arg) {
  std::printf("[cellSail] PlayerInitialize2(self=0x%08X alloc=0x%08X cb=0x%08X)\n", player, allocator, callback);
  if (player == 0) return CELL_SAIL_ERROR_ARG;
  // With the switch set, the call fails before the guest object or the player table is touched.
  if (g_no_sail.get([] { return env_present("PS3_NO_SAIL"); })) {
    std::printf("[cellSail] PS3_NO_SAIL -- reporting player creation failure\n");
    return CELL_SAIL_ERROR_ARG;
  }
  if (!zero_object(player, SAIL_PLAYER_OBJECT)) return CELL_SAIL_ERROR_ARG;
  for (cellSail_player& p : cellSail_players) {
    if (p.in_use != 0) continue;
    p = {player, allocator, callback, callback_arg, 1, 0};
    return 0;
  }
  // Later commands for such a player answer CELL_SAIL_ERROR_ARG.
  return 0;  // all four in use: the player stays unknown
}

u32 cellSailPlayerDestroy(u32 player) {
  std::printf("[cellSail] PlayerDestroy(%u)\n", player);
  cellSail_player* p = player_of(player);
  if (p == nullptr) return CELL_SAIL_ERROR_ARG;
  // Enough to make player_of miss it and to free the record for the next PlayerInitialize2; the
  // callback is not told.
  p->in_use = 0;
  p->state = 0;
  return 0;
}

u32 cellSailPlayerBoot(u32 player, u64 value) {
  std::printf("[cellSail] PlayerBoot(%u)\n", player);
  return command(player, 3, k_boot, value);
}

u32 cellSailPlayerOpenStream(u32 player, u32 uri) {
  char text[SAIL_URI_BYTES];
  read_uri(uri, text);
  std::printf("[cellSail] PlayerOpenStream(%u, \"%s\") - stub\n", player, uri != 0 ? text : "null");
  // The URI serves the log only. KEEP leaves the state alone, so opening shows only as events.
  return command(player, KEEP, k_open, 0);
}

u32 cellSailPlayerCloseStream(u32 player) { return command(player, KEEP, k_close, 0); }

u32 cellSailPlayerStart(u32 player, u32, u64 value) {
  std::printf("[cellSail] PlayerStart(%u)\n", player);
  // Start, Stop and Cancel all store 5; it is the event lists that tell a start from a stop.
  return command(player, 5, k_start, value);
}

u32 cellSailPlayerStop(u32 player, u64 value) {
  std::printf("[cellSail] PlayerStop(%u)\n", player);
  return command(player, 5, k_stop, value);
}

u32 cellSailPlayerPause(u32 player) { return set_state(player, SAIL_STATE_PAUSED); }
u32 cellSailPlayerCancel(u32 player) { return set_state(player, 5); }

u32 cellSailPlayerGetState(u32 player, u32 out) {
  const cellSail_player* p = player_of(player);
  if (p == nullptr || out == 0) return CELL_SAIL_ERROR_ARG;
  vm_store32_hle(out, p->state);
  return 0;
}

u32 cellSailPlayerGetStreamNum(u32 player, u32 out) {
  if (player_of(player) == nullptr || out == 0) return CELL_SAIL_ERROR_ARG;
  // No player ever reports a stream, which fits GetStreamInfo refusing even a known one.
  vm_store32_hle(out, 0);
  return 0;
}

u32 cellSailPlayerGetStreamInfo(u32 player, u32, u32 info) {
  return player_of(player) != nullptr && info != 0 ? CELL_SAIL_ERROR_STREAM_INFO : CELL_SAIL_ERROR_ARG;
}

u32 cellSailPlayerSetSoundAdapter(u32 player) { return known(player); }
u32 cellSailPlayerSetGraphicsAdapter(u32 player) { return known(player); }

u32 cellSailPlayerIsPaused(u32 player) {
  const cellSail_player* p = player_of(player);
  // An unknown player reads as not paused, since the result has no room for an error.
  return p != nullptr && p->state == SAIL_STATE_PAUSED ? 1 : 0;
}

u32 cellSailPlayerSetRepeatMode(u32 player, u32 mode) {
  std::printf("[cellSail] SetRepeatMode(%u, %d)\n", player, static_cast<int>(mode));
  // Success returns the mode itself rather than 0, and the mode is not stored.
  return player_of(player) != nullptr ? mode : CELL_SAIL_ERROR_ARG;
}

u32 cellSailPlayerCreateDescriptor(u32 player, u32 stream_type, u32, u32 uri, u32 out) {
  char text[SAIL_URI_BYTES];
  // Read before the checks so that the log line shows the URI of refused calls too.
  read_uri(uri, text);
  std::printf("[cellSail] CreateDescriptor(player=%u, type=%d, uri=\"%s\")\n", player, static_cast<int>(stream_type),
              uri != 0 ? text : "null");
  if (out == 0) return CELL_SAIL_ERROR_ARG;
  u32 d = 0;
  while (d < SAIL_DESCRIPTORS && cellSail_descriptors[d].in_use != 0) ++d;
  if (d == SAIL_DESCRIPTORS) return CELL_SAIL_ERROR_FULL;
  cellSail_descriptor& r = cellSail_descriptors[d];
  r.in_use = 1;
  r.stream_type = stream_type;
  r.player = player;
  // Copies the whole array; this replaces the text of a destroyed descriptor, which stays in the
  // record until now.
  std::memcpy(r.uri, text, sizeof r.uri);
  vm_store32_hle(out, d);
  return 0;
}

u32 cellSailPlayerDestroyDescriptor(u32, u32 descriptor) {
  cellSail_descriptor* d = descriptor_of(descriptor);
  if (d == nullptr) return CELL_SAIL_ERROR_ARG;
  // The index becomes free again, and a later CreateDescriptor may give the same number to another
  // stream.
  d->in_use = 0;
  return 0;
}

u32 cellSailPlayerAddDescriptor(u32 player, u32 descriptor) {
  std::printf("[cellSail] AddDescriptor(player=%u, desc=%u)\n", player, descriptor);
  // Adding links nothing to the player: the call only confirms that the descriptor exists.
  return descriptor_ok(descriptor);
}

u32 cellSailPlayerRemoveDescriptor(u32, u32 descriptor) { return descriptor_ok(descriptor); }

u32 cellSailDescriptorCreateDatabase(u32 descriptor) {
  std::printf("[cellSail] DescriptorCreateDatabase(desc=%u)\n", descriptor);
  return descriptor_ok(descriptor);
}

u32 cellSailDescriptorDestroyDatabase(u32 descriptor) { return descriptor_ok(descriptor); }
u32 cellSailDescriptorSetAutoSelection(u32 descriptor) { return descriptor_ok(descriptor); }

u32 cellSailDescriptorGetStreamType(u32 descriptor, u32 out) {
  const cellSail_descriptor* d = descriptor_of(descriptor);
  if (d == nullptr || out == 0) return CELL_SAIL_ERROR_ARG;
  vm_store32_hle(out, d->stream_type);
  return 0;
}

u32 cellSailDescriptorGetUri(u32 descriptor, u32 buffer, u32 length) {
  const cellSail_descriptor* d = descriptor_of(descriptor);
  if (d == nullptr || buffer == 0) return CELL_SAIL_ERROR_ARG;
  // A length of 0 leaves no room, not even for the terminator: nothing is written.
  if (length == 0) return 0;
  // Checks the full length, not the text's, because the bytes after the text are written as well.
  if (!media_guest_range_ok(buffer, length)) return CELL_SAIL_ERROR_ARG;
  // The fixed-length field: up to length - 1 characters, zeros after them, and a zero
  // in the last byte.
  const u32 text = static_cast<u32>(std::strlen(d->uri));
  // A 20-character text with length 8 gives n = 7 and one zero; with length 32 it gives n = 20 and
  // 12 zeros. Length is at least 1 here, so length - 1 cannot wrap.
  const u32 n = text < length - 1 ? text : length - 1;
  vm_store_range(buffer, d->uri, n);
  vm_store_range(buffer + n, nullptr, length - n);
  return 0;
}

u32 cellSailSoundAdapterInitialize(u32 adapter, u32 functions) {
  std::printf("[cellSail] SoundAdapterInitialize(self=0x%08X funcs=0x%08X)\n", adapter, functions);
  // The function table's address is only logged; initialising an adapter amounts to zeroing its
  // object.
  if (adapter == 0 || !zero_object(adapter, SAIL_ADAPTER_OBJECT)) return CELL_SAIL_ERROR_ARG;
  return 0;
}

u32 cellSailGraphicsAdapterInitialize(u32 adapter, u32 functions) {
  std::printf("[cellSail] GraphicsAdapterInitialize(self=0x%08X funcs=0x%08X)\n", adapter, functions);
  if (adapter == 0 || !zero_object(adapter, SAIL_ADAPTER_OBJECT)) return CELL_SAIL_ERROR_ARG;
  return 0;
}

u32 cellSailGraphicsAdapterSetPreferredFormat(u32 adapter, u32 format) {
  std::printf("[cellSail] GraphicsAdapterSetPreferredFormat(self=0x%08X fmt=0x%08X)\n", adapter, format);
  return adapter == 0 ? CELL_SAIL_ERROR_ARG : 0;
}

u32 cellSailMemAllocatorInitialize(u32 allocator, u32 functions, u32 argument) {
  // Both addresses must be word-aligned because they are accessed as 32-bit words. Bad arguments
  // share the NOT_INIT code here, unlike the ARG code of the other calls.
  if (allocator == 0 || functions == 0 || (allocator & 3) != 0 || (functions & 3) != 0 || vm_base == nullptr) {
    return CELL_SAIL_ERROR_NOT_INIT;
  }
  const u64 limit = vm_bound != 0 ? u64{vm_bound} : 0x100000000ull;
  // The first two tests keep the unsigned subtractions from wrapping. The object needs 12 bytes
  // and the table 8: an allocator 12 bytes below the limit passes, one 8 bytes below is refused.
  if (limit < allocator || limit < functions || limit - allocator <= 11 || limit - functions <= 7) {
    return CELL_SAIL_ERROR_NOT_INIT;
  }
  // Both words are read before the first store, so the result is right even when the table and the
  // object overlap.
  const u32 w0 = vm_read32(functions), w1 = vm_read32(functions + 4);
  vm_store32_hle(allocator, w0);
  vm_store32_hle(allocator + 4, w1);
  vm_store32_hle(allocator + 8, argument);
  return 0;
}
