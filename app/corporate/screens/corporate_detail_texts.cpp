/*
 * Maps the state, a variant, to display values by testing which alternative it holds.
 * corpHeaderTexts builds the header from the smaller functions here, among them corpPowerSwitch
 * and corpFailureCard, while corpLiveTiles and corpDetailParts serve what lies below it.
 * corpSession decides whether there is a live session, and the connected status, the channel chip
 * and several page parts depend on its answer. Nothing is kept between calls, so a caller can
 * compare two results to see whether anything on screen has to change.
 */
#include "app/corporate/screens/corporate_detail_texts.hpp"

#include <QDateTime>

#include <variant>

#include "app/common/display_texts.hpp"
#include "app/common/figure_texts.hpp"
#include "app/corporate/corp_status_line.hpp"
#include "app/corporate/corporate_connection.hpp"
#include "app/texts/connections_texts.hpp"
#include "app/texts/core_errors_network_texts.hpp"
#include "app/texts/corporate_status_texts.hpp"

namespace vexo::app::corporate::screens {

using bridge::CorpState;

namespace corporate_detail_texts_detail {

// The tag is used for its type alone and its contents are ignored, so holds(state,
// CorpState::Connected{}) is true whatever the session inside the state looks like.
bool holds(const CorpState& state, auto tag) { return std::holds_alternative<decltype(tag)>(state.value); }

// Groups the states in which the connection can be switched off. The power switch and the TUN note
// both use it, so adding a state here changes both.
bool running(const CorpState& state) {
  return holds(state, CorpState::Connecting{}) || holds(state, CorpState::Connected{}) ||
         holds(state, CorpState::Reconnecting{});
}

// Pads but does not cut: 5 gives "05" and 125 gives "125", which lets the hours grow past two
// digits.
QString twoDigits(std::int64_t value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// A missing pin and a pin of blanks both come out empty, so one isEmpty test covers the two.
QString trimmed(const std::optional<std::string>& pin) {
  return pin ? QString::fromStdString(*pin).trimmed() : QString();
}

}  // namespace corporate_detail_texts_detail

QString formatClockDuration(std::chrono::seconds duration) {
  using corporate_detail_texts_detail::twoDigits;
  // A start time later than now gives a negative count. Without the clamp the divisions below
  // would put minus signs into the fields.
  const std::int64_t total = duration.count() < 0 ? 0 : duration.count();
  // For 7384 s: 7384 / 3600 is 2, 7384 / 60 is 123 and % 60 leaves 3, 7384 % 60 is 4, so
  // "02:03:04".
  return twoDigits(total / 3600) + u':' + twoDigits(total / 60 % 60) + u':' + twoDigits(total % 60);
}

QString sessionUntilText(std::int64_t epochSeconds) {
  using corporate_detail_texts_detail::twoDigits;
  // The time zone of the machine applies. The date is dropped and the seconds are cut, not
  // rounded, so an end on the next day shows its hour and minute without a hint of the day.
  const QTime at = QDateTime::fromSecsSinceEpoch(epochSeconds).toLocalTime().time();
  return twoDigits(at.hour()) + u':' + twoDigits(at.minute());
}

// The pointer leads into the given state. It holds while that state lives and stays connected, so
// don't keep it past the state or call this with a temporary and store the result.
const bridge::CorpConnectedInfo* corpSession(const CorpState& state) {
  const auto* connected = std::get_if<CorpState::Connected>(&state.value);
  return connected != nullptr ? &connected->info : nullptr;
}

CorpPowerSwitch corpPowerSwitch(const texts::AppLocalizations& l, const CorpState& state, bool tunEnabled) {
  using namespace corporate_detail_texts_detail;
  CorpPowerSwitch power;
  // Look and action are worked out separately: a refused sign-in with TUN off still looks like an
  // error although it has no action.
  if (holds(state, CorpState::Connected{})) power.look = PowerSwitchLook::on;
  else if (holds(state, CorpState::Connecting{}) || holds(state, CorpState::Reconnecting{}))
    power.look = PowerSwitchLook::busy;
  else if (corpFailedOtherThanTun(state)) power.look = PowerSwitchLook::error;
  // This has to come before the TUN test. The other way round, a connected session with TUN off
  // would be left without an action to stop it.
  if (running(state)) {
    power.action = CorpSwitchAction::switchOff;
    power.actionText = texts::corpSwitchOff(l);
    return power;
  }
  if (!tunEnabled) return power;
  power.action = CorpSwitchAction::switchOn;
  const auto* failed = std::get_if<CorpState::Failed>(&state.value);
  // Unreachable is tested ahead of the general failure check, which matches it too; swapped, it
  // would ask for a sign-in instead of a retry. What falls through to the last branch, such as off
  // or tunRequired, reads as a plain connect.
  if (failed != nullptr && std::holds_alternative<bridge::CorpFailure::Unreachable>(failed->failure.value))
    power.actionText = texts::retry(l);
  else if (holds(state, CorpState::SignInRequired{}) || corpFailedOtherThanTun(state))
    power.actionText = texts::corpSignInAction(l);
  else power.actionText = texts::connectAlt(l);
  return power;
}

std::optional<CorpFailureCard> corpFailureCard(const texts::AppLocalizations& l, const CorpState& state,
                                               const CorporateConnection& connection) {
  using corporate_detail_texts_detail::trimmed;
  if (!corpFailedOtherThanTun(state)) return std::nullopt;
  // std::get throws on any other alternative, so this relies on corpFailedOtherThanTun being true
  // for Failed states alone.
  const bridge::CorpFailure& failure = std::get<CorpState::Failed>(state.value).failure;
  if (const auto* untrusted = std::get_if<bridge::CorpFailure::UntrustedCertificate>(&failure.value)) {
    // Both pins are trimmed for the comparison, so a stored " sha256/AAA " matches a presented
    // "sha256/AAA". The card carries the presented pin as it came.
    const QString stored = trimmed(connection.serverPin);
    const QString presented = QString::fromStdString(untrusted->pin).trimmed();
    // The trusted pin itself, apart from blanks: offering it again would
    // only repeat the failure.
    if (!stored.isEmpty() && stored == presented)
      return CorpFailureCard{texts::serverPresentedTrusted(l), std::nullopt};
    // With no stored pin there is nothing to compare against, so the text speaks of an untrusted
    // certificate; with a different one it speaks of a change. Both offer the new pin.
    const QString text = stored.isEmpty() ? texts::serverCertificateNot(l) : texts::serversFingerprintChanged(l);
    return CorpFailureCard{text, untrusted->pin};
  }
  // Where the shared texts have nothing for a failure, the general error text keeps the card from
  // being empty.
  return CorpFailureCard{corpFailureText(l, failure).value_or(texts::errorAlt(l)), std::nullopt};
}

QString corpChannelName(const std::optional<bridge::CorpStats>& stats) {
  if (stats && std::holds_alternative<bridge::CorpChannel::Dtls12>(stats->channel.value))
    return QStringLiteral("DTLS 1.2");
  if (stats && std::holds_alternative<bridge::CorpChannel::Dtls10>(stats->channel.value))
    return QStringLiteral("DTLS 1.0");
  return QStringLiteral("TLS");
}

std::optional<QString> corpTlsReasonText(const texts::AppLocalizations& l,
                                         const std::optional<bridge::CorpStats>& stats) {
  if (!stats) return std::nullopt;
  const auto* tls = std::get_if<bridge::CorpChannel::Tls>(&stats->channel.value);
  if (tls == nullptr) return std::nullopt;
  // While the tunnel starts, the page says DTLS is being set up; the
  // other reasons read as the shared texts do.
  if (tls->reason == bridge::CorpTlsReason::starting) return texts::settingUpDtls(l);
  // The qualifier picks the shared function. The bare name finds the function being defined here,
  // which takes counters and not a reason.
  return common::corpTlsReasonText(l, tls->reason);
}

CorpHeaderTexts corpHeaderTexts(const texts::AppLocalizations& l, const CorpHeaderInputs& in) {
  using namespace corporate_detail_texts_detail;
  CorpHeaderTexts out;
  // The caller must set in.connection: it starts as null and is dereferenced here without a test.
  const CorporateConnection& connection = *in.connection;
  out.name = QString::fromStdString(connection.name);
  const QString host = common::hostOrText(QString::fromStdString(connection.serverUrl));
  // An empty group counts as no group, so the subtitle is then the host alone.
  out.subtitle = connection.group && !connection.group->empty()
                     ? texts::group(l, host, QString::fromStdString(*connection.group))
                     : host;
  if (const bridge::CorpConnectedInfo* session = corpSession(in.state)) {
    out.connected = true;
    // Subtracting in signed 64 bits lets a start after nowSeconds become a negative span, which is
    // shown as zero. A start of 1000 and a time of 1309 give 309 s.
    out.status = texts::corpConnectedFor(
        l, formatClockDuration(std::chrono::seconds(in.nowSeconds - static_cast<std::int64_t>(session->connected_at))));
    out.channelChip = corpChannelName(in.stats);
    out.channelTooltip = texts::corpChannelTooltip(l, *out.channelChip);
    out.reasonLine = corpTlsReasonText(l, in.stats);
  } else if (corpFailedOtherThanTun(in.state)) {
    // The status stays short because the failure card below carries the explanation.
    out.status = texts::errorAlt(l);
  } else {
    out.status = corpStatusLine(l, in.state, in.tunEnabled).text;
  }
  out.progress = holds(in.state, CorpState::Connecting{}) || holds(in.state, CorpState::Reconnecting{});
  out.failure = corpFailureCard(l, in.state, connection);
  out.tunNote = !in.tunEnabled && !running(in.state);
  // While the user wants the connection on but it waits for a sign-in or has failed, the power
  // switch offers switching on or nothing. This button is then the way to switch off.
  out.releaseButton = in.switchedOn &&
                      (holds(in.state, CorpState::SignInRequired{}) || holds(in.state, CorpState::Failed{}));
  out.power = corpPowerSwitch(l, in.state, in.tunEnabled);
  return out;
}

std::vector<tunnels::screens::StatTileData> corpLiveTiles(const texts::AppLocalizations& l,
                                                          const bridge::CorpConnectedInfo& session,
                                                          const std::optional<bridge::CorpStats>& stats) {
  // The byte rule is the live traffic one: below 1000 in bytes, then /1024.
  const auto bytes = [&](std::uint64_t count) { return stats ? common::trafficSizeText(count) : QStringLiteral("—"); };
  std::vector<tunnels::screens::StatTileData> tiles;
  tiles.push_back(
      {texts::corpAssignedAddress(l), QStringLiteral("⇄"), QString::fromStdString(session.address), {}, false});
  // The 0 merely avoids reading an empty optional; without counters the lambda ignores it and
  // returns the dash.
  tiles.push_back({texts::uploaded(l), QStringLiteral("↑"), bytes(stats ? stats->tx_bytes : 0), {}, false});
  tiles.push_back({texts::downloaded(l), QStringLiteral("↓"), bytes(stats ? stats->rx_bytes : 0), {}, true});
  if (session.session_until)
    tiles.push_back({texts::sessionUntil(l), QStringLiteral("◷"), sessionUntilText(*session.session_until), {}, false});
  return tiles;
}

CorpDetailParts corpDetailParts(const CorporateConnection& connection, const CorpState& state, bool mainConnected,
                                bool showActivity, bool hasTunnelController) {
  const bridge::CorpConnectedInfo* session = corpSession(state);
  CorpDetailParts parts;
  parts.regularVpnNote = mainConnected;
  parts.liveTiles = session != nullptr;
  // Networks and domains entered by the user are worth listing without a session, so either one is
  // enough to show the routes.
  parts.routes = session != nullptr || !connection.userNets.empty() || !connection.userDomains.empty();
  parts.fullZaviraNotice = session != nullptr && session->server_sent_no_subnets;
  parts.activity = session != nullptr && showActivity && hasTunnelController;
  return parts;
}

}  // namespace vexo::app::corporate::screens
