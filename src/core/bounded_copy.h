#pragma once
// Every copy into a fixed-capacity text field goes through these helpers: a value longer than
// its field is cut to the capacity (which counts the NUL), never written past it.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace vrx {

// Copies at most capacity-1 bytes of `source` into `dest` and NUL-terminates it.
// Returns the number of bytes copied. A capacity of 0 writes nothing.
inline std::size_t CopyBounded(char* dest, std::size_t capacity, std::string_view source) {
  if (capacity == 0) return 0;
  std::size_t n = source.size() < capacity - 1 ? source.size() : capacity - 1;
  std::memcpy(dest, source.data(), n);
  dest[n] = '\0';
  return n;
}

template <std::size_t N>
std::size_t CopyBounded(char (&dest)[N], std::string_view source) {
  return CopyBounded(dest, N, source);
}

// The text held in a fixed field, up to its NUL (or the whole field if there is none).
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}

}  // namespace vrx
