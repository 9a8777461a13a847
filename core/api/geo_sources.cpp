// The geo and rule-list functions over the geo cache (see api_impl_geo.hpp):
// refresh and download of sources, their freshness, the facts of a stored
// list, the clean-ups and the stored country database. The services own
// the texts and the log lines; these are the API's thin entries.

#include <utility>

#include "core/bridge/api_impl.hpp"
#include "core/bridge/call_executor.hpp"
#include "core/geo_cache/cleanup.hpp"
#include "core/geo_cache/source_refs.hpp"
#include "core/source_fetch/refresh.hpp"
#include "core/source_fetch/source_fetch.hpp"

namespace vexo::bridge::api {

namespace {

// File work of the downloads (finishing, normalising) runs on the worker
// pool, not on the thread that awaits the network.
boost::asio::any_io_executor geo_blocking_executor() { return call_executor().pool().get_executor(); }

}  // namespace

boost::asio::awaitable<ApiResult<std::uint64_t, WgError>> Impl<id::refresh_all_geo_cache>::call() {
  auto task = core::source_fetch::refresh_all_geo_cache(geo_blocking_executor());
  auto refreshed = co_await std::move(task);
  co_return refreshed;
}

boost::asio::awaitable<ApiResult<void, WgError>> Impl<id::download_source>::call(
    std::string url, SourceRole role, std::optional<std::uint16_t> local_proxy_port) {
  auto task = core::source_fetch::download_source(geo_blocking_executor(), std::move(url), role, local_proxy_port);
  auto done = co_await std::move(task);
  co_return done;
}

ApiResult<std::vector<StaleSource>, WgError> Impl<id::stale_sources>::call(std::string preset_id) {
  return core::geo_cache::stale_sources(preset_id, core::geo_cache::Clock::now());
}

std::optional<RuleSetInfo> Impl<id::rule_set_info>::call(std::string name) {
  return core::geo_cache::rule_set_info(name);
}

ApiResult<std::uint64_t, WgError> Impl<id::clean_unused_geo_cache>::call() {
  return core::geo_cache::clean_unused_geo_cache();
}

ApiResult<std::uint64_t, WgError> Impl<id::clean_retired_geo_slots>::call() {
  return core::geo_cache::clean_retired_geo_slots();
}

ApiResult<std::vector<std::string>, WgError> Impl<id::referenced_source_urls>::call() {
  return core::geo_cache::referenced_source_urls();
}

ApiResult<std::uint64_t, WgError> Impl<id::store_dbip_geoip>::call(Bytes database) {
  return core::geo_cache::store_dbip_geoip(database);
}

}  // namespace vexo::bridge::api
