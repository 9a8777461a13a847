/*
 * Supplies the pieces of the routing page: the preset row, the header above the list, and the
 * helpers for ages, counters and small drawings. A row takes its look and callbacks at
 * construction and does not follow the models; a change means a new row. It keeps just its hover
 * fades and reports activation, opening, refresh, delete and its reveal through the callbacks. The
 * header is updated in place so that the search field survives typing, and flow() both measures
 * and places its controls, wrapping them into lines.
 */
#include "app/routing/routing_screen_parts.hpp"

#include <QCheckBox>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "app/common/enums.hpp"
#include "app/common/text_styles.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/route_action_colors.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/activity_logs_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/routing_presets_texts.hpp"

namespace vexo::app::routing {

namespace routing_screen_parts_detail {

// Keeps Qt from reading markup into names that come from a user or a provider.
QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// Keeps the alpha in the text form: black at alpha 128 becomes "#80000000". A plain name() would
// drop it.
QString css(const QColor& c) { return c.name(QColor::HexArgb); }

void colorLabel(QLabel* label, const QColor& color) {
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(color)));
}

// Sets the alpha outright, whatever the colour had before; the hover colour in paintEvent() is
// scaled instead.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(static_cast<float>(alpha));
  return c;
}

// The counters' one line: "12 block  3 direct  40 proxy · Updated 2d ago",
// each number in monospace in its action's colour.
QString countersHtml(const texts::AppLocalizations& l, const shell::AppColors& colors,
                     const shell::PresetListEntry& entry, const QString& age) {
  // Builds one number with its word, joined by a non-breaking space. The word is escaped because
  // the label shows rich text, and the last two values go in with one arg() call so that a percent
  // sign in the first cannot be taken for a place marker.
  const auto counter = [&](std::uint64_t count, const QString& word, common::RuleActionUi action) {
    const QColor main = shell::routeActionColors(colors, action).main;
    return QStringLiteral(
               "<span style=\"font-family:'JetBrains Mono'; font-size:11.5px; font-weight:600; color:%1\">%2</span>"
               "&nbsp;<span style=\"color:%3\">%4</span>")
        .arg(css(main))
        .arg(count)
        .arg(css(colors.textSecondary), word.toHtmlEscaped());
  };
  // The one ordinary space at the end is where a narrow row may break the line, so a break falls
  // between the counters and not between a number and its word.
  const QString gap = QStringLiteral("&nbsp;&nbsp;&nbsp; ");
  return counter(entry.blockRules, texts::block(l), common::RuleActionUi::block) + gap +
         counter(entry.directRules, texts::direct(l), common::RuleActionUi::direct) + gap +
         counter(entry.proxyRules, texts::proxy(l), common::RuleActionUi::proxy) + gap +
         QStringLiteral("<span style=\"color:%1\">·</span>").arg(css(colors.textTertiary)) + gap +
         QStringLiteral("<span style=\"color:%1\">%2</span>")
             .arg(css(colors.textSecondary), texts::updated(l, age).toHtmlEscaped());
}

// One line cut with an ellipsis at the width the layout gives it.
class ElidedTitle final : public QLabel {
 public:
  ElidedTitle(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setText(full_);
    setToolTip(full_.toHtmlEscaped());
  }
  // The width comes from the full text, not from the shortened one on display. Otherwise a title
  // once cut would ask for its cut width and not grow back when the row widens; it also keeps the
  // setText() in resizeEvent() from changing the wanted width.
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()}; }
  // Lets the layout squeeze the title down to almost nothing, so a long id does not force the row
  // wider than the page.
  QSize minimumSizeHint() const override { return {1, QLabel::minimumSizeHint().height()}; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    // Cuts from full_ each time, since cutting the displayed text again would pile up ellipses.
    // Extremely narrow labels are held at a width of 0.
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, std::max(0, contentsRect().width())));
  }

 private:
  QString full_;
};

// The 12 px lock of a read-only preset: a body and its shackle.
QPixmap lockPixmap(const QColor& color, qreal ratio) {
  // At a ratio of 2 the pixmap holds 24 by 24 real pixels, yet the drawing below keeps its 12 by
  // 12 coordinates because the ratio is set before the painter starts.
  QPixmap pixmap(QSize(12, 12) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 1.4));
  p.setBrush(Qt::NoBrush);
  // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the ellipse. It
  // ends at y = 4.5, where the two lines take over and run down to 6, just inside the body that
  // starts at 5.5.
  p.drawArc(QRectF(3.2, 1, 5.6, 7), 0, 180 * 16);
  p.drawLine(QPointF(3.2, 4.5), QPointF(3.2, 6));
  p.drawLine(QPointF(8.8, 4.5), QPointF(8.8, 6));
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawRoundedRect(QRectF(2, 5.5, 8, 6), 1.5, 1.5);
  return pixmap;
}

// The glyph is decoration, so the accessible name holds the text alone. The key becomes the object
// name by which the button can be found.
QPushButton* smallOutlined(const QString& glyph, const QString& text, const QString& key, QWidget* parent) {
  auto* button = new QPushButton(glyph + QStringLiteral("  ") + text, parent);
  button->setObjectName(key);
  button->setProperty("vexoKind", QStringLiteral("outlined"));
  button->setAccessibleName(text);
  button->setFixedHeight(32);
  return button;
}

}  // namespace routing_screen_parts_detail

namespace rspd = routing_screen_parts_detail;

// Picks the largest whole unit and rounds down: 90000 s gives 1 day, 86399 s gives 23 hours, 60 s
// gives 1 minute and 59 s gives "just now". An entry without a time gets the "never" text.
QString relativeAgeText(const texts::AppLocalizations& l, std::optional<std::uint64_t> lastUpdated,
                        std::chrono::system_clock::time_point now) {
  if (!lastUpdated) return texts::neverAlt(l);
  const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time past the signed range is far in the future: "just now".
  const std::int64_t then = *lastUpdated > static_cast<std::uint64_t>(INT64_MAX)
                                ? INT64_MAX
                                : static_cast<std::int64_t>(*lastUpdated);
  // A time ahead of the clock counts as age 0, so a clock that was set back does not produce a
  // negative age.
  const std::int64_t age = then > nowSeconds ? 0 : nowSeconds - then;
  if (age / 86400 > 0) return texts::daysAgoShort(l, age / 86400);
  if (age / 3600 > 0) return texts::hoursAgoShort(l, age / 3600);
  // Tested before the minutes so that the last line cannot show 0 minutes.
  if (age < 60) return texts::justNow(l);
  return texts::minutesAgoShort(l, age / 60);
}

ActivePresetCardInput activePresetCardInput(const shell::PresetListEntry& entry) {
  return {QString::fromStdString(entry.id), QString::fromStdString(entry.name), entry.blockRules, entry.directRules,
          entry.proxyRules};
}

// ---- the row ----

PresetRow::PresetRow(const shell::PresetListEntry& entry, Look look, PresetRowActions actions, QWidget* textsFrom,
                     QWidget* parent)
    : QWidget(parent), id_(entry.id), look_(std::move(look)), actions_(std::move(actions)) {
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& theme = shell::themeOf(textsFrom);
  // The object name tells a highlighted row from an ordinary one and is fixed for the row's life;
  // the end of the highlight shows up as a new row.
  setObjectName(look_.isHighlighted ? QStringLiteral("preset-row-highlighted") : QStringLiteral("preset-row"));
  setProperty("presetId", QString::fromStdString(entry.id));
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 14, 14, 10);
  row->setSpacing(0);

  // The dot activates the preset, whereas a click on the row itself opens it.
  mark_ = new SelectionDot(
      look_.isActive,
      [this] {
        if (actions_.onActivate) actions_.onActivate();
      },
      this);
  mark_->setObjectName(QStringLiteral("preset-row-active"));
  mark_->setAccessibleName(QString::fromStdString(entry.id));
  row->addWidget(mark_, 0, Qt::AlignTop);
  row->addSpacing(14);

  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(0);
  // The title is the id, the same text the search matches, not the entry's display name.
  auto* title = new rspd::ElidedTitle(QString::fromStdString(entry.id), this);
  title->setObjectName(QStringLiteral("preset-row-title"));
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  titleRow->addWidget(title);
  // Either origin, the catalogue or a subscription, marks the preset as read-only.
  if (entry.catalogId || entry.subscriptionId) {
    titleRow->addSpacing(4);
    lock_ = new QLabel(this);
    lock_->setObjectName(QStringLiteral("preset-row-lock"));
    // Drawn for the pixel ratio at construction, so it stays sharp on a scaled display.
    lock_->setPixmap(rspd::lockPixmap(theme.colors.textSecondary, devicePixelRatioF()));
    lock_->setToolTip(texts::readOnly(l).toHtmlEscaped());
    lock_->setAccessibleName(texts::readOnly(l));
    titleRow->addWidget(lock_);
  }
  titleRow->addStretch(1);
  column->addLayout(titleRow);
  if (look_.subscriptionName && !look_.subscriptionName->isEmpty()) {
    column->addSpacing(2);
    subscription_ = rspd::plainLabel(texts::fromSubscription(l, *look_.subscriptionName), this);
    subscription_->setObjectName(QStringLiteral("preset-row-subscription"));
    subscription_->setWordWrap(true);
    // At most two lines.
    subscription_->setMaximumHeight(subscription_->fontMetrics().lineSpacing() * 2 + 2);
    rspd::colorLabel(subscription_, theme.colors.textSecondary);
    column->addWidget(subscription_);
  }
  column->addSpacing(4);
  counters_ = new QLabel(this);
  counters_->setObjectName(QStringLiteral("preset-row-counters"));
  // Rich text is needed for the colours; countersHtml() escapes the words it puts in.
  counters_->setTextFormat(Qt::RichText);
  counters_->setWordWrap(true);
  counters_->setText(rspd::countersHtml(l, theme.colors, entry, look_.ageText));
  column->addWidget(counters_);
  row->addLayout(column, 1);

  // The actions keep their place while hidden: only their opacity changes.
  actionsBox_ = new QWidget(this);
  auto* actionRow = new QHBoxLayout(actionsBox_);
  actionRow->setContentsMargins(8, 0, 0, 0);
  actionRow->setSpacing(2);
  // Buttons are appended in the order of the calls, so refresh stands left of delete. They are
  // children of actionsBox_, so the one opacity effect fades them together.
  const auto iconButton = [&](const QString& glyph, const QString& tip, const QString& key) {
    auto* b = new QToolButton(actionsBox_);
    b->setObjectName(key);
    b->setProperty("vexoKind", QStringLiteral("icon"));
    b->setText(glyph);
    b->setToolTip(tip.toHtmlEscaped());
    b->setAccessibleName(tip);
    b->setFixedSize(28, 28);
    actionRow->addWidget(b);
    return b;
  };
  // The button exists only when the screen supplied a hook, which it does for presets with a
  // source address.
  if (actions_.onRefresh) {
    refresh_ = iconButton(QStringLiteral("↻"), texts::refreshFromSource(l), QStringLiteral("preset-row-refresh"));
    connect(refresh_, &QToolButton::clicked, this, [this] {
      if (actions_.onRefresh) actions_.onRefresh();
    });
  }
  delete_ = iconButton(QStringLiteral("✕"), texts::delete_(l), QStringLiteral("preset-row-delete"));
  connect(delete_, &QToolButton::clicked, this, [this] {
    if (actions_.onDelete) actions_.onDelete();
  });
  // Starts invisible; setHovered() fades it in. actionsBox_ takes ownership of the effect, and the
  // fade below writes to it.
  actionsOpacity_ = new QGraphicsOpacityEffect(actionsBox_);
  actionsOpacity_->setOpacity(0);
  actionsBox_->setGraphicsEffect(actionsOpacity_);
  row->addWidget(actionsBox_, 0, Qt::AlignVCenter);
  row->addSpacing(6);
  auto* chevron = rspd::plainLabel(QStringLiteral("›"), this);
  QFont chevronFont = chevron->font();
  chevronFont.setPixelSize(18);
  chevron->setFont(chevronFont);
  rspd::colorLabel(chevron, theme.colors.textTertiary);
  row->addWidget(chevron, 0, Qt::AlignVCenter);

  actionsFade_ = new QVariantAnimation(this);
  actionsFade_->setDuration(120);
  connect(actionsFade_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { actionsOpacity_->setOpacity(v.toDouble()); });
  // Feeds hoverMix_, which runs from 0 to 1 and back, and asks for a repaint at each step;
  // paintEvent() turns the value into the strength of the tint.
  hoverFade_ = new QVariantAnimation(this);
  hoverFade_->setDuration(200);
  connect(hoverFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hoverMix_ = v.toDouble();
    update();
  });
  // A highlight not yet revealed (the screen leaves the hook out otherwise)
  // is revealed once, a frame after the row was made, shown or not.
  if (look_.isHighlighted && actions_.onRevealed) {
    // A rebuild can replace this row before the next frame comes, so the callback holds a guarded
    // pointer and does nothing for a row that is gone.
    QPointer<PresetRow> self(this);
    shell::afterNextFrame([self] {
      if (self) self->reveal();
    });
  }
}

double PresetRow::actionsOpacity() const { return actionsOpacity_->opacity(); }

// Each fade starts from its present value, so a pointer leaving when the tint is at 0.4 takes it
// from 0.4 down to 0 with no jump to full strength first. An unchanged state returns early so that
// it does not restart the fades.
void PresetRow::setHovered(bool on) {
  if (hovered_ == on) return;
  hovered_ = on;
  for (QVariantAnimation* a : {actionsFade_, hoverFade_}) {
    a->stop();
    a->setStartValue(a == actionsFade_ ? actionsOpacity_->opacity() : hoverMix_);
    a->setEndValue(on ? 1.0 : 0.0);
    a->start();
  }
}

void PresetRow::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  setHovered(true);
}

void PresetRow::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  setHovered(false);
}

// Opens on the release, not the press, and needs the pointer still inside, so pressing and
// dragging off the row cancels the click. Buttons on the row accept their own mouse events and do
// not end up here.
void PresetRow::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && actions_.onOpen)
    actions_.onOpen();
}

void PresetRow::paintEvent(QPaintEvent*) {
  const auto& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // An ordinary row stays see-through and shows the page's ground; a highlighted one gets an
  // opaque mix.
  QColor fill = Qt::transparent;
  if (look_.isHighlighted) {
    // The accent tint laid over the card colour.
    const QColor tint = colors.accentPalette.accentSoft;
    // A weighted mean per channel: with a tint alpha of 0.25, a card value of 0.8 and a tint value
    // of 0.4 give 0.8 × 0.75 + 0.4 × 0.25 = 0.7.
    const double a = tint.alphaF();
    const QColor card = colors.surface;
    fill = QColor::fromRgbF(static_cast<float>(card.redF() * (1 - a) + tint.redF() * a),
                            static_cast<float>(card.greenF() * (1 - a) + tint.greenF() * a),
                            static_cast<float>(card.blueF() * (1 - a) + tint.blueF() * a));
  }
  // Two layers: the base fill is drawn here without a border, then the hover tint takes its place
  // as the fill and is laid over it by the last draw. Without this first pass a hovered row would
  // lose its highlight.
  if (hoverMix_ > 0) {
    QColor hover = colors.overlaySubtle;
    // Scales the theme's own alpha by the progress of the fade, so the tint at full hover is as
    // strong as the theme defines it.
    hover.setAlphaF(static_cast<float>(hover.alphaF() * hoverMix_));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    fill = hover;
  }
  const QColor border = look_.isActive ? rspd::withAlpha(colors.accentPalette.accent, 0.4) : colors.line;
  p.setPen(QPen(border, 1));
  p.setBrush(fill);
  // The half-pixel inset puts the 1 px border on pixel centres and keeps it inside the widget,
  // where it would otherwise be blurred and clipped at the edges.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// Called once per highlight, a frame after construction, because positions are not settled until
// the layout has run.
void PresetRow::reveal() {
  if (!look_.isHighlighted) return;
  // Into the middle of the nearest scrolling ancestor, eased out over 300 ms;
  // a row whose page is covered meanwhile does not scroll, yet its highlight
  // still ends on time.
  for (QWidget* up = isVisible() ? parentWidget() : nullptr; up != nullptr; up = up->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(up);
    // Skips plain ancestors, and scroll areas that have no content to measure against.
    if (area == nullptr || area->widget() == nullptr) continue;
    QScrollBar* bar = area->verticalScrollBar();
    // The position is taken within the scrolled content, so it does not depend on how far the area
    // is scrolled now.
    const int middle = mapTo(area->widget(), QPoint(0, height() / 2)).y();
    // With a row middle at 900 and a viewport 600 high, the target is 600. A middle at 100 gives
    // -200, which the clamp turns into the bar's minimum, so rows near either end come as close to
    // the centre as they can.
    const int target = std::clamp(middle - area->viewport()->height() / 2, bar->minimum(), bar->maximum());
    // Belongs to the scroll bar, not to the row, so the slide goes on if a rebuild replaces this
    // row meanwhile. It deletes itself when it stops.
    auto* slide = new QPropertyAnimation(bar, "value", bar);
    slide->setDuration(300);
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    slide->setEasingCurve(curve);
    slide->setStartValue(bar->value());
    slide->setEndValue(target);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
    // Stops at the nearest area; outer ones are left where they are.
    break;
  }
  // Reported even when nothing scrolled: the screen starts its highlight timer on this call, and
  // without it the highlight would have no end.
  if (actions_.onRevealed) actions_.onRevealed();
}

// ---- the presets header ----

PresetsHeader::PresetsHeader(PresetsHeaderActions actions, QWidget* textsFrom, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
  // The controls get no layout of their own; flow() positions them by hand whenever the header is
  // resized.
  const auto& l = shell::localizedTexts(textsFrom);
  const auto& theme = shell::themeOf(textsFrom);
  setObjectName(QStringLiteral("presets-header"));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  caption_ = new QWidget(this);
  auto* captionRow = new QHBoxLayout(caption_);
  captionRow->setContentsMargins(0, 0, 0, 0);
  captionRow->setSpacing(6);
  auto* caption = rspd::plainLabel(texts::allPresets(l), caption_);
  caption->setFont(common::monoCaptionStyle().font(caption->font()));
  rspd::colorLabel(caption, theme.colors.textSecondary);
  captionRow->addWidget(caption);
  count_ = rspd::plainLabel(QStringLiteral("0"), caption_);
  count_->setObjectName(QStringLiteral("presets-count"));
  QFont medium = count_->font();
  medium.setWeight(QFont::Medium);
  count_->setFont(medium);
  captionRow->addWidget(count_);
  search_ = new PresetSearchField(textsFrom, this);
  search_->setFixedWidth(220);
  // textChanged also fires for text set by code, which is why update() silences the field while it
  // writes.
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (actions_.onQueryChanged) actions_.onQueryChanged(text);
  });
  addUrl_ = rspd::smallOutlined(QStringLiteral("+"), texts::addFromURL(l), QStringLiteral("presets-add-url"), this);
  happ_ = rspd::smallOutlined(QStringLiteral("↓"), texts::importHapp(l), QStringLiteral("presets-import-happ"), this);
  packs_ = rspd::smallOutlined(QStringLiteral("❐"), texts::starterPacks(l), QStringLiteral("routing-open-catalog"),
                               this);
  clash_ = rspd::smallOutlined(QStringLiteral("⇄"), texts::fromClashYaml(l), QStringLiteral("presets-from-clash"),
                               this);
  // The table holds addresses of the members of actions_, which stay valid as long as the header.
  // Each function is looked at on the click, so an empty one makes its button do nothing.
  const std::pair<QPushButton*, std::function<void()>*> wiring[] = {{addUrl_, &actions_.onAddFromUrl},
                                                                    {happ_, &actions_.onImportHapp},
                                                                    {packs_, &actions_.onStarterPacks},
                                                                    {clash_, &actions_.onFromClashYaml}};
  for (const auto& [button, action] : wiring) {
    connect(button, &QPushButton::clicked, this, [action] {
      if (*action) (*action)();
    });
  }
}

// Brings the count and the search text in line with the screen.
void PresetsHeader::update(int total, const QString& query) {
  count_->setText(QString::number(total));
  // While the user types, the field already holds the query. Writing it again would move the
  // cursor to the end, so only a query changed from outside, such as one cleared after an install,
  // is written.
  if (search_->text() != query) {
    const QSignalBlocker quiet(search_);
    search_->setText(query);
    search_->setCursorPosition(static_cast<int>(query.size()));
  }
  // A count with more digits is wider and can push a control onto the next line, so the layout has
  // to ask for the height again.
  updateGeometry();
}

// Lays the controls out from left to right, wraps them at the given width and returns the height
// used. Measuring and placing share this one loop, so the height reported to the parent layout
// matches what resizeEvent() later does. With apply unset no widget is touched.
int PresetsHeader::flow(int width, bool apply) const {
  const QWidget* items[] = {caption_, search_, addUrl_, happ_, packs_, clash_};
  int x = 0, y = 0, lineHeight = 0;
  for (const QWidget* item : items) {
    // The hint held within the widget's limits, so the search field counts with its fixed 220 px
    // and the buttons with their fixed height of 32.
    const QSize size = item->sizeHint().expandedTo(item->minimumSize()).boundedTo(item->maximumSize());
    // At a width of 320, a caption 100 wide leaves x at 110; the search field would end at 330 and
    // so moves to the next line. The x > 0 test keeps an item wider than the whole header from
    // wrapping forever onto empty lines before it.
    if (x > 0 && x + size.width() > width) {
      x = 0;
      y += lineHeight + 8;
      lineHeight = 0;
    }
    lineHeight = std::max(lineHeight, size.height());
    if (apply) const_cast<QWidget*>(item)->setGeometry(x, y, size.width(), size.height());
    x += size.width() + 10;
  }
  if (apply) {
    // Centre each item in its line's height.
    int lineTop = -1;
    std::vector<QWidget*> line;
    // Centres one finished line: beside buttons 32 high, a caption 16 high moves down by 8.
    const auto settle = [&] {
      int h = 0;
      for (QWidget* w : line) h = std::max(h, w->height());
      for (QWidget* w : line) w->move(w->x(), lineTop + (h - w->height()) / 2);
    };
    for (const QWidget* item : items) {
      auto* w = const_cast<QWidget*>(item);
      // Items on one line still share the y given by the first loop, because settle() moves a line
      // only after all its items are collected. The start value -1 matches no real y, so the first
      // item opens a line.
      if (w->y() != lineTop) {
        if (!line.empty()) settle();
        line.clear();
        lineTop = w->y();
      }
      line.push_back(w);
    }
    // The last line has no follower to trigger its centring.
    if (!line.empty()) settle();
  }
  return y + lineHeight;
}

int PresetsHeader::heightForWidth(int width) const { return flow(width, false); }

QSize PresetsHeader::sizeHint() const {
  // Assumes at least 320 px, so a header not yet sized does not ask for the height of a very
  // narrow one.
  const int w = std::max(width(), 320);
  return {w, flow(w, false)};
}

// 220 is the search field's fixed width, so that field still fits on a line of its own.
QSize PresetsHeader::minimumSizeHint() const { return {220, flow(220, false)}; }

void PresetsHeader::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The only place where the controls are actually moved.
  flow(width(), true);
}

}  // namespace vexo::app::routing
