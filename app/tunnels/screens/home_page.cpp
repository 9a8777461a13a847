/*
 * Builds the tunnel pane and the small widgets that stand around the tunnel list. Theme, texts,
 * models and router are looked up from a widget through the tree above it, so the pane, the header
 * bar and the shield panels fill themselves when they are shown, not in their constructors. The
 * pane condenses the state it tracks into a string and replaces its content only when that string
 * changes. Model signals reach it through a queued call, while show and resize events rebuild at
 * once. Clicks that open a page push a route on the router found above the widget.
 */
#include "app/tunnels/screens/home_page.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QScopedValueRollback>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "app/common/display_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/routing/routing_problem_views.hpp"
#include "app/settings/lan_proxy_settings.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/import_texts.hpp"
#include "app/texts/reports_statistics_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_session.hpp"
#include "app/tunnels/screens/title_row_controls.hpp"
#include "app/tunnels/screens/zavira_detail_page.hpp"
#include "app/tunnels/store/zavira_list_model.hpp"

namespace vexo::app::tunnels::screens {

namespace home_page_detail {

QLabel* plainLabel(const QString& name, const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);  // names and hosts come from outside
  return label;
}

// Changes a copy of the widget's palette and leaves its other roles alone. Both roles are set
// because a label draws its text with WindowText and a button with ButtonText, so one helper
// serves both.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

// The pane's title on one line, cut with an ellipsis to the width the row
// gives it; it asks for its whole text's width, so the badge that follows
// stands right after it and the row's free room goes after the badge.
class PaneTitleLabel final : public QLabel {
 public:
  explicit PaneTitleLabel(QString text) : full_(std::move(text)) {
    setObjectName(QStringLiteral("zaviraPaneTitleText"));
    setTextFormat(Qt::PlainText);  // names come from outside
    setProperty("elidesOnPurpose", true);
    // Preferred lets the layout press the label below its size hint, down to minimumSizeHint,
    // which is what makes room for cutting the text.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setToolTip(full_);
    QLabel::setText(full_);
  }
  // Measured from full_, not from the text on display. If the hint followed the cut text, a title
  // shortened once would ask only for its short width and could not grow back when the pane
  // widens.
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()}; }
  // The smallest width is that of the ellipsis alone, so a narrow row squeezes the title and not
  // the controls after it.
  QSize minimumSizeHint() const override {
    return {fontMetrics().horizontalAdvance(QChar(0x2026)) + 2, QLabel::minimumSizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    refit();
  }
  // A new font changes how much text fits even when the label keeps its size, so no resize event
  // would come to cut the text again.
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) refit();
  }

 private:
  // Cuts from full_ each time, so widening brings letters back. The text is set only when it
  // differs: a new text asks for a new layout, which may resize the label and lead back here, and
  // the comparison lets that settle.
  void refit() {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, contentsRect().width());
    if (shown != text()) QLabel::setText(shown);
  }
  QString full_;
};

// Pushes on top of the current page, so that going back can pop to it. Outside a tree with a
// router the call does nothing.
void pushRoute(const QWidget* from, const QString& location) {
  if (shell::Router* router = shell::pageRouter(from)) router->push(location);
}

}  // namespace home_page_detail

// Hands out the width greedily in order of priority: badge, selector, chip. At width 340 and scale
// 1 the title leaves 340 - 126 = 214. With a kind the badge takes 105, and the remaining 109 are
// too few for the selector. Without a kind the same 214 are enough for it.
ZaviraPaneTitleParts zaviraPaneTitleParts(double width, double scale, bool hasKind) {
  ZaviraPaneTitleParts parts;
  // May be negative in a very narrow pane. The comparisons below then fail and no part is shown.
  double d = width - kTitleFixedWidth - kTitleScaledWidth * scale;
  if (hasKind && d >= kKindBadgeWidth * scale) {
    parts.kindBadge = true;
    d -= kKindBadgeWidth * scale;
  }
  // The chip is tested only inside this branch, so it never stands without the selector. This
  // matters at scales below 1: at 0.9 a chip needs 189, and 200 left over would hold it but not
  // the selector.
  if (d >= kProxyModeSelectorWidth) {
    parts.proxyModeSelector = true;
    d -= kProxyModeSelectorWidth;
    parts.addressChip = d >= kAddressChipWidth * scale;
  }
  return parts;
}

QString zaviraCardLine(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry) {
  // Must come before the tests by type: an automatic entry is also an ordinary variant value with
  // names of its own, and those would be shown in place of the translated word.
  if (isAutoEntry(entry)) return texts::auto_(catalogue);
  if (const auto* wg = std::get_if<WireGuardZaviraEntry>(&entry)) {
    if (wg->previewEndpoint) return QString::fromStdString(*wg->previewEndpoint);
    if (wg->customName) return QString::fromStdString(*wg->customName);
    return QString::fromStdString(wg->displayName);
  }
  const auto& custom = entryCustomName(entry);
  return QString::fromStdString(custom ? *custom : entryDisplayName(entry));
}

// Compares the two texts as they would be displayed, not the fields behind them. A WireGuard entry
// "Home" without an endpoint has "Home" on its card and gets no title here. With an endpoint the
// card shows that, and the title appears.
bool zaviraPaneShowsTitle(const texts::AppLocalizations& catalogue, const ZaviraEntry& entry) {
  return zaviraEntryTitle(catalogue, entry) != zaviraCardLine(catalogue, entry);
}

// The layout takes the child over, so deleting the backdrop deletes the child too. A null child
// gives a bare backdrop.
PaneBackdrop::PaneBackdrop(QWidget* child, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("paneBackdrop"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (child != nullptr) column->addWidget(child);
}

void PaneBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor accent = shell::themeOf(this).colors.accentPalette.accent;
  // Sizes follow the widget. For 400 by 800 the centre is at (440, -80) and the radius is 720, so
  // the glow is down to its soft value 360 pixels from the centre and gone at 720.
  const QPointF centre(width() * 1.1, -height() * 0.1);
  QRadialGradient gradient(centre, std::max(width(), height()) * 0.9);
  QColor strong = accent, soft = accent;
  strong.setAlphaF(0.17);
  soft.setAlphaF(0.06);
  gradient.setColorAt(0.0, strong);
  gradient.setColorAt(0.5, soft);
  gradient.setColorAt(1.0, Qt::transparent);
  painter.fillRect(rect(), gradient);
}

// Only prepares an empty column. The pane may not be in a window yet, so the models and the
// content wait for showEvent.
ZaviraPane::ZaviraPane(std::string zaviraId, QWidget* parent) : QWidget(parent), id_(std::move(zaviraId)) {
  setObjectName(QStringLiteral("zaviraPane"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
}

// Connects once. Without a scope it returns before bound_ is set, so a later show tries again.
// Once a scope is found the lookup is not repeated, and a model missing at that moment stays null,
// which rebuild allows for.
void ZaviraPane::bindModels() {
  if (bound_ || shell::scopeOf(this) == nullptr) return;
  bound_ = true;
  list_ = shell::findModel<ZaviraListModel>(this);
  controller_ = shell::findModel<ActiveZaviraController>(this);
  if (list_) connect(list_.data(), &ZaviraListModel::changed, this, &ZaviraPane::scheduleRebuild);
  if (controller_) connect(controller_.data(), &ActiveZaviraController::changed, this, &ZaviraPane::scheduleRebuild);
}

// Many changes in one loop turn (a stats tick touches several models) make
// one rebuild.
void ZaviraPane::scheduleRebuild() {
  if (pending_) return;
  pending_ = true;
  // The pane is the context object of the queued call, so Qt drops the call if the pane is
  // destroyed before the loop gets to it.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before rebuilding: a change reported during the rebuild, or the deferral inside
        // rebuild itself, must be able to queue another turn. Cleared afterwards, that request
        // would be lost.
        pending_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

void ZaviraPane::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The order matters. rebuild returns at once until shown_ is set, and without bindModels before
  // it the first build would have no list and show the tunnel as not found.
  shown_ = true;
  bindModels();
  rebuild();
}

void ZaviraPane::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Resize events that come before the first show are dropped by the shown_ test. Later ones end
  // at the shape comparison unless they move a part in or out of the title row or switch the
  // layout.
  rebuild();
}

// A pane reached by pushing has a page beneath it and returns there. One opened directly has
// nothing to pop, so it goes to the list instead of leaving the user stuck.
void ZaviraPane::goBack() {
  shell::Router* router = shell::pageRouter(this);
  if (router == nullptr) return;
  if (router->canPop()) {
    router->pop();
    return;
  }
  router->go(QStringLiteral("/tunnels"));
}

QToolButton* ZaviraPane::backButton() {
  auto* back = new QToolButton;
  back->setObjectName(QStringLiteral("zaviraPaneBack"));
  back->setArrowType(Qt::LeftArrow);
  back->setAutoRaise(true);
  back->setToolTip(texts::back(shell::localizedTexts(this)));
  connect(back, &QToolButton::clicked, this, &ZaviraPane::goBack);
  return back;
}

// Relies on parts_ and kind_ as rebuild has just set them, and does not measure the width itself.
// The bar starts as a child of the pane and moves under the new page when the caller adds it to
// the page's column.
QWidget* ZaviraPane::buildTitleRow(const ZaviraEntry& entry, bool compact) {
  using namespace home_page_detail;
  const auto& catalogue = shell::localizedTexts(this);
  const auto& theme = shell::themeOf(this);
  // Built under the pane so that its controls find the texts and models.
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("zaviraPaneTitle"));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(compact ? 4 : 16, 8, 0, 8);
  row->setSpacing(8);
  if (compact) row->addWidget(backButton());

  auto* expanding = new QHBoxLayout;
  expanding->setSpacing(8);
  if (zaviraPaneShowsTitle(catalogue, entry)) {
    // The title is reduced to a single line before it is measured, since the label's width hint
    // and its cutting both work on one line of text.
    auto* title = new PaneTitleLabel(common::sanitizeSingleLine(zaviraEntryTitle(catalogue, entry)));
    title->setFont(theme.text.titleMedium.font());
    expanding->addWidget(title);
  }
  if (parts_.kindBadge) {
    // kind_ holds a value here: the badge flag is set only when rebuild passed hasKind as true.
    auto* badge = new EngineKindChip(catalogue, *kind_);
    badge->setFont(theme.text.labelSmall.font());
    setTextColor(badge, theme.colors.accentPalette.accent);
    expanding->addWidget(badge);
  }
  // The stretch sits inside the expanding part, after the badge. It takes the spare width, so the
  // badge stays next to the title and the controls that follow stay at the right edge.
  expanding->addStretch(1);
  row->addLayout(expanding, 1);
  // The TUN switch and the system-proxy selector are the detail page's
  // controls; the chip shows (and copies) the local proxy's address.
  row->addWidget(new TunModeSwitch(controller_, shell::findModel<shell::AppStateModel>(this), bar));
  if (parts_.proxyModeSelector)
    row->addWidget(new SystemProxyModeSelector(controller_, shell::findModel<shell::AppStateModel>(this), bar));
  if (parts_.addressChip) row->addWidget(new settings::MixedPortAddressChip(bar));
  row->addSpacing(12);
  return bar;
}

// Works out what is to be shown, writes it into a shape string, and leaves the content alone if
// the string is the same as last time. Otherwise the old content is deleted and a new tree is
// built, given to the layout and shown.
void ZaviraPane::rebuild() {
  using namespace home_page_detail;
  // Built once in the tree: the texts and the models are found above it.
  if (!shown_) return;
  // Showing the new content settles the layouts around it, which may
  // resize this pane: a rebuild then would delete the content while it is
  // being shown (and its detail page while it builds its body). Once later.
  if (rebuilding_) {
    scheduleRebuild();
    return;
  }
  // Puts the flag back on every way out, including the early return for an unchanged shape and an
  // exception while building.
  const QScopedValueRollback<bool> building(rebuilding_, true);
  const auto& catalogue = shell::localizedTexts(this);
  // Looked up afresh on each rebuild and not kept in a member, so a removed tunnel simply turns up
  // as null here.
  const ZaviraEntry* entry = list_ ? list_->entryById(id_) : nullptr;
  found_ = entry != nullptr;
  // An id the list no longer has does not count as active, even while the controller still names
  // it.
  active_ = found_ && controller_ && controller_->activeZaviraId() == id_;
  const bool compact = common::useCompactLayout(this);
  // The engine kind is a call into the core: asked once per session, not
  // on every change the controller reports; a failed answer leaves the
  // badge out.
  const std::shared_ptr<ZaviraSession> session = active_ ? controller_->session() : nullptr;
  // kindSession_ is weak, so the pane does not keep a session alive. An expired one locks to null
  // and would equal the null session of an inactive pane; the second test catches that case and
  // clears the kind left over from it.
  if (session != kindSession_.lock() || (session == nullptr && kind_)) {
    // Stored before the call, so a session whose answer failed is remembered as asked and not
    // asked again at the next change.
    kindSession_ = session;
    kind_.reset();
    if (session != nullptr) {
      try {
        kind_ = session->backendKind();
      } catch (const std::exception&) {
        kind_.reset();
      }
    }
  }
  // A width change rebuilds only when the title row's parts change.
  const double scale = 1.0;  // the desktop has no text scale of its own
  // Takes off what stands before the title: the 16 pixel margin, or 40 in the compact layout,
  // where the row also holds the back button. A compact pane of 480 gives 440. After the title's
  // 126, 314 are left, so without a kind the selector fits and the chip, with 108 left, does not.
  const int titleWidth = std::max(0, width() - (compact ? 40 : 16));
  parts_ = found_ ? zaviraPaneTitleParts(titleWidth, scale, kind_.has_value()) : ZaviraPaneTitleParts{};
  // The key of the built content: a change that does not alter it keeps the widgets, so anything
  // new that the title row depends on must be added here. The title is filled in last, because a
  // name containing "%1" would otherwise have that mark replaced by a later arg call.
  const QString shape = QStringLiteral("%1|%2|%3|%4|%5%6%7|%8")
                            .arg(found_)
                            .arg(active_)
                            .arg(kind_ ? static_cast<int>(*kind_) : -1)
                            .arg(compact)
                            .arg(parts_.kindBadge)
                            .arg(parts_.proxyModeSelector)
                            .arg(parts_.addressChip)
                            .arg(found_ ? zaviraEntryTitle(catalogue, *entry) : QString());
  if (shape == shape_ && content_ != nullptr) return;
  shape_ = shape;
  // Deleted at once, not later, so that old and new content never exist together under the same
  // object names. It is also why a rebuild must not run inside another one.
  delete content_;
  content_ = nullptr;

  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Keeps the bar and, in the compact layout, the back button, so the user can still leave a pane
  // whose tunnel is gone.
  if (!found_) {
    auto* bar = new QWidget;
    bar->setObjectName(QStringLiteral("zaviraPaneTitle"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    if (compact) row->addWidget(backButton());
    row->addWidget(plainLabel(QStringLiteral("zaviraPaneTitleText"), texts::zavira(catalogue)), 1);
    column->addWidget(bar);
    auto* missing = plainLabel(QStringLiteral("zaviraNotFound"), texts::zaviraNotFound(catalogue));
    missing->setAlignment(Qt::AlignCenter);
    column->addWidget(missing, 1);
  } else {
    column->addWidget(buildTitleRow(*entry, compact));
    auto* body = new ZaviraDetailPage(id_, page);
    column->addWidget(body, 1);
  }
  // content_ is the outermost widget in both layouts, so one delete takes down the whole tree.
  content_ = compact ? static_cast<QWidget*>(new PaneBackdrop(page)) : page;
  if (!compact) content_->setAttribute(Qt::WA_TranslucentBackground, true);
  content_->setParent(this);
  static_cast<QVBoxLayout*>(layout())->addWidget(content_);
  // A widget stays hidden after setParent until it is shown. This call sends the show events
  // through the new content while rebuilding_ is still set, so a resize they cause is put off to a
  // later turn.
  content_->show();
}

HeaderIconButton::HeaderIconButton(const QString& glyph, const QString& label, std::function<void()> action,
                                   bool badged, QWidget* parent)
    : QToolButton(parent), badged_(badged) {
  setText(glyph);
  setToolTip(label);
  // The visible text is only a symbol, so the label is also given as the name that screen readers
  // announce.
  setAccessibleName(label);
  setAutoRaise(true);
  setMinimumSize(32, 32);
  setCursor(Qt::PointingHandCursor);
  // An empty function is left unconnected, as calling it on a click would throw.
  if (action) connect(this, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
}

HomeHeaderBar::HomeHeaderBar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("homeHeaderBar"));
  setFixedHeight(kHeight);
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(16, 0, 12, 0);
  row_->setSpacing(0);
}

void HomeHeaderBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  rebuild();
}

void HomeHeaderBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only crossing between the compact and the wide layout needs new widgets. Before the first show
  // there is nothing to replace.
  if (built_ && common::useCompactLayout(this) != compact_) rebuild();
}

void HomeHeaderBar::rebuild() {
  using namespace home_page_detail;
  const auto& theme = shell::themeOf(this);
  const auto& catalogue = shell::localizedTexts(this);
  const bool compact = common::useCompactLayout(this);
  if (built_ && compact == compact_) return;
  built_ = true;
  compact_ = compact;
  // Taking an item out of a layout frees neither the item nor its widget, so both are deleted.
  // Spacers have no widget, and deleting null does nothing. The button holder is one of these
  // items, which is why buttons_ is cleared afterwards.
  while (QLayoutItem* item = row_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  buttons_ = nullptr;
  const QColor accent = theme.colors.accentPalette.accent;
  auto* bolt = new QLabel(QStringLiteral("⚡"));
  bolt->setObjectName(QStringLiteral("homeBolt"));
  QFont boltFont = bolt->font();
  boltFont.setPixelSize(18);
  bolt->setFont(boltFont);
  setTextColor(bolt, accent);
  QFont wordFont = theme.text.titleMedium.font();
  wordFont.setPixelSize(17);
  wordFont.setBold(true);
  // The mark is two labels because its words have different colours. The row has no spacing, so
  // the blank at the end of this text is the gap between them.
  auto* vexo = new QLabel(QStringLiteral("Vexo "));
  vexo->setFont(wordFont);
  setTextColor(vexo, theme.colors.textPrimary);
  auto* zavira = new QLabel(QStringLiteral("Zavira"));
  zavira->setFont(wordFont);
  setTextColor(zavira, accent);
  auto* tag = new QLabel(QStringLiteral("PROXY"));
  tag->setObjectName(QStringLiteral("homeProxyTag"));
  QFont tagFont = common::monoTextStyle(10, 600).font(tag->font());
  tagFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
  tag->setFont(tagFont);
  setTextColor(tag, theme.colors.textTertiary);
  row_->addWidget(bolt, 0, Qt::AlignVCenter);
  row_->addSpacing(6);
  row_->addWidget(vexo, 0, Qt::AlignVCenter);
  row_->addWidget(zavira, 0, Qt::AlignVCenter);
  row_->addSpacing(8);
  row_->addWidget(tag, 0, Qt::AlignVCenter);
  row_->addStretch(1);
  // The compact bar ends with the mark, and buttons_ stays null.
  if (compact_) return;
  buttons_ = new QWidget(this);  // under the bar at once: the dot reads its texts
  buttons_->setObjectName(QStringLiteral("homeHeaderButtons"));
  auto* buttons = new QHBoxLayout(buttons_);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(2);
  const shell::ProviderScope* scope = shell::scopeOf(this);
  // The click handler keeps the route pointer and reads it long after this function has returned,
  // so callers must pass string literals.
  auto add = [&](const char* name, const QString& glyph, const QString& label, const char* route, bool badged) {
    auto* button = new HeaderIconButton(
        glyph, label, [this, route] { pushRoute(this, QString::fromLatin1(route)); }, badged);
    button->setObjectName(QString::fromLatin1(name));
    setTextColor(button, theme.colors.textSecondary);
    // A plain button goes straight into the row. A badged one is handed to the dot widget, which
    // takes its place in the row and becomes its parent.
    if (!badged) {
      buttons->addWidget(button);
      return;
    }
    // The dot of new routing problems over the button's corner.
    buttons->addWidget(new routing::RoutingProblemsDot(
        scope != nullptr ? scope->share<routing::RoutingIssuesModel>() : nullptr, button, buttons_));
  };
  add("header-routing", QStringLiteral("⇄"), texts::routing(catalogue), "/routing", true);
  add("header-settings", QStringLiteral("⚙"), texts::settings(catalogue), "/settings/general", false);
  add("header-logs", QStringLiteral("🐞"), texts::logs(catalogue), "/logs", false);
  row_->addWidget(buttons_, 0, Qt::AlignVCenter);
}

// Takes a function and not finished strings, because the catalogue can only be found once the
// panel is in the tree.
ShieldPanel::ShieldPanel(QString prefix, std::function<Texts(const texts::AppLocalizations&)> texts, bool filledButton,
                         QWidget* parent)
    : QWidget(parent), prefix_(std::move(prefix)), texts_(std::move(texts)), filled_(filledButton) {
  // Reads the member, since the parameter of the same name has been moved from.
  setObjectName(prefix_);
}

void ShieldPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (built_) return;
  built_ = true;
  using namespace home_page_detail;
  const auto& theme = shell::themeOf(this);
  const Texts shown = texts_(shell::localizedTexts(this));
  auto* column = new QVBoxLayout(this);
  column->setAlignment(Qt::AlignCenter);
  column->setSpacing(10);
  auto* box = new QLabel(QStringLiteral("🛡"));
  box->setObjectName(prefix_ + QStringLiteral("Shield"));
  box->setFixedSize(56, 56);
  box->setAlignment(Qt::AlignCenter);
  QFont iconFont = box->font();
  iconFont.setPixelSize(26);
  box->setFont(iconFont);
  // HexArgb keeps the colour's alpha, which the default form of name() would drop.
  box->setStyleSheet(QStringLiteral("border-radius:14px;background:%1;")
                         .arg(theme.colors.accentPalette.accentSoft.name(QColor::HexArgb)));
  column->addWidget(box, 0, Qt::AlignHCenter);
  auto* title = plainLabel(prefix_ + QStringLiteral("Title"), shown.title);
  title->setFont(theme.text.titleMedium.font());
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* hint = plainLabel(prefix_ + QStringLiteral("Hint"), shown.hint);
  hint->setAlignment(Qt::AlignCenter);
  setTextColor(hint, theme.colors.textSecondary);
  column->addWidget(hint, 0, Qt::AlignHCenter);
  auto* button = new QPushButton(shown.button);
  button->setObjectName(prefix_ + QStringLiteral("Import"));
  if (filled_) button->setProperty("vexoKind", QStringLiteral("filled"));
  connect(button, &QPushButton::clicked, this, [this] { pushRoute(this, QStringLiteral("/import")); });
  column->addWidget(button, 0, Qt::AlignHCenter);
}

NoZavirasPanel::NoZavirasPanel(QWidget* parent)
    : ShieldPanel(
          QStringLiteral("noZaviras"),
          [](const texts::AppLocalizations& l) {
            return Texts{texts::noZavirasYet(l), texts::tapImportConf(l), texts::addAZavira(l)};
          },
          false, parent) {}

NoZaviraSelectedPane::NoZaviraSelectedPane(QWidget* parent)
    : ShieldPanel(
          QStringLiteral("noZaviraSelected"),
          [](const texts::AppLocalizations& l) {
            return Texts{texts::noZaviraSelected(l), texts::tapZaviraLeft(l), texts::import_(l)};
          },
          true, parent) {}

AddZaviraButton::AddZaviraButton(std::function<void()> action, QWidget* parent) : QToolButton(parent) {
  setObjectName(QStringLiteral("addZaviraButton"));
  setText(QStringLiteral("+"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  if (action) connect(this, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
}

// Tooltip and colours are read again at each show, so a theme or language changed while the button
// was hidden is picked up.
void AddZaviraButton::showEvent(QShowEvent* event) {
  QToolButton::showEvent(event);
  const auto& theme = shell::themeOf(this);
  setToolTip(texts::addAZavira(shell::localizedTexts(this)));
  setStyleSheet(QStringLiteral("QToolButton{border:none;border-radius:10px;background:%1;color:%2;font-size:18px;}")
                    .arg(theme.colors.accentPalette.accentSoft.name(QColor::HexArgb),
                         theme.colors.accentPalette.accent.name(QColor::HexArgb)));
}

SectionCountLabel::SectionCountLabel(const QString& label, int count, QWidget* parent) : QWidget(parent) {
  using namespace home_page_detail;
  setObjectName(QStringLiteral("sectionCountLabel"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  label_ = plainLabel(QStringLiteral("sectionLabel"), label);
  dot_ = plainLabel(QStringLiteral("sectionDot"), QStringLiteral("·"));
  count_ = plainLabel(QStringLiteral("sectionCount"), QString::number(count));
  for (QLabel* part : {label_, dot_, count_}) {
    setTextColor(part, shell::themeOf(this).colors.textTertiary);
    row->addWidget(part);
  }
  row->addStretch(1);
}

// Puts the line together from the labels themselves, with single blanks where the layout has its 6
// pixels: label "Tunnels" and count 12 give "Tunnels · 12".
QString SectionCountLabel::shownText() const {
  return label_->text() + QLatin1Char(' ') + dot_->text() + QLatin1Char(' ') + count_->text();
}

ZaviraSearchField::ZaviraSearchField(std::function<void(const QString&)> onChanged, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  setObjectName(QStringLiteral("zaviraSearchField"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 0, 4, 0);
  row->setSpacing(6);
  auto* icon = new QLabel(QStringLiteral("⌕"));
  icon->setObjectName(QStringLiteral("searchIcon"));
  row->addWidget(icon);
  edit_ = new QLineEdit;
  edit_->setObjectName(QStringLiteral("zaviraSearchEdit"));
  edit_->setFrame(false);
  QFont font = edit_->font();
  font.setPixelSize(13);
  edit_->setFont(font);
  row->addWidget(edit_, 1);
  clear_ = new QToolButton;
  clear_->setObjectName(QStringLiteral("zaviraSearchClear"));
  clear_->setText(QStringLiteral("✕"));
  clear_->setAutoRaise(true);
  clear_->setVisible(false);
  row->addWidget(clear_);
  // textEdited comes only from the user's own editing, so a text set by the program is not
  // reported back. The text is passed on as typed, untrimmed.
  connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
    clear_->setVisible(!text.isEmpty());
    if (onChanged_) onChanged_(text);
  });
  // textChanged comes for changes by the program too, and so keeps the clear button right after
  // setText or clear.
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) { clear_->setVisible(!text.isEmpty()); });
  // QLineEdit::clear does not emit textEdited, so the empty text has to be reported by hand or the
  // list would stay filtered.
  connect(clear_, &QToolButton::clicked, this, [this] {
    edit_->clear();
    if (onChanged_) onChanged_(QString());
  });
}

void ZaviraSearchField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  const auto& theme = shell::themeOf(this);
  edit_->setPlaceholderText(texts::searchZaviras(shell::localizedTexts(this)));
  // A plain QWidget subclass does not draw the border of its style sheet without this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  // The selector names the field itself, so the line edit and the clear button inside it do not
  // get the border as well.
  setStyleSheet(QStringLiteral("#zaviraSearchField{border:1px solid %1;border-radius:8px;}")
                    .arg(theme.colors.line.name(QColor::HexArgb)));
}

}  // namespace vexo::app::tunnels::screens
