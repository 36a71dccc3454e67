#pragma once
// The dialog templates, as data: the single source from which every backend draws. Positions and
// sizes are in dialog units (a horizontal unit is a quarter of the font's average character
// width, a vertical unit an eighth of its height). Controls are in template order, which is also
// the tab order.

#include <cstdint>
#include <span>

namespace vrx::ui {

enum class ControlKind {
  PushButton,
  Edit,         // one-line or multi-line edit control (see styles)
  StaticText,
  ComboBox,     // drop-down list: no typing, no sorting
  Icon,
  IpAddress,    // four-field IPv4 address entry
  ProgressBar,
};

// Control style flags.
enum ControlStyle : uint32_t {
  kTabStop = 1u << 0,
  kDefaultButton = 1u << 1,
  kMultiLine = 1u << 2,
  kReadOnly = 1u << 3,
  kBorder = 1u << 4,
  kAutoHScroll = 1u << 5,
  kPassword = 1u << 6,
  kAlignCenter = 1u << 7,
  kAlignRight = 1u << 8,
  kGroup = 1u << 9,
  kVScroll = 1u << 10,
};

inline constexpr int kNoControlId = -1;

struct ControlTemplate {
  int id;             // kNoControlId for controls without an id
  ControlKind kind;
  const char* text;   // initial text; for an icon, its resource name ("106", "286")
  int x, y, width, height;
  uint32_t styles;
};

struct DialogTemplate {
  int id;
  const char* caption;
  int x, y, width, height;
  const char* fontName;
  int fontPoints;
  std::span<const ControlTemplate> controls;
};

// The template with the given id, or null.
const DialogTemplate* FindDialogTemplate(int templateId);

// Every template, in id order.
std::span<const DialogTemplate> AllDialogTemplates();

// Template ids.
inline constexpr int kWarningDialog = 139;
inline constexpr int kAddressDialog = 101;
inline constexpr int kPhoneAddressDialog = 305;
inline constexpr int kConfirmDialog = 103;
inline constexpr int kTransitionConfirmDialog = 304;
inline constexpr int kSuccessDialog = 111;
inline constexpr int kPasswordDialog = 104;
inline constexpr int kConnectingDialog = 105;
inline constexpr int kUploadDialog = 110;
inline constexpr int kWaitingDialog = 114;

// Control ids used by the procedures.
inline constexpr int kProgressBarId = 1010;

}  // namespace vrx::ui
