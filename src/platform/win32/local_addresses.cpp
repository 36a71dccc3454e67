#include "platform/local_addresses.h"

// winsock2.h before iphlpapi.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>

#include <iphlpapi.h>

#include <vector>

namespace vrx::platform {
namespace {

constexpr std::size_t kMaxAddresses = 8;

bool IsLoopback(uint32_t hostOrder) {
  return (hostOrder >> 24) == 127;
}

}  // namespace

// The addresses the PC's interfaces carry, from the system's address table: the others first,
// in table order, loopback last, as on Linux. The resolver's answer for the PC's own name is not
// used: it comes from the hosts file where one maps the name, and Debian's maps it to 127.0.1.1,
// an address no interface carries, from which Wine cannot send.
std::vector<uint32_t> ListLocalIpv4Addresses() {
  ULONG size = 0;
  std::vector<unsigned char> buffer;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the two calls; a few tries are enough.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    buffer.resize(size > sizeof(MIB_IPADDRTABLE) ? size : sizeof(MIB_IPADDRTABLE));
    size = static_cast<ULONG>(buffer.size());
    result = GetIpAddrTable(reinterpret_cast<MIB_IPADDRTABLE*>(buffer.data()), &size, FALSE);
  }
  if (result != NO_ERROR)
    return {};
  const auto* table = reinterpret_cast<const MIB_IPADDRTABLE*>(buffer.data());
  std::vector<uint32_t> outward;
  std::vector<uint32_t> loopback;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_IPADDRROW& row = table->table[i];
    const uint32_t address = ntohl(row.dwAddr);
    if (address == 0 || (row.wType & MIB_IPADDR_DISCONNECTED) != 0)
      continue;
    (IsLoopback(address) ? loopback : outward).push_back(address);
  }
  outward.insert(outward.end(), loopback.begin(), loopback.end());
  if (outward.size() > kMaxAddresses)
    outward.resize(kMaxAddresses);
  return outward;
}

}  // namespace vrx::platform
