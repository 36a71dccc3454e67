#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace devsim {

struct HttpRequest {
  std::string requestLine;
  std::string method;
  std::string uri;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // values without leading blanks

  // The first header of that name (any letter case); empty when absent.
  std::string Header(std::string_view name) const;
};

// Parses the request line and header lines of a request head (up to its blank line).
std::optional<HttpRequest> ParseHttpRequest(std::string_view head);

// A complete response; every response closes the connection.
std::string BuildHttpResponse(int status, std::string_view reason,
                              const std::vector<std::string>& extraHeaders, std::string_view body);

struct StatusValues {
  std::string product;
  std::string mac;
  std::string softwareVersion;
  std::string hardwareVersion;
  std::string serial;
  bool nul = false;        // a NUL byte before the table and one after the serial number
  bool versionRow = true;  // the Software Version row is there
};

// The device's /admin/advanced page: each label in one table cell, its value in the next.
std::string StatusPage(const StatusValues& values);

// Where "/admin/upgrade?tftp://a.b.c.d:port/file" tells the device to fetch its image.
struct UpgradeTarget {
  std::string address;  // dotted decimal
  std::uint16_t port = 0;
  std::string file;  // from the slash on, as the device requests it
};

std::optional<UpgradeTarget> ParseUpgradeUri(std::string_view uri);

// The listening TCP socket of the web server.
class HttpListener {
 public:
  HttpListener() = default;
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener() { Close(); }

  // Binds address:port (port 0 picks one); false with errno set when it cannot.
  bool Open(const std::string& address, std::uint16_t port);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  std::uint16_t Port() const { return port_; }
  // Waits up to timeoutMs for a connection; -1 when none came.
  int Accept(int timeoutMs, std::string& peer);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Reads a request head from a connection until its blank line, at most 16 KiB and about
// 5 seconds; empty when nothing complete arrived.
std::string ReadRequestHead(int fd, const std::atomic<bool>* stop);

// Sends all of it; false when the peer went away.
bool SendAll(int fd, std::string_view data);

}  // namespace devsim
