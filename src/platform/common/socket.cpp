// The parts of Socket that are the same on every system: ownership, binding, the connect wait
// with its time limit and cancel flag, and the host-order address conversions.

#include "platform/common/native_address.h"
#include "platform/net.h"

namespace vrx::platform {

void FillSockaddr(uint32_t address, uint16_t port, SocketAddress& out) {
  out.family = kAddressFamilyIpv4;
  out.port = HostToNetwork16(port);
  // 0 is the any-address in either byte order.
  out.address = address == 0 ? 0 : HostToNetwork32(address);
}

void UnpackSockaddr(const SocketAddress& in, uint32_t& address, uint16_t& port) {
  address = NetworkToHost32(in.address);
  port = NetworkToHost16(in.port);
}

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  Close();
}

bool Socket::Bind(const SocketAddress& address) {
  sockaddr_in native = ToNative(address);
  return ::bind(NativeHandle(handle_), reinterpret_cast<sockaddr*>(&native), sizeof native) == 0;
}

bool Socket::Connect(const SocketAddress& address, int timeoutMs, const std::atomic<bool>* cancel) {
  // Non-blocking while connecting, so that the wait has an end; blocking again afterwards.
  if (!SetNonBlocking(true))
    return false;
  const ConnectStatus started = StartConnect(address);
  bool connected = started == ConnectStatus::Connected;
  if (started == ConnectStatus::InProgress) {
    int left = timeoutMs;
    for (;;) {
      if (cancel != nullptr && cancel->load())
        break;
      const int slice = cancel != nullptr && left > kCancelSliceMs ? kCancelSliceMs : left;
      const int state = WaitConnected(slice < 0 ? 0 : slice);
      if (state != 0) {
        connected = state > 0;
        break;
      }
      left -= slice;
      if (left <= 0)
        break;
    }
  }
  SetNonBlocking(false);
  return connected;
}

}  // namespace vrx::platform
