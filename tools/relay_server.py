#!/usr/bin/env python3
"""A test relay server for the runtime's relay client, on 127.0.0.1 only (TCP and UDP on
one port), written from the protocol description alone.

  relay_server.py --ready FILE [--port P] [--seconds S] [--log FILE] [--scores FILE]
                  [--relay-allowed] [--advertise-dead] [--advertise-dead-port]
                  [--route-streams]
  relay_server.py --write-seeds DIR   (the client fuzz target's seeds, then ends)
  relay_server.py --write-matching-seeds DIR   (the matching library's fuzz target's seeds)

Writes "port P" to the ready file once it listens, logs every frame and datagram it
receives (one line each, payload in hex, login cookies included: the log is the tests'
view of the client's bytes) and ends by itself after --seconds.

The login's online id chooses how a connection is treated, so one server serves every
case of a test run:
  refuse-N      the login is refused with code N (0x8F)
  silent        the login is never answered
  short8/12     the login reply has only 8 or 12 bytes
  flood-N       after the login, N pushes of type 0xA0 in one burst
  closer        the connection is closed right after the login reply
  split         every reply goes out in two pieces, 50 ms apart
  slow-MS       every reply is held MS milliseconds
  drop-T        requests of type T (decimal) are never answered
  push-HEX      after the login, the frame HEX (type, length and payload) is sent as is
Anything else is accepted.

Score requests (32 record, 33 range, 34 players) are answered from a table per board,
seeded from --scores (lines "board rank-order-score online-id date comment...").
Rooms (16 create, 17 search, 18 join, 19 leave, 20 set data, 21 message, 22 kick) keep a
small model with pushes to the other members. --advertise-dead gives members out at
loopback addresses where nothing listens (127.0.0.200 and up), so that the direct path
fails on this machine alone; --advertise-dead-port gives them out with a port nobody
has bound as well (this machine delivers all of 127/8 to sockets bound to any
address); --route-streams pushes 0xA7 (streams go through the relay) to every member
about every other one when a room is joined. Hellos (UDP type 1) are answered with a
reflection; relayed data (type 3) goes to the destination user's reflected address.
Stream connections (48 open, 49 accept) are paired through push 0xA6 and spliced after
0x96; the log gets each direction's byte count and SHA-256 when it ends.
"""
import argparse
import asyncio
import hashlib
import os
import random
import socket
import struct
import sys
import time


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None

    def line(self, text):
        if self.f:
            self.f.write(text + "\n")


def frame(ftype, payload, seq=None):
    """A server frame: pushes (0xA0-0xAF) carry no sequence number."""
    if seq is None:
        return struct.pack(">BH", ftype, len(payload)) + payload
    return struct.pack(">BHI", ftype, len(payload) + 4, seq) + payload


def pad(text, width):
    raw = text.encode()[:width]
    return raw + b"\0" * (width - len(raw))


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def attrs_block(raw_block):
    return struct.pack(">H", len(raw_block)) + raw_block


class Member:
    def __init__(self, client, member_id, attrs):
        self.client = client
        self.member_id = member_id
        self.attrs = attrs

    def record(self, advertise_dead, dead_port=0):
        c = self.client
        ip = c.udp_addr[0] if c.udp_addr else c.peer[0]
        port = c.udp_addr[1] if c.udp_addr else c.p2p_port
        if advertise_dead:
            ip = "127.0.0.%d" % (200 + (c.user_id % 50))
            port = dead_port or port
        return (struct.pack(">HI", self.member_id, c.user_id) + pad(c.online_id, 16) + bytes(map(int, ip.split(".")))
                + struct.pack(">HB", port, 0) + attrs_block(self.attrs))


class Room:
    def __init__(self, room_id, max_members, flags, external, internal):
        self.room_id = room_id
        self.max_members = max_members
        self.flags = flags
        self.external = external
        self.internal = internal
        self.members = []
        self.next_member = 1
        self.owner = 0

    def add(self, client, attrs):
        m = Member(client, self.next_member, attrs)
        self.next_member += 1
        if not self.members:
            self.owner = m.member_id
        self.members.append(m)
        return m

    def joined(self, member, advertise_dead, dead_port=0):
        out = struct.pack(">QHHBI", self.room_id, member.member_id, self.owner, self.max_members, self.flags)
        out += attrs_block(self.external) + attrs_block(self.internal) + bytes([len(self.members)])
        for m in self.members:
            out += m.record(advertise_dead, dead_port)
        return out


class Server:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.next_user = 1001
        self.clients = {}        # user id -> client
        self.boards = {}         # board -> list of [score, online id, comment, date]
        self.rooms = {}
        self.next_room = 0x100000001
        self.streams = {}        # token -> (writer, reader) of the opening side
        self.next_token = 1
        self.udp = None
        self.dead_port = 0       # with --advertise-dead-port: the port given out with dead addresses
        if args.scores:
            with open(args.scores) as f:
                for row in f:
                    parts = row.split(None, 4)
                    if len(parts) < 4:
                        continue
                    comment = parts[4].rstrip("\n") if len(parts) > 4 else ""
                    self.boards.setdefault(int(parts[0]), []).append([int(parts[1]), parts[2], comment, int(parts[3])])

    # ---- scores -------------------------------------------------------------------------------
    def ranked(self, board):
        rows = sorted(self.boards.get(board, []), key=lambda r: -r[0])
        return [(i + 1, r) for i, r in enumerate(rows)]

    @staticmethod
    def entry(rank, row):
        comment = row[2].encode()
        return struct.pack(">I", rank) + pad(row[1], 16) + struct.pack(">qH", row[0], len(comment)) + comment + \
            struct.pack(">Q", row[3])

    def score_reply(self, client, ftype, p):
        if ftype == 32 and len(p) >= 15:
            board, _, score, n = struct.unpack(">IBqH", p[:15])
            comment = p[15:15 + n].decode(errors="replace")
            rows = self.boards.setdefault(board, [])
            rows[:] = [r for r in rows if r[1] != client.online_id]
            rows.append([score, client.online_id, comment, int(time.time())])
            rank = next(rk for rk, r in self.ranked(board) if r[1] == client.online_id)
            return 0xB0, struct.pack(">I", rank)
        if ftype == 33 and len(p) >= 10:
            board, first, _, count = struct.unpack(">IIBB", p[:10])
            ranked = self.ranked(board)
            page = [e for e in ranked if e[0] >= first][:count]
            return 0xB1, struct.pack(">IH", len(ranked), len(page)) + b"".join(self.entry(rk, r) for rk, r in page)
        if ftype == 34 and len(p) >= 6:
            board, _, count = struct.unpack(">IBB", p[:6])
            ranked = self.ranked(board)
            out = b""
            for i in range(count):
                want = cstr(p[6 + 16 * i:22 + 16 * i])
                found = next(((rk, r) for rk, r in ranked if r[1] == want), None)
                out += self.entry(*found) if found else self.entry(0, [0, want, "", 0])
            return 0xB1, struct.pack(">IH", len(ranked), count) + out
        return 0x8F, struct.pack(">I", 1)

    # ---- rooms --------------------------------------------------------------------------------
    def push_room(self, room, ftype, payload, skip=None):
        for m in room.members:
            if m.client is not skip:
                m.client.send(frame(ftype, payload))

    def room_reply(self, client, ftype, p):
        dead = self.args.advertise_dead
        if ftype == 16 and len(p) >= 5:
            max_members, flags = struct.unpack(">BI", p[:5])
            blocks, at = [], 5
            for _ in range(3):
                n = struct.unpack(">H", p[at:at + 2])[0]
                blocks.append(p[at + 2:at + 2 + n])
                at += 2 + n
            room = Room(self.next_room, max_members, flags, blocks[0], blocks[1])
            self.next_room += 1
            self.rooms[room.room_id] = room
            m = room.add(client, blocks[2])
            client.rooms[room.room_id] = m
            return 0x90, room.joined(m, dead, self.dead_port), lambda: self.push_routes(room)
        if ftype == 17:
            out = b""
            for room in self.rooms.values():
                owner = next((m for m in room.members if m.member_id == room.owner), None)
                full = 0x20000000 if len(room.members) >= room.max_members else 0
                out += struct.pack(">Q", room.room_id) + pad(owner.client.online_id if owner else "", 16) + \
                    struct.pack(">BBI", len(room.members), room.max_members, room.flags | full) + \
                    attrs_block(room.external)
            return 0x91, struct.pack(">HH", 0, len(self.rooms)) + out
        if ftype == 18 and len(p) >= 10:
            room_id, n = struct.unpack(">QH", p[:10])
            room = self.rooms.get(room_id)
            if room is None:
                return 0x8F, struct.pack(">I", 2)
            if len(room.members) >= room.max_members:
                return 0x8F, struct.pack(">I", 3)
            m = room.add(client, p[10:10 + n])
            client.rooms[room_id] = m
            self.push_room(room, 0xA1, struct.pack(">Q", room_id) + m.record(dead, self.dead_port), skip=client)
            return 0x90, room.joined(m, dead, self.dead_port), lambda: self.push_routes(room)
        if ftype == 19 and len(p) >= 8:
            room_id = struct.unpack(">Q", p[:8])[0]
            self.leave(client, room_id)
            return 0x93, b""
        if ftype == 20 and len(p) >= 11:
            room_id, kind, n = struct.unpack(">QBH", p[:11])
            room = self.rooms.get(room_id)
            if room is None:
                return 0x8F, struct.pack(">I", 2)
            data = p[11:11 + n]
            if kind == 0:
                room.external = data
            elif kind == 1:
                room.internal = data
            elif kind == 2 and len(data) >= 4:
                room.flags = struct.unpack(">I", data[:4])[0]
            self.push_room(room, 0xA3, p[:11 + n], skip=client)
            return 0x93, b""
        if ftype == 21 and len(p) >= 12:
            room_id, dest, n = struct.unpack(">QHH", p[:12])
            room = self.rooms.get(room_id)
            me = client.rooms.get(room_id)
            if room is None or me is None:
                return 0x8F, struct.pack(">I", 2)
            push = struct.pack(">QHHH", room_id, me.member_id, dest, n) + p[12:12 + n]
            for m in room.members:
                if m.client is not client and (dest == 0 or m.member_id == dest):
                    m.client.send(frame(0xA4, push))
            return 0x93, b""
        if ftype == 22 and len(p) >= 10:
            room_id, member = struct.unpack(">QH", p[:10])
            room = self.rooms.get(room_id)
            target = next((m for m in room.members if m.member_id == member), None) if room else None
            if target is None:
                return 0x8F, struct.pack(">I", 4)
            self.leave(target.client, room_id)
            return 0x93, b""
        return None

    def push_routes(self, room):
        """With --route-streams, tells every member that streams to each other member go
        through the relay (push 0xA7: the room id in the 8 bytes the client skips)."""
        if not self.args.route_streams:
            return
        for m in room.members:
            for other in room.members:
                if other is not m:
                    m.client.send(frame(0xA7, struct.pack(">QIB", room.room_id, other.client.user_id, 1)))

    def leave(self, client, room_id):
        room = self.rooms.get(room_id)
        m = client.rooms.pop(room_id, None)
        if room is None or m is None:
            return
        room.members.remove(m)
        if not room.members:
            del self.rooms[room_id]
            return
        if room.owner == m.member_id:
            room.owner = room.members[0].member_id
        self.push_room(room, 0xA2, struct.pack(">QHH", room_id, m.member_id, room.owner))

    # ---- streams ------------------------------------------------------------------------------
    async def stream(self, reader, writer, ftype, p):
        if ftype == 48 and len(p) >= 14:
            user, cookie, dest, port = struct.unpack(">IIIH", p[:14])
            target = self.clients.get(dest)
            source = self.clients.get(user)
            if target is None or source is None or source.cookie != cookie:
                writer.close()
                return
            token = self.next_token
            self.next_token += 1
            waiter = asyncio.get_running_loop().create_future()
            self.streams[token] = (reader, writer, waiter)
            target.send(frame(0xA6, struct.pack(">IIH", token, user, port)))
            try:
                spliced = await asyncio.wait_for(waiter, 10)
            except asyncio.TimeoutError:
                self.streams.pop(token, None)
                writer.close()
                return
            # The accepting side splices both directions; this connection stays open
            # until that ends.
            await spliced
            return
        if ftype == 49 and len(p) >= 12:
            user, cookie, token = struct.unpack(">III", p[:12])
            pair = self.streams.pop(token, None)
            source = self.clients.get(user)
            if pair is None or source is None or source.cookie != cookie:
                writer.close()
                return
            other_reader, other_writer, waiter = pair
            ready = frame(0x96, b"", 1)
            other_writer.write(ready)
            writer.write(ready)
            spliced = asyncio.ensure_future(
                asyncio.gather(self.splice(reader, other_writer, "token %u accepter" % token),
                               self.splice(other_reader, writer, "token %u opener" % token)))
            waiter.set_result(spliced)
            await spliced

    async def splice(self, reader, writer, side):
        """Copies one direction of a relayed stream until its end, then logs what passed
        ("stream token T opener N bytes sha256 H": the opener's bytes), so that a test can
        check a relayed stream against the bytes it expects."""
        total, digest = 0, hashlib.sha256()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                total += len(data)
                digest.update(data)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass
        self.log.line("stream %s %u bytes sha256 %s" % (side, total, digest.hexdigest()))

    # ---- the control connection ---------------------------------------------------------------
    async def connection(self, reader, writer):
        client = Client(self, writer)
        self.log.line("tcp %d open" % client.number)
        try:
            while True:
                head = await reader.readexactly(3)
                ftype, length = struct.unpack(">BH", head)
                body = await reader.readexactly(length)
                seq = struct.unpack(">I", body[:4])[0] if length >= 4 else 0
                p = body[4:]
                self.log.line("tcp %d type 0x%02X seq %u len %u payload %s" % (client.number, ftype, seq, len(p), p.hex()))
                if ftype in (48, 49) and client.user_id == 0:
                    await self.stream(reader, writer, ftype, p)
                    return
                if not await client.handle(ftype, seq, p):
                    break
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        finally:
            self.log.line("tcp %d closed" % client.number)
            for room_id in list(client.rooms):
                self.leave(client, room_id)
            if self.clients.get(client.user_id) is client:
                del self.clients[client.user_id]
            writer.close()


class Client:
    count = 0

    def __init__(self, server, writer):
        Client.count += 1
        self.number = Client.count
        self.server = server
        self.writer = writer
        self.peer = writer.get_extra_info("peername")
        self.user_id = 0
        self.cookie = 0
        self.online_id = ""
        self.p2p_port = 0
        self.udp_addr = None
        self.rooms = {}
        self.mode = ""

    def send(self, data):
        self.writer.write(data)

    async def reply(self, ftype, seq, payload):
        data = frame(ftype, payload, seq)
        if self.mode.startswith("slow-"):
            await asyncio.sleep(int(self.mode[5:]) / 1000)
        if self.mode == "split" and len(data) > 1:
            half = len(data) // 2
            self.send(data[:half])
            await self.writer.drain()
            await asyncio.sleep(0.05)
            data = data[half:]
        self.send(data)
        await self.writer.drain()

    async def handle(self, ftype, seq, p):
        srv = self.server
        if ftype == 1 and len(p) >= 30:
            self.online_id = cstr(p[12:28])
            self.p2p_port = struct.unpack(">H", p[28:30])[0]
            self.mode = self.online_id
            if self.mode.startswith("refuse-"):
                await self.reply(0x8F, seq, struct.pack(">I", int(self.mode[7:])))
                return True
            if self.mode == "silent":
                return True
            self.user_id = srv.next_user
            srv.next_user += 1
            self.cookie = random.getrandbits(32) or 1
            srv.clients[self.user_id] = self
            srv.log.line("tcp %d login user %u cookie %u id %s" % (self.number, self.user_id, self.cookie, self.online_id))
            ip = bytes(map(int, self.peer[0].split(".")))
            body = struct.pack(">I", self.user_id) + ip + struct.pack(">IB", self.cookie, 1 if srv.args.relay_allowed else 0)
            if self.mode == "short8":
                body = body[:8]
            elif self.mode == "short12":
                body = body[:12]
            await self.reply(0x81, seq, body)
            if self.mode.startswith("flood-"):
                for i in range(int(self.mode[6:])):
                    self.send(frame(0xA0, struct.pack(">I", i)))
                await self.writer.drain()
            elif self.mode.startswith("push-"):
                self.send(bytes.fromhex(self.mode[5:]))
                await self.writer.drain()
            elif self.mode == "closer":
                return False
            return True
        if ftype == 2:
            return True
        if self.mode == "drop-%d" % ftype:
            return True
        if ftype in (32, 33, 34):
            rtype, body = srv.score_reply(self, ftype, p)
            await self.reply(rtype, seq, body)
            return True
        answer = srv.room_reply(self, ftype, p)
        if answer is not None:
            await self.reply(answer[0], seq, answer[1])
            if len(answer) > 2:
                answer[2]()
                await self.writer.drain()
            return True
        await self.reply(0x8F, seq, struct.pack(">I", 1))
        return True


class Datagrams(asyncio.DatagramProtocol):
    def __init__(self, server):
        self.server = server

    def connection_made(self, transport):
        self.server.udp = transport

    def datagram_received(self, data, addr):
        srv = self.server
        srv.log.line("udp %s:%d len %u payload %s" % (addr[0], addr[1], len(data), data.hex()))
        if len(data) < 5 or data[:4] != b"QRRL":
            return
        if data[4] == 1 and len(data) >= 17:
            user, cookie = struct.unpack(">II", data[5:13])
            client = srv.clients.get(user)
            if client is None or client.cookie != cookie:
                return
            client.udp_addr = addr
            ip = bytes(map(int, addr[0].split(".")))
            srv.udp.sendto(b"QRRL\x81" + ip + struct.pack(">H", addr[1]), addr)
        elif data[4] == 3 and len(data) >= 17:
            user, cookie, dest = struct.unpack(">III", data[5:17])
            source = srv.clients.get(user)
            target = srv.clients.get(dest)
            if source is None or source.cookie != cookie or target is None or target.udp_addr is None:
                return
            srv.udp.sendto(b"QRRL\x03" + struct.pack(">I", user) + data[17:], target.udp_addr)


def write_seeds(folder):
    """Seeds of the client's fuzz target (tests/fuzz/relay_frames.cpp): frames and records
    as this server writes them, each behind the byte that picks the target's reader."""
    os.makedirs(folder, exist_ok=True)

    class Fake:
        def __init__(self, user, online_id):
            self.user_id, self.online_id, self.udp_addr, self.peer, self.p2p_port = user, online_id, None, ("127.0.0.1", 0), 3658

    attrs = struct.pack(">HBI", 0x4C, 0, 7) + struct.pack(">HBH", 0x54, 1, 4) + b"ABCD"
    room = Room(0x100000001, 4, 0, attrs, b"")
    first = room.add(Fake(1001, "velmora"), attrs)
    room.add(Fake(1002, "second"), b"")
    server = Server(argparse.Namespace(log=None, scores=None, relay_allowed=True, advertise_dead=False,
                                        route_streams=False))
    server.boards[1] = [[900, "alpha", "first place", 1700000000], [-3, "beta", "", 0]]
    page = server.score_reply(Fake(1003, "gamma"), 33, struct.pack(">IIBB", 1, 1, 0, 10))[1]
    search = struct.pack(">HH", 0, 1) + struct.pack(">Q", room.room_id) + pad("velmora", 16) + \
        struct.pack(">BBI", 2, 4, 0) + attrs_block(attrs)
    stream = frame(0x81, struct.pack(">I", 1001) + bytes([127, 0, 0, 1]) + struct.pack(">IB", 0xC0FFEE, 1), 1) + \
        frame(0xB1, page, 3) + frame(0xA1, struct.pack(">Q", room.room_id) + first.record(False)) + \
        frame(0x93, b"", 4) + frame(0xA6, struct.pack(">IIH", 1, 1002, 3658))
    seeds = {
        "frames": b"\0" + stream,
        "attrs": b"\1" + attrs,
        "members": b"\2" + first.record(False) + first.record(True),
        "joined": b"\3" + room.joined(first, False),
        "search": b"\4" + search,
        "reflection": b"\5" + b"QRRL\x81" + bytes([127, 0, 0, 1]) + struct.pack(">H", 3658),
        "relayed": b"\5" + b"QRRL\x03" + struct.pack(">I", 1002) + b"velmora p2p",
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def write_matching_seeds(folder):
    """Seeds of the matching library's fuzz target (tests/fuzz/matching_frames.cpp): room
    pushes and replies as this server writes them, each behind the byte that picks the
    target's reader and the frame type."""
    os.makedirs(folder, exist_ok=True)

    class Fake:
        def __init__(self, user, online_id):
            self.user_id, self.online_id, self.udp_addr, self.peer, self.p2p_port = user, online_id, None, ("127.0.0.1", 0), 3658

    attrs = struct.pack(">HBI", 0x4C, 0, 7) + struct.pack(">HBH", 0x54, 1, 4) + b"ABCD"
    room = Room(0x100000001, 4, 0, attrs, struct.pack(">HBH", 0x57, 1, 5) + b"inner")
    first = room.add(Fake(1001, "velmora"), b"")
    third = room.add(Fake(1003, "third"), attrs)
    rid = struct.pack(">Q", room.room_id)
    search = struct.pack(">HH", 0, 2)
    for owner, current in (("velmora", 2), ("other", 4)):
        search += rid + pad(owner, 16) + struct.pack(">BBI", current, 4, 0) + attrs_block(attrs)
    seeds = {
        "joined": bytes([1, 0x90]) + room.joined(first, False),
        "search": bytes([2, 0x91]) + search,
        "refused": bytes([3, 0x8F]) + struct.pack(">I", 2),
        "done": bytes([3, 0x93]),
        "member_joined": bytes([0, 0xA1]) + rid + third.record(False),
        "member_left": bytes([0, 0xA2]) + rid + struct.pack(">HH", 2, 1),
        "owner_left": bytes([0, 0xA2]) + rid + struct.pack(">HH", 1, 2),
        "data_internal": bytes([0, 0xA3]) + rid + struct.pack(">BH", 1, len(attrs)) + attrs,
        "data_flags": bytes([0, 0xA3]) + rid + struct.pack(">BHI", 2, 4, 0x40),
        "message": bytes([0, 0xA4]) + rid + struct.pack(">HHH", 2, 0, 5) + b"hello",
        "destroyed": bytes([0, 0xA5]) + rid,
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--log")
    ap.add_argument("--scores")
    ap.add_argument("--relay-allowed", action="store_true")
    ap.add_argument("--advertise-dead", action="store_true")
    ap.add_argument("--route-streams", action="store_true")
    ap.add_argument("--advertise-dead-port", action="store_true")
    args = ap.parse_args()
    srv = Server(args)
    if args.advertise_dead_port:
        # This machine delivers datagrams for all of 127/8 to sockets bound to any
        # address, so a dead address needs a port nobody has bound as well.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        srv.dead_port = probe.getsockname()[1]
        probe.close()
    tcp = await asyncio.start_server(srv.connection, "127.0.0.1", args.port)
    port = tcp.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()
    await loop.create_datagram_endpoint(lambda: Datagrams(srv), local_addr=("127.0.0.1", port))
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write("port %d\n" % port)
    os.replace(tmp, args.ready)
    try:
        await asyncio.wait_for(tcp.serve_forever(), args.seconds)
    except asyncio.TimeoutError:
        pass


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--write-seeds":
        write_seeds(sys.argv[2])
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "--write-matching-seeds":
        write_matching_seeds(sys.argv[2])
        sys.exit(0)
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
