// Random bytes on Windows: BCryptGenRandom with the system-preferred generator, in
// pieces that fit its ULONG length.
#include "host.h"

#include <windows.h>
#include <bcrypt.h>

bool host_random_bytes(void* p, std::size_t size) {
  auto* out = static_cast<unsigned char*>(p);
  while (size > 0) {
    const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    out += piece;
    size -= piece;
  }
  return true;
}
