#pragma once
// What the status card of the selected tunnel shows, gathered from the
// entry, the controller's phase and, for an automatic entry, its group's
// member rows, marks, last good member and member details. The model is
// rebuilt on every change of what it reads; it holds no state.
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/tunnels/auto/auto_group_events.hpp"
#include "app/tunnels/auto/auto_group_model.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::corporate {
class CorporateController;
}

namespace vexo::app::tunnels::screens {

// The notice the card carries; later rules win (see buildZaviraCardModel).
enum class CardNotice { none, switchReason, recovery, serverProblem, pickAnotherServer };

// The member the running automatic group uses now: its name and title.
struct CurrentMember {
  std::string name;
  std::string title;
};

// What the page gathered for one build of the card.
struct CardContext {
  ZaviraEntry entry;
  bool isActive = false;
  // The controller's phase; only used while the entry is the active one.
  ZaviraPhase phase = PhaseIdle{};
  std::int64_t serverCount = 0;
  // The automatic entry's group, when a model is at hand.
  bool hasAutoGroups = false;
  std::vector<AutoMemberRow> memberRows;
  std::optional<std::vector<std::string>> marksFilter;
  std::optional<std::string> lastGood;
  // Kept details first, else what a balancer list knows of the member.
  std::function<std::optional<MemberDetails>(const std::string& member)> detailsOf;
  // The entry's last switch while it went to the member in use now.
  std::optional<MemberSwitchEvent> switchToCurrent;
  bool recoveryShown = false;
  bool subscriptionTrouble = false;
  bool singleServerNotice = false;
};

struct ZaviraCardModel {
  ZaviraEntry entry;
  ZaviraPhase phase = PhaseIdle{};
  QString cardLine;
  std::vector<QString> chipTexts;
  std::optional<QString> locationText;
  std::optional<std::int64_t> mtu;
  CardNotice notice = CardNotice::none;
  std::optional<MemberSwitchEvent> switchEvent;  // for CardNotice::switchReason
  bool subscriptionTrouble = false;
  std::optional<int> cardLineMaxLines;
  std::optional<QString> memberAddress;
  std::optional<QString> preferredMemberName;
  bool isActive = false;
};

// "Auto · 3 servers".
QString autoServersLine(const texts::AppLocalizations& l, std::int64_t serverCount);
// The line under the phase title: an automatic entry's override, else its
// servers line; a WireGuard entry's preview endpoint, else its custom name,
// else its display name; a Clash entry's custom name, else its display name.
QString cardLineOf(const texts::AppLocalizations& l, const ZaviraEntry& entry, const std::optional<QString>& override,
                   std::int64_t serverCount);
ZaviraCardModel buildZaviraCardModel(const texts::AppLocalizations& l, const CardContext& context,
                                     const std::optional<CurrentMember>& currentMember);

// The names the card lists while its tunnel is connected: none without a
// corporate controller or while corporate connections are not offered (the
// experiment off, or hidden in the region); else, in profile order, each
// profile whose last known state (live, else stored) is connected.
std::vector<QString> connectedCorporateNames(const corporate::CorporateController* corporate);

// The automatic part of the context from the group model: member rows,
// marks filter, last good member, details and the switch notice.
void fillAutoCardContext(CardContext& context, AutoGroupModel& groups);

}  // namespace vexo::app::tunnels::screens
