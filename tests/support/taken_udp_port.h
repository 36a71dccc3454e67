#pragma once
// A UDP port on a loopback address that stays taken while the object lives: a free port for a
// server to start its search after, or a port a server must skip.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vrx::test {

class TakenUdpPort {
 public:
  explicit TakenUdpPort(uint32_t address = 0x7F000001) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof native;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&native), sizeof native) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&native), &length) == 0) {
      port_ = ntohs(native.sin_port);
    }
  }
  ~TakenUdpPort() {
    if (fd_ >= 0)
      close(fd_);
  }
  TakenUdpPort(const TakenUdpPort&) = delete;
  TakenUdpPort& operator=(const TakenUdpPort&) = delete;

  // 0 when no port could be taken.
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace vrx::test
