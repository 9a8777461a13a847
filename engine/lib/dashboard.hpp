#pragma once
// Installation of the web dashboard: downloads the archive named by
// "external-ui-url", unpacks it into a fresh folder beside the dashboard
// folder and swaps that in, so the dashboard folder holds either the old or
// the complete new files, never a mix.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/session/engine_error.hpp"

namespace vexo::engine::lib {

// Downloads `url` into the file `dest`; the engine passes its download
// client's download_to_file.
using Downloader = std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::string url,
                                                                                          std::filesystem::path dest)>;

// `dashboard_dir` is the folder resolve_external_ui gave. An existing,
// non-empty folder is left alone unless the URL's fragment holds the item
// "force=true". Failures leave the old folder in place; the caller logs them
// as "dashboard download failed: {}".
boost::asio::awaitable<std::expected<void, EngineError>> install_dashboard(std::filesystem::path dashboard_dir,
                                                                           std::string url, Downloader download);

}  // namespace vexo::engine::lib
