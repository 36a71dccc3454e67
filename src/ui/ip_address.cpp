#include "ui/ip_address.h"

#include <cstring>

#include "core/bounded_copy.h"

namespace vrx::ui {
namespace {

constexpr std::size_t kMinLength = 7;
constexpr std::size_t kMaxLength = 15;

bool IsSeparator(char c) {
  return c == '.' || c == '*';
}

}  // namespace

int ParseIpAddress(const char* text, Ipv4Address* address) {
  *address = 0;
  // Counting stops past the longest valid text, so an unterminated or huge input is not walked.
  std::size_t length = strnlen(text, kMaxLength + 1);
  if (length < kMinLength || length > kMaxLength)
    return kIpBadLength;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (!(c >= '0' && c <= '9') && !IsSeparator(c))
      return kIpBadCharacter;
  }

  char work[kMaxLength + 1];
  CopyBounded(work, std::string_view(text, length));

  Ipv4Address value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    while (work[i] != '\0' && IsSeparator(work[i]))
      ++i;
    if (work[i] == '\0')
      break;
    if (parts == 4)
      return kIpTooManyParts;
    // Leading zeros stay decimal. Up to 15 digits: stop adding once past 255 so the value
    // cannot overflow.
    unsigned part = 0;
    for (; work[i] != '\0' && !IsSeparator(work[i]); ++i) {
      if (part <= 255)
        part = part * 10 + static_cast<unsigned>(work[i] - '0');
    }
    if (part > 255)
      return kIpPartTooLarge;
    value = (value << 8) | part;
    ++parts;
  }
  if (parts < 4)
    return kIpTooFewParts;
  *address = value;
  return kIpAccepted;
}

}  // namespace vrx::ui
