// Server input of the relay client: the first byte picks the reader, the rest is what
// the server sent. 0: the control connection's frame splitter, fed in pieces whose sizes
// come from the input, then every queued frame taken; 1: an attribute block; 2: member
// records one after another; 3: a joined-room reply; 4: a search reply's records; 5: the
// datagram parsers. Every read must stay inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "net/qrrl_wire.h"

namespace {

void split(const u8* data, std::size_t size) {
  auto* c = new qrrl_connection{};
  c->socket = -1;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t piece = 1 + data[at] % 97;
    const std::size_t n = piece < size - at ? piece : size - at;
    qrrl_receive_bytes(c, data + at, static_cast<u32>(n));
    at += n;
  }
  qrrl_frame f{};
  while (qrrl_take_frame(c, &f) == 1) {
    if (f.length > 0) {
      volatile u8 last = f.payload[f.length - 1];
      (void)last;
    }
    qrrl_frame_free(&f);
  }
  c->socket = -1;
  qrrl_close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 0x20000) return 0;
  const u8 which = data[0] % 6;
  // A copy of exactly the input, so that any read past it is caught.
  std::vector<u8> rest(data + 1, data + size);
  const u8* p = rest.data();
  const u32 n = static_cast<u32>(rest.size());
  switch (which) {
    case 0:
      split(p, n);
      break;
    case 1: {
      static qrrl_attr_list list;
      qrrl_read_attrs(p, n, &list);
      break;
    }
    case 2: {
      static qrrl_member m;
      u32 at = 0, used = 0;
      while (at < n && qrrl_read_member(p + at, n - at, &m, &used)) at += used;
      break;
    }
    case 3: {
      static qrrl_joined_room room;
      qrrl_read_joined_room(p, n, &room);
      break;
    }
    case 4: {
      static qrrl_search_record r;
      u32 at = QRRL_SEARCH_FIRST, used = 0;
      while (at < n && qrrl_read_search_record(p + at, n - at, &r, &used)) at += used;
      break;
    }
    default: {
      u8 ip[4];
      u16 port = 0;
      u32 source = 0, length = 0;
      const u8* payload = nullptr;
      qrrl_is_relay_datagram(p, n);
      qrrl_parse_reflection(p, n, ip, &port);
      if (qrrl_parse_relayed(p, n, &source, &payload, &length) && length > 0) {
        volatile u8 last = payload[length - 1];
        (void)last;
      }
      break;
    }
  }
  return 0;
}
