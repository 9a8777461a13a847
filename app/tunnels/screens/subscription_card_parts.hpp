#pragma once
// The small pieces of a subscription card: its avatar, a one-line text cut
// with an ellipsis, the warning line of a refresh problem (at most three
// lines), the quota's usage and the row of a Telegram proxy the provider
// hands out. Texts from the provider are plain text here, and a tooltip
// that repeats one is escaped (Qt reads tooltips as rich text).
#include <QFrame>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "app/common/clamped_text.hpp"

#include "app/import/subscription.hpp"

class QFont;

namespace vexo::app::tunnels::screens {

using common::clampedLines;

// The text colour of a card's label or painted text: a label under a styled
// card takes it from a style sheet, the painted texts keep their own.
void setCardTextColor(QWidget* w, const QColor& color);

// A small rounded square with an outlined cloud, in the accent colour while
// the card holds the active tunnel.
class SubscriptionAvatar final : public QWidget {
 public:
  static constexpr int kSide = 32;
  explicit SubscriptionAvatar(bool active, QWidget* parent = nullptr);
  bool active() const { return active_; }
  QSize sizeHint() const override { return {kSide, kSide}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool active_;
};

using common::ClampedText;

// A 14-pixel warning icon, 4 pixels, then the text, both in the error
// colour; at most three lines, the whole text as the tooltip.
class WarningLine final : public QWidget {
 public:
  explicit WarningLine(const QString& text, QWidget* parent = nullptr);
  ClampedText* textView() const { return text_; }

 private:
  ClampedText* text_ = nullptr;
};

// The quota's use: "{a} used" without an allowance, else a 40 × 4 bar and
// "used / allowance" (the bar in the error colour once the quota expired).
// Null without a quota.
QWidget* makeSubscriptionUsage(const imports::Subscription& s, std::int64_t nowEpochSec, QWidget* parent);

// A Telegram proxy of the subscription: a tap opens it, as does "Open in
// Telegram"; the copy button copies its link.
class TelegramProxyRow final : public QFrame {
 public:
  static constexpr int kIconSide = 36;
  static constexpr int kButtonsWidth = 180;
  TelegramProxyRow(const imports::TelegramProxy& proxy, std::int64_t index, std::function<void()> open,
                   std::function<void()> copy, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> open_;
};

}  // namespace vexo::app::tunnels::screens
