/*
 * Draws a rounded card whose body switches between a compact view, with just the domains, and the
 * full list of route groups. On a change of view the section notes the current height, rebuilds
 * the body around a new CorporateRoutesTable and animates to the new height in steps scheduled on
 * its clock. The table puts label and values on one line or stacks them, by its width. The chosen
 * view is kept per profile id in a map shared by the process, so a section built later starts in
 * the same view.
 */
#include "app/corporate/corporate_routes_section.hpp"

#include <QEasingCurve>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate {

namespace corporate_routes_detail {

// Limit of the label column at text scale 1; routesLabelColumnWidth multiplies it by the scale.
constexpr int kLabelCap = 132;
constexpr int kCopyButton = 28;
constexpr int kGap = 6;
// With less room than this for the values, a row is stacked.
constexpr int kMinValuesWidth = 170;
constexpr int kHeaderGap = 8;
constexpr std::chrono::milliseconds kBodyFrame{16};

// Lives as long as the process and is not stored anywhere, so after a restart profiles are back to
// the compact default.
QHash<QString, bool>& compactByProfile() {
  static QHash<QString, bool> map;
  return map;
}

// Plain text, so that characters such as "<" are shown and not read as markup. An invalid color,
// the default, sets no style sheet and leaves the text color to the theme.
QLabel* routesPlain(const QString& text, const QFont& font, const QString& name, QColor color = {}) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setFont(font);
  if (color.isValid()) label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
  return label;
}

QLabel* routesPlain(const QString& text, const shell::TextStyle& style, const QString& name, QColor color = {}) {
  return routesPlain(text, style.font(), name, color);
}

// The measuring style of the label column, as the labels are set.
common::TextStyle routesLabelMeasure(const shell::TextStyle& style) {
  common::TextStyle measured;
  measured.fontSize = style.size;
  measured.weight = style.weight;
  measured.letterSpacing = style.letterSpacing;
  return measured;
}

}  // namespace corporate_routes_detail

// The cap limits whole titles, but the widest piece is a lower bound that can exceed it. At scale
// 1, a piece of 60 and a whole title of 180 give 132; a piece of 150 gives 150. Rounded up, so the
// column is never a fraction too narrow.
int routesLabelColumnWidth(double widestPiece, double widestWhole, double textScale) {
  const double capped = std::min(widestWhole, corporate_routes_detail::kLabelCap * textScale);
  return static_cast<int>(std::ceil(std::max(widestPiece, capped)));
}

// An exact fit counts as fitting: a title of 120 and a button of 90 need 120 + 8 + 90 = 218, so
// they share the line at 218 and not at 217.
bool routesAddBesideTitle(int width, int titleWidth, int addWidth) {
  return titleWidth + corporate_routes_detail::kHeaderGap + addWidth <= width;
}

// The terms mirror the one-line layout in rebuild(), including the 2 extra pixels of the label;
// change both together. A label column of 100 needs 102 + 6 + 28 + 170 = 306 pixels.
bool routesRowOnOneLine(double tableWidth, int labelColumnWidth) {
  using namespace corporate_routes_detail;
  return tableWidth - (labelColumnWidth + 2) - kGap - kCopyButton >= kMinValuesWidth;
}

// The compact result may be empty, when no "domains" group has entries; rebuildBody then adds no
// table.
std::vector<CorpRouteGroup> corporateRoutesShown(const std::vector<CorpRouteGroup>& groups, bool compact) {
  if (!compact) return groups;
  std::vector<CorpRouteGroup> shown;
  for (const CorpRouteGroup& group : groups)
    if (group.key == QLatin1String("domains") && !group.entries.empty()) shown.push_back(group);
  return shown;
}

bool corporateRoutesCompact(const QString& profileId) {
  // A profile that was never toggled reads as compact.
  return corporate_routes_detail::compactByProfile().value(profileId, true);
}

void rememberCorporateRoutesCompact(const QString& profileId, bool compact) {
  corporate_routes_detail::compactByProfile().insert(profileId, compact);
}

// Measures the label column once from the titles; later rebuilds reuse that width. The layout and
// oneLine_ must be set before rebuild(), which uses both. The width read here is just the initial
// one, and resizeEvent corrects the choice once a layout has assigned the real width.
CorporateRoutesTable::CorporateRoutesTable(std::vector<CorpRouteGroup> groups, QWidget* parent)
    : QWidget(parent), groups_(std::move(groups)) {
  setObjectName(QStringLiteral("corporate-routes-table"));
  using namespace corporate_routes_detail;
  const shell::AppTheme& theme = shell::themeOf(this);
  const common::TextStyle measure = routesLabelMeasure(theme.text.labelMedium);
  QStringList labels;
  double widestWhole = 0;
  for (const CorpRouteGroup& group : groups_) {
    labels << group.title;
    widestWhole = std::max(widestWhole, common::measureTextWidth(this, group.title, measure));
  }
  labelWidth_ = routesLabelColumnWidth(common::widestLabelWidth(this, labels, measure), widestWhole,
                                       common::textScaleOf(this));
  new QVBoxLayout(this);
  layout()->setContentsMargins(0, 0, 0, 0);
  layout()->setSpacing(0);
  oneLine_ = routesRowOnOneLine(width(), labelWidth_);
  rebuild();
}

void CorporateRoutesTable::toggleExpanded(const QString& key) {
  // remove() reports whether the key was present, so one call both tests and collapses; when
  // nothing was removed, the row is expanded.
  if (!expanded_.remove(key)) expanded_.insert(key);
  rebuild();
}

void CorporateRoutesTable::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const bool oneLine = routesRowOnOneLine(event->size().width(), labelWidth_);
  // Rows are rebuilt only when the form flips. Within one form their layouts stretch by
  // themselves, and rebuilding on every resize would recreate all the widgets.
  if (oneLine != oneLine_) {
    oneLine_ = oneLine;
    rebuild();
  }
}

void CorporateRoutesTable::rebuild() {
  using namespace corporate_routes_detail;
  const shell::AppTheme& theme = shell::themeOf(this);
  while (QLayoutItem* item = layout()->takeAt(0)) {
    // Out of the tree at once (the new rows reuse the names).
    if (QWidget* old = item->widget()) {
      old->setParent(nullptr);
      // The press that led here may come from inside one of these rows, through the callback given
      // to CorpRouteList, so the widget has to outlive this call.
      old->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting that does not delete the widget it held.
    delete item;
  }
  auto* column = static_cast<QVBoxLayout*>(layout());
  for (std::size_t i = 0; i < groups_.size(); ++i) {
    const CorpRouteGroup& row = groups_[i];
    auto* rowWidget = new QWidget(this);
    rowWidget->setObjectName(QStringLiteral("routes-row-") + row.key);
    // The line separates rows, so the first has none. The selector names the row itself, which
    // keeps the border off its children.
    if (i > 0)
      rowWidget->setStyleSheet(QStringLiteral("#routes-row-%1 { border-top: 1px solid %2; }")
                                   .arg(row.key, theme.colors.line.name(QColor::HexArgb)));
    // Makes the plain widget paint what the style sheet says, here the top border.
    rowWidget->setAttribute(Qt::WA_StyledBackground);
    auto* label = routesPlain(row.title, theme.text.labelMedium, QStringLiteral("routes-label-") + row.key,
                              theme.colors.textSecondary);
    // The entries: the first ones of a long list until expanded.
    QPointer<CorporateRoutesTable> self(this);
    auto* values = new CorpRouteList(
        row.entries, expanded_.contains(row.key),
        [self, key = row.key] {
          if (self) self->toggleExpanded(key);
        },
        rowWidget);
    values->setObjectName(QStringLiteral("routes-values-") + row.key);
    QToolButton* copy = nullptr;
    // An empty group has nothing to copy and gets no button.
    if (!row.entries.empty()) {
      copy = new CopyListButton(row.entries, rowWidget);
      copy->setObjectName(QStringLiteral("routes-copy-") + row.key);
    }
    if (oneLine_) {
      auto* line = new QHBoxLayout(rowWidget);
      line->setContentsMargins(0, 6, 0, 6);
      line->setSpacing(0);
      label->setFixedWidth(labelWidth_ + 2);
      line->addWidget(label, 0, Qt::AlignTop);
      // Without a button its width is left free, so the values of all rows start at the same
      // place.
      if (copy != nullptr) line->addWidget(copy, 0, Qt::AlignTop);
      else line->addSpacing(kCopyButton);
      line->addSpacing(kGap);
      line->addWidget(values, 1);
    } else {
      auto* stack = new QVBoxLayout(rowWidget);
      stack->setContentsMargins(0, 6, 0, 6);
      stack->setSpacing(2);
      auto* head = new QHBoxLayout;
      head->setSpacing(0);
      head->addWidget(label, 1);
      if (copy != nullptr) head->addWidget(copy);
      stack->addLayout(head);
      stack->addWidget(values);
    }
    column->addWidget(rowWidget);
  }
  setProperty("oneLine", oneLine_);
}

// compact_ is read from inputs_ after the argument was moved into it, so inputs_ has to be
// declared before compact_. The header comes before the body because buildHeader() creates the
// body_ that rebuildBody() fills.
CorporateRoutesSection::CorporateRoutesSection(Inputs inputs, QWidget* parent)
    : QWidget(parent), inputs_(std::move(inputs)), compact_(corporateRoutesCompact(inputs_.profileId)) {
  setObjectName(QStringLiteral("corporate-routes-section"));
  setAttribute(Qt::WA_TranslucentBackground);
  if (!inputs_.clock) inputs_.clock = common::systemClock();
  buildHeader();
  rebuildBody();
}

CorporateRoutesSection::~CorporateRoutesSection() {
  // Takes back the frame still waiting on the clock, which may outlive this section.
  if (animationTimer_) inputs_.clock->cancel(*animationTimer_);
}

// The order matters: the old height is read before rebuildBody() replaces the content, and the
// animation starts after it, because its target is measured from the new content.
void CorporateRoutesSection::toggleCompact() {
  // From where the body stands: mid-way through a change, or its content.
  const int from = animationStart_ ? body_->height() : bodyTargetHeight();
  compact_ = !compact_;
  rememberCorporateRoutesCompact(inputs_.profileId, compact_);
  toggle_->setArrowType(compact_ ? Qt::DownArrow : Qt::UpArrow);
  // A click has already flipped the checkable button; setting it again keeps it right when this
  // method is called directly. setChecked() does not emit clicked, so this does not call itself.
  toggle_->setChecked(!compact_);
  rebuildBody();
  startBodyAnimation(from);
}

void CorporateRoutesSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // paintEvent draws the card with theme colors itself, so a change of looks needs a repaint.
  if (event->type() == QEvent::StyleChange || event->type() == QEvent::PaletteChange) update();
}

bool CorporateRoutesSection::eventFilter(QObject* watched, QEvent* event) {
  // The title's box got its width: the add button goes beside or under.
  if (watched == titleBox_ && event->type() == QEvent::Resize)
    placeAdd(static_cast<QResizeEvent*>(event)->size().width());
  return QWidget::eventFilter(watched, event);
}

void CorporateRoutesSection::paintEvent(QPaintEvent*) {
  const shell::AppTheme& theme = shell::themeOf(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(theme.colors.line, 1));
  p.setBrush(theme.colors.surfaceRaised);
  // Inset by half a pixel, so the 1 pixel pen covers whole pixels and is not cut off at the edge.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

void CorporateRoutesSection::buildHeader() {
  using namespace corporate_routes_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(14, 12, 14, 12);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  auto* icon = routesPlain(QStringLiteral("⇄"), theme.text.titleSmall, QStringLiteral("routes-icon"),
                           theme.colors.accentPalette.accent);
  icon->setWordWrap(false);
  header->addWidget(icon, 0, Qt::AlignTop);
  // The title and the add button share a line while they fit (placeAdd).
  titleBox_ = new QWidget(this);
  titleBox_->setObjectName(QStringLiteral("routes-title-box"));
  titleBox_->installEventFilter(this);
  // Its width decides beside or under (placeAdd); beside must not hold the
  // section wider than its place.
  titleBox_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  titleGrid_ = new QGridLayout(titleBox_);
  titleGrid_->setContentsMargins(0, 0, 0, 0);
  shell::TextStyle titleStyle = theme.text.titleSmall;
  titleStyle.weight = 600;
  title_ = routesPlain(texts::whatGoesCorporate(l), titleStyle, QStringLiteral("routes-title"));
  add_ = new QPushButton(texts::addSubnetDomain(l));
  add_->setObjectName(QStringLiteral("routes-add"));
  add_->setProperty("vexoKind", QStringLiteral("text"));
  // Without an onAdd callback the button stays visible but disabled, and nothing is connected.
  add_->setEnabled(static_cast<bool>(inputs_.onAdd));
  if (inputs_.onAdd) connect(add_, &QPushButton::clicked, this, [run = inputs_.onAdd] { run(); });
  header->addWidget(titleBox_, 1);
  toggle_ = new QToolButton(this);
  toggle_->setObjectName(QStringLiteral("routes-expand"));
  toggle_->setAutoRaise(true);
  toggle_->setArrowType(compact_ ? Qt::DownArrow : Qt::UpArrow);
  toggle_->setCheckable(true);
  toggle_->setChecked(!compact_);
  connect(toggle_, &QToolButton::clicked, this, [this] { toggleCompact(); });
  header->addWidget(toggle_, 0, Qt::AlignTop);
  column->addLayout(header);
  // The real width is not known yet, so the largest one picks the side-by-side form; the first
  // resize of titleBox_ corrects it. This call also puts the title and the button, created without
  // a parent, into the grid.
  placeAdd(std::numeric_limits<int>::max());

  body_ = new QWidget(this);
  body_->setObjectName(QStringLiteral("routes-body"));
  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(0);
  column->addWidget(body_);
}

// Measures the title from its font and not from the label's size hint, which changes with word
// wrap.
void CorporateRoutesSection::placeAdd(int width) {
  const int titleWidth = QFontMetrics(title_->font()).horizontalAdvance(title_->text());
  const bool beside = routesAddBesideTitle(width, titleWidth, add_->sizeHint().width());
  // Nothing is moved unless the answer flips, so resizes caused by the new arrangement do not set
  // off endless ones. addPlaced_ lets the first call through whatever addBeside_ holds.
  if (addPlaced_ && beside == addBeside_) return;
  addPlaced_ = true;
  addBeside_ = beside;
  titleGrid_->removeWidget(title_);
  titleGrid_->removeWidget(add_);
  // Beside, the title keeps its one line and the room left goes after
  // the button; under it, the title wraps within the row.
  title_->setWordWrap(!beside);
  if (beside) {
    titleGrid_->setHorizontalSpacing(corporate_routes_detail::kHeaderGap);
    titleGrid_->setVerticalSpacing(0);
    titleGrid_->addWidget(title_, 0, 0, Qt::AlignVCenter);
    titleGrid_->addWidget(add_, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
    titleGrid_->setColumnStretch(0, 0);
    // Column 2 holds no widget and just takes up the spare width. The other branch gives the
    // stretch back to column 0, as stretch factors stay on the grid when widgets are removed.
    titleGrid_->setColumnStretch(2, 1);
  } else {
    titleGrid_->setVerticalSpacing(2);
    titleGrid_->addWidget(title_, 0, 0);
    titleGrid_->addWidget(add_, 1, 0, Qt::AlignLeft);
    titleGrid_->setColumnStretch(0, 1);
    titleGrid_->setColumnStretch(2, 0);
  }
}

void CorporateRoutesSection::rebuildBody() {
  using namespace corporate_routes_detail;
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const shell::AppTheme& theme = shell::themeOf(this);
  auto* column = static_cast<QVBoxLayout*>(body_->layout());
  while (QLayoutItem* item = column->takeAt(0)) {
    if (QWidget* old = item->widget()) {
      // Out of the tree at once (its names are reused), deleted once the
      // press that changed the view has returned.
      old->setParent(nullptr);
      old->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      // The IPv6 note is a nested layout whose labels are children of body_, so deleting the
      // layout alone would leave them on screen.
      while (QLayoutItem* innerItem = inner->takeAt(0)) {
        if (QWidget* old = innerItem->widget()) {
          old->setParent(nullptr);
          old->deleteLater();
        }
        delete innerItem;
      }
    }
    // For the note, this item is the inner layout itself.
    delete item;
  }

  const std::vector<CorpRouteGroup> shown = corporateRoutesShown(inputs_.groups, compact_);
  // The spacing goes with the table, so a compact view without domains leaves the body empty.
  if (!shown.empty()) {
    column->addSpacing(8);
    column->addWidget(new CorporateRoutesTable(shown, body_));
  }
  // The note belongs to the full view; the compact one leaves it out even when addresses were
  // ignored.
  if (!compact_ && inputs_.ipv6Ignored) {
    column->addSpacing(10);
    auto* note = new QHBoxLayout;
    note->setSpacing(6);
    auto* info = routesPlain(QStringLiteral("ⓘ"), theme.text.bodySmall, QStringLiteral("routes-ipv6-icon"),
                             theme.colors.textTertiary);
    info->setWordWrap(false);
    note->addWidget(info, 0, Qt::AlignTop);
    note->addWidget(routesPlain(texts::serverAlsoSent(l), theme.text.bodySmall, QStringLiteral("routes-ipv6-note"),
                                theme.colors.textTertiary),
                    1);
    column->addLayout(note);
  }
  // Children added to a shown widget stay hidden until shown.
  if (body_->isVisible())
    for (QWidget* child : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->show();
}

// Asks the layout and not the widget, so the fixed height set during an animation does not distort
// the result. Wrapped text makes the height depend on the width; before the body has a width, the
// size hint has to do.
int CorporateRoutesSection::bodyTargetHeight() const {
  const QLayout* column = body_->layout();
  const int width = body_->width();
  return column->hasHeightForWidth() && width > 0 ? column->heightForWidth(width) : column->sizeHint().height();
}

// During an animation the maximum height is the value set by the latest step, valid even before
// the layout has applied it.
int CorporateRoutesSection::bodyHeight() const { return animationStart_ ? body_->maximumHeight() : bodyTargetHeight(); }

void CorporateRoutesSection::startBodyAnimation(int fromHeight) {
  if (animationTimer_) inputs_.clock->cancel(*animationTimer_);
  animationTimer_.reset();
  // Each start gets a new number, so a step left over from an earlier run sees the difference and
  // stops.
  const std::uint64_t run = ++animationRun_;
  // Jumps straight to the end, and lifts the height limits that an interrupted animation may have
  // left behind.
  if (inputs_.reducedMotion || !isVisible()) {
    animationStart_.reset();
    body_->setMinimumHeight(0);
    body_->setMaximumHeight(QWIDGETSIZE_MAX);
    return;
  }
  animationFrom_ = fromHeight;
  animationStart_ = inputs_.clock->now();
  // The first step runs at once: with no time elapsed it holds the body at the old height, so the
  // new content does not flash up at full size.
  stepBodyAnimation(run);
}

void CorporateRoutesSection::stepBodyAnimation(std::uint64_t run) {
  if (run != animationRun_ || !animationStart_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(inputs_.clock->now() - *animationStart_);
  const double t = static_cast<double>(elapsed.count()) / static_cast<double>(kRoutesBodyAnimation.count());
  // Lifting the limits lets the body follow its content again, for example when a row is expanded
  // later.
  if (t >= 1.0) {
    animationStart_.reset();
    animationTimer_.reset();
    body_->setMinimumHeight(0);
    body_->setMaximumHeight(QWIDGETSIZE_MAX);
    return;
  }
  const double eased = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(t);
  // Measured anew on each step, so a change of width or content on the way still ends at the right
  // height. From 40 to 200 at t = 0.5 the easing gives 0.875, so the body stands at 40 + 160 *
  // 0.875 = 180.
  const int target = bodyTargetHeight();
  body_->setFixedHeight(static_cast<int>(std::lround(animationFrom_ + (target - animationFrom_) * eased)));
  QPointer<CorporateRoutesSection> self(this);
  // Each step schedules just the next one. The callback holds a weak pointer and the run number,
  // so it does nothing after the section is destroyed or a newer run has begun.
  animationTimer_ = inputs_.clock->schedule(corporate_routes_detail::kBodyFrame, [self, run] {
    if (self) self->stepBodyAnimation(run);
  });
}

}  // namespace vexo::app::corporate
