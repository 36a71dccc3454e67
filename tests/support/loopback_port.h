#pragma once
// Ports on loopback for tests. A held port is bound (never listening) while the object lives:
// connections to a held TCP port are refused, and no other test can take it. A free port is one
// that was free a moment ago (the code under test searches on from it if it has been taken).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vrx::test {

class HeldLoopbackPort {
 public:
  // `type` is SOCK_STREAM or SOCK_DGRAM; `address` a loopback address in host order; `port` 0
  // for any free one.
  explicit HeldLoopbackPort(int type = SOCK_DGRAM, uint32_t address = 0x7F000001,
                            uint16_t port = 0) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in native{};
    native.sin_family = AF_INET;
    native.sin_addr.s_addr = htonl(address);
    native.sin_port = htons(port);
    socklen_t length = sizeof native;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&native), sizeof native) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&native), &length) == 0) {
      port_ = ntohs(native.sin_port);
    }
  }
  ~HeldLoopbackPort() { Release(); }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  // 0 when no port could be taken.
  uint16_t Port() const { return port_; }
  // Lets the port go; Port() still names it.
  void Release() {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline uint16_t FreeLoopbackPort(int type = SOCK_STREAM) {
  return HeldLoopbackPort(type).Port();
}

}  // namespace vrx::test
