// The HTTP client's tables, shared by its client, request and response files.
#pragma once
#include <vector>

#include "net/cellHttp.h"
#include "net/net_internal.h"

inline constexpr i32 HTTP_NOT_INITIALIZED = static_cast<i32>(0x80710101);
inline constexpr i32 HTTP_ALREADY_INITIALIZED = static_cast<i32>(0x80710102);
inline constexpr i32 HTTP_OUT_OF_SLOTS = static_cast<i32>(0x80710103);
inline constexpr i32 HTTP_INVALID_ID = static_cast<i32>(0x80710104);
inline constexpr i32 HTTP_NULL_POINTER = static_cast<i32>(0x80710105);
inline constexpr i32 HTTP_TOO_MANY = static_cast<i32>(0x80710106);
inline constexpr i32 HTTP_NOT_CONNECTED = static_cast<i32>(0x80710107);
inline constexpr i32 HTTP_SEND_FAILED = static_cast<i32>(0x80710108);
inline constexpr i32 HTTP_RECV_FAILED = static_cast<i32>(0x80710109);
inline constexpr i32 HTTP_ABORTED = static_cast<i32>(0x8071010C);
inline constexpr i32 HTTP_NO_CONTENT_LENGTH = static_cast<i32>(0x80710017);
inline constexpr i32 HTTP_SOCKETS_UNAVAILABLE = static_cast<i32>(0x807101FF);

struct cellHttp_client {
  u32 in_use;
  u32 resolve_timeout_us;
  u32 connect_timeout_us;
  u32 send_timeout_us;
  u32 recv_timeout_us;
};

struct cellHttp_header_text {
  char name[HTTP_HEADER_NAME_MAX + 1];
  char value[HTTP_HEADER_VALUE_MAX + 1];
};

struct cellHttp_transaction {
  u32 in_use;
  u32 client;
  char method[HTTP_METHOD_MAX + 1];
  char url[HTTP_URL_BYTES];
  char host[HTTP_HOST_MAX + 1];
  char path[HTTP_PATH_MAX + 1];
  u32 port;
  u32 https;  // the scheme is "https": refused at send, there is no TLS layer
  i32 status_code;
  u64 content_length;
  u32 content_length_known;
  u64 request_content_length;
  u32 request_content_length_set;
  u32 aborted;
  cellHttp_header_text headers[HTTP_CUSTOM_HEADERS];
  u32 header_count;
  i64 socket = NET_NO_HOST_SOCKET;
  u32 head_received;
  u32 body_received;
  u32 end_of_stream;
  char head[HTTP_HEAD_BUFFER];
  u32 head_fill;
  u32 head_length;  // the head's bytes through CR LF CR LF once received
  std::vector<u8> surplus;  // body bytes that came with the head, not yet handed over
};

extern cellHttp_client g_http_clients[HTTP_CLIENTS];
extern cellHttp_transaction g_http_transactions[HTTP_TRANSACTIONS];
extern u8 g_http_initialised;

// The transaction checks of every transaction handler: 0x80710101, 0x80710104, else 0
// and *out the transaction.
i32 cellHttp_transaction_of(u32 id, cellHttp_transaction** out);
// Closes the socket and clears the head, the counters and the surplus.
void cellHttp_reset_transaction(cellHttp_transaction& t);
// Reads and parses the response head when it is not received yet: 0 or the error.
i32 cellHttp_read_head(u32 id, cellHttp_transaction& t);
