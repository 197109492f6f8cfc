// SHA-256 in the tree, for hosts without a system hash provider; one call per message.
#pragma once
#include <cstddef>

#include "guest_types.h"

void rsx_sha256(const void* data, size_t size, u8 digest[32]);
