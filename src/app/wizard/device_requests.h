#pragma once
// Every request of the wizard to the device: the engine's request runs on a worker thread while
// the calling thread pumps the Connecting dialog; when the device wants credentials the
// Password dialog asks for them and the request is made again.

#include <cstdint>
#include <functional>

#include "app/wizard/wizard_context.h"
#include "ui/dialog_host.h"

namespace vrx::app {

// Control ids of the Password dialog.
inline constexpr int kUserFieldId = 1003;
inline constexpr int kPasswordFieldId = 1005;
inline constexpr int kPasswordExplanationId = 1007;
// At most 126 characters and a NUL are read from each field.
inline constexpr int kCredentialReadLimit = 127;

// The explanation shown in the Password dialog: 19 lines joined by CR LF.
extern const char* const kPasswordExplanation;

enum class AskFor {
  Page,     // any request: the status page or the upgrade request
  Version,  // the status page after the restart: the old version is cleared first
};

// The byte count of the first answer that is not a challenge (> 0), or 0 when the device did
// not answer. A Cancel in either dialog, or a socket this PC cannot open or bind, ends the
// wizard with its message; the call does not return then.
//
// One call runs at a time per context, whatever thread calls: a call started while another is
// in progress waits, its Connecting dialog up, until that one has returned. A call that ends
// without an answer, or with an answer for which `spaceOutAnswer` (when given) says true,
// returns no sooner than `unansweredAtLeastMs` after it began, its dialog still up and pumped.
int32_t AskDevice(UpgradeContext& ctx, const char* requestUri, uint32_t unansweredAtLeastMs = 0,
                  AskFor what = AskFor::Page,
                  const std::function<bool(const DeviceInfo&)>& spaceOutAnswer = {});

// The procedures of the two dialogs; their creation parameter is a RequestDialogState.
struct RequestDialogState {
  UpgradeContext* ctx = nullptr;
  bool cancelled = false;  // the Connecting dialog's Cancel was pressed (that dialog is gone)
};
intptr_t ConnectingDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                           intptr_t lParam);
intptr_t PasswordDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

}  // namespace vrx::app
