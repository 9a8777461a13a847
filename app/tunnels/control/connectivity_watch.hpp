#pragma once
// ConnectivityWatch: runs one callback on every change of the network
// kinds the connectivity plugin reports. A list equal to the one before
// (element by element) is no change. The callback's failure, thrown at once
// or reported later, is ignored: the next change runs it again.
#include <functional>
#include <optional>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/tunnels/control/network_change_reconnector.hpp"

namespace vexo::app::tunnels {

class ConnectivityWatch {
 public:
  using Callback = std::function<bridge::Future<void>(const std::vector<NetworkKind>& kinds)>;

  ConnectivityWatch(NetworkKindsSource source, Callback callback);
  ~ConnectivityWatch();
  ConnectivityWatch(const ConnectivityWatch&) = delete;
  ConnectivityWatch& operator=(const ConnectivityWatch&) = delete;

  // Once, after the first frame: subscribes to the changes.
  void start();
  bool started() const { return started_; }

 private:
  void onEvent(std::vector<NetworkKind> kinds);

  NetworkKindsSource source_;
  Callback callback_;
  bool started_ = false;
  std::optional<std::vector<NetworkKind>> last_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vexo::app::tunnels
