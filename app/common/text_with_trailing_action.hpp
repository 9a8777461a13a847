#pragma once
// A lead part and a trailing part (a switch, buttons) next to each other
// when the lead's texts fit beside the trailing part on one line, else the
// trailing part under the lead. The decision is a pure function of
// measured widths so it is tested without widgets.

#include <QString>
#include <QWidget>

#include <vector>

#include "app/common/text_styles.hpp"

namespace vexo::app::common {

struct AdaptiveRowSpacing {
  double gap = 0;
  double runSpacing = 0;
  double minMainWidth = 0;  // unscaled; the text scale raises it
  double extraWidth = 0;
  bool operator==(const AdaptiveRowSpacing&) const = default;
};

// The settings of the row's users.
inline constexpr AdaptiveRowSpacing kMemberRowSpacing{10, 4, 120, 20};
inline constexpr AdaptiveRowSpacing kSwitchSnackSpacing{12, 8, 200, 36};
inline constexpr AdaptiveRowSpacing kAutoEntryCardSpacing{8, 4, 0, 0};

// The width the main part needs: the widest measured piece plus the extra
// width, never below the minimum scaled by the text scale.
double adaptiveMainWidth(double widestMeasured, const AdaptiveRowSpacing& spacing, double textScale);

// Side by side when what the side part and the gap leave of `available`
// holds the main part.
bool adaptiveSideBySide(double available, double sideNaturalWidth, double mainWidth, double gap);

struct MeasuredText {
  QString text;
  TextStyle style;
  // Measured whole on one line (a status that must not wrap beside the
  // trailing part) rather than by its widest unbreakable piece.
  bool oneLine = false;
};

// The row itself: lays out `main` and `side` (children it takes over) by
// the rule above at its current width; the reading direction is the
// widget's.
class TextWithTrailingAction : public QWidget {
 public:
  TextWithTrailingAction(QWidget* main, QWidget* side, std::vector<MeasuredText> measureTexts,
                         AdaptiveRowSpacing spacing, QWidget* parent = nullptr);

  // The texts to measure change with what the lead shows.
  void setMeasureTexts(std::vector<MeasuredText> texts);
  // At the row's current width.
  bool sideBySide() const { return decide(width()); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  // A part's hint changed (its style and fonts arrive at the first show).
  bool event(QEvent* event) override;

 private:
  double mainWidth() const;
  bool decide(int width) const;
  void place();

  QWidget* main_;
  QWidget* side_;
  std::vector<MeasuredText> measureTexts_;
  AdaptiveRowSpacing spacing_;
  bool sideBySide_ = true;
};

}  // namespace vexo::app::common
