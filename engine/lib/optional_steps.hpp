#pragma once
// The assembly's steps over the download client: the dashboard, the country
// and ASN databases and the geosite data.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dns/dns_resolver.hpp"
#include "engine/stream/handler_map.hpp"
#include "engine/app/router/services.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::lib {

inline constexpr std::string_view kDefaultCountryMmdbUrl =
    "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
inline constexpr std::string_view kDefaultGeositeUrl =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/download/202406182210/geosite.dat";
inline constexpr std::string_view kDefaultAsnMmdbUrl = "https://git.io/GeoLite2-ASN.mmdb";

// The engine's download client for one assembly.
using DownloadClientPtr = http::EngineHTTPClientPtr;

// Over the bootstrap resolver and the bootstrap outbounds; the error is the
// failure's text.
std::expected<DownloadClientPtr, std::string> make_download_client(dns::DnsResolverPtr resolver,
                                                                   stream::HandlerMapPtr outbounds);

// Checks the folder and downloads the dashboard; never fails the assembly.
boost::asio::awaitable<void> dashboard_step(const std::filesystem::path& working_dir, const std::string& folder,
                                            const std::string& url, const DownloadClientPtr& client);

// A country or ASN database: loads the file, downloading it first when
// missing.
boost::asio::awaitable<std::expected<std::shared_ptr<const router::MmdbLookup>, EngineError>> load_database(
    const std::filesystem::path& file, const std::string& url, const DownloadClientPtr& client);

boost::asio::awaitable<std::expected<std::shared_ptr<const router::GeoDataLookup>, EngineError>> load_geosite(
    const std::filesystem::path& file, const std::string& url, const DownloadClientPtr& client);

}  // namespace vexo::engine::lib
