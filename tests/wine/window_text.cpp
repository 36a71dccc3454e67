// Prints the texts of a top-level window's controls, one line each, for tests/wine/run.sh:
//   vrx-window-text.exe <caption>
//   control <id>: <text>      (line breaks inside a text shown as "|")
// The texts are asked for with WM_GETTEXT, which Windows carries across processes, so static
// texts that cannot be selected and copied can still be checked. Exit code 1 when no window has
// that caption.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

BOOL CALLBACK PrintControl(HWND control, LPARAM) {
  char text[1024] = {};
  DWORD_PTR copied = 0;
  if (SendMessageTimeoutA(control, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, 5000, &copied) == 0)
    return TRUE;
  std::string line;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\r')
      continue;
    line += *c == '\n' ? '|' : *c;
  }
  std::printf("control %d: %s\n", GetDlgCtrlID(control), line.c_str());
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vrx-window-text <caption>\n");
    return 2;
  }
  HWND window = FindWindowA(nullptr, argv[1]);
  if (window == nullptr) {
    std::fprintf(stderr, "no window \"%s\"\n", argv[1]);
    return 1;
  }
  EnumChildWindows(window, PrintControl, 0);
  return 0;
}
