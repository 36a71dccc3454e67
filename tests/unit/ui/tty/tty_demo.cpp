// Opens one dialog template in the terminal, so that the terminal host can be watched and
// driven in tmux. Usage: vrx-tty-demo <template id> [end-in-thread | busy-first]
// When the dialog ends it prints the command and what was typed. With end-in-thread, a button
// press ends the process from a fresh thread instead, while the UI thread is reading keys. With
// busy-first, the UI thread reads no key until the dialog has the input and a key has been typed
// ("busy" shows meanwhile), as if it had been busy elsewhere. A progress dialog counts its
// commands in its caption and ends with the second, so that a key that did nothing shows.
// The field 1002 (of the confirmation) shows bytes a hostile device could send.

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/thread.h"
#include "ui/dialog_templates.h"
#include "ui/report_error.h"
#include "ui/tty/terminal_host.h"

namespace {

bool endInThread = false;
std::string typed;
int commands = 0;

bool IsProgressDialog(int templateId) {
  return templateId == vrx::ui::kConnectingDialog || templateId == vrx::ui::kUploadDialog ||
         templateId == vrx::ui::kWaitingDialog;
}

// The terminal of a UI thread that was busy elsewhere when the dialog appeared.
class BusyFirstTerminal final : public vrx::ui::tty::Terminal {
 public:
  explicit BusyFirstTerminal(std::unique_ptr<vrx::ui::tty::Terminal> inner)
      : inner_(std::move(inner)) {}
  void Size(int& width, int& height) override { inner_->Size(width, height); }
  int ReadKey(int timeoutMs) override {
    if (busy_) {
      busy_ = false;
      while (host.load() == nullptr || host.load()->InputDialogTemplate() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const char text[] = "busy\r\n";
      ssize_t written = write(STDOUT_FILENO, text, sizeof text - 1);
      (void)written;
      int waiting = 0;
      while (ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return inner_->ReadKey(timeoutMs);
  }
  void Present(const vrx::ui::tty::Screen& screen) override { inner_->Present(screen); }
  void FlushInput() override { inner_->FlushInput(); }
  void Restore() override { inner_->Restore(); }

  std::atomic<vrx::ui::TerminalHost*> host{nullptr};

 private:
  std::unique_ptr<vrx::ui::tty::Terminal> inner_;
  bool busy_ = true;
};

intptr_t DemoProc(vrx::ui::DialogHandle dialog, unsigned message, uintptr_t wParam,
                  intptr_t /*lParam*/) {
  vrx::ui::DialogHost& host = *dialog->host;
  if (message == vrx::ui::kInitDialog) {
    host.SetCaption(dialog, "Demo " + std::to_string(dialog->templateId));
    host.AddListItem(dialog, 1017, "10.1.0.2");
    host.AddListItem(dialog, 1017, "192.168.77.5");
    host.SelectListItem(dialog, 1017, 0);
    host.SetItemText(dialog, 1021, "Line one of the text\r\nLine two of the text");
    host.SetItemText(dialog, 1002,
                     "A\x1b[7mB\x9b"
                     "C\x07\xc3\xa9");
    vrx::ui::CenterWindow(dialog);
    return vrx::ui::kTrue;
  }
  if (message != vrx::ui::kCommand)
    return vrx::ui::kFalse;
  if (IsProgressDialog(dialog->templateId) && ++commands == 1) {
    host.SetCaption(dialog, "Demo " + std::to_string(dialog->templateId) + " commands 1");
    return vrx::ui::kTrue;
  }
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
  bool busyFirst = argc > 2 && std::strcmp(argv[2], "busy-first") == 0;
  intptr_t result = 0;
  {
    std::unique_ptr<vrx::ui::tty::Terminal> terminal = vrx::ui::tty::OpenCursesTerminal();
    if (terminal == nullptr) {
      std::fprintf(stderr, "no terminal\n");
      return 3;
    }
    BusyFirstTerminal* busy = nullptr;
    if (busyFirst) {
      busy = new BusyFirstTerminal(std::move(terminal));
      terminal.reset(busy);
    }
    vrx::ui::TerminalHost host(std::move(terminal));
    if (busy != nullptr)
      busy->host.store(&host);
    result = host.RunModalDialog(templateId, DemoProc, 0);
  }
  // On standard error, so that a test can keep it apart from the screen.
  std::fprintf(stderr, "RESULT=%ld%s\n", static_cast<long>(result), typed.c_str());
  return 0;
}
