#include "core/ipv4.h"

namespace vrx {

std::size_t FormatIpv4(Ipv4Address address, char (&text)[kIpv4TextSize]) {
  std::size_t length = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned part = (address >> shift) & 0xFFu;
    if (part >= 100)
      text[length++] = static_cast<char>('0' + part / 100);
    if (part >= 10)
      text[length++] = static_cast<char>('0' + part / 10 % 10);
    text[length++] = static_cast<char>('0' + part % 10);
    if (shift > 0)
      text[length++] = '.';
  }
  text[length] = '\0';
  return length;
}

std::string FormatIpv4(Ipv4Address address) {
  char text[kIpv4TextSize];
  return std::string(text, FormatIpv4(address, text));
}

bool ParseIpv4(std::string_view text, Ipv4Address& address) {
  Ipv4Address value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.')
        return false;
      ++i;
    }
    const std::size_t start = i;
    unsigned number = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      number = number * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0'))
      return false;
    value = (value << 8) | number;
  }
  if (i != text.size())
    return false;
  address = value;
  return true;
}

}  // namespace vrx
