#include "http/response_text.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "auth/digest.h"
#include "core/bounded_copy.h"

namespace vrx::http {
namespace {

// Every value fits a 128-byte DeviceInfo field.
constexpr int kLabelValueLimit = 127;

struct LabelledField {
  const char* label;
  char (DeviceInfo::*field)[kDeviceInfoFieldSize];
};

// Read in this order; each search covers the whole text.
constexpr LabelledField kLabelledFields[] = {
    {"Product Name:", &DeviceInfo::productName},
    {"MAC Address:", &DeviceInfo::macAddress},
    {"Software Version:", &DeviceInfo::softwareVersion},
    {"Hardware Version:", &DeviceInfo::hardwareVersion},
    {"Serial Number:", &DeviceInfo::serialNumber},
};

}  // namespace

HttpClass ClassifyHttpResponse(const char* text, DigestAuthState& state, PseudoRandom& random) {
  std::optional<auth::DigestChallenge> challenge;
  const HttpClass found = ClassOf(text, &challenge);
  if (challenge)
    auth::StoreDigestChallenge(*challenge, state, random);
  return found;
}

char* ExtractLabeledValue(const char* text, const char* label, char* field, int limit) {
  const char* p = std::strstr(text, label);
  if (p == nullptr)
    return nullptr;
  // Pass every tag that follows the label: the value starts after a '>' not followed by '<'.
  do {
    p = std::strchr(p, '>');
    if (p == nullptr)
      return nullptr;
    ++p;
  } while (*p == '<');

  // The scan also stops at the NUL, so a value with no tag after it runs to the end of the text.
  std::size_t length = std::strcspn(p, "<");
  std::size_t capacity = limit < 0 ? 0 : static_cast<std::size_t>(limit) + 1;
  CopyBounded(field, capacity, std::string_view(p, length));
  return field;
}

void ReadLabels(const Response& response, DeviceInfo& info) {
  for (const LabelledField& labelled : kLabelledFields)
    ExtractLabeledValue(response.Text(), labelled.label, info.*labelled.field, kLabelValueLimit);
}

}  // namespace vrx::http
