#pragma once
// WebSocketOptions: the WebSocket layer of one outbound (the "ws" network of
// VLESS, VMess and Trojan, the inner layer of the v2ray plugin).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vexo::engine::proxy::transport::ws {

// The WebSocket engine's limits. Reads hand a message's payload out as it
// arrives, so a large message costs no memory and the default sets no cap.
struct WsProtocolSettings {
  std::uint64_t max_message_size = 0;  // 0: no limit
  // A masked frame goes to the stream below in writes of this size.
  std::size_t write_buffer_size = 16 * 1024;

  bool operator==(const WsProtocolSettings&) const = default;
};

struct WebSocketOptions {
  std::optional<WsProtocolSettings> protocol_settings;  // none: the defaults above
  std::string host;                                     // the server: the URI host and the default Host header
  std::string path;                                     // empty: the URI ends after the port, the request asks for "/"
  std::string early_data_header;
  std::map<std::string, std::string> headers;
  std::uint32_t max_early_data = 0;  // 0: no early data
  std::uint16_t port = 0;

  bool operator==(const WebSocketOptions&) const = default;
};

}  // namespace vexo::engine::proxy::transport::ws
