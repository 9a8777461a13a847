/*
 * Lets the user pick theme mode, accent and language, with a live preview and a reset to the
 * default look. The screen builds a scrolling page around AppearancePanel on first show. The panel
 * reads the models, measures the texts to choose a layout for its width and builds one card
 * holding all the controls. A click changes only the model; the model's change signal queues a
 * rebuild, which replaces the whole card. The cards and chips therefore take their selected state
 * at construction and do not update it.
 */
#include "app/settings/screens/appearance_settings_screen.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QResizeEvent>
#include <QShowEvent>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <QStylePainter>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/settings/screens/settings_navigation.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_language.hpp"
#include "app/shell/ui_prefs.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::settings {

namespace appearance_detail {

using common::AppAccent;
using common::AppThemeMode;

// The order here is the order of the cards in the panel. modeCardsLayout divides the width by
// four, so a change in the number of modes has to be made there too.
constexpr std::array<AppThemeMode, 4> kModes{AppThemeMode::light, AppThemeMode::dark, AppThemeMode::warm,
                                             AppThemeMode::system};
// The order fills the accent grid row by row. Eight entries fill whole rows at each column count
// that accentGridColumns can answer: 4, 2 or 1.
constexpr std::array<AppAccent, 8> kAccents{AppAccent::mint, AppAccent::cyan,   AppAccent::magenta, AppAccent::amber,
                                            AppAccent::lime, AppAccent::violet, AppAccent::red,     AppAccent::gold};

// Writes the colour as #AARRGGBB, the form Qt style sheets read, so translucent theme colours keep
// their alpha. QColor(0xFA, 0xF8, 0xF3) becomes "#fffaf8f3".
QString apCss(const QColor& c) { return c.name(QColor::HexArgb); }

// The stable, untranslated part of a mode card's object name, as in "theme-mode-warm". The system
// mode leaves the switch and takes the final return, which also covers a value outside the enum.
const char* modeKey(AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::light:
      return "light";
    case AppThemeMode::dark:
      return "dark";
    case AppThemeMode::warm:
      return "warm";
    case AppThemeMode::system:
      break;
  }
  return "system";
}

QString modeDescription(const texts::AppLocalizations& t, AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::light:
      return texts::daylightPaperSurfaces(t);
    case AppThemeMode::dark:
      return texts::brandGlowingAccents(t);
    case AppThemeMode::warm:
      return texts::quietWarmDarkSurfaces(t);
    case AppThemeMode::system:
      break;
  }
  return texts::followTheOSSetting(t);
}

// The colours of a mode's miniature window: its background and the two text lines drawn on it.
struct ModeSample {
  QColor surface;
  QColor line;
};
// The colours are fixed and do not come from the current theme, because each card has to show its
// own mode whichever one is active. For the system mode the card paints two halves itself and
// takes just the line colour from here, a tone drawn across both halves.
ModeSample modeSample(AppThemeMode mode) {
  switch (mode) {
    case AppThemeMode::light:
      return {QColor(0xFA, 0xF8, 0xF3), QColor(0x1A, 0x16, 0x12)};
    case AppThemeMode::dark:
      return {QColor(0x0C, 0x12, 0x18), QColor(0xF0, 0xE9, 0xD5)};
    case AppThemeMode::warm:
      return {QColor(0x15, 0x14, 0x0F), QColor(0xF4, 0xF1, 0xE8)};
    case AppThemeMode::system:
      break;
  }
  return {QColor(0xFA, 0xF8, 0xF3), QColor(0xE0, 0xDC, 0xD0)};
}

// Works on its own copy and replaces the alpha instead of scaling it. The value runs from 0
// (clear) to 1 (opaque).
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(a);
  return c;
}

// The accent glow of a widget: a shadow of its own painted shape in the
// accent at `strength`, spread over `blur`, without an offset.
void addGlow(QWidget* widget, const QColor& accent, double strength, double blur) {
  // The widget takes ownership of the effect and holds one at a time, so a second call replaces
  // the first glow.
  auto* glow = new QGraphicsDropShadowEffect(widget);
  glow->setColor(withAlpha(accent, strength));
  glow->setBlurRadius(blur);
  glow->setOffset(0, 0);
  widget->setGraphicsEffect(glow);
}

// The same glow painted around a shape inside a widget that paints it
// itself: rings of falling opacity over half the blur.
void paintGlow(QPainter& painter, const QRectF& shape, double radius, const QColor& accent, double strength,
               double blur) {
  painter.save();
  painter.setPen(Qt::NoPen);
  // For a blur of 12 there are 6 rings, growing the shape by 6 px down to 1 px. Their fade runs
  // from 1/7 to 6/7, so at strength 0.55 the outermost has an opacity of about 0.004 and the
  // innermost about 0.13. The rings are filled shapes lying over each other, so the glow adds up
  // towards the edge. They cover the inside as well, which is why callers fill the shape itself
  // afterwards.
  const int rings = std::max(2, static_cast<int>(blur / 2));
  for (int i = rings; i >= 1; --i) {
    const double grow = blur / 2 * i / rings;
    const double fade = 1.0 - static_cast<double>(i) / (rings + 1);
    QPainterPath ring;
    ring.addRoundedRect(shape.adjusted(-grow, -grow, grow, grow), radius + grow, radius + grow);
    painter.fillPath(ring, withAlpha(accent, strength * fade * fade * 2.0 / rings));
  }
  painter.restore();
}

// The language picker's mark of a draft translation: "draft" in monospace
// 9 px, weight 600, spaced 0.8, muted, boxed by a 1 px strong border with
// corners of 4. Answers its width.
QFont draftBadgeFont(const QFont& base) {
  QFont f = common::monoTextStyle(9, 600).font(base);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
  return f;
}
// The text plus 5 px on the left and right and 2 px above and below. The delegate and the closed
// box reserve room with this size before they cut the name, so it has to match what
// paintDraftBadge draws.
QSizeF draftBadgeSize(const QFont& base, const QString& text) {
  const QFontMetricsF metrics(draftBadgeFont(base));
  return {metrics.horizontalAdvance(text) + 10.0, metrics.height() + 4.0};
}
// The point is the middle of the badge's left edge, so callers pass the centre line of the text
// and the badge aligns to it whatever its height.
double paintDraftBadge(QPainter& painter, const QPointF& leftCentre, const QString& text, const QColor& muted,
                       const QColor& border, const QFont& base) {
  const QSizeF size = draftBadgeSize(base, text);
  const QRectF box(leftCentre.x(), leftCentre.y() - size.height() / 2, size.width(), size.height());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(border, 1));
  painter.setBrush(Qt::NoBrush);
  // Pulling the box in by half a pixel keeps the 1 px border inside the measured size.
  painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  painter.setFont(draftBadgeFont(base));
  painter.setPen(muted);
  painter.drawText(box, Qt::AlignCenter, text);
  painter.restore();
  return size.width();
}

// The item data role that marks a draft language. The panel sets it for drafts alone; on other
// entries the lookup gives an invalid value, which reads as false.
constexpr int kDraftRole = kLanguageDraftRole;

class DraftBadgeDelegate final : public QStyledItemDelegate {
 public:
  DraftBadgeDelegate(QString badge, QColor muted, QColor border, QObject* parent)
      : QStyledItemDelegate(parent), badge_(std::move(badge)), muted_(std::move(muted)), border_(std::move(border)) {}
  // Lets the style draw the row without its text, then draws the name and the badge by hand. In a
  // row 200 px wide with a 40 px badge, the name may run from 10 to 144. The badge follows it
  // after 8 px, so it starts at 152 at the latest and ends at 192, still inside the row.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const bool draft = index.data(kDraftRole).toBool();
    const double badge = draft ? draftBadgeSize(item.font, badge_).width() + 10 : 0;
    // The name leaves the badge its room and is cut with an ellipsis.
    const QString name = item.text;
    // With the text left in, the style would draw the name a second time beneath the shortened
    // one.
    item.text.clear();
    QStyle* style = item.widget != nullptr ? item.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, item.widget);
    const QRectF text = QRectF(item.rect).adjusted(10, 0, -6 - badge, 0);
    const QFontMetricsF metrics(item.font);
    const QString shown = metrics.elidedText(name, Qt::ElideRight, text.width());
    painter->save();
    painter->setFont(item.font);
    painter->setPen(
        item.palette.color((item.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft, shown);
    painter->restore();
    if (draft)
      paintDraftBadge(*painter, QPointF(text.left() + metrics.horizontalAdvance(shown) + 8, text.center().y()), badge_,
                      muted_, border_, item.font);
  }
  // Adds the badge's width and its gaps, so that a popup sized to its contents need not cut a
  // draft's name, and keeps rows at least 48 px high.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(std::max(size.height(), 48));
    if (index.data(kDraftRole).toBool())
      size.rwidth() += static_cast<int>(draftBadgeSize(option.font, badge_).width()) + 18;
    return size;
  }

 private:
  QString badge_;
  QColor muted_;
  QColor border_;
};

// The picker: the current entry's badge in the closed box too.
class LanguagePickerBox final : public QComboBox {
 public:
  LanguagePickerBox(QString badge, QColor muted, QColor border, QWidget* parent)
      : QComboBox(parent), badge_(std::move(badge)), muted_(std::move(muted)), border_(std::move(border)) {
    // The view does not take ownership of a delegate, so the box is made its parent. The members
    // are passed because the parameters have already been moved from.
    setItemDelegate(new DraftBadgeDelegate(badge_, muted_, border_, this));
  }

 protected:
  // Replaces the stock painting, since the label text has to be shortened before the style draws
  // it. With a 200 px field and a 40 px badge the name gets at most 152 px; after a gap of 8 px
  // the badge then ends exactly at the field's edge.
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionComboBox box;
    initStyleOption(&box);
    // An empty box has index -1 and so shows no badge.
    const bool draft = currentIndex() >= 0 && itemData(currentIndex(), kDraftRole).toBool();
    // The part of the box the style leaves for text, without the frame and the arrow.
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &box, QStyle::SC_ComboBoxEditField, this);
    const double badge = draft ? draftBadgeSize(font(), badge_).width() + 8 : 0;
    box.currentText = QFontMetrics(font()).elidedText(box.currentText, Qt::ElideRight,
                                                      std::max(0, field.width() - static_cast<int>(badge)));
    painter.drawComplexControl(QStyle::CC_ComboBox, box);
    painter.drawControl(QStyle::CE_ComboBoxLabel, box);
    if (draft) {
      const double x = field.left() + QFontMetricsF(font()).horizontalAdvance(box.currentText) + 8;
      paintDraftBadge(painter, QPointF(x, field.center().y() + 0.5), badge_, muted_, border_, font());
    }
  }

 private:
  QString badge_;
  QColor muted_;
  QColor border_;
};

// A wrapping label in the given colour. A pixel size or weight of 0 keeps the inherited one. The
// text is set as plain text, so characters such as < in a translation are shown and not read as
// markup.
QLabel* apLabel(const QString& text, const QColor& colour, QWidget* parent, int pixel = 0, int weight = 0) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  QFont font = label->font();
  if (pixel > 0) font.setPixelSize(pixel);
  if (weight > 0) font.setWeight(static_cast<QFont::Weight>(weight));
  label->setFont(font);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(apCss(colour)));
  return label;
}

// The glowing shield tile of the preview.
class PreviewTile final : public QWidget {
 public:
  explicit PreviewTile(QWidget* parent) : QWidget(parent) { setFixedSize(64, 64); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto& accent = shell::themeOf(this).colors.accentPalette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = rect();
    // The gradient reaches 32 px, half the tile. The accent fades to a third of its opacity at
    // about 19 px and to nothing at about 25 px, so the tile's corners stay clear. The drop shadow
    // added by the preview card follows this painted shape, not the square widget.
    QRadialGradient gradient(box.center(), box.width() / 2);
    gradient.setColorAt(0.0, accent.accent);
    gradient.setColorAt(0.6, withAlpha(accent.accent, 0.33));
    gradient.setColorAt(0.78, Qt::transparent);
    QPainterPath path;
    path.addRoundedRect(box, 14, 14);
    painter.fillPath(path, gradient);
    painter.setPen(accent.onAccent);
    QFont font = this->font();
    font.setPixelSize(26);
    painter.setFont(font);
    painter.drawText(box, Qt::AlignCenter, QString::fromUtf8("\u25C6"));
  }
};

// The glowing shield tile and the sample lines of a connected tunnel, with
// the mode chip beside the lines when the widest fits beside it, else
// under them.
class ThemePreviewCard final : public QWidget {
 public:
  // Builds the chip below the lines at first. The real place depends on the width, so placeChip
  // settles it on the first resize.
  ThemePreviewCard(const texts::AppLocalizations& t, AppThemeMode mode, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("theme-preview"));
    const shell::AppTheme& theme = shell::themeOf(parent);
    const auto& accent = theme.colors.accentPalette;
    auto* row = new QHBoxLayout(this);
    // Room for the glows.
    row->setContentsMargins(kGlowRoom, kGlowRoom, 0, kGlowRoom);
    row->setSpacing(14);
    tile_ = new PreviewTile(this);
    tile_->setObjectName(QStringLiteral("theme-preview-tile"));
    addGlow(tile_, accent.accent, 0.55, 22);
    row->addWidget(tile_, 0, Qt::AlignTop);
    block_ = new QVBoxLayout;
    block_->setSpacing(kWrappedGap);
    beside_ = new QHBoxLayout;
    beside_->setSpacing(kBesideGap);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    auto* head = apLabel(texts::previewZaviraConnected(t), accent.accent, this);
    head->setFont(common::monoTextStyle(10, 600).font(head->font()));
    lines->addWidget(head);
    lines->addWidget(apLabel(texts::ruMoscowGateway(t), theme.colors.textPrimary, this, 0, 600));
    auto* sample = apLabel(QString::fromUtf8("vless://\u2026 \u00B7 38ms \u00B7 12.4 MB/s"), theme.colors.textTertiary,
                           this);
    sample->setFont(common::monoTextStyle(11.5).font(sample->font()));
    lines->addWidget(sample);
    sample->setObjectName(QStringLiteral("theme-preview-sample"));
    // The middle label is fetched back from the layout by its position, and the cast is unchecked.
    // Item 1 has to stay the gateway line; a widget added before it would be measured in its
    // place.
    lines_ = {head, static_cast<QLabel*>(lines->itemAt(1)->widget()), sample};
    // One line each: their natural widths decide where the chip goes.
    for (QLabel* line : lines_) line->setWordWrap(false);
    beside_->addLayout(lines);
    // The lines are item 0 and this stretch is item 1. placeChip inserts the chip at index 1,
    // which pushes the stretch behind it.
    beside_->addStretch(1);
    block_->addLayout(beside_);
    chip_ = apLabel(texts::mode(t, themeModeName(t, mode).toLower()), accent.onAccent, this, 11, 600);
    chip_->setObjectName(QStringLiteral("theme-preview-chip"));
    chip_->setWordWrap(false);
    // The pill and its glow are painted under it by the card.
    chip_->setStyleSheet(
        QStringLiteral("color: %1; background: transparent; padding: 2px 10px;").arg(apCss(accent.onAccent)));
    block_->addWidget(chip_, 0, Qt::AlignLeft);
    row->addLayout(block_, 1);
  }

  bool chipBeside() const { return chipBeside_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    placeChip();
  }
  void paintEvent(QPaintEvent*) override {
    const auto& accent = shell::themeOf(this).colors.accentPalette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Read at paint time, so the pill and its glow follow the chip to wherever placeChip has put
    // it. A child is painted after its parent, so the chip's text lands on top.
    const QRectF pill = chip_->geometry();
    const double radius = pill.height() / 2;
    paintGlow(painter, pill, radius, accent.accent, 0.55, 12);
    QPainterPath path;
    path.addRoundedRect(pill, radius, radius);
    painter.fillPath(path, accent.accent);
  }

 private:
  static constexpr int kGlowRoom = 12;
  static constexpr int kBesideGap = 12;
  static constexpr int kWrappedGap = 10;

  // Moves the chip between the two layouts as the width changes. The room is the width less the
  // left margin of 12, the tile's 64 and the spacing of 14. With lines of 180 px and a chip of 80
  // px, the need is 180 + 12 + 80 + 12 = 284, so the chip sits beside the lines from a card width
  // of 374.
  void placeChip() {
    int widest = 0;
    for (const QLabel* line : lines_)
      widest = std::max(widest, QFontMetrics(line->font()).horizontalAdvance(line->text()));
    const int room = width() - kGlowRoom - tile_->width() - 14;
    const bool beside = widest + kBesideGap + chip_->sizeHint().width() + kGlowRoom <= room;
    // Leaves the layouts alone while the answer is unchanged. The placed_ flag lets the first call
    // through even though chipBeside_ already starts as false.
    if (beside == chipBeside_ && placed_) return;
    placed_ = true;
    chipBeside_ = beside;
    // The chip may be in either layout. Taking it out of both keeps a stale item from staying
    // behind in the one it leaves.
    block_->removeWidget(chip_);
    beside_->removeWidget(chip_);
    if (beside) {
      // After the lines, before the stretch.
      beside_->insertWidget(1, chip_, 0, Qt::AlignVCenter);
    } else {
      block_->addWidget(chip_, 0, Qt::AlignLeft);
    }
  }

  PreviewTile* tile_ = nullptr;
  QLabel* chip_ = nullptr;
  QVBoxLayout* block_ = nullptr;
  QHBoxLayout* beside_ = nullptr;
  std::array<QLabel*, 3> lines_{};
  bool chipBeside_ = false;
  bool placed_ = false;
};

// One mode: its sample (window dots, accent bar, two lines) and texts.
class ThemeModeCard final : public QAbstractButton {
 public:
  ThemeModeCard(const texts::AppLocalizations& t, AppThemeMode mode, bool selected, ModeCardsLayout layout,
                QWidget* parent)
      : QAbstractButton(parent), mode_(mode), selected_(selected), layout_(layout) {
    setObjectName(QStringLiteral("theme-mode-") + QLatin1String(modeKey(mode)));
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    const shell::AppTheme& theme = shell::themeOf(parent);
    auto* box = layout == ModeCardsLayout::stackedSampleBeside ? static_cast<QBoxLayout*>(new QHBoxLayout(this))
                                                               : static_cast<QBoxLayout*>(new QVBoxLayout(this));
    // No margin on the left and top, so the sample reaches the card's edge and is clipped to its
    // rounded corners when painted.
    box->setContentsMargins(0, 0, 10, 10);
    box->setSpacing(10);
    sample_ = new QWidget(this);
    // The sample covers part of the button. Without this, a press on it would not go straight to
    // the card.
    sample_->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (layout == ModeCardsLayout::stackedSampleBeside) sample_->setFixedSize(132, 78);
    else sample_->setFixedHeight(78);
    box->addWidget(sample_);
    auto* texts = new QVBoxLayout;
    // With the sample above, the texts need their own 10 px indent because the card has no left
    // margin. Beside it, the box spacing already gives that gap.
    texts->setContentsMargins(layout == ModeCardsLayout::stackedSampleBeside ? 0 : 10, 0, 0, 0);
    name_ = apLabel(themeModeName(t, mode), theme.colors.textPrimary, this, 0, 600);
    texts->addWidget(name_);
    texts->addWidget(apLabel(modeDescription(t, mode), theme.colors.textTertiary, this));
    box->addLayout(texts, 1);
    // The same for the name and the description. It runs after both exist, because it goes over
    // the labels found at this moment.
    for (auto* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(name_->text());
    // The shadow takes the shape of everything the card paints, so the chosen card glows around
    // its outline.
    if (selected) addGlow(this, theme.colors.accentPalette.accent, 0.28, 18);
  }
  AppThemeMode mode() const { return mode_; }
  bool selected() const { return selected_; }

 protected:
  // Paints the card from the back to the front: surface, clipped sample, window dots, accent bar,
  // text lines, check mark and last the outline. The sample_ widget paints nothing; its geometry
  // just tells where the miniature goes.
  void paintEvent(QPaintEvent*) override {
    const shell::AppTheme& theme = shell::themeOf(this);
    const auto& accent = theme.colors.accentPalette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half of the widest outline, 1.4 px, so the stroke is not cut off at the widget's edge.
    const QRectF frame = QRectF(rect()).adjusted(0.7, 0.7, -0.7, -0.7);
    QPainterPath outline;
    outline.addRoundedRect(frame, 10, 10);
    painter.fillPath(outline, theme.colors.surfaceRaised);
    // The sample, clipped to the card's corners.
    painter.save();
    painter.setClipPath(outline);
    const QRectF s = sample_->geometry();
    const ModeSample colours = modeSample(mode_);
    if (mode_ == AppThemeMode::system) {
      // The dark surface fills the whole sample, then the light one covers the triangle above the
      // diagonal from the top right to the bottom left.
      painter.fillRect(s, QColor(0x0C, 0x12, 0x18));
      QPainterPath upper;
      upper.moveTo(s.topLeft());
      upper.lineTo(s.topRight());
      upper.lineTo(s.bottomLeft());
      upper.closeSubpath();
      painter.fillPath(upper, QColor(0xFA, 0xF8, 0xF3));
    } else {
      painter.fillRect(s, colours.surface);
    }
    painter.restore();
    const QColor dots[] = {QColor(0xFF, 0x5F, 0x57), QColor(0xFF, 0xBD, 0x2E), QColor(0x28, 0xC9, 0x40)};
    for (int i = 0; i < 3; ++i) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(dots[i]);
      painter.drawEllipse(QRectF(s.left() + 10 + i * 11, s.top() + 10, 7, 7));
    }
    const QRectF bar(s.left() + 10, s.top() + 30, 64, 6);
    paintGlow(painter, bar, 3, accent.accent, 0.55, 12);
    painter.fillRect(bar, accent.accent);
    // The lines shrink with a narrow sample: at 132 px the first keeps its 110 px, at 100 px it
    // gets 80 and so leaves 10 px on both sides.
    painter.fillRect(QRectF(s.left() + 10, s.top() + 44, std::min(110.0, s.width() - 20), 4),
                     withAlpha(colours.line, 0.4));
    painter.fillRect(QRectF(s.left() + 10, s.top() + 54, std::min(88.0, s.width() - 20), 4),
                     withAlpha(colours.line, 0.25));
    if (selected_) {
      const QRectF mark(s.right() - 26, s.top() + 8, 18, 18);
      // The pen is still off from the dots, so the disc has no border. The check is then stroked
      // over it.
      painter.setBrush(accent.accent);
      painter.drawEllipse(mark);
      painter.setPen(QPen(accent.onAccent, 1.8));
      painter.drawPolyline(QPolygonF{QPointF(mark.left() + 4.5, mark.center().y()),
                                     QPointF(mark.left() + 8, mark.bottom() - 5),
                                     QPointF(mark.right() - 4, mark.top() + 5)});
    }
    painter.setBrush(Qt::NoBrush);
    // Drawn after the sample, which would otherwise cover the outline along the top of the card.
    painter.setPen(selected_ ? QPen(accent.accent, 1.4) : QPen(theme.colors.line, 1));
    painter.drawPath(outline);
  }

 private:
  AppThemeMode mode_;
  bool selected_;
  ModeCardsLayout layout_;
  QWidget* sample_ = nullptr;
  QLabel* name_ = nullptr;
};

// One accent: its own swatch, name and, when chosen, a check.
class AccentChip final : public QAbstractButton {
 public:
  // Takes the palette of its own accent for the given brightness, not the theme's, so each chip
  // shows the colour it would set.
  AccentChip(const QString& name, AppAccent accent, bool selected, shell::Brightness brightness, QWidget* parent)
      : QAbstractButton(parent), selected_(selected), colours_(shell::accentPalette(accent, brightness)) {
    setText(name);
    setAccessibleName(name);
    setProperty("selected", selected);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(40);
  }
  // Text width plus 70: 38 px before the name, 26 px after it for the check, and 6 px to spare.
  // The room for the check is counted for unchosen chips too, so choosing one does not change its
  // wish.
  QSize sizeHint() const override {
    QFont f = font();
    f.setPixelSize(13);
    return {QFontMetrics(f).horizontalAdvance(text()) + 70, 40};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const shell::AppTheme& theme = shell::themeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(rect()).adjusted(0.7, 0.7, -0.7, -0.7);
    QPainterPath outline;
    outline.addRoundedRect(frame, 8, 8);
    painter.fillPath(outline, selected_ ? colours_.accentSoft : theme.colors.surface);
    painter.setPen(selected_ ? QPen(colours_.accent, 1.4) : QPen(theme.colors.line, 1));
    painter.drawPath(outline);
    QPainterPath swatch;
    const QRectF swatchBox(10, (height() - 20) / 2.0, 20, 20);
    paintGlow(painter, swatchBox, 5, colours_.accent, 0.5, 10);
    swatch.addRoundedRect(swatchBox, 5, 5);
    painter.fillPath(swatch, colours_.accent);
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(selected_ ? QFont::DemiBold : QFont::Medium);
    painter.setFont(f);
    painter.setPen(theme.colors.textPrimary);
    // The name starts at 38: 10 px of margin, the 20 px swatch and a gap of 8. A chosen chip gives
    // up 26 px on the right for the check. At a width of 150 the name ends at 124 and the check
    // runs from 126 to 135.
    const QRectF textBox(38, 0, width() - 38 - (selected_ ? 26 : 8), height());
    painter.drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(f).elidedText(text(), Qt::ElideRight, static_cast<int>(textBox.width())));
    if (selected_) {
      painter.setPen(QPen(colours_.accent, 1.8));
      const double x = width() - 20.0;
      const double y = height() / 2.0;
      painter.drawPolyline(QPolygonF{QPointF(x - 4, y), QPointF(x - 1, y + 3), QPointF(x + 5, y - 4)});
    }
  }

 private:
  bool selected_;
  shell::AccentPalette colours_;
};

// Measures texts before any widget holds them, since the layout has to be chosen first. An empty
// list gives 0.
double widestWidth(const QWidget* context, const QStringList& texts, const common::TextStyle& style) {
  double widest = 0;
  for (const QString& text : texts) widest = std::max(widest, common::measureTextWidth(context, text, style));
  return widest;
}

// Sets the language and waits for the setting to finish; an empty locale means the system's
// language. The arguments are taken by value because the coroutine can outlive the click that
// started it, and the guarded pointer turns null if the preferences are gone. A failure is caught
// and logged here, so the caller may drop the future.
bridge::Future<void> chooseLanguage(QPointer<shell::UiPrefs> prefs, std::optional<shell::UiLocale> locale,
                                    shell::LogSink log) {
  std::exception_ptr failure;
  try {
    if (prefs) {
      auto setting = prefs->setLocale(std::move(locale));
      co_await setting;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The choice holds for this run; only the save failed.
  if (failure && log) log("Settings: language: " + diagnostics::errorLogText(failure).toStdString());
}

}  // namespace appearance_detail

namespace apd = appearance_detail;

// Entry 0 is the system choice and the one without a code. The others need a code, because
// languageChoiceIndex and the picker convert it to text. The order is the picker's order.
const std::array<LanguageChoice, 20>& languageChoices() {
  static const std::array<LanguageChoice, 20> choices{{
      {nullptr, "System"},    {"en", "English"},
      {"ru", "Русский"},      {"be", "Беларуская"},
      {"uk", "Українська"},   {"kk", "Қазақша"},
      {"de", "Deutsch"},      {"fr", "Français"},
      {"es", "Español"},      {"pt", "Português (Brasil)"},
      {"it", "Italiano"},     {"tr", "Türkçe"},
      {"az", "Azərbaycanca"}, {"uz", "Oʻzbekcha"},
      {"tk", "Türkmençe"},    {"fa", "فارسی"},
      {"ar", "العربية"},      {"zh", "简体中文"},
      {"ja", "日本語"},       {"ko", "한국어"},
  }};
  return choices;
}

// Finds the entry for a saved code. Both sides go through the same canonical form, so case and
// alternative codes do not matter: "DE" gives 6, the entry for "de". No code, an empty one or an
// unknown one gives 0, the system entry.
int languageChoiceIndex(const std::optional<QString>& code) {
  if (!code || code->isEmpty()) return 0;
  const QString wanted = shell::canonicalLanguageCode(code->toLower());
  const auto& choices = languageChoices();
  // Starts after the system entry, whose code is null.
  for (std::size_t i = 1; i < choices.size(); ++i) {
    if (shell::canonicalLanguageCode(QString::fromLatin1(choices[i].code)) == wanted) return static_cast<int>(i);
  }
  return 0;
}

// Chooses by the widest text plus a fixed allowance of 26.8. The 30 is the three gaps of 10 px
// between four cards, the 132 the sample's width. For a text of 140 the need is 166.8: a width of
// 700 gives 167.5 per card and so a row, 400 leaves 268 beside the sample, and 290 leaves 158, so
// the sample goes above.
ModeCardsLayout modeCardsLayout(double width, double widestText) {
  const double need = widestText + 26.8;
  if ((width - 30) / 4 >= need) return ModeCardsLayout::row;
  return width - 132 >= need ? ModeCardsLayout::stackedSampleBeside : ModeCardsLayout::stackedSampleAbove;
}

// Tries four columns, then two, with gaps of 8 px, and settles for one. For a widest name of 80, a
// width of 620 leaves 82.2 per name in four columns, while 600 leaves 77.2 and so gives two. The
// answer is at least 1, which the panel relies on when it divides by it.
int accentGridColumns(double width, double widestName) {
  for (int n : {4, 2}) {
    if ((width - (n - 1) * 8) / n - 66.8 >= widestName) return n;
  }
  return 1;
}

QString accentDisplayName(const texts::AppLocalizations& t, common::AppAccent accent) {
  switch (accent) {
    case common::AppAccent::mint:
      return texts::cyberMint(t);
    case common::AppAccent::cyan:
      return texts::cyan(t);
    case common::AppAccent::magenta:
      return texts::hotMagenta(t);
    case common::AppAccent::amber:
      return texts::solarAmber(t);
    case common::AppAccent::lime:
      return texts::toxicLime(t);
    case common::AppAccent::violet:
      return texts::ultraViolet(t);
    case common::AppAccent::red:
      return texts::redAlert(t);
    case common::AppAccent::gold:
      break;
  }
  return texts::champagne(t);
}

QString themeModeName(const texts::AppLocalizations& t, common::AppThemeMode mode) {
  switch (mode) {
    case common::AppThemeMode::light:
      return texts::light(t);
    case common::AppThemeMode::dark:
      return texts::dark(t);
    case common::AppThemeMode::warm:
      return texts::warm(t);
    case common::AppThemeMode::system:
      break;
  }
  return texts::system(t);
}

// The default pair is also written out in the panel's reset handler and in its fallback for a
// missing model. The three have to agree, or the reset button would stay enabled after a reset.
bool isDefaultLook(common::AppAccent accent, common::AppThemeMode mode) {
  return accent == common::AppAccent::mint && mode == common::AppThemeMode::dark;
}

// Sets up just an empty column. Theme, texts and models are found through the parents, which may
// not be in place yet, so the content waits for the first show.
AppearancePanel::AppearancePanel(QWidget* parent, shell::LogSink log) : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("appearance-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
}

void AppearancePanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Connects once, on the first show with a provider scope above. A show without one leaves bound_
  // false, so the next show tries again.
  if (!bound_ && shell::scopeOf(this) != nullptr) {
    bound_ = true;
    if (auto* model = shell::findModel<shell::AppearanceModel>(this))
      connect(model, &shell::AppearanceModel::changed, this, [this] { scheduleRebuild(); });
    if (auto* prefs = shell::findModel<shell::UiPrefs>(this))
      connect(prefs, &shell::UiPrefs::changed, this, [this] { scheduleRebuild(); });
  }
  if (content_ == nullptr) rebuild();
}

// Only a new width matters, as the layout choices depend on it. A rebuild can change the panel's
// height, and answering that too could set off one rebuild after another.
void AppearancePanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (content_ != nullptr && width() != builtWidth_) scheduleRebuild();
}

// Colours are written into style sheets and labels while building, so a new palette needs new
// content. Before the first build there is nothing to replace.
void AppearancePanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && content_ != nullptr) scheduleRebuild();
}

// Joins several changes into one rebuild: a reset sets accent and mode one after the other, yet
// the content is replaced once. The delay also lets a click handler return before the button it
// came from is deleted. With the panel as context, the timer does nothing once the panel is gone.
void AppearancePanel::scheduleRebuild() {
  if (queued_) return;
  queued_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the rebuild, so that a change arriving during it can queue another.
    queued_ = false;
    rebuild();
  });
}

void AppearancePanel::rebuild() {
  using namespace apd;
  // Only ever run from a queued call or a show, never inside a tap on the
  // content it replaces.
  delete content_;
  // Recorded for resizeEvent, which compares against it to tell whether the layout choices are out
  // of date.
  builtWidth_ = width();
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  // The click handlers below keep this guarded pointer, so a click after the model is gone does
  // nothing. Without a model the panel shows the default look.
  const QPointer<shell::AppearanceModel> model = shell::findModel<shell::AppearanceModel>(this);
  const QPointer<shell::UiPrefs> prefs = shell::findModel<shell::UiPrefs>(this);
  const AppThemeMode mode = model ? model->mode() : AppThemeMode::dark;
  const AppAccent accent = model ? model->accent() : AppAccent::mint;

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("appearance-card"));
  // The rule names the one frame on purpose: QLabel is a QFrame too, and a rule for all frames
  // would draw a border around every text in the card.
  card->setStyleSheet(
      QStringLiteral("QFrame#appearance-card { background: %1; border: 1px solid %2; border-radius: 12px; }")
          .arg(apCss(theme.colors.surfaceRaised), apCss(theme.colors.line)));
  auto* column = new QVBoxLayout(card);
  // The 18 px margins and the 1 px border on both sides make up the 38 taken off below, so a panel
  // of 400 px has 362 px inside.
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(12);
  // The inner width the width rules measure against.
  const double inner = std::max(0, builtWidth_ - 38);

  column->addWidget(apLabel(texts::pickVisualMode(t), theme.colors.textTertiary, card));
  column->addWidget(new ThemePreviewCard(t, mode, card));

  column->addWidget(new SettingsSectionCaption(texts::modeAlt(t), card));
  QStringList modeNames;
  QStringList modeDescriptions;
  for (AppThemeMode m : kModes) {
    modeNames << themeModeName(t, m);
    modeDescriptions << modeDescription(t, m);
  }
  // The weight has to match the 600 the cards give their names, or the measured width would not be
  // that of the text shown.
  common::TextStyle nameStyle;
  nameStyle.weight = 600;
  modeLayout_ = modeCardsLayout(
      inner, std::max(widestWidth(this, modeNames, nameStyle), widestWidth(this, modeDescriptions, {})));
  auto* modes = new QWidget(card);
  QBoxLayout* modeBox = modeLayout_ == ModeCardsLayout::row ? static_cast<QBoxLayout*>(new QHBoxLayout(modes))
                                                            : static_cast<QBoxLayout*>(new QVBoxLayout(modes));
  modeBox->setContentsMargins(0, 0, 0, 0);
  // This gap is the 10 px that modeCardsLayout counts three times.
  modeBox->setSpacing(10);
  for (AppThemeMode m : kModes) {
    auto* one = new ThemeModeCard(t, m, m == mode, modeLayout_, modes);
    // Beside the texts, the sample's 78 px and the bottom margin of 10 make 88. The other two
    // layouts stack the texts below the sample and need more height.
    one->setMinimumHeight(modeLayout_ == ModeCardsLayout::stackedSampleBeside ? 88 : 140);
    connect(one, &QAbstractButton::clicked, this, [model, m] {
      if (model) model->setMode(m);
    });
    // Equal stretch shares a row out evenly, as modeCardsLayout assumes.
    modeBox->addWidget(one, 1);
  }
  column->addWidget(modes);

  column->addWidget(new SettingsSectionCaption(texts::accentColor(t), card));
  QStringList accentNames;
  for (AppAccent a : kAccents) accentNames << accentDisplayName(t, a);
  common::TextStyle chipStyle;
  chipStyle.fontSize = 12.5;
  chipStyle.weight = 600;
  accentColumns_ = accentGridColumns(inner, widestWidth(this, accentNames, chipStyle));
  auto* grid = new QWidget(card);
  auto* gridLayout = new QGridLayout(grid);
  gridLayout->setContentsMargins(0, 0, 0, 0);
  // The same 8 px that accentGridColumns takes off between columns.
  gridLayout->setSpacing(8);
  for (int i = 0; i < static_cast<int>(kAccents.size()); ++i) {
    const AppAccent a = kAccents[static_cast<std::size_t>(i)];
    auto* chip = new AccentChip(accentNames[i], a, a == accent, theme.brightness, grid);
    const std::string_view key = common::enumName(a);
    // The key is a string view, which need not end in a null character, so its length is passed
    // along.
    chip->setObjectName(QStringLiteral("accent-") +
                        QString::fromLatin1(key.data(), static_cast<qsizetype>(key.size())));
    connect(chip, &QAbstractButton::clicked, this, [model, a] {
      if (model) model->setAccent(a);
    });
    // Fills row by row: with four columns the last accent, number 7, lands in row 1, column 3;
    // with one column it lands in row 7.
    gridLayout->addWidget(chip, i / accentColumns_, i % accentColumns_);
  }
  for (int c = 0; c < accentColumns_; ++c) gridLayout->setColumnStretch(c, 1);
  column->addWidget(grid);

  column->addWidget(new SettingsSectionCaption(texts::language(t), card));
  auto* picker = new LanguagePickerBox(texts::draft(t), theme.colors.textTertiary, theme.colors.lineStrong, card);
  picker->setObjectName(QStringLiteral("language-picker"));
  picker->setMinimumHeight(40);
  const QStringList catalogue = texts::supportedUiLanguages();
  // Maps each picker row to its place in languageChoices. The two differ as soon as an entry is
  // skipped: without a catalogue for "be", "uk" is entry 4 but row 3.
  std::vector<int> shown;
  const auto& choices = languageChoices();
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const LanguageChoice& choice = choices[i];
    // The system entry has no code and is kept in any case, so the picker has at least one row.
    if (choice.code != nullptr && !catalogue.contains(QString::fromLatin1(choice.code))) continue;
    const QString label = choice.code == nullptr ? texts::systemAlt(t) : QString::fromUtf8(choice.nativeName);
    const bool draft = choice.code != nullptr && shell::isDraftLanguage(QString::fromLatin1(choice.code));
    // The row carries its code, and an empty one stands for the system's language. The activated
    // handler reads it back from here.
    picker->addItem(label, choice.code ? QString::fromLatin1(choice.code) : QString());
    if (draft) {
      picker->setItemData(picker->count() - 1, true, kDraftRole);
      // The badge is painted, not text, so a screen reader learns of the draft through this longer
      // name.
      picker->setItemData(picker->count() - 1, label + QStringLiteral(", ") + texts::draft(t), Qt::AccessibleTextRole);
    }
    shown.push_back(static_cast<int>(i));
  }
  const std::optional<QString> current = prefs && prefs->locale() ? std::optional<QString>(prefs->locale()->language)
                                                                  : std::nullopt;
  const int wantedChoice = languageChoiceIndex(current);
  const auto at = std::find(shown.begin(), shown.end(), wantedChoice);
  // A saved language that is not offered falls back to row 0, the system entry.
  picker->setCurrentIndex(at == shown.end() ? 0 : static_cast<int>(at - shown.begin()));
  const shell::LogSink log = log_;
  // The activated signal comes from the user's choice and not from setCurrentIndex, so filling the
  // picker on a rebuild does not save anything.
  connect(picker, &QComboBox::activated, this, [picker, prefs, log](int index) {
    const QString code = picker->itemData(index).toString();
    std::optional<shell::UiLocale> locale;
    if (!code.isEmpty()) locale = shell::UiLocale{code, QString()};
    auto choosing = chooseLanguage(prefs, std::move(locale), log);
    (void)choosing;
  });
  column->addWidget(picker);

  auto* defaults = new QFrame(card);
  defaults->setObjectName(QStringLiteral("appearance-defaults"));
  defaults->setStyleSheet(QStringLiteral("QFrame#appearance-defaults { border: 1px solid %1; border-radius: 8px; }")
                              .arg(apCss(theme.colors.line)));
  const bool onDefault = isDefaultLook(accent, mode);
  // The variable does not hide the namespace of the same name: before a :: the compiler looks only
  // for namespaces and types, so texts::defaults still resolves.
  auto* texts = new QVBoxLayout;
  texts->addWidget(apLabel(texts::defaults(t), theme.colors.textPrimary, defaults, 13, 600));
  auto* line = apLabel(onDefault ? texts::youreBundledCyber(t)
                                 : texts::restoreCyberMintDark(t, texts::brandGlowingAccentsDeep(t)),
                       theme.colors.textTertiary, defaults);
  line->setObjectName(QStringLiteral("appearance-defaults-text"));
  texts->addWidget(line);
  auto* reset = new QPushButton(QString::fromUtf8("\u21BB  ") + texts::resetAlt(t), defaults);
  reset->setObjectName(QStringLiteral("appearance-reset"));
  reset->setProperty("vexoKind", QStringLiteral("text"));
  // There is nothing to restore while the default look is active. The rebuild after a change
  // brings the button back.
  reset->setEnabled(!onDefault);
  connect(reset, &QPushButton::clicked, this, [model] {
    if (!model) return;
    model->setAccent(AppAccent::mint);
    model->setMode(AppThemeMode::dark);
  });
  // The button beside the texts when the widest line fits, else below.
  const double textNeed = std::max(common::measureTextWidth(this, line->text(), {}),
                                   common::measureTextWidth(this, texts::defaults(t), {}));
  // Takes off the frame's two margins of 14, the button and a gap of 12. With 362 px inside and a
  // button of 90 px, the texts may need up to 232 px before the button moves below them.
  const bool beside = inner - 28 - reset->sizeHint().width() - 12 >= textNeed;
  QBoxLayout* defaultsBox = beside ? static_cast<QBoxLayout*>(new QHBoxLayout(defaults))
                                   : static_cast<QBoxLayout*>(new QVBoxLayout(defaults));
  defaultsBox->setContentsMargins(14, 12, 14, 12);
  defaultsBox->addLayout(texts, 1);
  defaultsBox->addWidget(reset, 0, beside ? Qt::AlignVCenter : Qt::AlignLeft);
  column->addWidget(defaults);

  // Kept so that the next rebuild can delete the card, and with it the controls it holds and their
  // connections.
  content_ = card;
  layout()->addWidget(card);
  card->show();
}

AppearanceSettingsScreen::AppearanceSettingsScreen(QWidget* parent, shell::LogSink log)
    : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("appearance-settings-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
}

// Builds the page once. The panel pointer serves as the mark that this has happened, and the panel
// handles later changes by itself.
void AppearanceSettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (panel_ != nullptr) return;
  const auto& t = shell::localizedTexts(this);
  auto* scroll = new QScrollArea;
  // Makes the list follow the width of the visible area. That width reaches the panel as a resize,
  // on which its layout choices rest.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  auto* list = new QWidget;
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 24);
  panel_ = new AppearancePanel(list, log_);
  listColumn->addWidget(panel_);
  // Takes up spare height below the panel, so short content stays at the top.
  listColumn->addStretch(1);
  scroll->setWidget(list);
  auto* page = new SettingsSectionPage(SettingsSection::appearance, texts::appearance(t), texts::pickVisualMode(t),
                                       scroll, this);
  layout()->addWidget(page);
  page->show();
}

}  // namespace vexo::app::settings
