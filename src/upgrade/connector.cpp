#include "upgrade/connector.h"

#include <utility>

namespace vrx::upgrade {

Connector::Connector(EventLoop& loop, const ConnectorSettings& settings, EndedHandler ended)
    : loop_(loop), settings_(settings), ended_(std::move(ended)) {
  if (settings_.maxPending < 1)
    settings_.maxPending = 1;
  if (settings_.attempts < 1)
    settings_.attempts = 1;
}

Connector::Connector(platform::Clock& clock, const ConnectorSettings& settings)
    : ownLoop_(std::make_unique<EventLoop>(clock, false)), loop_(*ownLoop_), settings_(settings) {
  if (settings_.maxPending < 1)
    settings_.maxPending = 1;
  if (settings_.attempts < 1)
    settings_.attempts = 1;
}

Connector::~Connector() {
  *alive_ = false;
  for (auto& [key, connection] : pending_)
    Unarm(connection);
}

void Connector::Add(int id, Ipv4Address local, Ipv4Address address, uint16_t port, bool ahead) {
  Connection connection;
  connection.id = id;
  connection.local = local;
  connection.address = address;
  connection.port = port;
  if (ahead)
    waiting_.push_front(std::move(connection));
  else
    waiting_.push_back(std::move(connection));
  ScheduleStart();
}

void Connector::Drop(int id) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    it = it->id == id ? waiting_.erase(it) : std::next(it);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.id != id) {
      ++it;
      continue;
    }
    Unarm(it->second);
    it = pending_.erase(it);
  }
  ScheduleStart();
}

void Connector::ScheduleStart() {
  // A loop of its own: Poll starts them.
  if (startScheduled_ || ownLoop_ != nullptr)
    return;
  startScheduled_ = true;
  loop_.Post([this, alive = alive_] {
    if (!*alive)
      return;
    startScheduled_ = false;
    StartWaiting();
  });
}

void Connector::Unarm(Connection& connection) {
  if (connection.watch != 0)
    loop_.Unwatch(connection.watch);
  if (connection.timer != 0)
    loop_.Cancel(connection.timer);
  connection.watch = 0;
  connection.timer = 0;
}

bool Connector::StartAttempt(Connection& connection, ConnectOutcome& outcome) {
  ++connection.attempts;
  connection.socket = platform::Socket::Create(platform::Socket::Type::Stream);
  platform::SocketAddress address;
  platform::FillSockaddr(connection.local, 0, address);
  if (!connection.socket.Valid() || !connection.socket.SetNonBlocking(true) ||
      !connection.socket.Bind(address)) {
    outcome = platform::LastFailureWasDescriptorLimit() ? ConnectOutcome::NoDescriptor
                                                        : ConnectOutcome::LocalFailure;
    return false;
  }
  platform::FillSockaddr(connection.address, connection.port, address);
  const platform::ConnectStatus status = connection.socket.StartConnect(address);
  if (status == platform::ConnectStatus::InProgress)
    return true;
  return Settle(connection, status, outcome);
}

bool Connector::Settle(Connection& connection, platform::ConnectStatus status,
                       ConnectOutcome& outcome) {
  using platform::ConnectStatus;
  switch (status) {
    case ConnectStatus::InProgress:
      return true;
    case ConnectStatus::Connected:
      outcome = ConnectOutcome::Connected;
      return false;
    case ConnectStatus::Refused:
      outcome = ConnectOutcome::Refused;
      return false;
    case ConnectStatus::Unreachable:
    case ConnectStatus::TimedOut:
      return Retry(connection, outcome);
    case ConnectStatus::NoDescriptor:
      outcome = ConnectOutcome::NoDescriptor;
      return false;
    case ConnectStatus::Failed:
      break;
  }
  outcome = ConnectOutcome::LocalFailure;
  return false;
}

bool Connector::Retry(Connection& connection, ConnectOutcome& outcome) {
  // Closed first, so that a retry does not hold two descriptors.
  connection.socket.Close();
  if (connection.attempts >= settings_.attempts) {
    outcome = ConnectOutcome::NoAnswer;
    return false;
  }
  return StartAttempt(connection, outcome);
}

void Connector::End(Connection& connection, ConnectOutcome outcome) {
  Unarm(connection);
  ConnectEnded done;
  done.id = connection.id;
  done.outcome = outcome;
  done.attempts = connection.attempts;
  if (outcome == ConnectOutcome::Connected &&
      (settings_.keepNonBlocking || connection.socket.SetNonBlocking(false)))
    done.socket = std::move(connection.socket);
  else if (outcome == ConnectOutcome::Connected)
    done.outcome = ConnectOutcome::LocalFailure;
  connection.socket.Close();
  if (polled_ != nullptr)
    polled_->push_back(std::move(done));
  else if (ended_)
    ended_(done);
}

void Connector::StartWaiting() {
  while (!waiting_.empty() && pending_.size() < static_cast<std::size_t>(settings_.maxPending)) {
    Connection connection = std::move(waiting_.front());
    waiting_.pop_front();
    ConnectOutcome outcome = ConnectOutcome::NoAnswer;
    if (!StartAttempt(connection, outcome)) {
      End(connection, outcome);
      continue;
    }
    const uint64_t key = nextKey_++;
    Connection& placed = pending_.emplace(key, std::move(connection)).first->second;
    placed.watch = loop_.Watch(placed.socket, platform::kPollWrite,
                               [this, key](unsigned ready) { OnReady(key, ready); });
    placed.timer =
        loop_.After(static_cast<uint32_t>(settings_.timeoutMs), [this, key] { OnDeadline(key); });
  }
}

void Connector::OnReady(uint64_t key, unsigned ready) {
  auto found = pending_.find(key);
  if (found == pending_.end() || ready == 0)
    return;
  Connection& connection = found->second;
  Unarm(connection);
  ConnectOutcome outcome = ConnectOutcome::NoAnswer;
  const bool underWay = Settle(connection, connection.socket.ConnectResult(), outcome);
  Continue(key, underWay, outcome);
}

void Connector::OnDeadline(uint64_t key) {
  auto found = pending_.find(key);
  if (found == pending_.end())
    return;
  Connection& connection = found->second;
  connection.timer = 0;  // it has run
  Unarm(connection);
  ConnectOutcome outcome = ConnectOutcome::NoAnswer;
  const bool underWay = Retry(connection, outcome);
  Continue(key, underWay, outcome);
}

void Connector::Continue(uint64_t key, bool underWay, ConnectOutcome outcome) {
  auto found = pending_.find(key);
  Connection& connection = found->second;
  if (underWay) {
    // The next attempt, on a new socket, with a deadline of its own.
    connection.watch = loop_.Watch(connection.socket, platform::kPollWrite,
                                   [this, key](unsigned ready) { OnReady(key, ready); });
    connection.timer =
        loop_.After(static_cast<uint32_t>(settings_.timeoutMs), [this, key] { OnDeadline(key); });
    return;
  }
  Connection ended = std::move(connection);
  pending_.erase(found);
  End(ended, outcome);
  StartWaiting();
}

void Connector::Poll(int waitMs, std::vector<ConnectEnded>& ended) {
  polled_ = &ended;
  StartWaiting();
  if (!pending_.empty())
    loop_.RunOnce(waitMs < 0 ? 0 : waitMs);
  StartWaiting();
  polled_ = nullptr;
}

// With wanted 512 and 100 reserved, a limit of 1,024 gives 512, 256 gives 156, and 64 gives 1, as
// room is then negative.
int PendingLimit(int wanted, int openFileLimit, int reserved) {
  const long room = static_cast<long>(openFileLimit) - reserved;
  long limit = wanted < room ? wanted : room;
  return limit < 1 ? 1 : static_cast<int>(limit);
}

}  // namespace vrx::upgrade
