#pragma once
// One request to a device on an event loop, never blocking it: the exchange machine
// (http::Exchange) fed from the loop (the request's bytes out once the socket is writable, the
// answer's bytes in as they come, its time limits as a timer of the loop) and its answer judged
// as every front end judges it (TakeAnswer). A challenge that brings a new nonce while a
// password is known is answered once at once, on a new connection made on the loop.
//
// The loop's thread makes, drives and ends it. Ending it (or destroying it) closes what it
// holds at once, and its callback is not called.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/exchange.h"
#include "platform/net.h"
#include "upgrade/connector.h"
#include "upgrade/device_steps.h"
#include "upgrade/event_loop.h"

namespace vrx::upgrade {

class LoopRequest {
 public:
  // Told once, on the loop's thread, when the request has its outcome.
  using Done = std::function<void(RequestOutcome)>;

  // A request for `requestUri` over `device`'s state, which the request writes as
  // RunDeviceRequest / RunStatusQuery do (by `kind`). Both must outlive it.
  LoopRequest(EventLoop& loop, DeviceState& device, const StepSettings& settings, RequestKind kind,
              std::string requestUri, Done done);
  ~LoopRequest();
  LoopRequest(const LoopRequest&) = delete;
  LoopRequest& operator=(const LoopRequest&) = delete;

  // The first exchange, on `connected`: a connection already made (non-blocking or not).
  void Start(platform::Socket connected);
  // Gives up whatever is under way; the callback is not called.
  void End();

  bool Finished() const { return finished_; }
  // Exchanges made so far (1, or 2 with the answer to a new nonce).
  int Exchanges() const { return exchanges_; }

 private:
  void OnReady(unsigned ready);
  void OnDeadline();
  // Sends what the socket takes of the request; true once all of it went.
  bool SendSome();
  void ReceiveSome();
  void ArmDeadline();
  // The exchange is over: its answer judged, then the end or the second exchange.
  void Judge();
  void Connected(ConnectEnded& ended);
  void Finish(RequestOutcome outcome);
  void Release();

  EventLoop& loop_;
  DeviceState& device_;
  StepSettings settings_;
  RequestKind kind_;
  std::string uri_;
  Done done_;
  platform::Socket socket_;
  std::unique_ptr<http::Exchange> exchange_;
  std::unique_ptr<Connector> connector_;  // the second exchange's connection
  EventLoop::WatchId watch_ = 0;
  EventLoop::TimerId timer_ = 0;
  bool retried_ = false;
  bool finished_ = false;
  int exchanges_ = 0;
};

}  // namespace vrx::upgrade
