#include "http/response.h"

#include <cstring>
#include <utility>

#include "core/text.h"

namespace vrx::http {
namespace {

// Where the body starts (after the blank line that ends the headers), or npos.
std::size_t BodyStart(std::string_view bytes) {
  const std::size_t crlf = bytes.find("\r\n\r\n");
  const std::size_t lf = bytes.find("\n\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf))
    return crlf + 4;
  return lf == std::string_view::npos ? lf : lf + 2;
}

// "HTTP/1.1 200 OK": a version of digits, one blank, three digits, then a blank or the end of
// the line. The code, or -1.
int ReadStatusCode(std::string_view bytes) {
  constexpr std::string_view kHttp = "HTTP/";
  if (bytes.substr(0, kHttp.size()) != kHttp)
    return -1;
  const std::string_view line = bytes.substr(0, bytes.find('\n'));
  std::size_t p = kHttp.size();
  auto digits = [&] {
    const std::size_t first = p;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9')
      ++p;
    return p - first;
  };
  if (digits() == 0 || p >= line.size() || line[p++] != '.' || digits() == 0 || p >= line.size() ||
      line[p++] != ' ')
    return -1;
  const std::size_t codeAt = p;
  if (digits() != 3 || (p < line.size() && !IsBlank(line[p])))
    return -1;
  return (line[codeAt] - '0') * 100 + (line[codeAt + 1] - '0') * 10 + (line[codeAt + 2] - '0');
}

}  // namespace

HttpClass ClassOf(const char* text, std::optional<auth::DigestChallenge>* challenge) {
  if (challenge != nullptr)
    challenge->reset();
  static constexpr char kVersion[] = "HTTP/1.1";
  constexpr std::size_t kVersionLength = sizeof kVersion - 1;
  if (std::strncmp(text, kVersion, kVersionLength) != 0)
    return HttpClass::NotHttp11;

  const char* p = text + kVersionLength;
  if (*p == '\0')
    return HttpClass::NoStatus;
  ++p;  // the separator after the version, whatever it is
  while (*p == ' ' || *p == '\t')
    ++p;
  if (*p == '\0')
    return HttpClass::NoStatus;

  if (std::strncmp(p, "200", 3) == 0)
    return HttpClass::Ok;
  if (std::strncmp(p, "401", 3) != 0)
    return HttpClass::Other;

  // Only the first "WWW-Authenticate:" after the status counts, in headers and body alike.
  const char* named = std::strstr(p, "WWW-Authenticate:");
  if (named == nullptr)
    return HttpClass::Other;
  auth::DigestChallenge read = auth::ReadDigestChallenge(named);
  const bool usable = read.Usable();
  if (challenge != nullptr)
    *challenge = std::move(read);
  return usable ? HttpClass::Challenge : HttpClass::Other;
}

Response::Response(std::string bytes, ReceiveEnd end) : bytes_(std::move(bytes)), end_(end) {
  const std::string_view all(bytes_);
  class_ = ClassOf(bytes_.c_str(), &challenge_);
  constexpr std::string_view kHttp = "HTTP/";
  const std::string_view start = all.substr(0, kHttp.size());
  startsAsHttp_ = start == kHttp.substr(0, start.size());
  statusCode_ = ReadStatusCode(all);
  bodyAt_ = BodyStart(all);

  // Each line after a line feed, up to the next, within the headers.
  const std::size_t headersEnd = bodyAt_ == std::string::npos ? all.size() : bodyAt_;
  for (std::size_t at = all.find('\n'); at != std::string_view::npos && at < headersEnd;
       at = all.find('\n', at + 1)) {
    const std::size_t lineAt = at + 1;
    std::size_t lineEnd = all.find('\n', lineAt);
    if (lineEnd == std::string_view::npos || lineEnd > headersEnd)
      lineEnd = headersEnd;
    const std::string_view line = all.substr(lineAt, lineEnd - lineAt);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::size_t valueAt = lineAt + colon + 1;
    std::size_t valueEnd = lineEnd;
    while (valueAt < valueEnd && IsBlank(all[valueAt]))
      ++valueAt;
    while (valueEnd > valueAt && IsBlank(all[valueEnd - 1]))
      --valueEnd;
    headers_.push_back({{lineAt, colon}, {valueAt, valueEnd - valueAt}});
  }
}

std::vector<HeaderLine> Response::Headers() const {
  std::vector<HeaderLine> lines;
  lines.reserve(headers_.size());
  for (const HeaderSpans& header : headers_)
    lines.push_back({View(header.name), View(header.value)});
  return lines;
}

std::string_view Response::Header(std::string_view name) const {
  for (const HeaderSpans& header : headers_) {
    if (EqualsNoCase(View(header.name), name))
      return View(header.value);
  }
  return {};
}

std::string_view Response::Body() const {
  if (bodyAt_ == std::string::npos)
    return {};
  return std::string_view(bytes_).substr(bodyAt_);
}

}  // namespace vrx::http
