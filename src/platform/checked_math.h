#pragma once
// Integer arithmetic that reports overflow instead of wrapping, on the compiler's checked
// built-ins (g++, clang and mingw-w64 all have them).
#include <cstdint>

namespace varnock::platform {

// `a + b` into `out`; true when it does not fit (then `out` holds the wrapped value).
inline bool add_overflows(int64_t a, int64_t b, int64_t* out) {
  return __builtin_add_overflow(a, b, out);
}

// `a - b` into `out`; true when it does not fit (then `out` holds the wrapped value).
inline bool sub_overflows(int64_t a, int64_t b, int64_t* out) {
  return __builtin_sub_overflow(a, b, out);
}

// `a * b` into `out`; true when it does not fit (then `out` holds the wrapped value).
inline bool mul_overflows(int64_t a, int64_t b, int64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

}  // namespace varnock::platform
