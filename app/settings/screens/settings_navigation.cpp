/*
 * Builds the widgets of the settings area and picks, on show and on resize, the ones a narrow or a
 * wide window gets. Screens that depend on the width keep their constructors light and do the real
 * building in `relayout`, once they stand in a tree that can answer for texts, theme and size. A
 * section page may be framed by its own `SettingsShell` or by that of a host above it, and the two
 * agree through `hosting()` so that one frame shows. Moves between pages go through
 * `leaveSettingsPage`, apart from the compact list, whose rows push. Theme changes reach the wide
 * widgets as palette events, which run `applyLook`.
 */
#include "app/settings/screens/settings_navigation.hpp"

#include <utility>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/after_frame.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::settings {

namespace settings_nav_detail {

// The icons are characters, not images, so the label or painter that shows them also sets their
// size and colour.
const QString kGearIcon = QString::fromUtf8("\u2699");
const QString kSparkIcon = QString::fromUtf8("\u2726");
const QString kInfoIcon = QString::fromUtf8("\u24D8");
const QString kTerminalIcon = QStringLiteral(">_");
const QString kChevron = QString::fromUtf8("\u203A");
const QString kBackArrow = QString::fromUtf8("\u2190");

// Gives "#AARRGGBB", alpha first, which Qt style sheets accept, so translucent theme colours keep
// their alpha. Black at alpha 128 becomes "#80000000".
QString navCss(const QColor& c) { return c.name(QColor::HexArgb); }

// Sets a widget's own sheet only when it changes: a new sheet repolishes the
// widget, and a theme step that leaves it the same should not.
void setSheet(QWidget* widget, const QString& sheet) {
  // Null is accepted because `SettingsSectionPage::applyLook` passes on the result of a
  // `findChild` lookup.
  if (widget != nullptr && widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// Installs the column as the owner's layout. A widget holds one layout, so call this once per
// widget; later code adds to it through `layout()`. Callers that want margins or spacing set them
// afterwards.
QVBoxLayout* bareColumn(QWidget* owner) {
  auto* column = new QVBoxLayout(owner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  return column;
}

// The area's app bar: a back arrow and the area's name.
QWidget* settingsAppBar(QWidget* parent, QAbstractButton** back, const std::function<void()>& onBack) {
  const auto& t = shell::localizedTexts(parent);
  auto* bar = new QWidget(parent);
  bar->setObjectName(QStringLiteral("settings-app-bar"));
  bar->setProperty("vexoKind", QStringLiteral("appBar"));
  bar->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 6, 16, 6);
  row->setSpacing(8);
  auto* button = new QToolButton(bar);
  button->setText(kBackArrow);
  button->setAutoRaise(true);
  button->setObjectName(QStringLiteral("settings-back"));
  // The bar is the connection's context, so the callback is dropped together with it. Callers
  // capture their own `this` in `onBack`, which holds because the bar is their child.
  QObject::connect(button, &QToolButton::clicked, bar, onBack);
  row->addWidget(button);
  auto* title = new QLabel(texts::settings(t), bar);
  title->setTextFormat(Qt::PlainText);
  QFont font = title->font();
  font.setPixelSize(17);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  row->addWidget(title, 1);
  *back = button;
  return bar;
}

}  // namespace settings_nav_detail

namespace snd = settings_nav_detail;

std::optional<QString> settingsSectionRoute(SettingsSection section) {
  switch (section) {
    case SettingsSection::general:
      return QStringLiteral("/settings/general");
    case SettingsSection::appearance:
      return QStringLiteral("/settings/appearance");
    case SettingsSection::about:
      return QStringLiteral("/settings/about");
    // Leaves the switch for the shared "no route" result, which `SettingsSideEntry` turns into a
    // disabled row. A new section with a page needs its own case here.
    case SettingsSection::advanced:
      break;
  }
  return std::nullopt;
}

// Zero means more than a very short fade: `SettingsSectionHost::relayout` then creates neither
// effect nor animation.
std::chrono::milliseconds settingsFadeDuration(bool animationsDisabled) {
  return animationsDisabled ? std::chrono::milliseconds(0) : std::chrono::milliseconds(300);
}

bool platformDisablesAnimations() { return !QApplication::isEffectEnabled(Qt::UI_General); }

void leaveSettingsPage(const QWidget* from, const QString& fallback, std::optional<QString> replaceWith) {
  shell::Router* router = shell::pageRouter(from);
  if (router == nullptr) return;
  // With nothing to go back to, the router is sent straight to a location. `replaceWith` wins over
  // `fallback` here, so a caller that gives both never reaches its fallback.
  if (!router->canPop()) {
    router->go(replaceWith.value_or(fallback));
    return;
  }
  // Replacing keeps section switches from piling up. With "/" below "/settings/general", a switch
  // to about leaves "/" below "/settings/about", and one step back still leads to "/".
  if (replaceWith) router->replace(*replaceWith);
  else router->pop();
}

// ---- SettingsListRow ----

SettingsListRow::SettingsListRow(QString icon, QString title, QString subtitle, std::function<void()> onTap,
                                 QWidget* parent)
    : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  const shell::AppTheme& theme = shell::themeOf(parent);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  auto* tile = new QLabel(icon, this);
  tile->setObjectName(QStringLiteral("settings-list-icon"));
  tile->setAlignment(Qt::AlignCenter);
  tile->setFixedSize(kSettingsListIconTile, kSettingsListIconTile);
  tile->setStyleSheet(
      QStringLiteral("background: %1; color: %2; border-radius: 8px;")
          .arg(snd::navCss(theme.colors.accentPalette.accentSoft), snd::navCss(theme.colors.accentPalette.accent)));
  row->addWidget(tile);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* titleLabel = new QLabel(title, this);
  titleLabel->setObjectName(QStringLiteral("settings-list-title"));
  titleLabel->setTextFormat(Qt::PlainText);
  QFont font = titleLabel->font();
  font.setPixelSize(14);
  font.setWeight(QFont::DemiBold);
  titleLabel->setFont(font);
  titleLabel->setStyleSheet(QStringLiteral("color: %1;").arg(snd::navCss(theme.colors.textPrimary)));
  texts->addWidget(titleLabel);
  auto* sub = new QLabel(subtitle, this);
  sub->setObjectName(QStringLiteral("settings-list-subtitle"));
  sub->setTextFormat(Qt::PlainText);
  sub->setWordWrap(true);
  sub->setStyleSheet(QStringLiteral("color: %1;").arg(snd::navCss(theme.colors.textTertiary)));
  texts->addWidget(sub);
  row->addLayout(texts, 1);
  auto* chevron = new QLabel(snd::kChevron, this);
  chevron->setStyleSheet(QStringLiteral("color: %1;").arg(snd::navCss(theme.colors.textTertiary)));
  row->addWidget(chevron);
  // Mouse events pass the labels by, so a press anywhere on the row is the button's own. The loop
  // has to follow the last label, because `findChildren` sees only those that already exist.
  for (auto* label : findChildren<QLabel*>()) label->setAttribute(Qt::WA_TransparentForMouseEvents);
  // The visible words belong to child labels and the button's own text stays empty, so the name
  // for assistive tools is set by hand.
  setAccessibleName(title + QStringLiteral(", ") + subtitle);
  // An empty `onTap` is allowed and makes the tap do nothing; calling an empty `std::function`
  // would throw.
  connect(this, &QAbstractButton::clicked, this, [tap = std::move(onTap)] {
    if (tap) tap();
  });
}

QSize SettingsListRow::sizeHint() const { return layout()->totalSizeHint(); }

// Draws the hover fill and nothing else. The labels are children and paint themselves on top;
// without hover the card's surface shows through.
void SettingsListRow::paintEvent(QPaintEvent*) {
  if (!underMouse()) return;
  QPainter(this).fillRect(rect(), shell::themeOf(this).colors.overlaySubtle);
}

// ---- SettingsListGroup ----

SettingsListGroup::SettingsListGroup(QString caption, std::vector<SettingsListRow*> rows, QWidget* parent)
    : QWidget(parent) {
  const shell::AppTheme& theme = shell::themeOf(parent);
  auto* column = snd::bareColumn(this);
  column->setSpacing(8);
  auto* label = new SettingsSectionCaption(std::move(caption), this);
  label->setContentsMargins(16, 0, 16, 0);
  column->addWidget(label);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("settings-list-card"));
  // The id in the selector keeps the border on the card itself. `QLabel` derives from `QFrame`, so
  // a sheet for plain `QFrame` would put lines around the labels inside the rows too.
  card->setStyleSheet(
      QStringLiteral("QFrame#settings-list-card { background: %1; border: none; border-top: 1px solid %2; "
                     "border-bottom: 1px solid %2; }")
          .arg(snd::navCss(theme.colors.surface), snd::navCss(theme.colors.line)));
  auto* cardColumn = snd::bareColumn(card);
  // One pixel above and below leaves room for the card's border lines, so a row's hover fill does
  // not cover them.
  cardColumn->setContentsMargins(0, 1, 0, 1);
  for (SettingsListRow* row : rows) {
    // The card becomes the owner, whichever widget the row was built under. The pointers must not
    // be null.
    row->setParent(card);
    cardColumn->addWidget(row);
  }
  column->addWidget(card);
}

// ---- SettingsList ----

SettingsList::SettingsList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings-list"));
  auto* column = snd::bareColumn(this);
  // Parented before anything reads the catalogue or theme above.
  if (parent == nullptr) return;
  const auto& t = shell::localizedTexts(this);
  QAbstractButton* back = nullptr;
  column->addWidget(snd::settingsAppBar(this, &back, [this] { leaveSettingsPage(this, QStringLiteral("/")); }));
  // Replaces the name given by `settingsAppBar`, so this button can be told apart from the
  // "settings-back" of a shell.
  back->setObjectName(QStringLiteral("settings-list-back"));
  back->setToolTip(texts::backToZaviras(t).toHtmlEscaped());
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("settings-list-body"));
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QWidget#settings-list-body { background: %1; }")
                            .arg(snd::navCss(shell::themeOf(this).colors.background)));
  auto* bodyColumn = snd::bareColumn(body);
  bodyColumn->setContentsMargins(0, 16, 0, 24);
  // Makes the tap handler for one location. It keeps the bare pointer, so pass string literals
  // only, which live as long as the program. The router is looked up at the tap, not now, and
  // without one the tap does nothing. Pushing leaves the list underneath, so back on the section
  // page returns to it.
  const auto push = [this](const char* location) {
    return [this, location] {
      if (shell::Router* router = shell::pageRouter(this)) {
        auto pushed = router->push(QString::fromLatin1(location));
        (void)pushed;
      }
    };
  };
  std::vector<SettingsListRow*> rows{
      new SettingsListRow(snd::kGearIcon, texts::general(t), texts::killSwitchGeoIPDiagnostics(t),
                          push("/settings/general"), body),
      new SettingsListRow(snd::kSparkIcon, texts::appearance(t), texts::themeAccentColorLanguage(t),
                          push("/settings/appearance"), body),
      new SettingsListRow(snd::kInfoIcon, texts::about(t), texts::versionLicensesAuthor(t), push("/settings/about"),
                          body)};
  // Names count from 1: general is "settings-list-row-1", appearance 2 and about 3. This must come
  // before the group is made, since the vector is moved into it.
  for (std::size_t i = 0; i < rows.size(); ++i)
    rows[i]->setObjectName(QStringLiteral("settings-list-row-") + QString::number(i + 1));
  bodyColumn->addWidget(new SettingsListGroup(texts::settings(t), std::move(rows), body));
  bodyColumn->addStretch(1);
  // Comes after the body has its layout and rows, as `QScrollArea` expects a widget whose layout
  // is already set. The scroll area owns the body from here on.
  scroll->setWidget(body);
  column->addWidget(scroll, 1);
}

// ---- SettingsScreen ----

SettingsScreen::SettingsScreen(QWidget* parent) : QWidget(parent) {
  // Only the empty column is made here. The list or the waiting view is added by `relayout`, on
  // the first show.
  setObjectName(QStringLiteral("settings-screen"));
  snd::bareColumn(this);
}

void SettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
}

void SettingsScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Sizes that arrive while hidden are ignored, because `showEvent` decides the layout again with
  // the size then in force.
  if (isVisible()) relayout();
}

void SettingsScreen::relayout() {
  const bool compact = common::useCompactLayout(this);
  // `decided_` tells the first run from later ones. `compact_` starts out true, so without the
  // flag a first layout that is compact would look unchanged and the list would never be built.
  // Later resizes that stay on the same side of the limit end here.
  if (decided_ && compact == compact_) return;
  decided_ = true;
  compact_ = compact;
  if (compact_) {
    if (waiting_) waiting_->hide();
    // Both views are made on first need and then kept, hidden or shown, so the list is still the
    // same object after the window went wide and narrow again.
    if (list_ == nullptr) {
      list_ = new SettingsList(this);
      layout()->addWidget(list_);
    }
    list_->show();
    return;
  }
  if (list_) list_->hide();
  if (waiting_ == nullptr) {
    waiting_ = new QWidget(this);
    waiting_->setObjectName(QStringLiteral("settings-forwarding"));
    auto* centre = new QVBoxLayout(waiting_);
    auto* spinner = new QProgressBar(waiting_);
    // An empty range turns the bar into a busy indicator, with no progress value to show.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(36, 4);
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    layout()->addWidget(waiting_);
  }
  waiting_->show();
  forwardAfterFrame();
}

void SettingsScreen::forwardAfterFrame() {
  // At most one callback waits at a time. A window that goes wide, narrow and wide again before
  // the frame ends queues one forward, and that one judges the state it finds when it runs.
  if (forwardQueued_) return;
  forwardQueued_ = true;
  // The screen can be destroyed before the frame ends; the guarded pointer then reads null in the
  // callback, where a captured `this` would dangle.
  QPointer<SettingsScreen> self(this);
  shell::afterNextFrame([self] {
    // Taken down (or turned compact) before the frame ended: stay.
    if (!self) return;
    // Cleared before the checks below, so that a forward given up here can be queued again by a
    // later change to the wide layout.
    self->forwardQueued_ = false;
    if (self->compact_ || !self->isVisible()) return;
    // Replacing takes "/settings" itself off the stack, so back from the general page does not
    // land on this stop and get forwarded once more. As `replaceWith` is given, the fallback plays
    // no part.
    leaveSettingsPage(self, QString(), QStringLiteral("/settings/general"));
  });
}

// ---- SettingsSideEntry ----

SettingsSideEntry::SettingsSideEntry(QString icon, QString label, bool selected, std::optional<QString> route,
                                     QWidget* parent)
    : QAbstractButton(parent), icon_(std::move(icon)), selected_(selected), route_(std::move(route)) {
  setText(label);
  setAccessibleName(label);
  setFixedHeight(kSettingsSideEntryHeight);
  // Without a route the row is not a control at all.
  setEnabled(route_.has_value());
  // Keyboard focus follows the same rule as the mouse: a row without a route cannot be reached
  // with Tab either.
  setFocusPolicy(route_ ? Qt::StrongFocus : Qt::NoFocus);
  if (route_) setCursor(selected_ ? Qt::ArrowCursor : Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [this] {
    // The row of the current section stays enabled and focusable, so a click or key press can
    // still arrive; it must not replace the page with itself.
    if (selected_ || !route_) return;
    // The route is given twice so that both outcomes, replacing the top page or going there
    // directly, end at the same section.
    leaveSettingsPage(this, *route_, *route_);
  });
}

QColor SettingsSideEntry::labelColor() const {
  const shell::AppTheme& theme = shell::themeOf(this);
  // Selection is tested before the route, so a selected entry without a route is drawn in the
  // accent too and not muted.
  if (selected_) return theme.colors.accentPalette.accent;
  return route_ ? theme.colors.textPrimary : theme.colors.textTertiary;
}

void SettingsSideEntry::paintEvent(QPaintEvent*) {
  const shell::AppTheme& theme = shell::themeOf(this);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The fill keeps 8 pixels from the sides and 1 from top and bottom. In a 220 by 32 row the box
  // runs from x 8 to 212, 204 wide and 30 high, and the icon's 18-pixel cell from 18 to 36.
  const QRectF box = QRectF(rect()).adjusted(8, 1, -8, -1);
  if (selected_) {
    QPainterPath path;
    path.addRoundedRect(box, 6, 6);
    painter.fillPath(path, theme.colors.accentPalette.accentSoft);
  } else if (underMouse() && route_) {
    QPainterPath path;
    path.addRoundedRect(box, 6, 6);
    painter.fillPath(path, theme.colors.overlaySubtle);
  }
  painter.setPen(labelColor());
  QFont iconFont = font();
  iconFont.setPixelSize(14);
  painter.setFont(iconFont);
  const QRectF iconBox(box.left() + 10, box.top(), 18, box.height());
  painter.drawText(iconBox, Qt::AlignCenter, icon_);
  // The text must be measured with the very font it is drawn in, since the heavier selected weight
  // takes more width. The 42 below is the label's 36 inset on the left plus 6 on the right: a
  // 204-wide box leaves 162 for the text before it is elided.
  QFont labelFont = font();
  labelFont.setPixelSize(13);
  labelFont.setWeight(selected_ ? QFont::DemiBold : QFont::Medium);
  painter.setFont(labelFont);
  painter.drawText(box.adjusted(36, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(labelFont).elidedText(text(), Qt::ElideRight, static_cast<int>(box.width()) - 42));
}

// ---- SettingsSideList ----

SettingsSideList::SettingsSideList(SettingsSection current, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings-side-list"));
  setFixedWidth(kSettingsSideListWidth);
  // A `QWidget` subclass does not paint a background from its style sheet by itself; without this
  // attribute the colour set by `applyLook` would not show.
  setAttribute(Qt::WA_StyledBackground);
  applyLook();
  const auto& t = shell::localizedTexts(parent);
  auto* column = snd::bareColumn(this);
  column->setContentsMargins(0, 16, 0, 16);
  column->setSpacing(2);
  auto* caption = new SettingsSectionCaption(texts::settings(t), this);
  caption->setContentsMargins(18, 0, 18, 8);
  column->addWidget(caption);
  struct Row {
    SettingsSection section;
    QString icon;
    QString label;
    const char* key;
  };
  const Row rows[] = {{SettingsSection::general, snd::kGearIcon, texts::general(t), "general"},
                      {SettingsSection::appearance, snd::kSparkIcon, texts::appearance(t), "appearance"},
                      {SettingsSection::advanced, snd::kTerminalIcon, texts::advanced(t), "advanced"},
                      {SettingsSection::about, snd::kInfoIcon, texts::about(t), "about"}};
  for (const Row& row : rows) {
    auto* entry = new SettingsSideEntry(row.icon, row.label, row.section == current, settingsSectionRoute(row.section),
                                        this);
    // The name is built from the fixed key, not from the translated label, so it is the same in
    // every language.
    entry->setObjectName(QStringLiteral("settings-side-") + QLatin1String(row.key));
    column->addWidget(entry);
  }
  column->addStretch(1);
}

void SettingsSideList::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // If setting a sheet raises another palette event, `setSheet` finds the sheet unchanged the
  // second time and the chain stops.
  if (event->type() == QEvent::PaletteChange) applyLook();
}

void SettingsSideList::applyLook() {
  snd::setSheet(this, QStringLiteral("QWidget#settings-side-list { background: %1; }")
                          .arg(snd::navCss(shell::themeOf(this).colors.surface)));
}

// ---- SettingsShell ----

SettingsShell::SettingsShell(SettingsSection section, QWidget* child, QWidget* parent)
    : QWidget(parent), section_(section), child_(child) {
  setObjectName(QStringLiteral("settings-shell"));
  auto* column = snd::bareColumn(this);
  // Without a parent the shell stays an empty column. `appBar_` and `divider_` remain null, which
  // is what `relayout` and `applyLook` test before they touch the parts.
  if (parent == nullptr) return;
  // `compact_` is read when back is clicked, not when the shell is built, so the target follows
  // the current width and matches the tooltip set in `relayout`. It matters only when the router
  // cannot pop.
  appBar_ = snd::settingsAppBar(this, &back_, [this] {
    leaveSettingsPage(this, compact_ ? QString::fromLatin1(kSettingsLocation) : QStringLiteral("/"));
  });
  column->addWidget(appBar_);
  auto* body = new QWidget(this);
  auto* row = new QHBoxLayout(body);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  side_ = new SettingsSideList(section_, body);
  row->addWidget(side_);
  divider_ = new QWidget(body);
  divider_->setObjectName(QStringLiteral("settings-shell-divider"));
  divider_->setFixedWidth(1);
  divider_->setAttribute(Qt::WA_StyledBackground);
  // Needs `divider_` to be set already, since `applyLook` skips a null divider.
  applyLook();
  row->addWidget(divider_);
  child->setParent(body);
  row->addWidget(child, 1);
  column->addWidget(body, 1);
  compact_ = common::useCompactLayout(this);
  relayout();
}

// Only the frame's parts are shown or hidden. The child is neither moved nor rebuilt, so it keeps
// its state when a resize turns the frame on or off.
void SettingsShell::setChrome(bool on) {
  chrome_ = on;
  relayout();
}

void SettingsShell::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
}

void SettingsShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  relayout();
}

void SettingsShell::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyLook();
}

void SettingsShell::applyLook() {
  if (divider_ != nullptr)
    snd::setSheet(divider_, QStringLiteral("background: %1;").arg(snd::navCss(shell::themeOf(this).colors.line)));
}

void SettingsShell::relayout() {
  if (appBar_ == nullptr) return;
  // Refreshed even with the chrome off, because `compact()` and the back action read it. With
  // chrome on, a wide window shows bar, side list and divider, a compact one the bar alone; with
  // chrome off all three are hidden.
  compact_ = common::useCompactLayout(this);
  appBar_->setVisible(chrome_);
  side_->setVisible(chrome_ && !compact_);
  divider_->setVisible(chrome_ && !compact_);
  const auto& t = shell::localizedTexts(this);
  back_->setToolTip((compact_ ? texts::backToSettingsList(t) : texts::backToZaviras(t)).toHtmlEscaped());
}

// ---- SettingsSectionHost ----

SettingsSectionHost::SettingsSectionHost(SettingsSection section, QWidget* child, QWidget* parent)
    : QWidget(parent), section_(section), animationsDisabled_(platformDisablesAnimations()) {
  setObjectName(QStringLiteral("settings-section-host"));
  auto* column = snd::bareColumn(this);
  // The shell reads the catalogue and theme above: made once shown.
  child->setParent(this);
  // An explicit hide keeps the child from appearing loose, outside any layout, when the host is
  // shown. It also means that showing a parent will not reveal it, hence the `show()` in
  // `relayout`.
  child->hide();
  pending_ = child;
  (void)column;
}

// Worked out at each call and not stored, so a section page that asks during its own layout gets
// an answer for the present size, whichever widget handled its resize first.
bool SettingsSectionHost::hosting() const { return !common::useCompactLayout(this); }

void SettingsSectionHost::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
}

void SettingsSectionHost::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible()) relayout();
}

void SettingsSectionHost::relayout() {
  if (shell_ == nullptr) {
    QWidget* child = pending_;
    // The guarded pointer is null if the child was destroyed before the first show; no shell is
    // built then.
    if (child == nullptr) return;
    pending_ = nullptr;
    shell_ = new SettingsShell(section_, child, this);
    layout()->addWidget(shell_);
    child->show();
  }
  const bool wide = hosting();
  shell_->setChrome(wide);
  // The fade runs at most once per host. A host first shown compact has not used it up, so it
  // plays when the window first becomes wide.
  if (!wide || faded_) return;
  // The page area fades through once the section is on view.
  faded_ = true;
  const auto duration = settingsFadeDuration(animationsDisabled_);
  // `faded_` is already set at this point, so a fade skipped for lack of animations is not made up
  // for by a later resize.
  if (duration.count() == 0 || shell_->child() == nullptr) return;
  auto* effect = new QGraphicsOpacityEffect(shell_->child());
  shell_->child()->setGraphicsEffect(effect);
  auto* animation = new QPropertyAnimation(effect, "opacity", effect);
  animation->setDuration(static_cast<int>(duration.count()));
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  QPointer<QWidget> page = shell_->child();
  // The effect is needed only during the fade. While it is set, Qt paints the page by way of a
  // pixmap, so it is taken off once full opacity is reached.
  connect(animation, &QPropertyAnimation::finished, this, [page] {
    if (page) page->setGraphicsEffect(nullptr);
  });
  fade_ = animation;
  animation->start();
}

// ---- SettingsSectionPage ----

SettingsSectionPage::SettingsSectionPage(SettingsSection section, QString title, QString subtitle, QWidget* body,
                                         QWidget* parent)
    : QWidget(parent), section_(section), body_(body) {
  setObjectName(QStringLiteral("settings-section-page"));
  snd::bareColumn(this);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("settings-section-content"));
  auto* column = new QVBoxLayout(content_);
  column->setSpacing(4);
  title_ = new QLabel(std::move(title), content_);
  title_->setObjectName(QStringLiteral("settings-section-title"));
  title_->setTextFormat(Qt::PlainText);
  column->addWidget(title_);
  auto* sub = new QLabel(std::move(subtitle), content_);
  sub->setObjectName(QStringLiteral("settings-section-subtitle"));
  sub->setTextFormat(Qt::PlainText);
  sub->setWordWrap(true);
  column->addWidget(sub);
  column->addSpacing(14);
  body->setParent(content_);
  column->addWidget(body, 1);
  // Parented already here, so the content goes away with the page even if that is never shown. It
  // stays hidden until `relayout` has put it into the shell.
  content_->setParent(this);
  content_->hide();
}

void SettingsSectionPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  relayout();
}

void SettingsSectionPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible()) relayout();
}

void SettingsSectionPage::relayout() {
  const bool compact = common::useCompactLayout(this);
  if (shell_ == nullptr) {
    shell_ = new SettingsShell(section_, content_, this);
    layout()->addWidget(shell_);
    content_->show();
  }
  bool hosted = false;
  // Looks for the nearest host among the ancestors. A wide host draws the frame itself, so this
  // page's shell drops its own; a compact host draws none, so the page's shell does. With no host
  // above, the page is framed at any width.
  for (const QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (const auto* host = dynamic_cast<const SettingsSectionHost*>(w)) {
      hosted = host->hosting();
      break;
    }
  }
  shell_->setChrome(!hosted);
  QFont font = title_->font();
  font.setPixelSize(compact ? 20 : 22);
  font.setWeight(QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
  title_->setFont(font);
  if (compact) content_->layout()->setContentsMargins(16, 14, 16, 0);
  else content_->layout()->setContentsMargins(28, 22, 28, 0);
  content_->setAttribute(Qt::WA_StyledBackground);
  applyLook();
}

void SettingsSectionPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Before the first `relayout` there is nothing to restyle, and that call ends with `applyLook`
  // anyway.
  if (event->type() == QEvent::PaletteChange && shell_ != nullptr) applyLook();
}

void SettingsSectionPage::applyLook() {
  const shell::AppTheme& theme = shell::themeOf(this);
  snd::setSheet(title_, QStringLiteral("color: %1;").arg(snd::navCss(theme.colors.textPrimary)));
  // The subtitle label has no member of its own and is found by the object name set in the
  // constructor; change the two together.
  snd::setSheet(content_->findChild<QLabel*>(QStringLiteral("settings-section-subtitle")),
                QStringLiteral("color: %1;").arg(snd::navCss(theme.colors.textTertiary)));
  // The id selector keeps the background on the content widget; a bare rule would be inherited by
  // the widgets of the section's body.
  snd::setSheet(
      content_,
      QStringLiteral("QWidget#settings-section-content { background: %1; }").arg(snd::navCss(theme.colors.background)));
}

}  // namespace vexo::app::settings
