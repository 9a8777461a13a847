#include "core/subscription/entry_conversion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "core/records/text_filters.hpp"
#include "core/zavira_url_parser/common/link_common.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"

namespace vexo::core::subscription {

namespace {

namespace schema = engine::schema;
using zavira_url_parser::find_key;
using zavira_url_parser::remove_key;
using zavira_url_parser::set_key;

template <std::size_t N>
using Words = std::array<std::string_view, N>;

constexpr Words<9> kProxyTypes = {"ss",    "socks5",    "anytls", "trojan",   "vmess",
                                  "vless", "wireguard", "tuic",   "hysteria2"};
constexpr Words<11> kDroppedKeys = {
    "smux",         "ip-version",  "packet-encoding", "tfo",    "mptcp", "udp-over-tcp", "udp-over-tcp-version",
    "udp_over_tcp", "bbr-profile", "dialer-proxy",    "ss-opts"};
constexpr Words<4> kNumberKeys = {"port", "alterId", "mtu", "hop-interval"};
constexpr Words<3> kFlagKeys = {"udp", "tls", "skip-cert-verify"};
constexpr Words<46> kFingerprints = {"chrome",
                                     "chrome131",
                                     "auto",
                                     "ios",
                                     "ios26",
                                     "ios_26",
                                     "safari",
                                     "safari_ios",
                                     "safari26",
                                     "chrome_ios",
                                     "cios",
                                     "webkit",
                                     "android",
                                     "chrome_android",
                                     "android_chrome",
                                     "chrome_mobile",
                                     "chromoid",
                                     "mobile_chrome",
                                     "chrome149_android",
                                     "edge",
                                     "edge150",
                                     "msedge",
                                     "edg",
                                     "windows_edge",
                                     "edge_windows",
                                     "microsoft_edge",
                                     "firefox",
                                     "ff",
                                     "firefox152",
                                     "mozilla",
                                     "gecko",
                                     "firefox_windows",
                                     "chrome_quic",
                                     "chromequic",
                                     "chrome_h3",
                                     "chrome154_quic",
                                     "chrome_154_quic",
                                     "chrome_quic_154",
                                     "chrome146_quic",
                                     "chrome_146_quic",
                                     "chrome_quic_146",
                                     "chrome-quic",
                                     "quic",
                                     "h3",
                                     "http3",
                                     "chrome_http3"};
constexpr Words<8> kShadowsocksCiphers = {"aes-128-gcm",
                                          "aes-256-gcm",
                                          "chacha20-ietf-poly1305",
                                          "xchacha20-ietf-poly1305",
                                          "2022-blake3-aes-128-gcm",
                                          "2022-blake3-aes-256-gcm",
                                          "2022-blake3-chacha20-ietf-poly1305",
                                          "rc4-md5"};
constexpr Words<3> kShadowsocksPlugins = {"obfs", "v2ray-plugin", "shadow-tls"};
constexpr Words<4> kAmnezia15Keys = {"j1", "j2", "j3", "itime"};
constexpr Words<5> kXhttpKeys = {"path", "host", "mode", "x-padding-bytes", "extra"};
// Besides letters and digits, what a gRPC service name may hold (it is a
// URI path).
constexpr std::string_view kGrpcNameMarks = "-._~!$&'()*+,;=:@/%";

template <std::size_t N>
bool one_of(const Words<N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::unexpected<EntryRefusal> refuse(std::string code, std::string subject, std::string message) {
  return std::unexpected(EntryRefusal{std::move(code), std::move(subject), std::move(message)});
}

YamlValue number_value(std::uint64_t value) { return YamlValue::scalar(std::to_string(value)); }
YamlValue flag_value(bool value) { return YamlValue::scalar(value ? "true" : "false"); }

const YamlValue* value_at(const YamlValue* mapping, std::string_view key) {
  return mapping != nullptr && mapping->is_mapping() ? mapping->find(key) : nullptr;
}

// The text under `key`; absent, or another kind of value, is none.
const std::string* text_at(const YamlValue* mapping, std::string_view key) {
  const YamlValue* value = value_at(mapping, key);
  return value != nullptr && value->is_text() ? &value->scalar_text() : nullptr;
}

// The nested mapping under `key`, for edits in place.
YamlValue* mapping_at(YamlValue& mapping, std::string_view key) {
  YamlValue* value = find_key(mapping, key);
  return value != nullptr && value->is_mapping() ? value : nullptr;
}

std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  auto value = schema::parse_decimal_unsigned(text, max);
  if (!value) return std::nullopt;
  return *value;
}

// A text value that is an unsigned decimal number becomes that number.
void text_to_number(YamlValue& mapping, std::string_view key) {
  const std::string* text = text_at(&mapping, key);
  if (text == nullptr) return;
  if (const auto value = decimal(*text, std::numeric_limits<std::uint64_t>::max())) {
    set_key(mapping, key, number_value(*value));
  }
}

bool is_true_flag(const YamlValue* value) {
  return value != nullptr && value->is_scalar() && value->scalar_type() == schema::ScalarType::Bool &&
         schema::parse_core_bool(value->scalar_text()).value_or(false);
}

std::optional<std::uint64_t> unsigned_of(const YamlValue* value) {
  if (value == nullptr || !value->is_scalar() || value->scalar_type() != schema::ScalarType::Int) return std::nullopt;
  return schema::parse_core_unsigned(value->scalar_text());
}

std::string replace_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '/', ',');
  return text;
}

// ---- JSON text of a non-text xhttp "extra" ----

std::optional<nlohmann::ordered_json> to_json(const YamlValue& value) {
  switch (value.kind()) {
    case schema::YamlKind::Null:
      return nlohmann::ordered_json(nullptr);
    case schema::YamlKind::Sequence: {
      auto out = nlohmann::ordered_json::array();
      for (const YamlValue& item : value.items()) {
        auto converted = to_json(item);
        if (!converted) return std::nullopt;
        out.push_back(std::move(*converted));
      }
      return out;
    }
    case schema::YamlKind::Mapping: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& entry : value.entries()) {
        auto converted = to_json(entry.value);
        if (!converted) return std::nullopt;
        out[entry.key.scalar_text()] = std::move(*converted);
      }
      return out;
    }
    case schema::YamlKind::Scalar:
      break;
  }
  const std::string& text = value.scalar_text();
  switch (value.scalar_type()) {
    case schema::ScalarType::Null:
      return nlohmann::ordered_json(nullptr);
    case schema::ScalarType::Bool:
      return nlohmann::ordered_json(schema::parse_core_bool(text).value_or(false));
    case schema::ScalarType::Int:
      if (auto u = schema::parse_core_unsigned(text)) return nlohmann::ordered_json(*u);
      if (auto s = schema::parse_core_signed(text)) return nlohmann::ordered_json(*s);
      return std::nullopt;
    case schema::ScalarType::Float: {
      const auto f = schema::parse_core_float(text);
      if (!f || !std::isfinite(*f)) return std::nullopt;  // JSON has no infinity or NaN
      return nlohmann::ordered_json(*f);
    }
    case schema::ScalarType::Text:
      break;
  }
  return nlohmann::ordered_json(text);
}

std::string compact_json(const YamlValue& value) {
  const auto json = to_json(value);
  if (!json) return {};
  try {
    return json->dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

// ---- Steps ----

std::expected<void, EntryRefusal> convert_port(YamlValue& proxy, std::string_view type) {
  const std::string* port = text_at(&proxy, "port");
  if (port == nullptr) return {};
  const std::string whole = *port;
  const std::string_view first = std::string_view(whole).substr(0, whole.find_first_of(",-/"));
  const auto number = decimal(first, 65535);
  if (type != "hysteria2" || !number) return refuse("bad_value", "port", "port is not a number");
  set_key(proxy, "port", number_value(*number));
  if (find_key(proxy, "ports") == nullptr) set_key(proxy, "ports", YamlValue::text(replace_slashes(whole)));
  return {};
}

std::expected<void, EntryRefusal> convert_transport(YamlValue& proxy, std::string_view type) {
  const std::string* network_text = text_at(&proxy, "network");
  if (network_text == nullptr) return {};
  const std::string network = encoding::ascii_lower(*network_text);
  if (network.empty() || network == "none") {
    remove_key(proxy, "network");
    return {};
  }
  if (network == "http") return refuse("unsupported_transport", "http", "the engine has no http transport");
  const bool upgrade_in_ws = network == "ws" &&
                             is_true_flag(value_at(find_key(proxy, "ws-opts"), "v2ray-http-upgrade"));
  if (upgrade_in_ws || network == "httpupgrade") {
    if (type != "vless") {
      return refuse("httpupgrade_not_vless", std::string(type), "the engine runs HTTPUpgrade on VLESS only");
    }
    const YamlValue* options = nullptr;
    for (std::string_view key : {"httpupgrade-opts", "http-upgrade-opts", "ws-opts"}) {
      if ((options = mapping_at(proxy, key)) != nullptr) break;
    }
    YamlValue rebuilt = YamlValue::mapping();
    if (const std::string* path = text_at(options, "path")) set_key(rebuilt, "path", YamlValue::text(*path));
    const std::string* host = text_at(options, "host");
    if (host == nullptr) host = text_at(value_at(options, "headers"), "Host");
    if (host == nullptr) host = text_at(value_at(options, "headers"), "host");
    if (host != nullptr) set_key(rebuilt, "host", YamlValue::text(*host));
    remove_key(proxy, "ws-opts");
    remove_key(proxy, "http-upgrade-opts");
    set_key(proxy, "network", YamlValue::text("httpupgrade"));
    set_key(proxy, "httpupgrade-opts", std::move(rebuilt));
    return {};
  }
  if (network == "ws") {
    if (mapping_at(proxy, "ws-opts") == nullptr) {
      set_key(proxy, "ws-opts", zavira_url_parser::MappingBuilder().text("path", "/").build());
    }
    YamlValue& options = *mapping_at(proxy, "ws-opts");
    remove_key(options, "v2ray-http-upgrade");
    remove_key(options, "v2ray-http-upgrade-fast-open");
    text_to_number(options, "max-early-data");
  }
  return {};
}

bool is_grpc_service_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           kGrpcNameMarks.find(c) != std::string_view::npos;
  });
}

std::expected<void, EntryRefusal> convert_transport_options(YamlValue& proxy) {
  if (YamlValue* h2 = find_key(proxy, "h2-opts")) {
    if (h2->is_sequence()) {
      remove_key(proxy, "h2-opts");
    } else if (const std::string* host = text_at(h2, "host")) {
      set_key(*h2, "host", zavira_url_parser::yaml_text_list({*host}));
    }
  }
  if (const std::string* name = text_at(value_at(&proxy, "grpc-opts"), "grpc-service-name");
      name != nullptr && !is_grpc_service_name(*name)) {
    return refuse("bad_value", "grpc-service-name", "gRPC service name is not a URI path");
  }
  if (const YamlValue* xhttp = mapping_at(proxy, "xhttp-opts")) {
    if (const std::string* down = text_at(value_at(xhttp, "download-settings"), "server")) {
      const std::string* server = text_at(&proxy, "server");
      if (server == nullptr || *server != *down) {
        return refuse("unsupported_transport", "xhttp download-settings",
                      "the engine cannot split xhttp up and down over two servers");
      }
    }
    YamlValue kept = YamlValue::mapping();
    for (std::string_view key : kXhttpKeys) {
      const YamlValue* value = xhttp->find(key);
      if (value == nullptr) continue;
      if (key == "extra" && !value->is_text()) {
        set_key(kept, key, YamlValue::text(compact_json(*value)));
      } else {
        set_key(kept, key, *value);
      }
    }
    set_key(proxy, "xhttp-opts", std::move(kept));
  }
  return {};
}

void copy_server_name(YamlValue& proxy, std::string_view type) {
  std::string_view key;
  std::string_view alias;
  if (type == "vless" || type == "vmess") {
    key = "servername";
    alias = "sni";
  } else if (type == "trojan" || type == "hysteria2" || type == "tuic" || type == "anytls" || type == "socks5") {
    key = "sni";
    alias = "servername";
  } else {
    return;
  }
  const std::string* current = text_at(&proxy, key);
  const std::string* other = text_at(&proxy, alias);
  if ((current == nullptr || current->empty()) && other != nullptr && !other->empty()) {
    set_key(proxy, key, YamlValue::text(*other));
  }
}

void set_fingerprint(YamlValue& proxy, std::string_view type, std::optional<std::string_view> global_fingerprint) {
  if (const std::string* fingerprint = text_at(&proxy, "client-fingerprint")) {
    if (!is_known_fingerprint(*fingerprint)) set_key(proxy, "client-fingerprint", YamlValue::text("chrome"));
    return;
  }
  if (type != "vless" || find_key(proxy, "reality-opts") == nullptr) return;
  const bool global_known = global_fingerprint && is_known_fingerprint(*global_fingerprint);
  set_key(proxy, "client-fingerprint", YamlValue::text(std::string(global_known ? *global_fingerprint : "chrome")));
}

// "obfs=http;obfs-host=example.com" as a mapping.
std::optional<YamlValue> plugin_argument_options(std::string_view text) {
  YamlValue options = YamlValue::mapping();
  bool any = false;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (part.empty()) continue;
    const auto equals = part.find('=');
    std::string_view key = part.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "true" : part.substr(equals + 1);
    if (key == "obfs") key = "mode";
    if (key == "obfs-host") key = "host";
    if (encoding::ascii_iequals(value, "true") || encoding::ascii_iequals(value, "false")) {
      set_key(options, key, flag_value(encoding::ascii_iequals(value, "true")));
    } else {
      set_key(options, key, YamlValue::text(std::string(value)));
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return options;
}

std::expected<void, EntryRefusal> convert_shadowsocks(YamlValue& proxy) {
  const std::string* plugin_text = text_at(&proxy, "plugin");
  const std::string plugin = plugin_text != nullptr ? encoding::ascii_lower(*plugin_text) : std::string();
  if (plugin.empty()) {
    remove_key(proxy, "plugin");
    remove_key(proxy, "plugin-opts");
  } else {
    if (const std::string* options_text = text_at(&proxy, "plugin-opts")) {
      auto options = plugin_argument_options(*options_text);
      if (!options) return refuse("bad_value", "plugin-opts", "plugin options do not parse");
      set_key(proxy, "plugin-opts", std::move(*options));
    }
    if (!one_of(kShadowsocksPlugins, plugin)) {
      return refuse("unsupported_plugin", plugin, "plugin the engine does not run");
    }
    if (plugin == "shadow-tls") {
      const YamlValue* version_value = value_at(find_key(proxy, "plugin-opts"), "version");
      std::optional<std::uint64_t> version = unsigned_of(version_value);
      if (!version && version_value != nullptr && version_value->is_text()) {
        version = decimal(version_value->scalar_text(), std::numeric_limits<std::uint64_t>::max());
      }
      const std::uint64_t read = version.value_or(2);
      if (read < 3) {
        return refuse("unsupported_version", "ShadowTLS v" + std::to_string(read), "the engine runs ShadowTLS v3 only");
      }
    }
    set_key(proxy, "plugin", YamlValue::text(plugin));
  }
  const std::string* cipher_text = text_at(&proxy, "cipher");
  std::string cipher = cipher_text != nullptr ? encoding::ascii_lower(*cipher_text) : std::string();
  if (cipher.empty()) return refuse("missing_field", "cipher", "ss entry names no cipher");
  if (cipher == "2022-blake3-chacha20-poly1305") cipher = "2022-blake3-chacha20-ietf-poly1305";
  if (!one_of(kShadowsocksCiphers, cipher))
    return refuse("unsupported_cipher", cipher, "cipher the engine does not run");
  set_key(proxy, "cipher", YamlValue::text(std::move(cipher)));
  return {};
}

std::expected<void, EntryRefusal> convert_vmess(YamlValue& proxy) {
  const std::string* cipher_text = text_at(&proxy, "cipher");
  const std::string cipher = cipher_text != nullptr ? encoding::ascii_lower(*cipher_text) : std::string();
  if (cipher.empty()) set_key(proxy, "cipher", YamlValue::text("auto"));
  if (cipher == "zero") return refuse("unsupported_cipher", "zero", "the engine has no vmess `zero` security");
  if (find_key(proxy, "alterId") == nullptr) set_key(proxy, "alterId", number_value(0));
  return {};
}

std::expected<void, EntryRefusal> convert_tuic(YamlValue& proxy) {
  if (text_at(&proxy, "uuid") == nullptr) {
    if (find_key(proxy, "token") != nullptr) {
      return refuse("unsupported_version", "TUIC v4", "the engine runs TUIC v5 only");
    }
    return refuse("missing_field", "uuid", "TUIC entry has no uuid");
  }
  if (const YamlValue* streams = find_key(proxy, "max-open-streams")) {
    YamlValue moved = *streams;
    remove_key(proxy, "max-open-streams");
    if (find_key(proxy, "max-open-stream") == nullptr) set_key(proxy, "max-open-stream", std::move(moved));
  }
  return {};
}

// "up" and "down": a positive number, or the leading digits of a text
// ("100 Mbps"); anything else is dropped.
void convert_bandwidth(YamlValue& proxy, std::string_view key) {
  const YamlValue* value = find_key(proxy, key);
  if (value == nullptr) return;
  if (value->is_scalar() && value->scalar_type() == schema::ScalarType::Int) {
    if (const auto number = schema::parse_core_unsigned(value->scalar_text()); number && *number > 0) return;
  } else if (value->is_scalar() && value->scalar_type() == schema::ScalarType::Float) {
    if (const auto number = schema::parse_core_float(value->scalar_text()); number && *number > 0) return;
  } else if (value->is_text()) {
    const std::string digits = records::keep_leading_digits(value->scalar_text());
    if (const auto number = decimal(digits, std::numeric_limits<std::uint64_t>::max()); number && *number > 0) {
      set_key(proxy, key, number_value(*number));
      return;
    }
  }
  remove_key(proxy, key);
}

void convert_hysteria2(YamlValue& proxy) {
  if (find_key(proxy, "skip-cert-verify") == nullptr) set_key(proxy, "skip-cert-verify", flag_value(false));
  convert_bandwidth(proxy, "up");
  convert_bandwidth(proxy, "down");
  if (const YamlValue* ports = find_key(proxy, "ports")) {
    if (ports->is_text()) {
      set_key(proxy, "ports", YamlValue::text(replace_slashes(ports->scalar_text())));
    } else if (const auto number = unsigned_of(ports)) {
      set_key(proxy, "ports", YamlValue::text(std::to_string(*number)));
    }
  }
  if (const std::string* interval = text_at(&proxy, "hop-interval")) {
    const auto dash = interval->find('-');
    if (dash != std::string::npos) {
      const auto low = decimal(std::string_view(*interval).substr(0, dash), std::numeric_limits<std::uint64_t>::max());
      const auto high = decimal(std::string_view(*interval).substr(dash + 1),
                                std::numeric_limits<std::uint64_t>::max());
      if (low && high) {
        set_key(proxy, "hop-interval", number_value(*low));
        set_key(proxy, "hop-interval-max", number_value(*high));
      }
    }
  }
  if (const std::string* obfs = text_at(&proxy, "obfs"); obfs != nullptr && obfs->empty()) {
    remove_key(proxy, "obfs");
    remove_key(proxy, "obfs-password");
  }
}

std::expected<void, EntryRefusal> convert_wireguard(YamlValue& proxy) {
  if (const YamlValue* amnezia = mapping_at(proxy, "amnezia-wg-option")) {
    for (std::string_view key : kAmnezia15Keys) {
      if (amnezia->find(key) != nullptr) {
        return refuse("unsupported_version", "AmneziaWG 1.5", "the engine runs AmneziaWG 1.0 and 2.0/3.x options only");
      }
    }
  }
  for (std::string_view key : {"ip", "ipv6"}) {
    if (const std::string* address = text_at(&proxy, key)) {
      set_key(proxy, key, YamlValue::text(zavira_url_parser::address_to_cidr(*address)));
    }
  }
  if (const YamlValue* reserved_value = find_key(proxy, "reserved")) {
    const YamlValue reserved = *reserved_value;
    remove_key(proxy, "reserved");
    std::optional<std::vector<std::uint8_t>> bytes;
    if (reserved.is_text()) {
      bytes = encoding::base64_decode(reserved.scalar_text());
    } else if (reserved.is_sequence()) {
      bytes = records::byte_values_of_sequence(reserved.items());
    }
    if (bytes && !bytes->empty() && find_key(proxy, "reserved-bits") == nullptr) {
      YamlValue list = YamlValue::sequence();
      for (std::uint8_t byte : *bytes) list.items().push_back(number_value(byte));
      set_key(proxy, "reserved-bits", std::move(list));
    }
  }
  return {};
}

}  // namespace

bool is_known_fingerprint(std::string_view name) { return one_of(kFingerprints, encoding::ascii_lower(name)); }

std::expected<YamlValue, EntryRefusal> clash_entry_to_proxy(const RawYaml& entry,
                                                            std::optional<std::string_view> global_fingerprint) {
  return typed_entry_to_proxy(raw_entry_to_value(entry), global_fingerprint);
}

std::expected<YamlValue, EntryRefusal> typed_entry_to_proxy(YamlValue proxy,
                                                            std::optional<std::string_view> global_fingerprint) {
  if (!proxy.is_mapping()) return refuse("bad_value", "entry", "entry is not a mapping");

  for (std::string_view key : kNumberKeys) text_to_number(proxy, key);
  for (std::string_view key : kFlagKeys) {
    const std::string* text = text_at(&proxy, key);
    if (text != nullptr && (encoding::ascii_iequals(*text, "true") || encoding::ascii_iequals(*text, "false"))) {
      set_key(proxy, key, flag_value(encoding::ascii_iequals(*text, "true")));
    }
  }

  const std::string* type_text = text_at(&proxy, "type");
  if (type_text == nullptr) return refuse("missing_field", "type", "entry has no type");
  const std::string type = encoding::ascii_lower(*type_text);
  if (!one_of(kProxyTypes, type)) return refuse("unsupported_type", type, "type the engine does not run");
  set_key(proxy, "type", YamlValue::text(type));

  for (std::string_view key : kDroppedKeys) remove_key(proxy, key);

  if (type != "vless" && find_key(proxy, "reality-opts") != nullptr) {
    return refuse("reality_not_vless", type, "the engine runs REALITY on VLESS only");
  }
  if (auto ok = convert_port(proxy, type); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = convert_transport(proxy, type); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = convert_transport_options(proxy); !ok) return std::unexpected(std::move(ok.error()));
  copy_server_name(proxy, type);
  set_fingerprint(proxy, type, global_fingerprint);
  if (const std::string* alpn = text_at(&proxy, "alpn")) {
    set_key(proxy, "alpn", zavira_url_parser::yaml_text_list({*alpn}));
  }

  std::expected<void, EntryRefusal> done;
  if (type == "ss") {
    done = convert_shadowsocks(proxy);
  } else if (type == "vmess") {
    done = convert_vmess(proxy);
  } else if (type == "vless") {
    if (YamlValue* reality = mapping_at(proxy, "reality-opts")) remove_key(*reality, "support-x25519mlkem768");
  } else if (type == "tuic") {
    done = convert_tuic(proxy);
  } else if (type == "hysteria2") {
    convert_hysteria2(proxy);
  } else if (type == "wireguard") {
    done = convert_wireguard(proxy);
  }
  if (!done) return std::unexpected(std::move(done.error()));
  return proxy;
}

}  // namespace vexo::core::subscription
