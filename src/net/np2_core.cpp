// The matching library's frame: initialisation, the 8 contexts and their callbacks,
// request records and ids, the event ring and GetEventData, and the requests that
// complete at once without the server.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/net_internal.h"
#include "net/np2_internal.h"
#include "net/qrrl.h"
#include "net/sceNpMatching2.h"
#include "ppu/store_protocol.h"
#include "guest_endian.h"
#include "ppu/vm.h"
#include "sysutil/cellSysutil.h"

namespace {

// sceNp2Init turns this code into 0, so starting an NP library that is already running counts as
// success.
constexpr i32 NP_ALREADY_INITIALIZED = static_cast<i32>(0x8002AA02);
constexpr u32 COMMUNICATION_ID_CHARS = 9;
// The byte at offset 9, between the nine characters and this number, is not used.
constexpr u32 COMMUNICATION_NUMBER_AT = 10;  // the number byte of the guest communication id
// A good start and a stop share the value 11, so the event code is what tells them apart.
constexpr u32 CAUSE_START_FAILED = 10, CAUSE_START_OK = 11, CAUSE_STOPPED = 11;
constexpr u32 WORLD_INFO_BYTES = 68, WORLD_ENTRY_AT = 8;
constexpr u32 PING_INFO_BYTES = 24, PING_TIME_US = 30000;

// Keys that differ by a multiple of NP2_EVENT_SLOTS land in the same slot, so the stored key shows
// whether the data still belongs to the event being asked for. The slot owns its blob.
struct np2_ring_slot {
  u32 key;
  np2_event_blob blob;
};

// The mutex is not recursive, so code that holds it must not call np2_new_request,
// np2_event_data_slot or np2_clear_pending, which take it themselves.
std::mutex g_lock;
bool g_initialised = false;
np2_context g_contexts[NP2_CONTEXTS];
u32 g_next_request = 1;
// Counting starts at 1 because a callback receives key 0 when its event carries no data.
u32 g_next_key = 1;
np2_ring_slot g_ring[NP2_EVENT_SLOTS];

void queue_callback(u32 fn, u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7) {
  // An unregistered callback is stored as address 0, so callers can pass the field on without
  // testing it.
  if (fn == 0) return;
  const u64 args[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
  cellSysutilQueueGuestCallbackArgs(fn, args);
}

// Stores a u32 through the store protocol when the word lies inside guest space.
void store32_out(u32 ea, u32 v) {
  // A zero or out-of-range address is skipped without an error, and the request still goes ahead.
  if (ea != 0 && net_guest_range_ok(ea, 4)) vm_store32_hle(ea, v);
}

// The member pointer picks which of the context's callbacks to set, so the four public register
// functions share one check. A context only has to be in use for this, not started.
i32 register_callback(u32 context_id, np2_callback np2_context::*field, u32 fn, u32 arg) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // Address 0 unregisters the callback and drops its argument too.
  ctx->*field = fn != 0 ? np2_callback{fn, arg} : np2_callback{0, 0};
  return 0;
}

// One request that completes at once: the checks, the record, the data, the completion.
template <typename Build>
i32 complete_at_once(u32 context_id, u16 event, u32 option, u32 id_out, Build build) {
  np2_context* ctx = nullptr;
  // The check comes before the record is made, so a refused call uses up no request id and queues
  // no callback.
  if (const i32 r = np2_check_request_context(context_id, &ctx); r != 0) return r;
  np2_request* req = np2_new_request(ctx, context_id, event, option, id_out);
  np2_event_blob data{};
  build(ctx, &data);
  // A builder that adds nothing leaves the blob empty, and the game then gets key 0 and size 0.
  np2_complete_request(req, 0, &data);
  // Data that went into the ring has left this blob already, so the ring's copy is not touched
  // here.
  np2_blob_free(&data);
  // The record comes from calloc. The queued callback carries values taken from it and no pointer
  // to it, so it can go at once.
  std::free(req);
  return 0;
}

}  // namespace

std::mutex& np2_lock() { return g_lock; }

np2_context* np2_context_slot(u32 id) {
  // Ids count from 1. Refusing 0 also keeps id - 1 from wrapping round to a huge index.
  if (id < 1 || id > NP2_CONTEXTS) return nullptr;
  return &g_contexts[id - 1];
}

np2_context* np2_context_of(u32 id) {
  np2_context* ctx = np2_context_slot(id);
  return ctx != nullptr && ctx->in_use ? ctx : nullptr;
}

// The pointer must be to an element of g_contexts, since the id is its distance from the start
// plus one: &g_contexts[2] gives 3.
u32 np2_context_id(const np2_context* ctx) { return static_cast<u32>(ctx - g_contexts) + 1; }

i32 np2_check_request_context(u32 context_id, np2_context** out) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // The flag only records an earlier successful start, so the relay's present state is tested as
  // well.
  if (!ctx->started || !qrrl_connected()) return NP2_NOT_STARTED;
  *out = ctx;
  return 0;
}

np2_request* np2_new_request(np2_context* ctx, u32 context_id, u16 event, u32 option, u32 id_out) {
  // Zeroed memory matters: the search and room-data fields are not set here and must start at 0.
  // The caller releases the record with std::free.
  auto* req = static_cast<np2_request*>(std::calloc(1, sizeof(np2_request)));
  if (req == nullptr) {
    std::fprintf(stderr, "[sceNpMatching2] out of host memory for a request\n");
    // Because of this the function never returns null, and complete_at_once uses the result
    // unchecked.
    std::abort();
  }
  req->context_id = static_cast<u16>(context_id);
  req->event = event;
  // Both words, the function at 0 and its argument at 4, must be readable; otherwise the context's
  // default callback is used.
  if (option != 0 && net_guest_range_ok(option, 8))
    req->cb = {be_load32(vm_ptr(option)), be_load32(vm_ptr(option + 4))};
  else
    req->cb = ctx->default_request;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // One counter serves all contexts, so requests of different contexts do not share an id.
    req->request_id = g_next_request++;
  }
  // The id reaches the game's memory before a completion can be queued, so the callback can be
  // matched to its request.
  store32_out(id_out, req->request_id);
  std::printf("[sceNpMatching2] request %u: event 0x%04X\n", req->request_id, event);
  return req;
}

u32 np2_event_data_slot(np2_event_blob* data) {
  np2_event_blob old{};
  u32 key;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The new key takes over the slot of the event that came NP2_EVENT_SLOTS keys earlier, whose
    // data can no longer be fetched.
    key = g_next_key++;
    np2_ring_slot& slot = g_ring[key % NP2_EVENT_SLOTS];
    old = slot.blob;
    slot.key = key;
    // The buffers now belong to the ring. The caller's blob is emptied next, so its own
    // np2_blob_free cannot release them a second time.
    slot.blob = *data;
  }
  *data = {};
  // The displaced data is out of the ring by now, so it can be freed without holding the lock.
  np2_blob_free(&old);
  return key;
}

void np2_complete_request(np2_request* req, i32 error, np2_event_blob* data) {
  u32 key = 0, size = 0;
  if (data != nullptr && data->used > 0) {
    // The size has to be read first, because np2_event_data_slot empties the blob.
    size = data->used;
    key = np2_event_data_slot(data);
  }
  std::printf("[sceNpMatching2] -> request %u event 0x%04X err 0x%08X, %u bytes%s\n", req->request_id, req->event,
              static_cast<u32>(error), size, req->cb.fn == 0 ? " (no callback)" : "");
  // The cast to u32 stops sign extension: 0x80022C05 is passed as 0x0000000080022C05, not as
  // 0xFFFFFFFF80022C05.
  queue_callback(req->cb.fn, req->context_id, req->request_id, req->event, key, static_cast<u32>(error), size,
                 req->cb.arg, 0);
}

void np2_room_event(u32 context_id, np2_context* ctx, u16 event, np2_event_blob* data) {
  std::printf("[sceNpMatching2] -> room event 0x%04X\n", event);
  const u32 size = data->used;
  const u32 key = np2_event_data_slot(data);
  // The room id comes from the context. np2_leave_room_local clears in_room but keeps the id, so a
  // destroyed event still names its room.
  queue_callback(ctx->room_event_cb.fn, context_id, ctx->room.room_id, event, key, 0, size, ctx->room_event_cb.arg,
                 0);
}

// ---- Firmware handlers ------------------------------------------------------------------------

i32 sceNp2Init(u32 pool_size, u32 pool) {
  const i32 r = sceNpInit(pool_size, pool);
  return r == NP_ALREADY_INITIALIZED ? 0 : r;
}

i32 sceNp2Term() { return sceNpTerm(); }

i32 sceNpMatching2Init_common(u32, u32, u32) {
  if (g_initialised) return NP2_ALREADY_INITIALIZED;
  // Term only drops the flag, so contexts left over from an earlier session are wiped here.
  for (np2_context& c : g_contexts) c = {};
  g_initialised = true;
  // From here on the relay client delivers room pushes and the ticks that report delayed
  // signaling.
  qrrl_set_room_hook(np2_room_push);
  qrrl_set_tick_hook(np2_signaling_tick);
  std::printf("[sceNpMatching2] Init (%s)\n", qrrl_online() ? "online via qrrl" : "offline");
  return 0;
}

i32 sceNpMatching2Term_common() {
  g_initialised = false;
  return 0;
}

i32 sceNpMatching2CreateContext(u32, u32 communication_id, u32, u32 context_out) {
  if (!g_initialised) return NP2_NOT_INITIALIZED;
  // The id needs 11 readable bytes, offsets 0 to 10. Both addresses are checked before a slot is
  // taken, so a refused call leaves no context behind.
  if (communication_id == 0 || context_out == 0 || !net_guest_range_ok(communication_id, COMMUNICATION_NUMBER_AT + 1) ||
      !net_guest_range_ok(context_out, 2))
    return NP2_INVALID_ARGUMENT;
  u32 id = 0;
  // Takes the lowest free id; id stays 0 when all contexts are in use.
  for (u32 i = 1; i <= NP2_CONTEXTS && id == 0; i++)
    if (!g_contexts[i - 1].in_use) id = i;
  if (id == 0) return NP2_NO_CONTEXT;
  np2_context& ctx = g_contexts[id - 1];
  ctx = {};
  ctx.in_use = 1;
  char text[COMMUNICATION_ID_CHARS + 1];
  net_read_text(communication_id, text, sizeof text);
  // The text "ABCD12345" with number byte 0 becomes "ABCD12345_00". Even a three-digit number
  // gives 13 characters, which fit the 16-byte field.
  std::snprintf(ctx.communication_id, sizeof ctx.communication_id, "%s_%02u", text,
                static_cast<u32>(*vm_ptr(communication_id + COMMUNICATION_NUMBER_AT)));
  vm_store16_hle(context_out, static_cast<u16>(id));
  std::printf("[sceNpMatching2] CreateContext(%s) -> %u\n", ctx.communication_id, id);
  return 0;
}

i32 sceNpMatching2DestroyContext(u32 context_id) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // Queue entries refer to a context by id, so they must go before a new context can take the same
  // id. Member 0 stands for every member.
  np2_clear_pending(context_id, 0);
  *ctx = {};
  return 0;
}

i32 sceNpMatching2ContextStart_common(u32 context_id) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // The failure values are set first and replaced only when the relay connects.
  u32 event = NP2_CONTEXT_START_OVER, cause = CAUSE_START_FAILED;
  i32 error = NP2_NOT_STARTED;
  if (qrrl_connect(ctx->communication_id) == 0) {
    ctx->started = 1;
    event = NP2_CONTEXT_STARTED;
    cause = CAUSE_START_OK;
    error = 0;
  }
  queue_callback(ctx->context_cb.fn, context_id, event, cause, static_cast<u32>(error), ctx->context_cb.arg, 0, 0, 0);
  // A failed connection still returns 0 here; the game learns of it from the event and error given
  // to its context callback.
  return 0;
}

i32 sceNpMatching2ContextStop_common(u32 context_id) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // Later requests on this context get NP2_NOT_STARTED until it is started again.
  ctx->started = 0;
  queue_callback(ctx->context_cb.fn, context_id, NP2_CONTEXT_STOPPED, CAUSE_STOPPED, 0, ctx->context_cb.arg, 0, 0, 0);
  return 0;
}

i32 sceNpMatching2SetDefaultRequestOptParam(u32 context_id, u32 option) {
  np2_context* ctx = np2_context_of(context_id);
  if (ctx == nullptr) return NP2_BAD_CONTEXT;
  // A bad address is an error here, whereas np2_new_request falls back to the default.
  if (option == 0 || !net_guest_range_ok(option, 8)) return NP2_INVALID_ARGUMENT;
  // np2_new_request copies the callback into each record, so requests already made keep the old
  // one.
  ctx->default_request = {be_load32(vm_ptr(option)), be_load32(vm_ptr(option + 4))};
  return 0;
}

i32 sceNpMatching2RegisterContextCallback(u32 context_id, u32 fn, u32 arg) {
  return register_callback(context_id, &np2_context::context_cb, fn, arg);
}
i32 sceNpMatching2RegisterRoomEventCallback(u32 context_id, u32 fn, u32 arg) {
  return register_callback(context_id, &np2_context::room_event_cb, fn, arg);
}
i32 sceNpMatching2RegisterRoomMessageCallback(u32 context_id, u32 fn, u32 arg) {
  return register_callback(context_id, &np2_context::room_message_cb, fn, arg);
}
i32 sceNpMatching2RegisterSignalingCallback(u32 context_id, u32 fn, u32 arg) {
  return register_callback(context_id, &np2_context::signaling_cb, fn, arg);
}

i32 sceNpMatching2_context_check_stub(u32 context_id) {
  return np2_context_of(context_id) != nullptr ? 0 : NP2_BAD_CONTEXT;
}

i32 sceNpMatching2_unsupported_stub() { return NP2_NOT_STARTED; }

i32 sceNpMatching2GetServerIdListLocal(u32 context_id, u32 array, u32 size) {
  np2_context* ctx = nullptr;
  if (const i32 r = np2_check_request_context(context_id, &ctx); r != 0) return r;
  if (array != 0 && size != 0 && net_guest_range_ok(array, 2)) vm_store16_hle(array, 1);
  // The result is the number of servers, not an error code, and it is the same when no array is
  // given.
  return 1;
}

i32 sceNpMatching2GetServerInfo(u32 context_id, u32, u32 option, u32 id_out) {
  return complete_at_once(context_id, NP2_EV_GET_SERVER_INFO, option, id_out, [](np2_context*, np2_event_blob* b) {
    // The record describes server 1, the same id that GetServerIdListLocal hands out.
    const u32 at = np2_blob_grow(b, 4, 4);
    np2_blob_put16(b, at, 1);
    b->data[at + 2] = 1;
  });
}

i32 sceNpMatching2GetWorldInfoList(u32 context_id, u32, u32 option, u32 id_out) {
  return complete_at_once(context_id, NP2_EV_GET_WORLD_INFO_LIST, option, id_out,
                          [](np2_context*, np2_event_blob* b) {
                            const u32 at = np2_blob_grow(b, WORLD_INFO_BYTES, 4);
                            // The word at 0 points to the entry at offset 8 and the word at 4
                            // counts one entry.
                            np2_fixup_add(b, at, at + WORLD_ENTRY_AT);
                            np2_blob_put32(b, at + 4, 1);
                            np2_blob_put32(b, at + WORLD_ENTRY_AT, 1);
                          });
}

i32 sceNpMatching2CreateServerContext(u32 context_id, u32, u32 option, u32 id_out) {
  // The empty builder means the callback reports success with no data to fetch.
  return complete_at_once(context_id, NP2_EV_CREATE_SERVER_CONTEXT, option, id_out,
                          [](np2_context*, np2_event_blob*) {});
}

i32 sceNpMatching2DeleteServerContext(u32 context_id, u32, u32 option, u32 id_out) {
  return complete_at_once(context_id, NP2_EV_DELETE_SERVER_CONTEXT, option, id_out,
                          [](np2_context*, np2_event_blob*) {});
}

i32 sceNpMatching2SignalingGetPingInfo(u32 context_id, u32 param, u32 option, u32 id_out) {
  return complete_at_once(context_id, NP2_EV_SIGNALING_GET_PING_INFO, option, id_out,
                          [param](np2_context* ctx, np2_event_blob* b) {
                            // The alignment of 8 suits the 64-bit room id at offset 8.
                            const u32 at = np2_blob_grow(b, PING_INFO_BYTES, 8);
                            np2_blob_put16(b, at, 1);
                            np2_blob_put32(b, at + 4, 1);
                            // Without a readable room id in the parameter, the context's own room
                            // is reported.
                            const u64 room = param != 0 && net_guest_range_ok(param, 8) ? be_load64(vm_ptr(param))
                                                                                         : ctx->room.room_id;
                            np2_blob_put64(b, at + 8, room);
                            // The time is a fixed figure; nothing is measured.
                            np2_blob_put32(b, at + 16, PING_TIME_US);
                          });
}

// The copy goes straight into the game's buffer; a buffer range that would leave the
// guest space is refused rather than written past its end.
i32 sceNpMatching2GetEventData(u32, u32 key, u32 buffer, u32 size) {
  if (buffer == 0) return NP2_INVALID_ARGUMENT;
  // The lock is held through the copy, so a new event cannot replace and free this data midway.
  std::lock_guard<std::mutex> hold(g_lock);
  const np2_ring_slot& slot = g_ring[key % NP2_EVENT_SLOTS];
  // The key differs once the slot has been reused. Key 0 would match a slot that was never filled,
  // and the test for empty data refuses that.
  if (slot.key != key || slot.blob.used == 0) return NP2_NO_EVENT_DATA;
  const u32 n = slot.blob.used < size ? slot.blob.used : size;
  if (!net_guest_range_ok(buffer, n)) return NP2_INVALID_ARGUMENT;
  std::memcpy(vm_ptr(buffer), slot.blob.data, n);
  for (u32 i = 0; i < slot.blob.fixup_count; i++) {
    const u32 at = slot.blob.fixups[i];
    // Testing at > n first keeps n - at from wrapping. With n = 10 and at = 8 only two bytes of
    // the pointer were copied, so it is not rebased.
    if (at > n || n - at < 4) continue;
    // Offset 8 in a buffer at 0x10000000 becomes 0x10000008. The offset is read from the ring,
    // which stays unchanged, so a second fetch into another buffer also gets correct pointers.
    vm_store32_hle(buffer + at, qrrl_be32(slot.blob.data + at) + buffer);
  }
  return static_cast<i32>(n);
}

void sceNpMatching2_reset() {
  // This takes the matching lock itself, so it has to run before the lock is taken below.
  np2_push_reset();
  std::lock_guard<std::mutex> hold(g_lock);
  g_initialised = false;
  for (np2_context& c : g_contexts) c = {};
  g_next_request = 1;
  g_next_key = 1;
  for (np2_ring_slot& s : g_ring) {
    np2_blob_free(&s.blob);
    s.key = 0;
  }
}
