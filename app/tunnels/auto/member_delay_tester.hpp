#pragma once
// MemberDelayTester: the member delay test of an automatic group's page.
// The members are tested through the running tunnel (one member per call,
// three at a time) or, when no tunnel runs, through a throw-away engine the
// core starts for the test and streams the delays back from. Results are
// kept per test key (a subscription id) and the screens are told after
// every change; a second test of a key that runs already is a no-op.
//
// Made once by start-up and handed to the group pages. Everything runs on
// the UI's event loop.
#include <QObject>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bridge/core_api.hpp"
#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/tunnels/auto/auto_member_rows.hpp"
#include "app/tunnels/store/zavira_store.hpp"

namespace vexo::app::tunnels {

// Runs `each` for the indices 0..items-1 with `workers` coroutines, each
// taking the next index until none is left. `each` must not fail.
bridge::Future<void> runDelayWorkerPool(std::size_t workers, std::size_t items,
                                        std::function<bridge::Future<void>(std::size_t index)> each);

class MemberDelayTester : public QObject {
  Q_OBJECT

 public:
  static constexpr std::size_t kTunnelWorkers = 3;

  // One (configuration text, member name) pair through the running tunnel.
  using TunnelProbe =
      std::function<bridge::Future<std::vector<bridge::SubscriptionDelay>>(const bridge::SubscriptionEntry& member)>;
  // Every pair through a throw-away engine: each delay as it arrives, then
  // the Future settles at the end of the test (failed when it failed).
  using ThrowAwayProbe =
      std::function<bridge::Future<void>(const std::vector<bridge::SubscriptionEntry>& members,
                                         std::function<void(const bridge::SubscriptionDelay&)> onDelay)>;
  // The stored configuration text of a member without a given one.
  using StoredText = std::function<bridge::Future<std::optional<std::string>>(const std::string& member)>;

  MemberDelayTester(ThrowAwayProbe throwAway, StoredText stored, QObject* parent = nullptr);
  ~MemberDelayTester() override;

  // The default probes: a running tunnel's testSubscriptionDelays, and the
  // core's testSubscriptionDelaysStream.
  static TunnelProbe throughTunnel(bridge::ZaviraHandle handle);
  static ThrowAwayProbe throwAwayEngine(const bridge::CoreApi& core);
  // A member's text from the tunnel store (a plain member is named by its
  // entry id).
  static StoredText storedContent(ZaviraStore& store);

  // Tests the members of `key`; `tunnel` empty = no tunnel runs. Fails with
  // the first failure when every member failed through the tunnel, or when
  // the throw-away test failed; the key's results are dropped then.
  bridge::Future<void> testMembers(std::string key, std::vector<std::string> members, TunnelProbe tunnel,
                                   std::map<std::string, std::string> texts);

  std::optional<std::map<std::string, bridge::SubscriptionDelay>> results(const std::string& key) const;
  // The same results as the member rows read them.
  std::optional<LatencyResults> latencyResults(const std::string& key) const;
  bool isTesting(const std::string& key) const { return testing_.contains(key); }

 signals:
  void changed();

 private:
  bridge::Future<void> runTest(std::string key, std::vector<std::string> members, TunnelProbe tunnel,
                               std::map<std::string, std::string> texts);
  bridge::Future<void> testOneThroughTunnel(std::shared_ptr<bool> alive, std::string key, std::shared_ptr<void> run,
                                            TunnelProbe tunnel, std::size_t index);
  void store(const std::string& key, const bridge::SubscriptionDelay& delay);

  ThrowAwayProbe throwAway_;
  StoredText stored_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::set<std::string> testing_;
  std::map<std::string, std::map<std::string, bridge::SubscriptionDelay>> results_;
};

}  // namespace vexo::app::tunnels
