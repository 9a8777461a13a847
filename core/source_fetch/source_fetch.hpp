#pragma once
// Downloads into the geo cache. A geo file (geoip, geosite, geoip.dat) is
// streamed into a temporary file beside its slot, checked and moved into
// place; a rule list is read into memory (capped), normalised and written
// into its slot. Both try twice directly and, when the caller names the
// mixed port of a running engine, once more through the selected server:
// a CONNECT through 127.0.0.1:port from the source address 127.0.0.2,
// which the engine's configuration routes through the selected proxy.
//
// Failure texts and log fields name a source by scheme and host only
// ("provider"/"host" fields); a source URL may carry a token.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/enums.hpp"
#include "core/records/wg_error.hpp"
#include "engine/stream/connector.hpp"
#include "engine/tls/verifier.hpp"

namespace vexo::core::source_fetch {

using records::SourceRole;
using records::WgError;

inline constexpr std::string_view kListUserAgent = "VexoZaviraClient/0.1.0 (rule-list)";
inline constexpr std::uint64_t kListBodyLimit = 8388608;
// A geo body past this fails as corrupt: a broken or hostile source must not
// fill the disk.
inline constexpr std::uint64_t kGeoBodyLimit = 512ull * 1024 * 1024;
inline constexpr int kDirectAttempts = 2;

// The limits of the two kinds of client, replaceable as a whole (tests use
// a small geo limit, a short pause and the test CA).
struct FetchLimits {
  std::chrono::nanoseconds geo_connect = std::chrono::seconds(15);
  std::chrono::nanoseconds geo_read = std::chrono::seconds(30);
  std::chrono::nanoseconds geo_total = std::chrono::seconds(900);
  std::chrono::nanoseconds list_total = std::chrono::seconds(45);
  std::uint64_t geo_body_limit = kGeoBodyLimit;
  std::chrono::nanoseconds retry_pause = std::chrono::milliseconds(1500);
  engine::tls::TrustedRootsPtr roots;    // none: the system store
  engine::stream::ResolverPtr resolver;  // none: the system resolver
};
FetchLimits default_fetch_limits();
FetchLimits fetch_limits();
void set_fetch_limits(FetchLimits limits);

// One attempt's failure and whether another attempt may help.
struct AttemptError {
  WgError error;
  bool retryable = true;
};

struct ListCounts {
  std::uint64_t rules = 0;
  std::uint64_t dropped = 0;
  bool operator==(const ListCounts&) const = default;
};

// What a stored preset names as geo files (its geoip, geosite and
// geoip.dat URLs); the list check refuses a list at one of them.
struct PresetGeoUrls {
  std::string geoip_url;
  std::string geosite_url;
  std::optional<std::string> geoip_dat_url;
};
// The stored presets' geo URLs, or the loader's failure text.
using PresetGeoLoader = std::function<std::expected<std::vector<PresetGeoUrls>, std::string>()>;
// The presets folder's loader.
PresetGeoLoader stored_preset_geo_urls();

// `blocking` runs the file finishing and the list normalisation.

// Up to two direct attempts (1.5 s apart when the first is retryable), then
// one through the selected server when a port is given and the last
// failure was not GeoCorrupt. The bytes stored.
boost::asio::awaitable<std::expected<std::uint64_t, WgError>> download_geo_file(boost::asio::any_io_executor blocking,
                                                                                std::string url, SourceRole role,
                                                                                std::optional<std::uint16_t> port);
// One attempt. A failed attempt leaves no temporary file and the old slot.
boost::asio::awaitable<std::expected<std::uint64_t, AttemptError>> fetch_to_cache_file(
    boost::asio::any_io_executor blocking, std::string url, SourceRole role, std::optional<std::uint16_t> port,
    bool through_selected);

boost::asio::awaitable<std::expected<ListCounts, WgError>> download_rule_list(boost::asio::any_io_executor blocking,
                                                                              std::string url,
                                                                              std::optional<std::uint16_t> port);
// One attempt: the body, at most 8388608 bytes.
boost::asio::awaitable<std::expected<std::string, AttemptError>> fetch_rule_list_once(std::string url,
                                                                                      std::optional<std::uint16_t> port,
                                                                                      bool through_selected);
// Blocking: normalise and write the slot and its fetch record.
std::expected<ListCounts, WgError> normalize_and_store_rule_list(std::string_view url,
                                                                 std::span<const std::uint8_t> bytes);

// The list URL the rule-entry check gives, refused when it is a geo file of
// a stored preset. PresetEntryInvalid.
std::expected<std::string, WgError> check_list_source(std::string_view url, std::span<const PresetGeoUrls> presets);

// The Core API's download of one source now.
boost::asio::awaitable<std::expected<void, WgError>> download_source(
    boost::asio::any_io_executor blocking, std::string url, SourceRole role, std::optional<std::uint16_t> port,
    PresetGeoLoader presets = stored_preset_geo_urls());

}  // namespace vexo::core::source_fetch
