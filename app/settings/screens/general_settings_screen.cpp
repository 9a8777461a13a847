/*
 * Fills the general settings page with live tiles and asks for the mixed port and the bypass list
 * in dialogs. The constructor only places an empty page; the first show that finds a provider
 * scope runs bind(), which frames the page, looks up the models and fills the slots once. Most
 * tiles sit in boxes that are built again when a model they follow changes. A tap starts a change
 * as a detached future, and the model's notice brings the new value back to the tile. The dialogs
 * return their answer through the router's pop.
 */
#include "app/settings/screens/general_settings_screen.hpp"

#include <exception>
#include <utility>

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "app/common/text_styles.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/settings/general_settings_page.hpp"
#include "app/settings/screens/geoip_card.hpp"
#include "app/settings/screens/settings_navigation.hpp"
#include "app/settings/update/update_controller.hpp"
#include "app/settings/settings_tiles.hpp"
#include "app/shell/model_support.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/appearance_model.hpp"
#include "app/shell/country_database_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/link_scheme_model.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/shell_pages.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/routing_issues_logs_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/mixed_port_action.hpp"

namespace vexo::app::settings {

namespace general_screen_detail {

// HexArgb writes #AARRGGBB, so a translucent colour keeps its alpha in the style sheet; opaque red
// becomes #ffff0000.
QString gsCss(const QColor& c) { return c.name(QColor::HexArgb); }

// Runs a switch's change; a failure is logged ("<what>: <error>") and
// never reaches the event loop, and the switch stays where its model is.
bridge::Future<void> changeLogged(std::function<bridge::Future<void>()> change, std::string what, shell::LogSink log) {
  // One catch covers both a throw while change() starts and a failure that comes out of the await.
  // The exception is kept and logged after the handler has ended. With an empty sink it is dropped
  // without a line.
  std::exception_ptr failure;
  try {
    auto changing = change();
    co_await changing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log(what + ": " + diagnostics::errorLogText(failure).toStdString());
}

// For slots, which cannot await. The arguments are moved into the coroutine, so it does not depend
// on the tap handler's locals after the future is let go here.
void runLogged(std::function<bridge::Future<void>()> change, std::string what, shell::LogSink log) {
  auto running = changeLogged(std::move(change), std::move(what), std::move(log));
  (void)running;
}

// Drops the future as runLogged does, but logs nothing, so it suits actions that deal with their
// own failures. start() is called before this returns, which is what lets the call sites capture
// by reference.
template <class F>
void startDetached(F&& start) {
  auto running = start();
  (void)running;
}

// A slot's content built again from the models each time one notifies,
// once per turn of the loop (a notice inside a tap never deletes the tile
// being tapped).
class RebuiltBox final : public QWidget {
 public:
  // The first build runs inside the constructor, so parent must already sit where the texts and
  // the theme can be found. The layout is made first because rebuildNow() adds to it.
  RebuiltBox(std::function<QWidget*(QWidget*)> build, QWidget* parent) : QWidget(parent), build_(std::move(build)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    rebuildNow();
  }
  // Several notices in one turn lead to a single rebuild: the first sets queued_ and starts the
  // timer, the next ones return at once.
  void schedule() {
    if (queued_) return;
    queued_ = true;
    // The box is the timer's context object, so a box destroyed before the timeout is not called
    // back.
    QTimer::singleShot(0, this, [this] {
      // Cleared before the build, so a notice that arrives while the content is being made queues
      // another pass instead of being lost.
      queued_ = false;
      rebuildNow();
    });
  }

 private:
  // The old content goes before the new one is made, so the two never share the layout or carry
  // the same object names side by side. Focus and other widget state are lost here, which is why
  // build_ must read what it shows from the models. A null result leaves the box empty.
  void rebuildNow() {
    delete content_;
    content_ = build_(this);
    if (content_) {
      layout()->addWidget(content_);
      // Shown explicitly, because on later passes the box is usually visible already when its new
      // child is created.
      content_->show();
    }
  }
  std::function<QWidget*(QWidget*)> build_;
  // Becomes null if the content is deleted elsewhere, so the delete in rebuildNow() cannot hit it
  // a second time.
  QPointer<QWidget> content_;
  bool queued_ = false;
};

QLabel* gsLabel(const QString& text, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // Plain text keeps a "<" in the text from being read as markup, which QLabel's automatic format
  // could do.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(gsCss(colour)));
  return label;
}

QLabel* chevron(QWidget* parent) {
  return gsLabel(QString::fromUtf8("\u203A"), shell::themeOf(parent).colors.textTertiary, parent);
}

// A dialog's frame: title, content, Cancel and a filled Save.
QFrame* dialogFrame(const QString& title, QWidget* content, QPushButton** save, QPushButton** cancel,
                    const texts::AppLocalizations& t) {
  // The frame is made without a parent, so the caller has to hand it on; both callers pass it to
  // the router's showDialog(). The two buttons are returned unconnected through the out
  // parameters.
  auto* frame = new QFrame;
  frame->setProperty("vexoKind", QStringLiteral("card"));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(14);
  auto* heading = new QLabel(title, frame);
  heading->setTextFormat(Qt::PlainText);
  QFont font = heading->font();
  font.setPixelSize(18);
  font.setWeight(QFont::DemiBold);
  heading->setFont(font);
  column->addWidget(heading);
  // Moves the content under the frame, which then deletes it together with the dialog.
  content->setParent(frame);
  column->addWidget(content);
  auto* buttons = new QHBoxLayout;
  // The stretch comes before the buttons and takes the spare width, so Cancel and Save stand
  // together at the far end.
  buttons->addStretch(1);
  *cancel = new QPushButton(texts::cancelAlt(t), frame);
  (*cancel)->setObjectName(QStringLiteral("dialog-cancel"));
  (*cancel)->setProperty("vexoKind", QStringLiteral("text"));
  *save = new QPushButton(texts::saveAlt(t), frame);
  (*save)->setObjectName(QStringLiteral("dialog-save"));
  (*save)->setProperty("vexoKind", QStringLiteral("filled"));
  buttons->addWidget(*cancel);
  buttons->addWidget(*save);
  column->addLayout(buttons);
  return frame;
}

// opacity runs from 0 to 1 and becomes the alpha of the theme's primary text colour; the label
// itself gets no opacity effect.
QLabel* dimNote(const QString& text, QWidget* parent, double opacity) {
  auto* note = new QLabel(text, parent);
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  QColor colour = shell::themeOf(parent).colors.textPrimary;
  colour.setAlphaF(opacity);
  note->setStyleSheet(QStringLiteral("color: %1;").arg(gsCss(colour)));
  return note;
}

}  // namespace general_screen_detail

namespace gsd = general_screen_detail;

// Exactly one of the two results is set. " 7890 " is trimmed and gives port 7890; "abc" and an
// empty field give the integer message; "0", "-5" and "65536" give the range message, while 1 and
// 65535 are still accepted.
MixedPortCheck checkMixedPortText(const texts::AppLocalizations& t, const QString& text) {
  bool ok = false;
  // The wide type lets 3000000000 parse and get the range message, where a 32-bit parse would call
  // it no integer. A number too long even for 64 bits clears ok and gets the integer message.
  const qlonglong n = text.trimmed().toLongLong(&ok, 10);
  if (!ok) return {std::nullopt, texts::mustBeAnInteger(t)};
  if (n > 0 && n < 65536) return {static_cast<int>(n), std::nullopt};
  return {std::nullopt, texts::outOfRangeUse(t)};
}

// Resolves to the checked port, or to nullopt when the anchor is gone, no router is found or the
// dialog closes without a value. The coroutine waits at showDialog() while the dialog is open.
bridge::Future<std::optional<int>> askMixedPort(QPointer<QWidget> anchor, int current) {
  shell::Router* router = anchor ? shell::pageRouter(anchor) : nullptr;
  if (router == nullptr) co_return std::nullopt;
  const texts::AppLocalizations& t = shell::localizedTexts(anchor);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(texts::portAlt(t), content);
  column->addWidget(label);
  auto* field = new QLineEdit(QString::number(current), content);
  field->setObjectName(QStringLiteral("mixed-port-field"));
  field->setPlaceholderText(texts::default_(t));
  // Only a hint for on-screen keyboards. Letters can still be typed or pasted, so the text is
  // checked again on saving.
  field->setInputMethodHints(Qt::ImhDigitsOnly);
  column->addWidget(field);
  auto* error = new QLabel(content);
  error->setObjectName(QStringLiteral("mixed-port-error"));
  error->setTextFormat(Qt::PlainText);
  error->setStyleSheet(QStringLiteral("color: %1;").arg(gsd::gsCss(shell::themeOf(anchor).colors.signalColors.danger)));
  error->hide();
  column->addWidget(error);
  column->addWidget(gsd::dimNote(texts::portsBelowMay(t), content, 0.7));
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;
  QFrame* frame = gsd::dialogFrame(texts::mixedPort(t), content, &save, &cancel, t);
  frame->setObjectName(QStringLiteral("mixed-port-dialog"));
  frame->setMinimumWidth(360);
  QPointer<shell::Router> routerRef;
  // A bad value shows its message and leaves the dialog open for another try. A good one hides the
  // message and pops with a plain int, the exact type that the any_cast below asks for.
  const auto check = [router, field, error, &t] {
    const MixedPortCheck result = checkMixedPortText(t, field->text());
    if (result.error) {
      error->setText(*result.error);
      error->show();
      return;
    }
    error->hide();
    router->pop(std::any(*result.port));
  };
  QObject::connect(save, &QPushButton::clicked, frame, check);
  // Return in the field takes the same path as Save, so it cannot bypass the check.
  QObject::connect(field, &QLineEdit::returnPressed, frame, check);
  // Popping without a value leaves the result without an int, which the caller sees as nullopt.
  QObject::connect(cancel, &QPushButton::clicked, frame, [router] { router->pop(); });
  auto showing = router->showDialog(frame);
  // The old number is selected, so typing replaces it at once.
  field->setFocus();
  field->selectAll();
  const std::any result = co_await showing;
  // The pointer form of any_cast gives null for an empty or differently typed result instead of
  // throwing.
  if (const int* port = std::any_cast<int>(&result)) co_return *port;
  co_return std::nullopt;
}

// An empty string is a real answer here and stands for an emptied list, while nullopt means that
// nothing was chosen. Callers must keep the two apart.
bridge::Future<std::optional<std::string>> askBypassList(QPointer<QWidget> anchor, std::string current) {
  shell::Router* router = anchor ? shell::pageRouter(anchor) : nullptr;
  if (router == nullptr) co_return std::nullopt;
  const texts::AppLocalizations& t = shell::localizedTexts(anchor);
  auto* content = new QWidget;
  content->setFixedWidth(560);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(gsd::dimNote(texts::addressesBeginningFollowing(t), content, 0.7));
  auto* field = new QPlainTextEdit(QString::fromStdString(current), content);
  field->setObjectName(QStringLiteral("bypass-list-field"));
  field->setPlaceholderText(QStringLiteral("localhost;127.*;192.168.*"));
  field->setFont(common::monoTextStyle(12).font(field->font()));
  // The entries are addresses and patterns, so their direction must not follow a right-to-left
  // interface language.
  common::keepValueLeftToRight(field);
  field->setFixedHeight(120);
  column->addWidget(field);
  QPushButton* save = nullptr;
  QPushButton* cancel = nullptr;
  QFrame* frame = gsd::dialogFrame(texts::proxyBypassList(t), content, &save, &cancel, t);
  frame->setObjectName(QStringLiteral("bypass-list-dialog"));
  // Only the outer white space is trimmed; line breaks between entries stay in the text. The
  // conversion to std::string matters, as the any_cast below matches that type and no QString.
  QObject::connect(save, &QPushButton::clicked, frame,
                   [router, field] { router->pop(std::any(field->toPlainText().trimmed().toStdString())); });
  QObject::connect(cancel, &QPushButton::clicked, frame, [router] { router->pop(); });
  auto showing = router->showDialog(frame);
  field->setFocus();
  const std::any result = co_await showing;
  if (const std::string* text = std::any_cast<std::string>(&result)) co_return *text;
  co_return std::nullopt;
}

// No model or text is read here, since the screen may not yet be placed under a provider scope.
// bind() does that later.
GeneralSettingsScreen::GeneralSettingsScreen(GeneralSettingsScreenOptions options, QWidget* parent, shell::LogSink log)
    : QWidget(parent), options_(std::move(options)), log_(std::move(log)) {
  setObjectName(QStringLiteral("general-settings-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  page_ = new GeneralSettingsPage(nullptr, log_);
  // The texts are read once the page is placed under the catalogue.
  column->addWidget(page_);
}

// Runs on each show, also when a hidden screen comes back; bind() itself decides whether there is
// anything left to do.
void GeneralSettingsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  bind();
}

void GeneralSettingsScreen::bind() {
  // Without a scope it returns with filled_ still false, so a later show tries again.
  if (filled_ || shell::scopeOf(this) == nullptr) return;
  // Set before the building starts, so a further show cannot add a second set of tiles to the
  // slots.
  filled_ = true;
  const auto& t = shell::localizedTexts(this);
  // The section page frames the general page under its title.
  layout()->removeWidget(page_);
  section_ = new SettingsSectionPage(SettingsSection::general, texts::general(t), texts::connectionBehaviourKill(t),
                                     page_, this);
  layout()->addWidget(section_);
  section_->show();
  // The page already sits inside section_ at this point, and its slots are filled only after this
  // call.
  page_->bind();

  using Slot = GeneralSettingsPage::Slot;
  // Each model may be missing, and a QPointer turns null when its model is destroyed. The builders
  // and handlers below outlive this call and hold copies, so they test the pointer again when they
  // run.
  const QPointer<shell::AppStateModel> state = shell::findModel<shell::AppStateModel>(this);
  const QPointer<shell::LinkSchemeModel> links = shell::findModel<shell::LinkSchemeModel>(this);
  const QPointer<shell::AppearanceModel> appearance = shell::findModel<shell::AppearanceModel>(this);
  const QPointer<corporate::CorporateController> corporate = shell::findModel<corporate::CorporateController>(this);
  const QPointer<tunnels::ActiveZaviraController> tunnel = shell::findModel<tunnels::ActiveZaviraController>(this);
  const shell::LogSink log = log_;
  // Moves content into a slot and its layout. A missing slot or null content is skipped, and a
  // slot that exists must already have a layout.
  const auto place = [this](Slot which, QWidget* content) {
    QWidget* box = page_->slot(which);
    if (box == nullptr || content == nullptr) return;
    content->setParent(box);
    box->layout()->addWidget(content);
  };
  // The boxes built at once read the catalogue through their parent.
  const auto slotBox = [this](Slot which) { return page_->slot(which); };

  // ---- Connection ----
  auto* connection = new gsd::RebuiltBox(
      [state, links, log](QWidget* parent) -> QWidget* {
        const auto& tt = shell::localizedTexts(parent);
        std::vector<QWidget*> tiles;
        // Without autostart support the tile is left out altogether, not merely disabled.
        if (state && state->autostartSupported) {
          const bool admin = state->isAdministrator;
          // Without administrator rights change stays empty, so the tile has nothing to call, and
          // its subtitle says that the rights are required.
          std::function<void(bool)> change;
          if (admin) {
            // parent is the RebuiltBox that holds this tile, so it exists for as long as the tile
            // can be clicked.
            change = [parent, state](bool on) {
              gsd::startDetached([&] { return shell::switchStartAtLogon(parent, state, on); });
            };
          }
          auto* tile = new SettingsSwitchTile(QString::fromUtf8("\u23FB"), texts::startWithWindows(tt),
                                              admin ? texts::launchesZaviraAutomatically(tt)
                                                    : texts::requiresAdministratorRights(tt),
                                              state->autostartEnabled, std::move(change));
          tile->setObjectName(QStringLiteral("autostart-switch"));
          tiles.push_back(tile);
        }
        // Without a state model the switch is drawn as off. This holds for the other switches read
        // from state as well.
        auto* autoConnect = new SettingsSwitchTile(
            QString::fromUtf8("\u26A1"), texts::autoConnectOnLaunch(tt), texts::reEstablishLast(tt),
            state && state->connectOnLaunch, [state, log](bool on) {
              // state is tested when the change runs, not when the tile is built. If the model has
              // gone by then, a settled future stands in for the change and nothing is logged.
              gsd::runLogged([state, on] { return state ? state->setAutoConnectOnLaunch(on) : shell::settledFuture(); },
                             "Settings: auto-connect switch", log);
            });
        autoConnect->setObjectName(QStringLiteral("auto-connect-switch"));
        tiles.push_back(autoConnect);
        auto* reconnect = new SettingsSwitchTile(
            QString::fromUtf8("\u21BB"), texts::reconnectOnNetworkChange(tt), texts::dropReHandshake(tt),
            state && state->reconnectOnNetChange, [state, log](bool on) {
              gsd::runLogged(
                  [state, on] { return state ? state->setReconnectOnNetworkChange(on) : shell::settledFuture(); },
                  "Settings: reconnect switch", log);
            });
        reconnect->setObjectName(QStringLiteral("reconnect-switch"));
        tiles.push_back(reconnect);
        // Offered only when a link scheme model was found; otherwise the card ends with the
        // reconnect switch.
        if (links) {
          auto* claim = new SettingsSwitchTile(
              QString::fromUtf8("\u2197"), texts::openClashLinksIn(tt), texts::importClashButtons(tt),
              links->claimClashLinks(), [links, log](bool on) {
                gsd::runLogged([links, on] { return links ? links->setClaimClashLinks(on) : shell::settledFuture(); },
                               "Settings: clash links switch", log);
              });
          claim->setObjectName(QStringLiteral("clash-links-switch"));
          tiles.push_back(claim);
        }
        auto* card = settingsCard(tiles, parent);
        card->setObjectName(QStringLiteral("settings-connection"));
        return card;
      },
      slotBox(Slot::connection));
  place(Slot::connection, connection);
  // The box is the receiver, so Qt drops the connection when either side is destroyed. The notice
  // only schedules a rebuild, because it may come from the very tile that a rebuild deletes.
  if (state) connect(state.data(), &shell::AppStateModel::changed, connection, &gsd::RebuiltBox::schedule);
  if (links) connect(links.data(), &shell::LinkSchemeModel::changed, connection, &gsd::RebuiltBox::schedule);

  // ---- System proxy ----
  auto* proxy = new QWidget(slotBox(Slot::systemProxy));
  auto* proxyColumn = new QVBoxLayout(proxy);
  proxyColumn->setContentsMargins(0, 0, 0, 0);
  proxyColumn->setSpacing(10);
  place(Slot::systemProxy, proxy);
  // The port and the bypass settings have separate boxes, so a change to one need not rebuild the
  // other's tile.
  auto* portCard = new gsd::RebuiltBox(
      [state, tunnel](QWidget* parent) -> QWidget* {
        const auto& tt = shell::localizedTexts(parent);
        // Shown only as a fallback when there is no state model.
        const int port = state ? state->mixedProxyPort : 7890;
        auto* trailing = new QWidget;
        auto* row = new QHBoxLayout(trailing);
        row->setContentsMargins(0, 0, 0, 0);
        auto* number = new QLabel(QString::number(port), trailing);
        number->setObjectName(QStringLiteral("mixed-port-value"));
        number->setFont(common::monoTextStyle(13, 600).font(number->font()));
        row->addWidget(number);
        row->addWidget(gsd::chevron(parent));
        // The dialog stays open across turns of the loop, so the anchor is a QPointer that
        // askMixedPort() can find to be null.
        QPointer<QWidget> anchor = parent;
        auto* tile = new SettingsTile({.icon = QString::fromUtf8("\u21CC"),
                                       .title = texts::mixedPort(tt),
                                       .subtitle = texts::httpConnectSocks5(tt, port),
                                       .trailing = trailing,
                                       .onTap = [anchor, state, tunnel] {
                                         // The shared action decides when to ask and what to do
                                         // with the answer; this screen only supplies the dialog
                                         // as a callback that takes the current port.
                                         gsd::startDetached([&] {
                                           return tunnels::changeMixedPort(
                                               anchor, state, tunnel,
                                               [anchor](int current) { return askMixedPort(anchor, current); });
                                         });
                                       }});
        tile->setObjectName(QStringLiteral("mixed-port-tile"));
        return settingsCard({tile}, parent);
      },
      proxy);
  proxyColumn->addWidget(portCard);
  // The port card follows the port alone.
  if (state) {
    // The last port lives behind a shared pointer because the slot is a const lambda and has to
    // update it. With 7890 stored, a notice about another setting compares equal and returns; a
    // change to 7891 is stored and rebuilds the card once.
    auto lastPort = std::make_shared<int>(state->mixedProxyPort);
    connect(state.data(), &shell::AppStateModel::changed, portCard, [state, lastPort, portCard] {
      if (!state || state->mixedProxyPort == *lastPort) return;
      *lastPort = state->mixedProxyPort;
      portCard->schedule();
    });
  }
  auto* bypassCard = new gsd::RebuiltBox(
      [state](QWidget* parent) -> QWidget* {
        const auto& tt = shell::localizedTexts(parent);
        // An empty list shows the hint text in the normal font, a filled one shows the entries in
        // the fixed-width font.
        const std::string list = state ? state->systemProxyBypass : std::string();
        QPointer<QWidget> anchor = parent;
        auto* listTile = new SettingsTile(
            {.icon = QString::fromUtf8("\u2630"),
             .title = texts::proxyBypassList(tt),
             .subtitle = list.empty() ? texts::noneTapToEdit(tt) : QString::fromStdString(list),
             .subtitleLines = 4,
             .subtitleMono = !list.empty(),
             .trailing = gsd::chevron(parent),
             .onTap = [anchor, state] {
               gsd::startDetached([&] {
                 return shell::editBypassList(anchor, state,
                                              [anchor](std::string current) { return askBypassList(anchor, current); });
               });
             }});
        listTile->setObjectName(QStringLiteral("bypass-list-tile"));
        auto* local = new SettingsSwitchTile(
            QString::fromUtf8("\u2302"), texts::bypassLocalIntranetAddresses(tt), texts::appendLocalBypass(tt),
            state && state->systemProxyBypassLocal, [anchor, state](bool on) {
              // The anchor goes along with the change, unlike in the switches that use runLogged,
              // and no log line is written here.
              gsd::startDetached([&] { return shell::switchBypassLocal(anchor, state, on); });
            });
        local->setObjectName(QStringLiteral("bypass-local-switch"));
        return settingsCard({listTile, local}, parent);
      },
      proxy);
  proxyColumn->addWidget(bypassCard);
  // Follows every notice of the state, since both the list and the local switch are read from it.
  if (state) connect(state.data(), &shell::AppStateModel::changed, bypassCard, &gsd::RebuiltBox::schedule);
  {
    // This note is built once and is not in a RebuiltBox, so its colours and texts stay as they
    // were when bind() ran.
    const shell::AppTheme& theme = shell::themeOf(this);
    auto* note = new QFrame(proxy);
    note->setObjectName(QStringLiteral("restart-note"));
    // The rule names the object because QLabel is itself a QFrame; a bare QFrame rule would also
    // draw the border and background around each label inside.
    note->setStyleSheet(
        QStringLiteral("QFrame#restart-note { background: %1; border: 1px solid %2; border-radius: 10px; }")
            .arg(gsd::gsCss(theme.colors.surfaceRaised), gsd::gsCss(theme.colors.line)));
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(12);
    auto* icon = gsd::gsLabel(QString::fromUtf8("\u24D8"), theme.colors.signalColors.info, note);
    QFont big = icon->font();
    big.setPixelSize(22);
    icon->setFont(big);
    row->addWidget(icon, 0, Qt::AlignTop);
    // This local does not get in the way of texts::someAppsNeed(): a name in front of :: is looked
    // up only among namespaces, types and templates.
    auto* texts = new QVBoxLayout;
    auto* title = gsd::gsLabel(texts::someAppsNeed(t), theme.colors.textPrimary, note);
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    texts->addWidget(title);
    texts->addWidget(gsd::dimNote(texts::nativeWindowsApps(t), note, 0.75));
    row->addLayout(texts, 1);
    proxyColumn->addWidget(note);
  }

  // ---- Zavira detail ----
  auto* display = new gsd::RebuiltBox(
      [appearance](QWidget* parent) -> QWidget* {
        const auto& tt = shell::localizedTexts(parent);
        // Both handlers stay empty without an appearance model.
        std::function<void(bool)> throughput;
        std::function<void(bool)> activity;
        if (appearance) {
          throughput = [appearance](bool on) {
            if (appearance) appearance->setShowThroughput(on);
          };
          activity = [appearance](bool on) {
            if (appearance) appearance->setShowActivity(on);
          };
        }
        // Without a model this switch and the next are drawn as on, the opposite of those read
        // from state.
        auto* a = new SettingsSwitchTile(QString::fromUtf8("\u223F"), texts::showThroughputChart(tt),
                                         texts::liveTxRx(tt), !appearance || appearance->showThroughput(),
                                         std::move(throughput));
        a->setObjectName(QStringLiteral("show-throughput-switch"));
        auto* b = new SettingsSwitchTile(QString::fromUtf8("\u2261"), texts::showActivityFeed(tt),
                                         texts::proxyDirectBlock(tt), !appearance || appearance->showActivity(),
                                         std::move(activity));
        b->setObjectName(QStringLiteral("show-activity-switch"));
        return settingsCard({a, b}, parent);
      },
      slotBox(Slot::zaviraDetail));
  place(Slot::zaviraDetail, display);
  if (appearance) connect(appearance.data(), &shell::AppearanceModel::changed, display, &gsd::RebuiltBox::schedule);

  // ---- GeoIP database ----
  std::shared_ptr<common::Clock> clock;
  // Takes the clock that the scope shares, if there is one; the system clock is used when either
  // the scope or its clock is missing.
  if (const shell::ProviderScope* scope = shell::scopeOf(this)) clock = scope->share<common::Clock>();
  // The card is created with page_ as its parent, and place() then moves it into its slot.
  place(Slot::geoIpDatabase, new GeoIpDatabaseCard(shell::findModel<shell::CountryDatabaseDownloader>(this), page_,
                                                   clock ? clock : common::systemClock()));

  // ---- Diagnostics, then the experiments 22 below ----
  auto* diagnostics = new QWidget(slotBox(Slot::diagnostics));
  auto* diagColumn = new QVBoxLayout(diagnostics);
  diagColumn->setContentsMargins(0, 0, 0, 0);
  diagColumn->setSpacing(0);
  place(Slot::diagnostics, diagnostics);
  // The section comes from an optional factory that may also return null. Either way the groups
  // below are still added, and the section stays above them.
  if (options_.diagnosticsSection) {
    if (QWidget* section = options_.diagnosticsSection(diagnostics)) diagColumn->addWidget(section);
  }
  // Updates: only with an update controller.
  if (const QPointer<UpdateController> updates = shell::findModel<UpdateController>(this)) {
    // The gap belongs to the updates group, so it is added only together with it.
    diagColumn->addSpacing(22);
    auto* group = new gsd::RebuiltBox(
        [updates, log](QWidget* parent) -> QWidget* {
          const auto& tt = shell::localizedTexts(parent);
          auto* check = new SettingsSwitchTile(
              QString::fromUtf8("\u21E9"), texts::checkForUpdatesAutomatically(tt), texts::launchEveryHours(tt),
              updates && updates->prefs().checkEnabled, [updates, log](bool on) {
                // setCheckEnabled() runs through the controller, whose changed signal then
                // schedules this group; a failed change is logged under the given name.
                gsd::runLogged(
                    [updates, on] { return updates ? updates->setCheckEnabled(on) : shell::settledFuture(); },
                    "Settings: update check switch", log);
              });
          check->setObjectName(QStringLiteral("update-check-enabled"));
          auto* box = captionedGroup(new SettingsSectionCaption(texts::updates(tt)), settingsCard({check}, parent),
                                     parent);
          box->setObjectName(QStringLiteral("settings-updates"));
          return box;
        },
        diagnostics);
    diagColumn->addWidget(group);
    connect(updates.data(), &UpdateController::changed, group, &gsd::RebuiltBox::schedule);
  }
  diagColumn->addSpacing(22);
  // This builder makes the caption together with the card, so a change of state replaces the whole
  // group.
  auto* experiments = new gsd::RebuiltBox(
      [state, corporate, log](QWidget* parent) -> QWidget* {
        const auto& tt = shell::localizedTexts(parent);
        std::vector<QWidget*> tiles;
        auto* autoServers = new SettingsSwitchTile(
            QString::fromUtf8("\u21C4"), texts::auto_(tt), texts::eachSubscriptionTwo(tt),
            state && state->experimentAutoSelect, [state, log](bool on) {
              gsd::runLogged(
                  [state, on] { return state ? state->setExperimentAutoSelect(on) : shell::settledFuture(); },
                  "Settings: \u00ABАвто\u00BB switch", log);
            });
        autoServers->setObjectName(QStringLiteral("experiment-auto-servers"));
        tiles.push_back(autoServers);
        auto* ai = new SettingsSwitchTile(
            QString::fromUtf8("\u2697"), texts::aiServicesVia(tt), texts::letsPresetSend(tt),
            state && state->experimentAiViaComss, [state, log](bool on) {
              gsd::runLogged(
                  [state, on] { return state ? state->setExperimentAiViaComss(on) : shell::settledFuture(); },
                  "Settings: AI-via-Comss switch", log);
            });
        ai->setObjectName(QStringLiteral("experiment-ai-via-comss"));
        tiles.push_back(ai);
        // Read again on each rebuild. In a region that blocks corporate networks the switch is
        // left out and the card ends with the AI tile.
        if (!shell::regionBlocksCorporate()) {
          auto* corp = new SettingsSwitchTile(
              QString::fromUtf8("\u25A6"), texts::corporateNetworksCompatible(tt), texts::connectCompanysVPN(tt),
              state && state->experimentCorporateConnections, [state, corporate, log](bool on) {
                gsd::runLogged(
                    [state, corporate, on] {
                      // The corporate controller goes first when it exists, and the state's own
                      // setter is only the fallback. With neither left, a settled future ends the
                      // tap without effect.
                      if (corporate) return corporate->setCorporateExperiment(on);
                      return state ? state->setExperimentCorporateConnections(on) : shell::settledFuture();
                    },
                    "Settings: corporate networks switch", log);
              });
          corp->setObjectName(QStringLiteral("experiment-corporate"));
          tiles.push_back(corp);
        }
        auto* group = captionedGroup(new SettingsSectionCaption(texts::experimentalFeatures(tt)),
                                     settingsCard(tiles, parent), parent);
        group->setObjectName(QStringLiteral("settings-experiments"));
        return group;
      },
      diagnostics);
  diagColumn->addWidget(experiments);
  // The switches show what the state holds, so this connection is what makes a completed change
  // visible.
  if (state) connect(state.data(), &shell::AppStateModel::changed, experiments, &gsd::RebuiltBox::schedule);
}

}  // namespace vexo::app::settings
