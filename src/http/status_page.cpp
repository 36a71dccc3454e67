#include "http/status_page.h"

#include <cstddef>

#include "core/text.h"

namespace vrx::http {
namespace {

// Every value fits a 128-byte DeviceInfo field, as the wizard's.
constexpr std::size_t kValueLimit = 127;

constexpr std::string_view kProductLabel = "Product Name:";

std::string Seconds(int milliseconds) {
  return std::to_string((milliseconds + 999) / 1000) + " s";
}

// The name of the tag in `tag` (the text between '<' and '>'), lower case, without a '/'.
std::string TagName(std::string_view tag, bool& closing) {
  closing = !tag.empty() && tag.front() == '/';
  if (closing)
    tag.remove_prefix(1);
  std::string name;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
      break;
    name += AsciiLower(c);
  }
  return name;
}

// The value that follows a label ending at `from`: the first text that is not blank, either
// in the label's own text or after it. A cell that opens and closes without text, or the end
// of the row or table, gives an empty value.
std::string ValueAfter(std::string_view page, std::size_t from) {
  bool inValueCell = false;
  std::size_t p = from;
  while (p < page.size()) {
    if (page[p] == '<') {
      const std::size_t close = page.find('>', p);
      if (close == std::string_view::npos)
        return {};
      bool closing = false;
      const std::string name = TagName(page.substr(p + 1, close - p - 1), closing);
      if (name == "td" || name == "th") {
        // The cell after the label's opens; a value cell that ends (or gives way to another
        // cell) before any text was empty.
        if (inValueCell)
          return {};
        inValueCell = !closing;
      } else if (name == "tr" || name == "table") {
        return {};
      }
      p = close + 1;
      continue;
    }
    std::size_t end = page.find('<', p);
    if (end == std::string_view::npos)
      end = page.size();
    std::string text = DecodeHtmlEntities(page.substr(p, end - p));
    std::string_view value = Trimmed(text);
    if (!value.empty())
      return std::string(Trimmed(value.substr(0, kValueLimit)));
    p = end;
  }
  return {};
}

std::string LabelValue(std::string_view body, std::string_view label) {
  const std::size_t at = body.find(label);
  if (at == std::string_view::npos)
    return {};
  return ValueAfter(body, at + label.size());
}

}  // namespace

std::string StatusPageProblem(const Response& response, const ExchangeLimits& limits) {
  if (!response.StartsAsHttp())
    return "not HTTP";
  if (!response.HeadersEnded()) {
    switch (response.End()) {
      case ReceiveEnd::Closed:
        return "closed before the end of the headers";
      case ReceiveEnd::Idle:
        return "sent nothing for " + Seconds(limits.receiveIdleLimitMs) +
               " before the end of the headers";
      case ReceiveEnd::TimeLimit:
        return "no end of the headers within " + Seconds(limits.exchangeLimitMs);
      case ReceiveEnd::Full:
        break;
    }
    return "no end of the headers in " + std::to_string(response.Bytes().size()) + " bytes";
  }
  const int code = response.StatusCode();
  if (code < 0)
    return "not HTTP";
  if (code == 401 && StartsWithNoCase(response.Header("WWW-Authenticate"), "Basic"))
    return "asks for Basic authentication, which VRX devices do not use";
  if (code != 200) {
    // The three digits as sent ("HTTP 099" stays so).
    const char digits[] = {static_cast<char>('0' + code / 100),
                           static_cast<char>('0' + code / 10 % 10),
                           static_cast<char>('0' + code % 10)};
    return "HTTP " + std::string(digits, sizeof digits);
  }
  if (response.Body().find(kProductLabel) == std::string_view::npos)
    return "not a VRX status page (no Product Name)";
  return {};
}

std::string StatusPageProblem(std::string_view response, ReceiveEnd end,
                              const ExchangeLimits& limits) {
  return StatusPageProblem(Response(std::string(response), end), limits);
}

PageValues ScrapeStatusPage(const Response& response) {
  const std::string_view page =
      response.HeadersEnded() ? response.Body() : std::string_view(response.Bytes());
  PageValues values;
  values.productName = LabelValue(page, kProductLabel);
  values.macAddress = LabelValue(page, "MAC Address:");
  values.softwareVersion = LabelValue(page, "Software Version:");
  values.hardwareVersion = LabelValue(page, "Hardware Version:");
  values.serialNumber = LabelValue(page, "Serial Number:");
  return values;
}

PageValues ScrapeStatusPage(std::string_view response) {
  return ScrapeStatusPage(Response(std::string(response), ReceiveEnd::Closed));
}

std::string DecodeHtmlEntities(std::string_view text) {
  // The longest reference decoded: "&#x000000ff;".
  constexpr std::size_t kLongest = 12;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semicolon == std::string_view::npos || semicolon - i > kLongest) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semicolon - i - 1);
    int byte = -1;
    if (name == "lt")
      byte = '<';
    else if (name == "gt")
      byte = '>';
    else if (name == "amp")
      byte = '&';
    else if (name == "quot")
      byte = '"';
    else if (name == "apos")
      byte = '\'';
    else if (name == "nbsp")
      byte = ' ';
    else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view number = name.substr(hex ? 2 : 1);
      unsigned long value = 0;
      bool valid = !number.empty();
      for (char c : number) {
        int digit = c >= '0' && c <= '9'                                  ? c - '0'
                    : hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f' ? AsciiLower(c) - 'a' + 10
                                                                          : -1;
        if (digit < 0) {
          valid = false;
          break;
        }
        value = value * (hex ? 16u : 10u) + static_cast<unsigned>(digit);
      }
      // A character beyond the page's Latin-1, or NUL, is shown as one unknown byte.
      if (valid)
        byte = value >= 1 && value <= 255 ? static_cast<int>(value) : '?';
    }
    if (byte < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(byte);
    i = semicolon;
  }
  return out;
}

}  // namespace vrx::http
