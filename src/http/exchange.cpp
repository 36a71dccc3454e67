#include "http/exchange.h"

#include <cstring>
#include <utility>

namespace vrx::http {

Exchange::Exchange(std::string request, const ExchangeLimits& limits, int32_t capacity)
    : request_(std::move(request)), limits_(limits), capacity_(capacity) {}

std::string_view Exchange::Unsent() const {
  return std::string_view(request_).substr(sent_);
}

void Exchange::Sent(std::size_t n, uint32_t nowMs) {
  if (state_ != State::Sending)
    return;
  sent_ += n < request_.size() - sent_ ? n : request_.size() - sent_;
  if (sent_ < request_.size())
    return;
  state_ = State::Receiving;
  sentAt_ = nowMs;
  BeginWait(nowMs);
}

std::size_t Exchange::Room() const {
  if (state_ != State::Receiving || capacity_ <= 0)
    return 0;
  const std::size_t most = static_cast<std::size_t>(capacity_);
  return received_.size() < most ? most - received_.size() : 0;
}

void Exchange::Received(std::string_view bytes, uint32_t nowMs) {
  if (state_ != State::Receiving || bytes.empty())
    return;
  const std::size_t room = Room();
  const std::size_t kept = bytes.size() < room ? bytes.size() : room;
  if (!statusLineSeen_)
    statusLineSeen_ = std::memchr(bytes.data(), '\n', kept) != nullptr;
  received_.append(bytes.data(), kept);
  BeginWait(nowMs);
}

void Exchange::Closed() {
  if (state_ != State::Done)
    Finish(ReceiveEnd::Closed);
}

void Exchange::TimePassed(uint32_t nowMs) {
  if (state_ == State::Receiving && nowMs - waitFrom_ >= waitMs_)
    Finish(waitEnds_);
}

int Exchange::WaitMs(uint32_t nowMs) const {
  if (state_ != State::Receiving)
    return 0;
  const uint32_t passed = nowMs - waitFrom_;
  return passed >= waitMs_ ? 0 : static_cast<int>(waitMs_ - passed);
}

Response Exchange::TakeResponse() {
  return Response(std::move(received_), end_);
}

void Exchange::BeginWait(uint32_t nowMs) {
  if (capacity_ <= 0 || received_.size() >= static_cast<std::size_t>(capacity_)) {
    Finish(ReceiveEnd::Full);
    return;
  }
  // A device that stops sending, or never stops, must not hold the caller for ever.
  const uint32_t passed = nowMs - sentAt_;
  const int limit = limits_.exchangeLimitMs;
  if (passed >= static_cast<uint32_t>(limit)) {
    Finish(ReceiveEnd::TimeLimit);
    return;
  }
  const int left = limit - static_cast<int>(passed);
  const bool statusLine = limits_.noIdleLimitAfterStatusLine && statusLineSeen_;
  // The idle limit counts from the last bytes, unless the exchange's own limit comes first.
  const bool idleFirst = !statusLine && limits_.receiveIdleLimitMs <= left;
  const int wait = idleFirst ? limits_.receiveIdleLimitMs : left;
  waitFrom_ = nowMs;
  waitMs_ = wait > 0 ? static_cast<uint32_t>(wait) : 0;
  waitEnds_ = idleFirst ? ReceiveEnd::Idle : ReceiveEnd::TimeLimit;
}

void Exchange::Finish(ReceiveEnd end) {
  state_ = State::Done;
  end_ = end;
}

}  // namespace vrx::http
