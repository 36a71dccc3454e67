#pragma once
// One answer of the device's web server, read once from the bytes received: how the receive
// ended, the status line's class and code, the header lines, the body and, for a 401, the Digest
// challenge as a value. Reading it changes nothing: the request loop decides what to store.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/digest.h"

namespace vrx::http {

// Why the receive of an exchange stopped.
enum class ReceiveEnd {
  Closed,     // the device closed the connection (or it failed)
  Idle,       // nothing arrived for the idle limit
  TimeLimit,  // the exchange's time limit passed after the request went out
  Full,       // the capacity was reached
};

// The class of an answer by its first characters, as the device's own firmware writes them.
enum class HttpClass {
  NotHttp11,  // the text does not begin with "HTTP/1.1"
  NoStatus,   // nothing but blanks and tabs after the version
  Ok,         // status 200
  Challenge,  // status 401 with a usable Digest challenge (a realm and a nonce)
  Other,      // any other status, or a 401 without a usable challenge
};

// The class of `text` (up to its NUL). A 401 that names "WWW-Authenticate:" anywhere after its
// status also yields the challenge read from there, usable or not, in `challenge`.
HttpClass ClassOf(const char* text, std::optional<auth::DigestChallenge>* challenge);

struct HeaderLine {
  std::string_view name;   // as sent, up to the first colon
  std::string_view value;  // blanks and line ends around it removed
};

class Response {
 public:
  // Nothing received.
  Response() : Response(std::string(), ReceiveEnd::Closed) {}
  // `bytes`: everything received, NUL bytes included.
  Response(std::string bytes, ReceiveEnd end);

  const std::string& Bytes() const { return bytes_; }
  // The bytes up to the first NUL: the text that the class and the wizard's reading see.
  const char* Text() const { return bytes_.c_str(); }
  int32_t Size() const { return static_cast<int32_t>(bytes_.size()); }
  bool Empty() const { return bytes_.empty(); }
  ReceiveEnd End() const { return end_; }

  HttpClass Class() const { return class_; }
  // The challenge of a 401 answer (see ClassOf); only a usable one makes Class() Challenge.
  const std::optional<auth::DigestChallenge>& Challenge() const { return challenge_; }

  // The bytes so far could begin an HTTP status line ("HTTP/", or a start of it).
  bool StartsAsHttp() const { return startsAsHttp_; }
  // The code of a status line "HTTP/<digits>.<digits> <three digits>" ending there or with a
  // blank; -1 for any other first line.
  int StatusCode() const { return statusCode_; }
  // The blank line after the headers has arrived (CR LF CR LF, or LF LF).
  bool HeadersEnded() const { return bodyAt_ != std::string::npos; }
  // The header lines after the status line, up to the blank line (or all that arrived).
  std::vector<HeaderLine> Headers() const;
  // The value of the first header `name` (letter case ignored); empty when there is none.
  std::string_view Header(std::string_view name) const;
  // What follows the blank line; empty when the headers have not ended.
  std::string_view Body() const;

 private:
  std::string bytes_;
  ReceiveEnd end_;
  HttpClass class_ = HttpClass::NotHttp11;
  std::optional<auth::DigestChallenge> challenge_;
  bool startsAsHttp_ = false;
  int statusCode_ = -1;
  std::size_t bodyAt_ = std::string::npos;
  // Where each header line's name and value lie in bytes_ (offsets, so that a copy or a move
  // of the response keeps them right).
  struct Span {
    std::size_t at = 0;
    std::size_t length = 0;
  };
  struct HeaderSpans {
    Span name;
    Span value;
  };
  std::string_view View(Span span) const {
    return std::string_view(bytes_).substr(span.at, span.length);
  }
  std::vector<HeaderSpans> headers_;
};

}  // namespace vrx::http
