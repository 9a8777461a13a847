/*
 * Shows the corporate connections as a captioned block of rows, each with a state dot, a name, a
 * status line and a switch. The list listens to the controller and the app state and queues one
 * rebuild for a burst of changes; it replaces its rows only when the connections or the open one
 * differ, and otherwise refreshes them in place. A row keeps no switch state of its own: a click
 * asks the controller, and the result comes back through refresh. Menus and deletion are
 * coroutines that can outlive their row, so they hold it by QPointer and test it after waiting.
 */
#include "app/corporate/corporate_network_list.hpp"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadialGradient>
#include <QUrl>
#include <QVBoxLayout>

#include <any>
#include <utility>

#include "app/common/control_colors.hpp"
#include "app/common/display_texts.hpp"
#include "app/common/figure_texts.hpp"
#include "app/common/text_styles.hpp"
#include "app/common/text_with_trailing_action.hpp"
#include "app/corporate/corporate_actions.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/dialog_sign_in_presenter.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/snack_bar.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::corporate {

namespace corporate_network_list_detail {

// The three sizes belong together: the glow reaches 8 / 2 + 6 = 10 pixels from the centre, half of
// the 20-pixel box. A larger dot or glow needs a larger box, or its edge is cut off.
constexpr int kDotSide = 8;
constexpr int kDotBox = 20;  // the dot with room for its glow
constexpr int kGlowRadius = 6;

QLabel* plainLabel(const QString& name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  // Connection names come from the user or the company: never rich text.
  label->setTextFormat(Qt::PlainText);
  return label;
}

QString languageOf(const texts::AppLocalizations& l) { return texts::languageCode(QLocale(l.localeName())); }

// Used both for the label's font and for the text measured in refresh, so that the measured width
// fits what is drawn.
common::TextStyle statusStyle() {
  common::TextStyle style;
  style.fontSize = 12;
  return style;
}

// The state dot, with a soft glow in its own colour while connected.
class StatusDot final : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(kDotBox, kDotBox); }
  void setLook(QColor color, bool glow) {
    color_ = std::move(color);
    glow_ = glow;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    if (glow_) {
      QColor inner = color_;
      // Multiplied by the colour's own alpha, so a translucent tone gets a fainter glow.
      inner.setAlphaF(0.6 * color_.alphaF());
      // The same colour at alpha 0, so that the glow fades out without shifting towards another
      // hue.
      QColor outer = color_;
      outer.setAlpha(0);
      QRadialGradient glow(centre, kDotSide / 2.0 + kGlowRadius);
      // The stop is 8 / (8 + 12) = 0.4 of the radius of 10, which is 4 pixels, the edge of the
      // dot. The fade therefore begins where the dot ends; the dot is painted over the part
      // inside.
      glow.setColorAt(kDotSide / (kDotSide + 2.0 * kGlowRadius), inner);
      glow.setColorAt(1, outer);
      p.setPen(Qt::NoPen);
      p.setBrush(glow);
      p.drawEllipse(centre, kDotSide / 2.0 + kGlowRadius, kDotSide / 2.0 + kGlowRadius);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawEllipse(centre, kDotSide / 2.0, kDotSide / 2.0);
  }

 private:
  QColor color_;
  bool glow_ = false;
};

QRect overlayRectOf(const QWidget* widget, QPoint at, QSize size) {
  // Anchors are given in the coordinates of the router's view, where the menu is shown; without a
  // router the widget's window stands in. The way over global coordinates works whether or not the
  // two share a parent.
  shell::Router* router = tunnels::actionRouterOf(widget);
  const QWidget* overlay = router != nullptr ? router->view() : widget->window();
  return QRect(overlay->mapFromGlobal(widget->mapToGlobal(at)), size);
}

// A menu opened by a gesture runs on its own; what fails in it is the
// delete's, which logs and shows its own failure.
void runMenuDetached(QPointer<CorporateNetworkRow> row, QRect anchor) {
  // The gesture may reach here after the row is gone, so the pointer is tested before the
  // coroutine starts.
  if (row.isNull()) return;
  auto running = row->openMenu(anchor);
  running.then([](const bridge::Future<void>& done) {
    if (done.failed())
      shell::uiLog(QStringLiteral("[CorporateSection] the menu failed: ") + shell::uiErrorLogText(done.error()));
  });
}

// The chosen entry ("settings", "delete"), none when dismissed.
bridge::Future<std::optional<QString>> showRowMenu(QWidget* row, const std::string& id, QRect anchor) {
  shell::Router* router = tunnels::actionRouterOf(row);
  // Without a router no menu can be shown, and the caller sees the same result as for a dismissed
  // one.
  if (router == nullptr) co_return std::nullopt;
  const texts::AppLocalizations& l = shell::localizedTexts(row);
  const shell::AppTheme& theme = shell::themeOf(row);
  const QString suffix = QString::fromStdString(id);
  auto* menu = new QFrame;
  menu->setObjectName(QStringLiteral("corp-menu-") + suffix);
  menu->setProperty("vexoKind", QStringLiteral("card"));
  auto* column = new QVBoxLayout(menu);
  column->setContentsMargins(4, 4, 4, 4);
  column->setSpacing(0);
  const auto addItem = [&](const QString& value, const QString& glyph, const QString& label) {
    auto* item = new QPushButton(glyph + QStringLiteral("  ") + label, menu);
    item->setObjectName(QStringLiteral("corp-menu-") + value + QLatin1Char('-') + suffix);
    item->setProperty("vexoKind", QStringLiteral("text"));
    item->setAccessibleName(label);
    // The value travels as a QString inside std::any, and the any_cast below must name that same
    // type. The menu is the connection's context, so the connection ends with it.
    QObject::connect(item, &QPushButton::clicked, menu, [router, value] { router->pop(std::any(value)); });
    column->addWidget(item);
    return item;
  };
  addItem(QStringLiteral("settings"), QStringLiteral("⚙"), texts::settings(l));
  auto* divider = new QFrame(menu);
  divider->setObjectName(QStringLiteral("corp-menu-divider"));
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(common::cssColor(theme.colors.line)));
  column->addWidget(divider);
  QPushButton* remove = addItem(QStringLiteral("delete"), QStringLiteral("🗑"), texts::delete_(l));
  remove->setStyleSheet(QStringLiteral("color: %1;").arg(common::cssColor(theme.scheme.error)));
  auto choosing = router->showDialog(menu, shell::Router::DialogOptions{.barrierDismissible = true, .anchor = anchor});
  const std::any answer = co_await choosing;
  // The pointer form of any_cast gives null for an empty answer or another type, where the value
  // form would throw.
  const QString* value = std::any_cast<QString>(&answer);
  co_return value == nullptr ? std::nullopt : std::optional<QString>(*value);
}

}  // namespace corporate_network_list_detail

std::optional<std::string> corporateIdFromLocation(const QString& location) {
  // Takes the path without query or fragment and skips empty pieces: "/corporate/abc/settings?x=1"
  // gives "corporate", "abc" and "settings", so the id is "abc". "/corporate" alone has one piece
  // and gives none.
  const QStringList segments = QUrl(location).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segments.size() < 2 || segments.front() != QLatin1String("corporate")) return std::nullopt;
  return segments.at(1).toStdString();
}

std::vector<CorporateConnection> corporateMatches(const std::vector<CorporateConnection>& connections, bool available,
                                                  const QString& query) {
  // An offer that is switched off hides the connections, whatever the query says.
  if (!available) return {};
  const QString q = query.toLower();
  std::vector<CorporateConnection> result;
  for (const auto& c : connections) {
    // An empty query keeps every connection; otherwise the name or the server address must contain
    // it, without regard to case.
    if (q.isEmpty() || QString::fromStdString(c.name).toLower().contains(q) ||
        QString::fromStdString(c.serverUrl).toLower().contains(q))
      result.push_back(c);
  }
  return result;
}

std::vector<CorporateConnection> corporateMatches(const CorporateController& controller, const QString& query) {
  return corporateMatches(controller.connections(), controller.corporateAvailable(), query);
}

bool locationShowsCorporate(const QString& location, const std::string& id) {
  const QString page = QStringLiteral("/corporate/") + QString::fromStdString(id);
  const QString path = location.section(QLatin1Char('?'), 0, 0).section(QLatin1Char('#'), 0, 0);
  // The slash keeps ids apart that begin alike: for id "a1", "/corporate/a1/settings" matches and
  // "/corporate/a12" does not.
  return path == page || path.startsWith(page + QLatin1Char('/'));
}

// The switch has no default, so a compiler can warn about a tone that is added and not handled;
// the last return covers values outside the enum.
QColor corpToneColor(const QWidget* context, CorpStatusTone tone) {
  const auto& colors = shell::themeOf(context).colors;
  switch (tone) {
    case CorpStatusTone::quiet:
      return colors.textFaint;
    case CorpStatusTone::connected:
      return colors.accentPalette.accent;
    case CorpStatusTone::busy:
      return colors.status.warning;
    case CorpStatusTone::failed:
      return colors.status.danger;
  }
  return colors.textFaint;
}

// ---- the switch ----

CorporateSwitch::CorporateSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

// Changes the picture alone and emits nothing, so refresh can call it without starting a switch.
// The state is separate from QAbstractButton's checked state, and a click does not alter it.
void CorporateSwitch::setOn(bool on) {
  if (on_ == on) return;
  on_ = on;
  update();
}

void CorporateSwitch::paintEvent(QPaintEvent*) {
  const auto& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Its own size, centred in whatever room the row gives it.
  QRectF box(QPointF(0, 0), QSizeF(sizeHint().boundedTo(size())));
  box.moveCenter(QRectF(rect()).center());
  // The track is inset by 3 above and below and the thumb by 2, so the thumb stands out one pixel
  // over the track on each side.
  const QRectF track = box.adjusted(1, 3, -1, -3);
  QColor trackColor = on_ ? colors.accentPalette.accentSoft : colors.surfaceHigh;
  QColor thumb = on_ ? colors.accentPalette.accent : colors.lineStrong;
  // A disabled switch keeps its on or off colours and shows them at 0.4 of their alpha.
  if (!isEnabled()) {
    trackColor.setAlphaF(trackColor.alphaF() * 0.4);
    thumb.setAlphaF(thumb.alphaF() * 0.4);
  }
  p.setPen(QPen(colors.line, 1));
  p.setBrush(trackColor);
  p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  const double d = box.height() - 4;
  // The thumb stays 2 pixels from the right end when on and from the left end when off.
  const double x = on_ ? box.right() - d - 2 : box.left() + 2;
  p.setPen(Qt::NoPen);
  p.setBrush(thumb);
  p.drawEllipse(QRectF(x, box.top() + 2, d, d));
}

// ---- the row ----

CorporateNetworkRow::CorporateNetworkRow(CorporateConnection connection, bool selected, bool tunEnabled,
                                         QWidget* parent)
    : QFrame(parent),
      connection_(std::move(connection)),
      selected_(selected),
      tunEnabled_(tunEnabled),
      gesture_([this] { corporate_network_list_detail::runMenuDetached(this, rectInOverlay()); }) {
  namespace d = corporate_network_list_detail;
  // The id is part of the object names, so the widgets of different rows can be told apart.
  const QString id = QString::fromStdString(connection_.id);
  setObjectName(QStringLiteral("corp-row-") + id);
  setProperty("selected", selected_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 12, 8);
  row->setSpacing(6);
  dot_ = new d::StatusDot(this);
  dot_->setObjectName(QStringLiteral("corp-dot-") + id);
  row->addWidget(dot_, 0, Qt::AlignVCenter);

  auto* texts = new QWidget;
  auto* column = new QVBoxLayout(texts);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  name_ = d::plainLabel(QStringLiteral("corp-name-") + id, texts);
  name_->setWordWrap(true);
  QFont nameFont = name_->font();
  nameFont.setWeight(QFont::DemiBold);
  name_->setFont(nameFont);
  // At most two lines; a longer name ends in an ellipsis.
  name_->setMaximumHeight(2 * QFontMetrics(nameFont).lineSpacing());
  column->addWidget(name_);
  status_ = d::plainLabel(QStringLiteral("corp-status-") + id, texts);
  status_->setWordWrap(true);
  status_->setFont(d::statusStyle().font(status_->font()));
  column->addWidget(status_);

  switch_ = new CorporateSwitch;
  switch_->setObjectName(QStringLiteral("corp-switch-") + id);
  switch_->setAccessibleName(QString::fromStdString(connection_.name));
  QPointer<CorporateNetworkRow> self(this);
  connect(switch_, &QAbstractButton::clicked, this, [self] {
    // Asks for the opposite of what is shown. The switch does not flip by itself: it moves when
    // refresh reads the controller's answer, so a refused or cancelled start leaves it off.
    if (self) self->switchChanged(!self->switch_->on());
  });
  parts_ = new common::TextWithTrailingAction(texts, switch_, {}, common::AdaptiveRowSpacing{12, 8, 0, 0});
  row->addWidget(parts_, 1);
  // Has to come last, as refresh writes to the dot, both labels, the switch and parts_, which must
  // all exist by then.
  refresh(tunEnabled_);
}

CorporateNetworkRow::~CorporateNetworkRow() = default;

// Draws the row anew from the controller's current state. Without a controller it falls back to a
// default state and an off switch, so a row can be built outside a full app.
void CorporateNetworkRow::refresh(bool tunEnabled) {
  namespace d = corporate_network_list_detail;
  tunEnabled_ = tunEnabled;
  const auto* controller = shell::findModel<CorporateController>(this);
  const texts::AppLocalizations& l = shell::localizedTexts(this);
  const bridge::CorpState state = controller != nullptr ? controller->stateOf(connection_.id) : bridge::CorpState{};
  line_ = corpStatusLine(l, state, tunEnabled_);
  const bool on = controller != nullptr && controller->isSwitchedOn(connection_.id);
  const QColor tone = corpToneColor(this, line_.tone);
  // The cast relies on the constructor, which makes dot_ as a StatusDot. The glow is kept for the
  // connected tone.
  static_cast<d::StatusDot*>(dot_)->setLook(tone, line_.tone == CorpStatusTone::connected);
  dot_->setProperty("tone", static_cast<int>(line_.tone));
  // The name comes from outside the app, so it is cleaned to a single line before it is shown.
  name_->setText(common::sanitizeSingleLine(QString::fromStdString(connection_.name)));
  status_->setText(line_.text);
  // For the quiet tone the text uses the secondary colour instead of the dot's faint one; the
  // other tones colour dot and text alike.
  const QColor statusColor = line_.tone == CorpStatusTone::quiet ? shell::themeOf(this).colors.textSecondary : tone;
  status_->setStyleSheet(QStringLiteral("color: %1;").arg(common::cssColor(statusColor)));
  switch_->setOn(on);
  // Without TUN mode nothing can be switched on, but anything can be off.
  switch_->setEnabled(tunEnabled_ || on);
  // The detail, when there is one, is measured in place of the shown text, in the status label's
  // own style.
  parts_->setMeasureTexts({common::MeasuredText{line_.detail.value_or(line_.text), d::statusStyle(), true}});
  update();
}

void CorporateNetworkRow::switchChanged(bool on) {
  auto* controller = shell::findModel<CorporateController>(this);
  // Checked again here because the request can be made by a call as well as by a click; a disabled
  // switch starts nothing.
  if (controller == nullptr || !switch_->isEnabled()) return;
  if (!on) {
    // Its failures land in the connection's state.
    (void)controller->switchOff(connection_.id);
    return;
  }
  // The sign-in's dialogs stand on the root navigator, so they stay when the
  // list is rebuilt or left.
  auto presenter = std::make_shared<DialogSignInPresenter>(tunnels::actionRouterOf(this));
  (void)switchOnAfterOtherVpnCheck(this, *controller, connection_.id, std::move(presenter));
}

// The anchor for a menu opened by gesture_, which covers the whole row, while a context menu is
// anchored at the pointer.
QRect CorporateNetworkRow::rectInOverlay() const {
  return corporate_network_list_detail::overlayRectOf(this, QPoint(0, 0), size());
}

bridge::Future<void> CorporateNetworkRow::openMenu(QRect anchor) {
  // The list may delete this row while the menu is open. After the wait, members are reached
  // through self, and not before it has been tested.
  QPointer<CorporateNetworkRow> self = this;
  auto choosing = corporate_network_list_detail::showRowMenu(this, connection_.id, anchor);
  const std::optional<QString> value = co_await choosing;
  if (!value || self.isNull()) co_return;
  if (*value == QLatin1String("settings")) {
    if (shell::Router* router = tunnels::actionRouterOf(self))
      router->go(QStringLiteral("/corporate/") + QString::fromStdString(self->connection_.id) +
                 QStringLiteral("/settings"));
    co_return;
  }
  if (*value == QLatin1String("delete")) {
    // The connection is passed by value, so the deletion keeps its id and name even if the row
    // goes while the question is open.
    auto deleting = deleteCorporateFromRow(self, self->connection_);
    co_await deleting;
  }
}

void CorporateNetworkRow::mousePressEvent(QMouseEvent* event) {
  // A press that gesture_ does not take goes on to the base class; one that it takes is accepted
  // here, so it does not reach the parent.
  if (!gesture_.press(*event)) {
    QFrame::mousePressEvent(event);
    return;
  }
  event->accept();
}

void CorporateNetworkRow::mouseMoveEvent(QMouseEvent* event) {
  gesture_.move(*event);
  QFrame::mouseMoveEvent(event);
}

void CorporateNetworkRow::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = gesture_.release(*event, rect());
  // Accepted before the navigation, since neither the row nor its members may be touched once go
  // has run.
  event->accept();
  if (!tap) return;
  // The route's page may rebuild the list and delete this row.
  if (shell::Router* router = tunnels::actionRouterOf(this))
    router->go(QStringLiteral("/corporate/") + QString::fromStdString(connection_.id));
}

void CorporateNetworkRow::contextMenuEvent(QContextMenuEvent* event) {
  // An empty rectangle at the pointer's position, so the menu opens there and not at the row's
  // edge.
  corporate_network_list_detail::runMenuDetached(
      this, corporate_network_list_detail::overlayRectOf(this, event->pos(), QSize(0, 0)));
  event->accept();
}

void CorporateNetworkRow::paintEvent(QPaintEvent*) {
  const auto& colors = shell::themeOf(this).colors;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = colors.surface;
  QColor outline = colors.line;
  // The selected row uses the accent colour twice, at 0.1 for the fill and at 0.4 for the outline.
  if (selected_) {
    fill = colors.accentPalette.accent;
    fill.setAlphaF(0.1);
    outline = colors.accentPalette.accent;
    outline.setAlphaF(0.4);
  }
  p.setPen(QPen(outline, 1));
  p.setBrush(fill);
  // Half a pixel inwards, so that the outline, one pixel wide, lies wholly inside the widget and
  // is not cut at its edges.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- the block ----

CorporateNetworkList::CorporateNetworkList(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("corporate-networks"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(14, 0, 14, 8);
  column_->setSpacing(6);
  caption_ = corporate_network_list_detail::plainLabel(QStringLiteral("corporate-networks-caption"), this);
  column_->addWidget(caption_);
  // Hidden until a rebuild finds something to show, so an empty block takes no room.
  setVisible(false);
  // The scope may not be reachable yet while the widget is being built; then setInputs or the
  // first showEvent binds the models.
  if (shell::scopeOf(this) != nullptr) bindModels();
}

void CorporateNetworkList::bindModels() {
  // Connects once, however often it is called; a second connection would run the slot twice for
  // each change. While there is no scope bound_ stays false, so a later call can try again.
  if (bound_ || shell::scopeOf(this) == nullptr) return;
  bound_ = true;
  controller_ = shell::findModel<CorporateController>(this);
  appState_ = shell::findModel<shell::AppStateModel>(this);
  if (controller_)
    connect(controller_.data(), &CorporateController::changed, this, &CorporateNetworkList::scheduleRebuild);
  if (appState_)
    connect(appState_.data(), &shell::AppStateModel::changed, this, &CorporateNetworkList::scheduleRebuild);
}

void CorporateNetworkList::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // For a list shown before its models were bound. Later shows do nothing here, as the signals
  // keep the rows current.
  if (!bound_) {
    bindModels();
    rebuild();
  }
}

// Replaces both inputs and rebuilds at once, not through the queue. No search text counts as an
// empty query and so matches every connection.
void CorporateNetworkList::setInputs(std::optional<QString> searchText, std::optional<std::string> openId) {
  search_ = std::move(searchText);
  openId_ = std::move(openId);
  bindModels();
  rebuild();
}

// The app state decides when it is there, and the controller's own answer is the fallback; with
// neither, TUN counts as off.
bool CorporateNetworkList::tunEnabled() const {
  if (appState_) return appState_->tunEnabled;
  return controller_ && controller_->tunModeOn();
}

void CorporateNetworkList::scheduleRebuild() {
  if (queued_) return;
  queued_ = true;
  // Queued, so a change raised inside a row's own handler cannot delete that row before the
  // handler returns. Further changes find queued_ set and join this run. With the list as context,
  // the call is dropped if the list is destroyed first.
  QMetaObject::invokeMethod(
      this, [this] { rebuild(); }, Qt::QueuedConnection);
}

CorporateNetworkRow* CorporateNetworkList::rowOf(const std::string& id) const {
  for (const auto& row : rows_)
    if (row && row->connection().id == id) return row.data();
  return nullptr;
}

void CorporateNetworkList::rebuild() {
  // Cleared first, so that a change raised during the rebuild queues another run instead of being
  // lost.
  queued_ = false;
  shown_ = controller_ ? corporateMatches(*controller_, search_.value_or(QString()))
                       : std::vector<CorporateConnection>{};
  const bool tun = tunEnabled();
  setVisible(!shown_.empty());
  // The rows stay while they show the same connections (a state change
  // only redraws them, so a pressed switch is never deleted under it).
  QStringList shape;
  // Ids and names are listed because a row keeps its own copy of the connection and refresh reads
  // the name from there. Anything else a row shows from that copy would have to be added here, or
  // it would go stale.
  for (const auto& c : shown_) shape << QString::fromStdString(c.id) << QString::fromStdString(c.name);
  // The open connection counts too, as a row takes its selected look at construction; "-" stands
  // for none.
  shape << QString::fromStdString(openId_.value_or("-"));
  // Joined with a control character, so that neighbouring parts do not run together: "ab", "c" and
  // "a", "bc" stay different.
  const QString joined = shape.join(QChar(0x1f));
  if (joined == shape_) {
    for (const auto& row : rows_)
      if (row) row->refresh(tun);
    return;
  }
  shape_ = joined;
  // Deleting a row also takes it out of the layout and the parent, so the new rows begin under the
  // caption.
  for (const auto& row : rows_) delete row.data();
  rows_.clear();
  if (shown_.empty()) return;
  const auto& l = shell::localizedTexts(this);
  const auto& theme = shell::themeOf(this);
  // Upper case follows the catalogue's language, as the rules differ between languages; Turkish,
  // for one, has a dotted capital I.
  caption_->setText(
      common::upperForLanguage(texts::corporateNetworks(l), corporate_network_list_detail::languageOf(l)));
  const common::TextStyle caption = common::monoCaptionStyle(10.5, theme.colors.accentPalette.accent);
  caption_->setFont(caption.font(font()));
  caption_->setStyleSheet(QStringLiteral("color: %1;").arg(common::cssColor(theme.colors.accentPalette.accent)));
  for (const auto& c : shown_) {
    // An optional without a value equals no id, so no row is selected when nothing is open.
    auto* row = new CorporateNetworkRow(c, openId_ == c.id, tun, this);
    column_->addWidget(row);
    rows_.emplace_back(row);
  }
}

// ---- delete ----

bridge::Future<void> deleteCorporateFromRow(QWidget* row, CorporateConnection connection) {
  QPointer<QWidget> self(row);
  const texts::AppLocalizations& l = shell::localizedTexts(row);
  auto asking = tunnels::askQuestion(
      row, tunnels::QuestionDialog{.name = QStringLiteral("corp-delete"),
                                   .title = {},
                                   .text = texts::deleteSavedPassword(l, QString::fromStdString(connection.name)),
                                   .cancelLabel = texts::cancelAlt(l),
                                   .confirmLabel = texts::delete_(l)});
  const bool yes = co_await asking;
  // A refusal stops here, and so does a row that vanished while the question was open: nothing is
  // deleted in either case.
  if (!yes || self.isNull()) co_return;
  // Looked up after the answer, through the row that was just found alive, and not held across the
  // question.
  QPointer<CorporateController> controller = shell::findModel<CorporateController>(self);
  if (!controller) co_return;
  // A page of the deleted connection is never left open.
  if (shell::Router* router = tunnels::actionRouterOf(self);
      router != nullptr && locationShowsCorporate(router->currentLocation(), connection.id))
    router->go(QStringLiteral("/tunnels"));
  // The failure is carried out of the handler and reported below. It is not thrown on, so the menu
  // that awaits this coroutine ends normally.
  std::exception_ptr failure;
  try {
    // The page change above may already have removed the row, so from here on the code uses the
    // controller and its own copy of the connection, not the row.
    auto deleting = controller->deleteConnection(connection.id);
    co_await deleting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const QString text = shell::uiErrorLogText(failure);
  shell::uiLog(QStringLiteral("[CorporateSection] deleting ") + QString::fromStdString(connection.id) +
               QStringLiteral(" failed: ") + text);
  // Shown through the app-wide messenger key, which does not depend on the row still existing; log
  // and message carry the same text.
  tunnels::showActionSnack(&shell::appScaffoldMessengerKey(), text);
}

}  // namespace vexo::app::corporate
