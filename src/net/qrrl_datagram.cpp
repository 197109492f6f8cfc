// The relay's datagrams: every one starts with the magic "QRRL" and a type byte. The
// hello and outbound relayed data carry the login cookie, as the protocol wants; they
// go to the socket only, never to a log.
#include <cstring>

#include "net/qrrl_wire.h"

namespace {

constexpr u8 k_magic[4] = {'Q', 'R', 'R', 'L'};

void start(u8* out, u8 type) {
  std::memcpy(out, k_magic, 4);
  out[4] = type;
}

}  // namespace

bool qrrl_is_relay_datagram(const u8* data, u32 length) {
  return data != nullptr && length >= 5 && std::memcmp(data, k_magic, 4) == 0;
}

void qrrl_make_hello(const qrrl_connection* c, u8 out[QRRL_HELLO_BYTES]) {
  start(out, QRRL_DG_HELLO);
  qrrl_put32(out + 5, c->user_id);
  qrrl_put32(out + 9, c->login_cookie);
  std::memcpy(out + 13, c->local_ipv4, 4);
}

void qrrl_make_probe(const qrrl_connection* c, u8 out[QRRL_PROBE_BYTES]) {
  start(out, QRRL_DG_PROBE);
  qrrl_put32(out + 5, c->user_id);
}

u32 qrrl_make_relayed(const qrrl_connection* c, u32 destination, const u8* payload, u32 length, u8* out,
                      u32 capacity) {
  if (capacity < QRRL_RELAYED_HEAD || capacity - QRRL_RELAYED_HEAD < length) return 0;
  start(out, QRRL_DG_RELAYED);
  qrrl_put32(out + 5, c->user_id);
  qrrl_put32(out + 9, c->login_cookie);
  qrrl_put32(out + 13, destination);
  if (length > 0) std::memcpy(out + QRRL_RELAYED_HEAD, payload, length);
  return QRRL_RELAYED_HEAD + length;
}

bool qrrl_parse_reflection(const u8* data, u32 length, u8 ipv4[4], u16* port) {
  if (length < 11 || !qrrl_is_relay_datagram(data, length) || data[4] != QRRL_DG_REFLECTION) return false;
  std::memcpy(ipv4, data + 5, 4);
  *port = qrrl_be16(data + 9);
  return true;
}

bool qrrl_parse_relayed(const u8* data, u32 length, u32* source, const u8** payload, u32* payload_length) {
  if (length < 9 || !qrrl_is_relay_datagram(data, length) || data[4] != QRRL_DG_RELAYED) return false;
  *source = qrrl_be32(data + 5);
  *payload = data + 9;
  *payload_length = length - 9;
  return true;
}
