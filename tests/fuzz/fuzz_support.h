#pragma once
// Small helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vrx::fuzz {

// Ends the run as a crash, which libFuzzer keeps and the corpus replay reports.
inline void Check(bool condition) {
  if (!condition)
    std::abort();
}

// The input as a NUL-terminated text in a heap block of exactly its size plus the NUL, so that a
// read past the end is caught by AddressSanitizer.
inline std::unique_ptr<char[]> TerminatedText(const uint8_t* data, std::size_t size) {
  auto text = std::make_unique<char[]>(size + 1);
  if (size != 0)
    std::memcpy(text.get(), data, size);
  text[size] = '\0';
  return text;
}

}  // namespace vrx::fuzz
