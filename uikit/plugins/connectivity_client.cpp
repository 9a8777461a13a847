/*
 * Asks the connectivity plugin for the network kinds and receives its change notices over a method
 * channel. A query folds the possible outcomes of a call into one NetworkKindsResult, while a
 * listener is served by a channel handler that decodes the pushed lists; both paths use
 * network_kinds_from_value. The channel object is made anew for each use, so the client itself
 * keeps just the messenger and the listener.
 */
#include "uikit/plugins/connectivity_client.hpp"

#include <memory>
#include <string>

#include "uikit/method_channel.hpp"
#include "uikit/plugins/plugin_registrar.hpp"

namespace vexo::uikit {

std::optional<std::vector<NetworkKind>> network_kinds_from_value(const Value& value) {
  const auto* list = value.get_if<ValueList>();
  if (!list) return std::nullopt;
  std::vector<NetworkKind> kinds;
  kinds.reserve(list->size());
  for (const Value& item : *list) {
    const auto* name = item.get_if<std::string>();
    if (!name) return std::nullopt;
    // An unknown name becomes other, while an item that is no text rejects the whole list. Repeats
    // are kept: two unknown names give other twice.
    kinds.push_back(network_kind_by_name(*name).value_or(NetworkKind::other));
  }
  return kinds;
}

ConnectivityClient::ConnectivityClient(BinaryMessenger& messenger) : messenger_(messenger) {}

ConnectivityClient::~ConnectivityClient() {
  // The handler captures this and must not stay behind. Without a listener nothing is removed, so
  // a handler that someone else put on the channel is left alone.
  if (listener_) MethodChannel(messenger_, std::string(kConnectivityChannel)).set_method_call_handler({});
}

void ConnectivityClient::query_kinds(std::function<void(NetworkKindsResult)> done) const {
  // The callbacks share one `done`; the first answer settles it.
  auto once = std::make_shared<std::function<void(NetworkKindsResult)>>(std::move(done));
  auto settle = [once](NetworkKindsResult r) {
    if (!*once) return;
    // Taken out of the shared slot before it is called, so an answer that arrives while `done`
    // runs finds the slot empty and is ignored.
    auto fn = std::move(*once);
    *once = nullptr;
    fn(std::move(r));
  };
  MethodResultCallbacks cb;
  cb.on_success = [settle](Value v) {
    auto kinds = network_kinds_from_value(v);
    if (!kinds) return settle(std::unexpected(std::string("kinds: the answer is no list of kind names")));
    settle(std::move(*kinds));
  };
  cb.on_error = [settle](std::string code, std::string message, Value) {
    settle(std::unexpected(code + ": " + message));
  };
  cb.on_not_implemented = [settle] { settle(std::unexpected(std::string("kinds: not implemented"))); };
  cb.on_no_handler = [settle] { settle(std::unexpected(std::string("kinds: no connectivity plugin"))); };
  // The callbacks hold the shared `done` and not the client, so an answer may arrive after the
  // client is gone.
  MethodChannel(messenger_, std::string(kConnectivityChannel)).invoke_method("kinds", Value(), std::move(cb));
}

void ConnectivityClient::set_kinds_listener(std::function<void(std::vector<NetworkKind>)> listener) {
  listener_ = std::move(listener);
  MethodChannel channel(messenger_, std::string(kConnectivityChannel));
  if (!listener_) return channel.set_method_call_handler({});
  channel.set_method_call_handler([this](const MethodCall& call, MethodResult result) {
    if (call.method == "kindsChanged") {
      auto kinds = network_kinds_from_value(call.arguments);
      if (!kinds) return result.error("bad_args", "a list of kind names is needed");
      // The sender gets its answer before the listener runs, so the reply does not wait for the
      // listener's work.
      result.success();
      if (listener_) listener_(std::move(*kinds));
      return;
    }
    // The reachability notices are nobody's here.
    if (call.method == "changed") return result.success();
    result.not_implemented();
  });
}

}  // namespace vexo::uikit
