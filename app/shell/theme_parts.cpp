/*
 * Wraps Qt's default style in a proxy that answers the tooltip wake-up delay with the app's own
 * value and leaves other style hints to the wrapped style.
 */
#include "app/shell/theme_parts.hpp"

#include <QProxyStyle>

namespace vexo::app::shell {

namespace {

class AppProxyStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == QStyle::SH_ToolTip_WakeUpDelay) return kTooltipDelayMs;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
};

}  // namespace

QStyle* makeAppStyle() { return new AppProxyStyle(); }

}  // namespace vexo::app::shell
