#pragma once
// The group factory, and the cache store as the memory of select groups'
// choices. The factory turns each configured group into its kind's options
// and builds it: select, url-test, fallback, load-balance, relay, smart and
// the automatic group "vexo-auto"; the kinds that choose by test results
// share the engine's one proxy manager.

#include <optional>
#include <string>
#include <vector>

#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/app/profile/cache_store.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"
#include "engine/proxy/group/smart/smart_stats_store.hpp"

namespace vexo::engine::lib {

class BuiltinGroupFactory final : public outbound::GroupFactory {
 public:
  // `smart_stats`: where smart groups keep their statistics (none: they
  // start empty and save nothing).
  explicit BuiltinGroupFactory(proxy_manager::ProxyManager manager,
                               proxy::group::smart::SmartStatsStorePtr smart_stats = nullptr)
      : manager_(std::move(manager)), smart_stats_(std::move(smart_stats)) {}

  boost::asio::awaitable<std::expected<outbound::BuiltGroup, EngineError>> build_group(
      const config::OutboundGroupProtocol& definition, std::vector<stream::ProxyProviderPtr> providers,
      std::optional<std::string> member) override;

 private:
  proxy_manager::ProxyManager manager_;
  proxy::group::smart::SmartStatsStorePtr smart_stats_;
};

// The cache store as the outbound manager's memory of member choices.
class CacheSelectionMemory final : public outbound::SelectionMemory {
 public:
  explicit CacheSelectionMemory(profile::CacheStore store) : store_(std::move(store)) {}
  boost::asio::awaitable<std::optional<std::string>> selected_member(std::string group) override;
  boost::asio::awaitable<void> remember_selection(std::string group, std::string member) override;

 private:
  profile::CacheStore store_;
};

}  // namespace vexo::engine::lib
