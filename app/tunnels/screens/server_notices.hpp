#pragma once
// What the tunnel pane says when the active tunnel's server is in trouble:
// the banner of a one-server pause (keep the server or switch to the
// subscription's automatic entry), the server problem notice from the
// recovery's status board, the lone "Pick another server" button and the
// warning about a multi-proxy YAML without groups.
//
//   box->addWidget(new ServerProblemNotice(entry));  // takes no space when idle
#include <QFrame>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/common/enums.hpp"
#include "app/tunnels/screens/auto_group_views.hpp"
#include "app/tunnels/store/zavira_entry.hpp"

namespace vexo::app::texts {
class AppLocalizations;
}

namespace vexo::app::tunnels::screens {

using common::AutoPauseCause;
using common::ServerRecoveryState;
using ServerEntries = std::vector<ZaviraEntry>;

// ---- rules ----

// The subscription's first live automatic entry (balancers left out) whose
// group lists the server (no group lists every server), else the first
// one left; none without a subscription.
std::optional<ZaviraEntry> autoEntryForServer(const ServerEntries& entries, const ZaviraEntry& server);

// How many members an automatic entry's group has by its saved shape: a
// balancer's listed members, else its member entries.
int autoGroupMemberCount(const ServerEntries& entries, const ZaviraEntry& autoEntry);

// How many other servers the subscription offers. `usable` is the group
// model's count of the automatic entry's usable members, when it has one.
int otherServersCount(const ServerEntries& entries, const ZaviraEntry& server,
                      const std::optional<ZaviraEntry>& autoEntry, std::optional<int> usable);

// "Server <title> is not answering: …", and the "more servers" sentence
// when `others` is above 0.
QString serverTroubleMessage(const texts::AppLocalizations& t, const ZaviraEntry& server, AutoPauseCause cause,
                             int others);

enum class ServerProblemIcon { progress, errorOutline, globeOff };
enum class ServerProblemButton { pickAnotherServer, updateSubscription, switchToAuto };
struct ServerProblemLook {
  ServerProblemIcon icon = ServerProblemIcon::errorOutline;
  QString text;
  std::vector<ServerProblemButton> buttons;
};
// None for idle and noInternet: the notice takes no space.
std::optional<ServerProblemLook> serverProblemLook(const texts::AppLocalizations& t, ServerRecoveryState status,
                                                   bool canRefresh, bool hasAutoEntry);

// Where "Pick another server" goes: "/tunnels" without a subscription;
// else "/tunnels" (compact) or "/zavira/<id>", with "?sub=<subscription>".
QString otherServersLocation(const ZaviraEntry& entry, bool compact);

// ---- actions ----

// Replaces the location by `otherServersLocation` for the widget's layout.
void showOtherServers(QWidget* context, const ZaviraEntry& entry);
// Starts the connect of the automatic entry, shows its page at once (the
// location replaced), then waits for the connect.
bridge::Future<void> switchToAutoEntry(QWidget* context, ZaviraEntry autoEntry);

// ---- views ----

// A view that follows the models it reads: from the first build that finds
// one of them on, each change of those present rebuilds it once per loop
// turn. Built away from the tree (inside a body the page places later in
// this turn), it looks once more on the next turn.
class ModelFollowingView : public AutoViewFrame {
 protected:
  using AutoViewFrame::AutoViewFrame;
  template <class... Model>
  void follow(Model*... models) {
    if (listening_) return;
    if (((models != nullptr) || ...)) {
      listening_ = true;
      ((models != nullptr ? (void)QObject::connect(models, &Model::changed, this, [this] { scheduleRebuild(); })
                          : void()),
       ...);
    } else if (!retried_) {
      retried_ = true;
      scheduleRebuild();
    }
  }

 private:
  bool listening_ = false;
  bool retried_ = false;
};

// Keys: "server-trouble-banner", "server-trouble-keep", "server-trouble-auto",
// "server-trouble-text". Zero size unless the automatic entries switch is
// on and the group model holds a pause for the entry.
class ServerTroubleBanner final : public ModelFollowingView {
  Q_OBJECT
 public:
  explicit ServerTroubleBanner(ZaviraEntry entry, QWidget* parent = nullptr);

 protected:
  void build() override;

 private:
  ZaviraEntry entry_;
  // The automatic entry it offers is loaded once, when the models are first
  // found (not awaited: the counts follow the model's notices).
  bool autoLoadTried_ = false;
};

// Keys: "server-problem-notice", "server-problem-text", "server-problem-pick",
// "server-problem-update", "server-problem-auto".
class ServerProblemNotice final : public ModelFollowingView {
  Q_OBJECT
 public:
  explicit ServerProblemNotice(ZaviraEntry entry, QWidget* parent = nullptr);

 protected:
  void build() override;

 private:
  ZaviraEntry entry_;
};

// "Pick another server" alone, at the left under the card. Key: "pick-another-server".
class PickAnotherServerButton final : public AutoViewFrame {
  Q_OBJECT
 public:
  explicit PickAnotherServerButton(ZaviraEntry entry, QWidget* parent = nullptr);

 protected:
  void build() override;

 private:
  ZaviraEntry entry_;
};

// The warning that a Clash tunnel's proxies have no groups, so the preset's
// rules cannot apply. Key: "multi-proxy-yaml-banner".
class MultiProxyYamlBanner final : public AutoViewFrame {
  Q_OBJECT
 public:
  explicit MultiProxyYamlBanner(QWidget* parent = nullptr);

 protected:
  void build() override;
};

// Whether a Clash tunnel's stored text calls for the multi-proxy warning:
// a text with more than one proxy and no automatic group.
bool multiProxyHintShown(const std::optional<std::string>& text, std::optional<std::int64_t> proxyCount);

// The multi-proxy warning of a Clash tunnel, or nothing: once the app state
// is loaded and a preset is active, the entry's stored text is read and its
// proxies counted through the scope's `CardSummaryCache` (once per entry
// and text); no cache, no warning. Key: "multi-proxy-hint".
class MultiProxyHint final : public ModelFollowingView {
  Q_OBJECT
 public:
  explicit MultiProxyHint(ZaviraEntry entry, QWidget* parent = nullptr);

 protected:
  void build() override;

 private:
  ZaviraEntry entry_;
};

}  // namespace vexo::app::tunnels::screens
