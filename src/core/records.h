#pragma once
// The records every layer shares. They keep fixed capacities that count the NUL of their texts;
// every copy into them goes through CopyBounded (bounded_copy.h).
//
// Addresses are 32-bit unsigned IPv4 addresses in host byte order (0 means none, or any local
// address when binding); ports are 16-bit unsigned. Only FillSockaddr and UnpackSockaddr
// (platform/net.h) convert to and from network byte order.

#include <cstddef>
#include <cstdint>

namespace vrx {

using Ipv4Address = uint32_t;

inline constexpr std::size_t kFirmwareHeaderSize = 128;
inline constexpr std::size_t kFirmwareVersionOffset = 92;

// The firmware image carried by the program. Set by InitUpgradeTool, read-only afterwards.
struct FirmwareImage {
  const uint8_t* data = nullptr;  // first byte of the embedded image, valid for the whole run
  uint32_t size = 0;
  uint8_t header[kFirmwareHeaderSize] = {};  // copy of the first 128 bytes
  char displayName[32] = {};                 // product name from the model table
  int32_t phoneVariant = 0;                  // 1 when the image is for the phone model

  // The image version: the NUL-terminated text at offset 92 of the header.
  const char* Version() const {
    return reinterpret_cast<const char*>(header + kFirmwareVersionOffset);
  }
};

// Up to 8 addresses of the PC, in the order found, ending at the first 0 entry.
inline constexpr std::size_t kLocalAddressCount = 8;
struct LocalAddressList {
  Ipv4Address entries[kLocalAddressCount] = {};
};

// Five values scraped from the device's status page; a field keeps its old value when its
// label is missing from a page.
inline constexpr std::size_t kDeviceInfoFieldSize = 128;
struct DeviceInfo {
  char productName[kDeviceInfoFieldSize] = {};
  char macAddress[kDeviceInfoFieldSize] = {};
  char softwareVersion[kDeviceInfoFieldSize] = {};
  char hardwareVersion[kDeviceInfoFieldSize] = {};
  char serialNumber[kDeviceInfoFieldSize] = {};
};

// The single HTTP Digest record, kept for the whole run.
struct DigestAuthState {
  uint32_t nonceCount = 0;  // nc of the last authorised request with the current nonce
  char lastNonce[128] = {};
  char nonce[128] = {};
  char cnonce[128] = {};
  char username[128] = {};
  char password[128] = {};  // empty: no Authorization header is sent
  char realm[128] = {};
  char qop[16] = {};  // the one token of the challenge's qop list that the answers use
  char algorithm[16] = {};
  char uri[128] = {};
  char opaque[128] = {};
};

// The upgrade phase. Target: the device receives the firmware image directly. Transition: it
// first receives a transition image (a build-time option, off by default).
enum class UpgradePhaseValue : int32_t { Transition = 0, Target = 1 };

// The most bytes of an answer kept (a NUL follows them).
inline constexpr int32_t kHttpCapacity = 131071;

// Text capacities (the NUL included).
inline constexpr std::size_t kDeviceAddressTextSize = 63;
inline constexpr std::size_t kExpectedFileNameSize = 16;

}  // namespace vrx
