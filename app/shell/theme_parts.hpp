#pragma once
// What the themes give the parts of the shell that paint themselves: the
// snack bars' colours, and the app style with the tooltip delay.

#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"

class QStyle;

namespace vexo::app::shell {

// A snack bar on surfaceHigh with textPrimary content, the action in the
// accent and the close icon in textSecondary, in every mode.
SnackBarColors snackBarColors(const AppTheme& theme);

// Tooltips show after this long.
inline constexpr int kTooltipDelayMs = 400;

// The application's style: the platform's own with the app's tooltip
// delay. Owned by the caller (QApplication::setStyle takes it).
QStyle* makeAppStyle();

}  // namespace vexo::app::shell
