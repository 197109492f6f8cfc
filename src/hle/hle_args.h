// Typed firmware handlers: hle_typed<fn>::call adapts a function with the firmware
// function's own parameter list to the main-registry form. Integer and pointer
// parameters keep their PPU positions (r3 + index); each floating-point parameter also
// uses up one position, and its value comes from f1, f2, ... of the calling thread's
// context (single precision for a float). An int result is sign-extended into r3.
#pragma once
#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "hle/hle.h"

namespace hle_detail {

// For each parameter: its FPR number (1-based) when floating-point, else 0.
template <typename... A>
constexpr std::array<int, sizeof...(A)> fp_numbers() {
  constexpr std::array<bool, sizeof...(A)> is_fp = {std::is_floating_point_v<A>...};
  std::array<int, sizeof...(A)> out{};
  int next = 0;
  for (std::size_t i = 0; i < sizeof...(A); i++) out[i] = is_fp[i] ? ++next : 0;
  return out;
}

template <typename T>
T arg_of(const u64* gpr, std::size_t position, int fp_number) {
  if constexpr (std::is_floating_point_v<T>) {
    const ppu_context* ctx = host_thread()->current_ctx;
    return ctx ? static_cast<T>(ctx->fpr[fp_number]) : T(0);
  } else {
    return static_cast<T>(gpr[position]);
  }
}

template <typename R>
u64 result_of(R r) {
  if constexpr (std::is_signed_v<R> && std::is_integral_v<R>) return static_cast<u64>(static_cast<i64>(r));
  else return static_cast<u64>(r);
}

}  // namespace hle_detail

template <auto F>
struct hle_typed;

template <typename R, typename... A, R (*F)(A...)>
struct hle_typed<F> {
  static_assert(sizeof...(A) <= 8, "firmware handlers take at most eight register arguments");
  static_assert(!std::is_floating_point_v<R>, "a floating-point result would go to f1: use the override form");

  static u64 call(u64 r3, u64 r4, u64 r5, u64 r6, u64 r7, u64 r8, u64 r9, u64 r10) {
    const u64 gpr[8] = {r3, r4, r5, r6, r7, r8, r9, r10};
    return invoke(gpr, std::index_sequence_for<A...>{});
  }

 private:
  template <std::size_t... I>
  static u64 invoke(const u64* gpr, std::index_sequence<I...>) {
    constexpr auto fp = hle_detail::fp_numbers<A...>();
    if constexpr (std::is_void_v<R>) {
      F(hle_detail::arg_of<A>(gpr, I, fp[I])...);
      return 0;
    } else {
      return hle_detail::result_of<R>(F(hle_detail::arg_of<A>(gpr, I, fp[I])...));
    }
  }
};
