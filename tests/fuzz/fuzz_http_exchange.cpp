// Drives the exchange machine with arbitrary events (bytes in pieces, time steps, a close) and
// reads the answer it hands over. The machine must keep exactly the bytes that came while it
// received, never more than its capacity; no receive may outlast its time limit, nor its idle
// limit while that applies; nothing changes once it is done; and the answer's parts must lie in
// its bytes.
//
// Input: 4 bytes of the clock at the start (so that the counter's wrap is crossed), one byte each
// of the idle limit, the time limit (in 16 ms units) and the capacity, one byte of flags, then
// events of two bytes: the kind and its argument.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "http/exchange.h"

namespace {

using vrx::fuzz::Check;
using vrx::http::Exchange;
using vrx::http::ReceiveEnd;
using vrx::http::Response;

void CheckResponse(const Response& response) {
  const std::string& bytes = response.Bytes();
  const char* begin = bytes.data();
  auto inside = [&](std::string_view part) {
    return part.empty() ||
           (part.data() >= begin && part.data() + part.size() <= begin + bytes.size());
  };
  Check(response.StatusCode() >= -1 && response.StatusCode() <= 999);
  Check(response.Class() == vrx::http::ClassOf(response.Text(), nullptr));
  Check(inside(response.Body()));
  Check(response.HeadersEnded() || response.Body().empty());
  for (const vrx::http::HeaderLine& line : response.Headers()) {
    Check(inside(line.name) && inside(line.value));
    Check(line.name.find(':') == std::string_view::npos);
  }
  if (response.Challenge())
    Check(response.Challenge()->Usable() == (response.Class() == vrx::http::HttpClass::Challenge));
  else
    Check(response.Class() != vrx::http::HttpClass::Challenge);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::size_t kHeader = 8;
  if (size < kHeader)
    return 0;
  uint32_t now = 0;
  std::memcpy(&now, data, 4);
  vrx::http::ExchangeLimits limits;
  limits.receiveIdleLimitMs = data[4] * 16;
  limits.exchangeLimitMs = data[5] * 16;
  limits.noIdleLimitAfterStatusLine = (data[7] & 1) != 0;
  const int32_t capacity = data[6];

  Exchange exchange("GET /admin/advanced HTTP/1.1\r\nHost: 10.1.0.13\r\n\r\n", limits, capacity);
  std::string kept;  // what the machine must keep
  uint32_t sentAt = 0;
  uint32_t lastBytesAt = 0;
  std::size_t next = kHeader;
  bool doneSeen = false;
  ReceiveEnd endSeen = ReceiveEnd::Closed;
  for (; next + 1 < size; next += 2) {
    const uint8_t kind = data[next] % 4;
    const uint8_t argument = data[next + 1];
    const bool wasReceiving = exchange.Receiving();
    switch (kind) {
      case 0:  // some of the request goes out
        if (exchange.Sending()) {
          const std::size_t unsent = exchange.Unsent().size();
          exchange.Sent(argument % 8 == 0 ? unsent : argument % 16, now);
          if (exchange.Receiving() || exchange.Done())
            sentAt = lastBytesAt = now;
        }
        break;
      case 1: {  // bytes arrive: `argument` of them, taken from the rest of the input
        const std::size_t from = next + 2;
        const std::size_t count = from + argument <= size ? argument : size - from;
        const std::string_view bytes(reinterpret_cast<const char*>(data + from), count);
        if (wasReceiving && !bytes.empty()) {
          const std::size_t room = exchange.Room();
          Check(room > 0 && kept.size() + room == static_cast<std::size_t>(capacity));
          kept.append(bytes.substr(0, room));
          lastBytesAt = now;
        }
        exchange.Received(bytes, now);
        break;
      }
      case 2:  // time passes
        now += argument * 8u;
        exchange.TimePassed(now);
        if (exchange.Receiving()) {
          Check(now - sentAt < static_cast<uint32_t>(limits.exchangeLimitMs));
          Check(exchange.WaitMs(now) > 0);
          const bool statusLine =
              limits.noIdleLimitAfterStatusLine && kept.find('\n') != std::string::npos;
          if (!statusLine)
            Check(now - lastBytesAt < static_cast<uint32_t>(limits.receiveIdleLimitMs));
        }
        break;
      case 3:
        if (argument < 16)
          exchange.Closed();
        break;
    }
    if (exchange.Done()) {
      if (doneSeen)
        Check(exchange.End() == endSeen);
      doneSeen = true;
      endSeen = exchange.End();
      Check(exchange.Room() == 0);
    } else if (exchange.Receiving()) {
      Check(kept.size() < static_cast<std::size_t>(capacity));
    }
  }
  exchange.Closed();
  Check(exchange.Done());
  if (doneSeen)
    Check(exchange.End() == endSeen);
  Check(kept.size() <= static_cast<std::size_t>(capacity < 0 ? 0 : capacity));
  if (exchange.End() == ReceiveEnd::Full)
    Check(kept.size() == static_cast<std::size_t>(capacity));
  const Response response = exchange.TakeResponse();
  Check(response.Bytes() == kept);
  Check(response.End() == exchange.End());
  CheckResponse(response);
  return 0;
}
