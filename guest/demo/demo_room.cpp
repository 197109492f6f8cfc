// Step "room": a matching room over the relay, run with room=create or room=join. The
// creator makes a room of 4; the joiner searches for rooms that are not full and joins
// the first one listed. Both then pump the callbacks every 10 ms, fetch every event's
// data and walk it through its guest pointers, greet every member once the first
// member connects, and end when the room is destroyed or after 15 s (leaving the room
// first). With p2p=1 the members then play peer-to-peer (demo_p2p.cpp) instead of
// waiting, and leave when that ends. The five callbacks only note what they got in a
// ring the step reads.
#include <string>

#include "demo.h"
#include "demo_functions.h"
#include "demo_layout.h"
#include "demo_p2p.h"

namespace {

constexpr u32 NID_NP2_INIT = 0x41251F74;          // sceNp2Init
constexpr u32 NID_INIT2 = 0xF4BABD3F;             // sceNpMatching2Init2
constexpr u32 NID_TERM2 = 0x23009D07;             // sceNpMatching2Term2
constexpr u32 NID_CREATE_CONTEXT = 0x9CBCE3F2;    // sceNpMatching2CreateContext
constexpr u32 NID_DESTROY_CONTEXT = 0x01379FD7;   // sceNpMatching2DestroyContext
constexpr u32 NID_CONTEXT_START = 0x12D0B0F9;     // sceNpMatching2ContextStart
constexpr u32 NID_REGISTER_CONTEXT = 0x748029A2;  // sceNpMatching2RegisterContextCallback
constexpr u32 NID_REGISTER_ROOM = 0xDCB6B27D;     // sceNpMatching2RegisterRoomEventCallback
constexpr u32 NID_REGISTER_MESSAGE = 0xFEE11E72;  // sceNpMatching2RegisterRoomMessageCallback
constexpr u32 NID_REGISTER_SIGNALING = 0xA9E6103E;// sceNpMatching2RegisterSignalingCallback
constexpr u32 NID_DEFAULT_OPTION = 0xDB87B088;    // sceNpMatching2SetDefaultRequestOptParam
constexpr u32 NID_SEARCH = 0x0D22867F;            // sceNpMatching2SearchRoom
constexpr u32 NID_CREATE_JOIN = 0xE7A3BC7A;       // sceNpMatching2CreateJoinRoom
constexpr u32 NID_JOIN = 0x5721E711;              // sceNpMatching2JoinRoom
constexpr u32 NID_LEAVE = 0x1F372697;             // sceNpMatching2LeaveRoom
constexpr u32 NID_MESSAGE = 0x28CAD8B3;           // sceNpMatching2SendRoomMessage
constexpr u32 NID_EVENT_DATA = 0x3C00C9D4;        // sceNpMatching2GetEventData

constexpr u32 EV_CREATE_JOIN = 0x0101, EV_JOIN = 0x0102, EV_LEAVE = 0x0103, EV_SEARCH = 0x0106;
constexpr u32 EV_MEMBER_JOINED = 0x1101, EV_MEMBER_LEFT = 0x1102, EV_DESTROYED = 0x1103, EV_OWNER = 0x1105;
constexpr u32 EV_CONNECTED = 0x5102;
constexpr u32 FULL_FLAG = 0x20000000;
constexpr u32 ROOM_MEMBERS = 4, SEARCH_MAX = 10;
constexpr u32 PUMP_US = 10000;          // one callback check every 10 ms
constexpr u32 STEP_PUMPS = 1500;        // 15 s of them
constexpr u32 WAIT_PUMPS = 500;         // 5 s for one answer (context start, search, join, leave)
constexpr u32 NP_POOL = 0x20000;

// What a callback noted: kind, then its eight arguments (low words).
enum note_kind : u32 { NOTE_CONTEXT = 1, NOTE_REQUEST, NOTE_ROOM, NOTE_MESSAGE, NOTE_SIGNALING };
constexpr u32 NOTES = 64, NOTE_BYTES = 36;

// Scratch offsets of the step's records.
constexpr u32 AT = 0x18000;
constexpr u32 AT_OPDS = AT + 0x000;      // five OPDs, 8 bytes each
constexpr u32 AT_OPTION = AT + 0x040;    // the default request option {callback OPD, argument}
constexpr u32 AT_COMM = AT + 0x050;      // the communication id {9 characters, NUL, number, pad}
constexpr u32 AT_CTX_ID = AT + 0x060;    // the context id out
constexpr u32 AT_REQ_ID = AT + 0x064;    // request ids out
constexpr u32 AT_WRITTEN = AT + 0x068;   // notes written (the callbacks' count)
constexpr u32 AT_P2P_OUT = AT + 0x06C;   // the peer-to-peer part's output word
constexpr u32 AT_PARAM = AT + 0x100;     // a request parameter (128 bytes)
constexpr u32 AT_TEXT = AT + 0x200;      // the hello message
constexpr u32 AT_NOTES = AT + 0x400;     // NOTES notes
constexpr u32 AT_DATA = AT + 0x1000;     // event data, 16 KiB
constexpr u32 DATA_BYTES = 0x4000;

u32 w(u64 v) { return static_cast<u32>(v); }
u32 s() { return demo_scratch; }

void note(ppu_context* ctx, u32 kind) {
  const u32 n = vm_read32(s() + AT_WRITTEN);
  const u32 at = s() + AT_NOTES + (n % NOTES) * NOTE_BYTES;
  vm_write32(at, kind);
  for (u32 i = 0; i < 8; i++) vm_write32(at + 4 + 4 * i, w(ctx->gpr[3 + i]));
  vm_write32(s() + AT_WRITTEN, n + 1);
  ctx->gpr[3] = 0;
}

std::string read_text(u32 ea, u32 max) {
  std::string out;
  for (u32 i = 0; i < max; i++) {
    const u8 c = vm_read8(ea + i);
    if (c == 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

struct room_step {
  explicit room_step(ppu_context* c) : ctx(c) {}
  ppu_context* ctx;
  u32 context = 0;
  u32 read = 0;               // notes handled
  bool in_room = false, greeted = false, ended = false, failed = false;
  u64 room_id = 0;
  std::string own_id;
  u32 context_event = 0, context_error = 0xFFFFFFFF;
  u32 connected = 0;          // the member of the first 0x5102

  // The event data of a key in AT_DATA: the bytes copied (0 on an error).
  u32 fetch(u32 key) {
    const u32 r = w(demo_firmware(ctx, NID_EVENT_DATA, {context, key, s() + AT_DATA, DATA_BYTES}));
    return (r & 0x80000000u) != 0 ? 0 : r;
  }
  void pump() {
    demo_firmware(ctx, DEMO_NID_SYSUTIL_CHECK, {0});
    const u32 written = vm_read32(s() + AT_WRITTEN);
    for (; read < written; read++) {
      const u32 at = s() + AT_NOTES + (read % NOTES) * NOTE_BYTES;
      u32 a[8];
      for (u32 i = 0; i < 8; i++) a[i] = vm_read32(at + 4 + 4 * i);
      handle(vm_read32(at), a);
    }
  }
  // Pumps until `done` holds or `pumps` checks passed.
  template <typename F>
  void wait(u32 pumps, F done) {
    for (u32 i = 0; i < pumps && !done(); i++) {
      demo_syscall(ctx, DEMO_SYSCALL_USLEEP, {PUMP_US});
      pump();
    }
  }
  void handle(u32 kind, const u32* a) {
    switch (kind) {
      case NOTE_CONTEXT:
        context_event = a[1];
        context_error = a[3];
        demo_print(ctx, "room", "context 0x%04X error 0x%08X", a[1], a[3]);
        break;
      case NOTE_REQUEST: request(a[2], a[3], a[4]); break;
      case NOTE_ROOM: room_event(a[2], a[3]); break;
      case NOTE_MESSAGE: {
        const u32 n = fetch(a[4]);
        if (n >= 20) {
          const u32 data = s() + AT_DATA;
          demo_print(ctx, "room", "message from %u: %s", a[2], read_text(vm_read32(data + 12), vm_read32(data + 16)).c_str());
        }
        break;
      }
      case NOTE_SIGNALING:
        demo_print(ctx, "room", "signaling 0x%04X member %u", a[3], a[2]);
        if (a[3] == EV_CONNECTED && connected == 0) connected = a[2];
        if (a[3] == EV_CONNECTED && !greeted) greet();
        break;
      default: break;
    }
  }
  void request(u32 event, u32 key, u32 error) {
    if (event == EV_SEARCH) {
      search_done = true;
      if (error != 0 || fetch(key) < 16) {
        demo_print(ctx, "room", "search error 0x%08X", error);
        return;
      }
      const u32 data = s() + AT_DATA;
      demo_print(ctx, "room", "search %u matching %u listed", vm_read32(data + 4), vm_read32(data + 8));
      const u32 first = vm_read32(data + 12);
      if (first != 0) found_room = vm_read64(first + 24);
      return;
    }
    if (event == EV_CREATE_JOIN || event == EV_JOIN) {
      join_done = true;
      if (error != 0 || fetch(key) < 4) {
        demo_print(ctx, "room", "%s error 0x%08X", event == EV_CREATE_JOIN ? "create" : "join", error);
        failed = true;
        return;
      }
      const u32 room = vm_read32(s() + AT_DATA);
      room_id = vm_read64(room + 16);
      const u32 own = vm_read32(room + 44);
      own_id = own != 0 ? read_text(own + 4, 16) : "";
      in_room = true;
      demo_print(ctx, "room", "%s %llu as member %u", event == EV_CREATE_JOIN ? "created" : "joined",
                 static_cast<unsigned long long>(room_id), own != 0 ? vm_read16(own + 56) : 0);
      return;
    }
    if (event == EV_LEAVE) left = true;
  }
  void room_event(u32 event, u32 key) {
    const u32 n = fetch(key);
    const u32 data = s() + AT_DATA;
    if ((event == EV_MEMBER_JOINED || event == EV_MEMBER_LEFT) && n >= 28 && vm_read32(data) != 0) {
      const u32 member = vm_read32(data);
      demo_print(ctx, "room", "event 0x%04X member %u %s", event, vm_read16(member + 56),
                 read_text(member + 4, 16).c_str());
    } else if (event == EV_OWNER && n >= 28) {
      demo_print(ctx, "room", "event 0x%04X owner %u -> %u", event, vm_read16(data), vm_read16(data + 2));
    } else {
      demo_print(ctx, "room", "event 0x%04X", event);
    }
    if (event == EV_DESTROYED) {
      in_room = false;
      ended = true;
    }
  }
  // "hello from <online id>" to every member of the room.
  void greet() {
    greeted = true;
    const std::string text = "hello from " + own_id;
    for (u32 i = 0; i < text.size(); i++) vm_write8(s() + AT_TEXT + i, static_cast<u8>(text[i]));
    clear_param();
    vm_write64(s() + AT_PARAM, room_id);
    vm_write8(s() + AT_PARAM + 8, 4);  // every member
    vm_write32(s() + AT_PARAM + 20, s() + AT_TEXT);
    vm_write32(s() + AT_PARAM + 24, static_cast<u32>(text.size()));
    demo_firmware(ctx, NID_MESSAGE, {context, s() + AT_PARAM, 0, s() + AT_REQ_ID});
  }
  void clear_param() {
    for (u32 i = 0; i < 128; i += 4) vm_write32(s() + AT_PARAM + i, 0);
  }
  bool search_done = false, join_done = false, left = false;
  u64 found_room = 0;
};

}  // namespace

// The five callbacks: context, request, room event, room message, signaling.
void func_00011800(ppu_context* ctx) { note(ctx, NOTE_CONTEXT); }
void func_00011820(ppu_context* ctx) { note(ctx, NOTE_REQUEST); }
void func_00011840(ppu_context* ctx) { note(ctx, NOTE_ROOM); }
void func_00011860(ppu_context* ctx) { note(ctx, NOTE_MESSAGE); }
void func_00011880(ppu_context* ctx) { note(ctx, NOTE_SIGNALING); }

bool demo_room(ppu_context* ctx, const demo_args& args) {
  const std::string mode = args.get("room", "");
  if (mode != "create" && mode != "join") {
    demo_print(ctx, "room", "skipped");
    return true;
  }
  const u32 fns[5] = {demo_fn_room_context, demo_fn_room_request, demo_fn_room_event, demo_fn_room_message,
                      demo_fn_room_signaling};
  for (u32 i = 0; i < 5; i++) {
    vm_write32(s() + AT_OPDS + 8 * i, fns[i]);
    vm_write32(s() + AT_OPDS + 8 * i + 4, demo_toc);
  }
  vm_write32(s() + AT_WRITTEN, 0);
  for (u32 i = 0; i < 16; i++) vm_write8(s() + AT_COMM + i, 0);
  const char* comm = "DEMO00001";
  for (u32 i = 0; comm[i] != '\0'; i++) vm_write8(s() + AT_COMM + i, static_cast<u8>(comm[i]));

  room_step step(ctx);
  demo_firmware(ctx, NID_NP2_INIT, {NP_POOL, 0});
  demo_firmware(ctx, NID_INIT2, {0, 0, 0});
  vm_write16(s() + AT_CTX_ID, 0);
  demo_firmware(ctx, NID_CREATE_CONTEXT, {0, s() + AT_COMM, 0, s() + AT_CTX_ID});
  step.context = vm_read16(s() + AT_CTX_ID);
  const u32 c = step.context;
  demo_firmware(ctx, NID_REGISTER_CONTEXT, {c, s() + AT_OPDS, 0});
  demo_firmware(ctx, NID_REGISTER_ROOM, {c, s() + AT_OPDS + 16, 0});
  demo_firmware(ctx, NID_REGISTER_MESSAGE, {c, s() + AT_OPDS + 24, 0});
  demo_firmware(ctx, NID_REGISTER_SIGNALING, {c, s() + AT_OPDS + 32, 0});
  vm_write32(s() + AT_OPTION, s() + AT_OPDS + 8);
  vm_write32(s() + AT_OPTION + 4, 0);
  demo_firmware(ctx, NID_DEFAULT_OPTION, {c, s() + AT_OPTION});
  demo_firmware(ctx, NID_CONTEXT_START, {c});
  step.wait(WAIT_PUMPS, [&] { return step.context_event != 0; });

  bool ok = step.context_error == 0;
  if (ok && mode == "join") {
    step.clear_param();
    vm_write32(s() + AT_PARAM + 16, 1);
    vm_write32(s() + AT_PARAM + 20, SEARCH_MAX);
    vm_write32(s() + AT_PARAM + 24, FULL_FLAG);
    vm_write32(s() + AT_PARAM + 28, 0);
    demo_firmware(ctx, NID_SEARCH, {c, s() + AT_PARAM, 0, s() + AT_REQ_ID});
    step.wait(WAIT_PUMPS, [&] { return step.search_done; });
    ok = step.found_room != 0;
    if (ok) {
      step.clear_param();
      vm_write64(s() + AT_PARAM, step.found_room);
      demo_firmware(ctx, NID_JOIN, {c, s() + AT_PARAM, 0, s() + AT_REQ_ID});
    }
  } else if (ok) {
    step.clear_param();
    vm_write32(s() + AT_PARAM + 16, ROOM_MEMBERS);
    demo_firmware(ctx, NID_CREATE_JOIN, {c, s() + AT_PARAM, 0, s() + AT_REQ_ID});
  }
  if (ok) {
    step.wait(WAIT_PUMPS, [&] { return step.join_done; });
    ok = step.in_room && !step.failed;
  }
  if (ok && args.get("p2p", "0") == "1") {
    demo_p2p_room p2p;
    p2p.ctx = ctx;
    p2p.creator = mode == "create";
    p2p.context = c;
    p2p.room_id = step.room_id;
    p2p.own_id = step.own_id;
    p2p.out_word = s() + AT_P2P_OUT;
    p2p.pump = [&] { step.pump(); };
    p2p.connected = [&] { return step.connected; };
    ok = demo_p2p(p2p);
  } else if (ok) {
    step.wait(STEP_PUMPS, [&] { return step.ended; });
  }
  if (step.in_room) {
    step.clear_param();
    vm_write64(s() + AT_PARAM, step.room_id);
    demo_firmware(ctx, NID_LEAVE, {c, s() + AT_PARAM, 0, s() + AT_REQ_ID});
    step.wait(WAIT_PUMPS, [&] { return step.left; });
  }
  demo_firmware(ctx, NID_DESTROY_CONTEXT, {c});
  demo_firmware(ctx, NID_TERM2, {});
  demo_print(ctx, "room", "done");
  return ok;
}
