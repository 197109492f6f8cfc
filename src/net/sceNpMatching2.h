// The matching library: contexts, requests whose results come back as events with data
// the game fetches by key, room requests over the relay client, and the room pushes and
// signaling events the relay's pump brings. Firmware handlers of the main registry;
// every callback reaches the game through the system utility's guest-callback queue.
#pragma once
#include "guest_program.h"

i32 sceNp2Init(u32 pool_size, u32 pool);
i32 sceNp2Term();
i32 sceNpMatching2Init_common(u32, u32, u32);
i32 sceNpMatching2Term_common();
i32 sceNpMatching2CreateContext(u32 np_id, u32 communication_id, u32 passphrase, u32 context_out);
i32 sceNpMatching2DestroyContext(u32 context_id);
i32 sceNpMatching2ContextStart_common(u32 context_id);
i32 sceNpMatching2ContextStop_common(u32 context_id);
i32 sceNpMatching2SetDefaultRequestOptParam(u32 context_id, u32 option);
i32 sceNpMatching2RegisterContextCallback(u32 context_id, u32 fn, u32 arg);
i32 sceNpMatching2RegisterRoomEventCallback(u32 context_id, u32 fn, u32 arg);
i32 sceNpMatching2RegisterRoomMessageCallback(u32 context_id, u32 fn, u32 arg);
i32 sceNpMatching2RegisterSignalingCallback(u32 context_id, u32 fn, u32 arg);
i32 sceNpMatching2_context_check_stub(u32 context_id);
i32 sceNpMatching2_unsupported_stub();
i32 sceNpMatching2GetServerIdListLocal(u32 context_id, u32 array, u32 size);
i32 sceNpMatching2GetServerInfo(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2GetWorldInfoList(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2CreateServerContext(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2DeleteServerContext(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2SignalingGetPingInfo(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2GetEventData(u32 context_id, u32 key, u32 buffer, u32 size);

// Room requests (arguments: context id, request parameter, option, request id out).
i32 sceNpMatching2SearchRoom(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2CreateJoinRoom(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2JoinRoom(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2LeaveRoom(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2KickoutRoomMember(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2SetRoomDataExternal(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2SetRoomDataInternal(u32 context_id, u32 param, u32 option, u32 id_out);
i32 sceNpMatching2SendRoomMessage(u32 context_id, u32 param, u32 option, u32 id_out);

i32 sceNpMatching2SignalingGetConnectionStatus(u32 context_id, u64 room_id, u32 member_id, u32 status_out,
                                               u32 addr_out, u32 port_out);

// Tests: the library back to the process start (flag, contexts, counters, ring, queue).
void sceNpMatching2_reset();
