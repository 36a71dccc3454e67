#include "upgrade/loop_request.h"

#include <utility>

namespace vrx::upgrade {
namespace {

// Bytes taken from the socket at a time.
constexpr std::size_t kReceiveStep = 16384;

}  // namespace

LoopRequest::LoopRequest(EventLoop& loop, DeviceState& device, const StepSettings& settings,
                         RequestKind kind, std::string requestUri, Done done)
    : loop_(loop),
      device_(device),
      settings_(settings),
      kind_(kind),
      uri_(std::move(requestUri)),
      done_(std::move(done)) {
  if (kind_ == RequestKind::StatusPage) {
    device_.page = {};
    device_.notADevice.clear();
  }
}

LoopRequest::~LoopRequest() {
  Release();
}

void LoopRequest::End() {
  finished_ = true;
  Release();
}

void LoopRequest::Release() {
  if (watch_ != 0)
    loop_.Unwatch(watch_);
  if (timer_ != 0)
    loop_.Cancel(timer_);
  watch_ = 0;
  timer_ = 0;
  socket_.Close();
  connector_.reset();
}

void LoopRequest::Start(platform::Socket connected) {
  ++exchanges_;
  socket_ = std::move(connected);
  device_.receiveEnd = http::ReceiveEnd::Closed;
  device_.received = 0;
  if (!socket_.Valid() || !socket_.SetNonBlocking(true)) {
    Finish(RequestOutcome::NoAnswer);
    return;
  }
  exchange_ = std::make_unique<http::Exchange>(ExchangeRequest(device_, settings_, uri_.c_str()),
                                               settings_.limits, settings_.responseCapacity);
  // The request goes at once where the socket takes it (a fresh connection always does).
  if (!SendSome()) {
    watch_ = loop_.Watch(socket_, platform::kPollWrite, [this](unsigned ready) { OnReady(ready); });
    return;
  }
  watch_ = loop_.Watch(socket_, platform::kPollRead, [this](unsigned ready) { OnReady(ready); });
  ArmDeadline();
}

bool LoopRequest::SendSome() {
  const std::string_view unsent = exchange_->Unsent();
  const int n = socket_.Send(unsent.data(), unsent.size());
  // A failed send goes unnoticed: the receive then normally yields nothing.
  exchange_->Sent(n > 0 ? static_cast<std::size_t>(n) : unsent.size(), loop_.Now());
  return !exchange_->Sending();
}

void LoopRequest::ReceiveSome() {
  char chunk[kReceiveStep];
  const std::size_t room = exchange_->Room();
  const std::size_t step = room < sizeof chunk ? room : sizeof chunk;
  const int n = socket_.Receive(chunk, step);
  // The socket was found readable: nothing to read means the end, or a failure.
  if (n <= 0) {
    exchange_->Closed();
    return;
  }
  exchange_->Received(std::string_view(chunk, static_cast<std::size_t>(n)), loop_.Now());
}

void LoopRequest::OnReady(unsigned ready) {
  if (exchange_->Sending()) {
    if (!SendSome())
      return;
    loop_.Change(watch_, platform::kPollRead);
    ArmDeadline();
    return;
  }
  if ((ready & (platform::kPollRead | platform::kPollError)) != 0)
    ReceiveSome();
  if (exchange_->Done()) {
    Judge();
    return;
  }
  ArmDeadline();
}

void LoopRequest::ArmDeadline() {
  if (timer_ != 0)
    loop_.Cancel(timer_);
  timer_ = loop_.At(exchange_->DeadlineMs(), [this] {
    timer_ = 0;
    OnDeadline();
  });
}

void LoopRequest::OnDeadline() {
  exchange_->TimePassed(loop_.Now());
  if (exchange_->Done())
    Judge();
  else
    ArmDeadline();
}

void LoopRequest::Judge() {
  if (watch_ != 0)
    loop_.Unwatch(watch_);
  if (timer_ != 0)
    loop_.Cancel(timer_);
  watch_ = 0;
  timer_ = 0;
  socket_.Close();
  const http::Response response = exchange_->TakeResponse();
  exchange_.reset();
  const ExchangeVerdict verdict = TakeAnswer(device_, settings_, kind_, response, retried_);
  if (!verdict.againAtOnce) {
    Finish(verdict.outcome);
    return;
  }
  // The new nonce is answered on a new connection, as many attempts as a request makes.
  retried_ = true;
  ConnectorSettings connect;
  connect.maxPending = 1;
  connect.timeoutMs = settings_.limits.connectTimeoutMs;
  connect.attempts = settings_.connectAttempts;
  connect.keepNonBlocking = true;
  connector_ = std::make_unique<Connector>(loop_, connect,
                                           [this](ConnectEnded& ended) { Connected(ended); });
  connector_->Add(0, device_.localAddress, device_.address, settings_.devicePort);
}

void LoopRequest::Connected(ConnectEnded& ended) {
  // The connector is done; it goes once this call has returned to it.
  loop_.Post([connector = std::shared_ptr<Connector>(std::move(connector_))] {});
  switch (ended.outcome) {
    case ConnectOutcome::Connected:
      Start(std::move(ended.socket));
      return;
    case ConnectOutcome::NoDescriptor:
    case ConnectOutcome::LocalFailure:
      Finish(RequestOutcome::SocketFailed);
      return;
    case ConnectOutcome::NoAnswer:
    case ConnectOutcome::Refused:
      break;
  }
  device_.receiveEnd = http::ReceiveEnd::Closed;
  device_.received = 0;
  Finish(RequestOutcome::NoAnswer);
}

void LoopRequest::Finish(RequestOutcome outcome) {
  finished_ = true;
  Release();
  if (done_)
    done_(outcome);
}

}  // namespace vrx::upgrade
