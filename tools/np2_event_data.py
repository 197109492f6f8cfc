#!/usr/bin/env python3
"""Decodes the matching library's event data as the game reads it: the buffer that
GetEventData filled, at the guest address it was given, read with struct (big-endian)
and followed through its guest pointers. Written from the record layouts alone.

  np2_event_data.py KIND FILE...   KIND: join, search, member, message, room_data, owner

Each FILE holds the buffer's guest address (u32, big-endian) and then the buffer's
bytes. Prints one "path value" line per field it reads; a pointer that leaves the
buffer, or a record that runs past it, ends the program with status 1.
"""
import struct
import sys


class Buffer:
    def __init__(self, base, data):
        self.base, self.data = base, data

    def at(self, address, size):
        off = address - self.base
        if address == 0 or off < 0 or off + size > len(self.data):
            raise ValueError("0x%08X (+%d) lies outside the buffer at 0x%08X (%d bytes)" %
                             (address, size, self.base, len(self.data)))
        return off

    def u8(self, address):
        return self.data[self.at(address, 1)]

    def u16(self, address):
        return struct.unpack_from(">H", self.data, self.at(address, 2))[0]

    def u32(self, address):
        return struct.unpack_from(">I", self.data, self.at(address, 4))[0]

    def u64(self, address):
        return struct.unpack_from(">Q", self.data, self.at(address, 8))[0]

    def text(self, address, size):
        off = self.at(address, size)
        return self.data[off:off + size].split(b"\0", 1)[0].decode("ascii", "replace")

    def bytes(self, address, size):
        off = self.at(address, max(size, 1))
        return self.data[off:off + size]


def out(path, value):
    print("%s %s" % (path, value))


def user_info(b, path, at):
    out(path + ".online_id", b.text(at, 36) or '""')
    out(path + ".online_name", b.text(b.u32(at + 36), 48) or '""')
    b.bytes(b.u32(at + 40), 128)  # the avatar area must be there
    out(path + ".avatar", "present")


def int_attrs(b, path, pointer, count):
    for i in range(count):
        e = pointer + 8 * i
        out("%s[%d]" % (path, i), "0x%04X=%u" % (b.u16(e), b.u32(e + 4)))


def bin_attrs(b, path, pointer, count):
    for i in range(count):
        e = pointer + 12 * i
        length = b.u32(e + 8)
        data = b.bytes(b.u32(e + 4), length)
        out("%s[%d]" % (path, i), "0x%04X=%s" % (b.u16(e), data.decode("ascii", "replace")))


def member_data(b, path, at):
    user_info(b, path + ".user", at + 4)
    out(path + ".join_time_us", b.u64(at + 48))
    out(path + ".member_id", b.u16(at + 56))
    out(path + ".flags", "0x%08X" % b.u32(at + 60))
    out(path + ".byte72", b.u8(at + 72))
    count = b.u32(at + 80)
    if count:
        bin_attrs(b, path + ".attrs", b.u32(at + 76), count)
    out(path + ".attr_count", count)


def room_data(b, path, at):
    out(path + ".server_id", b.u16(at))
    out(path + ".world_id", b.u32(at + 4))
    out(path + ".room_id", b.u64(at + 16))
    out(path + ".max_members", b.u32(at + 32))
    count = b.u32(at + 40)
    out(path + ".member_count", count)
    member, i, seen = b.u32(at + 36), 0, {}
    while member != 0 and i < 64:
        member_data(b, "%s.members[%d]" % (path, i), member)
        seen[member] = i
        member, i = b.u32(member), i + 1
    if i != count:
        raise ValueError("%s: %d members chained, %d counted" % (path, i, count))
    for name, word in (("own", 44), ("owner", 48)):
        p = b.u32(at + word)
        out("%s.%s" % (path, name), "members[%d]" % seen[p] if p in seen else ("none" if p == 0 else "elsewhere"))
    out(path + ".flags", "0x%08X" % b.u32(at + 60))
    n = b.u32(at + 68)
    if n:
        bin_attrs(b, path + ".internal", b.u32(at + 64), n)
    out(path + ".internal_count", n)


def search(b):
    start = b.base
    out("search.start_index", b.u32(start))
    out("search.matching", b.u32(start + 4))
    out("search.listed", b.u32(start + 8))
    room, i = b.u32(start + 12), 0
    while room != 0 and i < 64:
        p = "search.rooms[%d]" % i
        out(p + ".server_id", b.u16(room + 4))
        out(p + ".world_id", b.u32(room + 8))
        out(p + ".public_slots", b.u16(room + 12))
        out(p + ".room_id", b.u64(room + 24))
        out(p + ".open_slots", b.u16(room + 32))
        out(p + ".max_members", b.u16(room + 34))
        out(p + ".current_members", b.u16(room + 38))
        user_info(b, p + ".owner", b.u32(room + 48))
        out(p + ".flags", "0x%08X" % b.u32(room + 60))
        for name, word, decode in (("ints", 64, int_attrs), ("bin54", 72, bin_attrs), ("bins", 80, bin_attrs)):
            n = b.u32(room + word + 4)
            if n:
                decode(b, "%s.%s" % (p, name), b.u32(room + word), n)
            out("%s.%s_count" % (p, name), n)
        room, i = b.u32(room), i + 1
    out("search.rooms_chained", i)


def main():
    kind, files = sys.argv[1], sys.argv[2:]
    for name in files:
        with open(name, "rb") as f:
            raw = f.read()
        b = Buffer(struct.unpack(">I", raw[:4])[0], raw[4:])
        try:
            if kind == "join":
                room_data(b, "join.room", b.u32(b.base))
            elif kind == "search":
                search(b)
            elif kind == "member":
                member_data(b, "member.data", b.u32(b.base))
                out("member.cause", b.u8(b.base + 4))
            elif kind == "owner":
                out("owner.previous", b.u16(b.base))
                out("owner.new", b.u16(b.base + 2))
                out("owner.cause", b.u8(b.base + 4))
            elif kind == "message":
                out("message.cast", b.u8(b.base + 1))
                out("message.destination", b.u16(b.u32(b.base + 4)))
                user_info(b, "message.sender", b.u32(b.base + 8))
                length = b.u32(b.base + 16)
                out("message.text", b.bytes(b.u32(b.base + 12), length).decode("ascii", "replace"))
            elif kind == "room_data":
                room_data(b, "update.room", b.u32(b.base))
                for name, word in (("new_flags", 4), ("previous_flags", 8)):
                    p = b.u32(b.base + word)
                    out("update." + name, "none" if p == 0 else "0x%08X" % b.u32(p))
                n = b.u32(b.base + 32)
                array = b.u32(b.base + 28) if n else 0
                for i in range(n):
                    e = b.u32(array + 4 * i)
                    length = b.u32(e + 8)
                    out("update.attrs[%d]" % i, "0x%04X=%s" % (b.u16(e), b.bytes(b.u32(e + 4), length).decode()))
                out("update.attr_count", n)
            else:
                raise ValueError("unknown kind " + kind)
        except (ValueError, struct.error, KeyError) as e:
            print("np2_event_data: %s: %s" % (name, e), file=sys.stderr)
            sys.exit(1)


if __name__ == "__main__":
    main()
