#pragma once
// The device address as the user types it: a dotted IPv4 address.

#include "core/records.h"

namespace vrx::ui {

// Result codes of ParseIpAddress.
enum IpAddressResult : int {
  kIpAccepted = 0,
  kIpPartTooLarge = 1,  // a part's value is greater than 255
  kIpTooManyParts = 2,  // more than four parts
  kIpTooFewParts = 3,   // fewer than four parts
  kIpBadLength = 4,     // fewer than 7 or more than 15 characters
  kIpBadCharacter = 5,  // a character other than a digit, "." or "*"
};

// Reads `text` as four decimal parts separated by "." or "*" (a run of separators counts as
// one; separators at either end are ignored) and stores the address, first part most
// significant, through `address`. `address` is set to 0 first, so every failure leaves 0.
int ParseIpAddress(const char* text, Ipv4Address* address);

}  // namespace vrx::ui
