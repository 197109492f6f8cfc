// Room pushes, members and signaling: keeps a context's room state in step with the
// server's pushes (members joining and leaving, owner changes, room data, messages,
// the room's end), raises the room, room-message and signaling events, and reports a
// member connected a fixed delay after it became known. Runs on the thread that pumps
// the relay. Pushes are server input: every read stays inside the payload, and a push
// that is too short or names a room or member nobody has is dropped without a word.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "net/np2_internal.h"
#include "net/qrrl.h"
#include "net/sceNpMatching2.h"
#include "net/sceNpSignaling.h"
#include "ppu/env_switch.h"
#include "ppu/store_protocol.h"
#include "ppu/vm.h"
#include "sysutil/cellSysutil.h"

namespace {

constexpr u32 UPDATE_BYTES = 28;        // member, owner and room updates
constexpr u32 DATA_UPDATE_BYTES = 36;   // room-data update
// Pointers at 4, 8 and 12 lead to the destination, the sender and the text; the text's length is
// at 16.
constexpr u32 MESSAGE_INFO_BYTES = 20;
constexpr u8 CAUSE_JOINED = 0, CAUSE_LEFT = 1, CAUSE_DESTROYED = 2;
constexpr u32 STATUS_ACTIVE = 2;

// A member waiting to be reported connected. Ids are kept instead of pointers because rows of the
// member table move, and the room can change, during the delay.
struct np2_signaling_slot {
  u32 in_use;
  u16 context_id;
  u64 room_id;
  u16 member_id;
  u64 due_ms;
};

np2_signaling_slot g_queue[NP2_SIGNALING_SLOTS];
bool g_delay_read = false;
u32 g_delay_ms = NP2_SIGNALING_DELAY_MS;

void queue_callback(u32 fn, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7) {
  if (fn == 0) return;
  const u64 args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  cellSysutilQueueGuestCallbackArgs(fn, args);
}

void update_connection(const np2_member& m, bool alive) {
  sceNpSignaling_update_connection(m.online_id, m.ipv4, m.port, alive ? 1 : 0);
}

// Here the callback's own argument comes sixth, after a zero error.
void signaling_callback(np2_context* ctx, u16 member_id, u16 event) {
  queue_callback(ctx->signaling_cb.fn, np2_context_id(ctx), ctx->room.room_id, member_id, event, 0,
                 ctx->signaling_cb.arg, 0, 0);
}

void member_joined(np2_context* ctx, const u8* p, u32 n) {
  np2_room& room = ctx->room;
  // With the table full the push is dropped, and no event is raised.
  if (room.member_count >= NP2_ROOM_MEMBERS) return;
  np2_member& m = room.members[room.member_count];
  // The record is parsed into the row just past the end, and the count rises only when it fits, so
  // a bad record never becomes a member.
  if (np2_parse_member(&m, p + 8, p + n) == nullptr) return;
  room.member_count++;
  std::printf("[sceNpMatching2] room %llu: %s joined as member %u\n", static_cast<unsigned long long>(room.room_id),
              m.online_id, m.member_id);
  np2_member_event(ctx, &m, NP2_ROOM_MEMBER_JOINED, CAUSE_JOINED);
  // Joining is reported at once; the connection is reported later by np2_signaling_tick.
  np2_queue_signaling(ctx, m.member_id);
}

void member_left(np2_context* ctx, const u8* p, u32 n) {
  // Eight bytes of room id, then the member id and the owner id, two bytes each.
  if (n < 12) return;
  np2_room& room = ctx->room;
  const u16 member_id = qrrl_be16(p + 8), new_owner = qrrl_be16(p + 10);
  np2_member* m = np2_find_member(ctx, member_id);
  if (m == nullptr) return;
  std::printf("[sceNpMatching2] room %llu: %s left\n", static_cast<unsigned long long>(room.room_id), m->online_id);
  // Without this, a member who leaves during the delay would keep a waiting entry in the queue.
  np2_clear_pending(np2_context_id(ctx), member_id);
  // This and the next event look up or read the member's row, so both must come before the row is
  // overwritten.
  np2_signaling_event(ctx, member_id, NP2_SIGNALING_DEAD);
  np2_member_event(ctx, m, NP2_ROOM_MEMBER_LEFT, CAUSE_LEFT);
  *m = room.members[room.member_count - 1];
  // The last row has just been copied over the leaver's. That keeps the table free of gaps but not
  // in order, and m no longer refers to the member who left.
  room.member_count--;
  // The push carries an owner id each time, so the event is raised only when it differs from the
  // known one.
  if (new_owner != room.owner_member_id) {
    np2_event_blob data{};
    const u32 at = np2_blob_grow(&data, UPDATE_BYTES, 8);
    // The old owner goes at 0 and the new one at 2, so the old id must be written before the room
    // is updated.
    np2_blob_put16(&data, at, room.owner_member_id);
    np2_blob_put16(&data, at + 2, new_owner);
    data.data[at + 4] = CAUSE_LEFT;
    room.owner_member_id = new_owner;
    np2_room_event(np2_context_id(ctx), ctx, NP2_ROOM_OWNER_CHANGED, &data);
    np2_blob_free(&data);
  }
}

void data_changed(np2_context* ctx, const u8* p, u32 n) {
  // The fixed part is 11 bytes: room id 8, kind 1, length 2.
  if (n < 11) return;
  const u8 kind = p[8];
  const u32 length = qrrl_be16(p + 9);
  // The check above keeps n - 11 from wrapping. With n = 15 a length of 4 is accepted and a length
  // of 5 is dropped.
  if (n - 11 < length) return;
  np2_room& room = ctx->room;
  // Saved before case 2 overwrites the flags, because the event reports both values.
  const u32 previous = room.flags;
  switch (kind) {
    case 0:
      // New external attributes are stored without raising an event.
      np2_parse_attrs(&room.external, p + 11, length);
      return;
    case 1:
      np2_parse_attrs(&room.internal, p + 11, length);
      np2_room_data_changed(ctx, false, previous, true);
      return;
    case 2:
      // With a length other than 4 the flags stay as they are, and the event then shows equal old
      // and new values.
      if (length == 4) room.flags = qrrl_be32(p + 11);
      np2_room_data_changed(ctx, true, previous, false);
      return;
    default:
      np2_room_data_changed(ctx, false, previous, false);
      return;
  }
}

void room_message(np2_context* ctx, const u8* p, u32 n) {
  // The fixed part is 14 bytes: room id 8, sender 2, destination 2, length 2.
  if (n < 14) return;
  const u16 sender = qrrl_be16(p + 8), destination = qrrl_be16(p + 10);
  const u32 length = qrrl_be16(p + 12);
  if (n - 14 < length) return;
  np2_room& room = ctx->room;
  const np2_member* from = np2_find_member(ctx, sender);
  np2_event_blob data{};
  const u32 at = np2_blob_grow(&data, MESSAGE_INFO_BYTES, 8);
  // Destination 0 gives 4 here, and this console's own member id is then filled in as the
  // destination below.
  data.data[at + 1] = destination != 0 ? 1 : 4;
  // Each part is kept by offset, not by pointer, so it stays valid when the buffer grows for the
  // next part.
  const u32 dest = np2_blob_grow(&data, 8, 4);
  np2_blob_put16(&data, dest, destination != 0 ? destination : room.own_member_id);
  np2_fixup_add(&data, at + 4, dest);
  const u32 user = np2_blob_grow(&data, NP2_USER_INFO_BYTES, 4);
  // A message from a sender who is not in the table is still delivered, with an empty name.
  np2_blob_put_online_id(&data, user, from != nullptr ? from->online_id : "");
  np2_fixup_add(&data, at + 8, user);
  // An empty message still gets one byte, so the pointer at 12 leads to a byte inside the data.
  const u32 text = np2_blob_grow(&data, length > 0 ? length : 1, 4);
  std::memcpy(data.data + text, p + 14, length);
  np2_fixup_add(&data, at + 12, text);
  np2_blob_put32(&data, at + 16, length);
  // Read before the blob moves into the ring, which empties it. That move is also why nothing is
  // freed here.
  const u32 size = data.used;
  const u32 key = np2_event_data_slot(&data);
  // This callback uses all eight arguments: the sender takes a place of its own, which pushes the
  // callback's argument to the end.
  queue_callback(ctx->room_message_cb.fn, np2_context_id(ctx), room.room_id, sender, NP2_ROOM_MESSAGE, key, 0, size,
                 ctx->room_message_cb.arg);
}

void room_destroyed(np2_context* ctx) {
  np2_event_blob data{};
  const u32 at = np2_blob_grow(&data, UPDATE_BYTES, 8);
  data.data[at] = CAUSE_DESTROYED;
  // Leaving first queues the members' dead signals ahead of the destroyed event.
  np2_leave_room_local(ctx);
  np2_room_event(np2_context_id(ctx), ctx, NP2_ROOM_DESTROYED, &data);
  np2_blob_free(&data);
}

}  // namespace

// The pointer is into the table itself, so it is good only until a member leaves and the rows
// shift.
np2_member* np2_find_member(np2_context* ctx, u16 member_id) {
  for (u32 i = 0; i < ctx->room.member_count; i++)
    if (ctx->room.members[i].member_id == member_id) return &ctx->room.members[i];
  return nullptr;
}

void np2_room_push(const qrrl_frame* frame) {
  const u8* p = frame->payload;
  const u32 n = frame->length;
  // Every push begins with the 8-byte room id, which the handlers below rely on.
  if (n < 8 || p == nullptr) return;
  const u64 room_id = qrrl_be64(p);
  np2_context* ctx = nullptr;
  {
    // The lock covers only the search. The handlers take it again for the signaling queue and the
    // ring, so it must be released before they run.
    std::lock_guard<std::mutex> hold(np2_lock());
    for (u32 id = 1; id <= NP2_CONTEXTS && ctx == nullptr; id++) {
      np2_context* c = np2_context_of(id);
      // The in_room test is needed because a room's id stays in the context after the room is
      // left.
      if (c != nullptr && c->room.in_room && c->room.room_id == room_id) ctx = c;
    }
  }
  if (ctx == nullptr) return;
  switch (frame->type) {
    case NP2_PUSH_MEMBER_JOINED: member_joined(ctx, p, n); break;
    case NP2_PUSH_MEMBER_LEFT: member_left(ctx, p, n); break;
    case NP2_PUSH_DATA_CHANGED: data_changed(ctx, p, n); break;
    case NP2_PUSH_MESSAGE: room_message(ctx, p, n); break;
    case NP2_PUSH_DESTROYED: room_destroyed(ctx); break;
    default: break;
  }
}

const u8* np2_parse_member(np2_member* m, const u8* record, const u8* end) {
  // The order test comes first so that the subtraction cannot turn negative and pass as a huge
  // size.
  if (record > end || static_cast<u32>(end - record) < QRRL_MEMBER_HEAD) return nullptr;
  *m = {};
  m->member_id = qrrl_be16(record);
  m->user_id = qrrl_be32(record + 2);
  u32 n = 0;
  while (n < QRRL_ID_MAX && record[6 + n] != 0) n++;
  // The copy stops at QRRL_ID_MAX characters and the record was cleared, so the name always ends
  // in a zero byte.
  std::memcpy(m->online_id, record + 6, n);
  std::memcpy(m->ipv4, record + 22, 4);
  m->port = qrrl_be16(record + 26);
  // Passes the member's address on to the relay client under the user id.
  qrrl_peer_add(m->user_id, m->ipv4, m->port);
  const u32 attrs = qrrl_be16(record + 29);
  // The attribute length comes from the server, so it is held against the bytes that remain after
  // the fixed head.
  if (static_cast<u32>(end - record) - QRRL_MEMBER_HEAD < attrs) return nullptr;
  qrrl_read_attrs(record + QRRL_MEMBER_HEAD, attrs, &m->attrs);
  // The clock gives whole seconds, so the last six digits are always 0.
  m->join_time_us = net_unix_seconds() * 1000000ull;
  // The end of this record is where a following one would begin.
  return record + QRRL_MEMBER_HEAD + attrs;
}

void np2_member_event(np2_context* ctx, const np2_member* m, u16 event, u8 cause) {
  np2_event_blob data{};
  const u32 at = np2_blob_grow(&data, UPDATE_BYTES, 8);
  data.data[at + 4] = cause;
  const u32 member = np2_blob_member_data(&data, &ctx->room, m);
  // The word at 0 points to the member's data; the cause is the byte at 4.
  np2_fixup_add(&data, at, member);
  np2_room_event(np2_context_id(ctx), ctx, event, &data);
  np2_blob_free(&data);
}

void np2_queue_signaling(np2_context* ctx, u16 member_id) {
  // The environment is read on first use, and the value is kept until np2_push_reset.
  if (!g_delay_read) {
    g_delay_ms = env_u32("PS3_NP_SIGNALING_DELAY_MS", NP2_SIGNALING_DELAY_MS, 10);
    g_delay_read = true;
  }
  const u64 due = net_tick_ms() + g_delay_ms;
  std::lock_guard<std::mutex> hold(np2_lock());
  for (np2_signaling_slot& s : g_queue) {
    if (s.in_use) continue;
    // The room id is stored so that the tick can tell when the context has moved to another room.
    s = {1, static_cast<u16>(np2_context_id(ctx)), ctx->room.room_id, member_id, due};
    return;
  }
}

void np2_clear_pending(u32 context_id, u16 member_id) {
  std::lock_guard<std::mutex> hold(np2_lock());
  // Member 0 matches every entry of the context.
  for (np2_signaling_slot& s : g_queue)
    if (s.in_use && s.context_id == context_id && (member_id == 0 || s.member_id == member_id)) s = {};
}

void np2_signaling_tick() {
  for (u32 i = 0; i < NP2_SIGNALING_SLOTS; i++) {
    np2_signaling_slot taken{};
    {
      std::lock_guard<std::mutex> hold(np2_lock());
      np2_signaling_slot& s = g_queue[i];
      if (!s.in_use || net_tick_ms() < s.due_ms) continue;
      // The entry is copied out and its slot cleared under the lock, so each entry is reported at
      // most once and the callback is queued with the lock released.
      taken = s;
      s = {};
    }
    np2_context* ctx = np2_context_of(taken.context_id);
    // The context may have been destroyed, or have left or changed its room, during the delay; the
    // entry is then dropped.
    if (ctx == nullptr || !ctx->room.in_room || ctx->room.room_id != taken.room_id || ctx->room.member_count == 0)
      continue;
    const np2_member* m = np2_find_member(ctx, taken.member_id);
    if (m == nullptr) continue;
    std::printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", NP2_SIGNALING_ESTABLISHED, m->member_id);
    update_connection(*m, true);
    signaling_callback(ctx, m->member_id, NP2_SIGNALING_ESTABLISHED);
  }
}

void np2_signaling_event(np2_context* ctx, u16 member_id, u16 event) {
  std::printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", event, member_id);
  // The address comes from the member table, so the member must still be listed for the connection
  // to be updated. The callback is queued either way.
  if (const np2_member* m = np2_find_member(ctx, member_id)) update_connection(*m, event == NP2_SIGNALING_ESTABLISHED);
  signaling_callback(ctx, member_id, event);
}

void np2_parse_attrs(np2_attr_list* list, const u8* block, u32 length) {
  // Clearing the count first means that a block under 3 bytes empties the list.
  list->count = 0;
  if (length < 3) return;
  qrrl_read_attrs(block, length, list);
}

void np2_room_data_changed(np2_context* ctx, bool flags_changed, u32 previous_flags, bool attrs_changed) {
  np2_event_blob data{};
  const u32 at = np2_blob_grow(&data, DATA_UPDATE_BYTES, 8);
  const u32 room = np2_blob_room_data(&data, &ctx->room);
  // The pointer at 0 leads to the room's data. Flag pointers at 4 and 8 and the attribute array at
  // 28 are added only for what changed.
  np2_fixup_add(&data, at, room);
  if (flags_changed) {
    const u32 flags = np2_blob_grow(&data, 8, 4);
    np2_blob_put32(&data, flags, ctx->room.flags);
    np2_blob_put32(&data, flags + 4, previous_flags);
    // The pointer at 4 leads to the new flags and the one at 8 to the old flags, four bytes
    // further on.
    np2_fixup_add(&data, at + 4, flags);
    np2_fixup_add(&data, at + 8, flags + 4);
  }
  if (attrs_changed) {
    u32 count = 0;
    const u32 records = np2_blob_attr_list(&data, &ctx->room.internal, 1, &count);
    if (count > 0) {
      const u32 array = np2_blob_grow(&data, count * 4, 4);
      // The array holds pointers, not records. The records are 12 bytes apart, so with two
      // attributes the entries point to records and records + 12.
      for (u32 i = 0; i < count; i++) np2_fixup_add(&data, array + i * 4, records + i * 12);
      np2_fixup_add(&data, at + 28, array);
    }
    np2_blob_put32(&data, at + 32, count);
  }
  np2_room_event(np2_context_id(ctx), ctx, NP2_ROOM_DATA_CHANGED, &data);
  np2_blob_free(&data);
}

void np2_leave_room_local(np2_context* ctx) {
  // Clears every waiting member first, so no connection is reported for a room that has been left.
  np2_clear_pending(np2_context_id(ctx), 0);
  np2_room& room = ctx->room;
  for (u32 i = 0; i < room.member_count; i++) {
    const np2_member& m = room.members[i];
    // The console's own entry is in the table too, but it gets no signaling event.
    if (m.member_id == room.own_member_id) continue;
    std::printf("[sceNpMatching2] -> signaling 0x%04X member %u\n", NP2_SIGNALING_DEAD, m.member_id);
    update_connection(m, false);
    signaling_callback(ctx, m.member_id, NP2_SIGNALING_DEAD);
  }
  // Only this flag is cleared. The room id stays readable for the events that follow.
  room.in_room = 0;
}

i32 sceNpMatching2SignalingGetConnectionStatus(u32 context_id, u64 room_id, u32 member_id, u32 status_out,
                                               u32 addr_out, u32 port_out) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // The member table describes only the current room, so any other room id counts as an unknown
  // member.
  const np2_member* m = ctx->room.in_room && ctx->room.room_id == room_id
                            ? np2_find_member(ctx, static_cast<u16>(member_id))
                            : nullptr;
  // A listed member counts as active at once, even while its established event is still waiting
  // out the delay.
  if (status_out != 0 && net_guest_range_ok(status_out, 4)) vm_store32_hle(status_out, m != nullptr ? STATUS_ACTIVE : 0);
  if (addr_out != 0 && net_guest_range_ok(addr_out, 4)) {
    const u8 none[4] = {0, 0, 0, 0};
    // The address is already in network order, so its bytes are copied as they are. An unknown
    // member gives 0.0.0.0.
    std::memcpy(vm_ptr(addr_out), m != nullptr ? m->ipv4 : none, 4);
  }
  if (port_out != 0 && net_guest_range_ok(port_out, 2)) vm_store16_hle(port_out, m != nullptr ? m->port : 0);
  if (m != nullptr)
    std::printf("[sceNpMatching2] signaling: member %u (%s) at %u.%u.%u.%u:%u\n", m->member_id, m->online_id,
                m->ipv4[0], m->ipv4[1], m->ipv4[2], m->ipv4[3], m->port);
  // An unknown member is not an error; the game sees it from the zero status.
  return 0;
}

void np2_push_reset() {
  std::lock_guard<std::mutex> hold(np2_lock());
  for (np2_signaling_slot& s : g_queue) s = {};
  // The next queued member reads the delay from the environment again.
  g_delay_read = false;
  g_delay_ms = NP2_SIGNALING_DELAY_MS;
}
