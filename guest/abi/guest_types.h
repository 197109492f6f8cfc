// Fixed-width names and the compiler-specific helpers shared by the runtime and the
// translated guest program. The only place where compiler builtins are spelled out.
#pragma once
#include <cstdint>
#include <cstddef>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using f32 = float;
using f64 = double;

// The low 32 bits of a 64-bit register: a guest address or a guest word. Guest
// addresses are 32-bit, so the upper half of an address register is ignored.
constexpr u32 lo32(u64 v) { return static_cast<u32>(v); }

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define VM_LIKELY(x) (x)
#define VM_UNLIKELY(x) (x)
#define VM_NOINLINE __declspec(noinline)
#define VM_FORCEINLINE __forceinline
#define VM_RETURN_ADDRESS() _ReturnAddress()
inline u16 bswap16(u16 v) { return _byteswap_ushort(v); }
inline u32 bswap32(u32 v) { return _byteswap_ulong(v); }
inline u64 bswap64(u64 v) { return _byteswap_uint64(v); }
inline void cpu_pause() { _mm_pause(); }
inline u32 cpu_mxcsr_get() { return _mm_getcsr(); }
inline void cpu_mxcsr_set(u32 v) { _mm_setcsr(v); }
// The processor and the operating system run AVX2 and FMA instructions.
inline bool cpu_has_avx2_fma() {
  int r[4];
  __cpuid(r, 1);
  const bool fma = (r[2] & (1 << 12)) != 0, osxsave = (r[2] & (1 << 27)) != 0, avx = (r[2] & (1 << 28)) != 0;
  if (!fma || !osxsave || !avx || (_xgetbv(0) & 6) != 6) return false;
  __cpuidex(r, 7, 0);
  return (r[1] & (1 << 5)) != 0;
}
#else
#define VM_LIKELY(x) __builtin_expect(!!(x), 1)
#define VM_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define VM_NOINLINE __attribute__((noinline))
#define VM_FORCEINLINE inline __attribute__((always_inline))
#define VM_RETURN_ADDRESS() __builtin_return_address(0)
constexpr u16 bswap16(u16 v) { return __builtin_bswap16(v); }
constexpr u32 bswap32(u32 v) { return __builtin_bswap32(v); }
constexpr u64 bswap64(u64 v) { return __builtin_bswap64(v); }
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
// The SSE control and status register (rounding, flush-to-zero, denormals-are-zero).
inline u32 cpu_mxcsr_get() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_ia32_stmxcsr();
#else
  return 0;
#endif
}
inline void cpu_mxcsr_set(u32 v) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_ldmxcsr(v);
#else
  (void)v;
#endif
}
// The processor and the operating system run AVX2 and FMA instructions.
inline bool cpu_has_avx2_fma() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}
#endif

// A saved host execution point that a later call returns to, abandoning the frames in
// between without running anything in them (no destructors, no unwinding): the exit
// of a guest thread. MinGW's setjmp/longjmp unwind through SEH, so there the
// compiler's own pair is used; glibc's longjmp does not unwind (and sanitizers see it).
#if defined(_WIN32) && defined(__GNUC__)
using vm_jump_buf = void* [5];
#define VM_SETJMP(buf) __builtin_setjmp(buf)
#define VM_LONGJMP(buf) __builtin_longjmp(buf, 1)
#else
#include <csetjmp>
using vm_jump_buf = std::jmp_buf;
#define VM_SETJMP(buf) setjmp(buf)
#define VM_LONGJMP(buf) std::longjmp(buf, 1)
#endif

