// The matching library's shared state and internal operations: the 8 contexts with
// their room state, the request records, the event data being built (with the list of
// guest pointers inside it that GetEventData rebases), the event ring, and the
// deliveries of request completions, room events and signaling events. The handlers
// are split by job: np2_core.cpp (library, contexts, requests, event data and the
// requests that complete at once), np2_blob.cpp (the guest records written into event
// data), np2_room.cpp (room requests and their replies), np2_push.cpp (room pushes,
// members and signaling).
//
// Locking: the matching lock guards the request id counter, the event ring, the
// signaling queue and the search of contexts by room id. It is never held while a
// callback is queued or the relay client is called. Context fields are written without
// a lock, by the game's threads and by the thread that pumps the relay.
#pragma once
#include <mutex>

#include "net/net_limits.h"
#include "net/qrrl_wire.h"

// Error codes of the matching library (CELL results).
inline constexpr i32 NP2_NOT_INITIALIZED = static_cast<i32>(0x80022C01);
inline constexpr i32 NP2_ALREADY_INITIALIZED = static_cast<i32>(0x80022C02);
inline constexpr i32 NP2_INVALID_ARGUMENT = static_cast<i32>(0x80022C03);  // also "not in a room"
inline constexpr i32 NP2_NO_CONTEXT = static_cast<i32>(0x80022C04);
inline constexpr i32 NP2_NOT_STARTED = static_cast<i32>(0x80022C05);       // or not connected, or not served
inline constexpr i32 NP2_NOT_SENT = static_cast<i32>(0x80022C06);          // or the connection was lost
inline constexpr i32 NP2_BAD_CONTEXT = static_cast<i32>(0x80022C07);
inline constexpr i32 NP2_NO_EVENT_DATA = static_cast<i32>(0x80022C08);
inline constexpr i32 NP2_BAD_REPLY = static_cast<i32>(0x80022B01);
inline constexpr i32 NP2_REFUSED_2 = static_cast<i32>(0x80022B13);
inline constexpr i32 NP2_REFUSED_3 = static_cast<i32>(0x80022B19);
inline constexpr i32 NP2_REFUSED_4 = static_cast<i32>(0x80022B07);

// Request events (the request's kind as the game's callback sees it).
enum np2_request_event : u16 {
  NP2_EV_GET_SERVER_INFO = 0x0001,
  NP2_EV_GET_WORLD_INFO_LIST = 0x0002,
  NP2_EV_SET_ROOM_DATA_EXTERNAL = 0x0004,
  NP2_EV_CREATE_SERVER_CONTEXT = 0x0009,
  NP2_EV_DELETE_SERVER_CONTEXT = 0x000A,
  NP2_EV_CREATE_JOIN_ROOM = 0x0101,
  NP2_EV_JOIN_ROOM = 0x0102,
  NP2_EV_LEAVE_ROOM = 0x0103,
  NP2_EV_KICKOUT_ROOM_MEMBER = 0x0105,
  NP2_EV_SEARCH_ROOM = 0x0106,
  NP2_EV_SEND_ROOM_MESSAGE = 0x0108,
  NP2_EV_SET_ROOM_DATA_INTERNAL = 0x0109,
  NP2_EV_SIGNALING_GET_PING_INFO = 0x0E01,
};
// Room, room-message, signaling and context events.
enum np2_event_code : u16 {
  NP2_ROOM_MEMBER_JOINED = 0x1101,
  NP2_ROOM_MEMBER_LEFT = 0x1102,
  NP2_ROOM_DESTROYED = 0x1103,
  NP2_ROOM_OWNER_CHANGED = 0x1105,
  NP2_ROOM_DATA_CHANGED = 0x1106,
  NP2_ROOM_MESSAGE = 0x2102,
  NP2_SIGNALING_DEAD = 0x5101,
  NP2_SIGNALING_ESTABLISHED = 0x5102,
  NP2_CONTEXT_START_OVER = 0x6F01,
  NP2_CONTEXT_STARTED = 0x6F02,
  NP2_CONTEXT_STOPPED = 0x6F03,
};
// Relay frame types of the room requests, replies and pushes.
enum np2_frame_type : u8 {
  NP2_REQ_CREATE_JOIN = 16,
  NP2_REQ_SEARCH = 17,
  NP2_REQ_JOIN = 18,
  NP2_REQ_LEAVE = 19,
  NP2_REQ_SET_DATA = 20,
  NP2_REQ_MESSAGE = 21,
  NP2_REQ_KICK = 22,
  NP2_REPLY_JOINED = 0x90,
  NP2_REPLY_SEARCH = 0x91,
  NP2_REPLY_DONE = 0x93,
  NP2_PUSH_MEMBER_JOINED = 0xA1,
  NP2_PUSH_MEMBER_LEFT = 0xA2,
  NP2_PUSH_DATA_CHANGED = 0xA3,
  NP2_PUSH_MESSAGE = 0xA4,
  NP2_PUSH_DESTROYED = 0xA5,
};
inline constexpr u32 NP2_ROOM_FULL_FLAG = 0x20000000;  // added to a search record's flags when it is full
inline constexpr u32 NP2_OWNER_FLAG = 0x80000000;      // member flags of the room's owner

// A guest callback and its argument (guest address 0: none).
struct np2_callback {
  u32 fn;
  u32 arg;
};

using np2_attr = qrrl_attr;
using np2_attr_list = qrrl_attr_list;

struct np2_member {
  u16 member_id;
  u32 user_id;
  char online_id[QRRL_ID_MAX + 1];
  u8 ipv4[4];       // network order
  u16 port;
  u64 join_time_us; // microseconds since 1970, from the host clock's seconds
  np2_attr_list attrs;
};

struct np2_room {
  u32 in_room;
  u64 room_id;
  u16 own_member_id;
  u16 owner_member_id;
  u8 max_members;
  u32 flags;
  np2_attr_list external;
  np2_attr_list internal;
  np2_member members[NP2_ROOM_MEMBERS];
  u32 member_count;
};

struct np2_context {
  u32 in_use;
  u32 started;
  char communication_id[16];  // "%s_%02u"
  np2_callback context_cb;
  np2_callback room_event_cb;
  np2_callback room_message_cb;
  np2_callback signaling_cb;
  np2_callback default_request;
  np2_room room;
};

struct np2_int_filter {
  u8 op;
  u16 attr_id;
  u32 value;
};

// One request, from its handler until its reply or completion (allocated zeroed).
struct np2_request {
  u16 context_id;
  u32 request_id;
  u16 event;
  np2_callback cb;
  // SearchRoom.
  u32 start_index, max_count, flag_filter, flag_value;
  np2_int_filter filters[NP2_SEARCH_FILTERS];
  u32 filter_count;
  u16 attr_ids[NP2_SEARCH_ATTR_IDS];
  u32 attr_id_count;
  // SetRoomDataInternal.
  u32 previous_flags;
  u32 flags_changed;
  u32 attrs_given;
};

// Event data being built. Guest pointers inside it are written as offsets from the
// data's start, each listed in the fix-ups, which GetEventData rebases.
struct np2_event_blob {
  u8* data;
  u32 used, capacity;
  u32* fixups;
  u32 fixup_count, fixup_capacity;
};

// ---- State (np2_core.cpp) -------------------------------------------------------------------
std::mutex& np2_lock();
// Context `id` (1 to 8) when it is in use, else null.
np2_context* np2_context_of(u32 id);
// Context `id` (1 to 8) whether in use or not, else null.
np2_context* np2_context_slot(u32 id);

// ---- Requests and deliveries (np2_core.cpp) ---------------------------------------------------
// Checks a request handler's context: NP2_BAD_CONTEXT for a bad id, NP2_NOT_STARTED when
// not started or the relay is not connected, else 0 with *out set.
i32 np2_check_request_context(u32 context_id, np2_context** out);
// A new request record: its callback from the option (u32 at 0, u32 at 4) when given,
// else the context's default; its id from the counter, written to id_out when given.
np2_request* np2_new_request(np2_context* ctx, u32 context_id, u16 event, u32 option, u32 id_out);
// Moves the data (when it has at least one byte) into the ring, logs the completion and
// queues the request's callback. The caller frees the record.
void np2_complete_request(np2_request* req, i32 error, np2_event_blob* data);
// Stores the data (also when empty), logs, and queues the context's room event callback.
void np2_room_event(u32 context_id, np2_context* ctx, u16 event, np2_event_blob* data);
// Moves the data into the ring under the matching lock: its new event key.
u32 np2_event_data_slot(np2_event_blob* data);
// The context id of a context record.
u32 np2_context_id(const np2_context* ctx);

// ---- Event data (np2_blob.cpp) -------------------------------------------------------------------
u32 np2_blob_grow(np2_event_blob* b, u32 size, u32 alignment);
void np2_fixup_add(np2_event_blob* b, u32 pointer_offset, u32 target_offset);
void np2_blob_put_online_id(np2_event_blob* b, u32 user_info_offset, const char* online_id);
u32 np2_blob_member_data(np2_event_blob* b, const np2_room* room, const np2_member* m);
u32 np2_blob_attr_list(np2_event_blob* b, const np2_attr_list* list, u32 kind, u32* count);
u32 np2_blob_room_data(np2_event_blob* b, const np2_room* room);
void np2_blob_free(np2_event_blob* b);
// Big-endian stores into the data being built.
void np2_blob_put16(np2_event_blob* b, u32 offset, u16 v);
void np2_blob_put32(np2_event_blob* b, u32 offset, u32 v);
void np2_blob_put64(np2_event_blob* b, u32 offset, u64 v);
inline constexpr u32 NP2_USER_INFO_BYTES = 44;
inline constexpr u32 NP2_MEMBER_DATA_BYTES = 88;
inline constexpr u32 NP2_ROOM_DATA_BYTES = 72;

// ---- Pushes, members and signaling (np2_push.cpp) --------------------------------------------------
void np2_room_push(const qrrl_frame* frame);
void np2_signaling_tick();
// Reads a member record into `m`: the end of the record, or null when it does not fit.
const u8* np2_parse_member(np2_member* m, const u8* record, const u8* end);
void np2_member_event(np2_context* ctx, const np2_member* m, u16 event, u8 cause);
void np2_queue_signaling(np2_context* ctx, u16 member_id);
void np2_clear_pending(u32 context_id, u16 member_id);
void np2_signaling_event(np2_context* ctx, u16 member_id, u16 event);
void np2_parse_attrs(np2_attr_list* list, const u8* block, u32 length);
void np2_room_data_changed(np2_context* ctx, bool flags_changed, u32 previous_flags, bool attrs_changed);
void np2_leave_room_local(np2_context* ctx);
// The member with this id in the context's table, else null.
np2_member* np2_find_member(np2_context* ctx, u16 member_id);
void np2_push_reset();

// ---- Room requests (np2_room.cpp) ---------------------------------------------------------------
// The reply functions of the room requests (argument: the request record, which each
// frees): the search (17), the joins (16, 18) and the others (19 to 22).
void np2_search_room_reply(u64 argument, const qrrl_frame* frame);
void np2_join_room_reply(u64 argument, const qrrl_frame* frame);
void np2_generic_reply(u64 argument, const qrrl_frame* frame);
// The error of a reply that is not the expected one: type 0 (connection lost), a refusal
// with its code mapped, anything else.
i32 np2_reply_error(const qrrl_frame* frame);
