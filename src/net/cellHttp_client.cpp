// The HTTP client's library state, clients and transactions: creation, destruction,
// time-outs, request headers and abort. Sending is cellHttp_request.cpp, receiving
// cellHttp_response.cpp.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/host.h"
#include "net/cellHttp_internal.h"
#include "ppu/store_protocol.h"

// Keeps clients and transactions in fixed tables whose indexes are the ids given to the guest.
// Init must come first, then a client, then its transactions; each transaction names its client by
// index and takes its time-outs from there. Lookups go through one check of state, range and use,
// and slots are emptied through one function that closes the socket first. End and the reset empty
// both tables, so old ids stop working and are later given out again.
cellHttp_client g_http_clients[HTTP_CLIENTS];
cellHttp_transaction g_http_transactions[HTTP_TRANSACTIONS];
u8 g_http_initialised = 0;

namespace {

// In microseconds: 30 seconds for lookup and connection, 120 seconds for sending and receiving.
constexpr u32 DEFAULT_RESOLVE_US = 30000000, DEFAULT_CONNECT_US = 30000000;
constexpr u32 DEFAULT_SEND_US = 120000000, DEFAULT_RECV_US = 120000000;
// Offsets in a record of 24 bytes that holds guest addresses of texts, unlike the record of the
// URI utilities, which holds the texts themselves.
constexpr u32 URI_SCHEME_AT = 0, URI_HOST_AT = 4, URI_PATH_AT = 16, URI_PORT_AT = 20;
constexpr u32 URI_POINTER_RECORD = 24;
constexpr u32 DEFAULT_PORT = 80;

// The socket must be closed before the assignment, which would otherwise overwrite its handle and
// leave it open. The fresh value has in_use 0 and no socket.
void free_transaction(cellHttp_transaction& t) {
  cellHttp_reset_transaction(t);
  t = cellHttp_transaction{};
}

// Slots not in use pass through here too; they hold NET_NO_HOST_SOCKET, so nothing is closed for
// them.
void clear_tables() {
  for (cellHttp_transaction& t : g_http_transactions) free_transaction(t);
  for (cellHttp_client& c : g_http_clients) c = {};
}

// Stores a time-out into the transaction's client; applies the send or receive one to
// an open socket at once.
i32 set_timeout(u32 id, u32 us, const char* what, u32 cellHttp_client::*field, int option) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(id, &t); e != 0) return e;
  // The value belongs to the client, so setting it through one transaction changes it for the
  // client's other transactions as well. Their sockets that are already open keep the old value.
  g_http_clients[t->client].*field = us;
  // The resolve and connect setters pass -1, as they have no socket option to change.
  if (option >= 0 && t->socket != NET_NO_HOST_SOCKET)
    host_socket_set_option(t->socket, static_cast<host_sockopt>(option), static_cast<int>(cellHttp_timeout_ms(us)));
  std::printf("[cellHttp] %s(trans=%u, %u us)\n", what, id, us);
  return 0;
}

}  // namespace

i32 cellHttp_transaction_of(u32 id, cellHttp_transaction** out) {
  if (!g_http_initialised) return HTTP_NOT_INITIALIZED;
  // The range is tested before the table is read. On an error *out is left as it was.
  if (id >= HTTP_TRANSACTIONS || !g_http_transactions[id].in_use) return HTTP_INVALID_ID;
  *out = &g_http_transactions[id];
  return 0;
}

// Clears only what belongs to one exchange. The request headers, the request's content length, the
// abort mark, and the last status and content length stay, so headers added before a send survive
// the reset that the send makes.
void cellHttp_reset_transaction(cellHttp_transaction& t) {
  if (t.socket != NET_NO_HOST_SOCKET) host_socket_close(t.socket);
  t.socket = NET_NO_HOST_SOCKET;
  t.head_fill = t.head_length = t.head_received = t.body_received = t.end_of_stream = 0;
  t.surplus.clear();
}

i32 cellHttpInit(u32 pool, u32 pool_size) {
  std::printf("[cellHttp] Init(pool=0x%08X, poolSize=%u)\n", pool, pool_size);
  if (g_http_initialised) return HTTP_ALREADY_INITIALIZED;
  // The host's sockets are started before the state changes, so a failure leaves the library
  // uninitialised and Init can be called again.
  if (!host_net_start()) {
    std::printf("[cellHttp] WSAStartup failed\n");
    return HTTP_SOCKETS_UNAVAILABLE;
  }
  clear_tables();
  g_http_initialised = 1;
  return 0;
}

i32 cellHttpEnd() {
  std::printf("[cellHttp] End()\n");
  if (!g_http_initialised) return HTTP_NOT_INITIALIZED;
  clear_tables();
  g_http_initialised = 0;
  return 0;
}

i32 cellHttpCreateClient(u32 client_out) {
  if (!g_http_initialised) return HTTP_NOT_INITIALIZED;
  if (client_out == 0 || !net_guest_range_ok(client_out, 4)) return HTTP_NULL_POINTER;
  for (u32 id = 0; id < HTTP_CLIENTS; id++) {
    if (g_http_clients[id].in_use) continue;
    // The values follow the order of the fields in cellHttp_client: in_use, resolve, connect,
    // send, receive. All are u32, so a changed order would still compile.
    g_http_clients[id] = {1, DEFAULT_RESOLVE_US, DEFAULT_CONNECT_US, DEFAULT_SEND_US, DEFAULT_RECV_US};
    vm_store32_hle(client_out, id);
    std::printf("[cellHttp] CreateClient(id=%u)\n", id);
    return 0;
  }
  return HTTP_OUT_OF_SLOTS;
}

i32 cellHttpDestroyClient(u32 client) {
  if (!g_http_initialised) return HTTP_NOT_INITIALIZED;
  if (client >= HTTP_CLIENTS || !g_http_clients[client].in_use) return HTTP_INVALID_ID;
  // The transactions go first, because they point at this slot by index; one left behind would
  // take the time-outs of the next client given the same id.
  for (cellHttp_transaction& t : g_http_transactions)
    if (t.in_use && t.client == client) free_transaction(t);
  g_http_clients[client] = {};
  std::printf("[cellHttp] DestroyClient(id=%u)\n", client);
  return 0;
}

// Arguments, client and free slot are checked before the slot is touched, so a refused call leaves
// the table as it was.
i32 cellHttpCreateTransaction(u32 trans_out, u32 client, u32 method, u32 uri) {
  if (!g_http_initialised) return HTTP_NOT_INITIALIZED;
  if (trans_out == 0 || method == 0 || uri == 0 || !net_guest_range_ok(trans_out, 4) ||
      !net_guest_range_ok(uri, URI_POINTER_RECORD))
    return HTTP_NULL_POINTER;
  const u32 scheme_ea = vm_read32(uri + URI_SCHEME_AT), host_ea = vm_read32(uri + URI_HOST_AT);
  const u32 path_ea = vm_read32(uri + URI_PATH_AT), port = vm_read32(uri + URI_PORT_AT);
  if (client >= HTTP_CLIENTS || !g_http_clients[client].in_use) return HTTP_INVALID_ID;
  u32 id = 0;
  while (id < HTTP_TRANSACTIONS && g_http_transactions[id].in_use) id++;
  if (id == HTTP_TRANSACTIONS) return HTTP_OUT_OF_SLOTS;
  cellHttp_transaction& t = g_http_transactions[id];
  free_transaction(t);
  t.in_use = 1;
  t.client = client;
  net_read_text(method, t.method, sizeof t.method);
  if (host_ea != 0) net_read_text(host_ea, t.host, sizeof t.host);
  else std::snprintf(t.host, sizeof t.host, "unknown");
  if (path_ea != 0) net_read_text(path_ea, t.path, sizeof t.path);
  else std::snprintf(t.path, sizeof t.path, "/");
  t.port = port != 0 ? port : DEFAULT_PORT;
  char scheme[16] = "http";
  if (scheme_ea != 0) net_read_text(scheme_ea, scheme, sizeof scheme);
  t.https = std::strcmp(scheme, "https") == 0;
  const std::string url = std::string(scheme) + "://" + t.host + ":" + std::to_string(t.port) + t.path;
  std::snprintf(t.url, sizeof t.url, "%s", url.c_str());
  vm_store32_hle(trans_out, id);
  std::printf("[cellHttp] CreateTransaction(client=%u, %s %s) -> trans=%u\n", client, t.method,
              cellHttp_log_url(t.url).c_str(), id);
  return 0;
}

// Also closes an open connection. The id is free at once and the next CreateTransaction may return
// it.
i32 cellHttpDestroyTransaction(u32 trans) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  free_transaction(*t);
  std::printf("[cellHttp] DestroyTransaction(trans=%u)\n", trans);
  return 0;
}

i32 cellHttpSetResolveTimeOut(u32 trans, u32 us) {
  return set_timeout(trans, us, "SetResolveTimeOut", &cellHttp_client::resolve_timeout_us, -1);
}
i32 cellHttpSetConnectTimeOut(u32 trans, u32 us) {
  return set_timeout(trans, us, "SetConnectTimeOut", &cellHttp_client::connect_timeout_us, -1);
}
i32 cellHttpSetSendTimeOut(u32 trans, u32 us) {
  return set_timeout(trans, us, "SetSendTimeOut", &cellHttp_client::send_timeout_us, HOST_SO_SNDTIMEO_MS);
}
i32 cellHttpSetRecvTimeOut(u32 trans, u32 us) {
  return set_timeout(trans, us, "SetRecvTimeOut", &cellHttp_client::recv_timeout_us, HOST_SO_RCVTIMEO_MS);
}

i32 cellHttpSetRequestContentLength(u32 trans, u64 length) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  t->request_content_length = length;
  // A flag of its own makes a length of 0 count as set. SendRequest uses the value only when its
  // own body size is 0.
  t->request_content_length_set = 1;
  std::printf("[cellHttp] SetRequestContentLength(trans=%u, %llu)\n", trans, static_cast<unsigned long long>(length));
  return 0;
}

// The log shows a header's name and only its value's length: games carry cookies,
// tokens and keys in custom headers.
i32 cellHttpAddRequestHeader(u32 trans, u32 name, u32 value) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  if (name == 0 || value == 0) return HTTP_NULL_POINTER;
  // Tested before the count grows, so a refused header changes nothing. Headers are only added: a
  // repeated name gives a second line, and they go out again with each later send.
  if (t->header_count >= HTTP_CUSTOM_HEADERS) {
    std::printf("[cellHttp] AddRequestHeader - too many custom headers\n");
    return HTTP_TOO_MANY;
  }
  cellHttp_header_text& h = t->headers[t->header_count++];
  net_read_text(name, h.name, sizeof h.name);
  const u32 value_len = net_read_text(value, h.value, sizeof h.value);
  std::printf("[cellHttp] AddRequestHeader(trans=%u, '%s: <%u bytes>')\n", trans, h.name, value_len);
  return 0;
}

i32 cellHttpAbortTransaction(u32 trans) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  // Nothing but freeing the slot clears this mark, so later sends and receives on the transaction
  // return HTTP_ABORTED and the guest must create a new one.
  t->aborted = 1;
  cellHttp_reset_transaction(*t);
  std::printf("[cellHttp] AbortTransaction(trans=%u)\n", trans);
  return 0;
}

// Does the work of End, but without a log line and whether or not the library was initialised.
void cellHttp_reset() {
  clear_tables();
  g_http_initialised = 0;
}
