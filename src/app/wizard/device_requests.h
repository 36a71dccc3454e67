#pragma once
// Every request of the wizard to the device: the engine's request runs on a worker thread while
// the calling thread pumps the Connecting dialog; when the device wants credentials the
// request's `challenged` is told (the device's upgrade machine decides whether the Password
// dialog asks for them), and the request is made again when they were given.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "app/wizard/end_wizard.h"
#include "platform/clock.h"
#include "ui/dialog_host.h"
#include "upgrade/device_steps.h"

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

// How a request goes on after a challenge (the device wants credentials, or refused those
// sent).
enum class AfterChallenge {
  Again,  // credentials were given: the request is made again
  Abort,  // the Password dialog's Cancel: the wizard ends (UserAbort)
  Leave,  // nothing was asked: the request ends as one that had no answer
};
using ChallengeHandler = std::function<AfterChallenge(upgrade::RequestOutcome)>;

// What the wizard's requests work on: the device's record (its address, the PC address, its
// Digest record and the values of its page), the request settings, the address as the user
// typed it (for the captions), the dialogs and the clock; the gate that lets one request run at
// a time, and the run's end, which a request watches for; what meets a challenge, once the
// attempt's Connecting dialog is gone (none: nothing is asked).
struct DeviceRequests {
  ui::DialogHost* dialogs = nullptr;
  platform::Clock* clock = nullptr;
  upgrade::DeviceState* device = nullptr;
  std::string_view addressText;
  upgrade::StepSettings steps;
  std::mutex* gate = nullptr;
  WizardEnding* ending = nullptr;
  ChallengeHandler challenged;
};

// How a request ended: `end` is GoOn when the device answered (`bytes` > 0, the byte count of
// the first answer that is not a challenge) or did not (`bytes` 0); otherwise the end of the
// wizard that the request met.
struct DeviceAnswer {
  WizardOutcome end = WizardOutcome::GoOn;
  int32_t bytes = 0;
};

// Ends of the wizard a request meets: a Cancel in either dialog (UserAbort; the Password
// dialog's through `challenged`'s Abort), a socket this PC
// cannot open or bind (HttpSocketFailed, HttpBindFailed), or an end another thread of the
// wizard has posted meanwhile. A request ended by Cancel or by such an end leaves its worker to
// run (the process ends next) and its Connecting dialog as it is, after posting the end, so
// that no other request starts.
//
// One call runs at a time per gate, whatever thread calls: a call started while another is in
// progress waits, its Connecting dialog up, until that one has returned.
//
// `afterExchange`, when given, is told how the request ended (not after a challenge, nor at an
// end of the wizard) while its dialog is still up, and says whether the call is to last at least
// `unansweredAtLeastMs` from its beginning, its dialog still up and pumped; without it, a call
// that ends without an answer lasts that long.
using AfterExchange = std::function<bool(upgrade::RequestOutcome, const upgrade::DeviceState&)>;
DeviceAnswer AskDevice(const DeviceRequests& requests, const char* requestUri,
                       uint32_t unansweredAtLeastMs = 0, AskFor what = AskFor::Page,
                       const AfterExchange& afterExchange = {});

// The procedure of the Connecting dialog; its creation parameter is a RequestDialogState.
struct RequestDialogState {
  const DeviceRequests* requests = nullptr;
  bool cancelled = false;  // the Connecting dialog's Cancel was pressed (that dialog is gone)
};
intptr_t ConnectingDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                           intptr_t lParam);
// The procedure of the Password dialog; its creation parameter is the device's Digest record
// (DigestAuthState), which OK fills with the user name and the password typed.
intptr_t PasswordDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

}  // namespace vrx::app
