#pragma once
// What the corporate detail page shows, as pure functions of the record, the
// state, the TUN switch, the last counters and the time: the header card's
// texts and chips, the power switch's look and action, the failure card,
// the live tiles and which parts of the page are there. The widgets only
// lay these out.
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/types_corporate.hpp"
#include "app/common/enums.hpp"
#include "app/tunnels/screens/stat_tiles.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {
struct CorporateConnection;
}

namespace vexo::app::corporate::screens {

// Hours (not wrapped at 24, at least two digits), minutes and seconds:
// 309 s read "00:05:09", 125 h "125:00:00"; a negative duration is 0.
QString formatClockDuration(std::chrono::seconds duration);
// A session end as the local time's hours and minutes, "09:05".
QString sessionUntilText(std::int64_t epochSeconds);

// The power switch's looks are the connect button's.
using PowerSwitchLook = common::ConnectButtonPhase;

enum class CorpSwitchAction { none, switchOn, switchOff };
struct CorpPowerSwitch {
  PowerSwitchLook look = PowerSwitchLook::idle;
  CorpSwitchAction action = CorpSwitchAction::none;
  QString actionText;  // the tooltip; empty without an action
  bool operator==(const CorpPowerSwitch&) const = default;
};
// On while connected, busy while connecting or reconnecting, error for a
// failure other than tunRequired. A running or starting connection always
// switches off, also with TUN off; otherwise TUN off leaves no action.
CorpPowerSwitch corpPowerSwitch(const texts::AppLocalizations& l, const bridge::CorpState& state, bool tunEnabled);

// The failure card of a failure other than tunRequired. An untrusted
// certificate offers to trust the presented pin unless it is the pin
// already trusted (then the server could not prove its key: no offer).
struct CorpFailureCard {
  QString text;
  std::optional<std::string> trustPin;
  bool operator==(const CorpFailureCard&) const = default;
};
std::optional<CorpFailureCard> corpFailureCard(const texts::AppLocalizations& l, const bridge::CorpState& state,
                                               const CorporateConnection& connection);

// "TLS" (also while no counters are known), "DTLS 1.2" or "DTLS 1.0".
QString corpChannelName(const std::optional<bridge::CorpStats>& stats);
// Why TLS carries the traffic; none for DTLS or without counters.
std::optional<QString> corpTlsReasonText(const texts::AppLocalizations& l,
                                         const std::optional<bridge::CorpStats>& stats);

struct CorpHeaderTexts {
  QString name;
  QString status;
  bool connected = false;  // the accent status, the glow, the channel chip
  QString subtitle;
  std::optional<QString> channelChip;
  QString channelTooltip;
  std::optional<QString> reasonLine;
  bool progress = false;
  std::optional<CorpFailureCard> failure;
  bool tunNote = false;
  bool releaseButton = false;
  CorpPowerSwitch power;
  bool operator==(const CorpHeaderTexts&) const = default;
};
struct CorpHeaderInputs {
  const CorporateConnection* connection = nullptr;
  bridge::CorpState state;
  bool tunEnabled = true;
  bool switchedOn = false;  // the user wants it on
  std::optional<bridge::CorpStats> stats;
  std::int64_t nowSeconds = 0;  // since the Unix epoch
};
CorpHeaderTexts corpHeaderTexts(const texts::AppLocalizations& l, const CorpHeaderInputs& in);

// Address, uploaded, downloaded (emphasised) and, when the gateway gave an
// end, the session's end; byte figures "—" until counters are known.
std::vector<tunnels::screens::StatTileData> corpLiveTiles(const texts::AppLocalizations& l,
                                                          const bridge::CorpConnectedInfo& session,
                                                          const std::optional<bridge::CorpStats>& stats);

// The parts of the page below the header card.
struct CorpDetailParts {
  bool regularVpnNote = false;
  bool liveTiles = false;
  bool routes = false;
  bool fullZaviraNotice = false;
  bool activity = false;
  bool operator==(const CorpDetailParts&) const = default;
};
CorpDetailParts corpDetailParts(const CorporateConnection& connection, const bridge::CorpState& state,
                                bool mainConnected, bool showActivity, bool hasTunnelController);

// The session of a connected state, else none.
const bridge::CorpConnectedInfo* corpSession(const bridge::CorpState& state);

}  // namespace vexo::app::corporate::screens
