#pragma once
// The two readings of an answer to the status query. The wizard's (ReadLabels, response_text.h)
// takes every answer that is not a challenge and copies each label's value into DeviceInfo as
// the device's firmware lays it out. The command line's strict one, here, first asks whether the
// answer is a VRX status page at all, and reads its five values past NUL bytes, empty cells and
// HTML entities.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/exchange.h"
#include "http/response.h"

namespace vrx::http {

// Which reading a front end's status queries get.
enum class PageReading {
  Strict,    // the command line's: StatusPageProblem and ScrapeStatusPage into PageValues
  Faithful,  // the wizard's: ReadLabels into DeviceInfo; any answer counts
};

// The five values of a status page as the device's own bytes (NUL bytes included), HTML
// entities decoded, blanks around them trimmed, at most 127 bytes each. A missing label or an
// empty cell gives an empty value.
struct PageValues {
  std::string productName;
  std::string macAddress;
  std::string softwareVersion;
  std::string hardwareVersion;
  std::string serialNumber;
};

// Empty when `response` (all the bytes received) is an HTTP 200 whose body carries
// "Product Name:"; otherwise what was seen instead, in words ("HTTP 500", "not HTTP", ...).
// `end` tells why the receive stopped; `limits` are the ones it ran under.
std::string StatusPageProblem(const Response& response, const ExchangeLimits& limits);
std::string StatusPageProblem(std::string_view response, ReceiveEnd end,
                              const ExchangeLimits& limits);

// The five values of the page in `response` (the labels are looked for in the body, or in all
// of it when the headers never ended).
PageValues ScrapeStatusPage(const Response& response);
PageValues ScrapeStatusPage(std::string_view response);

// "&lt;" -> "<", "&amp;", "&gt;", "&quot;", "&#39;", "&apos;", "&nbsp;" (a blank) and numeric
// references from 1 to 255 (one byte, as the page's Latin-1; 0 or beyond 255: '?'); any other
// reference is kept as it is.
std::string DecodeHtmlEntities(std::string_view text);

}  // namespace vrx::http
