#pragma once
// Small pieces the cards of this folder share: the card surface, the
// expand chevron, the small header buttons with their painted marks, and
// plain-text labels in a colour of their own.
#include <QAbstractButton>
#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPainter;
class QPushButton;
class QRectF;
class QVBoxLayout;

namespace vexo::app::diagnostics::cards {

// Surface background, a 1-pixel line border, corner radius 10.
class CardSurface final : public QWidget {
 public:
  explicit CardSurface(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The chevron that opens and closes a card's body; points up while open.
class ChevronButton final : public QAbstractButton {
 public:
  explicit ChevronButton(QWidget* parent = nullptr);
  void setOpen(bool open);
  bool isOpen() const { return open_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool open_ = true;
};

// The marks the cards paint (no icon font is assumed).
enum class CardGlyph { history, servers, info, speed, warning, copy, searchOff };
// Paints `glyph` into `box` with `color`.
void paintCardGlyph(QPainter& p, CardGlyph glyph, const QRectF& box, const QColor& color);

// A glyph of a fixed size.
class GlyphView final : public QWidget {
 public:
  GlyphView(CardGlyph glyph, int size, QWidget* parent = nullptr);
  // None: the accent.
  void setColor(std::optional<QColor> color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CardGlyph glyph_;
  std::optional<QColor> color_;
};

// A small outlined header button: a painted mark and a short word. Drawn
// filled in the accent's soft tint while selected; while busy the mark is a
// progress ring.
class SmallCardButton final : public QAbstractButton {
 public:
  SmallCardButton(CardGlyph glyph, QWidget* parent = nullptr);
  void setSelected(bool selected);
  bool selected() const { return selected_; }
  void setBusy(bool busy);
  bool busy() const { return busy_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  CardGlyph glyph_;
  bool selected_ = false;
  bool busy_ = false;
};

// The frame of a card filling `owner`: the surface, its column, and the
// header row with the mark and the title (what follows the title is the
// caller's). Object names: `key` + "Card" and `key` + "Title".
struct CardFrame {
  CardSurface* surface = nullptr;
  QVBoxLayout* column = nullptr;
  QHBoxLayout* header = nullptr;
  QLabel* title = nullptr;
};
CardFrame makeCardFrame(QWidget* owner, CardGlyph glyph, const QString& key);

// The theme's style sheet colours every widget; a colour of our own goes
// in the widget's own sheet.
void setTextColor(QWidget* w, const QColor& color);
// A label that never reads its text as markup.
QLabel* plainLabel(const QString& text, const QColor& color, QWidget* parent = nullptr);
// A flat text button.
QPushButton* textButton(const QString& text, QWidget* parent = nullptr);

}  // namespace vexo::app::diagnostics::cards
