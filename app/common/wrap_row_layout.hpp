#pragma once
// A row of items that goes on to a further line when the width runs out,
// with one spacing between items and between lines. Lines start at the
// left, or end at the right once the layout is aligned with Qt::AlignRight.

#include <QLayout>
#include <QList>

namespace vexo::app::common {

class WrapRowLayout final : public QLayout {
 public:
  explicit WrapRowLayout(int spacing, QWidget* parent = nullptr);
  ~WrapRowLayout() override;

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  int place(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> items_;
  int gap_;
};

}  // namespace vexo::app::common
