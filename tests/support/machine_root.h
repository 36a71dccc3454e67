#pragma once
// Root of the machine, as opposed to root of a user namespace (an ordinary user's
// `unshare --user --map-root-user`, which scripts/test uses): there user 0 maps onto one user
// only, and what needs other users (a server switching to its own, dropping its groups) fails.

#include <unistd.h>

#include <fstream>

namespace vrx::test {

inline bool RootOfTheMachine() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long long inside = 1, outside = 1, count = 0;
  map >> inside >> outside >> count;
  return geteuid() == 0 && inside == 0 && outside == 0 && count == 4294967295ULL;
}

}  // namespace vrx::test
