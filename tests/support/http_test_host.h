/*
 * Ends the process on a dialog call: each override but ShowMessageBox goes through the private
 * Unexpected, which reports on stderr and aborts, so code that opens a dialog by mistake stops
 * there and does not run on with an invented result. The class holds no state, and ShowMessageBox
 * returns at once, without waiting for an answer.
 */
#pragma once
// A dialog host for exchanges that open no dialog: only message boxes can reach it, and they
// are written to stderr so that death tests can match them.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/dialog_host.h"

namespace vrx::test {

class HttpTestHost : public ui::DialogHost {
 public:
  intptr_t RunModalDialog(int, ui::DialogProc, intptr_t) override { return Unexpected(); }
  ui::DialogHandle CreateModelessDialog(int, ui::DialogProc, intptr_t) override {
    Unexpected();
    // Not reached, since Unexpected aborts; the return type needs it.
    return nullptr;
  }
  void ShowDialog(ui::DialogHandle) override { Unexpected(); }
  void DestroyDialog(ui::DialogHandle) override { Unexpected(); }
  void EndDialog(ui::DialogHandle, intptr_t) override { Unexpected(); }
  bool DeliverOneMessage(ui::DialogHandle) override { return Unexpected() != 0; }
  void SetCaption(ui::DialogHandle, std::string_view) override { Unexpected(); }
  void SetItemText(ui::DialogHandle, int, std::string_view) override { Unexpected(); }
  std::string GetItemText(ui::DialogHandle, int, int) override {
    Unexpected();
    return {};
  }
  void AddListItem(ui::DialogHandle, int, std::string_view) override { Unexpected(); }
  void SelectListItem(ui::DialogHandle, int, int) override { Unexpected(); }
  int SelectedListItem(ui::DialogHandle, int) override { return static_cast<int>(Unexpected()); }
  void SetProgressRange(ui::DialogHandle, int, int, int) override { Unexpected(); }
  void SetProgressPosition(ui::DialogHandle, int, int) override { Unexpected(); }
  void SetFocusTo(ui::DialogHandle, int) override { Unexpected(); }
  bool GetDialogRect(ui::DialogHandle, ui::ScreenRect&) override { return Unexpected() != 0; }
  void GetScreenSize(int&, int&) override { Unexpected(); }
  void MoveDialog(ui::DialogHandle, int, int) override { Unexpected(); }
  void ShowMessageBox(ui::DialogHandle, std::string_view text, std::string_view caption) override {
    // A string_view need not end in NUL, so the precision bounds each text, and printf takes it as
    // an int. Caption "Error" with text "No reply" gives "[Error] No reply".
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
  }

 private:
  // Has a result type although it does not return, so that overrides with a result can call it in
  // their return statement.
  static intptr_t Unexpected() {
    std::fprintf(stderr, "HttpTestHost: a dialog call where none belongs\n");
    std::abort();
  }
};

}  // namespace vrx::test
