#include "platform/net.h"

#include <winsock2.h>

#include "platform/common/native_address.h"

namespace vrx::platform {
namespace {

// A SOCKET is an unsigned handle; INVALID_SOCKET (all bits set) is -1 as a signed integer, so
// the handle fits the portable intptr_t with -1 meaning "no socket".
SOCKET Native(intptr_t handle) {
  return NativeHandle(handle);
}

// Takes either the last call's error (StartConnect) or the socket's own pending error
// (ConnectResult). A non-blocking connect normally starts with WSAEWOULDBLOCK, so that code means
// in progress, not failed.
ConnectStatus StatusOf(int error) {
  switch (error) {
    case 0:
      return ConnectStatus::Connected;
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    case WSAEALREADY:
      return ConnectStatus::InProgress;
    case WSAECONNREFUSED:
      return ConnectStatus::Refused;
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAEHOSTDOWN:
    case WSAENETDOWN:
      return ConnectStatus::Unreachable;
    case WSAETIMEDOUT:
      return ConnectStatus::TimedOut;
    case WSAEMFILE:
    case WSAENOBUFS:
      return ConnectStatus::NoDescriptor;
    default:
      return ConnectStatus::Failed;
  }
}

// Winsock takes int lengths; the wizard's buffers are far below that.
int Length(std::size_t length) {
  return static_cast<int>(length);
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

// Ask right after the failing call: a later Winsock call on the same thread may replace the error.
bool LastFailureWasDescriptorLimit() {
  int error = WSAGetLastError();
  return error == WSAEMFILE || error == WSAENOBUFS;
}

bool LastFailureWasPrivilege() {
  return WSAGetLastError() == WSAEACCES;
}

bool StartNetworking() {
  // Windows Sockets 1.1 covers everything the wizard does; the data returned is not needed.
  WSADATA data;
  return WSAStartup(0x0101, &data) == 0;
}

Socket Socket::Create(Type type) {
  SOCKET native = ::socket(AF_INET, type == Type::Stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  return Socket(native == INVALID_SOCKET ? -1 : static_cast<intptr_t>(native));
}

ConnectStatus Socket::StartConnect(const SocketAddress& address) {
  sockaddr_in native = ToNative(address);
  if (::connect(Native(handle_), reinterpret_cast<sockaddr*>(&native), sizeof native) == 0)
    return ConnectStatus::Connected;
  return StatusOf(WSAGetLastError());
}

// An attempt still under way has no error yet and would read as Connected, so call this only after
// WaitConnected has returned nonzero.
ConnectStatus Socket::ConnectResult() {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Native(handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
      0)
    return ConnectStatus::Failed;
  return StatusOf(error);
}

// Returns 1 when connected, 0 when the time ran out, -1 when the attempt or the wait failed.
// Winsock reports a failed attempt in the exception set, not the writable one; without that set a
// refusal would look like a time-out.
int Socket::WaitConnected(int timeoutMs) {
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Native(handle_), &writable);
  FD_SET(Native(handle_), &failed);
  // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int ready = ::select(0, nullptr, &writable, &failed, &timeout);
  if (ready == 0)
    return 0;
  return ready > 0 && FD_ISSET(Native(handle_), &writable) ? 1 : -1;
}

bool Socket::SetNonBlocking(bool nonBlocking) {
  u_long mode = nonBlocking ? 1 : 0;
  return ioctlsocket(Native(handle_), FIONBIO, &mode) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  return setsockopt(Native(handle_), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                    sizeof bytes) == 0;
}

// On a non-blocking stream the count returned may be less than `length`; the caller has to send
// the rest.
int Socket::Send(const void* data, std::size_t length) {
  int n = ::send(Native(handle_), static_cast<const char*>(data), Length(length), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// 0 from a stream means the peer has closed its side; -1 also covers a non-blocking socket with
// nothing to read yet.
int Socket::Receive(void* data, std::size_t capacity) {
  int n = ::recv(Native(handle_), static_cast<char*>(data), Length(capacity), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

int Socket::SendTo(const void* data, std::size_t length, const SocketAddress& to) {
  sockaddr_in native = ToNative(to);
  int n = ::sendto(Native(handle_), static_cast<const char*>(data), Length(length), 0,
                   reinterpret_cast<sockaddr*>(&native), sizeof native);
  return n == SOCKET_ERROR ? -1 : n;
}

// `from` is written only on success. A datagram larger than `capacity` counts as a failure in
// Winsock, so it gives -1 rather than a shortened length.
int Socket::ReceiveFrom(void* data, std::size_t capacity, SocketAddress& from) {
  sockaddr_in native{};
  int length = sizeof native;
  int n = ::recvfrom(Native(handle_), static_cast<char*>(data), Length(capacity), 0,
                     reinterpret_cast<sockaddr*>(&native), &length);
  if (n == SOCKET_ERROR)
    return -1;
  from = FromNative(native);
  return n;
}

// A stream closed by the peer also counts as readable, and Receive then returns 0. A time-out and
// a failed select both give false.
bool Socket::WaitReadable(int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Native(handle_), &readable);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return ::select(0, &readable, nullptr, nullptr, &timeout) > 0 &&
         FD_ISSET(Native(handle_), &readable);
}

SocketAddress Socket::LocalAddress() const {
  sockaddr_in native{};
  int length = sizeof native;
  getsockname(Native(handle_), reinterpret_cast<sockaddr*>(&native), &length);
  return FromNative(native);
}

void Socket::Close() {
  // The handle is reset to -1 below, so a second Close does nothing.
  if (handle_ >= 0) {
    closesocket(Native(handle_));
    handle_ = -1;
  }
}

}  // namespace vrx::platform
