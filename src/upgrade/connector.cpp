#include "upgrade/connector.h"

#include <memory>
#include <utility>

namespace vrx::upgrade {

Connector::Connector(platform::Clock& clock, const ConnectorSettings& settings)
    : clock_(clock), settings_(settings) {
  if (settings_.maxPending < 1)
    settings_.maxPending = 1;
  if (settings_.attempts < 1)
    settings_.attempts = 1;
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
  if (status == platform::ConnectStatus::InProgress) {
    connection.deadline =
        Deadline::After(clock_.Milliseconds(), static_cast<uint32_t>(settings_.timeoutMs));
    return true;
  }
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
  connection.socket.Close();
  if (connection.attempts >= settings_.attempts) {
    outcome = ConnectOutcome::NoAnswer;
    return false;
  }
  return StartAttempt(connection, outcome);
}

void Connector::End(Connection& connection, ConnectOutcome outcome,
                    std::vector<ConnectEnded>& ended) {
  ConnectEnded done;
  done.id = connection.id;
  done.outcome = outcome;
  done.attempts = connection.attempts;
  if (outcome == ConnectOutcome::Connected && connection.socket.SetNonBlocking(false))
    done.socket = std::move(connection.socket);
  else if (outcome == ConnectOutcome::Connected)
    done.outcome = ConnectOutcome::LocalFailure;
  connection.socket.Close();
  ended.push_back(std::move(done));
}

void Connector::StartWaiting(std::vector<ConnectEnded>& ended) {
  while (!waiting_.empty() && pending_.size() < static_cast<std::size_t>(settings_.maxPending)) {
    Connection connection = std::move(waiting_.front());
    waiting_.pop_front();
    ConnectOutcome outcome = ConnectOutcome::NoAnswer;
    if (StartAttempt(connection, outcome))
      pending_.push_back(std::move(connection));
    else
      End(connection, outcome, ended);
  }
}

void Connector::Poll(int waitMs, std::vector<ConnectEnded>& ended) {
  StartWaiting(ended);
  if (pending_.empty())
    return;

  // Wait no longer than the first deadline.
  uint32_t now = clock_.Milliseconds();
  int wait = waitMs < 0 ? 0 : waitMs;
  std::vector<platform::Socket*> sockets(pending_.size());
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    sockets[i] = &pending_[i].socket;
    const int left = static_cast<int>(pending_[i].deadline.Left(now));
    if (left < wait)
      wait = left;
  }
  std::unique_ptr<bool[]> writable(new bool[pending_.size()]());
  platform::Socket::WaitAnyWritable(sockets.data(), writable.get(), sockets.size(), wait);

  now = clock_.Milliseconds();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Connection& connection = pending_[i];
    bool underWay = true;
    ConnectOutcome outcome = ConnectOutcome::NoAnswer;
    if (writable[i]) {
      underWay = Settle(connection, connection.socket.ConnectResult(), outcome);
    } else if (connection.deadline.Reached(now)) {
      underWay = Retry(connection, outcome);
    }
    if (!underWay) {
      End(connection, outcome, ended);
      continue;
    }
    if (kept != i)
      pending_[kept] = std::move(connection);
    ++kept;
  }
  pending_.resize(kept);
  StartWaiting(ended);
}

int PendingLimit(int wanted, int openFileLimit, int reserved) {
  const long room = static_cast<long>(openFileLimit) - reserved;
  long limit = wanted < room ? wanted : room;
  return limit < 1 ? 1 : static_cast<int>(limit);
}

}  // namespace vrx::upgrade
