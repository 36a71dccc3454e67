#pragma once
// The one way the wizard ends the process once an upgrade is under way: after its message box
// (when there is something to say) has been closed, with exit code 0, from whichever of the
// wizard's threads found the end. The engine below never ends the process.
//
// Once the TFTP server is open, every end and every error box first makes the server forget
// the device: while the box is open nothing more goes to the device, and it meets silence (the
// server's socket stays open until the process ends). A device told nothing more never writes
// half an image while the user reads "aborted".

#include "app/wizard/wizard_context.h"
#include "ui/dialog_host.h"

namespace vrx::app {

inline constexpr const char* kUserAbort = "Upgrade Failed: User Abort";

// The TFTP server, when it is open, forgets the device: no DATA, no OACK, no answer to a later
// read request or ACK of it. Nothing happens before the server is open.
void SilenceFirmwareServer(UpgradeContext& ctx);

// Silences the server, shows `message` in the error box (none when null), then ends the process.
[[noreturn]] void EndWizard(UpgradeContext& ctx, const char* message);

// Silences the server, then shows `message` in the error box; returns when it is closed.
void ReportWizardError(UpgradeContext& ctx, const char* message);

// Delivers the dialog's pending messages until none is left or its Cancel has set `cancelled`
// (the dialog is gone then, and is not touched again).
void DeliverUntilCancelled(ui::DialogHost& dialogs, ui::DialogHandle dialog, const bool& cancelled);

}  // namespace vrx::app
