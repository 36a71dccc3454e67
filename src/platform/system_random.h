#pragma once
// Bytes from the operating system's own random source, for values that must differ between runs
// and machines (never the seeded generator of a run, which a test replays).

#include <cstddef>
#include <cstdint>

namespace vrx::platform {

// False when the system gave fewer than `size` bytes.
bool SystemRandomBytes(uint8_t* data, std::size_t size);

}  // namespace vrx::platform
