#pragma once
// A bare widget that paints with a given function, for the painters'
// screenshots and pixel checks, and the screenshots of a painted root in the
// light and dark looks.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <functional>
#include <utility>

#include "app/shell/theme_looks_test_support.hpp"
#include "app/testing/grab.hpp"
#include "app/testing/qt_test_app.hpp"

namespace vexo::app::shell {

class PainterTestBox : public QWidget {
 public:
  using Paint = std::function<void(QPainter&, QWidget*)>;
  PainterTestBox(QSize size, Paint paint, QWidget* parent = nullptr) : QWidget(parent), paint_(std::move(paint)) {
    setFixedSize(size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paint_(p, this);
  }

 private:
  Paint paint_;
};

// Builds a root with `fill` per look and size and checks that every
// screenshot was written.
inline void grabPaintedInBothLooks(const QString& name, const std::function<void(QWidget*)>& fill) {
  vexo::app::testing::ensureQtApp();
  const auto looks = themeGrabLooks();
  const QStringList files = vexo::app::testing::grabScreens(
      name,
      [&] {
        auto* root = new QWidget;
        root->setAutoFillBackground(true);
        fill(root);
        return root;
      },
      looks);
  ASSERT_EQ(files.size(), 4);
  for (const QString& f : files) EXPECT_GT(QFileInfo(f).size(), 0) << f.toStdString();
}

}  // namespace vexo::app::shell
