/*
 * Builds the settings block that shares the mixed proxy port with the local network, the dialog
 * that asks for a user name and password, and a button showing the port's address. The section and
 * the chip draw from AppStateModel and follow its change signal; the section deletes its whole
 * body and builds a new one. A mode pick or password switch ends in save(), which marks the
 * section busy, hands the values to shell::saveLanProxy and, on success, starts the address and
 * firewall lookups again. The widgets' coroutines hold a QPointer to themselves, because a widget
 * can be deleted during a wait.
 */
#include "app/settings/lan_proxy_settings.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>

#include <any>

#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/routing/network_notices.hpp"
#include "app/settings/lan_credentials.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/router.hpp"
#include "app/shell/theme.hpp"
#include "app/shell/ui_log.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/network_settings_texts.hpp"
#include "app/texts/settings_texts.hpp"
#include "app/texts/shell_texts.hpp"
#include "app/tunnels/control/action_dialogs.hpp"

namespace vexo::app::settings {

namespace lan_proxy_detail {

// HexArgb puts alpha first: opaque red becomes "#ffff0000". The alpha has to survive, since the
// chip passes a partly transparent colour.
QString cssColour(const QColor& c) { return c.name(QColor::HexArgb); }

// Plain text format matters because a subtitle can hold the stored user name: "<b>x</b>" appears
// as typed instead of being read as markup. An empty key leaves the label without an object name.
QLabel* lanLabel(const QString& text, const QColor& colour, QWidget* parent, const QString& key = {}) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColour(colour)));
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

// A settings row: icon, title over subtitle, a trailing control.
QWidget* lanRow(const shell::AppTheme& theme, const QString& glyph, QWidget* titles, QWidget* trailing,
                QWidget* parent) {
  // The titles have stretch 1 and take the spare width. A null trailing leaves the row without a
  // control, as in the address row while there is no address.
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 8, 12, 8);
  auto* icon = lanLabel(glyph, theme.colors.textSecondary, row);
  icon->setWordWrap(false);
  line->addWidget(icon, 0, Qt::AlignTop);
  line->addWidget(titles, 1);
  if (trailing) line->addWidget(trailing, 0, Qt::AlignVCenter);
  return row;
}

// A subtitle of none adds no second label, while an empty string would still add one. The key
// names the subtitle, not the title.
QWidget* titleBlock(const shell::AppTheme& theme, const QString& title, const std::optional<QString>& subtitle,
                    const QString& subtitleKey, QWidget* parent) {
  auto* block = new QWidget(parent);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(lanLabel(title, theme.colors.textPrimary, block));
  if (subtitle) column->addWidget(lanLabel(*subtitle, theme.colors.textTertiary, block, subtitleKey));
  return block;
}

QFrame* lanDivider(const shell::AppTheme& theme, QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(cssColour(theme.colors.line)));
  return line;
}

// The label starts hidden and so takes no room until showProblems fills it. The colour is read
// once, from themeFrom, because a dialog built without a parent has no ancestor to take a theme
// from.
QLabel* errorLine(QWidget* parent, const QString& key, const QWidget* themeFrom) {
  auto* label = new QLabel(parent);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(cssColour(shell::themeOf(themeFrom).scheme.error)));
  label->hide();
  return label;
}

// The position is the drop-down index: 0 off, 1 auto, 2 always. rebuildNow adds its items in this
// order and uses the array in both directions, so a change here needs the same change there.
const bridge::LanProxyMode kModeOrder[] = {bridge::LanProxyMode::never, bridge::LanProxyMode::auto_,
                                           bridge::LanProxyMode::always};

}  // namespace lan_proxy_detail

namespace lpd = lan_proxy_detail;

// ---- The credentials dialog ----

LanProxyCredentialsDialog::LanProxyCredentialsDialog(const QString& initialUser, Close close, QWidget* parent,
                                                     const QWidget* textsFrom)
    : QWidget(parent), close_(std::move(close)), textsFrom_(textsFrom) {
  setObjectName(QStringLiteral("lan-proxy-credentials-dialog"));
  const auto& t = dialogTexts();
  auto* column = new QVBoxLayout(this);
  auto* title = new QLabel(texts::proxyCredentials(t), this);
  title->setTextFormat(Qt::PlainText);
  title->setObjectName(QStringLiteral("lan-proxy-credentials-title"));
  QFont bold = title->font();
  bold.setWeight(QFont::DemiBold);
  title->setFont(bold);
  column->addWidget(title);

  column->addWidget(new QLabel(texts::user(t), this));
  user_ = new QLineEdit(initialUser, this);
  user_->setObjectName(QStringLiteral("lanProxyUser"));
  user_->setAccessibleName(texts::user(t));
  column->addWidget(user_);
  userError_ = lpd::errorLine(this, QStringLiteral("lanProxyUser-error"), textsFrom ? textsFrom : this);
  column->addWidget(userError_);

  column->addWidget(new QLabel(texts::password(t), this));
  password_ = new QLineEdit(this);
  password_->setObjectName(QStringLiteral("lanProxyPassword"));
  password_->setAccessibleName(texts::password(t));
  password_->setEchoMode(QLineEdit::Password);
  column->addWidget(password_);
  passwordError_ = lpd::errorLine(this, QStringLiteral("lanProxyPassword-error"), textsFrom ? textsFrom : this);
  column->addWidget(passwordError_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(texts::cancelAlt(t), this);
  cancel->setObjectName(QStringLiteral("lan-proxy-credentials-cancel"));
  cancel->setProperty("vexoKind", QStringLiteral("text"));
  auto* save = new QPushButton(texts::saveAlt(t), this);
  save->setObjectName(QStringLiteral("lan-proxy-credentials-save"));
  save->setProperty("vexoKind", QStringLiteral("filled"));
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);

  connect(user_, &QLineEdit::returnPressed, this, [this] { password_->setFocus(Qt::TabFocusReason); });
  connect(password_, &QLineEdit::returnPressed, this, [this] { pressSave(); });
  connect(cancel, &QPushButton::clicked, this, [this] { pressCancel(); });
  connect(save, &QPushButton::clicked, this, [this] { pressSave(); });
}

// Both lines are set on each call, so a field corrected since the last press loses its old error.
void LanProxyCredentialsDialog::showProblems(const std::optional<QString>& user,
                                             const std::optional<QString>& password) {
  userError_->setText(user.value_or(QString()));
  userError_->setVisible(user.has_value());
  passwordError_->setText(password.value_or(QString()));
  passwordError_->setVisible(password.has_value());
}

// textsFrom_ is a QPointer: if the opener is deleted while the dialog lives, it turns null and the
// texts come from the dialog's own ancestors.
const texts::AppLocalizations& LanProxyCredentialsDialog::dialogTexts() const {
  return shell::localizedTexts(textsFrom_ ? textsFrom_.data() : this);
}

// Both checks run before the decision, so one press reports both problems. The texts are not
// trimmed: " p w " is checked and handed on with its spaces. The dialog does not hide itself; that
// is left to the close callback.
void LanProxyCredentialsDialog::pressSave() {
  const auto& t = dialogTexts();
  const QString user = user_->text();
  const QString password = password_->text();
  const auto userProblem = lanProxyUserProblemText(t, validateLanProxyUser(user));
  const auto passwordProblem = lanProxyPasswordProblemText(t, validateLanProxyPassword(password));
  showProblems(userProblem, passwordProblem);
  if (userProblem || passwordProblem) return;
  if (close_) close_(LanProxyCredentials{user.toStdString(), password.toStdString()});
}

void LanProxyCredentialsDialog::pressCancel() {
  if (close_) close_(std::nullopt);
}

// The answer travels through the router as a std::any: Save pops one holding the credentials,
// Cancel an empty one. The pointer form of any_cast gives null for an empty any, so a cancelled
// dialog and one popped without a value both end as none.
bridge::Future<std::optional<LanProxyCredentials>> askLanProxyCredentials(QWidget* from, QString initialUser) {
  shell::Router* router = tunnels::actionRouterOf(from);
  if (router == nullptr) co_return std::nullopt;
  auto* content = new LanProxyCredentialsDialog(
      initialUser,
      [router](std::optional<LanProxyCredentials> answer) {
        router->pop(answer ? std::any(std::move(*answer)) : std::any{});
      },
      nullptr, from);
  auto answering = router->showDialog(content);
  shell::uiLog(QStringLiteral("dialog shown: lan-proxy-credentials"));
  const std::any answer = co_await answering;
  const auto* pair = std::any_cast<LanProxyCredentials>(&answer);
  co_return pair == nullptr ? std::nullopt : std::optional<LanProxyCredentials>(*pair);
}

// ---- The section ----

LanProxySettings::LanProxySettings(QWidget* parent, LanProxySettingsOptions options)
    : QWidget(parent), options_(std::move(options)) {
  setObjectName(QStringLiteral("lan-proxy-settings"));
  // The model is looked up through the parents. Without one the section keeps an empty body, and
  // chooseMode and togglePassword return at once.
  state_ = shell::findModel<shell::AppStateModel>(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (state_) connect(state_.data(), &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
  // The readers run up to their first wait inside this call. rebuildNow then draws what is known
  // so far, and a later answer queues another rebuild.
  startLookups();
  rebuildNow();
}

// Theme colours are written into the children's style sheets as text, so a palette change does not
// reach them until they are built again.
void LanProxySettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) scheduleRebuild();
}

// A model change and a lookup answer in the same turn lead to one rebuild. Waiting for the next
// turn also keeps a control alive while its own signal is being handled, since rebuildNow deletes
// it.
void LanProxySettings::scheduleRebuild() {
  shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuildNow(); });
}

// Raising generation_ makes earlier lookups stale: if lookup 1 still waits when a save starts
// lookup 2, its late answer finds 1 != 2 and is dropped. Both results are cleared first, so old
// values do not stay on screen while the new reads run.
void LanProxySettings::startLookups() {
  const int generation = ++generation_;
  address_.reset();
  firewall_.reset();
  (void)readAddress(generation);
  (void)readFirewall(generation);
}

// A lookup that throws counts as one that found no address, and it is not logged.
bridge::Future<void> LanProxySettings::readAddress(int generation) {
  QPointer<LanProxySettings> self(this);
  if (!options_.lookup) co_return;
  std::optional<std::string> found;
  try {
    auto looking = options_.lookup();
    found = co_await looking;
  } catch (...) {
    found.reset();
  }
  if (!self || self->generation_ != generation) co_return;
  // This fills the outer optional even when found is none, which records that the lookup has
  // ended.
  self->address_ = std::move(found);
  self->scheduleRebuild();
}

bridge::Future<void> LanProxySettings::readFirewall(int generation) {
  QPointer<LanProxySettings> self(this);
  QPointer<shell::AppStateModel> state = state_;
  if (!state) co_return;
  std::optional<shell::LanFirewallStatus> status;
  std::exception_ptr failure;
  try {
    auto reading = state->lanFirewallStatus();
    status = co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }
  // This comes before the failure is logged, so an outdated read leaves no log line either.
  if (!self || self->generation_ != generation) co_return;
  if (failure) {
    // Without an answer no warning shows: the rule's state is unknown.
    if (self->options_.log)
      self->options_.log("LanProxySection: reading the firewall status failed: " +
                         diagnostics::errorLogText(failure).toStdString());
    co_return;
  }
  self->firewall_ = std::move(status);
  self->scheduleRebuild();
}

// Pointers to the old controls dangle after this call. Signal handlers of those controls must go
// through scheduleRebuild instead of calling it directly.
void LanProxySettings::rebuildNow() {
  // Cleared first, so a change from here on can queue another rebuild.
  rebuildQueued_ = false;
  delete body_;
  body_ = new QWidget(this);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  layout()->addWidget(body_);
  if (!state_) return;
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  const bridge::LanProxyMode mode = state_->lanProxyMode;
  const int port = state_->mixedProxyPort;
  // The user name alone decides whether a password counts as set; the password itself is not read
  // for display.
  const bool passwordSet = state_->lanProxyUser.has_value();

  // The share row.
  auto* modes = new QComboBox(body_);
  modes->setObjectName(QStringLiteral("lan-proxy-mode"));
  modes->addItem(texts::off(t));
  modes->addItem(texts::auto_(t));
  modes->addItem(texts::always(t));
  for (int i = 0; i < 3; ++i)
    if (lpd::kModeOrder[i] == mode) modes->setCurrentIndex(i);
  modes->setEnabled(!busy_);
  // activated fires for a user's pick but not for setCurrentIndex, so filling the box above saves
  // nothing.
  connect(modes, &QComboBox::activated, this, [this](int index) {
    if (index >= 0 && index < 3) chooseMode(lpd::kModeOrder[index]);
  });
  column->addWidget(
      lpd::lanRow(theme, QString::fromUtf8("\u21C4"),
                  lpd::titleBlock(theme, texts::shareTheProxy(t), texts::sharesProxyLocal(t, port), QString(), body_),
                  modes, body_));

  // With the mode never, the address, the password switch and the warnings are left out, even if
  // firewall_ reports a block.
  if (mode != bridge::LanProxyMode::never) {
    column->addWidget(lpd::lanDivider(theme, body_));
    // The address row.
    const std::optional<std::string> address = address_ ? *address_ : std::nullopt;
    QPushButton* copy = nullptr;
    // This text stands while the lookup runs as well as after it failed or found nothing.
    QString addressText = texts::noLocalNetwork(t);
    if (address) {
      const QString shared = QString::fromStdString(*address) + QLatin1Char(':') + QString::number(port);
      addressText = texts::address(t, shared);
      copy = new QPushButton(QString::fromUtf8("\u2750"), body_);
      copy->setObjectName(QStringLiteral("lan-proxy-copy"));
      copy->setProperty("vexoKind", QStringLiteral("icon"));
      copy->setToolTip(texts::copyAddress(t));
      copy->setEnabled(!busy_);
      QFont small = copy->font();
      small.setPixelSize(18);
      copy->setFont(small);
      connect(copy, &QPushButton::clicked, this,
              [this, shared] { shell::copyWithNotice(QPointer<QWidget>(this), shared); });
    }
    auto* addressLabel = lpd::lanLabel(addressText, theme.colors.textPrimary, body_,
                                       QStringLiteral("lan-proxy-address"));
    column->addWidget(lpd::lanRow(theme, QString::fromUtf8("\u2302"), addressLabel, copy, body_));

    // The password row.
    auto* toggle = new QCheckBox(body_);
    toggle->setObjectName(QStringLiteral("lan-proxy-password-switch"));
    // Set before toggled is connected. toggled also fires for changes made in code, so in the
    // other order each rebuild with a stored password would open the credentials dialog.
    toggle->setChecked(passwordSet);
    toggle->setEnabled(!busy_);
    connect(toggle, &QCheckBox::toggled, this, [this](bool on) { togglePassword(on); });
    const QString subtitle = passwordSet ? texts::userAppsDevice(t, QString::fromStdString(*state_->lanProxyUser))
                                         : texts::anyoneNetworkConnect(t);
    column->addWidget(lpd::lanRow(theme, QString::fromUtf8("\u2731"),
                                  lpd::titleBlock(theme, texts::requirePassword(t), subtitle,
                                                  QStringLiteral("lan-proxy-password-subtitle"), body_),
                                  toggle, body_));

    const QColor error = theme.scheme.error;
    auto addNote = [&](const QString& text, const QColor& colour, const QString& key) {
      QWidget* note = routing::makeSectionNote(text, colour, body_);
      note->setObjectName(key);
      column->addWidget(note);
    };
    // Auto without a password gets no such warning.
    if (mode == bridge::LanProxyMode::always && !passwordSet)
      addNote(texts::alwaysNoPassword(t), error, QStringLiteral("lan-proxy-always-warning"));
    // The two notes are independent, so a blocked port and a rule that could not be created show
    // both. While firewall_ is none, because the read is running or failed, neither shows.
    if (firewall_) {
      if (!firewall_->allowed)
        addNote(texts::windowsFirewallBlocks(t), error, QStringLiteral("lan-proxy-firewall-blocks"));
      if (firewall_->ruleError)
        addNote(texts::lanProxyMay(t, QString::fromStdString(*firewall_->ruleError)), error,
                QStringLiteral("lan-proxy-firewall-error"));
    }
    addNote(texts::changesApplyNext(t), theme.colors.textTertiary, QStringLiteral("lan-proxy-note"));
  }
  // Shown now, not on the layout's next turn: a grab or a test may read it.
  if (isVisible()) body_->show();
}

// The stored credentials go along because a save writes mode, user and password together; sending
// none for them would switch the password off.
void LanProxySettings::chooseMode(bridge::LanProxyMode mode) {
  if (busy_ || !state_) return;
  (void)save(mode, state_->lanProxyUser, state_->lanProxyPassword);
}

// Switching on saves nothing until the dialog has answered; switching off clears user and password
// and keeps the mode.
void LanProxySettings::togglePassword(bool on) {
  if (busy_ || !state_) return;
  if (on) {
    (void)askAndSave();
  } else {
    (void)save(state_->lanProxyMode, std::nullopt, std::nullopt);
  }
}

bridge::Future<void> LanProxySettings::askAndSave() {
  QPointer<LanProxySettings> self(this);
  const QString initialUser = QString::fromStdString(state_->lanProxyUser.value_or(std::string()));
  std::optional<LanProxyCredentials> pair;
  std::exception_ptr failure;
  try {
    if (options_.ask) {
      auto asking = options_.ask(this, initialUser);
      pair = co_await asking;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  // A dialog that could not be shown saves nothing; its error names no
  // credential.
  if (failure && self->options_.log)
    self->options_.log("LanProxySection: the credentials dialog failed: " +
                       diagnostics::errorLogText(failure).toStdString());
  // A cancelled dialog, a failed one and an empty ask function all arrive here with no pair.
  if (!pair || !self->state_) {
    // Cancelled: the switch shows the stored value again.
    self->scheduleRebuild();
    co_return;
  }
  // The mode is read after the dialog has closed, so a mode changed meanwhile is the one that gets
  // saved.
  auto saving = self->save(self->state_->lanProxyMode, std::move(pair->user), std::move(pair->password));
  co_await saving;
}

// User and password are taken by value: chooseMode passes fields of the model, which may change
// while the save waits. Rebuilds between the start and the answer see busy_ and make disabled
// controls.
bridge::Future<void> LanProxySettings::save(bridge::LanProxyMode mode, std::optional<std::string> user,
                                            std::optional<std::string> password) {
  QPointer<LanProxySettings> self(this);
  busy_ = true;
  // The control that started the save is still emitting: disable, rebuild
  // on the next turn.
  if (body_) body_->setEnabled(false);
  scheduleRebuild();
  auto saving = shell::saveLanProxy(QPointer<QWidget>(this), state_, mode, std::move(user), std::move(password),
                                    options_.log);
  const bool saved = co_await saving;
  if (!self) co_return;
  self->busy_ = false;
  // A failed save keeps the address and firewall answers already held. The rebuild below runs
  // either way and brings the controls back to the model's values.
  if (saved) self->startLookups();
  self->scheduleRebuild();
}

// ---- The chip ----

MixedPortAddressChip::MixedPortAddressChip(QWidget* parent, LanAddressLookup lookup)
    : QPushButton(parent), lookup_(std::move(lookup)) {
  setObjectName(QStringLiteral("mixed-port-chip"));
  setProperty("vexoKind", QStringLiteral("text"));
  setFlat(true);
  state_ = shell::findModel<shell::AppStateModel>(this);
  setToolTip(texts::clashMixedInbound(shell::localizedTexts(this)));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  setFont(mono);
  applyLook();
  connect(this, &QPushButton::clicked, this, [this] { press(); });
  if (state_) connect(state_.data(), &shell::AppStateModel::changed, this, [this] { refresh(); });
  // shownPort_ starts at -1, so a real port counts as a change here and the first text gets set.
  refresh();
}

void MixedPortAddressChip::applyLook() {
  QColor colour = shell::themeOf(this).colors.textPrimary;
  // Three quarters of the theme's own alpha: an opaque #ffRRGGBB becomes #bfRRGGBB.
  colour.setAlphaF(colour.alphaF() * 0.75);
  // A new style sheet changes the palette again: only a new colour sets one.
  const QString css = lpd::cssColour(colour);
  if (css == lookColour_) return;
  // Stored before setStyleSheet, because the palette change that follows calls applyLook again and
  // must find the colour already recorded.
  lookColour_ = css;
  setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 2px 4px; }").arg(css));
}

void MixedPortAddressChip::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) applyLook();
}

// The found address shows only while sharing is on; otherwise, and until the lookup answers, the
// host is loopback. The address is kept when sharing goes off, so it returns without a new lookup.
// With no model the port reads 0.
QString MixedPortAddressChip::addressText() const {
  const bool shared = state_ && state_->lanProxyMode != bridge::LanProxyMode::never;
  const QString host = shared && address_ ? QString::fromStdString(*address_) : QStringLiteral("127.0.0.1");
  return host + QLatin1Char(':') + QString::number(state_ ? state_->mixedProxyPort : 0);
}

// The changed signal does not say which value changed, so the shown mode and port are compared to
// skip needless work.
void MixedPortAddressChip::refresh() {
  if (!state_) return;
  const bool moved = state_->lanProxyMode != shownMode_ || state_->mixedProxyPort != shownPort_;
  if (!moved) return;
  shownMode_ = state_->lanProxyMode;
  shownPort_ = state_->mixedProxyPort;
  // The flag is never cleared, so a chip looks up once, even if that lookup fails.
  if (shownMode_ != bridge::LanProxyMode::never && !lookupStarted_) {
    lookupStarted_ = true;
    (void)lookUp();
  }
  setText(addressText() + QString::fromUtf8("  \u2750"));
}

bridge::Future<void> MixedPortAddressChip::lookUp() {
  QPointer<MixedPortAddressChip> self(this);
  if (!lookup_) co_return;
  std::optional<std::string> found;
  try {
    auto looking = lookup_();
    found = co_await looking;
  } catch (...) {
    found.reset();
  }
  if (!self) co_return;
  self->address_ = std::move(found);
  // The text is written here because refresh() would find the same mode and port and return early.
  self->setText(self->addressText() + QString::fromUtf8("  \u2750"));
}

// Uses addressText() and not the button's text, which ends with a glyph that must stay out of the
// clipboard.
void MixedPortAddressChip::press() { shell::copyWithNotice(QPointer<QWidget>(this), addressText()); }

}  // namespace vexo::app::settings
