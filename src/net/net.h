// The network libraries' firmware handlers and the seams other folders fill with
// them: the offline socket handlers (override form), the socket layer over host
// sockets and its online registration, the NP core and manager, network control and
// the resolver, SSL, reliable UDP, voice chat and the network terms. Everything runs
// offline by default; PS3_NET_ONLINE makes the game's sockets host sockets and network
// control report a connection, and with QRRL_SERVER as well the NP libraries count as
// online.
#pragma once
#include "guest_program.h"
#include "net/net_limits.h"

// ---- Offline sockets (override form: the caller's context, r3 written) ----------------------
void sys_net_offline_errno_loc(ppu_context* ctx);  // the offline errno word (35 stored), 0 when none fits
void sys_net_offline_recv(ppu_context* ctx);       // recv, recvfrom, recvmsg: -1, errno 35
void sys_net_offline_poll(ppu_context* ctx);       // r3 entries, r4 count, r5 ms: sleeps, clears returned events, 0
void sys_net_offline_select(ppu_context* ctx);     // r3 count, r4-r6 sets, r7 time value: sleeps, clears the sets, 0
void sys_net_offline_socket(ppu_context* ctx);     // ids 3, 4, 5, ... (nothing created)
void sys_net_offline_sendto(ppu_context* ctx);     // r3 = the length (r5's low word)

// ---- The socket layer (host sockets; main-registry form, result for r3) ------------------
// Sets the socket table up once (the host socket layer started, every slot free); 0.
i32 sys_net_initialize_network_ex(u32 param);
// Closes the host socket of every slot in use, frees the slots and drops the relay UDP
// socket with its send hook; 0.
i32 sys_net_finalize_network();
// The failure convention: errno becomes `error` (and each guest errno word that exists
// holds it); the answer is 0x80010200 | error.
i32 sys_net_set_errno(u32 error);
// The last error number set.
u32 sys_net_errno();
// Every call on a socket id first checks it: outside 1-127 or not in use answers EBADF.
// Guest buffers and addresses that leave the 4 GiB space answer EFAULT.
i32 sys_net_bnet_socket(i32 family, i32 type, i32 protocol);
i32 sys_net_bnet_close(i32 s);
i32 sys_net_bnet_bind(i32 s, u32 addr, u32 addrlen);
i32 sys_net_bnet_listen(i32 s, i32 backlog);
i32 sys_net_bnet_accept(i32 s, u32 addr, u32 addrlen);
i32 sys_net_bnet_connect(i32 s, u32 addr, u32 addrlen);
i32 sys_net_bnet_shutdown(i32 s, i32 how);
i32 sys_net_bnet_send(i32 s, u32 buf, u32 len, i32 flags);
i32 sys_net_bnet_sendto(i32 s, u32 buf, u32 len, i32 flags, u32 addr, u32 addrlen);
i32 sys_net_bnet_recv(i32 s, u32 buf, u32 len, i32 flags);
i32 sys_net_bnet_recvfrom(i32 s, u32 buf, u32 len, i32 flags, u32 addr, u32 addrlen);
i32 sys_net_bnet_setsockopt(i32 s, i32 level, i32 option, u32 value, u32 length);
i32 sys_net_bnet_getsockopt(i32 s, i32 level, i32 option, u32 value, u32 length);
i32 sys_net_bnet_getsockname(i32 s, u32 addr, u32 addrlen);
i32 sys_net_bnet_getpeername(i32 s, u32 addr, u32 addrlen);
i32 sys_net_bnet_poll(u32 entries, i32 count, i32 timeout_ms);
i32 sys_net_bnet_select(i32 count, u32 read_set, u32 write_set, u32 except_set, u32 timeout);
i32 sys_net_bnet_inet_pton(i32 family, u32 text, u32 out);
i32 sys_net_bnet_inet_aton(u32 text, u32 out);
u32 sys_net_bnet_inet_addr(u32 text);
u32 sys_net_bnet_inet_ntoa(u32 address);
u32 sys_net_bnet_gethostbyname(u32 name);
u32 sys_net_errno_loc();
u32 sys_net_h_errno_loc();
// The poll core shared by poll and select: for each of `count` entries the socket id and
// its requested events (POLLIN 1, POLLOUT 4) in, returned events out; the number of
// entries with returned events, or an error code.
i32 sys_net_poll_core(const i32* ids, const u16* events, u16* revents, u32 count, i32 timeout_ms);
// The relay client's UDP send hook: sends from the relay UDP socket; -1 when there is none.
i32 sys_net_relay_udp_send(const u8* data, u32 length, const u8* ipv4, u16 port);

// ---- Online registration (with PS3_NET_ONLINE) -------------------------------------------
// Keeps the guest allocator, sets the table up and registers the 28 online socket rows
// (register-context form) ahead of the offline ones.
void sys_net_register_host_exports(u32 (*alloc)(u32 size, u32 alignment));
// The register-context wrappers: arguments from the low words of r3 onward, the result
// into r3 sign-extended.
void sys_net_ctx_socket(ppu_context* ctx);
void sys_net_ctx_socketclose(ppu_context* ctx);
void sys_net_ctx_bind(ppu_context* ctx);
void sys_net_ctx_listen(ppu_context* ctx);
void sys_net_ctx_accept(ppu_context* ctx);
void sys_net_ctx_connect(ppu_context* ctx);
void sys_net_ctx_shutdown(ppu_context* ctx);
void sys_net_ctx_send(ppu_context* ctx);
void sys_net_ctx_sendto(ppu_context* ctx);
void sys_net_ctx_recv(ppu_context* ctx);
void sys_net_ctx_recvfrom(ppu_context* ctx);
void sys_net_ctx_setsockopt(ppu_context* ctx);
void sys_net_ctx_getsockopt(ppu_context* ctx);
void sys_net_ctx_getsockname(ppu_context* ctx);
void sys_net_ctx_getpeername(ppu_context* ctx);
void sys_net_ctx_socketpoll(ppu_context* ctx);
void sys_net_ctx_socketselect(ppu_context* ctx);
void sys_net_ctx_inet_aton(ppu_context* ctx);
void sys_net_ctx_inet_addr(ppu_context* ctx);
void sys_net_ctx_inet_ntoa(ppu_context* ctx);
void sys_net_ctx_inet_pton(ppu_context* ctx);
void sys_net_ctx_gethostbyname(ppu_context* ctx);
void sys_net_ctx_errno_loc(ppu_context* ctx);
void sys_net_ctx_h_errno_loc(ppu_context* ctx);
void sys_net_ctx_initialize_network_ex(ppu_context* ctx);
void sys_net_ctx_finalize_network(ppu_context* ctx);

// ---- NP core and manager --------------------------------------------------------------------
// 1 between sceNpInit and sceNpTerm (the score, friends and signalling libraries ask).
u8 sceNp_initialised();
// The fake user name: "PS3Player" until sceNpSetFakeUsername changes it.
const char* sceNp_fake_username();
i32 sceNpSetFakeUsername(u32 name);
i32 sceNpInit(u32 pool_size, u32 pool);
i32 sceNpTerm();
i32 sceNpGetNpId(i32 user, u32 out);
i32 sceNpGetOnlineId(i32 user, u32 out);
i32 sceNpGetOnlineName(i32 user, u32 out);
i32 sceNpGetUserProfile(i32 user, u32 out);
i32 sceNpGetAccountRegion(i32 user, u32 out);
i32 sceNpGetAccountAge(i32 user, u32 out);
i32 sceNpGetMyLanguages(u32 out);
i32 sceNpManagerGetStatus(u32 out);
i32 sceNpManagerRegisterCallback(u32 callback, u32 arg);
i32 sceNpManagerUnregisterCallback();
i32 sceNpManagerGetNpId(u32 out);
i32 sceNpManagerGetOnlineId(u32 out);
i32 sceNpManagerGetOnlineName(u32 out);
i32 sceNpManagerGetAccountAge(u32 out);
i32 sceNpManagerGetContentRatingFlag(u32 restricted, u32 age);
i32 sceNpManagerGetChatRestrictionFlag(u32 restricted);
i32 sceNpManagerGetAccountRegion(u32 country, u32 language);
i32 sceNpManagerGetNetworkTime(u32 tick);
i32 sceNpManagerRequestTicket2(u32 np_id, u32 version, u32 service_id, u32 cookie, u32 cookie_size);
i32 sceNpManagerGetTicket(u32 buffer, u32 size);
i32 sceNpManagerGetTicketParam(u32 param_id, u32 out);

// ---- Network control and the resolver ----------------------------------------------------
// 1 when PS3_NET_ONLINE is in the environment (any value, "0" too), else 0; read once.
i32 cellNetCtl_online_mode();
i32 cellNetCtlInit();
i32 cellNetCtlTerm();
i32 cellNetCtlGetState(u32 state);
i32 cellNetCtlGetInfo(i32 code, u32 info);
i32 cellNetCtlGetNatInfo(u32 info);
i32 cellNetCtlAddHandler(u32 handler, u32 arg, u32 hid);
i32 cellNetCtlDelHandler(u32 hid);
i32 cellNetCtlNetStartDialogLoadAsync(u32 param);
i32 cellNetCtlNetStartDialogAbortAsync();
i32 cellNetCtlNetStartDialogUnloadAsync(u32 result);
i32 cellNetInitialize();
i32 cellNetFinalize();
i32 cellNetResolverCreate(u32 id_out);
i32 cellNetResolverDestroy(u32 id);
i32 cellNetResolverStartAsynDNS(u32 id, u32 host, u32 addr_out);
i32 cellNetResolverPollDNS(u32 id, u32 status);

// ---- SSL ------------------------------------------------------------------------------------
i32 cellSslInit(u32 unused, u32 pool_size);
i32 cellSslEnd();
i32 cellSslCertificateLoader(u64 flags, u32 buffer, u32 size, u32 required);
i32 cellSslCertGetSerialNumber(u32 cert, u32 buffer, u32 length);
i32 cellSslCertGetPublicKey(u32 cert, u32 unused, u32 length);
i32 cellSslCertGetNotBefore(u32 cert, u32 time);
i32 cellSslCertGetNotAfter(u32 cert, u32 time);
// Fills the guest buffer from the host's cryptographic generator; 0x80720103 for a null
// buffer, a size of 0, a range past the guest space or a generator that fails.
i32 cellSslGetRandomNumber(u32 buffer, u32 size);

// ---- Reliable UDP ---------------------------------------------------------------------------
i32 cellRudpInit();
i32 cellRudpEnd();
i32 cellRudpCreateContext(u32 unused, u32 handler, u32 arg, u32 id_out);
i32 cellRudpDestroyContext(u32 id);
i32 cellRudpBind(u32 id);
i32 cellRudpConnect(u32 id);
i32 cellRudpClose(u32 id);
i32 cellRudpSend(u32 id);
i32 cellRudpRecv(u32 id, u32 r4, u32 r5, u32 out);
i32 cellRudpGetState(u32 id, u32 state);
i32 cellRudpFlush(u32 id);
i32 cellRudpPoll(u32 id, u32 r4, u32 out);

// ---- Voice chat -----------------------------------------------------------------------------
i32 cellSysutilAvc2LoadAsync(u32 r3, u32 r4, u32 callback, u32 arg);
i32 cellSysutilAvc2Load(u32 r3, u32 r4, u32 callback, u32 arg);
i32 cellSysutilAvc2Unload();
i32 cellSysutilAvc2UnloadAsync();
i32 cellSysutilAvc2JoinChatRequest();
i32 cellSysutilAvc2LeaveChatRequest();
i32 cellSysutilAvc2IsMicAttached(u32 r3, u32 out);

// ---- Score rankings over the relay (main-registry form; the four ranking forms take more
// than eight arguments and are override handlers, registered by name) -----------------------
i32 sceNpScoreInit();
i32 sceNpScoreTerm();
i32 sceNpScoreCreateTitleCtx(u32 communication_id, u32 passphrase, u32 np_id);
i32 sceNpScoreDestroyTitleCtx(i32 id);
i32 sceNpScoreCreateTransactionCtx(i32 title);
i32 sceNpScoreDestroyTransactionCtx(i32 id);
i32 sceNpScoreAbortTransaction(i32 id);
i32 sceNpScorePollAsync(i32 id, u32 result_out);
i32 sceNpScoreWaitAsync(i32 id, u32 result_out);
i32 sceNpScoreRecordScoreAsync(i32 id, u32 board, i64 score, u32 comment, u32 game_info, u32 rank_out, u32 option);
i32 sceNpScoreRecordScore(i32 id, u32 board, i64 score, u32 comment, u32 game_info, u32 rank_out, u32 option);
// Arguments 9 and later come from the guest stack at r1 + 112 + 8 * (k - 9).
void sceNpScoreGetRankingByRangeAsync(ppu_context* ctx);
void sceNpScoreGetRankingByRange(ppu_context* ctx);
void sceNpScoreGetRankingByNpIdAsync(ppu_context* ctx);
void sceNpScoreGetRankingByNpId(ppu_context* ctx);
// Registers the four ranking handlers under the NIDs of their names (start-up's override row).
void sceNpScore_register_by_name();

// ---- Network terms --------------------------------------------------------------------------
i32 sceNpEulaCheckEulaStatus(u32 r3, u32 r4, u64 r5, u32 callback, u32 arg);
i32 sceNpEulaAbort();
i32 sceNpEulaShowCurrentEula(u32 r3, u64 r4, u32 callback, u32 arg);
i32 cellSysutilNpEulaCheck();
// Queues a pending terms result to its callback (step 3 of every cellSysutilCheckCallback).
void sceNpEula_deliver_pending();

// ---- Host services the libraries use (tests replace them) -----------------------------------
// Null slots use the host's own service.
struct net_host_hooks {
  u64 (*unix_seconds)();                                // the real-time clock, whole seconds since 1970
  bool (*host_name)(char* out, std::size_t size);       // host_net_host_name
  bool (*lookup_ipv4)(const char* name, u8 out[4]);     // host_net_lookup_ipv4
  bool (*random_bytes)(void* out, std::size_t size);    // host_random_bytes
  void (*sleep_ms)(u32 ms);                             // host_sleep_ms (the offline poll and select waits, the score waits)
  u64 (*tick_ms)();                                     // the host's millisecond tick (the relay's call waits and timers)
  int (*lookup_ipv4_list)(const char* name, u8 (*out)[4], int max);  // host_net_lookup_ipv4_list (the relay server's name)
};
extern net_host_hooks g_net_host_hooks;

// ---- Tests ----------------------------------------------------------------------------------
// Every library's state back to the process start (offline counter and errno word, NP,
// network control, resolver, SSL, RUDP, voice chat, terms, the relay client) and the
// switches re-read on next use. No other thread may be calling.
void net_reset();
