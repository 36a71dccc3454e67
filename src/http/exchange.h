#pragma once
// One HTTP exchange on a connected socket, as a machine without I/O or a clock of its own: the
// request's bytes go out, the bytes received and the time come in, and once done it hands over
// the Response. A blocking caller and a poll loop drive the same machine:
//
//   Exchange exchange(request, limits, capacity);
//   send exchange.Unsent(), then exchange.Sent(n, now)
//   until exchange.Done():
//     wait at most exchange.WaitMs(now) for bytes;
//     bytes: exchange.Received(up to exchange.Room() of them, now); closed or failed:
//       exchange.Closed(); none in time: exchange.TimePassed(now) (or at exchange.DeadlineMs())
//   exchange.TakeResponse()
//
// Times are the wrapping millisecond counter; only differences of them are used.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.h"
#include "platform/net.h"

namespace vrx::http {

// Time limits of one exchange.
struct ExchangeLimits {
  int connectTimeoutMs = platform::kConnectTimeoutMs;  // each connection attempt
  int receiveIdleLimitMs = 10000;                      // no byte for this long ends the receive
  int exchangeLimitMs = 60000;  // the receive ends this long after the request went out
  // Once the status line has arrived, the answer is read until exchangeLimitMs however long it
  // pauses (the version check after a restart, on a device still busy).
  bool noIdleLimitAfterStatusLine = false;
};

class Exchange {
 public:
  // `request`: the bytes to send. At most `capacity` bytes of the answer are kept.
  Exchange(std::string request, const ExchangeLimits& limits, int32_t capacity);

  // The request's bytes not sent yet.
  std::string_view Unsent() const;
  // `n` more of them went out at `nowMs`. A failed send is told as all sent: it goes unnoticed,
  // and the receive then normally yields nothing. Once all are out the receive begins, its
  // limits counted from `nowMs`.
  void Sent(std::size_t n, uint32_t nowMs);

  // Sending, receiving, or done.
  bool Sending() const { return state_ == State::Sending; }
  bool Receiving() const { return state_ == State::Receiving; }
  bool Done() const { return state_ == State::Done; }

  // While receiving: the most bytes the next receive may take (the capacity left).
  std::size_t Room() const;
  // Bytes arrived at `nowMs`; past Room() they are dropped.
  void Received(std::string_view bytes, uint32_t nowMs);
  // The device closed the connection, or receiving from it failed.
  void Closed();
  // The time is `nowMs`: a limit that has passed ends the receive.
  void TimePassed(uint32_t nowMs);

  // While receiving: when the receive ends unless bytes come first, and how long that is
  // from `nowMs` (0 once passed).
  uint32_t DeadlineMs() const { return waitFrom_ + waitMs_; }
  int WaitMs(uint32_t nowMs) const;

  // Once done: why the receive ended, and the answer (taken once; the machine keeps nothing).
  ReceiveEnd End() const { return end_; }
  Response TakeResponse();

 private:
  enum class State { Sending, Receiving, Done };

  // A wait for the next bytes begins at `nowMs`; ends the receive at once when no wait may.
  void BeginWait(uint32_t nowMs);
  void Finish(ReceiveEnd end);

  std::string request_;
  std::size_t sent_ = 0;
  ExchangeLimits limits_;
  int32_t capacity_;
  State state_ = State::Sending;
  std::string received_;
  bool statusLineSeen_ = false;  // a line feed has arrived
  uint32_t sentAt_ = 0;
  uint32_t waitFrom_ = 0;
  uint32_t waitMs_ = 0;
  ReceiveEnd waitEnds_ = ReceiveEnd::Idle;  // what the wait's end is, when it comes
  ReceiveEnd end_ = ReceiveEnd::Full;
};

}  // namespace vrx::http
