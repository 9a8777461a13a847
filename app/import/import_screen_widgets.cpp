/*
 * Builds the Qt widgets of an import screen: a header, source tiles, file, image and paste panels,
 * a preview column, the wide page and compact sheet that hold such parts, and a modal paste sheet.
 * The widgets get texts and callbacks from their creator, and a press runs a callback or, in the
 * paste sheet, emits a signal. In the preview column, facts are reduced to one state by
 * previewFor, build makes the view for it, and a clock-driven fade swaps the old view for the new.
 * SourcePicker, ImportWidePage and CompactImportSheet place children by hand, so their geometry is
 * recomputed on resize and when content changes. The two coroutines at the end show a sheet
 * through the page's router and wait for its answer.
 */
#include "app/import/import_screen_widgets.hpp"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/common/text_styles.hpp"
#include "app/shell/import_layout.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_editor_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/shell_texts.hpp"

namespace vexo::app::imports {

namespace screen_widgets_detail {

// Plain text format matters because some labels show error messages and other passed-in strings,
// and Qt's automatic format would render markup found in them. The object name is left unset when
// name is null.
QLabel* plainText(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (name != nullptr) label->setObjectName(QString::fromLatin1(name));
  return label;
}

// An empty action gives a disabled button, so callers can pass an optional callback straight
// through. The button belongs to parent; with a null parent the caller must hand it to an owner.
QPushButton* button(const QString& text, const char* kind, const char* name, QWidget* parent,
                    std::function<void()> action) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("vexoKind", QString::fromLatin1(kind));
  b->setObjectName(QString::fromLatin1(name));
  // Must run before the connect below, which moves action away and would leave nothing to test.
  b->setEnabled(static_cast<bool>(action));
  // The button is also the context object, so the connection ends with it. The inner test covers a
  // button that was enabled from outside although it has no action.
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
    if (action) action();
  });
  return b;
}

// The font is derived from the widget's font at the time of the call, so labels given this font do
// not follow a later font change of the widget.
QFont monoFont(const QWidget* w, double size, int weight = 400) {
  return common::monoTextStyle(size, weight).font(w->font());
}

// Casing goes through the locale name because upper case depends on the language: Turkish, for
// instance, turns a dotted i into a dotted capital.
QString captionText(const QString& text, const ImportTexts& texts) {
  return upperCaseForLanguage(text, texts->localeName());
}

QLabel* caption(const QString& text, const ImportTexts& texts, QWidget* parent, const char* name) {
  auto* label = plainText(captionText(text, texts), parent, name);
  label->setFont(common::monoCaptionStyle().font(label->font()));
  return label;
}

// A small line drawing of each glyph in `box`.
void paintGlyph(QPainter& p, ImportGlyph glyph, const QRectF& box, const QColor& color) {
  // Paired with the restore at the end, so the caller's pen, brush and render hints survive the
  // glyph.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // The drawing keeps clear of the box edges by 28% at the sides and 24% above and below. A 42 by
  // 42 box leaves about 18.5 by 21.8 for the lines.
  const QRectF r = box.adjusted(box.width() * 0.28, box.height() * 0.24, -box.width() * 0.28, -box.height() * 0.24);
  switch (glyph) {
    case ImportGlyph::document:
    case ImportGlyph::upload:
    case ImportGlyph::folder: {
      // Three glyphs share this sheet with a cut corner. Both legs of the cut are 30% of the
      // width, which keeps it at 45 degrees even though the sheet is taller than wide.
      QPainterPath path;
      path.moveTo(r.topLeft());
      path.lineTo(r.right() - r.width() * 0.3, r.top());
      path.lineTo(r.right(), r.top() + r.width() * 0.3);
      path.lineTo(r.bottomRight());
      path.lineTo(r.bottomLeft());
      path.closeSubpath();
      p.drawPath(path);
      if (glyph == ImportGlyph::upload) {
        const QPointF c = r.center();
        // The arrow's shaft runs from 20% above the bottom to 15% above the centre. The two head
        // strokes reach 4 pixels sideways whatever the box size, so the head does not scale with
        // the glyph.
        p.drawLine(QPointF(c.x(), r.bottom() - r.height() * 0.2), QPointF(c.x(), c.y() - r.height() * 0.15));
        p.drawLine(QPointF(c.x() - 4, c.y() - r.height() * 0.05), QPointF(c.x(), c.y() - r.height() * 0.15));
        p.drawLine(QPointF(c.x() + 4, c.y() - r.height() * 0.05), QPointF(c.x(), c.y() - r.height() * 0.15));
      }
      break;
    }
    case ImportGlyph::clipboard:
      p.drawRoundedRect(r, 2, 2);
      p.drawRect(QRectF(r.center().x() - r.width() * 0.2, r.top() - 2, r.width() * 0.4, 4));
      break;
    case ImportGlyph::qr:
    case ImportGlyph::image: {
      // Squares of 38% of the width sit in three corners and a single point marks the fourth. The
      // point shows as a dot because the pen is 1.6 wide with round caps.
      const double s = r.width() * 0.38;
      p.drawRect(QRectF(r.topLeft(), QSizeF(s, s)));
      p.drawRect(QRectF(QPointF(r.right() - s, r.top()), QSizeF(s, s)));
      p.drawRect(QRectF(QPointF(r.left(), r.bottom() - s), QSizeF(s, s)));
      p.drawPoint(QPointF(r.right() - s / 2, r.bottom() - s / 2));
      break;
    }
    case ImportGlyph::building:
      p.drawRect(r);
      // Three lines at a quarter, a half and three quarters of the height, each 3 pixels short of
      // the walls.
      for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(r.left() + 3, r.top() + r.height() * (i + 1) / 4.0),
                   QPointF(r.right() - 3, r.top() + r.height() * (i + 1) / 4.0));
      break;
    case ImportGlyph::shield: {
      QPainterPath path;
      path.moveTo(r.center().x(), r.top());
      path.lineTo(r.right(), r.top() + r.height() * 0.2);
      // Each curve bends from a shoulder to the bottom tip, with its control point straight below
      // that shoulder at 80% of the height, so the two sides mirror each other.
      path.quadTo(r.right(), r.bottom() - r.height() * 0.2, r.center().x(), r.bottom());
      path.quadTo(r.left(), r.bottom() - r.height() * 0.2, r.left(), r.top() + r.height() * 0.2);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case ImportGlyph::warning: {
      QPainterPath path;
      path.moveTo(r.center().x(), r.top());
      path.lineTo(r.bottomRight());
      path.lineTo(r.bottomLeft());
      path.closeSubpath();
      p.drawPath(path);
      // The bar inside the triangle starts 35% down, where the sides are far enough apart, and
      // ends 5 pixels above the base.
      p.drawLine(QPointF(r.center().x(), r.top() + r.height() * 0.35), QPointF(r.center().x(), r.bottom() - 5));
      break;
    }
    case ImportGlyph::check:
      p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.center().x() - 1, r.bottom() - 2));
      p.drawLine(QPointF(r.center().x() - 1, r.bottom() - 2), QPointF(r.right(), r.top() + 2));
      break;
  }
  p.restore();
}

// A square box with a glyph, the panels' and tiles' icon.
class GlyphBox final : public QWidget {
 public:
  GlyphBox(ImportGlyph glyph, int side, QWidget* parent) : QWidget(parent), glyph_(glyph) { setFixedSize(side, side); }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The theme is looked up on each paint instead of being stored, so a repaint is enough to pick
    // up new colours.
    const shell::AppColors& colors = shell::themeOf(this).colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colors.accentPalette.accentSoft);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
    paintGlyph(p, glyph_, QRectF(rect()), colors.accentPalette.accent);
  }

 private:
  ImportGlyph glyph_;
};

// A busy ring, 22 by 22 with a 2-pixel stroke; a still arc (no animation
// clock of its own: the panel shows it only while decoding).
class SpinnerMark final : public QWidget {
 public:
  explicit SpinnerMark(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("import-qr-spinner"));
    setFixedSize(22, 22);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(shell::themeOf(this).colors.accentPalette.accent, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This
    // starts at 90 degrees, the top, and runs 270 degrees clockwise, leaving the upper left
    // quarter open. The inset of 1 is half the stroke, so the ring is not clipped.
    p.drawArc(QRectF(rect()).adjusted(1, 1, -1, -1), 90 * 16, -270 * 16);
  }
};

// The shared frame of the preview states: radius 12, hairline, card colour.
class PreviewFrameBox final : public QWidget {
 public:
  explicit PreviewFrameBox(QWidget* parent) : QWidget(parent) {
    // ImportPreviewColumn::build casts this layout to QVBoxLayout to add stretches, so the layout
    // type must not change without changing that cast.
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 16, 16, 16);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const shell::AppColors& colors = shell::themeOf(this).colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors.line, 1));
    p.setBrush(colors.surface);
    // The inset of 0.5 is half the 1-pixel pen: the line falls on whole pixels and its outer half
    // is not cut off by the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }
};

// A tinted box for a message: the error colour at low opacity.
class MessageBox final : public QWidget {
 public:
  MessageBox(const QString& text, QWidget* parent, const char* name) : QWidget(parent) {
    setObjectName(QString::fromLatin1(name));
    auto* row = new QVBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    label_ = plainText(text, this, "import-message-text");
    row->addWidget(label_);
  }
  // Lets an owner keep hold of the text label itself, as ImportSourceList does for its message.
  QLabel* label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    const shell::AppColors& colors = shell::themeOf(this).colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors.status.danger, 1));
    p.setBrush(colors.status.dangerSoft);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    // The label's text colour is set here, not in the constructor, so it comes from the same theme
    // lookup as the border and fill and changes together with them.
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, colors.status.danger);
    label_->setPalette(pal);
  }

 private:
  QLabel* label_ = nullptr;
};

// Fills an empty owner with frame, and frame with a scrolled column of icon, title, line and
// optional action. The owner must not have a layout yet, since this installs one. The returned
// inner widget has a QVBoxLayout whose last item is a stretch, and QrImagePanel relies on both
// facts to add its error line.
QWidget* centredPanel(QWidget* owner, ImportGlyph glyph, const QString& title, const QString& line, QWidget* action,
                      DropFrame* frame) {
  auto* scroller = new QScrollArea(frame);
  scroller->setFrameShape(QFrame::NoFrame);
  // The inner widget grows to the viewport, which gives the two stretches room to centre the
  // content; when the content is taller than the viewport, it scrolls.
  scroller->setWidgetResizable(true);
  scroller->viewport()->setAutoFillBackground(false);
  // QScrollArea turns on background filling for the widget it is given, so the transparency has to
  // come from this style sheet. Without it the content would cover the surface that the frame
  // paints.
  scroller->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* inner = new QWidget;
  inner->setAutoFillBackground(false);
  auto* col = new QVBoxLayout(inner);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(10);
  col->addStretch(1);
  col->addWidget(new GlyphBox(glyph, 68, inner), 0, Qt::AlignHCenter);
  auto* t = plainText(title, inner, "import-panel-title");
  t->setAlignment(Qt::AlignHCenter);
  QFont f = t->font();
  f.setWeight(QFont::DemiBold);
  t->setFont(f);
  col->addWidget(t);
  auto* l = plainText(line, inner, "import-panel-line");
  l->setAlignment(Qt::AlignHCenter);
  l->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(l);
  if (action != nullptr) {
    // The action is made without a parent by the panels, and inner becomes its owner here.
    action->setParent(inner);
    col->addWidget(action, 0, Qt::AlignHCenter);
  }
  col->addStretch(1);
  // Set only after the layout is in place, because QScrollArea needs the widget's layout to exist
  // when it takes the widget.
  scroller->setWidget(inner);
  frame->body()->addWidget(scroller);
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(frame);
  return inner;
}

}  // namespace screen_widgets_detail

namespace spd = screen_widgets_detail;

// ---- header ----

ImportHeader::ImportHeader(bool canImport, std::function<void()> onClose, std::function<void()> onImport,
                           ImportTexts texts, QWidget* parent)
    : QWidget(parent), onClose_(std::move(onClose)), onImport_(std::move(onImport)) {
  setObjectName(QStringLiteral("import-header"));
  const texts::AppLocalizations& l = *texts;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(shell::kImportBodyPaddingH, 12, shell::kImportBodyPaddingH, 12);
  row->setSpacing(10);
  // The back arrow and the cancel button share this closure. It is never empty, so both stay
  // enabled even without an onClose_, and a press then does nothing.
  auto close = [this] {
    if (onClose_) onClose_();
  };
  auto* back = spd::button(QStringLiteral("←"), "icon", "import-back", this, close);
  back->setToolTip(texts::back(l));
  row->addWidget(back);
  auto* block = new QWidget(this);
  auto* col = new QVBoxLayout(block);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(2);
  auto* title = spd::plainText(texts::importZaviraAlt(l), block, "import-title");
  QFont tf = title->font();
  tf.setBold(true);
  tf.setPointSizeF(tf.pointSizeF() * 1.35);
  tf.setLetterSpacing(QFont::PercentageSpacing, 98);
  title->setFont(tf);
  col->addWidget(title);
  auto* sub = spd::plainText(texts::pickSourceWell(l), block, "import-subtitle");
  sub->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(sub);
  row->addWidget(block, 1);
  row->addWidget(spd::button(texts::cancelAlt(l), "text", "import-cancel", this, close));
  // The closure given here is never empty, so the button starts enabled whether or not onImport_
  // is set. The setCanImport call at the end of the constructor puts that right and has to come
  // after this.
  import_ = spd::button(QStringLiteral("✓ ") + texts::importZavira(l), "filled", "import-action", this, [this] {
    if (onImport_) onImport_();
  });
  row->addWidget(import_);
  setCanImport(canImport);
}

// Both conditions count: permission to import without a callback still leaves the button disabled.
void ImportHeader::setCanImport(bool canImport) { import_->setEnabled(canImport && static_cast<bool>(onImport_)); }

// ---- tiles and picker ----

namespace source_tile_detail {

// The tile's box is inset by 3 for the selection glow; the texts start after
// the 14 + 42 + 12 of the icon box and keep 38 at the end for the badge.
constexpr double kInset = 3;
constexpr double kPaddingV = 12;
// Comes to 3 + 14 + 42 + 12 = 71. The same 14 and 42 are written out in SourceTile::paintEvent for
// the icon box, so a change to either has to be made in both places.
constexpr double kTextLeft = kInset + 14 + 42 + 12;
// Comes to 41 from the widget's right edge. The room is kept on unselected tiles too, so selecting
// a tile cannot rewrap its texts or change its height.
constexpr double kTextRightRoom = kInset + 38;
constexpr double kTextGap = 2;
// Measuring and painting both use these flags. If they differed, text could wrap otherwise than
// measured and run out of its box.
constexpr int kTextFlags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;

// A tile 240 wide leaves 240 - 71 - 41 = 128 for text. Below 112 the result is held at 0 instead
// of going negative.
double textWidth(int width) { return std::max(0.0, width - kTextLeft - kTextRightRoom); }

// The rectangle is given a huge height so that only the width limits the text, and the result is
// rounded up so a fraction of a pixel does not cut the last line.
double wrappedHeight(const QFont& font, const QString& text, double width) {
  return std::ceil(QFontMetricsF(font).boundingRect(QRectF(0, 0, width, 1e6), kTextFlags, text).height());
}

}  // namespace source_tile_detail

SourceTile::SourceTile(SourceTileContent content, bool selected, QWidget* parent)
    : QAbstractButton(parent), content_(std::move(content)), selected_(selected) {
  setCursor(Qt::PointingHandCursor);
  // The title is only painted and never set as the button's text, so assistive tools need it given
  // here.
  setAccessibleName(content_.title);
  setMinimumHeight(kSourceTileHeight);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag a layout such as the column of ImportSourceList would ignore heightForWidth,
  // and wrapped texts could be cut off.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// 240 is just a nominal width; the hinted height is the one that belongs to it.
QSize SourceTile::sizeHint() const { return {240, heightForWidth(240)}; }

// Shared by the measuring methods and paintEvent, so the measured and the painted title cannot
// drift apart. The subtitle font below works the same way.
QFont SourceTile::titleFont() const {
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  return f;
}

QFont SourceTile::subtitleFont() const { return spd::monoFont(this, 11); }

// Adds both wrapped texts, the gap and the top and bottom room of 2 * (3 + 12) = 30. Texts of 18
// and 15 need 18 + 2 + 15 + 30 = 65, and kSourceTileHeight is used if that is larger.
int SourceTile::heightForWidth(int width) const {
  using namespace source_tile_detail;
  const double w = textWidth(width);
  const double texts = wrappedHeight(titleFont(), content_.title, w) + kTextGap +
                       wrappedHeight(subtitleFont(), content_.subtitle, w);
  return std::max(kSourceTileHeight, static_cast<int>(std::ceil(texts + 2 * (kInset + kPaddingV))));
}

// With a height of 70 and texts of 18 and 15, the block is 35 high, so the title starts at 35 -
// 17.5 = 17.5 and the subtitle at 17.5 + 18 + 2 = 37.5.
SourceTile::TextBoxes SourceTile::textBoxes(QSize size) const {
  using namespace source_tile_detail;
  const double w = textWidth(size.width());
  const double title = wrappedHeight(titleFont(), content_.title, w);
  const double subtitle = wrappedHeight(subtitleFont(), content_.subtitle, w);
  // The two texts as one block in the middle of the tile.
  const double top = size.height() / 2.0 - (title + kTextGap + subtitle) / 2.0;
  return {QRectF(kTextLeft, top, w, title), QRectF(kTextLeft, top + title + kTextGap, w, subtitle)};
}

void SourceTile::paintEvent(QPaintEvent*) {
  const shell::AppColors& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = colors.surface;
  // Scales the theme's own alpha instead of replacing it, so a surface that is already translucent
  // gets fainter still.
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
  // The 3 is the same inset as source_tile_detail::kInset, on which the text positions are built.
  const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
  if (selected_) {
    QColor glow = colors.accentPalette.accent;
    glow.setAlphaF(0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    // Painted before the box so that only the 3-pixel rim is left uncovered. The radius of 16 is
    // the box's 13 plus those 3, which keeps the two curves parallel.
    p.drawRoundedRect(box.adjusted(-3, -3, 3, 3), 16, 16);
  }
  p.setPen(selected_ ? QPen(colors.accentPalette.accent, 1.4) : QPen(colors.line, 1));
  p.setBrush(fill);
  p.drawRoundedRect(box, 13, 13);
  const QRectF icon(box.left() + 14, box.center().y() - 21, 42, 42);
  p.setPen(Qt::NoPen);
  p.setBrush(selected_ ? colors.accentPalette.accentSoft : colors.overlaySubtle);
  p.drawRoundedRect(icon, 10, 10);
  spd::paintGlyph(p, content_.icon, icon, selected_ ? colors.accentPalette.accent : colors.textSecondary);
  // Takes the whole widget's size, not the inset box, because the text offsets already include the
  // inset.
  const TextBoxes boxes = textBoxes(size());
  p.setFont(titleFont());
  p.setPen(isEnabled() ? colors.textPrimary : colors.textTertiary);
  p.drawText(boxes.title, source_tile_detail::kTextFlags, content_.title);
  p.setFont(subtitleFont());
  p.setPen(colors.textSecondary);
  p.drawText(boxes.subtitle, source_tile_detail::kTextFlags, content_.subtitle);
  if (selected_) {
    // The badge spans from 33 to 15 pixels before the widget's right edge. The text ends 41 before
    // it, so 8 pixels stay free between them.
    const QRectF badge(box.right() - 30, box.center().y() - 9, 18, 18);
    p.setPen(Qt::NoPen);
    p.setBrush(colors.accentPalette.accent);
    p.drawEllipse(badge);
    // paintGlyph draws well inside the box it gets. Growing the 18-pixel badge to 22 makes the
    // check about 9.7 wide instead of 7.9.
    spd::paintGlyph(p, ImportGlyph::check, badge.adjusted(-2, -2, 2, 2), colors.accentPalette.onAccent);
  }
}

SourcePicker::SourcePicker(ImportSource selected, std::function<void(ImportSource)> onSelect,
                           std::function<void()> onCorporate, ImportTexts texts, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("import-source-picker"));
  const texts::AppLocalizations& l = *texts;
  struct Entry {
    SourceTileContent content;
    // Null marks the corporate tile, which has its own callback and can therefore never be the
    // selected source.
    std::optional<ImportSource> source;
    const char* key;
  };
  // The order here is the order of tiles_, and so the index by which each tile gets its rectangle.
  std::vector<Entry> entries{
      {{ImportGlyph::document, texts::file(l), texts::confYamlTxtDrag(l)}, ImportSource::file, "import-source-file"},
      {{ImportGlyph::clipboard, texts::paste(l), texts::wgBodyClash(l)}, ImportSource::paste, "import-source-paste"},
      {{ImportGlyph::qr, texts::qr(l), texts::wgSubscriptionProtocolURL(l)}, ImportSource::qr, "import-source-qr"}};
  // Without a callback the tile does not exist at all. That is why its click handler further down
  // can call onCorporate without testing it.
  if (onCorporate)
    entries.push_back({{ImportGlyph::building, texts::companyNetwork(l), texts::companyVPNGateway(l)},
                       std::nullopt,
                       "import-source-corporate"});
  for (const Entry& e : entries) {
    auto* tile = new SourceTile(e.content, e.source && *e.source == selected, this);
    tile->setObjectName(QString::fromLatin1(e.key));
    if (e.source) {
      // The callback and the source are captured by value, because the entries and the
      // constructor's arguments are gone by the time of a click.
      connect(tile, &QAbstractButton::clicked, this, [onSelect, source = *e.source] {
        if (onSelect) onSelect(source);
      });
    } else {
      connect(tile, &QAbstractButton::clicked, this, [onCorporate] { onCorporate(); });
    }
    tiles_.push_back(tile);
  }
  // The vertical policy is fixed because resizeEvent sets the height itself from the width.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Feeds the widest title or subtitle, the width on offer and the text scale into
// sourcePickerColumns. The result must be at least 1, since heightForWidth divides by it.
int SourcePicker::columnsFor(int width) const {
  QStringList titles;
  QStringList subtitles;
  for (const SourceTile* t : tiles_) {
    titles << t->content().title;
    subtitles << t->content().subtitle;
  }
  common::TextStyle titleStyle;
  // The weight and the 11 below have to match titleFont and subtitleFont of the tile, or the
  // column count would be worked out from widths that are not painted.
  titleStyle.weight = 600;
  const double widest = std::max(common::widestLabelWidth(this, titles, titleStyle),
                                 common::widestLabelWidth(this, subtitles, common::monoTextStyle(11)));
  // The ratio of this widget's font to the application default: 13 points against 10 gives 1.3. A
  // font set in pixels reports no positive point size, and then the scale falls back to 1.
  const double scale = font().pointSizeF() > 0 && QFont().pointSizeF() > 0 ? font().pointSizeF() / QFont().pointSizeF()
                                                                           : 1.0;
  return sourcePickerColumns(static_cast<int>(tiles_.size()), width, widest, scale);
}

int SourcePicker::rowHeightFor(int width) const {
  const int c = columnsFor(width);
  // Only the widths of these rectangles are used. The height passed in is provisional, because the
  // real row height is what this method is finding.
  const auto rects = sourceTileRects(static_cast<int>(tiles_.size()), c, width, kSourceTileHeight);
  // Every row as high as the tallest tile, so the tiles line up.
  int height = kSourceTileHeight;
  for (std::size_t i = 0; i < tiles_.size(); ++i)
    height = std::max(height, tiles_[i]->heightForWidth(rects[i].width()));
  return height;
}

int SourcePicker::heightForWidth(int width) const {
  const int c = columnsFor(width);
  // Division rounded up: 4 tiles in 3 columns make (4 + 3 - 1) / 3 = 2 rows. The gaps are one
  // fewer than the rows.
  const int rows = (static_cast<int>(tiles_.size()) + c - 1) / c;
  return rows * rowHeightFor(width) + (rows - 1) * kSourceRowGap;
}

QSize SourcePicker::sizeHint() const { return {600, heightForWidth(600)}; }

void SourcePicker::resizeEvent(QResizeEvent*) {
  columns_ = columnsFor(width());
  const auto rects = sourceTileRects(static_cast<int>(tiles_.size()), columns_, width(), rowHeightFor(width()));
  for (std::size_t i = 0; i < tiles_.size(); ++i) tiles_[i]->setGeometry(rects[i]);
  const int wanted = heightForWidth(width());
  // Setting the height causes another resize event. It stops there, because the wanted height
  // depends on the width alone and the second pass finds it already met.
  if (height() != wanted) setFixedHeight(wanted);
}

// ---- panels ----

DropFrame::DropFrame(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("import-drop-frame"));
  body_ = new QVBoxLayout(this);
  // Keeps the content off the dashed border, which paintEvent draws along the edge.
  body_->setContentsMargins(1, 1, 1, 1);
}

void DropFrame::paintEvent(QPaintEvent*) {
  const shell::AppColors& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(colors.surface);
  p.setPen(QPen(colors.line, 1.2, Qt::DashLine));
  // The inset of 0.6 is half the 1.2 pen, which keeps the full stroke inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6), 14, 14);
}

FileDropPanel::FileDropPanel(std::function<void()> onPickFile, ImportTexts texts, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("import-file-panel"));
  const texts::AppLocalizations& l = *texts;
  // Made without a parent because centredPanel takes it over. An empty onPickFile leaves the
  // button visible but disabled.
  choose_ = spd::button(texts::chooseFile(l), "outlined", "import-choose-file", nullptr, std::move(onPickFile));
  spd::centredPanel(this, ImportGlyph::upload, texts::dragConfigFile(l), texts::confYamlTxtUp(l), choose_,
                    new DropFrame(this));
}

QrImagePanel::QrImagePanel(std::function<void()> onPickImage, bool decoding, std::optional<QString> errorText,
                           ImportTexts texts, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("import-qr-panel"));
  const texts::AppLocalizations& l = *texts;
  QWidget* action = nullptr;
  // While decoding, the spinner takes the button's place, so the panel offers no way to pick a
  // second image until it is built again without the flag.
  if (decoding) {
    spinner_ = new spd::SpinnerMark(nullptr);
    action = spinner_;
  } else {
    choose_ = spd::button(texts::chooseImage(l), "outlined", "import-choose-image", nullptr, std::move(onPickImage));
    action = choose_;
  }
  QWidget* inner = spd::centredPanel(this, ImportGlyph::qr, texts::pickImageQR(l), texts::cameraScanningIsnt(l), action,
                                     new DropFrame(this));
  // An error that is present but empty counts as no error, so no blank line is added.
  if (errorText && !errorText->isEmpty()) {
    error_ = spd::plainText(*errorText, inner, "import-qr-error");
    error_->setAlignment(Qt::AlignHCenter);
    QPalette pal = error_->palette();
    // A fixed red, unlike the theme-based danger colour used by MessageBox, so it does not change
    // with the theme.
    pal.setColor(QPalette::WindowText, QColor(0xd9, 0x4a, 0x4a));
    error_->setPalette(pal);
    auto* col = static_cast<QVBoxLayout*>(inner->layout());
    // Goes in before the closing stretch, so the error is centred together with the rest. The
    // column holds stretch, icon, title, line, action and stretch, which is 6 items, so the error
    // lands at index 5.
    col->insertWidget(col->count() - 1, error_);
  }
}

PastePanel::PastePanel(QString text, std::optional<QString> message, std::function<void()> onPaste,
                       std::function<void(QString)> onTextChanged, ImportTexts texts, QWidget* parent)
    : QWidget(parent), texts_(std::move(texts)), onTextChanged_(std::move(onTextChanged)) {
  setObjectName(QStringLiteral("import-paste-panel"));
  // Reads the member because the argument has been moved from by this point.
  const texts::AppLocalizations& l = *texts_;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(16, 12, 16, 14);
  col->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->addWidget(spd::caption(texts::configText(l), texts_, this, "import-paste-caption"));
  top->addWidget(spd::button(texts::paste(l), "text", "import-paste", this, std::move(onPaste)));
  top->addStretch(1);
  counter_ = spd::plainText(QString(), this, "import-paste-counter");
  // The counter sits in a row behind a stretch; with wrapping on it could be squeezed into several
  // lines.
  counter_->setWordWrap(false);
  counter_->setFont(spd::monoFont(this, 10.5));
  counter_->setForegroundRole(QPalette::PlaceholderText);
  top->addWidget(counter_);
  col->addLayout(top);
  field_ = new QPlainTextEdit(this);
  field_->setObjectName(QStringLiteral("import-paste-field"));
  field_->setFrameShape(QFrame::NoFrame);
  field_->setFont(spd::monoFont(this, 12));
  field_->setPlaceholderText(QStringLiteral(
      "[Interface]\nPrivateKey = …\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = …\nEndpoint = host:port\n\n— or "
      "—\n\nvless://uuid@host:443?type=ws&security=tls#name"));
  // Set before the signal is connected, so the initial text is not reported back as an edit by the
  // user.
  field_->setPlainText(text);
  // The focus ring is drawn by the panel, not by the field, so the panel has to hear of the
  // field's focus changes.
  field_->installEventFilter(this);
  connect(field_, &QPlainTextEdit::textChanged, this, [this] {
    refreshCounter();
    if (onTextChanged_) onTextChanged_(field_->toPlainText());
  });
  col->addWidget(field_, 1);
  errorBox_ = new QWidget(this);
  errorBox_->setObjectName(QStringLiteral("import-parse-error"));
  auto* errCol = new QVBoxLayout(errorBox_);
  errCol->setContentsMargins(0, 0, 0, 0);
  errCol->addWidget(spd::plainText(QStringLiteral("⚠ ") + texts::parseError(l), errorBox_, "import-parse-error-title"));
  errorText_ = spd::plainText(QString(), errorBox_, "import-parse-error-text");
  errorText_->setFont(spd::monoFont(this, 11));
  errCol->addWidget(errorText_);
  col->addWidget(errorBox_);
  // Called by hand because the initial text was set before the connection existed. The message
  // comes last, as it needs the error widgets made above.
  refreshCounter();
  setMessage(std::move(message));
}

void PastePanel::setText(const QString& text) {
  // Setting the same text again would reset the cursor and the undo history, for instance when an
  // owner echoes each edit back while the user types.
  if (field_->toPlainText() == text) return;
  // Signals are held back so that text set by the owner does not return through onTextChanged_.
  // That silences the counter's update too, hence the explicit refresh below.
  const QSignalBlocker quiet(field_);
  field_->setPlainText(text);
  refreshCounter();
}

void PastePanel::setMessage(std::optional<QString> message) {
  // Presence decides, not content: a message that is present but empty still shows the error title
  // and the red border.
  hasMessage_ = message.has_value();
  errorText_->setText(message.value_or(QString()));
  errorBox_->setVisible(hasMessage_);
  // The border colour depends on hasMessage_, so the panel itself needs a repaint as well as its
  // labels.
  update();
}

void PastePanel::refreshCounter() {
  const QString text = field_->toPlainText();
  // An empty field shows the hint about format detection instead of a zero. The size counts UTF-16
  // units, so one emoji usually counts as two or more.
  counter_->setText(text.isEmpty() ? texts::autoDetectFormat(*texts_) : texts::chars(*texts_, text.size()));
}

bool PastePanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
  // The event is only observed; passing it to the base class lets the field handle its focus as
  // usual.
  return QWidget::eventFilter(watched, event);
}

void PastePanel::paintEvent(QPaintEvent*) {
  const shell::AppColors& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // An error outranks focus, so the border stays red while the user is correcting the text.
  const QColor border = hasMessage_          ? colors.status.danger
                        : field_->hasFocus() ? colors.accentPalette.accent
                                             : colors.line;
  p.setPen(QPen(border, 1));
  p.setBrush(colors.surface);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- preview column ----

QString previewStateKey(PreviewState state) {
  // There is no default case, so a compiler can warn when a new state is left out. The key ends up
  // in the view's previewState property.
  switch (state) {
    case PreviewState::parsing:
      return QStringLiteral("parsing");
    case PreviewState::consent:
      return QStringLiteral("consent");
    case PreviewState::error:
      return QStringLiteral("error");
    case PreviewState::telegram:
      return QStringLiteral("telegram");
    case PreviewState::subscription:
      return QStringLiteral("subscription");
    case PreviewState::wg:
      return QStringLiteral("wg");
    case PreviewState::clash:
      return QStringLiteral("clash");
    case PreviewState::empty:
      break;
  }
  return QStringLiteral("empty");
}

// The order of the tests is the priority: facts with both an error and a parsed config give the
// error state, and parsing outranks everything. A kind counts only together with its data, so
// "clash" without clash details falls through to empty.
PreviewState previewFor(const PreviewFacts& f) {
  if (f.parsing) return PreviewState::parsing;
  if (f.overlay) return PreviewState::consent;
  if (f.error) return PreviewState::error;
  if (f.telegram) return PreviewState::telegram;
  if (f.kind == QLatin1String("subscription") && f.subscription) return PreviewState::subscription;
  if (f.kind == QLatin1String("wireguard") && f.wireGuard) return PreviewState::wg;
  if (f.kind == QLatin1String("clash") && f.clash) return PreviewState::clash;
  return PreviewState::empty;
}

ImportPreviewColumn::ImportPreviewColumn(PreviewCardBuilder cards, ImportTexts texts, QWidget* parent,
                                         std::shared_ptr<common::Clock> clock)
    : QWidget(parent),
      cards_(std::move(cards)),
      texts_(std::move(texts)),
      clock_(clock ? std::move(clock) : common::systemClock()) {
  setObjectName(QStringLiteral("import-preview-column"));
  const texts::AppLocalizations& l = *texts_;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(8);
  col->addWidget(spd::caption(texts::displayName(l), texts_, this, "import-name-caption"));
  name_ = new QLineEdit(this);
  name_->setObjectName(QStringLiteral("import-name-field"));
  name_->setPlaceholderText(texts::giveZaviraName(l));
  col->addWidget(name_);
  area_ = new QWidget(this);
  area_->setObjectName(QStringLiteral("import-preview-area"));
  auto* areaCol = new QVBoxLayout(area_);
  areaCol->setContentsMargins(0, 0, 0, 0);
  col->addWidget(area_, 1);
  // With no view yet this only sets state_ and the name field's enabled flag. The first view is
  // then built by hand without a fade, as there is nothing to fade from.
  setFacts(PreviewFacts{});
  rebuilds_ = 1;
  build(false);
}

ImportPreviewColumn::~ImportPreviewColumn() {
  // The clock is shared and may outlive this widget, so a pending tick must be withdrawn.
  if (fadeTick_) clock_->cancel(*fadeTick_);
}

void ImportPreviewColumn::setFacts(const PreviewFacts& facts) {
  facts_ = facts;
  // A name can be typed only once a kind is known and there is no error.
  name_->setEnabled(facts.kind.has_value() && !facts.error);
  const PreviewState next = previewFor(facts);
  // The same state keeps the view, even if the details in the facts have changed. A caller that
  // needs such details redrawn has to use refresh.
  if (next == state_ && shown_ != nullptr) return;
  state_ = next;
  if (area_->layout() != nullptr && shown_ != nullptr) {
    ++rebuilds_;
    build(true);
  }
}

// Rebuilds the current state in place, without a fade. It does nothing before the first view
// exists.
void ImportPreviewColumn::refresh() {
  if (area_->layout() == nullptr || shown_ == nullptr) return;
  ++rebuilds_;
  build(false);
}

// Replaces shown_ with a new view for state_. Without a fade the old view is deleted before the
// new one is made; with one it lives on until the fade ends.
void ImportPreviewColumn::build(bool crossFade) {
  QWidget* old = shown_;
  shown_ = nullptr;
  if (old != nullptr && !crossFade) {
    delete old;
    old = nullptr;
  }
  // The builder may be empty or return null for a state. The branches below then supply a stock
  // view, so shown_ is always set at the end.
  QWidget* card = cards_ ? cards_(state_, nullptr) : nullptr;
  const texts::AppLocalizations& l = *texts_;
  if (card == nullptr && state_ != PreviewState::consent) {
    auto* frame = new spd::PreviewFrameBox(nullptr);
    auto* col = static_cast<QVBoxLayout*>(frame->layout());
    col->addStretch(1);
    if (state_ == PreviewState::parsing) {
      col->addWidget(new spd::SpinnerMark(frame), 0, Qt::AlignHCenter);
    } else {
      // Apart from the error look, every other state that gets no card, not just the empty one,
      // shows the prompt to pick a source.
      const bool error = state_ == PreviewState::error;
      col->addWidget(new spd::GlyphBox(error ? ImportGlyph::warning : ImportGlyph::shield, 48, frame), 0,
                     Qt::AlignHCenter);
      auto* title = spd::plainText(error ? texts::cantImportYet(l) : texts::pickSourcePreview(l), frame,
                                   "import-preview-title");
      title->setAlignment(Qt::AlignHCenter);
      QFont f = title->font();
      f.setWeight(QFont::DemiBold);
      title->setFont(f);
      col->addWidget(title);
      auto* line = spd::plainText(error ? texts::fixIssueLeft(l) : texts::wellShowWhats(l), frame,
                                  "import-preview-line");
      line->setAlignment(Qt::AlignHCenter);
      line->setForegroundRole(QPalette::PlaceholderText);
      col->addWidget(line);
    }
    col->addStretch(1);
    card = frame;
  } else if (card != nullptr && state_ != PreviewState::consent) {
    // Every state but the overlay sits in the shared frame.
    auto* frame = new spd::PreviewFrameBox(nullptr);
    card->setParent(frame);
    frame->layout()->addWidget(card);
    card = frame;
  } else if (card == nullptr) {
    // An overlay state without a card still gets an empty widget, because a null shown_ would make
    // setFacts and refresh skip later rebuilds.
    card = new QWidget;
  }
  card->setProperty("previewState", previewStateKey(state_));
  card->setParent(area_);
  area_->layout()->addWidget(card);
  // Needed because setParent leaves a widget hidden, and the area may already be on screen.
  card->show();
  // Has to be set before startFade, which installs the fade-in effect on shown_.
  shown_ = card;
  if (old != nullptr) startFade(old);
}

void ImportPreviewColumn::startFade(QWidget* old) {
  // A fade still running ends where it is: its old view goes at once.
  finishFade();
  // The old view leaves the layout but keeps its place, above the new one.
  const QRect place = old->geometry();
  area_->layout()->removeWidget(old);
  // A view that was never laid out has no valid geometry and covers the whole area instead.
  old->setGeometry(place.isValid() ? place : area_->rect());
  // The old view lies on top during the fade, so clicks have to pass through it to the new one.
  old->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  old->raise();
  auto* out = new QGraphicsOpacityEffect(old);
  out->setOpacity(1.0);
  // If the old view was itself still fading in, it carries that effect; installing this one makes
  // Qt delete the earlier effect.
  old->setGraphicsEffect(out);
  auto* in = new QGraphicsOpacityEffect(shown_);
  in->setOpacity(0.0);
  shown_->setGraphicsEffect(in);
  fadingOut_ = old;
  fadeProgress_ = 0.0;
  fadeStart_ = clock_->now();
  stepFade();
}

// Progress comes from elapsed time and not from a count of ticks, so a late tick catches up and
// the fade does not run longer. A quarter of the way through, the old view is at 0.75 and the new
// one at 0.25.
void ImportPreviewColumn::stepFade() {
  // This tick has already fired, so its handle is dropped before finishFade could try to cancel
  // it.
  fadeTick_.reset();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - fadeStart_);
  fadeProgress_ = std::clamp(static_cast<double>(elapsed.count()) / static_cast<double>(kPreviewCrossFade.count()), 0.0,
                             1.0);
  // Also ends the fade when either view has gone in the meantime.
  if (fadeProgress_ >= 1.0 || fadingOut_ == nullptr || shown_ == nullptr) {
    finishFade();
    return;
  }
  if (auto* out = qobject_cast<QGraphicsOpacityEffect*>(fadingOut_->graphicsEffect()))
    out->setOpacity(1.0 - fadeProgress_);
  // A plain rebuild during a fade puts in a view that has no effect. The cast then gives null and
  // the step is skipped.
  if (auto* in = qobject_cast<QGraphicsOpacityEffect*>(shown_->graphicsEffect())) in->setOpacity(fadeProgress_);
  // About 60 steps a second, with the last one cut to fit: 5 ms before the end the next tick comes
  // after 5 ms, not 16. The remainder is above zero, because a finished fade has returned already.
  const auto next = std::min(std::chrono::milliseconds{16}, kPreviewCrossFade - elapsed);
  // A second guard beside the cancel in the destructor: a callback that still arrives after the
  // widget is gone does nothing.
  QPointer<ImportPreviewColumn> self = this;
  fadeTick_ = clock_->schedule(next, [self] {
    if (self) self->stepFade();
  });
}

// May be called with no fade running, in which case it just leaves the view without an effect and
// the progress at 1. startFade relies on this to clear an earlier fade.
void ImportPreviewColumn::finishFade() {
  if (fadeTick_) {
    clock_->cancel(*fadeTick_);
    fadeTick_.reset();
  }
  delete fadingOut_.data();
  fadingOut_ = nullptr;
  // Without an effect the view paints straight, as before the fade.
  if (shown_ != nullptr) shown_->setGraphicsEffect(nullptr);
  fadeProgress_ = 1.0;
}

// ---- wide page ----

ImportWidePage::ImportWidePage(WidePagePanes panes, double textScale, QWidget* parent)
    : QWidget(parent), sections_(panes), textScale_(textScale) {
  setObjectName(QStringLiteral("import-wide-page"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  // The page takes over the sections it is given: header, picker, preview and input all become its
  // descendants here.
  sections_.header->setParent(this);
  col->addWidget(sections_.header);
  auto* divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("import-divider"));
  divider->setFrameShape(QFrame::HLine);
  divider->setFixedHeight(1);
  col->addWidget(divider);
  auto* body = new QWidget(this);
  auto* bodyCol = new QVBoxLayout(body);
  bodyCol->setContentsMargins(shell::kImportBodyPaddingH, shell::kImportBodyPaddingV, shell::kImportBodyPaddingH,
                              shell::kImportBodyPaddingV);
  bodyCol->setSpacing(shell::kImportTabsGap);
  sections_.picker->setParent(body);
  bodyCol->addWidget(sections_.picker);
  panes_ = new QWidget(body);
  panes_->setObjectName(QStringLiteral("import-panes"));
  // panes_ has no layout, so its resize events are what trigger placePanes.
  panes_->installEventFilter(this);
  bodyCol->addWidget(panes_, 1);
  col->addWidget(body, 1);
  scroller_ = new QScrollArea(panes_);
  scroller_->setFrameShape(QFrame::NoFrame);
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller_->viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  scroller_->setWidget(content_);
  // Must follow setWidget, which switches background filling on for the widget it takes.
  content_->setAutoFillBackground(false);
  sections_.preview->setParent(content_);
  // Passes the input that is already stored, so the test in setInput does not delete it. Comes
  // last because placing the panes needs the scroller, the content widget and the preview.
  setInput(sections_.input);
}

void ImportWidePage::setInput(QWidget* input) {
  // Deleted later and not at once, because the old input may be the sender of the signal that led
  // here. The new input must not be null.
  if (sections_.input != nullptr && sections_.input != input) sections_.input->deleteLater();
  sections_.input = input;
  input->setParent(content_);
  input->show();
  placePanes();
}

void ImportWidePage::placePanes() {
  const QSize area = panes_->size();
  const shell::ImportPanesGeometry g = shell::importPanesGeometry(area, textScale_);
  scroller_->setGeometry(QRect(QPoint(0, 0), area));
  const bool scrolls = g.arrangement == shell::ImportPanesArrangement::scrolling;
  scroller_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // The bar's width is set aside throughout the scrolling arrangement, even while the bar is
  // hidden, so content does not shift when it appears. With an area 600 wide and a bar of 14, the
  // content is 586 wide.
  const int bar = scrolls ? scroller_->verticalScrollBar()->sizeHint().width() : 0;
  content_->resize(area.width() - bar, g.contentHeight);
  // The geometry was worked out for the full width, so the bar's width comes off the right edge of
  // both panes here.
  sections_.input->setGeometry(g.input.adjusted(0, 0, -bar, 0));
  sections_.preview->setGeometry(g.preview.adjusted(0, 0, -bar, 0));
}

bool ImportWidePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panes_ && event->type() == QEvent::Resize) placePanes();
  // Qt sends a layout request when the banner's own layout changes, for instance because its text
  // did, and its size then has to be worked out again.
  if (watched == banner_ && event->type() == QEvent::LayoutRequest) placeBanner();
  return QWidget::eventFilter(watched, event);
}

void ImportWidePage::setFloatingBanner(QWidget* banner) {
  // Setting the banner already shown changes nothing. Without this test it would be scheduled for
  // deletion and then used again.
  if (banner_ == banner) return;
  // Later: the old one may be the sender of the press that removes it.
  if (banner_ != nullptr) {
    banner_->hide();
    banner_->deleteLater();
  }
  banner_ = banner;
  if (banner == nullptr) return;
  // Outside every layout, over the panes: the page does not move for it.
  banner->setParent(this);
  banner->installEventFilter(this);
  // Placed before it is shown, so it does not flash at an old position, and raised last so it lies
  // above the panes.
  placeBanner();
  banner->show();
  banner->raise();
}

void ImportWidePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the banner needs moving here; the panes follow through the event filter on panes_.
  placeBanner();
}

void ImportWidePage::placeBanner() {
  if (banner_ == nullptr) return;
  QWidget* banner = banner_;
  // The height is passed as a function because it depends on the width that floatingBannerRect
  // picks: wrapped text gets taller in a narrower banner.
  banner->setGeometry(floatingBannerRect(size(), banner->sizeHint().width(), [banner](int width) {
    return banner->hasHeightForWidth() ? banner->heightForWidth(width) : banner->sizeHint().height();
  }));
}

void ImportWidePage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), shell::themeOf(this).colors.background);
}

// ---- compact sheet ----

CompactImportSheet::CompactImportSheet(std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), onClose_(std::move(onClose)) {
  setObjectName(QStringLiteral("import-compact-sheet"));
  panel_ = new QWidget(this);
  panel_->setObjectName(QStringLiteral("import-sheet-panel"));
  auto* col = new QVBoxLayout(panel_);
  // The 22 at the top makes room for the grab handle drawn in paintEvent. placePanel adds the same
  // 22 to the wanted height, so the two must change together.
  col->setContentsMargins(0, 22, 0, 0);
  scroller_ = new QScrollArea(panel_);
  scroller_->setFrameShape(QFrame::NoFrame);
  scroller_->setWidgetResizable(true);
  scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroller_->viewport()->setAutoFillBackground(false);
  // The panel's own surface shows through the scrolled content.
  scroller_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  col->addWidget(scroller_);
  panel_->installEventFilter(this);
}

void CompactImportSheet::setContent(QWidget* content) {
  // takeWidget gives ownership back to this method. The old content goes later, since one of its
  // own buttons may have started the change.
  if (QWidget* old = scroller_->takeWidget()) old->deleteLater();
  content_ = content;
  content->setAutoFillBackground(false);
  scroller_->setWidget(content);
  placePanel();
}

void CompactImportSheet::setBottomInset(int inset) {
  bottomInset_ = inset;
  placePanel();
}

void CompactImportSheet::placePanel() {
  // Starts with the panel's top margin: content 300 high asks for 322. compactSheetPanelRect then
  // decides the actual rectangle from the sheet's size and the inset.
  int wanted = 22;
  if (content_ != nullptr) {
    const int w = std::max(0, width());
    wanted += content_->hasHeightForWidth() ? content_->heightForWidth(w) : content_->sizeHint().height();
  }
  panel_->setGeometry(compactSheetPanelRect(size(), wanted, bottomInset_));
  panel_->update();
}

void CompactImportSheet::resizeEvent(QResizeEvent*) { placePanel(); }

void CompactImportSheet::mousePressEvent(QMouseEvent* event) {
  // A press outside the panel closes the sheet. The panel is a direct child, so its geometry and
  // the event position are in the same coordinates.
  if (!panel_->geometry().contains(event->position().toPoint()) && onClose_) onClose_();
}

void CompactImportSheet::paintEvent(QPaintEvent*) {
  const shell::AppColors& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor barrier = colors.background;
  barrier.setAlphaF(0.92);
  p.fillRect(rect(), barrier);
  const QRectF panel = QRectF(panel_->geometry());
  QPainterPath path;
  // The shape goes 24 below the panel so that the bottom corners, rounded by 22, fall past its
  // edge. Only the top corners look round and the sides run straight down.
  path.addRoundedRect(panel.adjusted(0, 0, 0, 24), 22, 22);
  p.setPen(QPen(colors.line, 1));
  p.setBrush(colors.surfaceRaised);
  p.drawPath(path);
  p.setPen(Qt::NoPen);
  p.setBrush(colors.lineStrong);
  // The handle takes up 9 to 13 of the 22 pixels kept free above the scrolled content.
  p.drawRoundedRect(QRectF(panel.center().x() - 20, panel.top() + 9, 40, 4), 2, 2);
}

ImportSourceList::ImportSourceList(SourceListInputs inputs, SourceListActions actions, ImportTexts texts,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("import-source-list"));
  const texts::AppLocalizations& l = *texts;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 6, 20, 20);
  col->setSpacing(8);
  auto* title = spd::plainText(texts::addAZavira(l), this, "import-sheet-title");
  QFont f = title->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.3);
  title->setFont(f);
  col->addWidget(title);
  auto* sub = spd::plainText(texts::howBringing(l), this, "import-sheet-subtitle");
  sub->setForegroundRole(QPalette::PlaceholderText);
  col->addWidget(sub);
  col->addSpacing(6);
  struct Row {
    SourceTileContent content;
    const char* key;
    // An empty action makes the row disabled.
    std::function<void()> action;
  };
  // Makes one closure per source, each with its own copy of onSelect. The closure is never empty,
  // so the paste and file rows stay enabled even without a callback.
  auto select = [onSelect = actions.onSelect](ImportSource s) {
    return [onSelect, s] {
      if (onSelect) onSelect(s);
    };
  };
  std::vector<Row> rows{
      // The QR row is shown, not tappable.
      {{ImportGlyph::qr, texts::scanQRCode(l), texts::wgSubscriptionProtocol(l)}, "import-row-qr", nullptr},
      {{ImportGlyph::clipboard, texts::pasteConfig(l), texts::autoDetectsWG(l)},
       "import-row-paste",
       select(ImportSource::paste)},
      {{ImportGlyph::document, texts::pickAFile(l), texts::confYamlTxt(l)},
       "import-row-file",
       select(ImportSource::file)}};
  if (actions.onCorporate)
    rows.push_back({{ImportGlyph::building, texts::companyNetwork(l), texts::companyVPNGateway(l)},
                    "import-row-corporate",
                    actions.onCorporate});
  for (Row& r : rows) {
    auto* row = new SourceTile(r.content, false, this);
    row->setObjectName(QString::fromLatin1(r.key));
    row->setEnabled(static_cast<bool>(r.action));
    connect(row, &QAbstractButton::clicked, this, [action = r.action] {
      if (action) action();
    });
    col->addWidget(row);
    rows_.push_back(row);
  }
  // Message and banner share one place below the rows, and the message wins when both are given.
  if (inputs.message) {
    auto* box = new spd::MessageBox(*inputs.message, this, "import-sheet-message");
    message_ = box->label();
    col->addWidget(box);
  } else if (inputs.clipboardBanner != nullptr) {
    inputs.clipboardBanner->setParent(this);
    col->addWidget(inputs.clipboardBanner);
  }
}

CompactPreviewView::CompactPreviewView(CompactPreviewInputs inputs, CompactPreviewActions actions, ImportTexts texts,
                                       QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("import-compact-preview"));
  const texts::AppLocalizations& l = *texts;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 6, 20, 20);
  col->setSpacing(10);
  auto* head = new QHBoxLayout;
  head->addWidget(new spd::GlyphBox(inputs.telegram ? ImportGlyph::clipboard : ImportGlyph::shield, 40, this));
  auto* titles = new QVBoxLayout;
  auto* title = spd::plainText(texts::detected(l, inputs.kindLabel), this, "import-detected");
  QFont f = title->font();
  f.setBold(true);
  title->setFont(f);
  titles->addWidget(title);
  auto* source = spd::plainText(inputs.sourceLabel, this, "import-detected-source");
  source->setFont(spd::monoFont(this, 11));
  source->setForegroundRole(QPalette::PlaceholderText);
  titles->addWidget(source);
  head->addLayout(titles, 1);
  col->addLayout(head);
  // A Telegram item gets neither a name field nor an import button; it offers opening and copying
  // the link instead, so name_ and import_ are assigned only in the other case.
  if (!inputs.telegram) {
    col->addWidget(spd::caption(texts::displayName(l), texts, this, "import-name-caption"));
    name_ = new QLineEdit(this);
    name_->setObjectName(QStringLiteral("import-name-field"));
    name_->setPlaceholderText(texts::giveZaviraName(l));
    col->addWidget(name_);
  }
  if (inputs.message) col->addWidget(new spd::MessageBox(*inputs.message, this, "import-preview-message"));
  if (inputs.card != nullptr) {
    // The card becomes a child of this view and is deleted with it.
    inputs.card->setParent(this);
    col->addWidget(inputs.card);
  }
  if (!inputs.telegram) {
    import_ = spd::button(QStringLiteral("✓ ") + texts::importZavira(l), "filled", "import-action", this,
                          std::move(actions.onImport));
    // The helper has already disabled the button if there is no import callback. Keeping its
    // enabled flag in the test prevents canImport from switching it on again.
    import_->setEnabled(inputs.canImport && import_->isEnabled());
    col->addWidget(import_);
  } else {
    col->addWidget(spd::button(texts::openInTelegram(l), "filled", "import-open-telegram", this,
                               std::move(actions.onOpenTelegram)));
    col->addWidget(
        spd::button(texts::copyLink(l), "outlined", "import-copy-link", this, std::move(actions.onCopyLink)));
  }
  col->addWidget(spd::button(texts::cancelAlt(l), "text", "import-cancel", this, std::move(actions.onCancel)));
}

// ---- paste sheet ----

PasteSheet::PasteSheet(QString initial, std::function<QString()> clipboardText, ImportTexts texts, QWidget* parent)
    : QWidget(parent), clipboardText_(std::move(clipboardText)) {
  setObjectName(QStringLiteral("import-paste-sheet"));
  // A subclass of plain QWidget does not paint a background from a style sheet unless this
  // attribute is set.
  setAttribute(Qt::WA_StyledBackground);
  setProperty("vexoKind", QStringLiteral("card"));
  const texts::AppLocalizations& l = *texts;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(20, 24, 20, 16);
  col->setSpacing(10);
  auto* top = new QHBoxLayout;
  auto* title = spd::plainText(texts::pasteConfig(l), this, "import-paste-sheet-title");
  QFont f = title->font();
  f.setBold(true);
  title->setFont(f);
  top->addWidget(title, 1);
  top->addWidget(spd::button(texts::fromClipboard(l), "text", "import-from-clipboard", this, [this] {
    const QString text = clipboardText_ ? clipboardText_() : QString();
    // An empty clipboard leaves the field as it is, so a stray press does not wipe text already
    // typed.
    if (!text.isEmpty()) field_->setPlainText(text);
  }));
  col->addLayout(top);
  field_ = new QPlainTextEdit(this);
  field_->setObjectName(QStringLiteral("import-paste-sheet-field"));
  field_->setFont(spd::monoFont(this, 12));
  field_->setPlaceholderText(QStringLiteral("vless://… · ss://… · hysteria2://… · WG body · clash YAML"));
  field_->setPlainText(initial);
  // Connected after the initial text is set, so the constructor calls fitField once itself at the
  // end.
  connect(field_, &QPlainTextEdit::textChanged, this, [this] { fitField(); });
  col->addWidget(field_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // Cancelling reports no value, while the done button reports the text even if it is empty, so a
  // listener can tell the two apart.
  buttons->addWidget(spd::button(texts::cancelAlt(l), "text", "import-paste-sheet-cancel", this,
                                 [this] { emit finished(std::nullopt); }));
  buttons->addWidget(spd::button(texts::done(l), "filled", "import-paste-sheet-done", this,
                                 [this] { emit finished(field_->toPlainText()); }));
  col->addLayout(buttons);
  fitField();
}

void PasteSheet::fitField() {
  const int lines = pasteSheetFieldLines(field_->toPlainText());
  const QFontMetrics fm(field_->font());
  // Line heights plus the document margin above and below, plus 4 spare pixels. With 6 lines of 17
  // and a margin of 4 this is 102 + 8 + 4 = 114.
  field_->setFixedHeight(lines * fm.lineSpacing() + 2 * static_cast<int>(field_->document()->documentMargin()) + 4);
}

bridge::Future<std::any> showSheet(QWidget* from, QWidget* sheet) {
  shell::Router* router = from != nullptr ? shell::pageRouter(from) : nullptr;
  if (router == nullptr) {
    // The sheet is owned from the moment of the call, so it is deleted when there is no router to
    // show it. Callers must not use it after that.
    delete sheet;
    co_return std::any{};
  }
  QWidget* view = router->view();
  // The width is fixed first, so that adjustSize finds the height of the wrapped texts at their
  // final width.
  sheet->setFixedWidth(view->width());
  sheet->adjustSize();
  // The bottom edge: the router keeps an anchored entry inside the view.
  const QRect anchor(0, view->height(), view->width(), 0);
  auto showing = router->showDialog(sheet, shell::Router::DialogOptions{.barrierDismissible = true, .anchor = anchor});
  // Neither from nor sheet is used after this point, because both may be gone when the coroutine
  // resumes.
  const std::any result = co_await showing;
  co_return result;
}

bridge::Future<std::optional<QString>> openPasteSheet(QWidget* from, QString initial,
                                                      std::function<QString()> clipboardText, ImportTexts texts) {
  shell::Router* router = from != nullptr ? shell::pageRouter(from) : nullptr;
  // Tested before the sheet is made, so that the handler below has a router to pop.
  if (router == nullptr) co_return std::nullopt;
  auto* sheet = new PasteSheet(std::move(initial), std::move(clipboardText), std::move(texts));
  // Done pops the text wrapped in std::any, and cancel pops an empty one.
  QObject::connect(sheet, &PasteSheet::finished, sheet,
                   [router](std::optional<QString> text) { router->pop(text ? std::any(*text) : std::any{}); });
  auto showing = showSheet(from, sheet);
  const std::any answer = co_await showing;
  // The pointer form of any_cast gives null for an empty value or another type instead of
  // throwing. Cancel therefore returns nullopt, while a confirmed empty field returns an empty
  // string.
  const auto* text = std::any_cast<QString>(&answer);
  co_return text == nullptr ? std::nullopt : std::optional<QString>(*text);
}

}  // namespace vexo::app::imports
