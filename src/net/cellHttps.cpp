// The HTTPS library: only its initialised flag. There is no TLS layer, so no
// certificate handle ever exists and every certificate call answers the invalid-handle
// code.
#include <cstdio>

#include "net/cellHttp.h"

namespace {

constexpr i32 HTTPS_NOT_INITIALIZED = static_cast<i32>(0x80711101);
constexpr i32 HTTPS_ALREADY_INITIALIZED = static_cast<i32>(0x80711102);
constexpr i32 HTTPS_INVALID_HANDLE = static_cast<i32>(0x80711103);

// Read and changed by Init, End and the reset alone; the certificate calls below do not look at
// it, so they give the same answer before Init as after.
u8 g_initialised = 0;

}  // namespace

// The count is only logged. A second Init without an End between them returns the
// already-initialised code and leaves the flag set.
i32 cellHttpsInit(u32 ca_cert_count) {
  std::printf("[cellHttps] Init(caCertNum=%u)\n", ca_cert_count);
  if (g_initialised) return HTTPS_ALREADY_INITIALIZED;
  g_initialised = 1;
  return 0;
}

i32 cellHttpsEnd() {
  std::printf("[cellHttps] End()\n");
  if (!g_initialised) return HTTPS_NOT_INITIALIZED;
  g_initialised = 0;
  return 0;
}

// The handle is logged but not looked up, so 0 and any other value get the same error.
i32 cellHttpsSetCACert(u32 handle, u32 /*unused*/, u32 size, u32 type) {
  std::printf("[cellHttps] SetCACert(handle=%u, size=%u, type=%u)\n", handle, size, type);
  return HTTPS_INVALID_HANDLE;
}

i32 cellHttpsSetClientCert(u32 handle) {
  std::printf("[cellHttps] SetClientCert(handle=%u)\n", handle);
  return HTTPS_INVALID_HANDLE;
}

i32 cellHttpsClearCerts(u32 handle) {
  std::printf("[cellHttps] ClearCerts(handle=%u)\n", handle);
  return HTTPS_INVALID_HANDLE;
}

i32 cellHttpsSetVerifyLevel(u32 handle, u32 peer, u32 host) {
  std::printf("[cellHttps] SetVerifyLevel(handle=%u, peer=%u, host=%u)\n", handle, peer, host);
  return HTTPS_INVALID_HANDLE;
}

// Nothing is written through the info pointer, so the caller's record keeps whatever it held.
i32 cellHttpsGetCertInfo(u32 handle, u32 /*info_out*/) {
  std::printf("[cellHttps] GetCertInfo(handle=%u)\n", handle);
  return HTTPS_INVALID_HANDLE;
}

void cellHttps_reset() { g_initialised = 0; }
