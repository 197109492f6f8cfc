// The records inside the relay's room payloads: attribute blocks, member records, the
// joined-room reply and search records. The readers parse server input: every read
// stays inside the bytes given.
#include <algorithm>
#include <cstring>

#include "net/qrrl_wire.h"

namespace {

// Converts between the big-endian records of room payloads and the client's structs. The readers
// compare each record's head and the attribute length stated in it with the bytes left before
// going on; the writers share qrrl_write_attrs and pass its 0 up when the output does not fit.
// Member and search readers report the size they consumed, which lets a caller step to the next
// record. Id fields have QRRL_ID_MAX bytes and no terminator when full, so read_id stops at the
// first zero or the field's end and adds its own.
void read_id(const u8* field, char out[QRRL_ID_MAX + 1]) {
  u32 n = 0;
  while (n < QRRL_ID_MAX && field[n] != 0) n++;
  std::memcpy(out, field, n);
  out[n] = '\0';
}

// The field is zeroed first so that a short id is padded. An id of full length leaves no zero
// byte, and a longer one is cut.
void write_id(u8* field, const char* id) {
  std::memset(field, 0, QRRL_ID_MAX);
  std::memcpy(field, id, std::min<std::size_t>(std::strlen(id), QRRL_ID_MAX));
}

// The size of one attribute on the wire.
u32 attr_bytes(const qrrl_attr& a) { return a.kind == 0 ? 7u : 5u + std::min<u32>(a.length, QRRL_ATTR_DATA_MAX); }

}  // namespace

u32 qrrl_read_attrs(const u8* block, u32 length, qrrl_attr_list* out) {
  out->count = 0;
  u32 at = 0;
  // Each step is checked before it is taken, so at never passes length and the unsigned difference
  // cannot wrap. Three bytes cover the id and kind, which both forms have.
  while (out->count < QRRL_ATTRS_MAX && length - at >= 3) {
    qrrl_attr& a = out->attrs[out->count];
    a = {};
    a.id = qrrl_be16(block + at);
    a.kind = block[at + 2];
    if (a.kind == 0) {
      if (length - at < 7) break;
      a.value = qrrl_be32(block + at + 3);
      at += 7;
    } else {
      if (length - at < 5) break;
      a.length = qrrl_be16(block + at + 3);
      // Ends the whole read, not just this attribute. With 10 bytes left and a stated length of 6,
      // 10 - 5 = 5 is less than 6, so the data would run past the block.
      if (a.length > QRRL_ATTR_DATA_MAX || length - at - 5 < a.length) break;
      std::memcpy(a.data, block + at + 5, a.length);
      at += 5u + a.length;
    }
    // Counted only when complete: a break above leaves a partly filled slot that the count does
    // not include.
    out->count++;
  }
  return out->count;
}

u32 qrrl_write_attrs(const qrrl_attr_list* list, u8* out, u32 capacity) {
  u32 size = 2;
  const u32 count = std::min(list->count, QRRL_ATTRS_MAX);
  for (u32 i = 0; i < count; i++) size += attr_bytes(list->attrs[i]);
  // The full size is known before the first byte is written, so a failure leaves out untouched.
  // The length field does not count itself: an integer and a 10-byte binary attribute give 2 + 7 +
  // 15 = 24 bytes and a stated length of 22.
  if (size > capacity || size - 2 > 0xFFFF) return 0;
  qrrl_put16(out, static_cast<u16>(size - 2));
  u32 at = 2;
  for (u32 i = 0; i < count; i++) {
    const qrrl_attr& a = list->attrs[i];
    qrrl_put16(out + at, a.id);
    out[at + 2] = a.kind;
    if (a.kind == 0) {
      qrrl_put32(out + at + 3, a.value);
    } else {
      const u16 n = static_cast<u16>(std::min<u32>(a.length, QRRL_ATTR_DATA_MAX));
      qrrl_put16(out + at + 3, n);
      std::memcpy(out + at + 5, a.data, n);
    }
    at += attr_bytes(a);
  }
  return size;
}

bool qrrl_read_member(const u8* data, u32 available, qrrl_member* out, u32* used) {
  if (available < QRRL_MEMBER_HEAD) return false;
  const u32 attrs = qrrl_be16(data + 29);
  // The head test above keeps this subtraction from wrapping. The order of the two tests matters.
  if (available - QRRL_MEMBER_HEAD < attrs) return false;
  out->member_id = qrrl_be16(data);
  out->user_id = qrrl_be32(data + 2);
  read_id(data + 6, out->online_id);
  std::memcpy(out->ipv4, data + 22, 4);
  out->port = qrrl_be16(data + 26);
  qrrl_read_attrs(data + QRRL_MEMBER_HEAD, attrs, &out->attrs);
  *used = QRRL_MEMBER_HEAD + attrs;
  return true;
}

u32 qrrl_write_member(const qrrl_member* m, u8* out, u32 capacity) {
  if (capacity < QRRL_MEMBER_HEAD) return 0;
  // Starts at 29, not at QRRL_MEMBER_HEAD (31), because the head includes the two length bytes
  // that qrrl_write_attrs writes itself. An empty list still returns 2, so 0 can only mean that it
  // did not fit.
  const u32 attrs = qrrl_write_attrs(&m->attrs, out + 29, capacity - 29);
  if (attrs == 0) return 0;
  qrrl_put16(out, m->member_id);
  qrrl_put32(out + 2, m->user_id);
  write_id(out + 6, m->online_id);
  std::memcpy(out + 22, m->ipv4, 4);
  qrrl_put16(out + 26, m->port);
  // qrrl_read_member skips this byte.
  out[28] = 0;
  return 29 + attrs;
}

bool qrrl_read_joined_room(const u8* data, u32 length, qrrl_joined_room* out) {
  if (length < QRRL_JOINED_HEAD) return false;
  out->room_id = qrrl_be64(data);
  out->own_member_id = qrrl_be16(data + 8);
  out->owner_member_id = qrrl_be16(data + 10);
  out->max_members = data[12];
  out->flags = qrrl_be32(data + 13);
  const u32 external = qrrl_be16(data + 17);
  if (length - QRRL_JOINED_HEAD < external) return false;
  qrrl_read_attrs(data + QRRL_JOINED_HEAD, external, &out->external);
  // From here offsets depend on the data. With 7 bytes of external attributes, the internal length
  // is at 26 and its attributes start at 28.
  u32 at = QRRL_JOINED_HEAD + external;
  if (length - at < 2) return false;
  const u32 internal = qrrl_be16(data + at);
  at += 2;
  if (length - at < internal) return false;
  qrrl_read_attrs(data + at, internal, &out->internal);
  at += internal;
  if (length - at < 1) return false;
  // Keeps the stated number even when it exceeds QRRL_ROOM_MEMBERS_READ; records past that limit
  // are neither read nor checked.
  out->member_count = data[at++];
  out->members_read = 0;
  const u32 reading = std::min(out->member_count, QRRL_ROOM_MEMBERS_READ);
  for (u32 i = 0; i < reading; i++) {
    u32 used = 0;
    if (!qrrl_read_member(data + at, length - at, &out->members[i], &used)) return false;
    at += used;
    // Raised after each whole record, so if a later one is cut and the call returns false, this
    // many entries are still complete.
    out->members_read++;
  }
  return true;
}

u32 qrrl_write_joined_room(const qrrl_joined_room* r, u8* out, u32 capacity) {
  if (capacity < QRRL_JOINED_HEAD) return 0;
  qrrl_put64(out, r->room_id);
  qrrl_put16(out + 8, r->own_member_id);
  qrrl_put16(out + 10, r->owner_member_id);
  out[12] = r->max_members;
  qrrl_put32(out + 13, r->flags);
  u32 at = 17;
  // External before internal, the order the reader expects. Writing starts at 17 because the last
  // two bytes of the 19-byte head are the external block's length.
  for (const qrrl_attr_list* list : {&r->external, &r->internal}) {
    const u32 n = qrrl_write_attrs(list, out + at, capacity - at);
    if (n == 0) return 0;
    at += n;
  }
  if (capacity - at < 1) return 0;
  const u32 members = std::min(r->member_count, QRRL_ROOM_MEMBERS_READ);
  // The capped number is written, so the count matches the records that follow.
  out[at++] = static_cast<u8>(members);
  for (u32 i = 0; i < members; i++) {
    const u32 n = qrrl_write_member(&r->members[i], out + at, capacity - at);
    if (n == 0) return 0;
    at += n;
  }
  return at;
}

bool qrrl_read_search_record(const u8* data, u32 available, qrrl_search_record* out, u32* used) {
  if (available < QRRL_SEARCH_HEAD) return false;
  const u32 attrs = qrrl_be16(data + 30);
  if (available - QRRL_SEARCH_HEAD < attrs) return false;
  out->room_id = qrrl_be64(data);
  read_id(data + 8, out->owner_online_id);
  out->current_members = data[24];
  out->max_members = data[25];
  out->flags = qrrl_be32(data + 26);
  qrrl_read_attrs(data + QRRL_SEARCH_HEAD, attrs, &out->attrs);
  *used = QRRL_SEARCH_HEAD + attrs;
  return true;
}

u32 qrrl_write_search_record(const qrrl_search_record* r, u8* out, u32 capacity) {
  if (capacity < QRRL_SEARCH_HEAD) return 0;
  // As with members, the 32-byte head includes the block's two length bytes, hence 30.
  const u32 attrs = qrrl_write_attrs(&r->attrs, out + 30, capacity - 30);
  if (attrs == 0) return 0;
  qrrl_put64(out, r->room_id);
  write_id(out + 8, r->owner_online_id);
  out[24] = r->current_members;
  out[25] = r->max_members;
  qrrl_put32(out + 26, r->flags);
  return 30 + attrs;
}
