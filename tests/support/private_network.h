#pragma once
// Moves the calling thread, and every thread it starts afterwards, into a network namespace of
// its own with only loopback up: a test can then use fixed and privileged ports (the product's
// 69 to 168) without meeting other tests or the host. Needs root; false otherwise.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace vrx::test {

inline bool EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0)
    return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

// In the private network, adds an interface that is not loopback (one end of a veth pair, up)
// holding `addresses`, in that order. The addresses are loopback ones (127.0.0.0/8), so that even
// a mistake cannot send anything off the machine. Uses `ip`; false when a step fails.
inline bool AddOutwardInterface(const std::vector<std::string>& addresses) {
  std::string commands = "ip link add vrxout type veth peer name vrxpeer";
  for (const std::string& address : addresses)
    commands += " && ip addr add " + address + "/32 dev vrxout";
  commands += " && ip link set vrxout up";
  return std::system(commands.c_str()) == 0;
}

// Runs `body` on a thread of its own in a private network namespace, so that the rest of the
// process stays where it was. There no other program takes a port: the port after a held one
// is free, and a released port stays free. False, without running `body`, when the namespace
// could not be entered.
template <typename Body>
bool RunInPrivateNetwork(Body body) {
  bool entered = false;
  std::thread([&] {
    entered = EnterPrivateNetwork();
    if (entered)
      body();
  }).join();
  return entered;
}

}  // namespace vrx::test
