/*
 * Supplies the pieces of a small HTTP server, which a caller strings together for each connection.
 * Accept yields a connected descriptor, ReadRequestHead collects its text up to the blank line and
 * ParseHttpRequest splits that text; a response from BuildHttpResponse then goes out through
 * SendAll. The two parsers return nothing at all, rather than a partly filled result, when the
 * text does not fit. An accepted descriptor belongs to the caller, since no function here closes
 * it.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace devsim {

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The equal sizes rule out a match on a mere prefix, and they bound the comparison because a
    // string_view need not end in a NUL.
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

std::optional<HttpRequest> ParseHttpRequest(std::string_view head) {
  HttpRequest request;
  std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return std::nullopt;
  }
  request.requestLine = std::string(head.substr(0, lineEnd));
  // Cutting at the first and the last space keeps a URI with spaces whole: "GET /a b HTTP/1.1" has
  // the URI "/a b". A line with fewer than two spaces is refused.
  const std::size_t firstSpace = request.requestLine.find(' ');
  const std::size_t lastSpace = request.requestLine.rfind(' ');
  if (firstSpace == std::string::npos || lastSpace == firstSpace) {
    return std::nullopt;
  }
  request.method = request.requestLine.substr(0, firstSpace);
  request.uri = request.requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  request.version = request.requestLine.substr(lastSpace + 1);
  if (request.method.empty() || request.uri.empty() || request.version.rfind("HTTP/", 0) != 0) {
    return std::nullopt;
  }
  head.remove_prefix(lineEnd + 2);
  while (!head.empty()) {
    lineEnd = head.find("\r\n");
    // A last line without CRLF is still taken: substr with npos reaches to the end, and the next
    // step then empties the head.
    const std::string_view line = head.substr(0, lineEnd);
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    if (line.empty()) {
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    // Repeated headers are all kept in the order they came, which is why Header can promise the
    // first one.
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

std::string BuildHttpResponse(int status, std::string_view reason,
                              const std::vector<std::string>& extraHeaders, std::string_view body) {
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  response += "Server: VRX-httpd\r\n";
  // Each extra header is a complete "Name: value" without its line ending, which is added here.
  for (const std::string& header : extraHeaders) {
    response += header + "\r\n";
  }
  response += "Content-Type: text/html\r\n";
  response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Connection: close\r\n\r\n";
  response += body;
  return response;
}

std::string StatusPage(const StatusValues& values) {
  // Kept in the shape of a small embedded web page: navigation, several tables, and the
  // label and value cells written next to each other on one line.
  std::string page =
      "<html>\n<head><title>VRX Configuration</title>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n"
      "<link rel=\"stylesheet\" href=\"/style.css\"></head>\n"
      "<body bgcolor=\"#ffffff\">\n"
      "<table width=\"100%\"><tr><td class=\"nav\"><a href=\"/admin/basic\">Basic</a> | "
      "<a href=\"/admin/advanced\">Advanced</a> | <a href=\"/admin/voice\">Voice</a></td></tr>"
      "</table>\n<h2>Status</h2>\n<table border=\"0\" cellpadding=\"2\">\n";
  // The rows point at the fields instead of copying them, so the loop below can recognise a row by
  // its address even when two fields hold the same text.
  const std::pair<const char*, const std::string*> rows[] = {
      {"Product Name:", &values.product},
      {"MAC Address:", &values.mac},
      {"Software Version:", &values.softwareVersion},
      {"Hardware Version:", &values.hardwareVersion},
      {"Serial Number:", &values.serial},
  };
  if (values.nul) {
    // As a page with a stray NUL byte: the rows come after it.
    page += std::string("<!-- \0 -->\n", 11);
  }
  for (const auto& [label, value] : rows) {
    if (!values.versionRow && value == &values.softwareVersion) {
      continue;
    }
    page += "<tr><td class=\"label\"><b>" + std::string(label) + "</b></td><td>" + *value +
            (values.nul && value == &values.serial ? std::string(1, '\0') : std::string()) +
            "</td></tr>\n";
  }
  page +=
      "</table>\n<h2>Network</h2>\n<table border=\"0\" cellpadding=\"2\">\n"
      "<tr><td>Uptime:</td><td>0 days 00:04:17</td></tr>\n"
      "<tr><td>Line 1 Status:</td><td>Not Registered</td></tr>\n"
      "</table>\n</body>\n</html>\n";
  return page;
}

std::optional<UpgradeTarget> ParseUpgradeUri(std::string_view uri) {
  constexpr std::string_view kPrefix = "/admin/upgrade?tftp://";
  if (uri.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  uri.remove_prefix(kPrefix.size());
  const std::size_t colon = uri.find(':');
  const std::size_t slash = uri.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon) {
    return std::nullopt;
  }
  UpgradeTarget target;
  target.address = std::string(uri.substr(0, colon));
  in_addr probe{};
  if (inet_pton(AF_INET, target.address.c_str(), &probe) != 1) {
    return std::nullopt;
  }
  const std::string_view port = uri.substr(colon + 1, slash - colon - 1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), target.port);
  // Parsing straight into 16 bits turns 70000 into a range error, an empty port is an error too,
  // and the end check catches "69x".
  if (error != std::errc() || end != port.data() + port.size() || target.port == 0) {
    return std::nullopt;
  }
  target.file = std::string(uri.substr(slash));
  // The file keeps its slash, so a size of 1 means that no name follows it.
  if (target.file.size() < 2) {
    return std::nullopt;
  }
  return target;
}

bool HttpListener::Open(const std::string& address, std::uint16_t port) {
  Close();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
    // inet_pton does not set errno for malformed text, but callers are promised a reason there.
    errno = EINVAL;
    return false;
  }
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) {
    return false;
  }
  const int one = 1;
  // Lets the port be bound again while earlier connections to it are still in TIME_WAIT.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname writes the bound address back into `local`, which is how the port chosen for port
  // 0 becomes known.
  socklen_t size = sizeof local;
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    // Close may change errno, so the cause of the failure is put aside first.
    const int saved = errno;
    Close();
    errno = saved;
    return false;
  }
  port_ = ntohs(local.sin_port);
  return true;
}

// A second call does nothing because fd_ is then -1. port_ is left alone, so Port still gives the
// last bound port after closing.
void HttpListener::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

int HttpListener::Accept(int timeoutMs, std::string& peer) {
  // On a closed listener fd_ is -1, which poll ignores, so the call waits out the timeout and
  // returns -1. `peer` is written only when a connection was accepted.
  pollfd pfd{fd_, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) {
    return -1;
  }
  sockaddr_in from{};
  socklen_t size = sizeof from;
  const int client = accept(fd_, reinterpret_cast<sockaddr*>(&from), &size);
  if (client >= 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    peer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
  }
  return client;
}

std::string ReadRequestHead(int fd, const std::atomic<bool>* stop) {
  constexpr std::size_t kLimit = 16384;
  std::string head;
  char chunk[2048];
  // Counts the 100 ms rounds that brought no data, so 50 of them end the wait. The short rounds
  // also let a set `stop` be noticed soon.
  for (int waited = 0; waited < 5000;) {
    if (stop != nullptr && stop->load()) {
      return {};
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) {
      return {};
    }
    if (ready <= 0) {
      waited += 100;
      continue;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return {};
    }
    head.append(chunk, static_cast<std::size_t>(n));
    // Searches the whole text each time, since the blank line may be split between two chunks.
    const std::size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Keeps the blank line and drops whatever was read after it, such as the start of a body.
      head.resize(end + 4);
      return head;
    }
    if (head.size() > kLimit) {
      return {};
    }
  }
  return {};
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed connection an error result instead of a SIGPIPE. send may take
    // only part of the data, so the loop continues with the rest.
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace devsim
