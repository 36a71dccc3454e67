#include "app/model_table.h"

#include <string_view>

namespace vrx::app {
namespace {

struct ModelRow {
  std::string_view tag;  // compared over its whole length
  const char* displayName;
  int32_t phoneVariant;
  // The Product Names that devices of this row report on their status page.
  std::span<const std::string_view> acceptedNames;
};

constexpr std::string_view k0730[] = {"VRX-0730"};
constexpr std::string_view k0710[] = {"VRX-0700", "VRX-0710"};
constexpr std::string_view k0701[] = {"VRX-0701"};
constexpr std::string_view k0650[] = {"VRX-0650"};
constexpr std::string_view k0720[] = {"VRX-0720"};
constexpr std::string_view k0712[] = {"VRX-0712"};

// Order matters: the first matching row wins.
constexpr ModelRow kModelTable[] = {
    {"vrx0730", "VRX-0730", 0, k0730}, {"vrx0710", "VRX-0700/0710", 0, k0710},
    {"vrx0701", "VRX-0701", 0, k0701}, {"morvel", "VRX-0650", 1, k0650},
    {"vrx0720", "VRX-0720", 0, k0720}, {"vrx0712", "VRX-0712", 0, k0712},
};

// ASCII only: the tag is plain ASCII and the result must not depend on the C locale.
constexpr uint8_t LowerAscii(uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

bool TagMatches(std::span<const uint8_t, kFirmwareHeaderSize> header, std::string_view tag) {
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (header[i] == 0)
      return false;
    if (LowerAscii(header[i]) != LowerAscii(static_cast<uint8_t>(tag[i])))
      return false;
  }
  return true;
}

}  // namespace

ModelIdentity IdentifyModel(std::span<const uint8_t, kFirmwareHeaderSize> header) {
  for (const ModelRow& row : kModelTable) {
    if (TagMatches(header, row.tag))
      return {row.displayName, row.phoneVariant, row.acceptedNames};
  }
  return {kUnknownModelName, 0, {}};
}

}  // namespace vrx::app
