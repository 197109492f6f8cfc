// Registry forms of the calls whose arguments the typed adapter cannot carry.
#include <cstdint>

#include "gcm/gcm.h"

// Adapts two calls to a uniform signature of eight 64-bit arguments: one narrows its arguments
// with lo32 and passes null for the rest, the other casts them to host pointers and turns the
// result into 1 or 0.
u64 cellGcmSetupContext_row(u64 context_var, u64 cmd_size, u64 io_size, u64 io_address, u64, u64, u64, u64) {
  return cellGcmSetupContext(lo32(context_var), lo32(cmd_size), lo32(io_size), lo32(io_address), nullptr, nullptr,
                             nullptr);
}

u64 cellGcm_pop_surface_inval_row(u64 kind, u64 a, u64 b, u64, u64, u64, u64, u64) {
  return cellGcm_pop_surface_inval(reinterpret_cast<u8*>(static_cast<std::uintptr_t>(kind)),
                                   reinterpret_cast<u32*>(static_cast<std::uintptr_t>(a)),
                                   reinterpret_cast<u32*>(static_cast<std::uintptr_t>(b)))
             ? 1
             : 0;
}
