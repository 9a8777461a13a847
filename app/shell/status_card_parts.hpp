#pragma once
// The pieces of the large status cards (the tunnel's and a corporate
// connection's): the frame with its leading square, the big one-word title,
// the indeterminate progress line and the small chips.
//
//   auto* frame = new StatusCardFrame(cardMetrics(common::useCompactLayout(view)));
//   frame->setLeading(button);
//   frame->setBody(body);          // title, subtitle, chips, ...
//   frame->setConnected(true);     // accent outline, tint and glow
//
// All of them are plain painted widgets; the theme comes from `themeOf`.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

#include "app/common/clock.hpp"

class QHBoxLayout;
class QVBoxLayout;

namespace vexo::app::shell {

// The size set of status cards, by the compact-layout test.
struct CardMetrics {
  int leadingSide = 108;
  int gap = 22;
  double titleSize = 26;
  double subtitleSize = 13;
  bool operator==(const CardMetrics&) const = default;
};
CardMetrics cardMetrics(bool compact);

class StatusCardFrame : public QWidget {
 public:
  static constexpr int kRadius = 18;
  static constexpr int kPadding = 18;
  static constexpr int kBottomGap = 14;

  explicit StatusCardFrame(CardMetrics metrics, QWidget* parent = nullptr);

  // Each replaces (and deletes) the one before; nullptr removes it.
  void setLeading(QWidget* leading);
  void setBody(QWidget* body);
  void setBottom(QWidget* bottom);
  void setMetrics(CardMetrics metrics);
  void setConnected(bool connected);

  bool connected() const { return connected_; }
  const CardMetrics& metrics() const { return metrics_; }
  // The square the leading element is centred on.
  QWidget* leadingBox() const { return leadingBox_; }
  QWidget* leading() const { return leading_; }
  QWidget* bottom() const { return bottom_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void placeLeading();

  CardMetrics metrics_;
  bool connected_ = false;
  QWidget* leadingBox_ = nullptr;
  QPointer<QWidget> leading_;
  QWidget* body_ = nullptr;
  QWidget* bottom_ = nullptr;
  QHBoxLayout* row_ = nullptr;
  QVBoxLayout* column_ = nullptr;
};

// The card's one big word: one line, scaled down rather than cut.
class StatusCardTitle : public QWidget {
 public:
  StatusCardTitle(QString text, double fontSize, bool connected, QWidget* parent = nullptr);

  void setText(QString text);
  void setConnected(bool connected);
  void setFontSize(double size);
  const QString& text() const { return text_; }
  bool connected() const { return connected_; }
  // The scale the text is drawn at in the current width (1 when it fits).
  double shownScale() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont titleFont() const;

  QString text_;
  double fontSize_;
  bool connected_;
};

// An indeterminate progress line in the accent colour. It moves on the
// injected clock only while shown.
class StatusProgressBar : public QWidget {
 public:
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 2;
  static constexpr std::chrono::milliseconds kFrame{33};
  static constexpr std::chrono::milliseconds kCycle{1400};

  explicit StatusProgressBar(std::shared_ptr<common::Clock> clock = common::systemClock(), QWidget* parent = nullptr);
  ~StatusProgressBar() override;

  bool animating() const { return timer_.has_value(); }
  // Where the moving segment is in its cycle, 0 to 1.
  double cyclePosition() const;

  QSize sizeHint() const override { return {kWidth, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void scheduleFrame();
  void stop();

  std::shared_ptr<common::Clock> clock_;
  common::Clock::TimePoint started_;
  std::optional<common::Clock::TimerId> timer_;
};

enum class StatusChipStyle { accent, muted };
enum class StatusChipIcon { none, globe, layers, checkCircle };

// A fully rounded chip: an optional 12-pixel icon and an 11-pixel label.
// The label is outside text (a server's cipher or place) and is drawn as
// plain text.
class StatusChip : public QWidget {
 public:
  static constexpr int kIconSize = 12;
  static constexpr double kLabelSize = 11;
  static constexpr int kHeight = 22;

  StatusChip(QString label, StatusChipStyle style, StatusChipIcon icon = StatusChipIcon::none,
             QWidget* parent = nullptr);

  const QString& label() const { return label_; }
  StatusChipStyle chipStyle() const { return style_; }
  StatusChipIcon icon() const { return icon_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont labelFont() const;

  QString label_;
  StatusChipStyle style_;
  StatusChipIcon icon_;
};

}  // namespace vexo::app::shell
