#pragma once
// The UI module's side of "vexo/connectivity" for the network kinds: the
// query "kinds" and the notices "kindsChanged" the desktop program sends
// (see plugin_registrar.hpp). Names it does not know are read as "other";
// an answer that is no list of texts is a failed query.

#include <functional>
#include <optional>
#include <vector>

#include "uikit/messenger.hpp"
#include "uikit/method_codec.hpp"
#include "uikit/plugins/connectivity.hpp"

namespace vexo::uikit {

// A list of kind names as kinds; none when it is no list of texts.
std::optional<std::vector<NetworkKind>> network_kinds_from_value(const Value& value);

class ConnectivityClient {
 public:
  // The module's messenger; it must outlive the client.
  explicit ConnectivityClient(BinaryMessenger& messenger);
  // Removes its handler of the channel.
  ~ConnectivityClient();
  ConnectivityClient(const ConnectivityClient&) = delete;
  ConnectivityClient& operator=(const ConnectivityClient&) = delete;

  // `done` runs once with the kinds or the failure's text.
  void query_kinds(std::function<void(NetworkKindsResult)> done) const;
  // Every later "kindsChanged"; an empty listener stops them.
  void set_kinds_listener(std::function<void(std::vector<NetworkKind>)> listener);

 private:
  BinaryMessenger& messenger_;
  std::function<void(std::vector<NetworkKind>)> listener_;
};

}  // namespace vexo::uikit
