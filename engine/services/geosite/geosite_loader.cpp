/*
 * Gets the geosite file into place and decoded. A download lands in a temporary sibling, the file
 * is read and decoded on a single worker thread, and only then is the sibling renamed over the
 * real path. An error is returned even when an older file is still stored; that file is not loaded
 * instead.
 */
#include "engine/services/geosite/geosite_loader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <pthread.h>

#include <cerrno>
#include <system_error>

#include "base/log/log.hpp"
#include "platform/files.hpp"

namespace vexo::engine::geosite {
namespace {

namespace asio = boost::asio;

constexpr log::Logger kLog("vexo_wg_core::geosite");

// Matches anywhere in the address, so a query and a fragment such as "#force=true" both work.
bool wants_force(std::string_view url) { return url.find("force=true") != std::string_view::npos; }

// The runtime's threads stay free while a file of megabytes is read and
// decoded. Process-wide; named so that it does not carry the name of the
// engine thread that first used it.
asio::any_io_executor file_worker() {
  // Set up once, on first use, and never deleted, so no destructor waits for the thread at exit.
  // With one thread, loads are decoded one after another.
  static asio::thread_pool* pool = [] {
    auto* p = new asio::thread_pool(1);
    asio::post(*p, [] { pthread_setname_np(pthread_self(), "vexo-geosite"); });
    return p;
  }();
  return pool->get_executor();
}

// The path is taken by value so that the coroutine owns it while it runs on the other thread.
asio::awaitable<std::expected<std::shared_ptr<const GeoSiteData>, EngineError>> read_on_worker(
    std::filesystem::path path) {
  co_return read_geosite_file(path);
}

}  // namespace

std::expected<std::shared_ptr<const GeoSiteData>, EngineError> read_geosite_file(const std::filesystem::path& path) {
  auto bytes = platform::read_regular_file(path, kMaxGeositeFile, platform::FileLinks::Follow);
  if (!bytes) {
    if (bytes.error().code == EFBIG) {
      return std::unexpected(EngineError::InvalidConfig(
          fmt::format("geosite decode failed: the file is over the {}-byte limit", kMaxGeositeFile)));
    }
    return std::unexpected(EngineError::Io(bytes.error().message()));
  }
  auto list = geosite_list_decode(*bytes);
  if (!list) return std::unexpected(EngineError::InvalidConfig(fmt::format("geosite decode failed: {}", list.error())));
  return std::make_shared<const GeoSiteData>(std::move(*list));
}

asio::awaitable<std::expected<std::shared_ptr<const GeoSiteData>, EngineError>> load_geosite(
    std::filesystem::path path, std::string url, const http::EngineHTTPClient& client) {
  std::error_code ec;
  // When the existence check itself fails, exists() answers false, so that case downloads too.
  const bool download = !std::filesystem::exists(path, ec) || wants_force(url);
  std::filesystem::path read_from = path;
  if (download) {
    kLog.info(fmt::format("downloading geodata from {}", http::redact_url(url)));
    // A sibling shares the target's directory, so the later rename needs no copy between file
    // systems.
    read_from = platform::temp_sibling_path(path);
    auto done = co_await http::download_to_file(url, client, read_from);
    if (!done) {
      std::filesystem::remove(read_from, ec);
      co_return std::unexpected(
          EngineError::InvalidConfig(fmt::format("geosite download failed: {}", done.error().message())));
    }
  }
  auto loaded = co_await asio::co_spawn(file_worker(), read_on_worker(read_from), asio::use_awaitable);
  if (download) {
    if (loaded) {
      std::filesystem::rename(read_from, path, ec);
      if (ec) {
        std::filesystem::remove(read_from, ec);
        co_return std::unexpected(EngineError::Io(fmt::format("rename {}: {}", path.string(), ec.message())));
      }
    } else {
      // The file there was, if any, stays for the next start.
      std::filesystem::remove(read_from, ec);
    }
  }
  co_return loaded;
}

}  // namespace vexo::engine::geosite
