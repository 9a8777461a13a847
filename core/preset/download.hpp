#pragma once
// A preset kept at a URL: its YAML text fetched with one plain GET through
// the core's HTTP client, for adding a preset from a link and for updating
// it later. Nothing is retried and nothing is logged here.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/records/wg_error.hpp"

namespace vexo::core::preset {

// The whole request, body included.
inline constexpr std::chrono::seconds kPresetDownloadTimeLimit{15};
// A preset file is small: a longer body is refused, never held in memory.
inline constexpr std::uint64_t kMaxPresetDownloadBody = 5 * 1024 * 1024;

struct DownloadLimits {
  std::chrono::nanoseconds time_limit = kPresetDownloadTimeLimit;
};

// The body of a GET for `url` (redirects followed, never from https to
// http), as text; or PresetFetch with one of the texts "client: ...",
// "request: ...", "HTTP 404 Not Found from example.com" or "body: ...".
// No text carries the URL beyond its host.
boost::asio::awaitable<std::expected<std::string, records::WgError>> download_preset(std::string url);

// The same with other limits (tests).
boost::asio::awaitable<std::expected<std::string, records::WgError>> download_preset(std::string url,
                                                                                     DownloadLimits limits);

}  // namespace vexo::core::preset
