#pragma once
// The colours the shared form and display controls paint with. The theme
// sits above this library, so the screens hand these in from their theme
// (`shell::controlColorsOf`), as the text styles take theirs.

#include <QColor>
#include <QString>

namespace vexo::app::common {

struct ControlColors {
  QColor accent;
  QColor accentTint;  // the accent at 14 %
  QColor cardSurface;
  QColor raisedSurface;
  QColor border;
  QColor secondaryText;
  QColor mutedText;
  QColor danger;
  bool operator==(const ControlColors&) const = default;
};

// `color` with its alpha replaced by `opacity` (0 to 1).
inline QColor withOpacity(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

// A colour as a style sheet takes it, alpha included.
inline QString cssColor(const QColor& color) { return color.name(QColor::HexArgb); }

}  // namespace vexo::app::common
