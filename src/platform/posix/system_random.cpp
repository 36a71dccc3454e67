#include "platform/system_random.h"

#include <errno.h>
#include <sys/random.h>

namespace vrx::platform {

bool SystemRandomBytes(uint8_t* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(data + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vrx::platform
