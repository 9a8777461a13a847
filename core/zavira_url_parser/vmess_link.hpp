#pragma once
// "vmess://" share links, in both forms in use: the base64 JSON payload
// (records::LegacyVmess) and a URI shaped like the other links. Both end in
// build_vmess_proxy: one engine proxy of type "vmess" named "PROXY".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/wg_error.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::zavira_url_parser {

// What either link form gives the builder.
struct VmessProxyInputs {
  std::string server;
  std::uint16_t port = 0;
  std::string user_id;
  std::uint16_t alter_id = 0;
  std::string network = "tcp";
  std::optional<std::string> host;  // the WebSocket Host header
  std::optional<std::string> path;  // WebSocket path, or gRPC service name
  bool tls = false;
  std::optional<std::string> server_name;
  std::optional<std::string> fingerprint;
  std::optional<engine::schema::YamlValue> ech_opts;
  bool allow_insecure = false;
};

// The proxy mapping before the repair step, or the refusal of an
// unsupported transport or of ECH without TLS.
std::expected<engine::schema::YamlValue, records::WgError> build_vmess_mapping(VmessProxyInputs inputs);
// The same, as a single-proxy configuration text.
std::expected<std::string, records::WgError> build_vmess_proxy(VmessProxyInputs inputs);

// The inputs a link gives, from the payload form when it reads, else from
// the URI form ("vmess: bad scheme", "vmess: missing uuid/id", ...).
std::expected<VmessProxyInputs, records::WgError> vmess_link_inputs(std::string_view link);

std::expected<engine::schema::YamlValue, records::WgError> vmess_proxy_mapping(std::string_view link);
std::expected<std::string, records::WgError> parse_vmess_link(std::string_view link);

}  // namespace vexo::core::zavira_url_parser
