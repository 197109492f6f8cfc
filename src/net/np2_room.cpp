// The matching library's room requests and their replies: each handler reads the
// game's request parameter, turns it into one relay request and names the reply
// function that completes it. The search is filtered on the client. Guest pointers in
// the parameters are read only when their range lies inside the guest space, and the
// replies are server input read within their payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/net_internal.h"
#include "net/np2_internal.h"
#include "net/qrrl.h"
#include "net/sceNpMatching2.h"
#include "guest_endian.h"
#include "ppu/vm.h"

namespace {

// Guest calls here validate their parameter, copy what the reply will need into a heap request
// record and pass that record's address to the relay client as an opaque argument. Later the pump
// calls the matching reply function, which builds the event data in a blob, completes the request
// and frees the record. Between calls the context's room state links the handlers: a join reply
// fills it, the set-data calls read and update it, and a leave reply gives it up. A record
// therefore has one owner at a time, the guest call until the send succeeds and the reply function
// from then on.
constexpr u16 ATTR_ID_0x54 = 0x54;       // binary attributes with this id go to their own search array
constexpr u32 SEARCH_REQUEST_VALUE = 100;
constexpr u32 SEARCH_HEADER_BYTES = 16;
constexpr u32 ROOM_EXTERNAL_BYTES = 88;
// A search record is at least its 32-byte head (a room without external attributes is
// just that), so a reply lists rooms from 4 + 32 bytes on and reading goes on while a
// head's worth is left: a stricter minimum would drop an attribute-less last room.
constexpr u32 SEARCH_MIN_RECORD = QRRL_SEARCH_HEAD;
constexpr u32 SEARCH_MIN_ROOMS_PAYLOAD = QRRL_SEARCH_FIRST + SEARCH_MIN_RECORD;
constexpr u32 INT_ENTRY_BYTES = 8, BIN_ENTRY_BYTES = 12, FILTER_ENTRY_BYTES = 12;
// Sized for a full list with every value at its longest: 2 + 16 * (5 + 256) = 4178 bytes. It has
// to grow with either limit, or put_block's buffer no longer holds the largest block.
constexpr u32 BLOCK_MAX = 2 + QRRL_ATTRS_MAX * (5 + QRRL_ATTR_DATA_MAX);  // one written attribute block
constexpr u8 CAST_ONE = 1, CAST_LIST = 2;

// The relay client carries only a u64 for the reply function, so the record's pointer travels as
// an integer and req_of turns it back.
u64 arg_of(np2_request* req) { return static_cast<u64>(reinterpret_cast<std::uintptr_t>(req)); }
np2_request* req_of(u64 arg) { return reinterpret_cast<np2_request*>(static_cast<std::uintptr_t>(arg)); }

// Guest memory is big-endian, so values are converted on loading. Neither loader checks the
// address: the caller must have range-checked it first.
u32 load32(u32 ea) { return be_load32(vm_ptr(ea)); }
u16 load16(u32 ea) { return be_load16(vm_ptr(ea)); }

// The list rules: an id already in the list replaces its entry; a new id is appended
// while fewer than 16 are listed, else dropped.
void merge(np2_attr_list* list, const np2_attr& a) {
  for (u32 i = 0; i < list->count; i++)
    if (list->attrs[i].id == a.id) {
      // The whole entry is replaced, kind included, so an integer attribute can take the place of
      // a binary one with the same id. Of several entries with one id the last merged wins, at the
      // first one's position.
      list->attrs[i] = a;
      return;
    }
  if (list->count < QRRL_ATTRS_MAX) list->attrs[list->count++] = a;
}

// The guest list of 8-byte integer attributes at (pointer, count) merged into `list`.
bool merge_int_attrs(u32 pointer, u32 count, np2_attr_list* list) {
  // A null pointer or a zero count is an empty list and succeeds, leaving what was already merged
  // untouched.
  if (pointer == 0 || count == 0) return true;
  // The product is taken in 64 bits because the count comes from the guest: 0x20000000 entries of
  // 8 bytes would wrap to 0 in 32 bits and pass the range check.
  if (!net_guest_range_ok(pointer, static_cast<u64>(count) * INT_ENTRY_BYTES)) return false;
  for (u32 i = 0; i < count; i++) {
    const u32 e = pointer + i * INT_ENTRY_BYTES;
    np2_attr a{};
    a.id = load16(e);
    a.kind = 0;
    a.value = load32(e + 4);
    merge(list, a);
  }
  return true;
}

// The guest list of 12-byte binary attributes: at most 256 data bytes of each, read
// only when they lie inside the guest space.
bool merge_bin_attrs(u32 pointer, u32 count, np2_attr_list* list) {
  if (pointer == 0 || count == 0) return true;
  if (!net_guest_range_ok(pointer, static_cast<u64>(count) * BIN_ENTRY_BYTES)) return false;
  for (u32 i = 0; i < count; i++) {
    const u32 e = pointer + i * BIN_ENTRY_BYTES;
    // Zeroing the entry matters for one with no data pointer or no size: it is still merged, with
    // length 0, and so empties an earlier attribute of the same id.
    np2_attr a{};
    a.id = load16(e);
    a.kind = 1;
    const u32 data = load32(e + 4), size = load32(e + 8);
    if (data != 0 && size != 0) {
      // The size is cut before the range check, so a claimed 300 bytes needs only its first 256 to
      // be readable.
      const u32 n = size < QRRL_ATTR_DATA_MAX ? size : QRRL_ATTR_DATA_MAX;
      // Entries before this one are already merged when this fails. Callers therefore merge into a
      // scratch list and give it up on failure instead of merging straight into the room state.
      if (!net_guest_range_ok(data, n)) return false;
      std::memcpy(a.data, vm_ptr(data), n);
      a.length = static_cast<u16>(n);
    }
    merge(list, a);
  }
  return true;
}

// A list given as {pointer at param + at, count at param + at + 4}.
bool merge_ints_at(u32 param, u32 at, np2_attr_list* list) { return merge_int_attrs(load32(param + at), load32(param + at + 4), list); }
bool merge_bins_at(u32 param, u32 at, np2_attr_list* list) { return merge_bin_attrs(load32(param + at), load32(param + at + 4), list); }

void put_block(std::vector<u8>& out, const np2_attr_list& list) {
  u8 block[BLOCK_MAX];
  // The writer returns the number of bytes it used, so only the filled part of the stack buffer is
  // appended.
  const u32 n = qrrl_write_attrs(&list, block, sizeof block);
  out.insert(out.end(), block, block + n);
}
void put_u8(std::vector<u8>& out, u8 v) { out.push_back(v); }
// The wire is big-endian: 0x1234 is appended as 0x12, 0x34. The wider writers split their value
// high half first and end up here.
void put_u16(std::vector<u8>& out, u16 v) {
  out.push_back(static_cast<u8>(v >> 8));
  out.push_back(static_cast<u8>(v));
}
void put_u32(std::vector<u8>& out, u32 v) {
  put_u16(out, static_cast<u16>(v >> 16));
  put_u16(out, static_cast<u16>(v));
}
void put_u64(std::vector<u8>& out, u64 v) {
  put_u32(out, static_cast<u32>(v >> 32));
  put_u32(out, static_cast<u32>(v));
}
// Raw copy without a byte swap: guest integers are already in wire order, so ids and flags can be
// taken straight from the parameter. The range must have been checked by the caller.
void put_guest(std::vector<u8>& out, u32 ea, u32 n) { out.insert(out.end(), vm_ptr(ea), vm_ptr(ea) + n); }

// Sends the request: 0, or 0x80022C06 (record freed) when it was not sent.
i32 dispatch(np2_request* req, u8 type, const std::vector<u8>& payload, qrrl_reply_fn fn) {
  // Once this returns a sequence number the record belongs to the reply function, which may
  // already have run and freed it on the pump, so nothing below may touch req on success. On 0 no
  // reply will ever come, and the record has to be freed here.
  if (qrrl_request(type, payload.data(), static_cast<u32>(payload.size()), fn, arg_of(req)) == 0) {
    std::free(req);
    return NP2_NOT_SENT;
  }
  return 0;
}

// A failed search or join: the completion line with 0 bytes and the callback.
void complete_error(np2_request* req, i32 error) { np2_complete_request(req, error, nullptr); }

// The room's value is the left operand: op 3 with a room value of 5 and a wanted value of 8 holds,
// since 5 < 8. An op outside 1 to 6 puts no condition on the value.
bool filter_holds(u8 op, u32 room, u32 want) {
  switch (op) {
    case 1: return room == want;
    case 2: return room != want;
    case 3: return room < want;
    case 4: return room <= want;
    case 5: return room > want;
    case 6: return room >= want;
    default: return true;
  }
}

bool room_matches(const np2_request* req, const qrrl_search_record& r, u32 flags) {
  // Only bits set in the filter are compared. With flags 0110 and wanted value 0100, filter 0100
  // passes because the values differ only in an unmasked bit, while filter 0010 rejects the room.
  if (((flags ^ req->flag_value) & req->flag_filter) != 0) return false;
  for (u32 i = 0; i < req->filter_count; i++) {
    const np2_int_filter& f = req->filters[i];
    const np2_attr* found = nullptr;
    for (u32 k = 0; k < r.attrs.count && found == nullptr; k++)
      if (r.attrs.attrs[k].id == f.attr_id) found = &r.attrs.attrs[k];
    // All filters must hold. A room that lacks the attribute, or has it as binary data, is
    // rejected whatever the op, so even "not equal" fails on a missing attribute.
    if (found == nullptr || found->kind != 0 || !filter_holds(f.op, found->value, f.value)) return false;
  }
  return true;
}

// One listed room: the room-external record, the owner's user info and the three
// arrays of the attributes the search asked back.
u32 list_room(np2_event_blob* b, const np2_request* req, const qrrl_search_record& r, u32 flags) {
  // Positions are kept as offsets into the blob, because it goes on growing below while this
  // record is still being filled in.
  const u32 at = np2_blob_grow(b, ROOM_EXTERNAL_BYTES, 8);
  np2_blob_put16(b, at + 4, 1);
  np2_blob_put32(b, at + 8, 1);
  np2_blob_put16(b, at + 12, r.max_members);
  np2_blob_put64(b, at + 24, r.room_id);
  // Free slots, held at 0 when the server reports more members than the maximum: 5 of 8 gives 3,
  // and 9 of 8 gives 0 instead of a wrapped 16-bit value.
  np2_blob_put16(b, at + 32, r.current_members < r.max_members ? r.max_members - r.current_members : 0);
  np2_blob_put16(b, at + 34, r.max_members);
  np2_blob_put16(b, at + 38, r.current_members);
  np2_blob_put32(b, at + 60, flags);
  const u32 owner = np2_blob_grow(b, NP2_USER_INFO_BYTES, 4);
  np2_blob_put_online_id(b, owner, r.owner_online_id);
  np2_fixup_add(b, at + 48, owner);
  np2_attr_list ints{}, id54{}, others{};
  // The outer loop runs over the asked ids, so the arrays follow the order of the request, not
  // that of the server's record. An id the room lacks is skipped, and an id asked twice is listed
  // twice.
  for (u32 i = 0; i < req->attr_id_count; i++) {
    for (u32 k = 0; k < r.attrs.count; k++) {
      const np2_attr& a = r.attrs.attrs[k];
      if (a.id != req->attr_ids[i]) continue;
      // The kind is tested first, so an integer attribute with id 0x54 still goes to the integer
      // array.
      np2_attr_list& into = a.kind == 0 ? ints : (a.id == ATTR_ID_0x54 ? id54 : others);
      if (into.count < QRRL_ATTRS_MAX) into.attrs[into.count++] = a;
      break;
    }
  }
  // Each row gives a list, its attribute kind and the offset in the room record where its array
  // pointer goes; the count follows 4 bytes later. An empty list gets a count of 0 and no pointer
  // fixup.
  const struct {
    const np2_attr_list* list;
    u32 kind, pointer_at;
  } arrays[] = {{&ints, 0, 64}, {&id54, 1, 72}, {&others, 1, 80}};
  for (const auto& a : arrays) {
    u32 count = 0;
    const u32 records = np2_blob_attr_list(b, a.list, a.kind, &count);
    if (count > 0) np2_fixup_add(b, at + a.pointer_at, records);
    np2_blob_put32(b, at + a.pointer_at + 4, count);
  }
  return at;
}

// The joined-room record into the context's room state; false when a rule is broken
// (the state then stays partly filled, and the context not in a room).
bool read_joined(np2_context* ctx, const u8* p, u32 n) {
  // The state is cleared before parsing, so nothing of an earlier room survives. The caller must
  // have checked that n covers the fixed head, which is read here without a test.
  np2_room& room = ctx->room;
  room = {};
  room.room_id = qrrl_be64(p);
  room.own_member_id = qrrl_be16(p + 8);
  room.owner_member_id = qrrl_be16(p + 10);
  room.max_members = p[12];
  room.flags = qrrl_be32(p + 13);
  const u32 external = qrrl_be16(p + 17);
  // The lengths are compared as what is left against what is claimed. The subtraction cannot wrap
  // because n is at least the head, and each later check likewise keeps `at` within n.
  if (n - QRRL_JOINED_HEAD < external) return false;
  np2_parse_attrs(&room.external, p + QRRL_JOINED_HEAD, external);
  u32 at = QRRL_JOINED_HEAD + external;
  if (n - at < 2) return false;
  const u32 internal = qrrl_be16(p + at);
  at += 2;
  if (n - at < internal) return false;
  np2_parse_attrs(&room.internal, p + at, internal);
  at += internal;
  if (n - at < 1) return false;
  const u32 count = p[at++];
  const u8* record = p + at;
  const u8* end = p + n;
  // Members beyond the table's capacity are left unread and do not fail the join. The count rises
  // only after a member has parsed, so it covers complete entries only.
  for (u32 i = 0; i < count && i < NP2_ROOM_MEMBERS; i++) {
    record = np2_parse_member(&room.members[i], record, end);
    if (record == nullptr) return false;
    room.member_count = i + 1;
  }
  return true;
}

}  // namespace

// Completes a search by walking the server's rooms once, counting every match and listing only the
// window the game asked for. A frame of another type, or one too short for the room count, becomes
// an error completion.
void np2_search_room_reply(u64 argument, const qrrl_frame* frame) {
  np2_request* req = req_of(argument);
  if (frame->type != NP2_REPLY_SEARCH || frame->length < 4) {
    complete_error(req, np2_reply_error(frame));
    std::free(req);
    return;
  }
  const u8* p = frame->payload;
  const u32 n = frame->length;
  np2_event_blob data{};
  const u32 head = np2_blob_grow(&data, SEARCH_HEADER_BYTES, 8);
  const u32 rooms = qrrl_be16(p + 2);
  u32 matching = 0, listed = 0, previous = 0;
  if (rooms != 0 && n >= SEARCH_MIN_ROOMS_PAYLOAD) {
    u32 at = QRRL_SEARCH_FIRST, read = 0;
    static qrrl_search_record r;  // pump thread only; too large for a small stack frame
    u32 used = 0;
    while (qrrl_read_search_record(p + at, n - at, &r, &used)) {
      // The full flag is also derived from the member counts, and before matching, so that the
      // game's flag filter can select or exclude full rooms.
      const u32 flags = r.flags | (r.current_members >= r.max_members ? NP2_ROOM_FULL_FLAG : 0);
      if (room_matches(req, r, flags)) {
        matching++;
        // Matches are numbered from 1 and counted past the window too, so the game learns the
        // total. With start index 3, maximum 2 and five matches, the third and fourth are listed,
        // giving 5 matching and 2 listed.
        if (matching >= req->start_index && listed < req->max_count) {
          const u32 room = list_room(&data, req, r, flags);
          // The rooms form a linked list: the first is pointed to from the header at offset 12,
          // each later one from the first word of the room listed before it.
          np2_fixup_add(&data, listed == 0 ? head + 12 : previous, room);
          previous = room;
          listed++;
        }
      }
      at += used;
      read++;
      // The announced count and the bytes left both bound the walk. The subtraction is unsigned,
      // so it depends on the record reader never reporting more bytes used than it was given.
      if (read == rooms || n - at < SEARCH_MIN_RECORD) break;
    }
  }
  np2_blob_put32(&data, head, req->start_index);
  np2_blob_put32(&data, head + 4, matching);
  np2_blob_put32(&data, head + 8, listed);
  std::printf("[sceNpMatching2] SearchRoom: %u of %u rooms match, %u listed\n", matching, rooms, listed);
  // The completion takes the blob while it is still filled, so the blob and the record are
  // released only after it.
  np2_complete_request(req, 0, &data);
  np2_blob_free(&data);
  std::free(req);
}

// Serves both creating and joining, which differ only in the event stored in the record. The
// context is looked up again by id instead of being kept as a pointer, since it may have gone
// while the request was pending; the request is completed with an error even then.
void np2_join_room_reply(u64 argument, const qrrl_frame* frame) {
  np2_request* req = req_of(argument);
  np2_context* ctx = np2_context_of(req->context_id);
  i32 error = 0;
  if (ctx == nullptr) error = NP2_BAD_CONTEXT;
  else if (frame->type != NP2_REPLY_JOINED) error = np2_reply_error(frame);
  else if (frame->length < QRRL_JOINED_HEAD || !read_joined(ctx, frame->payload, frame->length)) error = NP2_BAD_REPLY;
  if (error != 0) {
    complete_error(req, error);
    std::free(req);
    return;
  }
  np2_room& room = ctx->room;
  // Set only after the whole record has parsed; the set-data calls refuse to work until then.
  room.in_room = 1;
  std::printf("[sceNpMatching2] %s room %llu as member %u (%d/%u)\n",
              req->event == NP2_EV_CREATE_JOIN_ROOM ? "created" : "joined",
              static_cast<unsigned long long>(room.room_id), room.own_member_id, static_cast<int>(room.member_count),
              static_cast<u32>(room.max_members));
  np2_event_blob data{};
  const u32 at = np2_blob_grow(&data, 4, 4);
  np2_fixup_add(&data, at, np2_blob_room_data(&data, &room));
  np2_complete_request(req, 0, &data);
  np2_blob_free(&data);
  // Signaling is queued for the members already present, after the join's own completion. The own
  // id is skipped, as there is no connection to make to oneself.
  for (u32 i = 0; i < room.member_count; i++)
    if (room.members[i].member_id != room.own_member_id) np2_queue_signaling(ctx, room.members[i].member_id);
  std::free(req);
}

// Completes the requests whose reply carries no data for the game. Leaving a room and changing
// internal data also have local effects, chosen here by the event in the record.
void np2_generic_reply(u64 argument, const qrrl_frame* frame) {
  np2_request* req = req_of(argument);
  np2_context* ctx = np2_context_of(req->context_id);
  const i32 result = frame->type == NP2_REPLY_DONE ? 0 : np2_reply_error(frame);
  np2_event_blob data{};
  if (req->event == NP2_EV_LEAVE_ROOM && ctx != nullptr) {
    const u32 at = np2_blob_grow(&data, 8, 8);
    // The room id is copied out before the local leave, so the event does not depend on what
    // leaving does to the room state. This branch ignores the result: the context leaves locally
    // even when the server refused or the connection was lost.
    np2_blob_put64(&data, at, ctx->room.room_id);
    np2_leave_room_local(ctx);
  }
  np2_complete_request(req, result, &data);
  np2_blob_free(&data);
  // The change is announced only after success and while still in a room, since the room may have
  // been left while the request was pending. The old flags come from the record because the
  // context already holds the new ones.
  if (result == 0 && req->event == NP2_EV_SET_ROOM_DATA_INTERNAL && ctx != nullptr && ctx->room.in_room)
    np2_room_data_changed(ctx, req->flags_changed != 0, req->previous_flags, req->attrs_given != 0);
  std::free(req);
}

namespace {

// The common checks of a room request: the context, started and connected, the
// parameter present and its first `bytes` bytes inside the guest space.
i32 check(u32 context_id, u32 param, u32 bytes, np2_context** ctx) {
  // The context is tested first, so its error wins over a bad parameter. `bytes` must reach past
  // the last field the caller loads, because load32 and load16 check nothing themselves.
  if (const i32 r = np2_check_request_context(context_id, ctx); r != 0) return r;
  if (param == 0 || !net_guest_range_ok(param, bytes)) return NP2_INVALID_ARGUMENT;
  return 0;
}

// For requests that need no extra fields in the record. The record is made only here, after the
// payload is built, so a caller's earlier error returns have nothing to free.
i32 send_new(np2_context* ctx, u32 context_id, u16 event, u32 option, u32 id_out, u8 type,
             const std::vector<u8>& payload, qrrl_reply_fn fn) {
  return dispatch(np2_new_request(ctx, context_id, event, option, id_out), type, payload, fn);
}

}  // namespace

i32 np2_reply_error(const qrrl_frame* frame) {
  // Type 0 is the empty frame the relay client delivers when the connection is lost, so a request
  // cut off midway reports the same error as one never sent.
  if (frame->type == 0) return NP2_NOT_SENT;
  // A refusal needs 4 bytes for its code. A shorter one, like an unknown code or an unexpected
  // reply type, ends as a bad reply.
  if (frame->type == QRRL_REFUSED && frame->length >= 4) {
    switch (qrrl_be32(frame->payload)) {
      case 2: return NP2_REFUSED_2;
      case 3: return NP2_REFUSED_3;
      case 4: return NP2_REFUSED_4;
      default: return NP2_BAD_REPLY;
    }
  }
  return NP2_BAD_REPLY;
}

i32 sceNpMatching2SearchRoom(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 56, &ctx); r != 0) return r;
  const u32 filters = load32(param + 32), filter_count = load32(param + 36);
  const u32 ids = load32(param + 48), id_count = load32(param + 52);
  // The counts are cut to the record's capacity before they are multiplied, so the 32-bit products
  // in the checks below stay small and only entries really read have to be in range.
  const u32 nf = filter_count < NP2_SEARCH_FILTERS ? filter_count : NP2_SEARCH_FILTERS;
  const u32 ni = id_count < NP2_SEARCH_ATTR_IDS ? id_count : NP2_SEARCH_ATTR_IDS;
  if ((filters != 0 && nf != 0 && !net_guest_range_ok(filters, nf * FILTER_ENTRY_BYTES)) ||
      (ids != 0 && ni != 0 && !net_guest_range_ok(ids, ni * 2)))
    return NP2_INVALID_ARGUMENT;
  // Made after the last early return, so that no failed check leaves a record behind.
  np2_request* req = np2_new_request(ctx, context_id, NP2_EV_SEARCH_ROOM, option, id_out);
  // Match numbers start at 1, and a start index of 0 is taken as 1, which also becomes the value
  // reported back in the result header.
  req->start_index = load32(param + 16) != 0 ? load32(param + 16) : 1;
  req->max_count = load32(param + 20);
  req->flag_filter = load32(param + 24);
  req->flag_value = load32(param + 28);
  if (filters != 0)
    for (u32 i = 0; i < nf; i++) {
      const u32 e = filters + i * FILTER_ENTRY_BYTES;
      req->filters[req->filter_count++] = {*vm_ptr(e), load16(e + 4), load32(e + 8)};
    }
  if (ids != 0)
    for (u32 i = 0; i < ni; i++) req->attr_ids[req->attr_id_count++] = load16(ids + i * 2);
  std::vector<u8> payload;
  // Neither the filters nor the asked ids are sent: they stay in the record, and the reply
  // function applies them to whatever rooms the server lists.
  put_u32(payload, SEARCH_REQUEST_VALUE);
  return dispatch(req, NP2_REQ_SEARCH, payload, np2_search_room_reply);
}

i32 sceNpMatching2CreateJoinRoom(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  // 100 bytes reach the end of the last list read below, whose pointer is at 92 and count at 96.
  if (const i32 r = check(context_id, param, 100, &ctx); r != 0) return r;
  static np2_attr_list external, internal, own;  // game thread; too large for a small stack frame
  external = {};
  internal = {};
  own = {};
  // Three guest lists share one external list, and so one limit of 16 entries. They are merged in
  // this order, so a later list overrides an earlier one with the same id.
  if (!merge_ints_at(param, 32, &external) || !merge_bins_at(param, 40, &external) ||
      !merge_bins_at(param, 48, &external) || !merge_bins_at(param, 24, &internal) || !merge_bins_at(param, 92, &own))
    return NP2_INVALID_ARGUMENT;
  const u32 max_members = load32(param + 16);
  std::vector<u8> payload;
  // Cut to 255 to fit the one-byte field: a plain cast would turn 300 into 44.
  put_u8(payload, static_cast<u8>(max_members < 255 ? max_members : 255));
  put_guest(payload, param + 20, 4);
  put_block(payload, external);
  put_block(payload, internal);
  put_block(payload, own);
  return send_new(ctx, context_id, NP2_EV_CREATE_JOIN_ROOM, option, id_out, NP2_REQ_CREATE_JOIN, payload,
                  np2_join_room_reply);
}

i32 sceNpMatching2JoinRoom(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 24, &ctx); r != 0) return r;
  static np2_attr_list own;
  own = {};
  if (!merge_bins_at(param, 16, &own)) return NP2_INVALID_ARGUMENT;
  std::vector<u8> payload;
  // The first 8 parameter bytes go out unchanged as the room to join; the member's own attributes
  // follow.
  put_guest(payload, param, 8);
  put_block(payload, own);
  return send_new(ctx, context_id, NP2_EV_JOIN_ROOM, option, id_out, NP2_REQ_JOIN, payload, np2_join_room_reply);
}

i32 sceNpMatching2LeaveRoom(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 8, &ctx); r != 0) return r;
  std::vector<u8> payload;
  put_guest(payload, param, 8);
  return send_new(ctx, context_id, NP2_EV_LEAVE_ROOM, option, id_out, NP2_REQ_LEAVE, payload, np2_generic_reply);
}

i32 sceNpMatching2KickoutRoomMember(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 10, &ctx); r != 0) return r;
  std::vector<u8> payload;
  put_guest(payload, param, 10);
  return send_new(ctx, context_id, NP2_EV_KICKOUT_ROOM_MEMBER, option, id_out, NP2_REQ_KICK, payload,
                  np2_generic_reply);
}

i32 sceNpMatching2SetRoomDataExternal(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 32, &ctx); r != 0) return r;
  // The room id sent below comes from the context, so the call makes sense only inside a room.
  if (!ctx->room.in_room) return NP2_INVALID_ARGUMENT;
  static np2_attr_list merged;
  // Merging works on a copy, so a bad guest list part way through leaves the room's attributes
  // unchanged.
  merged = ctx->room.external;
  if (!merge_ints_at(param, 8, &merged) || !merge_bins_at(param, 16, &merged) || !merge_bins_at(param, 24, &merged))
    return NP2_INVALID_ARGUMENT;
  // The local list is updated without waiting for the server. The full merged list is sent, not
  // just the attributes given in this call.
  ctx->room.external = merged;
  std::vector<u8> payload;
  put_u64(payload, ctx->room.room_id);
  // This byte tells the server what follows: 0 for external attributes here, and in the internal
  // call 1 for attributes and 2 for flags.
  put_u8(payload, 0);
  put_block(payload, ctx->room.external);
  return send_new(ctx, context_id, NP2_EV_SET_ROOM_DATA_EXTERNAL, option, id_out, NP2_REQ_SET_DATA, payload,
                  np2_generic_reply);
}

i32 sceNpMatching2SetRoomDataInternal(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 24, &ctx); r != 0) return r;
  if (!ctx->room.in_room) return NP2_INVALID_ARGUMENT;
  static np2_attr_list merged;
  merged = ctx->room.internal;
  const u32 attr_count = load32(param + 20);
  if (!merge_bins_at(param, 16, &merged)) return NP2_INVALID_ARGUMENT;
  const u32 previous = ctx->room.flags;
  const u32 filter = load32(param + 8), value = load32(param + 12);
  if (filter != 0) {
    // Bits in the filter come from the new value, the others keep their old state. With previous
    // 1100, value 0011 and filter 0110 the result is 1010.
    ctx->room.flags = ((previous ^ value) & filter) ^ previous;
    std::vector<u8> flags;
    put_u64(flags, ctx->room.room_id);
    put_u8(flags, 2);
    put_u16(flags, 4);
    put_u32(flags, ctx->room.flags);
    // Flags travel in a request of their own without a reply function, so the game sees one
    // completion, that of the attribute request below. That one is sent even when only flags were
    // given.
    qrrl_request(NP2_REQ_SET_DATA, flags.data(), static_cast<u32>(flags.size()), nullptr, 0);
  }
  ctx->room.internal = merged;
  np2_request* req = np2_new_request(ctx, context_id, NP2_EV_SET_ROOM_DATA_INTERNAL, option, id_out);
  req->previous_flags = previous;
  // Writing bits with the values they already had does not count as a change, so a non-zero filter
  // alone is not enough.
  req->flags_changed = filter != 0 && ctx->room.flags != previous ? 1 : 0;
  req->attrs_given = attr_count != 0 ? 1 : 0;
  std::vector<u8> payload;
  put_u64(payload, ctx->room.room_id);
  put_u8(payload, 1);
  put_block(payload, ctx->room.internal);
  return dispatch(req, NP2_REQ_SET_DATA, payload, np2_generic_reply);
}

i32 sceNpMatching2SendRoomMessage(u32 context_id, u32 param, u32 option, u32 id_out) {
  np2_context* ctx = nullptr;
  if (const i32 r = check(context_id, param, 28, &ctx); r != 0) return r;
  const u32 message = load32(param + 20), length = load32(param + 24);
  // Checked before the message range and before anything is copied, so the length bounds both the
  // range check and the payload.
  if (length > NP2_MESSAGE_MAX) return NP2_INVALID_ARGUMENT;
  if (length > 0 && (message == 0 || !net_guest_range_ok(message, length))) return NP2_INVALID_ARGUMENT;
  u16 destinations[NP2_MESSAGE_DESTINATIONS];
  u32 count = 0;
  const u8 cast = *vm_ptr(param + 8);
  if (cast == CAST_LIST) {
    const u32 list = load32(param + 12), n = load32(param + 16);
    // An empty destination list succeeds at once: nothing is sent, no request record is made and
    // no completion event follows.
    if (list == 0 || n == 0) return 0;
    count = n < NP2_MESSAGE_DESTINATIONS ? n : NP2_MESSAGE_DESTINATIONS;
    if (!net_guest_range_ok(list, count * 2)) return NP2_INVALID_ARGUMENT;
    for (u32 i = 0; i < count; i++) destinations[i] = load16(list + i * 2);
  } else {
    // The field at 12 depends on the cast type: a member id stored in place for one destination, a
    // pointer for a list. Any other cast sends destination 0 in a single message.
    destinations[0] = cast == CAST_ONE ? load16(param + 12) : 0;
    count = 1;
  }
  for (u32 i = 0; i < count; i++) {
    std::vector<u8> payload;
    put_guest(payload, param, 8);
    put_u16(payload, destinations[i]);
    put_u16(payload, static_cast<u16>(length));
    if (length > 0) put_guest(payload, message, length);
    // Each destination gets its own message, but only the last carries a request record, so the
    // game gets one event per call. With three destinations, two go out without a reply function
    // and the third completes the call.
    if (i + 1 < count) {
      qrrl_request(NP2_REQ_MESSAGE, payload.data(), static_cast<u32>(payload.size()), nullptr, 0);
      continue;
    }
    return send_new(ctx, context_id, NP2_EV_SEND_ROOM_MESSAGE, option, id_out, NP2_REQ_MESSAGE, payload,
                    np2_generic_reply);
  }
  return 0;
}
