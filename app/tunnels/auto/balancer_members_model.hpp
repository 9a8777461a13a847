#pragma once
// BalancerMembersModel: the members of standalone engine tunnels whose
// configuration balances over a fixed list of proxies, and their delay
// tests. The member list of a tunnel is read once per process from its
// stored text through the core and kept; a tunnel without stored text has
// none. A delay test streams one result per member through a throw-away
// engine, and the screens hear after every change.
//
// Made by the provider tree the first time a screen asks for it. Everything
// runs on the UI's event loop.
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/bridge/types_autostart.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

class BalancerMembersModel : public QObject {
  Q_OBJECT

 public:
  // The stored configuration text of a tunnel; none when it has none.
  using StoredText = std::function<bridge::Future<std::optional<std::string>>(const std::string& id)>;
  // The core's member list of a configuration text.
  using MembersLoader = std::function<bridge::Future<std::vector<bridge::BalancerMember>>(const std::string& text)>;
  // Tests (name, link) pairs in order: each delay as it arrives, then the
  // Future settles at the end (failed when the test failed).
  using DelayStream =
      std::function<bridge::Future<void>(const std::vector<bridge::SubscriptionEntry>& pairs,
                                         std::function<void(const bridge::SubscriptionDelay&)> onDelay)>;

  BalancerMembersModel(StoredText stored, MembersLoader loader, DelayStream stream, QObject* parent = nullptr);
  ~BalancerMembersModel() override;

  // The tunnel store's reader, the core's `balancer_members`, and the
  // core's delay stream (its own error comes back as a StateError with the
  // core's message).
  static StoredText storedContent(ZaviraStore& store);
  static MembersLoader coreMembers(const bridge::CoreApi& core);
  static DelayStream coreDelayStream(const bridge::CoreApi& core);

  // The cached list when there is one; else the stored text's members
  // (none for a tunnel without text), cached for the process. A failed
  // core call is not cached and reaches the caller.
  bridge::Future<std::vector<bridge::BalancerMember>> membersOf(std::string id);
  std::optional<std::vector<bridge::BalancerMember>> cachedMembers(const std::string& id) const;

  // Tests every member of the tunnel by its share link; a second test of a
  // tunnel being tested does nothing. Old results go when it starts; a
  // failed test drops the partial ones and reaches the caller.
  bridge::Future<void> testMembers(std::string id);
  std::optional<std::map<std::string, bridge::SubscriptionDelay>> resultsOf(const std::string& id) const;
  bool isTesting(const std::string& id) const { return testing_.contains(id); }

 signals:
  void changed();

 private:
  bridge::Future<void> runTest(std::string id);

  StoredText stored_;
  MembersLoader loader_;
  DelayStream stream_;
  std::map<std::string, std::vector<bridge::BalancerMember>> members_;
  std::map<std::string, std::map<std::string, bridge::SubscriptionDelay>> results_;
  std::set<std::string> testing_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::tunnels
