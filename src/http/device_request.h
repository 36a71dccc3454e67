#pragma once
// The parts of the request runner: the record handed to each worker thread, the worker's
// routine, and the procedures of the Connecting and Password dialogs.

#include <cstdint>

#include "core/context.h"
#include "ui/dialog_host.h"

namespace vrx::http {

// One attempt's arguments. It lives in the runner's frame, which outlasts the worker because
// the runner always waits for the worker to end.
struct DeviceRequest {
  UpgradeContext* ctx = nullptr;
  Ipv4Address localAddress = 0;
  uint16_t localPort = 0;
  Ipv4Address deviceAddress = 0;
  uint16_t devicePort = 0;
  const char* requestUri = nullptr;
  char* buffer = nullptr;
  int32_t capacity = 0;
};

// The worker's body: HttpGet with the record's fields; its result is the thread's result.
int32_t HttpRequestThread(const DeviceRequest& request);

// Control ids of the Password dialog.
inline constexpr int kUserFieldId = 1003;
inline constexpr int kPasswordFieldId = 1005;
inline constexpr int kPasswordExplanationId = 1007;
// At most 126 characters and a NUL are read from each field.
inline constexpr int kCredentialReadLimit = 127;

// The explanation shown in the Password dialog: 19 lines joined by CR LF.
extern const char* const kPasswordExplanation;

// The creation parameter of both dialogs is the UpgradeContext.
intptr_t ConnectingDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                           intptr_t lParam);
intptr_t PasswordDlgProc(ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                         intptr_t lParam);

}  // namespace vrx::http
