#pragma once
// The rule editor's layout: its controls pinned at the top at their own
// height for the full width, the rule list below in whatever height is left
// (none when the controls take it all).

#include <QLayout>

#include <array>

#include "app/common/enums.hpp"

namespace vexo::app::shell {

// The two regions by the editor's own enumeration.
using PinnedRegion = common::screen::Pinned;

class PinnedControlsLayout final : public QLayout {
 public:
  explicit PinnedControlsLayout(QWidget* parent = nullptr);
  ~PinnedControlsLayout() override;

  // Puts a widget into a region, replacing the one there (which is deleted
  // with its item, not with its widget).
  void setRegion(PinnedRegion region, QWidget* widget);
  QWidget* region(PinnedRegion region) const;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

  // The height the controls take at a width.
  int controlsHeight(int width) const;

 private:
  std::array<QLayoutItem*, 2> items_{};
};

}  // namespace vexo::app::shell
