#pragma once
// IPv4 addresses as text: the dotted form "a.b.c.d", the most significant byte first.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/records.h"

namespace vrx {

// Room for the longest dotted address, "255.255.255.255", and its NUL.
inline constexpr std::size_t kIpv4TextSize = 16;

// Writes "a.b.c.d" and its NUL into `text`; returns the length.
std::size_t FormatIpv4(Ipv4Address address, char (&text)[kIpv4TextSize]);
std::string FormatIpv4(Ipv4Address address);

// Strict dotted decimal: four numbers 0..255 of 1 to 3 digits, no leading zero but a lone 0,
// nothing before, between or after them but the three dots. On failure `address` is untouched.
bool ParseIpv4(std::string_view text, Ipv4Address& address);

}  // namespace vrx
