// The guest records the matching library writes into event data (big-endian), with a
// fix-up for every guest pointer: user info, attribute records, member data and room
// data. Pointers are written as offsets from the data's start until GetEventData
// rebases them onto the game's buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/np2_internal.h"

namespace {

// Builds event data in one growing host buffer, in which records name each other by offset because
// growing may move the bytes. Space is first reserved zeroed with np2_blob_grow, then filled by
// the put functions, which check no bounds. Room data appends its members, and each member its
// user info and attributes, so nested records land behind their parent. np2_fixup_add notes where
// each pointer lies for the later rebase.
constexpr u32 ID_AREA = 36;           // the user info's online id area
constexpr u32 ONLINE_NAME_BYTES = 48;
constexpr u32 AVATAR_BYTES = 128;
constexpr u32 INT_ATTR_BYTES = 8, BIN_ATTR_BYTES = 12;

[[noreturn]] void out_of_memory() {
  std::fprintf(stderr, "[sceNpMatching2] out of host memory for event data\n");
  std::abort();
}

bool wanted(const np2_attr& a, u32 kind) { return kind == 0 ? a.kind == 0 : a.kind != 0; }

// Adds no NUL: the terminator is the zeroed space behind the text, so the area must be larger than
// `room`.
void put_text(np2_event_blob* b, u32 at, const char* text, u32 room) {
  const std::size_t n = std::strlen(text);
  std::memcpy(b->data + at, text, n < room ? n : room);
}

}  // namespace

u32 np2_blob_grow(np2_event_blob* b, u32 size, u32 alignment) {
  // Rounds up to the alignment: with 13 bytes used and alignment 8, the record starts at 16.
  const u32 at = (b->used + alignment - 1) / alignment * alignment;
  const u32 end = at + size;
  if (end > b->capacity) {
    // Doubles until the end fits: from 1024, an end of 3000 gives 4096.
    u32 capacity = b->capacity == 0 ? NP2_BLOB_FIRST : b->capacity;
    while (capacity < end) capacity *= 2;
    auto* data = static_cast<u8*>(std::realloc(b->data, capacity));
    if (data == nullptr) out_of_memory();
    b->data = data;
    b->capacity = capacity;
  }
  // Clears from the old end rather than from `at`, so alignment padding is zero too. Callers rely
  // on this for the fields they leave unwritten.
  std::memset(b->data + b->used, 0, end - b->used);
  b->used = end;
  return at;
}

void np2_fixup_add(np2_event_blob* b, u32 pointer_offset, u32 target_offset) {
  if (b->fixup_count == b->fixup_capacity) {
    const u32 capacity = b->fixup_capacity == 0 ? NP2_FIXUPS_FIRST : b->fixup_capacity * 2;
    auto* list = static_cast<u32*>(std::realloc(b->fixups, capacity * sizeof(u32)));
    if (list == nullptr) out_of_memory();
    b->fixups = list;
    b->fixup_capacity = capacity;
  }
  // The list keeps where the pointer lies, the word itself its target: pointer 40 and target 88
  // append 40 and store 88 at offset 40. A pointer meant to stay null must not be added, or the
  // rebase would turn it into the buffer's start.
  b->fixups[b->fixup_count++] = pointer_offset;
  np2_blob_put32(b, pointer_offset, target_offset);
}

void np2_blob_put16(np2_event_blob* b, u32 offset, u16 v) { qrrl_put16(b->data + offset, v); }
void np2_blob_put32(np2_event_blob* b, u32 offset, u32 v) { qrrl_put32(b->data + offset, v); }
void np2_blob_put64(np2_event_blob* b, u32 offset, u64 v) { qrrl_put64(b->data + offset, v); }

void np2_blob_free(np2_event_blob* b) {
  std::free(b->data);
  std::free(b->fixups);
  *b = {};
}

void np2_blob_put_online_id(np2_event_blob* b, u32 user_info_offset, const char* online_id) {
  put_text(b, user_info_offset, online_id, QRRL_ID_MAX);
  const u32 name = np2_blob_grow(b, ONLINE_NAME_BYTES, 4);
  put_text(b, name, online_id, QRRL_ID_MAX);
  // The avatar text stays empty, yet its pointer is set and leads to zeroed bytes.
  const u32 avatar = np2_blob_grow(b, AVATAR_BYTES, 4);
  np2_fixup_add(b, user_info_offset + ID_AREA, name);
  np2_fixup_add(b, user_info_offset + ID_AREA + 4, avatar);
}

u32 np2_blob_attr_list(np2_event_blob* b, const np2_attr_list* list, u32 kind, u32* count) {
  u32 n = 0;
  // Counts first, so that the records can be reserved as one unbroken array before any binary data
  // is appended. Two binary records at 100 and 112 put their data from 124 on.
  for (u32 i = 0; i < list->count; i++) n += wanted(list->attrs[i], kind) ? 1 : 0;
  *count = n;
  if (n == 0) return 0;
  const u32 record = kind == 0 ? INT_ATTR_BYTES : BIN_ATTR_BYTES;
  const u32 first = np2_blob_grow(b, n * record, 4);
  u32 at = first;
  for (u32 i = 0; i < list->count; i++) {
    const np2_attr& a = list->attrs[i];
    if (!wanted(a, kind)) continue;
    np2_blob_put16(b, at, a.id);
    if (kind == 0) {
      np2_blob_put32(b, at + 4, a.value);
    } else {
      const u32 length = a.length < QRRL_ATTR_DATA_MAX ? a.length : QRRL_ATTR_DATA_MAX;
      // An empty attribute still reserves a byte, so its pointer has a target of its own inside
      // the data.
      const u32 data = np2_blob_grow(b, length > 0 ? length : 1, 4);
      std::memcpy(b->data + data, a.data, length);
      np2_fixup_add(b, at + 4, data);
      np2_blob_put32(b, at + 8, length);
    }
    at += record;
  }
  return first;
}

u32 np2_blob_member_data(np2_event_blob* b, const np2_room* room, const np2_member* m) {
  const u32 at = np2_blob_grow(b, NP2_MEMBER_DATA_BYTES, 8);
  // The user info starts at 4, which puts its two pointers at 40 and 44, just before the join time
  // at 48.
  np2_blob_put_online_id(b, at + 4, m->online_id);
  np2_blob_put64(b, at + 48, m->join_time_us);
  np2_blob_put16(b, at + 56, m->member_id);
  np2_blob_put32(b, at + 60, m->member_id == room->owner_member_id ? NP2_OWNER_FLAG : 0);
  b->data[at + 72] = 2;
  u32 count = 0;
  const u32 attrs = np2_blob_attr_list(b, &m->attrs, 1, &count);
  // Without attributes the pointer word keeps its zero and gets no fix-up.
  if (count > 0) np2_fixup_add(b, at + 76, attrs);
  np2_blob_put32(b, at + 80, count);
  return at;
}

u32 np2_blob_room_data(np2_event_blob* b, const np2_room* room) {
  const u32 at = np2_blob_grow(b, NP2_ROOM_DATA_BYTES, 8);
  np2_blob_put16(b, at, 1);
  np2_blob_put32(b, at + 4, 1);
  np2_blob_put64(b, at + 16, room->room_id);
  np2_blob_put32(b, at + 32, room->max_members);
  u32 previous = 0;
  for (u32 i = 0; i < room->member_count; i++) {
    const np2_member& m = room->members[i];
    const u32 member = np2_blob_member_data(b, room, &m);
    // Chains the members: the room's word at 36 leads to the first, and offset 0 of each member to
    // the next. The last link stays zero, which ends the list.
    np2_fixup_add(b, i == 0 ? at + 36 : previous, member);
    // The own and owner pointers share the chained records instead of copying them; without a
    // match they stay zero.
    if (m.member_id == room->own_member_id) np2_fixup_add(b, at + 44, member);
    if (m.member_id == room->owner_member_id) np2_fixup_add(b, at + 48, member);
    previous = member;
  }
  np2_blob_put32(b, at + 40, room->member_count);
  np2_blob_put32(b, at + 60, room->flags);
  u32 count = 0;
  const u32 attrs = np2_blob_attr_list(b, &room->internal, 1, &count);
  if (count > 0) np2_fixup_add(b, at + 64, attrs);
  np2_blob_put32(b, at + 68, count);
  return at;
}
