// Server input of the matching library: the first byte picks the reader, the second
// the frame type, the rest is the payload the server sent. 0: a room push to a context
// in a room with two members; 1: a reply to a join; 2: a reply to a search with
// filters and attributes asked back; 3: a reply to a leave or a room-data change. Every
// read must stay inside the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/np2_internal.h"
#include "net/sceNpMatching2.h"

namespace {

constexpr u64 ROOM = 0x100000001ull;

// Context 1 in room ROOM with this player (member 1) and member 2.
np2_context* room_context() {
  np2_context* ctx = np2_context_slot(1);
  *ctx = {};
  ctx->in_use = ctx->started = 1;
  np2_room& room = ctx->room;
  room.in_room = 1;
  room.room_id = ROOM;
  room.own_member_id = room.owner_member_id = 1;
  room.max_members = 4;
  room.member_count = 2;
  room.members[0].member_id = 1;
  std::memcpy(room.members[0].online_id, "velmora", 7);
  room.members[1].member_id = 2;
  std::memcpy(room.members[1].online_id, "second", 6);
  return ctx;
}

np2_request* request(u16 event) {
  auto* req = static_cast<np2_request*>(std::calloc(1, sizeof(np2_request)));
  req->context_id = 1;
  req->event = event;
  req->start_index = 1;
  req->max_count = 8;
  req->flag_filter = NP2_ROOM_FULL_FLAG;
  req->filters[0] = {3, 0x4C, 100};
  req->filter_count = 1;
  req->attr_ids[0] = 0x4C;
  req->attr_ids[1] = 0x54;
  req->attr_ids[2] = 0x55;
  req->attr_id_count = 3;
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2 || size > 0x20000) return 0;
  // A copy of exactly the payload, so that any read past it is caught.
  std::vector<u8> payload(data + 2, data + size);
  qrrl_frame f{data[1], 0, payload.data(), static_cast<u32>(payload.size())};
  if (payload.empty()) f.payload = nullptr;
  static bool ready = false;
  if (!ready) {
    sceNpMatching2_reset();
    ready = true;
  }
  room_context();
  switch (data[0] % 4) {
    case 0:
      np2_room_push(&f);
      break;
    case 1:
      np2_join_room_reply(reinterpret_cast<std::uintptr_t>(request(NP2_EV_JOIN_ROOM)), &f);
      break;
    case 2:
      np2_search_room_reply(reinterpret_cast<std::uintptr_t>(request(NP2_EV_SEARCH_ROOM)), &f);
      break;
    default:
      np2_generic_reply(reinterpret_cast<std::uintptr_t>(request(data[1] & 1 ? NP2_EV_LEAVE_ROOM : NP2_EV_SET_ROOM_DATA_INTERNAL)), &f);
      break;
  }
  return 0;
}
