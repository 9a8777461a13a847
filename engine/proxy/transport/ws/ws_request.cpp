#include "engine/proxy/transport/ws/ws_request.hpp"

#include <array>

#include "base/encoding/base64.hpp"
#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "engine/proxy/transport/http_fields.hpp"

namespace vexo::engine::proxy::transport::ws {

using session::IoError;
using session::IoErrorKind;

namespace {

constexpr std::array<std::string_view, 4> kHandshakeHeaders = {"connection", "upgrade", "sec-websocket-key",
                                                               "sec-websocket-version"};

IoError invalid(std::string message) { return IoError(IoErrorKind::InvalidInput, "ws: " + std::move(message)); }

bool is_handshake_header(std::string_view name) {
  for (auto reserved : kHandshakeHeaders) {
    if (encoding::ascii_iequals(name, reserved)) return true;
  }
  return false;
}

}  // namespace

session::IoResult<UpgradeRequest> build_upgrade_request(const WebSocketOptions& options) {
  if (!is_http_request_path(options.path))
    return std::unexpected(invalid("invalid path " + encoding::debug_quoted(options.path)));
  if (!is_http_field_value(options.host))
    return std::unexpected(invalid("invalid host " + encoding::debug_quoted(options.host)));

  UpgradeRequest request;
  const std::string host = uri_host(options.host);
  request.uri = "ws://" + host + ":" + std::to_string(options.port) + options.path;
  request.target = request_path(options.path);
  request.headers = {{"Connection", "Upgrade"},
                     {"Upgrade", "websocket"},
                     {"Sec-WebSocket-Version", "13"},
                     {std::string(kKeyHeader), ""}};

  bool host_sent = false;
  for (const auto& [name, value] : options.headers) {
    if (auto checked = check_request_header("ws", name, value); !checked) return std::unexpected(checked.error());
    if (is_handshake_header(name)) continue;
    if (encoding::ascii_iequals(name, "host")) {
      if (value.empty()) continue;
      host_sent = true;
    }
    request.headers.emplace_back(name, value);
  }
  if (!host_sent) request.headers.emplace_back("Host", host);

  if (options.max_early_data > 0) {
    if (options.early_data_header.empty()) {
      return std::unexpected(invalid("max-early-data is " + std::to_string(options.max_early_data) +
                                     " but the early-data header has no name"));
    }
    if (auto checked = check_request_header("ws", options.early_data_header, kEarlyDataPlaceholder); !checked) {
      return std::unexpected(checked.error());
    }
    request.early_data = request.headers.size();
    request.headers.emplace_back(options.early_data_header, kEarlyDataPlaceholder);
  }
  return request;
}

void set_early_data(UpgradeRequest& request, std::span<const std::uint8_t> data) {
  if (!request.early_data) return;
  request.headers[*request.early_data].second = encoding::base64_encode(data, encoding::Base64Alphabet::UrlSafe,
                                                                        /*pad=*/false);
}

}  // namespace vexo::engine::proxy::transport::ws
