#include "platform/system_random.h"

#include <windows.h>
// After windows.h: the system's random source, RtlGenRandom (advapi32's SystemFunction036).
#include <ntsecapi.h>

namespace vrx::platform {

bool SystemRandomBytes(uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ULONG piece = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
    if (!RtlGenRandom(data, piece))
      return false;
    data += piece;
    size -= piece;
  }
  return true;
}

}  // namespace vrx::platform
