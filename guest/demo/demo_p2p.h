// The peer-to-peer part of step "room" (p2p=1): what it needs of the room it runs in.
#pragma once
#include <functional>
#include <string>

#include "demo.h"

struct demo_p2p_room {
  ppu_context* ctx = nullptr;
  bool creator = false;
  u32 context = 0;                 // the matching context
  u64 room_id = 0;
  std::string own_id;              // this side's online id, from the room data
  u32 out_word = 0;                // a scratch word for call outputs (the block's address)
  std::function<void()> pump;      // one callback check and the room notes it brought
  std::function<u32()> connected;  // the member of the first 0x5102, 0 until it came
};

// Binds the P2P sockets, exchanges datagrams with the other member and (creator to
// joiner) a 1 MiB stream, printing "[demo] p2p:" lines; false when no datagram came or,
// on the joiner, no whole stream.
bool demo_p2p(const demo_p2p_room& room);
