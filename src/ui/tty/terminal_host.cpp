#include "ui/tty/terminal_host.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/process.h"

namespace vrx::ui {
namespace {

// Redraws are coalesced: the UI thread wakes at least this often and draws only what changed.
constexpr int kFrameMs = 30;

// The exit hook takes no argument, so it finds the host here. A later host with a terminal
// replaces an earlier one.
std::atomic<TerminalHost*> activeHost{nullptr};
std::once_flag hookOnce;

}  // namespace

// The host's record of one dialog. NewDialog fills in proc and owner before the dialog enters the
// shared lists; view, queue and the flags change under mu_ after that. `ended` means a result is
// set but the modal loop has yet to finish, while `destroyed` makes Live refuse the handle.
struct TerminalHost::HostDialog : Dialog {
  explicit HostDialog(const DialogTemplate& dialogTemplate) : view(dialogTemplate) {}
  tty::DialogView view;
  DialogProc proc = nullptr;
  std::thread::id owner;
  std::deque<Message> queue;
  bool visible = false;
  bool ended = false;
  bool destroyed = false;
  intptr_t result = 0;
};

TerminalHost::TerminalHost(std::unique_ptr<tty::Terminal> terminal, int width, int height)
    : width_(width), height_(height), terminal_(std::move(terminal)) {
  if (terminal_ == nullptr)
    return;
  // The size is read before the UI thread starts, so no lock is needed yet.
  terminal_->Size(width_, height_);
  activeHost.store(this);
  std::call_once(hookOnce, [] { platform::AddExitHook(&TerminalHost::ExitHook); });
  ui_ = std::thread([this] { UiLoop(); });
  uiId_ = ui_.get_id();
}

TerminalHost::~TerminalHost() {
  if (ui_.joinable()) {
    {
      std::lock_guard lock(mu_);
      // The UI thread sees this once its current ReadKey returns, so the join normally waits about
      // one kFrameMs at most.
      stop_ = true;
    }
    ui_.join();
  }
  // The pointer is cleared only if it still names this host, so a host created later keeps its
  // exit hook. The exchange needs a local variable because it writes the found value back on a
  // mismatch.
  TerminalHost* self = this;
  activeHost.compare_exchange_strong(self, nullptr);
  // Destroying the terminal puts it back as it was.
  std::lock_guard lock(terminalMu_);
  terminal_.reset();
}

void TerminalHost::ExitHook() {
  if (TerminalHost* host = activeHost.load())
    host->RestoreTerminal();
}

void TerminalHost::RestoreTerminal() {
  if (terminal_ == nullptr)
    return;
  // Wait for a frame being drawn, then keep the lock so that nothing is drawn after the reset.
  if (std::this_thread::get_id() != uiId_)
    terminalMu_.lock();
  terminal_->Restore();
}

void TerminalHost::UiLoop() {
  for (;;) {
    int key = terminal_->ReadKey(kFrameMs);
    int width = 0;
    int height = 0;
    if (key == tty::kKeyResize)
      terminal_->Size(width, height);
    bool dropTypedAhead = false;
    tty::Screen screen(0, 0);
    {
      std::lock_guard lock(mu_);
      if (stop_)
        return;
      // A key read while the new owner of the input was not drawn yet was typed before it
      // appeared; only a Cancel key still acts, on the dialog that has the input now.
      dropTypedAhead = std::exchange(dropTypedAhead_, false);
      if (key == tty::kKeyResize) {
        width_ = width;
        height_ = height;
        dirty_ = true;
      } else if (key != tty::kKeyNone && (!dropTypedAhead || CancelsTypedAhead(key))) {
        HandleKey(key);
      }
      if (!dirty_ && !dropTypedAhead)
        continue;
      screen = tty::Screen(width_, height_);
      RenderLocked(screen);
      dirty_ = false;
    }
    int cancel = tty::kKeyNone;
    {
      std::lock_guard lock(terminalMu_);
      // Before the frame that shows the new owner: what is typed once it shows counts. A Cancel
      // key among the keys waiting still cancels.
      if (dropTypedAhead) {
        for (int waiting = terminal_->ReadKey(0); waiting != tty::kKeyNone;
             waiting = terminal_->ReadKey(0)) {
          if (waiting == tty::kKeyEscape || waiting == tty::kKeyCtrlC)
            cancel = waiting;
        }
        terminal_->FlushInput();
      }
      terminal_->Present(screen);
    }
    if (cancel != tty::kKeyNone) {
      std::lock_guard lock(mu_);
      if (CancelsTypedAhead(cancel))
        HandleKey(cancel);
    }
  }
}

// Destroyed dialogs stay allocated in dialogs_, so reading the flag through an old handle is valid
// until the host itself goes.
TerminalHost::HostDialog* TerminalHost::Live(DialogHandle dialog) {
  auto* d = static_cast<HostDialog*>(dialog);
  return d != nullptr && !d->destroyed ? d : nullptr;
}

// Returns null for an unknown template or a null procedure. The new dialog is hidden and belongs
// to the calling thread, which is the one whose modal loop will serve its queue.
TerminalHost::HostDialog* TerminalHost::NewDialog(int templateId, DialogProc proc, intptr_t param) {
  const DialogTemplate* dialogTemplate = FindDialogTemplate(templateId);
  if (dialogTemplate == nullptr || proc == nullptr)
    return nullptr;
  auto dialog = std::make_unique<HostDialog>(*dialogTemplate);
  dialog->host = this;
  dialog->templateId = templateId;
  dialog->param = param;
  dialog->proc = proc;
  dialog->owner = std::this_thread::get_id();
  // The raw pointer stays valid when dialogs_ grows, because the vector moves only the unique_ptr
  // and not the dialog.
  HostDialog* raw = dialog.get();
  std::lock_guard lock(mu_);
  dialogs_.push_back(std::move(dialog));
  open_.push_back(raw);
  return raw;
}

void TerminalHost::Initialize(HostDialog& dialog) {
  // Delivered on the creating thread, before the dialog is shown.
  intptr_t focusFirst = dialog.proc(&dialog, kInitDialog, 0, dialog.param);
  std::lock_guard lock(mu_);
  if (focusFirst != kFalse && !dialog.view.waitsForTab)
    dialog.view.FocusFirstTabStop();
}

void TerminalHost::GiveInput(HostDialog& dialog) {
  dialog.visible = true;
  input_ = &dialog;
  dropTypedAhead_ = true;
  dirty_ = true;
}

// Also called for a dialog that is already hidden, where it leaves the input with its present
// owner.
void TerminalHost::Hide(HostDialog& dialog) {
  dialog.visible = false;
  if (input_ == &dialog) {
    // The input goes to the newest dialog still shown.
    input_ = nullptr;
    // open_ is in creation order, so the reverse walk meets the newest dialog first. If none is
    // visible, input_ stays null and HandleKey ignores ordinary keys.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if ((*it)->visible) {
        input_ = *it;
        break;
      }
    }
  }
  dirty_ = true;
}

intptr_t TerminalHost::RunModalDialog(int templateId, DialogProc proc, intptr_t param) {
  HostDialog* dialog = NewDialog(templateId, proc, param);
  if (dialog == nullptr)
    return -1;  // as DialogBoxParam does for a missing template
  Initialize(*dialog);
  std::unique_lock lock(mu_);
  // The procedure may already have ended or destroyed the dialog during kInitDialog; then it is
  // never shown and the loop below is skipped.
  if (!dialog->ended && !dialog->destroyed)
    GiveInput(*dialog);
  // The modal loop also serves the calling thread's other dialogs, as a Windows modal loop
  // does, so that a progress dialog's Cancel underneath still works.
  const std::thread::id self = std::this_thread::get_id();
  while (!dialog->ended && !dialog->destroyed) {
    HostDialog* target = nullptr;
    // The end of the dialog is tested before the queues, so commands still waiting are not run
    // once it has ended. Otherwise the first dialog in creation order that this thread owns and
    // that has a message becomes the target.
    changed_.wait(lock, [&] {
      if (dialog->ended || dialog->destroyed)
        return true;
      for (HostDialog* d : open_) {
        if (d->owner == self && !d->queue.empty()) {
          target = d;
          return true;
        }
      }
      return false;
    });
    // No target means that the wait finished because the dialog ended or was destroyed.
    if (target == nullptr)
      break;
    // The message is copied and removed before the unlock, because the procedure may destroy the
    // target and clear its queue. The target itself remains allocated in dialogs_.
    Message message = target->queue.front();
    target->queue.pop_front();
    lock.unlock();
    target->proc(target, message.message, message.wParam, message.lParam);
    lock.lock();
  }
  // The result is 0 if the dialog was destroyed without a call to EndDialog.
  intptr_t result = dialog->result;
  // DestroyDialog has already done this work if the dialog was destroyed inside the loop.
  if (!dialog->destroyed) {
    Hide(*dialog);
    dialog->destroyed = true;
    open_.erase(std::remove(open_.begin(), open_.end(), dialog), open_.end());
  }
  return result;
}

DialogHandle TerminalHost::CreateModelessDialog(int templateId, DialogProc proc, intptr_t param) {
  HostDialog* dialog = NewDialog(templateId, proc, param);
  if (dialog != nullptr)
    Initialize(*dialog);
  return dialog;
}

// A dialog that is already visible is left alone, so showing it again neither takes the input nor
// drops typed keys.
void TerminalHost::ShowDialog(DialogHandle dialog) {
  std::lock_guard lock(mu_);
  HostDialog* d = Live(dialog);
  if (d == nullptr || d->visible)
    return;
  GiveInput(*d);
}

void TerminalHost::DestroyDialog(DialogHandle dialog) {
  std::lock_guard lock(mu_);
  HostDialog* d = Live(dialog);
  if (d == nullptr)
    return;
  Hide(*d);
  d->destroyed = true;
  d->queue.clear();
  open_.erase(std::remove(open_.begin(), open_.end(), d), open_.end());
  // Wakes a RunModalDialog that may be waiting for this very dialog.
  changed_.notify_all();
}

// Only records the result and hides the dialog. It stays live, so its controls can still be read
// until RunModalDialog wakes up and retires it.
void TerminalHost::EndDialog(DialogHandle dialog, intptr_t result) {
  std::lock_guard lock(mu_);
  HostDialog* d = Live(dialog);
  if (d == nullptr)
    return;
  d->ended = true;
  d->result = result;
  Hide(*d);
  changed_.notify_all();
}

// Takes at most one message and never waits, so the owner of a modeless dialog can call it between
// pieces of its own work. False means that the queue was empty or the dialog is gone.
bool TerminalHost::DeliverOneMessage(DialogHandle dialog) {
  std::unique_lock lock(mu_);
  HostDialog* d = Live(dialog);
  if (d == nullptr || d->queue.empty())
    return false;
  Message message = d->queue.front();
  d->queue.pop_front();
  lock.unlock();
  d->proc(d, message.message, message.wParam, message.lParam);
  return true;
}

tty::ControlState* TerminalHost::Control(DialogHandle dialog, int controlId) {
  HostDialog* d = Live(dialog);
  return d != nullptr ? d->view.Find(controlId) : nullptr;
}

void TerminalHost::SetCaption(DialogHandle dialog, std::string_view text) {
  std::lock_guard lock(mu_);
  if (HostDialog* d = Live(dialog)) {
    d->view.caption = text;
    dirty_ = true;
  }
}

void TerminalHost::SetItemText(DialogHandle dialog, int controlId, std::string_view text) {
  std::lock_guard lock(mu_);
  if (tty::ControlState* control = Control(dialog, controlId)) {
    control->text = text;
    dirty_ = true;
  }
}

std::string TerminalHost::GetItemText(DialogHandle dialog, int controlId, int limit) {
  std::lock_guard lock(mu_);
  tty::ControlState* control = Control(dialog, controlId);
  if (control == nullptr || limit <= 0)
    return {};
  std::string text = control->text;
  // A drop-down list yields its selected entry, or an empty string without a selection; its own
  // text field is not used.
  if (control->source->kind == ControlKind::ComboBox) {
    bool chosen =
        control->selected >= 0 && control->selected < static_cast<int>(control->items.size());
    text = chosen ? control->items[static_cast<std::size_t>(control->selected)] : std::string();
  }
  // The limit counts the terminating NUL of the caller's buffer.
  if (text.size() > static_cast<std::size_t>(limit - 1))
    text.resize(static_cast<std::size_t>(limit - 1));
  return text;
}

void TerminalHost::AddListItem(DialogHandle dialog, int controlId, std::string_view text) {
  std::lock_guard lock(mu_);
  if (tty::ControlState* control = Control(dialog, controlId)) {
    control->items.emplace_back(text);
    dirty_ = true;
  }
}

void TerminalHost::SelectListItem(DialogHandle dialog, int controlId, int index) {
  std::lock_guard lock(mu_);
  if (tty::ControlState* control = Control(dialog, controlId)) {
    // An index outside the list clears the selection, as on Windows.
    bool inside = index >= 0 && index < static_cast<int>(control->items.size());
    control->selected = inside ? index : kNoSelection;
    dirty_ = true;
  }
}

int TerminalHost::SelectedListItem(DialogHandle dialog, int controlId) {
  std::lock_guard lock(mu_);
  tty::ControlState* control = Control(dialog, controlId);
  return control != nullptr ? control->selected : kNoSelection;
}

void TerminalHost::SetProgressRange(DialogHandle dialog, int controlId, int low, int high) {
  std::lock_guard lock(mu_);
  if (tty::ControlState* control = Control(dialog, controlId)) {
    control->low = low;
    control->high = high;
    dirty_ = true;
  }
}

void TerminalHost::SetProgressPosition(DialogHandle dialog, int controlId, int position) {
  std::lock_guard lock(mu_);
  if (tty::ControlState* control = Control(dialog, controlId)) {
    control->position = position;
    dirty_ = true;
  }
}

void TerminalHost::SetFocusTo(DialogHandle dialog, int controlId) {
  std::lock_guard lock(mu_);
  if (HostDialog* d = Live(dialog)) {
    d->view.SetFocusTo(controlId);
    dirty_ = true;
  }
}

bool TerminalHost::GetDialogRect(DialogHandle dialog, ScreenRect& rect) {
  std::lock_guard lock(mu_);
  HostDialog* d = Live(dialog);
  if (d == nullptr)
    return false;
  // Laid out with the screen height as its limit, so the rectangle shrinks with a tall dialog on a
  // small screen. Right and bottom lie one past the last cell: x 10 and width 40 give right 50.
  tty::DialogLayout layout = tty::LayoutDialog(d->view, height_);
  rect = ScreenRect{d->view.x, d->view.y, d->view.x + layout.width, d->view.y + layout.height};
  return true;
}

void TerminalHost::GetScreenSize(int& width, int& height) {
  std::lock_guard lock(mu_);
  width = width_;
  height = height_;
}

void TerminalHost::MoveDialog(DialogHandle dialog, int x, int y) {
  std::lock_guard lock(mu_);
  if (HostDialog* d = Live(dialog)) {
    d->view.x = x;
    d->view.y = y;
    dirty_ = true;
  }
}

void TerminalHost::ShowMessageBox(DialogHandle /*owner*/, std::string_view text,
                                  std::string_view caption) {
  // Owned or not, the box is drawn over everything and takes the keys until it is closed; only
  // the calling thread waits for it.
  MessageBox box{std::string(text), std::string(caption)};
  std::unique_lock lock(mu_);
  boxes_.push_back(&box);
  dropTypedAhead_ = true;
  dirty_ = true;
  changed_.wait(lock, [&] { return box.closed; });
}

void TerminalHost::PressKey(int key) {
  std::lock_guard lock(mu_);
  HandleKey(key);
}

bool TerminalHost::CancelsTypedAhead(int key) const {
  // Cancel only ever stops: typed as the input moved from one dialog to the next, it still
  // acts. A message box is never closed unread.
  return (key == tty::kKeyEscape || key == tty::kKeyCtrlC) && boxes_.empty();
}

void TerminalHost::HandleKey(int key) {
  dirty_ = true;
  // While a box is open, keys other than the closing ones are swallowed here and do not reach the
  // dialog below. The newest box closes first.
  if (!boxes_.empty()) {
    if (key == tty::kKeyEnter || key == tty::kKeyEscape || key == tty::kKeySpace ||
        key == tty::kKeyCtrlC) {
      boxes_.back()->closed = true;
      boxes_.pop_back();
      changed_.notify_all();
    }
    return;
  }
  if (key == tty::kKeyF6) {
    // The next shown dialog after the one with the input, so that every Cancel stays reachable.
    auto at = std::find(open_.begin(), open_.end(), input_);
    std::size_t start = at == open_.end() ? 0 : static_cast<std::size_t>(at - open_.begin());
    // Walks one full circle from the current owner. With three dialogs and the input at index 1 it
    // tries 2, 0 and then 1, so a lone visible dialog keeps the input.
    for (std::size_t n = 1; n <= open_.size(); ++n) {
      HostDialog* next = open_[(start + n) % open_.size()];
      if (next->visible) {
        input_ = next;
        break;
      }
    }
    return;
  }
  if (input_ == nullptr)
    return;
  if (std::optional<int> command = tty::HandleDialogKey(input_->view, key)) {
    // The command is only queued here; the procedure runs later on the thread that takes the
    // message.
    input_->queue.push_back(Message{kCommand, static_cast<uintptr_t>(*command), 0});
    changed_.notify_all();
  }
}

void TerminalHost::Render(tty::Screen& screen) {
  std::lock_guard lock(mu_);
  RenderLocked(screen);
}

void TerminalHost::RenderLocked(tty::Screen& screen) {
  // Later drawing covers earlier cells, so the order decides what is on top: other dialogs by age,
  // then the input owner, then the boxes.
  for (HostDialog* dialog : open_) {
    if (dialog->visible && dialog != input_)
      tty::DrawDialog(dialog->view, screen, false);
  }
  if (input_ != nullptr)
    tty::DrawDialog(input_->view, screen, true);
  for (const MessageBox* box : boxes_)
    tty::DrawMessageBox(box->text, box->caption, screen);
}

int TerminalHost::InputDialogTemplate() {
  std::lock_guard lock(mu_);
  return input_ != nullptr ? input_->templateId : 0;
}

int TerminalHost::OpenMessageBoxes() {
  std::lock_guard lock(mu_);
  return static_cast<int>(boxes_.size());
}

}  // namespace vrx::ui
