#include "engine/lib/optional_steps.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "engine/services/geosite/geosite_loader.hpp"
#include "engine/services/mmdb/mmdb.hpp"
#include "engine/config/external_ui.hpp"
#include "engine/lib/dashboard.hpp"

namespace vexo::engine::lib {
namespace {

constexpr log::Logger kLog("vexo_wg_core::engine");

// A plain coroutine rather than a capturing lambda coroutine (GCC 12).
boost::asio::awaitable<std::expected<void, std::string>> download_with(DownloadClientPtr client, std::string url,
                                                                       std::filesystem::path dest) {
  auto done = co_await http::download_to_file(std::move(url), *client, std::move(dest));
  if (!done) co_return std::unexpected(done.error().display());
  co_return std::expected<void, std::string>{};
}

}  // namespace

std::expected<DownloadClientPtr, std::string> make_download_client(dns::DnsResolverPtr resolver,
                                                                   stream::HandlerMapPtr outbounds) {
  auto client = http::create_download_client(std::move(resolver), std::move(outbounds));
  if (!client) return std::unexpected(client.error().display());
  return std::move(*client);
}

boost::asio::awaitable<void> dashboard_step(const std::filesystem::path& working_dir, const std::string& folder,
                                            const std::string& url, const DownloadClientPtr& client) {
  auto dir = config::resolve_external_ui(working_dir, folder);
  if (!dir) {
    kLog.warn(fmt::format("refusing to download dashboard: {}", dir.error().display()));
    co_return;
  }
  Downloader download = [client](std::string from, std::filesystem::path dest) {
    return download_with(client, std::move(from), std::move(dest));
  };
  auto installed = co_await install_dashboard(std::move(*dir), url, std::move(download));
  if (!installed) kLog.warn(fmt::format("dashboard download failed: {}", installed.error().display()));
}

boost::asio::awaitable<std::expected<std::shared_ptr<const router::MmdbLookup>, EngineError>> load_database(
    const std::filesystem::path& file, const std::string& url, const DownloadClientPtr& client) {
  auto loaded = co_await mmdb::load_mmdb(file, url, *client);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return std::shared_ptr<const router::MmdbLookup>(std::move(*loaded));
}

boost::asio::awaitable<std::expected<std::shared_ptr<const router::GeoDataLookup>, EngineError>> load_geosite(
    const std::filesystem::path& file, const std::string& url, const DownloadClientPtr& client) {
  auto loaded = co_await geosite::load_geosite(file, url, *client);
  if (!loaded) co_return std::unexpected(loaded.error());
  co_return std::shared_ptr<const router::GeoDataLookup>(std::move(*loaded));
}

}  // namespace vexo::engine::lib
