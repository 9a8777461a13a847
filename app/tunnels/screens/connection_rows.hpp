#pragma once
// The texts of one connection row of the activity card, derived from the
// engine's connection record: which rule sent it where, through which
// outbounds, how long it lasted. Pure functions, so the card and its tests
// (and the fuzz target) share them; `ConnectionRow` lays them out.
//
// Hosts, rule payloads and outbound names come from the configuration and
// the network: every label showing them is plain text.
#include <QFrame>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.hpp"
#include "app/tunnels/control/connections_model.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}
namespace vexo::app::shell {
struct AppColors;
}

namespace vexo::app::tunnels::screens {

// Every "xn--" label (any case) decoded to Unicode; when one does not
// decode, or decodes to nothing, the host comes back as it was.
std::string decodePunycodeLabels(const std::string& host);

enum class RuleKind { entry, list, everythingElse };
struct RuleDescription {
  RuleKind kind = RuleKind::entry;
  std::string text;  // the entry's text, or the list's source host
  bool operator==(const RuleDescription&) const = default;
};
// `sourceNames`: rule-provider name → the display host of its source.
RuleDescription describeRule(const std::string& ruleType, const std::string& payload,
                             const std::map<std::string, std::string>& sourceNames);
QString ruleDescriptionText(const texts::AppLocalizations& l, const RuleDescription& rule);

// What the row knows of the tunnel running now.
struct ActiveEntryFacts {
  std::string id;
  bool automatic = false;
  bool fromSubscription = false;
};
struct RouteTargetContext {
  std::optional<ActiveEntryFacts> active;
  // Saved entry id → its title; none for an unknown id.
  std::function<std::optional<QString>(const std::string& id)> savedTitle;
  // (automatic entry id, outbound name) → the member's name; unset without
  // the automatic group model.
  std::function<std::string(const std::string& autoId, const std::string& outbound)> memberName;
  // Corporate profile id → its name; unset without the corporate controller.
  std::function<std::optional<QString>(const std::string& profileId)> corporateName;
};

// "—" for no chain; the outbounds joined with " → " but where the chain
// names the running entry's own proxy group.
QString routeTargetText(const texts::AppLocalizations& l, const std::vector<std::string>& chain,
                        const RouteTargetContext& context);
// The corporate profile a connection went to, "Corporate network" when
// that profile is gone; none when it did not go to one.
std::optional<QString> corporateTargetName(const texts::AppLocalizations& l, const ConnectionRecord& record,
                                           const RouteTargetContext& context);
// The row's second line.
QString connectionDetailText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                             const std::map<std::string, std::string>& sourceNames,
                             const RouteTargetContext& context);
// "host:port", the host, or the id's first 8 characters and "…".
QString connectionHostText(const ConnectionRecord& record);
// "↑… ↓…", on a wide window with " · " and the sum.
QString connectionTrafficText(const ConnectionRecord& record, bool compact);
// "12s" while open, "closed" for a closed one under a minute, else "5m",
// "3h", "2d" (whole units, truncated).
QString connectionAgeText(const texts::AppLocalizations& l, const ConnectionRecord& record,
                          common::Clock::TimePoint now);
// The badge: "CORP", "PROXY", "DIRECT" or "BLOCK".
QString routeBadgeText(RouteKind route, bool corporate);

// One row: the badge, host over detail, traffic over age. A row with a host
// copies it on a click and says so in a snack bar for 2 s.
class ConnectionRow : public QFrame {
  Q_OBJECT

 public:
  struct Texts {
    QString badge, host, detail, traffic, age;
  };
  ConnectionRow(const ConnectionRecord& record, const std::map<std::string, std::string>& sourceNames,
                const RouteTargetContext& context, common::Clock::TimePoint now, bool compact,
                const shell::AppColors& colors, QWidget* parent = nullptr);

  const Texts& texts() const { return texts_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  Texts texts_;
  std::string host_;
};

}  // namespace vexo::app::tunnels::screens
