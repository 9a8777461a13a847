#pragma once
// The product's mark and word mark.
//
//   new BrandMark(72);                       // the mark in the theme's accent
//   new BrandTitle(brandColorsOf(theme));    // "Vexo Zavira" over "PROXY CLIENT"
//
// `BrandTitle` shows "Vexo" in the primary text colour and " Zavira" in the
// accent, 28 px, weight 700, letter spacing -0.56, and 6 px below it the
// catalogue's "PROXY CLIENT" in the monospace face, 12 px, weight 500, in the
// muted colour.
#include <optional>

#include <QColor>
#include <QPixmap>
#include <QWidget>

class QLabel;

namespace vexo::app::shell {

struct AppTheme;

struct BrandColors {
  QColor text;
  QColor accent;
  QColor muted;
  // What the mark's "V" is cut out of.
  QColor background;
};
BrandColors brandColorsOf(const AppTheme& theme);

// The mark: a rounded square in the accent with a "V" cut into it.
QPixmap brandMarkPixmap(int size, const BrandColors& colors, qreal ratio);

// The mark at a fixed size; without colours, the theme's above it.
class BrandMark final : public QWidget {
 public:
  explicit BrandMark(int size, std::optional<BrandColors> colors = std::nullopt, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int size_;
  std::optional<BrandColors> colors_;
};

class BrandTitle final : public QWidget {
 public:
  explicit BrandTitle(const BrandColors& colors, QWidget* parent = nullptr);
  // The caption's text comes from the catalogue once the title is in the
  // tree; outside it (a bare root) the caption stays empty.
  void setCaption(const QString& caption);
  QLabel* wordMark() const { return word_; }
  QLabel* caption() const { return caption_; }

 private:
  QLabel* word_ = nullptr;
  QLabel* caption_ = nullptr;
};

}  // namespace vexo::app::shell
