// Feeds arbitrary pages, labels and limits to the labelled-value scraper. The field is exactly
// limit + 1 bytes on the heap, so a write past it is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "http/response_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // First byte: the limit; then the label up to the first line feed; the rest is the page.
  const int limit = data[0] % 160;
  const char* rest = reinterpret_cast<const char*>(data + 1);
  const std::size_t restSize = size - 1;
  const void* newline = std::memchr(rest, '\n', restSize);
  const std::size_t labelSize =
      newline != nullptr ? static_cast<std::size_t>(static_cast<const char*>(newline) - rest) : 0;
  const std::string label(rest, labelSize);
  if (label.empty() || label.find('\0') != std::string::npos)
    return 0;
  const std::string page(rest + labelSize + 1, restSize - labelSize - 1);

  const std::size_t fieldSize = static_cast<std::size_t>(limit) + 1;
  auto field = std::make_unique<char[]>(fieldSize);
  std::memset(field.get(), 'U', fieldSize - 1);
  field[fieldSize - 1] = '\0';
  char* result = vrx::http::ExtractLabeledValue(page.c_str(), label.c_str(), field.get(), limit);

  if (result != nullptr && result != field.get())
    std::abort();
  if (strnlen(field.get(), fieldSize) >= fieldSize)
    std::abort();
  // A miss leaves the field as it was.
  if (result == nullptr && std::strlen(field.get()) != fieldSize - 1)
    std::abort();
  return 0;
}
