#pragma once
// The spine of the wizard: the dialogs in their fixed order, the status query, the version gate,
// the TFTP listener and the upgrade request.

#include <cstddef>
#include <cstdint>

#include "core/context.h"

namespace vrx::app {

inline constexpr std::size_t kUpgradeUriSize = 128;

// "/admin/upgrade?tftp://a.b.c.d:port/file" into `uri`; returns its length.
int BuildUpgradeUri(char (&uri)[kUpgradeUriSize], Ipv4Address localAddress, uint16_t port,
                    const char* fileName);

// Runs the wizard after startup. Returns 0 when the user stops it or it fails before the upgrade
// request; once the request has been sent the thread idles and the process is ended elsewhere
// (by the TFTP listener, a Cancel or a fatal failure).
int RunUpgradeSequence(UpgradeContext& ctx);

}  // namespace vrx::app
