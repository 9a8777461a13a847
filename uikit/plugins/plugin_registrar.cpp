/*
 * Binds the platform plugins to method channels on one messenger. An incoming call is checked,
 * passed to the plugin and answered with success, an error code or not implemented; connectivity
 * changes travel the other way as calls on the same channel. The registrar owns a share of each
 * plugin while the channel handlers hold weak pointers, and registering a second plugin of a kind
 * replaces the first. The list of channel names is what the destructor uses to take the handlers
 * down.
 */
#include "uikit/plugins/plugin_registrar.hpp"

#include <algorithm>

#include "uikit/method_channel.hpp"
#include "uikit/plugins/connectivity.hpp"
#include "uikit/plugins/secure_storage.hpp"
#include "uikit/plugins/url_launcher.hpp"

namespace vexo::uikit {
namespace {

// Gives null both for a missing key and for a value that is no string, so callers answer the two
// alike. The pointer leads into args and lasts no longer than they do.
const std::string* string_arg(const Value& args, std::string_view key) {
  auto* v = args.find(key);
  return v ? v->get_if<std::string>() : nullptr;
}

Value kinds_value(const std::vector<NetworkKind>& kinds) {
  ValueList list;
  for (NetworkKind k : kinds) list.emplace_back(std::string(network_kind_name(k)));
  return Value(std::move(list));
}

}  // namespace

PluginRegistrar::PluginRegistrar(BinaryMessenger& messenger) : messenger_(messenger) {}

PluginRegistrar::~PluginRegistrar() {
  // The plugin is shared and may outlive the registrar, while its listeners hold a raw pointer to
  // the messenger, so they are removed here.
  if (connectivity_) {
    connectivity_->set_listener({});
    connectivity_->set_kinds_listener({});
  }
  for (const auto& c : channels_) messenger_.set_handler(c, {});
}

bool PluginRegistrar::has(std::string_view channel) const {
  return std::find(channels_.begin(), channels_.end(), channel) != channels_.end();
}

void PluginRegistrar::register_connectivity(std::shared_ptr<Connectivity> plugin) {
  // Someone else may still hold the previous plugin; without this it would go on sending its
  // changes over the channel.
  if (connectivity_) {
    connectivity_->set_listener({});
    connectivity_->set_kinds_listener({});
  }
  connectivity_ = std::move(plugin);
  MethodChannel channel(messenger_, std::string(kConnectivityChannel));
  // Keeps the handler from prolonging the plugin's life. Once the plugin is gone, lock() gives
  // null and calls are answered as not implemented.
  std::weak_ptr<Connectivity> weak = connectivity_;
  channel.set_method_call_handler([weak](const MethodCall& call, MethodResult result) {
    auto c = weak.lock();
    if (call.method == "check" && c) return result.success(std::string(reachability_name(c->reachability())));
    if (call.method == "kinds" && c) {
      auto kinds = c->network_kinds();
      if (!kinds) return result.error("kinds", kinds.error());
      return result.success(kinds_value(*kinds));
    }
    result.not_implemented();
  });
  // The listeners capture the messenger and not this, as they need nothing else from the
  // registrar.
  BinaryMessenger* messenger = &messenger_;
  connectivity_->set_listener([messenger](Reachability r) {
    MethodChannel(*messenger, std::string(kConnectivityChannel))
        .invoke_method("changed", std::string(reachability_name(r)));
  });
  connectivity_->set_kinds_listener([messenger](std::vector<NetworkKind> kinds) {
    MethodChannel(*messenger, std::string(kConnectivityChannel)).invoke_method("kindsChanged", kinds_value(kinds));
  });
  // Registering again must not list the channel twice; one entry is enough for its removal.
  if (!has(kConnectivityChannel)) channels_.emplace_back(kConnectivityChannel);
}

void PluginRegistrar::register_secure_storage(std::shared_ptr<SecureStorage> plugin) {
  storage_ = std::move(plugin);
  MethodChannel channel(messenger_, std::string(kSecureStorageChannel));
  std::weak_ptr<SecureStorage> weak = storage_;
  channel.set_method_call_handler([weak](const MethodCall& call, MethodResult result) {
    auto s = weak.lock();
    // The method is judged before its arguments, so an unknown method is not implemented even when
    // its arguments are bad too.
    bool known = call.method == "read" || call.method == "write" || call.method == "delete";
    if (!known || !s) return result.not_implemented();
    const std::string* key = string_arg(call.arguments, "key");
    if (!key) return result.error("bad_args", "a string \"key\" is needed");
    if (call.method == "read") {
      auto v = s->read(*key);
      if (!v) return result.error("storage", v.error());
      // Three outcomes are kept apart: a failed read is an error, a missing key is a null success,
      // and an empty string is a value like others.
      if (!*v) return result.success();
      // The codec's strings are UTF-8; anything else goes back as bytes.
      if (is_valid_utf8(**v)) return result.success(std::move(**v));
      // A value holding the byte 0xff, which UTF-8 never contains, takes this way, so a reader
      // must be ready for either type.
      return result.success(Bytes((*v)->begin(), (*v)->end()));
    }
    if (call.method == "write") {
      // Only strings can be written; a value sent as bytes gets "bad_args" even though a read may
      // answer with bytes.
      const std::string* value = string_arg(call.arguments, "value");
      if (!value) return result.error("bad_args", "a string \"value\" is needed");
      auto ok = s->write(*key, *value);
      if (!ok) return result.error("storage", ok.error());
      return result.success();
    }
    // With read and write handled above, only "delete" can get here.
    auto ok = s->remove(*key);
    if (!ok) return result.error("storage", ok.error());
    result.success();
  });
  if (!has(kSecureStorageChannel)) channels_.emplace_back(kSecureStorageChannel);
}

void PluginRegistrar::register_url_launcher(std::shared_ptr<UrlLauncher> plugin) {
  launcher_ = std::move(plugin);
  MethodChannel channel(messenger_, std::string(kUrlLauncherChannel));
  std::weak_ptr<UrlLauncher> weak = launcher_;
  channel.set_method_call_handler([weak](const MethodCall& call, MethodResult result) {
    auto l = weak.lock();
    if (call.method != "launch" || !l) return result.not_implemented();
    // The link is the whole argument, not an entry of a map as with the storage methods.
    auto* url = call.arguments.get_if<std::string>();
    if (!url) return result.error("bad_args", "the link must be a string");
    auto ok = l->open(*url);
    // Whatever reason open gives, a link it turned down or one it failed to open, goes out under
    // the one code "refused".
    if (!ok) return result.error("refused", ok.error());
    result.success(true);
  });
  if (!has(kUrlLauncherChannel)) channels_.emplace_back(kUrlLauncherChannel);
}

}  // namespace vexo::uikit
