#pragma once
// The spine of the wizard: the dialogs in their fixed order, the status query, the version gate,
// the TFTP server and the upgrade request.

#include "app/wizard/wizard_context.h"

namespace vrx::app {

// Runs the wizard after startup. Returns 0 when the user stops it or it fails before the upgrade
// request; once the request has been sent the thread idles and the process is ended by the
// upload thread (after the transfer and its checks, or a Cancel).
int RunUpgradeSequence(UpgradeContext& ctx);

}  // namespace vrx::app
