// The SSL library without connections: an initialised flag, fixed certificate
// answers, and random numbers from the host's cryptographic generator.
#include <cstdio>
#include <cstring>

#include "net/net_internal.h"
#include "ppu/store_protocol.h"

namespace {

constexpr i32 SSL_NOT_INITIALIZED = static_cast<i32>(0x80720101);
constexpr i32 SSL_ALREADY_INITIALIZED = static_cast<i32>(0x80720102);
constexpr i32 SSL_INVALID = static_cast<i32>(0x80720103);
constexpr u8 k_serial[4] = {0x01, 0x00, 0x00, 0x01};

u8 g_initialised = 0;

}  // namespace

i32 cellSslInit(u32, u32 pool_size) {
  std::printf("[cellSsl] Init(poolSize=%u)\n", pool_size);
  if (g_initialised) return SSL_ALREADY_INITIALIZED;
  g_initialised = 1;
  return 0;
}

i32 cellSslEnd() {
  std::printf("[cellSsl] End()\n");
  if (!g_initialised) return SSL_NOT_INITIALIZED;
  g_initialised = 0;
  return 0;
}

i32 cellSslCertificateLoader(u64 flags, u32, u32, u32 required) {
  std::printf("[cellSsl] CertificateLoader(flags=0x%llX)\n", static_cast<unsigned long long>(flags));
  if (required != 0) vm_store32_hle(required, 0);
  return 0;
}

i32 cellSslCertGetSerialNumber(u32, u32 buffer, u32 length) {
  std::printf("[cellSsl] CertGetSerialNumber()\n");
  if (buffer == 0 || length == 0) return SSL_INVALID;
  if (vm_read32(length) < sizeof k_serial) return 0;
  if (!net_guest_range_ok(buffer, sizeof k_serial)) return SSL_INVALID;
  for (u32 i = 0; i < sizeof k_serial; i++) vm_store8_hle(buffer + i, k_serial[i]);
  vm_store32_hle(length, sizeof k_serial);
  return 0;
}

i32 cellSslCertGetPublicKey(u32, u32, u32 length) {
  std::printf("[cellSsl] CertGetPublicKey()\n");
  if (length != 0) vm_store32_hle(length, 0);
  return 0;
}

i32 cellSslCertGetNotBefore(u32, u32 time) {
  if (time == 0) return SSL_INVALID;
  vm_store64_hle(time, 0);
  return 0;
}

i32 cellSslCertGetNotAfter(u32, u32 time) {
  if (time == 0) return SSL_INVALID;
  vm_store64_hle(time, ~0ull);
  return 0;
}

// The bytes are made on the host in pieces and copied in (a bulk copy), so the guest
// never sees a partly filled piece from a generator that failed midway: on failure the
// answer is an error, never predictable bytes.
i32 cellSslGetRandomNumber(u32 buffer, u32 size) {
  if (buffer == 0 || size == 0 || !net_guest_range_ok(buffer, size)) return SSL_INVALID;
  u8 piece[SSL_RANDOM_PIECE];
  for (u32 done = 0; done < size;) {
    const u32 n = size - done < SSL_RANDOM_PIECE ? size - done : SSL_RANDOM_PIECE;
    if (!net_random_bytes(piece, n)) {
      std::fprintf(stderr, "[cellSsl] GetRandomNumber: the host's random generator failed\n");
      return SSL_INVALID;
    }
    std::memcpy(vm_base + buffer + done, piece, n);
    done += n;
  }
  return 0;
}

void cellSsl_reset() { g_initialised = 0; }
