#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common/native_address.h"

namespace vrx::platform {
namespace {

int Fd(intptr_t handle) {
  return NativeHandle(handle);
}

// Takes errno from connect as well as the value of SO_ERROR, where 0 means that the attempt
// succeeded.
ConnectStatus StatusOf(int error) {
  switch (error) {
    case 0:
      return ConnectStatus::Connected;
    case EINPROGRESS:
    case EALREADY:
    case EINTR:  // the attempt goes on in the background
      return ConnectStatus::InProgress;
    case ECONNREFUSED:
      return ConnectStatus::Refused;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return ConnectStatus::Unreachable;
    case ETIMEDOUT:
      return ConnectStatus::TimedOut;
    case EMFILE:
    case ENFILE:
      return ConnectStatus::NoDescriptor;
    default:
      return ConnectStatus::Failed;
  }
}

}  // namespace

uint16_t HostToNetwork16(uint16_t value) {
  return htons(value);
}
uint32_t HostToNetwork32(uint32_t value) {
  return htonl(value);
}
uint16_t NetworkToHost16(uint16_t value) {
  return ntohs(value);
}
uint32_t NetworkToHost32(uint32_t value) {
  return ntohl(value);
}

bool LastFailureWasDescriptorLimit() {
  // Reads errno as it stands, so it must be asked directly after the failed call, on the same
  // thread, before another call overwrites it.
  return errno == EMFILE || errno == ENFILE;
}

bool LastFailureWasPrivilege() {
  return errno == EACCES || errno == EPERM;
}

bool StartNetworking() {
  // A send to a peer that has gone must fail with an error, not end the process.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

Socket Socket::Create(Type type) {
  int fd = ::socket(AF_INET, type == Type::Stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  // Keeps the descriptor from being inherited by a program started with exec. It is skipped on
  // failure, so the errno of socket() survives for LastFailureWasDescriptorLimit.
  if (fd >= 0)
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  return Socket(fd);
}

ConnectStatus Socket::StartConnect(const SocketAddress& address) {
  sockaddr_in native = ToNative(address);
  if (::connect(Fd(handle_), reinterpret_cast<sockaddr*>(&native), sizeof native) == 0)
    return ConnectStatus::Connected;
  return StatusOf(errno);
}

// SO_ERROR is also 0 while an attempt is still under way, which would read as Connected; hence the
// need to see the socket writable first. Reading it clears the pending error, so a second call
// does not repeat the failure.
ConnectStatus Socket::ConnectResult() {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(Fd(handle_), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return ConnectStatus::Failed;
  return StatusOf(error);
}

int Socket::WaitConnected(int timeoutMs) {
  pollfd entry{Fd(handle_), POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0)
    return 0;
  // A failed attempt makes the socket ready too, so readiness alone proves nothing: a refused
  // connection gives ready 1 with error ECONNREFUSED, and the result is -1.
  int error = 0;
  socklen_t length = sizeof error;
  return ready > 0 && getsockopt(Fd(handle_), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                 error == 0
             ? 1
             : -1;
}

bool Socket::SetNonBlocking(bool nonBlocking) {
  int flags = fcntl(Fd(handle_), F_GETFL, 0);
  if (flags < 0)
    return false;
  // Changes just the one bit, keeping the other status flags of the descriptor as they were.
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(Fd(handle_), F_SETFL, flags) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  // As root the system's ceiling (net.core.rmem_max) does not apply; otherwise it caps us.
  if (setsockopt(Fd(handle_), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0)
    return true;
  return setsockopt(Fd(handle_), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

int Socket::Send(const void* data, std::size_t length) {
  // May send fewer bytes than asked, so the caller has to look at the count. MSG_NOSIGNAL turns a
  // write to a closed connection into -1 instead of a SIGPIPE.
  return static_cast<int>(::send(Fd(handle_), data, length, MSG_NOSIGNAL));
}

int Socket::Receive(void* data, std::size_t capacity) {
  ssize_t n;
  do {
    n = ::recv(Fd(handle_), data, capacity, 0);
  } while (n < 0 && errno == EINTR);
  // 0 is passed on unchanged, as it means the peer closed the stream, not a failure.
  return n < 0 ? -1 : static_cast<int>(n);
}

int Socket::SendTo(const void* data, std::size_t length, const SocketAddress& to) {
  sockaddr_in native = ToNative(to);
  return static_cast<int>(::sendto(Fd(handle_), data, length, MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&native), sizeof native));
}

int Socket::ReceiveFrom(void* data, std::size_t capacity, SocketAddress& from) {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  ssize_t n =
      ::recvfrom(Fd(handle_), data, capacity, 0, reinterpret_cast<sockaddr*>(&native), &length);
  // The sender's address is filled in only for a datagram that arrived; on failure the caller's
  // record stays untouched.
  if (n < 0)
    return -1;
  from = FromNative(native);
  return static_cast<int>(n);
}

bool Socket::WaitReadable(int timeoutMs) {
  pollfd entry{Fd(handle_), POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN) != 0;
}

SocketAddress Socket::LocalAddress() const {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  // After a bind to port 0 this yields the port the system picked. If the call fails, the zeroed
  // record gives address 0 and port 0.
  getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&native), &length);
  return FromNative(native);
}

void Socket::Close() {
  if (handle_ >= 0) {
    ::close(Fd(handle_));
    // Marks the handle as gone, so that a later Close, such as the destructor's, does not close a
    // descriptor number the system has since reused.
    handle_ = -1;
  }
}

}  // namespace vrx::platform
