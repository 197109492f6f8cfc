// Big-endian guest data: loads and stores of scalars at unaligned host addresses,
// swapped to and from host order (the host is little-endian x86-64).
#pragma once
#include <cstring>
#include "guest_types.h"

inline u8 be_load8(const void* p) { return *static_cast<const u8*>(p); }
inline u16 be_load16(const void* p) { u16 v; std::memcpy(&v, p, 2); return bswap16(v); }
inline u32 be_load32(const void* p) { u32 v; std::memcpy(&v, p, 4); return bswap32(v); }
inline u64 be_load64(const void* p) { u64 v; std::memcpy(&v, p, 8); return bswap64(v); }

inline void be_store8(void* p, u8 v) { *static_cast<u8*>(p) = v; }
inline void be_store16(void* p, u16 v) { v = bswap16(v); std::memcpy(p, &v, 2); }
inline void be_store32(void* p, u32 v) { v = bswap32(v); std::memcpy(p, &v, 4); }
inline void be_store64(void* p, u64 v) { v = bswap64(v); std::memcpy(p, &v, 8); }

// A big-endian scalar kept in guest memory or in a guest-visible record.
template <typename T>
struct be_t {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  T raw;
  static T swap(T v) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(bswap16(static_cast<u16>(v)));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(bswap32(static_cast<u32>(v)));
    else return static_cast<T>(bswap64(static_cast<u64>(v)));
  }
  T get() const { return swap(raw); }
  void set(T v) { raw = swap(v); }
  operator T() const { return get(); }
  be_t& operator=(T v) { set(v); return *this; }
};
using be_u16 = be_t<u16>;
using be_u32 = be_t<u32>;
using be_u64 = be_t<u64>;
