#pragma once
// The one way the wizard ends the process once an upgrade is under way: after its message box
// (when there is something to say) has been closed, with exit code 0, from whichever of the
// wizard's threads found the end. The engine below never ends the process.

#include "ui/dialog_host.h"

namespace vrx::app {

inline constexpr const char* kUserAbort = "Upgrade Failed: User Abort";

// Shows `message` in the error box (none when null), then ends the process.
[[noreturn]] void EndWizard(ui::DialogHost& dialogs, const char* message);

// Delivers the dialog's pending messages until none is left or its Cancel has set `cancelled`
// (the dialog is gone then, and is not touched again).
void DeliverUntilCancelled(ui::DialogHost& dialogs, ui::DialogHandle dialog, const bool& cancelled);

}  // namespace vrx::app
