/*
 * Turns version texts into single numbers and compares them to pick the upgrade phase.
 * DecideUpgradePhase passes both texts to VersionValue, which calls ReadVersionNumber up to three
 * times and moves on by the count each call consumed.
 */
#include "app/version_gate.h"

namespace vrx::app {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z')
    return c - 'A' + 10;
  // Above both 10 and 16, so the digit loop stops at such a character in any base.
  return 99;
}

}  // namespace

uint32_t ReadVersionNumber(std::string_view text, std::size_t& consumed) {
  consumed = 0;
  std::size_t pos = 0;
  while (pos < text.size() && IsBlank(text[pos]))
    ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  unsigned base = 10;
  if (pos < text.size() && text[pos] == '0') {
    // "0x" starts a hex number only when a hex digit follows; otherwise the 0 is an octal
    // number of its own and the x is not read.
    if (pos + 2 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        DigitValue(text[pos + 2]) < 16) {
      base = 16;
      // Skips the 0 and the x: "0x1F" reads as 31, while "0xg" takes the octal branch and gives 0
      // with one character consumed.
      pos += 2;
    } else {
      // The 0 stays as the first digit, so a lone "0" counts as read; "010" gives 8.
      base = 8;
    }
  }
  std::size_t firstDigit = pos;
  uint64_t value = 0;
  bool overflow = false;
  while (pos < text.size() && DigitValue(text[pos]) < static_cast<int>(base)) {
    value = value * base + static_cast<unsigned>(DigitValue(text[pos]));
    if (value > 0xFFFFFFFFu) {
      overflow = true;
      // Clamping keeps the next multiplication within 64 bits however many digits follow.
      value = 0xFFFFFFFFu;
    }
    ++pos;
  }
  if (pos == firstDigit)
    return 0;  // no digit: nothing consumed
  consumed = pos;
  if (overflow)
    return 0xFFFFFFFFu;
  uint32_t number = static_cast<uint32_t>(value);
  return negative ? 0u - number : number;
}

uint32_t VersionValue(std::string_view version) {
  uint32_t value = 0;
  std::size_t pos = 0;
  for (int read = 0; read < 3; ++read) {
    std::size_t consumed = 0;
    // pos is at most the text's size here, which substr accepts, giving an empty rest.
    uint32_t number = ReadVersionNumber(version.substr(pos), consumed);
    value = value * 100u + number;
    pos += consumed;
    if (pos >= version.size() || read == 2)
      break;
    ++pos;  // exactly one separator character, whatever it is
  }
  return value;
}

UpgradePhaseValue DecideUpgradePhase(std::string_view deviceVersion,
                                     std::string_view minimumDirectVersion) {
  // Checked first, because the number alone would not show this mark.
  if (deviceVersion.find("(NT") != std::string_view::npos)
    return UpgradePhaseValue::Transition;
  auto device = static_cast<int32_t>(VersionValue(deviceVersion));
  auto minimum = static_cast<int32_t>(VersionValue(minimumDirectVersion));
  return device >= minimum ? UpgradePhaseValue::Target : UpgradePhaseValue::Transition;
}

}  // namespace vrx::app
