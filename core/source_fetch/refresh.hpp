#pragma once
// The refresh of every source the stored presets name: one after another,
// each awaited before the next, directly (never through the selected
// server). A refresh where some sources fail still succeeds with the count
// of the others; only one where every source failed is an error, and its
// text lists every failure.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "core/geo_cache/source_refs.hpp"
#include "core/records/wg_error.hpp"

namespace vexo::core::source_fetch {

using geo_cache::SourceRef;
using records::SourceRole;

// One source fetched now: nothing, or why it failed.
using SourceFetcher =
    std::function<boost::asio::awaitable<std::expected<void, records::WgError>>(const SourceRef& source)>;
// Lists through download_rule_list, the other roles through
// download_geo_file, both without a port.
SourceFetcher direct_source_fetcher(boost::asio::any_io_executor blocking);

// The number of sources fetched, or GeoFetch "all {n} geo URL(s) failed:"
// with one line per source ("{short URL}: {error}") when none was.
boost::asio::awaitable<std::expected<std::uint64_t, records::WgError>> refresh_sources_now(
    std::vector<SourceRef> sources, SourceFetcher fetch);

// refresh_sources_now over the stored presets' refresh_sources; 0 when
// they name none. PresetParse "list: {error}" when they cannot be loaded.
boost::asio::awaitable<std::expected<std::uint64_t, records::WgError>> refresh_all_geo_cache(
    boost::asio::any_io_executor blocking, geo_cache::PresetLoader presets = geo_cache::stored_presets(),
    SourceFetcher fetch = {});

}  // namespace vexo::core::source_fetch
