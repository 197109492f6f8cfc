// The response side of a transaction: the head read into its 8 KiB buffer and parsed,
// the body handed over from the surplus and then received straight into guest memory,
// and the head getters.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "net/cellHttp_internal.h"
#include "ppu/store_protocol.h"

namespace {

// Receives the response of a sent request in two stages. The head is read once into the
// transaction's buffer, by whichever call needs it first, and parsed; bytes that came after it are
// kept as surplus. Body calls then hand out the surplus before they read the socket, counting up
// to the content length or to the end of the stream. Some getters read the head when needed,
// others return only what is already stored.
constexpr u32 HEAD_MAX = HTTP_HEAD_BUFFER - 1;  // bytes searched for the end of the head

bool out_ok(u32 ea, u32 size) { return ea != 0 && net_guest_range_ok(ea, size); }

void store_received(u32 out, u32 value) {
  if (out_ok(out, 4)) vm_store32_hle(out, value);
}

}  // namespace

// May block in the receive. On failure the transaction is reset, which closes the socket, so the
// guest has to send again.
i32 cellHttp_read_head(u32 id, cellHttp_transaction& t) {
  if (t.head_received) return 0;
  std::printf("[cellHttp] RecvResponse(trans=%u) - reading response headers\n", id);
  u32 head_length = cellHttp_head_length(t.head, t.head_fill);
  while (head_length == 0 && t.head_fill < HEAD_MAX) {
    const i64 n = host_socket_recv(t.socket, t.head + t.head_fill, HEAD_MAX - t.head_fill, 0, nullptr, nullptr);
    if (n <= 0) {
      std::printf("[cellHttp]   recv() failed during header read (n=%d)\n", static_cast<int>(n));
      cellHttp_reset_transaction(t);
      return HTTP_RECV_FAILED;
    }
    t.head_fill += static_cast<u32>(n);
    // The search starts from the beginning each time, because the four end bytes can be split
    // between two receives.
    head_length = cellHttp_head_length(t.head, t.head_fill);
  }
  // The buffer is full and still holds no end of head.
  if (head_length == 0) {
    std::printf("[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n");
    cellHttp_reset_transaction(t);
    return HTTP_RECV_FAILED;
  }
  const std::string head(t.head, head_length);
  i32 status = 0;
  if (!cellHttp_status_line(head, &status)) {
    std::printf("[cellHttp]   Failed to parse status line\n");
    cellHttp_reset_transaction(t);
    return HTTP_RECV_FAILED;
  }
  t.status_code = status;
  std::printf("[cellHttp]   Response status: %d\n", status);
  u64 length = 0;
  t.content_length_known = cellHttp_content_length(head, &length) ? 1 : 0;
  t.content_length = t.content_length_known ? length : 0;
  if (t.content_length_known)
    std::printf("[cellHttp]   Content-Length: %llu\n", static_cast<unsigned long long>(length));
  // The last receive can bring body bytes too: with 1,000 bytes filled and a head of 200, 800 go
  // to the surplus. Without this they would be lost to the body.
  t.surplus.assign(reinterpret_cast<const u8*>(t.head) + head_length, reinterpret_cast<const u8*>(t.head) + t.head_fill);
  t.head_length = head_length;
  // Set after the parsing succeeded; from here on later calls return at once and leave the buffer
  // alone.
  t.head_received = 1;
  return 0;
}

i32 cellHttpRecvResponse(u32 trans, u32 buffer, u32 size, u32 received_out) {
  cellHttp_transaction* tp = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &tp); e != 0) {
    store_received(received_out, 0);
    return e;
  }
  cellHttp_transaction& t = *tp;
  if (t.aborted) {
    std::printf("[cellHttp] RecvResponse(trans=%u) - transaction aborted\n", trans);
    store_received(received_out, 0);
    return HTTP_ABORTED;
  }
  if (t.socket == NET_NO_HOST_SOCKET) {
    std::printf("[cellHttp] RecvResponse(trans=%u) - no socket (send first)\n", trans);
    store_received(received_out, 0);
    return HTTP_NOT_CONNECTED;
  }
  if (buffer != 0 && size != 0 && !net_guest_range_ok(buffer, size)) {
    store_received(received_out, 0);
    return HTTP_NULL_POINTER;
  }
  if (const i32 e = cellHttp_read_head(trans, t); e != 0) {
    store_received(received_out, 0);
    return e;
  }
  u32 handed = 0;
  // Without a known length the body goes on until the other side closes.
  const auto wanted = [&]() -> bool { return !t.content_length_known || t.body_received < t.content_length; };
  // With no buffer or a size of 0 the call still reads the head, then reports 0 bytes.
  if (buffer != 0 && size != 0 && wanted() && !t.end_of_stream) {
    if (!t.surplus.empty()) {
      u32 n = static_cast<u32>(std::min<std::size_t>(t.surplus.size(), size));
      // Bytes past the content length are not handed over: with length 10, 4 received and 20 in
      // the surplus, n is 6.
      if (t.content_length_known) n = static_cast<u32>(std::min<u64>(n, t.content_length - t.body_received));
      vm_store_range(buffer, t.surplus.data(), n);
      t.surplus.erase(t.surplus.begin(), t.surplus.begin() + n);
      handed += n;
      t.body_received += n;
    }
    // Goes on until the buffer is full, the length is reached, the stream ends or an error comes,
    // so one call can wait through several receives.
    while (handed < size) {
      u64 bound = size - handed;
      if (t.content_length_known) bound = std::min<u64>(bound, t.content_length - t.body_received);
      // A receive of 0 bytes would return 0 and be taken for the end of the stream.
      if (bound == 0) break;
      net_guest_commit(buffer + handed, bound);
      const i64 n = host_socket_recv(t.socket, vm_ptr(buffer + handed), static_cast<std::size_t>(bound), 0, nullptr, nullptr);
      if (n == 0) {
        t.end_of_stream = 1;
        // The close settles an unknown length, so the length getters report the body's size from
        // now on.
        if (!t.content_length_known) {
          t.content_length = t.body_received;
          t.content_length_known = 1;
        }
        break;
      }
      if (n < 0) {
        // An error is reported only when this call has handed over nothing. Otherwise the bytes so
        // far are returned as a success, and the next call tries the socket again.
        if (handed == 0) {
          std::printf("[cellHttp]   recv() error during body read\n");
          store_received(received_out, 0);
          return HTTP_RECV_FAILED;
        }
        break;
      }
      handed += static_cast<u32>(n);
      t.body_received += static_cast<u32>(n);
    }
  }
  store_received(received_out, handed);
  return 0;
}

// Reads the head if needed, so it can wait for the server and return a receive error.
// cellHttpGetStatusCode below never touches the socket.
i32 cellHttpResponseGetStatusCode(u32 trans, u32 status_out) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  if (const i32 e = cellHttp_read_head(trans, *t); e != 0) return e;
  if (!out_ok(status_out, 4)) return HTTP_NULL_POINTER;
  vm_store32_hle(status_out, static_cast<u32>(t->status_code));
  return 0;
}

i32 cellHttpResponseGetContentLength(u32 trans, u32 length_out) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  if (const i32 e = cellHttp_read_head(trans, *t); e != 0) return e;
  if (!out_ok(length_out, 8)) return HTTP_NULL_POINTER;
  // A response without Content-Length gives this error until a body read has met the end of the
  // stream.
  if (!t->content_length_known) return HTTP_NO_CONTENT_LENGTH;
  vm_store64_hle(length_out, t->content_length);
  return 0;
}

// Returns the stored length without reading the head. It gives 0 where the head named no length,
// so 0 does not tell an empty body from an unknown one.
i32 cellHttpGetResponseContentLength(u32 trans, u32 length_out) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  if (!out_ok(length_out, 8)) return HTTP_NULL_POINTER;
  vm_store64_hle(length_out, t->content_length);
  return 0;
}

// Gives the status of the last head parsed, or 0 when the transaction has had none.
i32 cellHttpGetStatusCode(u32 trans, u32 status_out) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  if (!out_ok(status_out, 4)) return HTTP_NULL_POINTER;
  vm_store32_hle(status_out, static_cast<u32>(t->status_code));
  return 0;
}

// Fills the pool with a table of 8 bytes per header, the address of its name and then of its
// value, followed by the texts with their NULs. The addresses point into the pool, so it must
// outlive their use.
i32 cellHttpResponseGetAllHeaders(u32 trans, u32 headers_out, u32 count_out, u32 pool, u32 pool_size,
                                  u32 required_out) {
  cellHttp_transaction* t = nullptr;
  if (const i32 e = cellHttp_transaction_of(trans, &t); e != 0) return e;
  if (const i32 e = cellHttp_read_head(trans, *t); e != 0) return e;
  if (t->head_length < 4) return HTTP_RECV_FAILED;
  const std::vector<cellHttp_header> headers = cellHttp_split_headers(std::string(t->head, t->head_length));
  u64 required = 8ull * headers.size();
  // The 2 is for the two NULs. A single header "A: bc" needs 8 + 1 + 2 + 2, which is 13 bytes.
  for (const cellHttp_header& h : headers) required += h.name.size() + h.value.size() + 2;
  // Stored before the pool is looked at, so a call with pool 0, or with one too small, still
  // learns the size to bring.
  if (out_ok(required_out, 4)) vm_store32_hle(required_out, static_cast<u32>(required));
  if (pool == 0) {
    if (out_ok(count_out, 4)) vm_store32_hle(count_out, 0);
    return 0;
  }
  if (pool_size < required) {
    if (out_ok(count_out, 4)) vm_store32_hle(count_out, 0);
    return HTTP_TOO_MANY;
  }
  if (!net_guest_range_ok(pool, required)) return HTTP_NULL_POINTER;
  // The texts start right behind the table, and text moves on past each NUL.
  u32 text = pool + static_cast<u32>(8 * headers.size());
  for (std::size_t i = 0; i < headers.size(); i++) {
    const cellHttp_header& h = headers[i];
    vm_store32_hle(pool + static_cast<u32>(8 * i), text);
    vm_store_range(text, h.name.c_str(), static_cast<u32>(h.name.size() + 1));
    text += static_cast<u32>(h.name.size() + 1);
    vm_store32_hle(pool + static_cast<u32>(8 * i) + 4, text);
    vm_store_range(text, h.value.c_str(), static_cast<u32>(h.value.size() + 1));
    text += static_cast<u32>(h.value.size() + 1);
  }
  if (out_ok(headers_out, 4)) vm_store32_hle(headers_out, pool);
  if (out_ok(count_out, 4)) vm_store32_hle(count_out, static_cast<u32>(headers.size()));
  return 0;
}
