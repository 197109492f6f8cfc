// The media player library as a game drives it: every command's events as the guest
// caller receives them (one table), stored states and what reads them, the player and
// descriptor records and their limits, URIs, the adapter and allocator objects, objects
// that would leave the guest space, and PS3_NO_SAIL.
#include "media_test_util.h"

namespace {

using Sail = Media;

constexpr u32 PLAYER = MEDIA_HANDLE;   // the game's player objects, 0x1000 apart
// No code lies behind this address. The recorder takes the place of the guest caller, so the value
// just has to come back unchanged.
constexpr u32 FN = 0x00F00000;
// Given at Initialize2 and expected in r3 of every event.
constexpr u32 ARG = 0xCAFE0004;

// The 0x1000 spacing is needed because a player object is larger than the 0x100 bytes between two
// of the fixture's handles. Log lines print these addresses in decimal: player 0 is 303038464,
// player 1 is 303042560 and player 2 is 303046656.
u32 player(u32 n) { return PLAYER + n * 0x1000; }

// Sends no event itself, so a test may start counting calls right after it. Passing 0 as the
// callback makes a player without one.
u32 init_player(u32 n, u32 callback = FN) { return cellSailPlayerInitialize2(player(n), 0x13000000, callback, ARG); }

// The major number goes in the upper word: event(2, 10) is 0x000000020000000A. The widening has to
// come before the shift, since shifting a 32-bit value by 32 is undefined.
u64 event(u32 major, u32 minor) { return (u64{major} << 32) | minor; }

// The rows run in order on one player, so each starts from the state the row before left. A new
// row in the middle has to fit that sequence.
TEST_F(Sail, EachCommandSendsItsEventsAndStoresItsState) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(init_player(0), 0u);
  const u32 p = player(0);
  kit_write_string(MEDIA_VARS + 0x100, "movie.pam");
  // The command, its expected events {event, x, y} and the state GetState reads after.
  const struct {
    const char* name;
    std::function<u32()> run;
    // In this table event(2, n) reports the finished command, with the caller's own value last:
    // 0x77 for Boot, 0x55 for Start. The event(3, 0) entries around it carry a changing number in
    // their second place. Start's other argument, 0x99, appears in no event.
    std::vector<std::array<u64, 3>> events;
    // Not the same as the number in the last event(3, 0): after Boot that is 2, while GetState
    // reads 3.
    u32 state;
  } rows[] = {
      {"Boot", [p] { return cellSailPlayerBoot(p, 0x77); },
       {{event(3, 0), 1, 0}, {event(2, 1), 0, 0x77}, {event(3, 0), 2, 0}}, 3},
      {"OpenStream", [p] { return cellSailPlayerOpenStream(p, MEDIA_VARS + 0x100); },
       {{event(3, 0), 3, 0}, {event(2, 2), 0, 0}, {event(3, 0), 4, 0}}, 3},
      {"Start", [p] { return cellSailPlayerStart(p, 0x99, 0x55); },
       {{event(3, 0), 5, 0}, {event(2, 10), 0, 0x55}, {event(3, 0), 6, 0}, {event(3, 0), 7, 0}, {event(3, 0), 4, 0}},
       5},
      {"Pause", [p] { return cellSailPlayerPause(p); }, {}, 4},
      {"Stop", [p] { return cellSailPlayerStop(p, 0x66); },
       {{event(3, 0), 7, 0}, {event(2, 11), 0, 0x66}, {event(3, 0), 4, 0}}, 5},
      {"CloseStream", [p] { return cellSailPlayerCloseStream(p); },
       {{event(3, 0), 8, 0}, {event(2, 3), 0, 0}, {event(3, 0), 2, 0}}, 5},
      {"Pause", [p] { return cellSailPlayerPause(p); }, {}, 4},
      {"Cancel", [p] { return cellSailPlayerCancel(p); }, {}, 5},
  };
  for (const auto& r : rows) {
    // Clearing before each command makes the count below belong to that command alone.
    calls().clear();
    ASSERT_EQ(r.run(), 0u) << r.name;
    // An ASSERT, because the loop indexes the recorded calls by the expected events.
    ASSERT_EQ(calls().size(), r.events.size()) << r.name;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
      EXPECT_EQ(calls()[i].opd, FN);
      EXPECT_EQ(calls()[i].a[0], ARG) << r.name << " " << i;
      // a[0] is r3, so the three values of an event are a[1] to a[3], that is r4 to r6. The
      // message adds 4 to name the register.
      for (u32 k = 0; k < 3; ++k) EXPECT_EQ(calls()[i].a[k + 1], r.events[i][k]) << r.name << " event " << i << " r" << k + 4;
    }
    kit_write32(MEDIA_VARS, 0xDEAD);
    ASSERT_EQ(cellSailPlayerGetState(p, MEDIA_VARS), 0u);
    EXPECT_EQ(kit_read32(MEDIA_VARS), r.state) << r.name;
    // State 4 alone counts as paused, which the two Pause rows reach without sending an event.
    EXPECT_EQ(cellSailPlayerIsPaused(p), r.state == 4 ? 1u : 0u) << r.name;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellSail] PlayerInitialize2(self=0x12100000 alloc=0x13000000 cb=0x00F00000)\n");
  EXPECT_HAS(out, "[cellSail] PlayerBoot(303038464)\n");
  EXPECT_HAS(out, "[cellSail] PlayerOpenStream(303038464, \"movie.pam\") - stub\n");
  EXPECT_HAS(out, "[cellSail] PlayerStart(303038464)\n");
  EXPECT_HAS(out, "[cellSail] PlayerStop(303038464)\n");
}

TEST_F(Sail, EventsStopAtAMissingCallbackOrCaller) {
  testing::internal::CaptureStdout();
  // A callback of 0 silences the events, but the command must still succeed and move the state on.
  ASSERT_EQ(init_player(0, 0), 0u);
  EXPECT_EQ(cellSailPlayerBoot(player(0), 1), 0u);
  EXPECT_TRUE(calls().empty());
  kit_write32(MEDIA_VARS, 0);
  ASSERT_EQ(cellSailPlayerGetState(player(0), MEDIA_VARS), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), 3u) << "the state is stored without a callback";
  // A callback that destroys nothing but uninstalls the guest caller after the first
  // event: the rest are not sent.
  ASSERT_EQ(init_player(1), 0u);
  // The hook runs inside the first event and takes the guest caller away while Start still has
  // four events to send. The library has to look at the pointer again before each event and not
  // just once per command.
  media_recorder::get().on_call = [](const media_call&) { g_guest_caller = nullptr; };
  EXPECT_EQ(cellSailPlayerStart(player(1), 0, 0), 0u);
  EXPECT_EQ(calls().size(), 1u);
  // The hook is still installed and will remove the caller again during OpenStream. TearDown puts
  // the saved one back, so nothing leaks into the next test.
  g_guest_caller = media_recorder::guest_call;
  // A stream address of 0 is accepted, and the log shows it as "null".
  EXPECT_EQ(cellSailPlayerOpenStream(player(1), 0), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellSail] PlayerOpenStream(303042560, \"null\") - stub\n");
}

// There are four player records. A fifth object is initialised with result 0 but gets no record,
// so the shortage shows up when a later call refuses it.
TEST_F(Sail, PlayersAreKeyedByTheirObjectAndAFifthIsUnknown) {
  testing::internal::CaptureStdout();
  // Four bytes longer than the object, so the word behind it can prove that zeroing stops at the
  // right place.
  std::vector<u8> junk(SAIL_PLAYER_OBJECT + 4, 0x5A);
  for (u32 n = 0; n < 5; ++n) kit_write_bytes(player(n), junk.data(), static_cast<u32>(junk.size()));
  for (u32 n = 0; n < 5; ++n) ASSERT_EQ(init_player(n), 0u) << n;
  for (u32 n = 0; n < 5; ++n) {
    // Reads the last word of the object and, on the next line, the first one after it.
    EXPECT_EQ(kit_read32(player(n) + SAIL_PLAYER_OBJECT - 4), 0u) << "the object is zeroed, recorded or not";
    EXPECT_EQ(kit_read32(player(n) + SAIL_PLAYER_OBJECT), 0x5A5A5A5Au);
  }
  const u32 fifth = player(4);
  const struct {
    const char* name;
    std::function<u32()> run;
  } unknown[] = {
      {"Destroy", [fifth] { return cellSailPlayerDestroy(fifth); }},
      {"Boot", [fifth] { return cellSailPlayerBoot(fifth, 0); }},
      {"OpenStream", [fifth] { return cellSailPlayerOpenStream(fifth, 0); }},
      {"CloseStream", [fifth] { return cellSailPlayerCloseStream(fifth); }},
      {"Start", [fifth] { return cellSailPlayerStart(fifth, 0, 0); }},
      {"Stop", [fifth] { return cellSailPlayerStop(fifth, 0); }},
      {"Pause", [fifth] { return cellSailPlayerPause(fifth); }},
      {"Cancel", [fifth] { return cellSailPlayerCancel(fifth); }},
      {"GetState", [fifth] { return cellSailPlayerGetState(fifth, MEDIA_VARS); }},
      {"GetStreamNum", [fifth] { return cellSailPlayerGetStreamNum(fifth, MEDIA_VARS); }},
      {"GetStreamInfo", [fifth] { return cellSailPlayerGetStreamInfo(fifth, 0, MEDIA_VARS); }},
      {"SetSoundAdapter", [fifth] { return cellSailPlayerSetSoundAdapter(fifth); }},
      {"SetGraphicsAdapter", [fifth] { return cellSailPlayerSetGraphicsAdapter(fifth); }},
      {"SetRepeatMode", [fifth] { return cellSailPlayerSetRepeatMode(fifth, 2); }},
  };
  // Every command that looks up the player answers ARG for an object without a record.
  for (const auto& u : unknown) EXPECT_EQ(u.run(), CELL_SAIL_ERROR_ARG) << u.name;
  // This call returns a yes or no, not a code, so an unknown player counts as not paused.
  EXPECT_EQ(cellSailPlayerIsPaused(fifth), 0u);
  // None of the refused commands may have reached the callback, although the fifth object was
  // initialised with one.
  EXPECT_TRUE(calls().empty());

  const u32 p = player(2);
  // The mode itself comes back, so a result of 2 is success here.
  EXPECT_EQ(cellSailPlayerSetRepeatMode(p, 2), 2u);
  EXPECT_EQ(cellSailPlayerSetSoundAdapter(p), 0u);
  EXPECT_EQ(cellSailPlayerSetGraphicsAdapter(p), 0u);
  // A known player has no stream to describe, which has its own code. With a zero address as well,
  // the next line gets ARG, so the address is checked first.
  EXPECT_EQ(cellSailPlayerGetStreamInfo(p, 0, MEDIA_VARS), CELL_SAIL_ERROR_STREAM_INFO);
  EXPECT_EQ(cellSailPlayerGetStreamInfo(p, 0, 0), CELL_SAIL_ERROR_ARG);
  kit_write32(MEDIA_VARS, 0xDEAD);
  ASSERT_EQ(cellSailPlayerGetStreamNum(p, MEDIA_VARS), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), 0u);
  EXPECT_EQ(cellSailPlayerGetState(p, 0), CELL_SAIL_ERROR_ARG);
  EXPECT_EQ(cellSailPlayerDestroy(p), 0u);
  // Destroying frees the record, so the object is unknown the second time.
  EXPECT_EQ(cellSailPlayerDestroy(p), CELL_SAIL_ERROR_ARG);
  ASSERT_EQ(init_player(4), 0u) << "the freed record takes the fifth player";
  // The very call that was refused for this object above succeeds once it has a record.
  EXPECT_EQ(cellSailPlayerBoot(fifth, 0), 0u);
  EXPECT_EQ(cellSailPlayerInitialize2(0, 0, FN, ARG), CELL_SAIL_ERROR_ARG);
  // Only 256 bytes remain above this address, fewer than an object needs.
  EXPECT_EQ(cellSailPlayerInitialize2(0xFFFFFF00u, 0, FN, ARG), CELL_SAIL_ERROR_ARG) << "an object past 4 GiB";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellSail] SetRepeatMode(303046656, 2)\n");
  EXPECT_HAS(out, "[cellSail] PlayerDestroy(303046656)\n");
}

TEST_F(Sail, InitAndCreatedPlayers) {
  testing::internal::CaptureStdout();
  // PlayerCreate depends on cellSailInit, whereas the Initialize2 calls in the other tests work
  // without it.
  EXPECT_EQ(cellSailPlayerCreate(0, 0, 5, 6, MEDIA_VARS), CELL_SAIL_ERROR_NOT_INIT);
  ASSERT_EQ(cellSailInit(), 0u);
  EXPECT_EQ(cellSailInit(), CELL_SAIL_ERROR_INIT_TWICE);
  EXPECT_EQ(cellSailPlayerCreate(0, 0, 5, 6, 0), CELL_SAIL_ERROR_ARG);
  for (u32 i = 0; i < SAIL_CREATED_PLAYERS; ++i) {
    // The third argument is 64-bit and has its upper word set, so a store cut to 32 bits would
    // leave 3 in the fourth record and not 0x500000003.
    ASSERT_EQ(cellSailPlayerCreate(0, 0, 0x500000000ull + i, 6, MEDIA_VARS), 0u);
    // Created players are numbered from 0 in order of creation, and the number serves as the index
    // into cellSail_created.
    EXPECT_EQ(kit_read32(MEDIA_VARS), i);
  }
  EXPECT_EQ(cellSail_created[3].value5, 0x500000003ull);
  EXPECT_EQ(cellSail_created[3].one, 1u);
  // One more than the table holds is refused; nothing in this test frees a single created player.
  EXPECT_EQ(cellSailPlayerCreate(0, 0, 5, 6, MEDIA_VARS), CELL_SAIL_ERROR_FULL);
  EXPECT_EQ(cellSailTerm(), 0u);
  // Starting over must work after Term, and numbering begins at 0 again, as the check below shows.
  ASSERT_EQ(cellSailInit(), 0u);
  EXPECT_EQ(cellSailPlayerCreate(0, 0, 5, 6, MEDIA_VARS), 0u) << "Init clears the created players";
  EXPECT_EQ(kit_read32(MEDIA_VARS), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellSail] Init()\n");
  EXPECT_HAS(out, "[cellSail] Term()\n");
  EXPECT_HAS(out, "[cellSail] PlayerCreate()\n");
}

// Descriptors are numbered from 0 as they are made, and the later lines rely on that: 0 to 3 are
// made one by one, 4 and up in a loop. Player 0 is not initialised here, and creating descriptors
// for it works all the same.
TEST_F(Sail, DescriptorsKeepTheirUri) {
  testing::internal::CaptureStdout();
  kit_write_string(MEDIA_VARS + 0x100, "x://abc");
  ASSERT_EQ(cellSailPlayerCreateDescriptor(player(0), 1, 0, MEDIA_VARS + 0x100, MEDIA_VARS), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), 0u);
  const u32 d = 0;
  ASSERT_EQ(cellSailDescriptorGetStreamType(d, MEDIA_VARS + 4), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 4), 1u);
  // GetUri's fixed field: {length, the bytes written, then an untouched 0xEE}.
  kit_write_string(MEDIA_VARS + 0x100, "abc");
  ASSERT_EQ(cellSailPlayerCreateDescriptor(player(0), 2, 0, MEDIA_VARS + 0x100, MEDIA_VARS), 0u);
  const u32 abc = kit_read32(MEDIA_VARS);
  EXPECT_EQ(abc, 1u);
  const struct {
    u32 length;
    std::vector<u8> bytes;
  } rows[] = {
      {8, {'a', 'b', 'c', 0, 0, 0, 0, 0}},
      {3, {'a', 'b', 0}},
      {1, {0}},
      {0, {}},  // nothing written, and 0
  };
  // With a length above 0 the field ends in a zero. Length 8 pads "abc" with five zeros, length 3
  // has room for "ab" and its zero, and length 1 holds the zero alone.
  for (const auto& r : rows) {
    std::vector<u8> junk(16, 0xEE);
    kit_write_bytes(MEDIA_OUT, junk.data(), 16);
    ASSERT_EQ(cellSailDescriptorGetUri(abc, MEDIA_OUT, r.length), 0u) << r.length;
    std::vector<u8> got(16);
    kit_read_bytes(MEDIA_OUT, got.data(), 16);
    std::vector<u8> want = r.bytes;
    want.resize(16, 0xEE);
    EXPECT_EQ(got, want) << "length " << r.length;
  }
  EXPECT_EQ(cellSailDescriptorGetUri(abc, 0, 8), CELL_SAIL_ERROR_ARG);
  // 8 bytes from 0xFFFFFFFC would end 4 past the top.
  EXPECT_EQ(cellSailDescriptorGetUri(abc, 0xFFFFFFFCu, 8), CELL_SAIL_ERROR_ARG) << "a field past 4 GiB";
  // A URI longer than 511 characters keeps 511.
  std::string long_uri(600, 'u');
  kit_write_string(MEDIA_VARS + 0x1000, long_uri.c_str());
  ASSERT_EQ(cellSailPlayerCreateDescriptor(player(0), 3, 0, MEDIA_VARS + 0x1000, MEDIA_VARS), 0u);
  // The number written by the call indexes the table directly. With its closing zero, the
  // shortened text takes 512 bytes.
  EXPECT_EQ(std::string(cellSail_descriptors[kit_read32(MEDIA_VARS)].uri), long_uri.substr(0, 511));
  ASSERT_EQ(cellSailPlayerCreateDescriptor(player(0), 4, 0, 0, MEDIA_VARS), 0u);
  // A missing URI is stored as an empty string, though the log line prints "null" for it.
  EXPECT_EQ(cellSail_descriptors[3].uri[0], '\0');
  // Refused before a descriptor is taken: the loop below still finds every number from 4 to the
  // last one free.
  EXPECT_EQ(cellSailPlayerCreateDescriptor(player(0), 4, 0, 0, 0), CELL_SAIL_ERROR_ARG);
  for (u32 i = 4; i < SAIL_DESCRIPTORS; ++i) ASSERT_EQ(cellSailPlayerCreateDescriptor(player(0), 0, 0, 0, MEDIA_VARS), 0u);
  EXPECT_EQ(cellSailPlayerCreateDescriptor(player(0), 0, 0, 0, MEDIA_VARS), CELL_SAIL_ERROR_FULL);

  // Each call is tried on descriptor 4, which is live, on 5, which is freed just below, and on 16.
  // The first two rows pass 0 as the player and are accepted.
  const struct {
    const char* name;
    std::function<u32(u32)> run;
  } calls_on[] = {
      {"Add", [](u32 x) { return cellSailPlayerAddDescriptor(0, x); }},
      {"Remove", [](u32 x) { return cellSailPlayerRemoveDescriptor(0, x); }},
      {"CreateDatabase", [](u32 x) { return cellSailDescriptorCreateDatabase(x); }},
      {"DestroyDatabase", [](u32 x) { return cellSailDescriptorDestroyDatabase(x); }},
      {"SetAutoSelection", [](u32 x) { return cellSailDescriptorSetAutoSelection(x); }},
      {"GetStreamType", [](u32 x) { return cellSailDescriptorGetStreamType(x, MEDIA_VARS); }},
      {"GetUri", [](u32 x) { return cellSailDescriptorGetUri(x, MEDIA_OUT, 4); }},
  };
  ASSERT_EQ(cellSailPlayerDestroyDescriptor(0, 5), 0u);
  EXPECT_EQ(cellSailPlayerDestroyDescriptor(0, 5), CELL_SAIL_ERROR_ARG);
  for (const auto& c : calls_on) {
    // Descriptor 4 has to survive the whole table. Remove and DestroyDatabase run on it too, and
    // the rows after them still expect 0, so neither frees it.
    EXPECT_EQ(c.run(4), 0u) << c.name;
    EXPECT_EQ(c.run(5), CELL_SAIL_ERROR_ARG) << c.name << " on a freed descriptor";
    EXPECT_EQ(c.run(16), CELL_SAIL_ERROR_ARG) << c.name << " on descriptor 16";
  }
  EXPECT_EQ(cellSailDescriptorGetStreamType(4, 0), CELL_SAIL_ERROR_ARG);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellSail] CreateDescriptor(player=303038464, type=1, uri=\"x://abc\")\n");
  EXPECT_HAS(out, "[cellSail] CreateDescriptor(player=303038464, type=4, uri=\"null\")\n");
  EXPECT_HAS(out, "[cellSail] AddDescriptor(player=0, desc=4)\n");
  // Descriptor 16 was refused, so this line shows that the call is logged before or regardless of
  // the check.
  EXPECT_HAS(out, "[cellSail] DescriptorCreateDatabase(desc=16)\n");
}

// Both adapters are handled alike: the object is zeroed up to its size and the function table
// address is logged. The allocator is different, as it copies from its table.
TEST_F(Sail, AdapterAndAllocatorObjects) {
  testing::internal::CaptureStdout();
  std::vector<u8> junk(SAIL_ADAPTER_OBJECT + 4, 0x5A);
  kit_write_bytes(MEDIA_OUT, junk.data(), static_cast<u32>(junk.size()));
  // The second object lies 0x1000 further on, clear of the first one and its guard word.
  kit_write_bytes(MEDIA_OUT + 0x1000, junk.data(), static_cast<u32>(junk.size()));
  ASSERT_EQ(cellSailSoundAdapterInitialize(MEDIA_OUT, 0x1234), 0u);
  ASSERT_EQ(cellSailGraphicsAdapterInitialize(MEDIA_OUT + 0x1000, 0x5678), 0u);
  for (u32 base : {MEDIA_OUT, MEDIA_OUT + 0x1000}) {
    EXPECT_EQ(kit_read32(base), 0u);
    EXPECT_EQ(kit_read32(base + SAIL_ADAPTER_OBJECT - 4), 0u);
    EXPECT_EQ(kit_read32(base + SAIL_ADAPTER_OBJECT), 0x5A5A5A5Au);
  }
  EXPECT_EQ(cellSailSoundAdapterInitialize(0, 0), CELL_SAIL_ERROR_ARG);
  EXPECT_EQ(cellSailGraphicsAdapterInitialize(0, 0), CELL_SAIL_ERROR_ARG);
  // 0xFFFFFF80 leaves 128 bytes, too few for an adapter object.
  EXPECT_EQ(cellSailSoundAdapterInitialize(0xFFFFFF80u, 0), CELL_SAIL_ERROR_ARG) << "an object past 4 GiB";
  EXPECT_EQ(cellSailGraphicsAdapterInitialize(0xFFFFFF80u, 0), CELL_SAIL_ERROR_ARG);
  // MEDIA_OUT holds the object set up as a sound adapter, and the call still answers 0. A zero
  // address is what it refuses.
  EXPECT_EQ(cellSailGraphicsAdapterSetPreferredFormat(MEDIA_OUT, 7), 0u);
  EXPECT_EQ(cellSailGraphicsAdapterSetPreferredFormat(0, 7), CELL_SAIL_ERROR_ARG);

  kit_write32(MEDIA_VARS + 0x40, 0xAAAA0001);
  kit_write32(MEDIA_VARS + 0x44, 0xBBBB0002);
  // The two words of the function table are copied into the allocator's first two words and the
  // last argument goes into the third. The allocator thus takes 12 bytes and the table 8.
  ASSERT_EQ(cellSailMemAllocatorInitialize(MEDIA_VARS, MEDIA_VARS + 0x40, 0xC0FFEE), 0u);
  EXPECT_EQ(kit_read32(MEDIA_VARS), 0xAAAA0001u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 4), 0xBBBB0002u);
  EXPECT_EQ(kit_read32(MEDIA_VARS + 8), 0xC0FFEEu);
  // {allocator, function table}: zero, unaligned, or too near the top of the space.
  const std::pair<u32, u32> bad[] = {{0, MEDIA_VARS},          {MEDIA_VARS, 0},          {MEDIA_VARS + 2, MEDIA_VARS},
                                     {MEDIA_VARS, MEDIA_VARS + 1}, {0xFFFFFFF8u, MEDIA_VARS}, {MEDIA_VARS, 0xFFFFFFFCu}};
  // This call reports bad addresses as NOT_INIT, unlike the adapters with their ARG. The last two
  // pairs miss by 4 bytes: 0xFFFFFFF8 + 12 and 0xFFFFFFFC + 8 both give 0x100000004.
  for (const auto& [a, f] : bad) EXPECT_EQ(cellSailMemAllocatorInitialize(a, f, 0), CELL_SAIL_ERROR_NOT_INIT) << std::hex << a << " " << f;
  // Both areas end exactly at 4 GiB: 0xFFFFFFF4 + 12 and 0xFFFFFFF8 + 8. They overlap, so just the
  // allocator's last word, written from the argument 1, is compared.
  EXPECT_EQ(cellSailMemAllocatorInitialize(0xFFFFFFF4u, 0xFFFFFFF8u, 1), 0u) << "the last room there is";
  EXPECT_EQ(kit_read32(0xFFFFFFFCu), 1u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_HAS(out, "[cellSail] SoundAdapterInitialize(self=0x11000000 funcs=0x00001234)\n");
  EXPECT_HAS(out, "[cellSail] GraphicsAdapterInitialize(self=0x11001000 funcs=0x00005678)\n");
  EXPECT_HAS(out, "[cellSail] GraphicsAdapterSetPreferredFormat(self=0x11000000 fmt=0x00000007)\n");
}

TEST_F(Sail, NoSailRefusesPlayers) {
  // Each change of the variable is followed by a reset, so no state formed under one setting is
  // carried into the other.
  host_env_set("PS3_NO_SAIL", "1");
  cellSail_reset();
  testing::internal::CaptureStdout();
  // Initialize2 normally zeroes the object, so this word reveals whether the refusal came before
  // any write.
  kit_write32(player(0), 0x5A5A5A5A);
  // An EXPECT on purpose: an ASSERT would leave the test here, with the variable still set for the
  // cases after it.
  EXPECT_EQ(init_player(0), CELL_SAIL_ERROR_ARG);
  const std::string out = testing::internal::GetCapturedStdout();
  host_env_unset("PS3_NO_SAIL");
  cellSail_reset();
  EXPECT_EQ(kit_read32(player(0)), 0x5A5A5A5Au) << "nothing written";
  // Runs after the variable is gone and the library is reset, so the refusal is the ordinary one
  // for a player without a record.
  EXPECT_EQ(cellSailPlayerBoot(player(0), 0), CELL_SAIL_ERROR_ARG);
  EXPECT_HAS(out, "[cellSail] PS3_NO_SAIL -- reporting player creation failure\n");
}

}  // namespace
