#include "support/scripted_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include "ui/dialog_templates.h"

namespace vrx::ui {

namespace scripted {
ScriptStep Type(int controlId, std::string text) {
  return {ScriptStep::Kind::Type, controlId, 0, std::move(text)};
}
ScriptStep Select(int controlId, int index) {
  return {ScriptStep::Kind::Select, controlId, index, {}};
}
ScriptStep Press(int controlId) {
  return {ScriptStep::Kind::Press, controlId, 0, {}};
}
ScriptStep PressEnter() {
  return {ScriptStep::Kind::PressEnter, 0, 0, {}};
}
ScriptStep PressEsc() {
  return {ScriptStep::Kind::PressEsc, 0, 0, {}};
}
ScriptStep Wait(int deliveries) {
  return {ScriptStep::Kind::Wait, 0, deliveries, {}};
}
ScriptStep NeverAct() {
  return {ScriptStep::Kind::NeverAct, 0, 0, {}};
}
}  // namespace scripted

std::string DialogRecord::Text(int controlId) const {
  auto it = texts.find(controlId);
  return it == texts.end() ? std::string() : it->second;
}

int DialogRecord::Selection(int controlId) const {
  auto it = selection.find(controlId);
  return it == selection.end() ? kNoSelection : it->second;
}

std::vector<std::string> DialogRecord::Items(int controlId) const {
  auto it = listItems.find(controlId);
  return it == listItems.end() ? std::vector<std::string>() : it->second;
}

// One open dialog. Its script state is touched only by the thread that owns the dialog.
struct ScriptedHost::OpenDialog : Dialog {
  const DialogTemplate* layout = nullptr;
  DialogProc proc = nullptr;
  bool modal = false;
  std::size_t record = 0;
  Script script;
  std::size_t step = 0;
  int waitLeft = 0;
  bool ended = false;
  intptr_t result = 0;
};

namespace {

const ControlTemplate* FindControl(const DialogTemplate& layout, int controlId) {
  for (const ControlTemplate& control : layout.controls) {
    if (control.id == controlId && controlId != kNoControlId)
      return &control;
  }
  return nullptr;
}

}  // namespace

ScriptedHost::ScriptedHost() = default;
ScriptedHost::~ScriptedHost() = default;

void ScriptedHost::AddScript(int templateId, Script script) {
  std::lock_guard lock(mutex_);
  scripts_[templateId].push_back(std::move(script));
}

std::size_t ScriptedHost::PendingScripts(int templateId) const {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(templateId);
  return it == scripts_.end() ? 0 : it->second.size();
}

void ScriptedHost::SetScreenSize(int width, int height) {
  std::lock_guard lock(mutex_);
  screenWidth_ = width;
  screenHeight_ = height;
}

std::vector<DialogRecord> ScriptedHost::Dialogs() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

std::vector<DialogRecord> ScriptedHost::DialogsOf(int templateId) const {
  std::lock_guard lock(mutex_);
  std::vector<DialogRecord> found;
  for (const DialogRecord& record : records_) {
    if (record.templateId == templateId)
      found.push_back(record);
  }
  return found;
}

DialogRecord ScriptedHost::Instance(std::size_t n) const {
  std::lock_guard lock(mutex_);
  return records_.at(n);
}

std::vector<MessageBoxRecord> ScriptedHost::MessageBoxes() const {
  std::lock_guard lock(mutex_);
  return messageBoxes_;
}

std::vector<std::string> ScriptedHost::MessageBoxTexts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const MessageBoxRecord& box : messageBoxes_)
    texts.push_back(box.text);
  return texts;
}

std::vector<std::string> ScriptedHost::Transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::unique_ptr<ScriptedHost::OpenDialog> ScriptedHost::Open(int templateId, DialogProc proc,
                                                             intptr_t param, bool modal) {
  const DialogTemplate* layout = FindDialogTemplate(templateId);
  if (layout == nullptr) {
    ADD_FAILURE() << "no dialog template " << templateId;
    return nullptr;
  }
  auto dialog = std::make_unique<OpenDialog>();
  dialog->host = this;
  dialog->templateId = templateId;
  dialog->param = param;
  dialog->layout = layout;
  dialog->proc = proc;
  dialog->modal = modal;

  std::lock_guard lock(mutex_);
  auto queue = scripts_.find(templateId);
  if (queue != scripts_.end() && !queue->second.empty()) {
    dialog->script = std::move(queue->second.front());
    queue->second.pop_front();
  }
  DialogRecord record;
  record.instance = records_.size();
  record.templateId = templateId;
  record.modal = modal;
  record.visible = modal;
  record.caption = layout->caption;
  record.rect = {layout->x, layout->y, layout->x + layout->width, layout->y + layout->height};
  for (const ControlTemplate& control : layout->controls) {
    if (control.id == kNoControlId)
      continue;
    record.texts[control.id] = control.text;
    if (control.kind == ControlKind::ComboBox)
      record.selection[control.id] = kNoSelection;
  }
  dialog->record = record.instance;
  records_.push_back(std::move(record));
  return dialog;
}

void ScriptedHost::Init(OpenDialog& dialog) {
  intptr_t result = dialog.proc(&dialog, kInitDialog, 0, dialog.param);
  if (result == kFalse)
    return;
  for (const ControlTemplate& control : dialog.layout->controls) {
    if ((control.styles & kTabStop) != 0) {
      SetFocusTo(&dialog, control.id);
      return;
    }
  }
}

void ScriptedHost::SendCommand(OpenDialog& dialog, int commandId) {
  dialog.proc(&dialog, kCommand, static_cast<uintptr_t>(commandId) & 0xFFFFu, 0);
}

int ScriptedHost::EnterTarget(OpenDialog& dialog) {
  int focus = 0;
  {
    std::lock_guard lock(mutex_);
    focus = records_[dialog.record].focus;
  }
  const ControlTemplate* focused = FindControl(*dialog.layout, focus);
  if (focused != nullptr && focused->kind == ControlKind::PushButton)
    return focus;
  for (const ControlTemplate& control : dialog.layout->controls) {
    if ((control.styles & kDefaultButton) != 0)
      return control.id;
  }
  return kIdOk;  // what the platform sends when a dialog has no default button
}

bool ScriptedHost::Advance(OpenDialog& dialog) {
  if (!dialog.modal && dialog.waitLeft > 0) {
    --dialog.waitLeft;
    return false;
  }
  while (dialog.step < dialog.script.size()) {
    const ScriptStep& step = dialog.script[dialog.step];
    using Kind = ScriptStep::Kind;
    switch (step.kind) {
      case Kind::NeverAct:
        return false;  // stays on this step for good
      case Kind::Wait:
        ++dialog.step;
        if (!dialog.modal && step.count > 0) {
          dialog.waitLeft = step.count - 1;
          return false;
        }
        break;
      case Kind::Type: {
        ++dialog.step;
        CheckControl(dialog, step.controlId, "Type");
        std::lock_guard lock(mutex_);
        records_[dialog.record].texts[step.controlId] = step.text;
        break;
      }
      case Kind::Select: {
        ++dialog.step;
        CheckControl(dialog, step.controlId, "Select");
        std::lock_guard lock(mutex_);
        DialogRecord& record = records_[dialog.record];
        int count = static_cast<int>(record.listItems[step.controlId].size());
        EXPECT_LT(step.count, count) << "the script selects a list item that is not there";
        record.selection[step.controlId] =
            step.count >= 0 && step.count < count ? step.count : kNoSelection;
        break;
      }
      case Kind::Press: {
        ++dialog.step;
        int id = step.controlId;
        const ControlTemplate* button = FindControl(*dialog.layout, id);
        EXPECT_TRUE(button != nullptr && button->kind == ControlKind::PushButton)
            << "template " << dialog.templateId << " has no button " << id;
        SetFocusTo(&dialog, id);  // a click moves the focus to the button
        SendCommand(dialog, id);
        return true;
      }
      case Kind::PressEnter:
        ++dialog.step;
        SendCommand(dialog, EnterTarget(dialog));
        return true;
      case Kind::PressEsc:
        ++dialog.step;
        SendCommand(dialog, kIdCancel);
        return true;
    }
  }
  return false;
}

intptr_t ScriptedHost::RunModalDialog(int templateId, DialogProc proc, intptr_t param) {
  std::unique_ptr<OpenDialog> dialog = Open(templateId, proc, param, true);
  if (!dialog)
    return -1;
  Init(*dialog);
  while (!dialog->ended) {
    if (Advance(*dialog))
      continue;
    ADD_FAILURE() << "modal dialog " << templateId << " still open when its script ran out";
    SendCommand(*dialog, kIdCancel);
    if (!dialog->ended) {
      ADD_FAILURE() << "modal dialog " << templateId << " did not end on Cancel";
      EndDialog(dialog.get(), -1);
    }
  }
  return dialog->result;
}

DialogHandle ScriptedHost::CreateModelessDialog(int templateId, DialogProc proc, intptr_t param) {
  std::unique_ptr<OpenDialog> dialog = Open(templateId, proc, param, false);
  if (!dialog)
    return nullptr;
  Init(*dialog);
  return dialog.release();
}

void ScriptedHost::ShowDialog(DialogHandle dialog) {
  std::lock_guard lock(mutex_);
  RecordOf(dialog).visible = true;
}

void ScriptedHost::DestroyDialog(DialogHandle dialog) {
  auto* open = static_cast<OpenDialog*>(dialog);
  {
    std::lock_guard lock(mutex_);
    DialogRecord& record = RecordOf(dialog);
    record.destroyed = true;
    record.visible = false;
    transcript_.push_back("dialog " + std::to_string(record.templateId) + " closed");
  }
  if (open->modal) {
    ADD_FAILURE() << "DestroyDialog on modal dialog " << open->templateId;
    return;  // RunModalDialog owns it
  }
  delete open;
}

void ScriptedHost::EndDialog(DialogHandle dialog, intptr_t result) {
  auto* open = static_cast<OpenDialog*>(dialog);
  open->ended = true;
  open->result = result;
  std::lock_guard lock(mutex_);
  DialogRecord& record = RecordOf(dialog);
  record.ended = true;
  record.endResult = result;
  record.visible = false;
  transcript_.push_back("dialog " + std::to_string(record.templateId) + " ended " +
                        std::to_string(result));
}

bool ScriptedHost::DeliverOneMessage(DialogHandle dialog) {
  auto* open = static_cast<OpenDialog*>(dialog);
  if (open->ended)
    return false;
  return Advance(*open);
}

void ScriptedHost::SetCaption(DialogHandle dialog, std::string_view text) {
  std::lock_guard lock(mutex_);
  RecordOf(dialog).caption = std::string(text);
}

void ScriptedHost::SetItemText(DialogHandle dialog, int controlId, std::string_view text) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "SetItemText");
  std::lock_guard lock(mutex_);
  RecordOf(dialog).texts[controlId] = std::string(text);
}

std::string ScriptedHost::GetItemText(DialogHandle dialog, int controlId, int limit) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "GetItemText");
  if (limit <= 0)
    return {};
  std::lock_guard lock(mutex_);
  std::string text = RecordOf(dialog).Text(controlId);
  if (text.size() > static_cast<std::size_t>(limit - 1))
    text.resize(static_cast<std::size_t>(limit - 1));
  return text;
}

void ScriptedHost::AddListItem(DialogHandle dialog, int controlId, std::string_view text) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "AddListItem");
  std::lock_guard lock(mutex_);
  RecordOf(dialog).listItems[controlId].emplace_back(text);
}

void ScriptedHost::SelectListItem(DialogHandle dialog, int controlId, int index) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "SelectListItem");
  std::lock_guard lock(mutex_);
  DialogRecord& record = RecordOf(dialog);
  int count = static_cast<int>(record.listItems[controlId].size());
  // As on Win32: an index outside the list clears the selection.
  record.selection[controlId] = index >= 0 && index < count ? index : kNoSelection;
}

int ScriptedHost::SelectedListItem(DialogHandle dialog, int controlId) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "SelectedListItem");
  std::lock_guard lock(mutex_);
  return RecordOf(dialog).Selection(controlId);
}

void ScriptedHost::SetProgressRange(DialogHandle dialog, int controlId, int low, int high) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "SetProgressRange");
  std::lock_guard lock(mutex_);
  ProgressRecord& progress = RecordOf(dialog).progress[controlId];
  progress.low = low;
  progress.high = high;
}

void ScriptedHost::SetProgressPosition(DialogHandle dialog, int controlId, int position) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "SetProgressPosition");
  std::lock_guard lock(mutex_);
  RecordOf(dialog).progress[controlId].positions.push_back(position);
}

void ScriptedHost::SetFocusTo(DialogHandle dialog, int controlId) {
  CheckControl(*static_cast<OpenDialog*>(dialog), controlId, "SetFocusTo");
  std::lock_guard lock(mutex_);
  DialogRecord& record = RecordOf(dialog);
  record.focus = controlId;
  record.focusHistory.push_back(controlId);
}

bool ScriptedHost::GetDialogRect(DialogHandle dialog, ScreenRect& rect) {
  std::lock_guard lock(mutex_);
  rect = RecordOf(dialog).rect;
  return true;
}

void ScriptedHost::GetScreenSize(int& width, int& height) {
  std::lock_guard lock(mutex_);
  width = screenWidth_;
  height = screenHeight_;
}

void ScriptedHost::MoveDialog(DialogHandle dialog, int x, int y) {
  std::lock_guard lock(mutex_);
  ScreenRect& rect = RecordOf(dialog).rect;
  rect = {x, y, x + rect.right - rect.left, y + rect.bottom - rect.top};
}

void ScriptedHost::ShowMessageBox(DialogHandle owner, std::string_view text,
                                  std::string_view caption) {
  MessageBoxRecord box;
  box.caption = std::string(caption);
  box.text = std::string(text);
  {
    std::lock_guard lock(mutex_);
    if (owner != nullptr) {
      const DialogRecord& record = RecordOf(owner);
      box.owned = true;
      box.ownerTemplateId = record.templateId;
      box.ownerInstance = record.instance;
      box.ownerFocusBefore = record.focus;
    }
    messageBoxes_.push_back(box);
    transcript_.push_back("box: " + box.text);
  }
  std::fprintf(stderr, "MessageBox %s: %s\n", box.caption.c_str(), box.text.c_str());
  std::fflush(stderr);
}

DialogRecord& ScriptedHost::RecordOf(DialogHandle dialog) {
  return records_[static_cast<OpenDialog*>(dialog)->record];
}

void ScriptedHost::CheckControl(const OpenDialog& dialog, int controlId,
                                const char* operation) const {
  EXPECT_NE(FindControl(*dialog.layout, controlId), nullptr)
      << operation << ": template " << dialog.templateId << " has no control " << controlId;
}

}  // namespace vrx::ui
