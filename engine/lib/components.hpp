#pragma once
// create_components: one converted configuration in, a complete component
// set out, wired but not started. The engine run uses it at start-up and
// every configuration reload uses it again, step for step.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "engine/app/dispatcher/dispatcher.hpp"
#include "engine/app/dispatcher/statistics_manager.hpp"
#include "engine/dns/dns_resolver.hpp"
#include "engine/app/inbound/inbound_manager.hpp"
#include "engine/app/inbound/listener_config.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/app/router/router.hpp"
#include "engine/session/engine_error.hpp"
#include "engine/config/internal_config.hpp"
#include "engine/lib/component_runner.hpp"
#include "engine/app/corporate/handle.hpp"
#include "engine/stream/handler_map.hpp"

namespace vexo::engine::lib {

// Empties the run's handler table when the last copy goes: the component
// set that owns it holds one, and so does the set's dispatcher, so that
// connections still inside it after a reload find their outbounds. The
// table's groups reach the resolver through the proxy manager, and the
// resolver's name-server clients reach the table: without this the two
// would keep each other, and everything they hold, alive after the run.
class HandlerTableRelease {
 public:
  HandlerTableRelease() = default;
  // Copies share the hold; the last one to go empties the table.
  explicit HandlerTableRelease(stream::HandlerMapPtr table) : hold_(std::make_shared<Hold>(std::move(table))) {}

 private:
  struct Hold {
    explicit Hold(stream::HandlerMapPtr t) : table(std::move(t)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      if (table) table->replace({});
    }
    stream::HandlerMapPtr table;
  };
  std::shared_ptr<Hold> hold_;
};

struct ComponentSet {
  config::DnsListenConfig dns_listen;
  std::shared_ptr<profile::CacheStore> cache_store;
  dns::DnsResolverPtr resolver;
  outbound::OutboundManagerPtr outbound_manager;
  std::shared_ptr<const router::Router> router;
  dispatcher::DispatcherPtr dispatcher;
  dispatcher::StatisticsManagerPtr statistics;
  ComponentRunnerPtr tun_runner;
  ComponentRunnerPtr dns_listener;
  inbound::InboundManagerPtr inbound_manager;
  corporate::CorporateLayerPtr corporate_layer;
  bool dns_enabled = false;
  // The run's URL tests, for the control API's delay routes.
  std::optional<proxy_manager::ProxyManager> proxy_manager;
  // The log level the control API reads and sets.
  std::shared_ptr<inbound::GeneralSettings> general;
  HandlerTableRelease handler_table_release;
};

// Runs on the engine's executor. On failure everything made so far is
// released (the new cache store is closed first) and the error returned.
boost::asio::awaitable<std::expected<ComponentSet, EngineError>> create_components(config::InternalConfig config,
                                                                                   std::filesystem::path working_dir);

// A file or folder name from the configuration, joined to the working
// directory. Absolute names (also "C:..." and "\..." forms) and names with a
// ".." part are refused: "invalid config: KEY must be relative to the
// working directory, got the absolute path NAME" / "invalid config: KEY must
// stay inside the working directory, but NAME escapes it with `..`.". An
// absolute name inside one of `data_folders`, without a ".." part, is taken
// as it is.
std::expected<std::filesystem::path, EngineError> config_path_in(
    const std::filesystem::path& working_dir, std::string_view key, std::string_view name,
    std::span<const std::filesystem::path> data_folders = {});

// Checks every path the configuration names (databases, provider files)
// and joins the inbound providers' paths to the working directory, as their
// loader takes the path as given.
std::expected<void, EngineError> contain_config_paths(config::InternalConfig& config,
                                                      const std::filesystem::path& working_dir);

// The working directory as text, invalid UTF-8 replaced.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace vexo::engine::lib
