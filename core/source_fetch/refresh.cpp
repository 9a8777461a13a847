/*
 * Fetches the sources named by the stored presets, one at a time, and counts the successes.
 * refresh_all_geo_cache loads the presets and hands their sources to refresh_sources_now, which
 * calls a SourceFetcher for each; without one from the caller, that is fetch_directly. A failed
 * source is logged and remembered, and the loop goes on.
 */
#include "core/source_fetch/refresh.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

#include "core/geo_cache/geo_cache.hpp"
#include "base/log/log.hpp"
#include "core/preset/rule_entry.hpp"
#include "core/source_fetch/source_fetch.hpp"

namespace vexo::core::source_fetch {

namespace asio = boost::asio;
using records::WgError;

namespace refresh_detail {

constexpr log::Logger kRefreshLog("vexo_wg_core::geo_cache");

// The source is taken by value: the coroutine may run after the reference given to the fetcher has
// ended, so it needs its own copy.
asio::awaitable<std::expected<void, WgError>> fetch_directly(asio::any_io_executor blocking, SourceRef source) {
  // Both branches drop what the download returns and pass on only success or the error, which
  // gives every role the same result type.
  if (source.role == SourceRole::List) {
    auto task = download_rule_list(blocking, source.url, std::nullopt);
    auto listed = co_await std::move(task);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::expected<void, WgError>{};
  }
  auto task = download_geo_file(blocking, source.url, source.role, std::nullopt);
  auto stored = co_await std::move(task);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::expected<void, WgError>{};
}

}  // namespace refresh_detail

SourceFetcher direct_source_fetcher(asio::any_io_executor blocking) {
  // The lambda is no coroutine itself. It copies the executor and the source into fetch_directly,
  // so the awaitable does not depend on the lambda staying alive.
  return [blocking](const SourceRef& source) { return refresh_detail::fetch_directly(blocking, source); };
}

asio::awaitable<std::expected<std::uint64_t, WgError>> refresh_sources_now(std::vector<SourceRef> sources,
                                                                           SourceFetcher fetch) {
  // Counted before the loop, since the summary and the error text both need it: three sources with
  // one success log 1 succeeded, 3 total and 2 failed.
  const std::uint64_t total = sources.size();
  std::uint64_t succeeded = 0;
  std::vector<std::string> failures;
  for (const SourceRef& source : sources) {
    auto task = fetch(source);
    auto fetched = co_await std::move(task);
    if (fetched) {
      ++succeeded;
      continue;
    }
    const std::string error = fetched.error().display();
    refresh_detail::kRefreshLog.warn("refresh_all: source failed (continuing)",
                                     {{"provider", geo_cache::cache_slot_name(source.url)},
                                      {"host", geo_cache::log_host(source.url)},
                                      {"role", geo_cache::source_role_text(source.role)},
                                      {"error", error}});
    // The shortened form keeps the query of a URL, which may hold a token, out of the error text.
    failures.push_back(fmt::format("{}: {}", preset::entry_for_display(source.url), error));
  }
  // The summary is logged for a refresh where everything failed as well.
  refresh_detail::kRefreshLog.info("refresh_all complete",
                                   {{"succeeded", succeeded}, {"total", total}, {"failed", total - succeeded}});
  // The check on total keeps an empty list from being reported as a failure; it returns 0.
  if (total > 0 && succeeded == 0) {
    co_return std::unexpected(
        WgError::GeoFetch(fmt::format("all {} geo URL(s) failed:\n{}", total, fmt::join(failures, "\n"))));
  }
  co_return succeeded;
}

asio::awaitable<std::expected<std::uint64_t, WgError>> refresh_all_geo_cache(asio::any_io_executor blocking,
                                                                             geo_cache::PresetLoader presets,
                                                                             SourceFetcher fetch) {
  auto loaded = presets();
  if (!loaded) co_return std::unexpected(WgError::PresetParse("list: " + loaded.error()));
  std::vector<SourceRef> sources = geo_cache::refresh_sources(*loaded);
  if (sources.empty()) co_return std::uint64_t{0};
  // Calling an empty std::function throws, so the default fetcher has to be filled in before the
  // sources are handed on.
  if (!fetch) fetch = direct_source_fetcher(blocking);
  auto task = refresh_sources_now(std::move(sources), std::move(fetch));
  auto refreshed = co_await std::move(task);
  co_return refreshed;
}

}  // namespace vexo::core::source_fetch
