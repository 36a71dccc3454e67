/*
 * Runs one or several simulated devices in one process from a single set of options. Each index
 * gets its own copy of the options with derived values, and a logger and a device are built from
 * that copy. The devices are started in index order before the first thread exists, so one failed
 * start ends the run before any of several devices calls Run.
 */
#include "fleet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "device.h"
#include "hashes.h"

namespace devsim {
namespace {

std::string AddressPlus(const std::string& first, unsigned index) {
  in_addr address{};
  inet_pton(AF_INET, first.c_str(), &address);
  address.s_addr = htonl(ntohl(address.s_addr) + index);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// "00:0E:08:A1:2B:3C" counted up as a 48-bit number; any other text is left as it is.
std::string MacPlus(const std::string& mac, unsigned index) {
  unsigned bytes[6] = {};
  int used = 0;
  // %n is not counted in the result of 6; it gives the characters read, so trailing text after the
  // sixth byte shows up as a length mismatch.
  if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%n", &bytes[0], &bytes[1], &bytes[2],
                  &bytes[3], &bytes[4], &bytes[5], &used) != 6 ||
      static_cast<std::size_t>(used) != mac.size()) {
    return mac;
  }
  std::uint64_t value = 0;
  for (const unsigned byte : bytes) {
    value = (value << 8) | byte;
  }
  // The mask wraps the 48-bit value: FF:FF:FF:FF:FF:FF + 1 is 00:00:00:00:00:00.
  value = (value + index) & 0xffffffffffffULL;
  char text[18];
  std::snprintf(
      text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", static_cast<unsigned>(value >> 40) & 0xff,
      static_cast<unsigned>(value >> 32) & 0xff, static_cast<unsigned>(value >> 24) & 0xff,
      static_cast<unsigned>(value >> 16) & 0xff, static_cast<unsigned>(value >> 8) & 0xff,
      static_cast<unsigned>(value) & 0xff);
  return text;
}

// The digits that end the serial number counted up, keeping their width as far as they fit:
// VX0712A0418263 + 2 = VX0712A0418265. A serial without such digits is left as it is.
std::string SerialPlus(const std::string& serial, unsigned index) {
  // For a serial of digits alone the search gives npos, and npos + 1 wraps to 0, so the whole text
  // counts as digits.
  const std::size_t digitsAt = serial.find_last_not_of("0123456789") + 1;
  std::string digits = serial.substr(digitsAt);
  if (digits.empty()) {
    return serial;
  }
  unsigned carry = index;
  // The carry holds all that is left of the index, not just one digit. "95" + 17: 5 + 7 leaves 2
  // and carry 2, 9 + 2 leaves 1 and carry 1, which is put in front: "112".
  for (std::size_t i = digits.size(); i-- > 0 && carry != 0;) {
    const unsigned sum = static_cast<unsigned>(digits[i] - '0') + carry % 10;
    digits[i] = static_cast<char>('0' + sum % 10);
    carry = carry / 10 + sum / 10;
  }
  if (carry != 0) {
    digits.insert(0, std::to_string(carry));
  }
  return serial.substr(0, digitsAt) + digits;
}

}  // namespace

Options DeviceOptions(const Options& options, unsigned index) {
  Options device = options;
  device.count = 1;
  if (index == 0) {
    if (options.count > 1 && !options.saveImage.empty()) {
      device.saveImage += "." + options.listen;
    }
    return device;
  }
  device.listen = AddressPlus(options.listen, index);
  device.mac = MacPlus(options.mac, index);
  device.serial = SerialPlus(options.serial, index);
  // Scrambled so that neighbouring devices, and neighbouring seeds, draw unrelated faults.
  device.seed = FaultRandom(options.seed + index).Next();
  if (!options.saveImage.empty()) {
    // Uses the address counted up above, so it has to follow that assignment.
    device.saveImage = options.saveImage + "." + device.listen;
  }
  return device;
}

int RunDevices(const Options& options, Logger& log, const std::atomic<bool>& stop, Trace* trace) {
  if (options.count == 1) {
    Device device(options, log, stop, trace);
    return device.Start() ? device.Run() : 1;
  }
  std::vector<std::unique_ptr<Logger>> logs;
  std::vector<std::unique_ptr<Device>> devices;
  for (unsigned index = 0; index < options.count; ++index) {
    const Options own = DeviceOptions(options, index);
    // Each logger is held by pointer so that its address stays the same while the vector grows,
    // and the vector is declared before the devices so that it is destroyed after them.
    logs.push_back(std::make_unique<Logger>(log, own.listen));
    devices.push_back(std::make_unique<Device>(own, *logs.back(), stop));
    if (!devices.back()->Start()) {
      return 1;
    }
  }
  std::vector<int> codes(devices.size(), 0);
  {
    // Leaving this block joins the threads, so the codes are read only after every Run has
    // returned. Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> threads;
    threads.reserve(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      threads.emplace_back([&, i] { codes[i] = devices[i]->Run(); });
    }
  }
  return *std::max_element(codes.begin(), codes.end());
}

}  // namespace devsim
