#pragma once
// Serves the platform plugins to the UI module over method channels:
//   "vexo/connectivity":   "check" -> reachability name; "changed"(name) sent on change;
//                          "kinds" -> list of network kind names (a failed reading is
//                          the error "kinds"); "kindsChanged"(list) sent on change.
//   "vexo/secure_storage": "read" {"key"} -> string or null; "write" {"key","value"};
//                          "delete" {"key"}; failures are errors "storage", bad
//                          arguments "bad_args".
//   "vexo/url_launcher":   "launch"(url) -> true; a refused or failed link is the
//                          error "refused".
// Any other method is answered as not implemented.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uikit/messenger.hpp"

namespace vexo::uikit {

class Connectivity;
class SecureStorage;
class UrlLauncher;

inline constexpr std::string_view kConnectivityChannel = "vexo/connectivity";
inline constexpr std::string_view kSecureStorageChannel = "vexo/secure_storage";
inline constexpr std::string_view kUrlLauncherChannel = "vexo/url_launcher";

class PluginRegistrar {
 public:
  // The messenger must outlive the registrar.
  explicit PluginRegistrar(BinaryMessenger& messenger);
  // Removes every channel handler and listener it installed.
  ~PluginRegistrar();
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  void register_connectivity(std::shared_ptr<Connectivity> plugin);
  void register_secure_storage(std::shared_ptr<SecureStorage> plugin);
  void register_url_launcher(std::shared_ptr<UrlLauncher> plugin);

  // By channel name.
  bool has(std::string_view channel) const;

 private:
  BinaryMessenger& messenger_;
  std::shared_ptr<Connectivity> connectivity_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<UrlLauncher> launcher_;
  std::vector<std::string> channels_;
};

}  // namespace vexo::uikit
