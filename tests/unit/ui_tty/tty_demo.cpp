// Opens one dialog template in the terminal, so that the terminal host can be watched and
// driven in tmux. Usage: vrx-tty-demo <template id> [end-in-thread]
// When the dialog ends it prints the command and what was typed. With end-in-thread, a button
// press ends the process from a fresh thread instead, while the UI thread is reading keys.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/thread.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "ui/tty/terminal_host.h"

namespace {

bool endInThread = false;
std::string typed;

intptr_t DemoProc(vrx::ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                  intptr_t /*lParam*/) {
  vrx::ui::DialogHost& host = *dialog->host;
  if (message == vrx::ui::kInitDialog) {
    host.SetCaption(dialog, "Demo " + std::to_string(dialog->templateId));
    host.AddListItem(dialog, 1017, "10.1.0.2");
    host.AddListItem(dialog, 1017, "192.168.77.5");
    host.SelectListItem(dialog, 1017, 0);
    host.SetItemText(dialog, 1021, "Line one of the text\r\nLine two of the text");
    vrx::ui::CenterWindow(dialog);
    return vrx::ui::kTrue;
  }
  if (message != vrx::ui::kCommand)
    return vrx::ui::kFalse;
  if (endInThread) {
    vrx::platform::StartDetachedThread([] { vrx::platform::EndProcess(); });
    return vrx::ui::kTrue;
  }
  for (int id : {1000, 1003, 1005, 1017}) {
    std::string text = host.GetItemText(dialog, id, 64);
    if (!text.empty())
      typed += " " + std::to_string(id) + "=" + text;
  }
  host.EndDialog(dialog, vrx::ui::CommandId(wParam));
  return vrx::ui::kTrue;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <template id> [end-in-thread]\n", argv[0]);
    return 2;
  }
  int templateId = std::atoi(argv[1]);
  endInThread = argc > 2 && std::strcmp(argv[2], "end-in-thread") == 0;
  intptr_t result = 0;
  {
    auto terminal = vrx::ui::tty::OpenCursesTerminal();
    if (terminal == nullptr) {
      std::fprintf(stderr, "no terminal\n");
      return 3;
    }
    vrx::ui::TerminalHost host(std::move(terminal));
    result = host.RunModalDialog(templateId, DemoProc, 0);
  }
  // On standard error, so that a test can keep it apart from the screen.
  std::fprintf(stderr, "RESULT=%ld%s\n", static_cast<long>(result), typed.c_str());
  return 0;
}
