#pragma once
// Which sections the tunnel detail page shows, in which order and with
// which gaps, from what the page reads of its models. A pure function: the
// page only builds what it returns, each section's gaps shown only while
// the section is.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/auto/auto_group_model.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels::screens {

enum class DetailSection {
  notFound,
  updateNotice,
  multiProxyHint,
  autoGroupPanel,
  serverTroubleBanner,
  statusCard,
  statsTiles,
  autoUseTiles,  // ping and speed of the member in use, after the figures
  throughputCard,
  autoMemberList,
  autoEventLog,
  proxyGroups,
  connectionTest,
  routingPreset,
  activityCard,
};

struct DetailInputs {
  bool found = false;
  bool compact = false;
  bool clash = false;  // a Clash entry (else WireGuard)
  bool automatic = false;
  bool active = false;     // the controller's active tunnel is this one
  bool connected = false;  // active and the phase is connected
  bool hasStats = false;   // the connected phase carries statistics
  bool fromSubscription = false;
  bool serverProblem = false;  // the health monitor reports one for it
  bool showThroughput = true;
  bool showActivity = true;
  bool engineKindKnown = false;
  bool operator==(const DetailInputs&) const = default;
};

struct DetailSectionSlot {
  DetailSection section;
  int gapBefore = 0;
  int gapAfter = 0;
  bool operator==(const DetailSectionSlot&) const = default;
};

inline constexpr int kDetailSectionGap = 18;
inline constexpr int kDetailCompactMargin = 14;
inline constexpr int kDetailWideMargin = 28;
inline constexpr int kDetailTopInset = 4;
inline constexpr int kDetailBottomInset = 32;

std::vector<DetailSectionSlot> detailSections(const DetailInputs& in);

// The page keeps the list alive for live updates exactly while a Clash
// tunnel runs.
inline bool detailPageLive(const DetailInputs& in) { return in.connected && in.clash; }

// The ping and speed tiles of an automatic entry's member in use: "—"
// while nothing is known.
struct AutoUseTileTexts {
  QString ping;
  QString speed;
  bool operator==(const AutoUseTileTexts&) const = default;
};

// The member in use is the group's current choice unless its name is a
// placeholder beginning with "server-".
std::optional<std::string> memberInUse(const std::optional<std::string>& current);

AutoUseTileTexts autoUseTileTexts(const texts::AppLocalizations& l, const std::optional<MemberMeasurement>& m);

}  // namespace vexo::app::tunnels::screens
