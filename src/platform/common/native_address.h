#pragma once
// The portable socket address to and from the system's own IPv4 record. Both carry the port and
// the address in network byte order, so nothing is converted but the layout.

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>

#include "platform/net.h"

namespace vrx::platform {

// The portable handle (intptr_t, -1 for none) as the system's own socket type.
#ifdef _WIN32
inline SOCKET NativeHandle(intptr_t handle) {
  return static_cast<SOCKET>(handle);
}
#else
inline int NativeHandle(intptr_t handle) {
  return static_cast<int>(handle);
}
#endif

inline sockaddr_in ToNative(const SocketAddress& address) {
  sockaddr_in native{};
  native.sin_family = AF_INET;
  native.sin_port = address.port;
  native.sin_addr.s_addr = address.address;
  return native;
}

inline SocketAddress FromNative(const sockaddr_in& native) {
  SocketAddress address;
  address.family = kAddressFamilyIpv4;
  address.port = native.sin_port;
  address.address = native.sin_addr.s_addr;
  return address;
}

}  // namespace vrx::platform
