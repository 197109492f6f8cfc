// Limits of the network libraries, each with what it bounds and what a full table answers.
#pragma once
#include "guest_types.h"

// The socket layer over host sockets.
inline constexpr u32 NET_SOCKET_SLOTS = 128;          // socket table slots: ids 1-127 (0 is never given out, the guest's "no socket"); with all in use socket and accept answer ENOMEM
inline constexpr u32 NET_ACCEPT_QUEUE = 8;            // relayed streams waiting for accept; with 8 queued a further one is closed at once
inline constexpr u32 NET_POLL_MAX = 64;               // entries of one socketpoll and ids of one socketselect (one host poll list); more answer EINVAL
inline constexpr u32 NET_ACCEPT_WAIT_MS = 100;        // a blocking P2P accept looks at the relayed-accept queue this often
inline constexpr u32 NET_HOSTENT_BYTES = 320;         // gethostbyname's guest host entry, its lists and its name
inline constexpr u32 NET_HOSTENT_NAME_MAX = 255;      // characters of the name kept in the host entry (and looked up); longer names are cut
inline constexpr u32 NET_NTOA_BYTES = 16;             // inet_ntoa's guest text, "255.255.255.255" and its NUL
inline constexpr u32 NET_INET_TEXT_MAX = 64;          // an address text read from the guest; a longer one is not an address
inline constexpr u32 NET_HOST_EXPORTS = 28;           // the online socket rows registered with PS3_NET_ONLINE

inline constexpr u32 NET_OFFLINE_FIRST_ID = 3;        // the first offline socket id; later ones count up and are never reused
inline constexpr u32 NET_OFFLINE_ERRNO_BYTES = 16;    // the offline errno word's bump allocation (16 aligned to 16)
inline constexpr u32 NET_OFFLINE_POLL_ENTRIES = 64;   // offline socketpoll clears at most this many entries' returned events
inline constexpr u32 NET_OFFLINE_POLL_MAX_MS = 100;   // offline socketpoll sleeps at most this long
inline constexpr u32 NET_OFFLINE_WAIT_MS = 10;        // offline socketpoll (negative time-out) and select (no time value) sleep this long
inline constexpr i64 NET_OFFLINE_SELECT_MAX_US = 100000;  // offline socketselect sleeps at most this long
inline constexpr u32 NET_FD_SET_WORDS = 32;           // a guest fd_set: 32 words, ids 0..1023

inline constexpr u32 QRRL_ID_MAX = 16;                // an online id's characters; longer texts are cut
inline constexpr u32 QRRL_ID_MIN = 3;                 // fewer filtered characters make an id not valid
inline constexpr u32 QRRL_DEFAULT_P2P_PORT = 3658;    // the P2P port without PS3_NET_P2P_PORT
inline constexpr u32 QRRL_DEFAULT_SERVER_PORT = 36100;// the relay port when QRRL_SERVER names none
inline constexpr u32 QRRL_SERVER_TEXT = 256;          // QRRL_SERVER is read into this many bytes; longer values are cut
inline constexpr u32 QRRL_PAYLOAD_MAX = 0xFFFB;       // a client frame's payload (its u16 length counts 4 more); longer sends are refused with 0
inline constexpr u32 QRRL_RECEIVE_MAX = 256 * 1024;   // bytes one receive takes off the control socket; the rest waits for the next pump
inline constexpr u32 QRRL_QUEUE_MAX = 1024;           // frames queued on a connection; one more marks it broken (a server that floods)
inline constexpr u32 QRRL_BUFFER_FIRST = 8192;        // the receive buffer's first capacity; it doubles when 4095 bytes or fewer are free
inline constexpr u32 QRRL_KEEPALIVE_S = 20;           // a poll this many seconds after the last send sends a keep-alive first
inline constexpr u32 QRRL_LOGIN_MS = 5000;            // connecting and the login reply together; then qrrl_open gives up
inline constexpr u32 QRRL_SEND_WAIT_MS = 1000;        // a send that would block waits this long for room, then tries again
inline constexpr u32 QRRL_CALL_WAIT_MS = 10;          // a call waits this long for the socket to become readable between looks
inline constexpr u32 QRRL_ADDRESSES_MAX = 16;         // addresses of the server's name tried in turn; further ones are not tried
inline constexpr u32 QRRL_PENDING_SLOTS = 64;         // requests awaiting a reply; with all taken qrrl_request answers 0 and sends nothing
inline constexpr u32 QRRL_ATTRS_MAX = 16;             // attributes read from one block; reading stops after them
inline constexpr u32 QRRL_ATTR_DATA_MAX = 256;        // a binary attribute's data; a longer one stops the block's reading
inline constexpr u32 QRRL_ROOM_MEMBERS_READ = 16;     // member records read from a joined-room reply; later ones are not read
inline constexpr u32 QRRL_PEERS = 8;                  // peers the relay client probes and relays for; with all taken a further peer is ignored and goes directly
inline constexpr u32 QRRL_PROBES = 5;                 // probes a new or moved peer gets; a re-add with the same address after they are used up gives 5 more
inline constexpr u32 QRRL_PROBE_GAP_MS = 200;         // time between two probes to one peer
inline constexpr u32 QRRL_RELAY_AFTER_MS = 3000;      // a peer silent this long after its first probe has its datagrams relayed (when the login allows)
inline constexpr u32 QRRL_HELLO_FAST_MS = 500;        // hellos go this often until the server's reflection arrives
inline constexpr u32 QRRL_HELLO_SLOW_MS = 20000;      // and this often after it, to keep the P2P socket's mapping alive
inline constexpr u32 QRRL_STREAM_ACCEPT_MS = 5000;    // an offered relayed stream's handshake waits this long for each read
inline constexpr u32 QRRL_STREAM_OPEN_MS = 12000;     // a relayed connect's handshake waits this long (the server waits for the other side's accept)
inline constexpr u32 QRRL_RELAYED_STACK = 1536;       // a relayed datagram up to this size is built on the stack; larger ones are allocated
inline constexpr u32 QRRL_RELAYED_PAYLOAD_MAX = 65507 - 17;  // the largest game datagram that fits one relayed UDP datagram (65,507 bytes of IPv4 UDP payload less the 17-byte head); longer sends fail with EMSGSIZE

inline constexpr u32 NP2_CONTEXTS = 8;                // matching contexts, ids 1-8; a ninth CreateContext answers 0x80022C04
inline constexpr u32 NP2_EVENT_SLOTS = 64;            // event data kept for GetEventData; a key older than 64 newer ones answers 0x80022C08
inline constexpr u32 NP2_ROOM_MEMBERS = 16;           // members of a context's room; a seventeenth pushed member is dropped
inline constexpr u32 NP2_SIGNALING_SLOTS = 16;        // queued "connection established" notifications; with all taken one more is dropped
inline constexpr u32 NP2_SIGNALING_DELAY_MS = 1000;   // a member counts as connected this long after it became known (PS3_NP_SIGNALING_DELAY_MS)
inline constexpr u32 NP2_SEARCH_FILTERS = 8;          // integer filters of one SearchRoom; later ones are not used
inline constexpr u32 NP2_SEARCH_ATTR_IDS = 16;        // attribute ids one SearchRoom asks back; later ones are not used
inline constexpr u32 NP2_MESSAGE_MAX = 65280;         // bytes of one room message; a longer SendRoomMessage answers 0x80022C03
inline constexpr u32 NP2_MESSAGE_DESTINATIONS = 16;   // member ids of one SendRoomMessage list; later ones get nothing
inline constexpr u32 NP2_BLOB_FIRST = 1024;           // event data's first capacity; it doubles until a field fits
inline constexpr u32 NP2_FIXUPS_FIRST = 32;           // event data's first fix-up capacity; it doubles when full

inline constexpr u32 NP_NAME_MAX = 16;                // the fake user name's characters; longer names are cut
inline constexpr u32 NP_ONLINE_NAME_MAX = 47;         // characters of the online-name text
inline constexpr u32 NP_TICKET_COOKIE_MAX = 1024;     // a larger ticket cookie is refused (0x8002A015)

inline constexpr u32 NETCTL_HANDLERS = 3;             // network-control handler slots; a fourth AddHandler answers 0x80130103
inline constexpr u32 NETCTL_INFO_BYTES = 256;         // the GetInfo record, cleared before each answer
inline constexpr u32 NET_RESOLVERS = 8;               // resolver slots; a ninth ResolverCreate answers 0x80130104
inline constexpr u32 NET_HOST_NAME_MAX = 255;         // a resolver host name's characters; longer texts are cut

inline constexpr u32 SCORE_TITLE_CTXS = 8;            // score title contexts, ids 1-8; a ninth create answers 0x8002AA04
inline constexpr u32 SCORE_TRANSACTIONS = 32;         // score transactions, ids 1-32; a 33rd create answers 0x8002AA04
inline constexpr u32 SCORE_RANKS_MAX = 100;           // entries one ranking request asks for; a larger array count asks for this many
inline constexpr u32 SCORE_COMMENT_MAX = 63;          // comment bytes sent or stored (a stored comment element is 64 bytes with its NUL)
inline constexpr u32 SCORE_WAIT_PASSES = 1000;        // pumps of one wait before it gives up with 0x8002A1A1 (10 ms sleeps: about 10 s)
inline constexpr u32 SCORE_WAIT_SLEEP_MS = 10;        // sleep between two pumps of a wait

inline constexpr u32 RUDP_CONTEXTS = 8;               // reliable-UDP contexts; a ninth answers 0x80770004
inline constexpr u32 SSL_RANDOM_PIECE = 4096;         // random bytes are made in host pieces of this size, then copied

inline constexpr u32 SIGNALING_CONTEXTS = 8;          // signalling contexts, ids 1-8; a ninth CreateCtx answers 0x80022A04
inline constexpr u32 SIGNALING_CONNECTIONS = 16;      // known peers per process, never freed; a 17th activation answers 0x80022A04

inline constexpr u32 HTTP_CLIENTS = 8;                // HTTP clients, ids 0-7; a ninth CreateClient answers 0x80710103
inline constexpr u32 HTTP_TRANSACTIONS = 32;          // HTTP transactions, ids 0-31; a 33rd answers 0x80710103
inline constexpr u32 HTTP_CUSTOM_HEADERS = 16;        // request headers per transaction; a 17th answers 0x80710106
inline constexpr u32 HTTP_HEADER_NAME_MAX = 127;      // a custom header name's characters; longer names are cut
inline constexpr u32 HTTP_HEADER_VALUE_MAX = 511;     // a custom header value's characters; longer values are cut
inline constexpr u32 HTTP_METHOD_MAX = 15;            // a method's characters; longer texts are cut
inline constexpr u32 HTTP_HOST_MAX = 255;             // a transaction's host characters; longer texts are cut
inline constexpr u32 HTTP_PATH_MAX = 511;             // a transaction's path characters; longer texts are cut
inline constexpr u32 HTTP_URL_BYTES = 1024;           // the URL text kept for messages
inline constexpr u32 HTTP_HEAD_BUFFER = 8192;         // the response head buffer: a head without CR LF CR LF in 8,191 bytes answers 0x80710109
inline constexpr u32 URI_RECORD_BYTES = 2708;         // the utilities' URI record (ParseUri, BuildUri)
inline constexpr u32 HTTP_UTIL_TEXT_MAX = 65535;      // characters of a guest text the HTTP utilities read (URI, unescape and form inputs); longer texts are cut

inline constexpr u32 TUS_CONTEXTS = 8;                // title-user-storage contexts, ids 0-7; a ninth CreateCtx answers 0x80022E04
inline constexpr u32 TUS_SLOTS = 64;                  // variable slots and data slots, ids 0-63; others answer 0x80022E03
inline constexpr u32 TUS_INFO_BYTES = 384;            // a data slot's info block after its info word
inline constexpr u32 TUS_DATA_MAX = 16u << 20;        // bytes one SetData keeps in host memory; larger answers 0x80022E04
inline constexpr u32 LOOKUP_TITLE_CONTEXTS = 8;       // profile-lookup title contexts, ids 1-8; a ninth answers 0x8002AA04
inline constexpr u32 LOOKUP_TRANSACTIONS = 32;        // profile-lookup transactions, ids 1-32; a 33rd answers 0x8002AA04

inline constexpr u32 TROPHY_CONTEXTS = 4;             // trophy contexts, ids 1-4; a fifth CreateContext answers 0x80551604
inline constexpr u32 TROPHY_HANDLES = 4;              // trophy handles, ids 1-4; a fifth CreateHandle answers 0x80551604
inline constexpr u32 TROPHY_SLOTS = 128;              // trophy ids 0-127 of every set; others answer 0x80551603
inline constexpr u32 TROPHY_COMM_ID_MAX = 14;         // a communication id's characters ([A-Za-z0-9_-]; others refused, 0x80551603)
inline constexpr u32 TROPHY_DIR_MAX = 511;            // the trophy folder's characters; longer texts are cut
inline constexpr u32 TROPHY_PATH_MAX = 1023;          // a trophy file's path characters
inline constexpr u32 TROPHY_LINE_MAX = 255;           // characters of one trophy-file line read at a time
