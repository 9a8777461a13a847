#pragma once
// The engine start-up's geosite step: the data file, downloaded when it is
// missing or when its address asks for it ("force=true"), read and decoded
// off the runtime's threads.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/services/geosite/geosite.hpp"
#include "engine/services/http/http_client.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::geosite {

// A download goes to a sibling first and replaces `path` only once it
// decodes, so a failed or damaged download keeps the file there was.
// Errors: "invalid config: geosite download failed: {}", "invalid config:
// geosite decode failed: {}", or the read's I/O error.
boost::asio::awaitable<std::expected<std::shared_ptr<const GeoSiteData>, EngineError>> load_geosite(
    std::filesystem::path path, std::string url, const http::EngineHTTPClient& client);

// The blocking part: reads and decodes a file of at most kMaxGeositeFile
// bytes.
std::expected<std::shared_ptr<const GeoSiteData>, EngineError> read_geosite_file(const std::filesystem::path& path);

}  // namespace vexo::engine::geosite
