#pragma once
// The app style: the platform's own with the app's tooltip delay. (The
// snack bars take their colours from the theme in snack_bar.hpp.)

class QStyle;

namespace vexo::app::shell {

// Tooltips show after this long.
inline constexpr int kTooltipDelayMs = 400;

// The application's style: the platform's own with the app's tooltip
// delay. Owned by the caller (QApplication::setStyle takes it).
QStyle* makeAppStyle();

}  // namespace vexo::app::shell
