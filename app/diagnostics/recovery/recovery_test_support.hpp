#pragma once
// A scripted stand-in of the tunnel controller and the subscriptions for
// the recovery tests.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/diagnostics/recovery/recovery_host.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::diagnostics::recovery_testing {

using tunnels::entryId;

// The controller and the subscriptions as the test scripts them: every run
// asks the verdict first, and the test answers it (recoveries[i]); the
// refreshes answer from a list, the DIRECT probe from one value.
struct ScriptedHost {
  std::optional<ZaviraEntry> connected;
  std::optional<bool> answers;
  std::optional<std::string> running = std::string("running groups");
  std::map<int, std::function<void()>> listeners;
  int nextListener = 0;
  std::vector<bridge::Promise<std::optional<bridge::ReachVerdictKind>>> recoveries;
  // (subscription, keep id, past the tunnel) of each refresh; the answers
  // are taken in order, false once they run out.
  std::vector<std::string> refreshes;
  std::vector<bool> refreshAnswers;
  std::optional<bool> direct;
  int directCalls = 0;
  std::vector<std::string> reconnects;  // id|prefers the automatic entry

  RecoveryHost host() {
    RecoveryHost h;
    h.connectedEntry = [this] { return connected; };
    h.tunnelAnswers = [this] { return answers; };
    h.listenController = [this](std::function<void()> fn) {
      const int id = nextListener++;
      listeners[id] = std::move(fn);
      return std::function<void()>([this, id] { listeners.erase(id); });
    };
    h.runningConfig = [this] { return running; };
    h.reachVerdict = [this] {
      recoveries.emplace_back();
      return recoveries.back().future();
    };
    h.directAnswers = [this] {
      ++directCalls;
      return readyFuture(direct);
    };
    h.reconnect = [this](const ZaviraEntry& entry, bool preferAuto) {
      reconnects.push_back(entryId(entry) + "|" + (preferAuto ? "1" : "0"));
      return shell::settledFuture();
    };
    h.refreshSubscription = [this](const std::string& sub, const std::optional<std::string>& keep, bool past) {
      refreshes.push_back(sub + "|" + keep.value_or("-") + "|" + (past ? "past" : "through"));
      const std::size_t i = refreshes.size() - 1;
      return readyFuture(i < refreshAnswers.size() && refreshAnswers[i]);
    };
    return h;
  }
  void changed() {
    auto copy = listeners;  // a listener may remove itself
    for (auto& [id, fn] : copy)
      if (listeners.contains(id)) fn();
  }
};

}  // namespace vexo::app::diagnostics::recovery_testing
