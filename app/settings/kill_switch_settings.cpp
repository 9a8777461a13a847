/*
 * Draws the kill switch card from the app state model and sends the user's changes back through
 * the shell's actions. The card is never updated in place: a model or palette change queues one
 * rebuild per loop turn, and a user's change rebuilds once more after its call has settled. A
 * rebuild also lets the network poll look at the new values, so polling starts and stops with what
 * is shown. The model pointer, the poll and the queued flag outlive a card, while the controls are
 * made afresh from the model.
 */
#include "app/settings/kill_switch_settings.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>

#include "app/routing/network_notices.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/active_connection_texts.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/settings_texts.hpp"

namespace vexo::app::settings {

namespace kill_switch_detail {

// HexArgb keeps the alpha channel, so a translucent theme colour stays translucent in the style
// sheet: opaque red becomes #ffff0000.
QString ksCss(const QColor& c) { return c.name(QColor::HexArgb); }

QLabel* ksLabel(const QString& text, const QColor& colour, QWidget* parent, bool wrap = true) {
  auto* label = new QLabel(text, parent);
  // QLabel guesses the format by default; as plain text, a string with angle brackets is shown as
  // written.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  label->setStyleSheet(QStringLiteral("color: %1;").arg(ksCss(colour)));
  return label;
}

// Icon, title over subtitle, then the trailing control.
QWidget* ksRow(const shell::AppTheme& theme, const QString& glyph, const QString& title, QLabel* subtitle,
               QWidget* trailing, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(14, 10, 14, 10);
  line->setSpacing(12);
  auto* icon = ksLabel(glyph, theme.colors.textSecondary, row, false);
  icon->setAlignment(Qt::AlignTop);
  line->addWidget(icon, 0, Qt::AlignTop);
  auto* textColumn = new QVBoxLayout;
  textColumn->setSpacing(2);
  auto* titleLabel = ksLabel(title, theme.colors.textPrimary, row);
  QFont bold = titleLabel->font();
  bold.setWeight(QFont::DemiBold);
  titleLabel->setFont(bold);
  textColumn->addWidget(titleLabel);
  // The subtitle and the trailing control arrive without a parent. The row takes them over here,
  // so they are deleted together with the card.
  subtitle->setParent(row);
  textColumn->addWidget(subtitle);
  line->addLayout(textColumn, 1);
  trailing->setParent(row);
  line->addWidget(trailing, 0, Qt::AlignVCenter);
  return row;
}

QString profileName(const texts::AppLocalizations& t, bridge::NetworkProfile profile) {
  // There is no default branch, so a compiler can warn when a profile is added. A value outside
  // the enum ends at the same text as unknown.
  switch (profile) {
    case bridge::NetworkProfile::public_:
      return texts::public_(t);
    case bridge::NetworkProfile::private_:
      return texts::private_(t);
    case bridge::NetworkProfile::domain:
      return texts::domain(t);
    case bridge::NetworkProfile::unknown:
      break;
  }
  return texts::unknown(t);
}

QString profileGlyph(bridge::NetworkProfile profile) {
  switch (profile) {
    case bridge::NetworkProfile::public_:
      return QString::fromUtf8("\u25CE");  // globe
    case bridge::NetworkProfile::private_:
      return QString::fromUtf8("\u2302");  // house
    case bridge::NetworkProfile::domain:
      return QString::fromUtf8("\u25A6");  // office block
    case bridge::NetworkProfile::unknown:
      break;
  }
  return QStringLiteral("?");
}

// After the change settled: a refused one left the model as it was and
// notified nothing, so the control is put back to the stored value.
bridge::Future<void> ksRebuildAfter(QPointer<KillSwitchSettings> section, bridge::Future<void> change) {
  co_await change;
  // The section can be deleted during the wait; the guarded pointer is then null and nothing is
  // touched.
  if (section) section->rebuildNow();
}

}  // namespace kill_switch_detail

namespace ksd = kill_switch_detail;

bool lanCurrentlyAllowed(bridge::AllowLanMode mode, bridge::NetworkProfile profile) {
  switch (mode) {
    case bridge::AllowLanMode::never:
      return false;
    case bridge::AllowLanMode::always:
      return true;
    case bridge::AllowLanMode::auto_:
      // Domain and unknown count as not private, so a network that has not been recognised keeps
      // LAN closed.
      return profile == bridge::NetworkProfile::private_;
  }
  // Reached only by a value outside the enum, which is answered like never.
  return false;
}

KillSwitchSettings::KillSwitchSettings(QWidget* parent, shell::LogSink log) : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("kill-switch-settings"));
  // Without a model the pointer stays null: the card is an empty frame and the two change methods
  // return at once.
  state_ = shell::findModel<shell::AppStateModel>(this);
  std::shared_ptr<common::Clock> clock;
  if (const shell::ProviderScope* scope = shell::scopeOf(this)) clock = scope->share<common::Clock>();
  // A clock in the scope lets a test drive the poll by hand; otherwise it runs on the system
  // clock.
  if (!clock) clock = common::systemClock();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  // The poll reads the model's values itself; each build tells it to look.
  poll_ = std::make_unique<shell::NetworkProfilePoll>(state_, std::move(clock), log_);
  if (state_) connect(state_.data(), &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
  // Comes last because rebuildNow() uses both the layout and the poll made above.
  rebuildNow();
}

// Defined here because the header only forward-declares the poll, and unique_ptr needs the full
// type to delete it.
KillSwitchSettings::~KillSwitchSettings() = default;

bool KillSwitchSettings::pollsNetwork() const { return poll_ && poll_->running(); }

void KillSwitchSettings::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The colours are written into the style sheets when the card is built, so they follow a new
  // palette only through a rebuild.
  if (event->type() == QEvent::PaletteChange) scheduleRebuild();
}

void KillSwitchSettings::scheduleRebuild() {
  shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuildNow(); });
}

void KillSwitchSettings::rebuildNow() {
  // Cleared before the build, so a change reported during it can queue another one.
  rebuildQueued_ = false;
  // Deleting the old card also takes it out of the layout. On the first build the pointer is null
  // and delete does nothing.
  delete body_;
  body_ = buildCard();
  layout()->addWidget(body_);
  // A child made under a visible parent starts out hidden, so a replacement card is shown at once.
  // During construction the section is not visible yet, and the card appears along with it.
  if (isVisible()) body_->show();
  poll_->update();
}

QWidget* KillSwitchSettings::buildCard() {
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("killSwitchCard"));
  card->setStyleSheet(
      QStringLiteral("QFrame#killSwitchCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
          .arg(ksd::ksCss(theme.colors.surfaceRaised), ksd::ksCss(theme.colors.line)));
  auto* column = new QVBoxLayout(card);
  // One pixel on each side keeps the rows from painting over the card's border.
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);
  if (!state_) return card;

  const bool admin = state_->isAdministrator;
  const bool on = state_->killSwitchEnabled;
  auto* subtitle = ksd::ksLabel(admin ? texts::worksTUNMode(t) : texts::killSwitchRequiresAdministrator(t),
                                admin ? theme.colors.textTertiary : theme.colors.status.warning, nullptr);
  subtitle->setObjectName(QStringLiteral("kill-switch-subtitle"));
  auto* toggle = new QCheckBox;
  toggle->setObjectName(QStringLiteral("kill-switch-switch"));
  // Set before the signal is connected, so showing the stored value does not count as a change by
  // the user.
  toggle->setChecked(on);
  // Without administrator rights the core could not set its filters: the
  // switch only shows the stored value.
  toggle->setEnabled(admin);
  // setChecked() emits toggled even on a disabled box, so without the rights the signal is left
  // unconnected.
  if (admin) connect(toggle, &QCheckBox::toggled, this, [this](bool flag) { toggleKillSwitch(flag); });
  column->addWidget(ksd::ksRow(theme, QString::fromUtf8("\u25C6"), texts::blockAllInternet(t), subtitle, toggle, card));
  if (!on) return card;

  auto* divider = new QFrame(card);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: %1;").arg(ksd::ksCss(theme.colors.line)));
  column->addWidget(divider);

  auto* modes = new QComboBox;
  modes->setObjectName(QStringLiteral("kill-switch-lan-mode"));
  const std::pair<bridge::AllowLanMode, QString> choices[] = {{bridge::AllowLanMode::auto_, texts::auto_(t)},
                                                              {bridge::AllowLanMode::always, texts::alwaysAllow(t)},
                                                              {bridge::AllowLanMode::never, texts::never(t)}};
  for (const auto& [mode, label] : choices) {
    // The enum value travels as item data, so the handler does not depend on the order of the
    // entries.
    modes->addItem(label, static_cast<int>(mode));
    // The entry just added is the last one: for the third choice count() is 3 and the index 2.
    if (mode == state_->allowLanMode) modes->setCurrentIndex(modes->count() - 1);
  }
  // activated fires for a pick by the user, not for setCurrentIndex(), so filling the list sends
  // nothing to the core.
  connect(modes, &QComboBox::activated, this, [this, modes](int index) {
    if (index < 0) return;
    chooseLanMode(static_cast<bridge::AllowLanMode>(modes->itemData(index).toInt()));
  });
  column->addWidget(ksd::ksRow(theme, QString::fromUtf8("\u2637"), texts::allowLocalNetworkLAN(t),
                               ksd::ksLabel(texts::keepPrintersRouters(t), theme.colors.textTertiary, nullptr), modes,
                               card));
  if (state_->allowLanMode != bridge::AllowLanMode::auto_) return card;

  auto* status = new QWidget(card);
  auto* line = new QHBoxLayout(status);
  line->setContentsMargins(46, 0, 14, 12);
  line->setSpacing(6);
  const bridge::NetworkProfile profile = state_->networkProfile;
  auto* icon = ksd::ksLabel(ksd::profileGlyph(profile), theme.colors.textTertiary, status, false);
  QFont small = icon->font();
  small.setPixelSize(16);
  icon->setFont(small);
  line->addWidget(icon);
  auto* detected = ksd::ksLabel(texts::currentlyDetected(t, ksd::profileName(t, profile)), theme.colors.textSecondary,
                                status, false);
  detected->setObjectName(QStringLiteral("kill-switch-detected"));
  line->addWidget(detected);
  line->addStretch(1);
  // Only automatic mode gets this far, so the pill depends on the profile alone: private is
  // allowed, the others are blocked.
  line->addWidget(new routing::LanStatusPill(lanCurrentlyAllowed(state_->allowLanMode, profile), status));
  column->addWidget(status);
  return card;
}

void KillSwitchSettings::toggleKillSwitch(bool on) {
  // The rights are checked again because this method is public and can be called without the
  // switch.
  if (!state_ || !state_->isAdministrator) return;
  auto running = ksd::ksRebuildAfter(this, shell::switchKillSwitch(state_, on, log_));
  (void)running;
}

void KillSwitchSettings::chooseLanMode(bridge::AllowLanMode mode) {
  if (!state_) return;
  // The drop-down already shows the user's pick at this point; if the change is refused, the
  // rebuild returns it to the stored mode.
  auto running = ksd::ksRebuildAfter(this, shell::chooseAllowLanMode(state_, mode, log_));
  (void)running;
}

}  // namespace vexo::app::settings
