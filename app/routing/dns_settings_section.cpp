/*
 * Shows the DNS settings and throws the whole body away to build it anew whenever the app state,
 * the direct-DNS watcher or the palette changes. User actions do not touch the widgets directly:
 * they write to the app state or start a shell action, and the resulting signals lead back to
 * scheduleRebuild. That function gathers several signals into one rebuild per turn. The exception
 * is typing in a server row, where ownEdit_ holds the rebuild back so that the field keeps its
 * cursor. State and watcher may both be absent; without the state only the info line is built.
 */
#include "app/routing/dns_settings_section.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QEvent>

#include "app/common/text_styles.hpp"
#include "app/routing/dns_section_logic.hpp"
#include "app/routing/dns_server_card.hpp"
#include "app/routing/network_notices.hpp"
#include "app/routing/server_list_editor.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/shell/general_settings_actions.hpp"
#include "app/shell/localized_texts.hpp"
#include "app/shell/next_turn.hpp"
#include "app/shell/provider_scope.hpp"
#include "app/shell/theme.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/dns_geo_texts.hpp"
#include "app/tunnels/control/startup_side_tasks.hpp"

namespace vexo::app::routing {

namespace dns_section_detail {

using Strings = std::vector<std::string>;
using ListEdit = std::function<void(Strings)>;

QString css(const QColor& c) { return c.name(QColor::HexArgb); }

QFont monoFont() { return QFontDatabase::systemFont(QFontDatabase::FixedFont); }

// No address means the answer is still awaited: the chip then shows an ellipsis in the faint
// colour instead of an empty box.
QLabel* serverChip(const shell::AppTheme& theme, const std::optional<std::string>& address, const QString& key) {
  auto* chip = new QLabel(address ? QString::fromStdString(*address) : QString::fromUtf8("\u2026"));
  chip->setObjectName(key);
  chip->setTextFormat(Qt::PlainText);
  chip->setFont(monoFont());
  common::keepValueLeftToRight(chip);
  chip->setStyleSheet(
      QStringLiteral("QLabel { color: %1; border: 1px solid %2; border-radius: 6px; padding: 2px 8px; }")
          .arg(css(address ? theme.colors.textSecondary : theme.colors.textFaint), css(theme.colors.lineStrong)));
  chip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return chip;
}

// The card's list editor over `store`: edits are kept trimmed, and a row
// cleared while typing keeps its stored address until it has text again.
// `current` reads the stored list at each change: an own edit leaves the
// editor standing, so a list captured at build time would be stale.
QWidget* serverListEditor(QWidget* card, const QColor& accent, const Strings& list, const QString& prefix,
                          std::function<Strings()> current, const ListEdit& store, bool* ownEdit) {
  QStringList addresses;
  for (const std::string& address : list) addresses << QString::fromStdString(address);
  ServerListEditor::Inputs in;
  in.accent = accent;
  in.addresses = addresses;
  in.keyPrefix = prefix;
  // Leaves ownEdit alone on purpose: adding changes the count in the header, so the card has to be
  // rebuilt.
  in.onAdd = [current, store](const QString& text) {
    Strings next = current();
    next.push_back(text.toStdString());
    store(std::move(next));
  };
  in.onEdit = [current, store, ownEdit](int index, const QString& text) {
    const std::string trimmed = text.trimmed().toStdString();
    Strings next = current();
    // The index comes from the editor but is checked against the list as stored now, which may
    // have become shorter since the editor was filled.
    if (trimmed.empty() || index < 0 || static_cast<std::size_t>(index) >= next.size()) return;
    next[static_cast<std::size_t>(index)] = trimmed;
    // The field already shows the text: no rebuild under the user's cursor.
    *ownEdit = true;
    store(std::move(next));
    *ownEdit = false;
  };
  // Like adding, this relies on the rebuild for the new count and for rows numbered afresh. An
  // index outside the stored list is ignored.
  in.onRemove = [current, store](int index) {
    Strings next = current();
    if (index < 0 || static_cast<std::size_t>(index) >= next.size()) return;
    next.erase(next.begin() + index);
    store(std::move(next));
  };
  // Made inside its card: the editor reads the theme of the tree it is in.
  return new ServerListEditor(std::move(in), card);
}

QWidget* sourceLine(const shell::AppTheme& theme, const texts::AppLocalizations& t,
                    const bridge::DirectDnsStatus& status) {
  // Without a sentence the pieces are empty and just the icon would remain, which is why
  // buildDirectCard does not call this for a custom source.
  const SourceLinePieces pieces = sourceLinePieces(directDnsSourceText(t, status).value_or(QString()), status.fallback);
  auto* line = new QWidget;
  line->setObjectName(QStringLiteral("direct-dns-source"));
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  const bool network = std::holds_alternative<bridge::DirectSource::Network>(status.source.value);
  auto* icon = colouredPlainLabel(network ? QString::fromUtf8("\u25CF") : QString::fromUtf8("\u26A0"),
                                  network ? theme.colors.accentPalette.accent : theme.colors.status.warning, line);
  icon->setWordWrap(false);
  // Aligned to the top so that the icon stays beside the first line when the sentence wraps.
  row->addWidget(icon, 0, Qt::AlignTop);
  // Rich text so that the server list takes its own style; every piece is
  // escaped, since the servers come from the network.
  QString html = QStringLiteral("<span style=\"color:%1\">%2</span>")
                     .arg(css(theme.colors.textTertiary), pieces.before.toHtmlEscaped());
  // All values go in through a single arg call, which replaces the placeholders in one pass.
  // Chained calls would treat a "%2" inside a server text as another placeholder.
  if (pieces.servers)
    html += QStringLiteral("<span style=\"color:%1; font-family:'%2'\">%3</span>")
                .arg(css(theme.colors.textSecondary), monoFont().family(), pieces.servers->toHtmlEscaped());
  html += QStringLiteral("<span style=\"color:%1\">%2</span>")
              .arg(css(theme.colors.textTertiary), pieces.after.toHtmlEscaped());
  auto* text = new QLabel(html, line);
  text->setObjectName(QStringLiteral("direct-dns-source-text"));
  text->setTextFormat(Qt::RichText);
  text->setWordWrap(true);
  row->addWidget(text, 1);
  return line;
}

}  // namespace dns_section_detail

namespace dsd = dns_section_detail;

// The parent has to be in the widget tree already, since both lookups start from this section. The
// outer layout is installed before rebuildNow, which adds the body through layout(). The first
// build runs at once, so the section is never shown empty while waiting for a signal.
DnsSettingsSection::DnsSettingsSection(QWidget* parent, shell::LogSink log) : QWidget(parent), log_(std::move(log)) {
  setObjectName(QStringLiteral("dns-settings-section"));
  state_ = shell::findModel<shell::AppStateModel>(this);
  // This visit's own watcher, gone with the section.
  if (const auto* factory = shell::findModel<tunnels::DirectDnsStatusFactory>(this); factory && factory->create)
    status_ = factory->create(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  if (state_) connect(state_.data(), &shell::AppStateModel::changed, this, [this] { scheduleRebuild(); });
  if (status_) connect(status_.data(), &tunnels::DirectDnsStatusWatcher::changed, this, [this] { scheduleRebuild(); });
  rebuildNow();
}

// The theme's colours are baked into style sheets and labels at build time, so a new palette needs
// new widgets.
void DnsSettingsSection::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) scheduleRebuild();
}

// Waiting for the next turn also protects the caller: a change often starts in a button or editor
// inside the body, and deleting the body right there would destroy a widget whose handler is still
// running. Signals raised by typing are dropped, not postponed.
void DnsSettingsSection::scheduleRebuild() {
  if (ownEdit_) return;
  shell::queueOncePerTurn(this, rebuildQueued_, [this] { rebuildNow(); });
}

void DnsSettingsSection::rebuildNow() {
  // Cleared first, so that a change arriving during or after this build can queue another one.
  rebuildQueued_ = false;
  // Takes both cards, the editors and their callbacks with it, and Qt removes the deleted widget
  // from the outer layout. No pointer into the old body may be kept across a rebuild.
  delete body_;
  body_ = new QWidget(this);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  if (state_) {
    column->addWidget(buildDirectCard());
    column->addWidget(buildRemoteCard());
  }
  column->addWidget(buildInfoLine());
  layout()->addWidget(body_);
  // Shown now, not on the layout's next turn: a grab or a test may read it.
  if (isVisible()) body_->show();
}

// Needs state_, which rebuildNow checks before calling. Two views of the status are used:
// anyStatus, whatever its mode, for the switch, and matching for the count, the chips and the
// source line.
QWidget* DnsSettingsSection::buildDirectCard() {
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  // The conditional yields a copy, and binding it to a const reference keeps that copy alive to
  // the end of the function, even if the watcher moves on.
  const auto& anyStatus = status_ ? status_->status() : std::optional<bridge::DirectDnsStatus>();
  const bool networkMode = state_->dnsDirectMode == bridge::DirectMode::network;
  const auto matching = matchingDnsStatus(anyStatus, state_->dnsDirectMode);
  const QColor amber = theme.colors.status.warning;

  QFrame* card = dnsSettingsCard(theme, body_);
  card->setObjectName(QStringLiteral("settingsCard"));
  // Relies on dnsSettingsCard installing a QVBoxLayout; with another layout type the cast would be
  // invalid.
  auto* column = static_cast<QVBoxLayout*>(card->layout());
  column->addWidget(dnsCardHeader(theme, QString::fromUtf8("\u2933"), texts::directDNSAlt(t),
                                  texts::outsideZaviraDirect(t), amber, theme.colors.status.warningSoft,
                                  directDnsCount(state_->dnsDirectMode, state_->dnsDirectServers, matching),
                                  QStringLiteral("direct-dns-header")));
  // The switch tile.
  auto* tile = new QWidget(card);
  auto* tileRow = new QHBoxLayout(tile);
  tileRow->setContentsMargins(12, 8, 12, 8);
  auto* tileTexts = new QVBoxLayout;
  tileTexts->addWidget(colouredPlainLabel(texts::networkDNS(t), theme.colors.textPrimary, tile));
  tileTexts->addWidget(colouredPlainLabel(networkMode ? texts::takenNetworkDevice(t) : texts::offListUsed(t),
                                          theme.colors.textTertiary, tile));
  tileRow->addLayout(tileTexts, 1);
  auto* toggle = new QCheckBox(tile);
  toggle->setObjectName(QStringLiteral("direct-dns-network-switch"));
  // Set before the connect below. The other way round, building the card in network mode would
  // emit toggled and start a mode switch on each rebuild.
  toggle->setChecked(networkMode);
  // A status left from custom mode is enough to keep the switch usable, even though the card still
  // shows the pending chip because that status does not match.
  toggle->setEnabled(networkDnsSwitchEnabled(state_->dnsDirectMode, state_->dnsDirectServers, anyStatus.has_value()));
  connect(toggle, &QCheckBox::toggled, this, [this](bool on) { toggleNetworkDns(on); });
  tileRow->addWidget(toggle);
  column->addWidget(tile);

  if (networkMode) {
    auto* inUse = new QWidget(card);
    auto* inUseColumn = new QVBoxLayout(inUse);
    inUseColumn->setContentsMargins(12, 4, 12, 10);
    auto* chips = new QHBoxLayout;
    // Pending means no status for this mode yet. A matching status without servers takes the other
    // branch and shows no chip at all.
    if (!matching) {
      chips->addWidget(dsd::serverChip(theme, std::nullopt, QStringLiteral("direct-dns-pending")));
    } else {
      const auto own = networkOwnServers(*matching);
      for (std::size_t i = 0; i < own.size(); ++i)
        chips->addWidget(dsd::serverChip(theme, own[i], QStringLiteral("direct-dns-in-use-") + QString::number(i)));
    }
    chips->addStretch(1);
    inUseColumn->addLayout(chips);
    if (matching && !std::holds_alternative<bridge::DirectSource::Custom>(matching->source.value))
      inUseColumn->addWidget(dsd::sourceLine(theme, t, *matching));
    column->addWidget(inUse);
  } else {
    // The callbacks hold a guarded pointer instead of the section, so a model that is gone reads
    // as an empty list and a store does nothing.
    QPointer<shell::AppStateModel> state = state_;
    column->addWidget(dsd::serverListEditor(
        card, amber, state_->dnsDirectServers, QStringLiteral("default-direct"),
        [state] { return state ? state->dnsDirectServers : dsd::Strings{}; },
        [state](dsd::Strings list) {
          // Passes only the direct list; the remote card fills the other argument. Swapping the
          // two would write one card's addresses into the other's list.
          if (state) state->setDnsServers(std::move(list), std::nullopt);
        },
        &ownEdit_));
  }
  return card;
}

// Has no network mode: the count and the rows come straight from the stored list, and no status is
// involved. It needs state_ just as the direct card does.
QWidget* DnsSettingsSection::buildRemoteCard() {
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  QFrame* card = dnsSettingsCard(theme, body_);
  auto* column = static_cast<QVBoxLayout*>(card->layout());
  column->addWidget(dnsCardHeader(theme, QString::fromUtf8("\u2192"), texts::remoteDNS(t), texts::throughTheZavira(t),
                                  theme.colors.accentPalette.accent, theme.colors.accentPalette.accentSoft,
                                  static_cast<int>(state_->dnsRemoteServers.size()),
                                  QStringLiteral("remote-dns-header")));
  QPointer<shell::AppStateModel> state = state_;
  column->addWidget(dsd::serverListEditor(
      card, theme.colors.accentPalette.accent, state_->dnsRemoteServers, QStringLiteral("default-remote"),
      [state] { return state ? state->dnsRemoteServers : dsd::Strings{}; },
      [state](dsd::Strings list) {
        if (state) state->setDnsServers(std::nullopt, std::move(list));
      },
      &ownEdit_));
  return card;
}

// Works without the app state, so the text and the reset button are there even when both cards are
// missing.
QWidget* DnsSettingsSection::buildInfoLine() {
  const shell::AppTheme& theme = shell::themeOf(this);
  const auto& t = shell::localizedTexts(this);
  auto* text = colouredPlainLabel(texts::usedWhenNo(t), theme.colors.textTertiary, nullptr);
  text->setObjectName(QStringLiteral("dns-info-text"));
  auto* reset = new QPushButton(QString::fromUtf8("\u21BA ") + texts::resetToDefaults(t));
  reset->setObjectName(QStringLiteral("dns-reset-defaults"));
  reset->setProperty("vexoKind", QStringLiteral("text"));
  connect(reset, &QPushButton::clicked, this, [this] { pressReset(); });
  QPointer<QLabel> measured(text);
  // The measuring function returns the width of the text on a single line, although the label may
  // wrap, because that is what decides whether the button fits beside it. It measures at each
  // call, so a changed font is taken into account, and the guarded pointer gives 0 once the label
  // is gone.
  auto* row = new TrailingActionRow(
      text, reset, kDnsInfoMinTextWidth,
      [measured] { return measured ? measured->fontMetrics().horizontalAdvance(measured->text()) : 0.0; }, body_);
  row->setObjectName(QStringLiteral("dns-info-line"));
  return row;
}

namespace dns_section_detail {

// Wraps the watcher for the shell actions, or gives none when there is no watcher. The watcher
// belongs to the section and may go away while an action is still running, so both callbacks check
// the guarded pointer again: the first then returns none, the second a future that is already
// settled.
std::optional<shell::DirectDnsWatch> watchOf(const QPointer<tunnels::DirectDnsStatusWatcher>& status) {
  if (!status) return std::nullopt;
  shell::DirectDnsWatch watch;
  watch.lastServers = [status]() -> std::optional<Strings> {
    if (!status || !status->status()) return std::nullopt;
    return status->status()->fallback;
  };
  watch.refresh = [status] { return status ? status->refresh() : shell::settledFuture(); };
  return watch;
}

}  // namespace dns_section_detail

// Does not redraw anything itself: the cards follow once the state or the watcher reports a
// change. The result is not used here.
void DnsSettingsSection::toggleNetworkDns(bool on) {
  if (!state_) return;
  auto running = shell::switchDirectDnsMode(state_, on, dsd::watchOf(status_));
  (void)running;
}

// Hands the section over as a guarded pointer, so the action can tell when the page was closed in
// the meantime.
void DnsSettingsSection::pressReset() {
  auto running = shell::pressResetDnsToDefaults(QPointer<QWidget>(this), state_, dsd::watchOf(status_), log_);
  (void)running;
}

}  // namespace vexo::app::routing
