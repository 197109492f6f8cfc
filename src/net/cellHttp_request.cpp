// SendRequest: a new connection for each request (every result of the host's lookup
// tried in order), the request head built in a growing buffer, then the body straight
// from guest memory.
#include <cstdio>
#include <string>

#include "host/host.h"
#include "net/cellHttp_internal.h"
#include "ppu/store_protocol.h"

namespace {

// Sends one request for a transaction, start to finish. Any earlier connection and response state
// is dropped, a new socket is connected with the client's time-outs, and the head and then the
// body are written in full. Only then does the transaction own the socket, which is what the
// receive side looks for. Once the abort test is passed, each way out stores the sent count, 0 on
// failure; that output is optional.
void store_sent(u32 sent_out, u32 value) {
  if (sent_out != 0 && net_guest_range_ok(sent_out, 4)) vm_store32_hle(sent_out, value);
}

// A send may take only part of the data, so the loop goes on from what was taken. A result of 0
// counts as failure, or the loop could run forever.
bool send_all(i64 socket, const u8* data, u64 size) {
  u64 done = 0;
  while (done < size) {
    const i64 n = host_socket_send(socket, data + done, static_cast<std::size_t>(size - done), nullptr, 0);
    if (n <= 0) return false;
    done += static_cast<u64>(n);
  }
  return true;
}

std::string request_head(const cellHttp_transaction& t, u32 body_size) {
  std::string head;
  head.reserve(256);
  head += t.method;
  head += ' ';
  head += t.path;
  head += " HTTP/1.1\r\nHost: ";
  head += t.host;
  head += "\r\n";
  // The real body size wins over the length the guest set, so a send with a body carries one such
  // line from here. With size 0 the set length is used, if there is one.
  if (body_size != 0) head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  else if (t.request_content_length_set) head += "Content-Length: " + std::to_string(t.request_content_length) + "\r\n";
  // Custom headers follow in the order they were added, and are not compared with the Host and
  // Content-Length lines above.
  for (u32 i = 0; i < t.header_count; i++) {
    head += t.headers[i].name;
    head += ": ";
    head += t.headers[i].value;
    head += "\r\n";
  }
  // The empty line that ends the head.
  head += "\r\n";
  return head;
}

}  // namespace

i32 cellHttpSendRequest(u32 trans, u32 body, u32 body_size, u32 sent_out) {
  cellHttp_transaction* tp = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &tp); e != 0) return e;
  cellHttp_transaction& t = *tp;
  // Tested before the reset below, so an aborted transaction is left as it is.
  if (t.aborted) {
    std::printf("[cellHttp] SendRequest(trans=%u) - transaction aborted\n", trans);
    return HTTP_ABORTED;
  }
  std::printf("[cellHttp] SendRequest(trans=%u, %s %s, bodySize=%u)\n", trans, t.method,
              cellHttp_log_url(t.url).c_str(), body_size);
  // Closes the last connection and empties the head buffer and surplus; otherwise the next receive
  // would still find the old response marked as received.
  cellHttp_reset_transaction(t);
  // There is no TLS layer: an https request would carry its head (cookies, tokens) in
  // clear, so it is refused before anything is sent.
  if (t.https) {
    std::printf("[cellHttp]   https is not supported: nothing sent to %s:%u\n", t.host, t.port);
    store_sent(sent_out, 0);
    return HTTP_NOT_CONNECTED;
  }
  if (body != 0 && body_size != 0 && !net_guest_range_ok(body, body_size)) {
    store_sent(sent_out, 0);
    return HTTP_NULL_POINTER;
  }
  // The index is valid because destroying a client frees its transactions too.
  const cellHttp_client& c = g_http_clients[t.client];
  const host_connect_result r = host_socket_connect_name(t.host, static_cast<unsigned short>(t.port),
                                                         static_cast<int>(cellHttp_timeout_ms(c.send_timeout_us)),
                                                         static_cast<int>(cellHttp_timeout_ms(c.recv_timeout_us)));
  if (r.stage != HOST_CONNECT_OK) {
    if (r.stage == HOST_CONNECT_LOOKUP) std::printf("[cellHttp]   getaddrinfo failed for '%s': %d\n", t.host, r.error);
    else if (r.stage == HOST_CONNECT_SOCKET) std::printf("[cellHttp]   socket() failed\n");
    else std::printf("[cellHttp]   connect() failed to %s:%u\n", t.host, t.port);
    store_sent(sent_out, 0);
    return HTTP_NOT_CONNECTED;
  }
  std::printf("[cellHttp]   Connected to %s:%u\n", t.host, t.port);
  const std::string head = request_head(t, body_size);
  bool ok = send_all(r.socket, reinterpret_cast<const u8*>(head.data()), head.size());
  if (!ok) std::printf("[cellHttp]   Failed to send request headers\n");
  if (ok && body != 0 && body_size != 0) {
    // The guest range is committed before the host reads straight from it.
    net_guest_commit(body, body_size);
    ok = send_all(r.socket, vm_ptr(body), body_size);
    if (!ok) std::printf("[cellHttp]   Failed to send request body\n");
  }
  if (!ok) {
    // The transaction does not hold this socket yet, so nothing else would close it.
    host_socket_close(r.socket);
    store_sent(sent_out, 0);
    return HTTP_SEND_FAILED;
  }
  std::printf("[cellHttp]   Request sent (%d header bytes + %u body bytes)\n", static_cast<int>(head.size()), body_size);
  // Set only after the whole request went out, so a receive after a failed send finds no socket
  // and returns HTTP_NOT_CONNECTED.
  t.socket = r.socket;
  store_sent(sent_out, body_size);
  return 0;
}
