// Feeds arbitrary answers to the command line's reading of a status page: whether it is one,
// and its five values. Checks the promises the results rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/status_page.h"

namespace {

void CheckValue(const std::string& value) {
  // At most 127 bytes, no blanks around it.
  if (value.size() > 127)
    std::abort();
  if (!value.empty()) {
    for (char edge : {value.front(), value.back()}) {
      if (edge == ' ' || edge == '\t' || edge == '\r' || edge == '\n')
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // First byte: why the receive ended; the rest is the answer.
  const auto end = static_cast<vrx::http::ReceiveEnd>(data[0] % 4);
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string problem =
      vrx::http::StatusPageProblem(answer, end, vrx::http::ExchangeLimits{});
  // Our own words: printable ASCII only, whatever the answer held.
  for (char c : problem) {
    if (c < 0x20 || c > 0x7e)
      std::abort();
  }
  // A status page carries the label it was recognised by.
  if (problem.empty() && answer.find("Product Name:") == std::string_view::npos)
    std::abort();

  const vrx::http::PageValues values = vrx::http::ScrapeStatusPage(answer);
  for (const std::string* value : {&values.productName, &values.macAddress, &values.softwareVersion,
                                   &values.hardwareVersion, &values.serialNumber})
    CheckValue(*value);
  // Decoding never makes a text longer.
  if (vrx::http::DecodeHtmlEntities(answer).size() > answer.size())
    std::abort();
  return 0;
}
