#include "engine/config/config.hpp"

#include <fmt/format.h>

namespace vexo::engine::config {

// ---------------------------------------------------------------- value forms

std::string_view run_mode_text(RunMode mode) {
  switch (mode) {
    case RunMode::Global: return "global";
    case RunMode::Rule: return "rule";
    case RunMode::Direct: return "direct";
  }
  return "rule";
}

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "info";
}

ReadResult<std::uint16_t> read_port(const YamlValue& value) {
  auto form = read_str_or_num(value);
  if (!form) return std::unexpected(std::move(form.error()));
  switch (form->form) {
    case TextOrNumber::Form::Number:
      if (form->number > 65535) return std::unexpected(ReadError{"Port number out of range", value.mark()});
      return static_cast<std::uint16_t>(form->number);
    case TextOrNumber::Form::Text: {
      auto n = parse_decimal_unsigned(form->text, 65535);
      if (!n) return std::unexpected(ReadError{std::move(n.error().message), value.mark()});
      return static_cast<std::uint16_t>(*n);
    }
    case TextOrNumber::Form::Other:
      break;
  }
  return std::unexpected(ReadError{"Invalid type for port", value.mark()});
}

namespace {

struct Variant {
  std::string_view text;
  std::uint8_t index;
};

template <class E, std::size_t N>
ReadResult<E> read_variant(const YamlValue& value, const std::array<Variant, N>& variants, std::string_view form) {
  if (!value.is_text()) {
    return std::unexpected(
        ReadError{fmt::format("invalid type: {}, expected {} as a text", value.describe(), form), value.mark()});
  }
  for (const auto& v : variants) {
    if (v.text == value.scalar_text()) return static_cast<E>(v.index);
  }
  std::string expected;
  for (const auto& v : variants) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", v.text);
  return std::unexpected(ReadError{
      fmt::format("unknown variant `{}`, expected one of {}", value.scalar_text(), expected), value.mark()});
}

constexpr std::array<Variant, 6> kRunModes{{{"Global", 0}, {"global", 0}, {"Rule", 1}, {"rule", 1},
                                            {"Direct", 2}, {"direct", 2}}};
constexpr std::array<Variant, 8> kLogLevels{{{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3},
                                             {"warning", 3}, {"error", 4}, {"off", 5}, {"silent", 5}}};

}  // namespace

ReadResult<RunMode> read_run_mode(const YamlValue& value) {
  return read_variant<RunMode>(value, kRunModes, "a run mode");
}

ReadResult<LogLevel> read_log_level(const YamlValue& value) {
  return read_variant<LogLevel>(value, kLogLevels, "a log level");
}

// ---------------------------------------------------------------- Config

namespace {

constexpr RecordKey kConfigKeys[] = {
    {"port", {"http_port"}},
    {"socks-port"},
    {"redir-port"},
    {"tproxy-port"},
    {"mixed-port"},
    {"authentication"},
    {"skip-auth-prefixes"},
    {"allow-lan"},
    {"bind-address"},
    {"mode"},
    {"log-level"},
    {"dns"},
    {"profile"},
    {"proxies"},
    {"proxy-groups"},
    {"rules"},
    {"hosts"},
    {"mmdb"},
    {"mmdb-download-url"},
    {"asn-mmdb"},
    {"asn-mmdb-download-url"},
    {"geosite"},
    {"geosite-download-url"},
    {"ipv6"},
    {"external-controller"},
    {"external-controller-ipc", {"external-controller-pipe"}},
    {"external-ui"},
    {"external-ui-url"},
    {"secret"},
    {"cors-allow-origins"},
    {"cors-allow-private-network"},
    {"interface"},
    {"routing-mark"},
    {"proxy-providers"},
    {"rule-providers"},
    {"experimental"},
    {"sniffer"},
    {"tun"},
    {"listeners"},
    {"inbound-providers"},
};

// A mapping with text keys, kept as read (a proxy or group definition).
ReadResult<YamlValue> read_definition(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return value;
}

ReadResult<NamedSections> read_named_sections(const YamlValue& value) {
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  NamedSections out;
  out.reserve(entries->size());
  for (auto& [name, item] : *entries) {
    auto def = read_definition(*item);
    if (!def) return std::unexpected(key_error(name, std::move(def.error())));
    out.emplace_back(name, std::move(*def));
  }
  return out;
}

ReadResult<std::vector<YamlValue>> read_definition_list(const YamlValue& value) {
  return read_list(value, read_definition);
}

// Keeps the first failure; later reads are skipped.
class Reader {
 public:
  explicit Reader(const Record& rec) : rec_(rec) {}

  template <class T, class F>
  void optional(std::string_view key, std::optional<T>& out, F&& read) {
    if (error_) return;
    auto r = rec_.optional(key, read);
    if (!r) {
      error_ = std::move(r.error());
      return;
    }
    out = std::move(*r);
  }
  template <class T, class F>
  void defaulted(std::string_view key, T& out, F&& read) {
    if (error_) return;
    const YamlValue* v = rec_.get(key);
    if (v == nullptr) return;
    auto r = read(*v);
    if (!r) {
      error_ = rec_.field_error(key, std::move(r.error()));
      return;
    }
    out = std::move(*r);
  }
  std::optional<ReadError> take_error() { return std::move(error_); }

 private:
  const Record& rec_;
  std::optional<ReadError> error_;
};

}  // namespace

const std::optional<std::uint16_t>& Config::listener_port(InboundKind kind) const {
  static const std::optional<std::uint16_t> kNone;
  switch (kind) {
    case InboundKind::Http: return port;
    case InboundKind::Socks: return socks_port;
    case InboundKind::Mixed: return mixed_port;
    default: return kNone;
  }
}

ReadResult<Config> read_config(const YamlValue& value) {
  auto rec = Record::read(value, "Config", kConfigKeys);
  if (!rec) return std::unexpected(std::move(rec.error()));
  Config c;
  Reader r(*rec);
  r.optional("port", c.port, read_port);
  r.optional("socks-port", c.socks_port, read_port);
  r.optional("redir-port", c.redir_port, read_port);
  r.optional("tproxy-port", c.tproxy_port, read_port);
  r.optional("mixed-port", c.mixed_port, read_port);
  r.defaulted("authentication", c.authentication, read_text_list);
  r.defaulted("skip-auth-prefixes", c.skip_auth_prefixes, read_text_list);
  r.optional("allow-lan", c.allow_lan, read_flag);
  r.defaulted("bind-address", c.bind_address, read_bind_address);
  r.defaulted("mode", c.mode, read_run_mode);
  r.defaulted("log-level", c.log_level, read_log_level);
  r.defaulted("dns", c.dns, read_dns_section);
  r.defaulted("profile", c.profile, read_profile);
  r.optional("proxies", c.proxies, read_definition_list);
  r.optional("proxy-groups", c.proxy_groups, read_definition_list);
  r.optional("rules", c.rules, read_text_list);
  r.defaulted("hosts", c.hosts, read_text_map);
  r.optional("mmdb", c.mmdb, read_text);
  r.optional("mmdb-download-url", c.mmdb_download_url, read_text);
  r.optional("asn-mmdb", c.asn_mmdb, read_text);
  r.optional("asn-mmdb-download-url", c.asn_mmdb_download_url, read_text);
  r.optional("geosite", c.geosite, read_text);
  r.optional("geosite-download-url", c.geosite_download_url, read_text);
  r.defaulted("ipv6", c.ipv6, read_flag);
  r.optional("external-controller", c.external_controller, read_text);
  r.optional("external-controller-ipc", c.external_controller_ipc, read_text);
  r.optional("external-ui", c.external_ui, read_text);
  r.optional("external-ui-url", c.external_ui_url, read_text);
  r.optional("secret", c.secret, read_text);
  r.optional("cors-allow-origins", c.cors_allow_origins, read_text_list);
  r.defaulted("cors-allow-private-network", c.cors_allow_private_network, read_flag);
  r.optional("interface", c.interface_name, read_text);
  r.optional("routing-mark", c.routing_mark, read_u32);
  r.optional("proxy-providers", c.proxy_providers, read_named_sections);
  r.optional("rule-providers", c.rule_providers, read_named_sections);
  r.optional("experimental", c.experimental, read_experimental);
  r.optional("sniffer", c.sniffer, read_sniffer);
  r.optional("tun", c.tun, read_tun_config);
  r.optional("listeners", c.listeners, read_definition_list);
  r.optional("inbound-providers", c.inbound_providers, read_named_sections);
  if (auto error = r.take_error()) return std::unexpected(std::move(*error));
  return c;
}

namespace {

// "<prefix> at line L, column C: MESSAGE": the position and the reader's
// message, never the configuration text itself.
std::string located(std::string_view prefix, const ReadError& error) {
  if (error.mark) {
    return fmt::format("{} at line {}, column {}: {}", prefix, error.mark->line, error.mark->column, error.message);
  }
  return fmt::format("{}: {}", prefix, error.message);
}

}  // namespace

std::expected<Config, EngineError> parse_config_yaml(std::string_view text) {
  auto value = parse_yaml(text);
  if (!value) {
    return std::unexpected(EngineError::InvalidConfig(located("couldn't not parse config content", value.error())));
  }
  if (auto merged = expand_merge_keys(*value); !merged) {
    return std::unexpected(
        EngineError::InvalidConfig(located("failed to process anchors in config content", merged.error())));
  }
  auto config = read_config(*value);
  if (!config) {
    return std::unexpected(
        EngineError::InvalidConfig("could not parse config content: " + format_read_error(config.error())));
  }
  return std::move(*config);
}

}  // namespace vexo::engine::config
