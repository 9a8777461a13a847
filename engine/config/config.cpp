/*
 * Parses YAML text into a Config in three stages: build the value tree, expand its merge keys,
 * then read the fields through one table of key, member and reader. A failure at any stage ends
 * the parse and comes back as InvalidConfig. Once reading has succeeded, the same table sorts the
 * top-level keys into known and unknown, so a key added to it is both read and recognised. The
 * port, mode and level readers serve that table and report a ReadError carrying the value's mark.
 */
#include "engine/config/config.hpp"

#include <fmt/format.h>

namespace vexo::engine::config {

// ---------------------------------------------------------------- value forms

std::string_view run_mode_text(RunMode mode) {
  switch (mode) {
    case RunMode::Global:
      return "global";
    case RunMode::Rule:
      return "rule";
    case RunMode::Direct:
      return "direct";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray integer; the
  // answer then matches Config's default mode.
  return "rule";
}

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Error:
      return "error";
    case LogLevel::Silent:
      return "silent";
  }
  return "info";
}

// Splits on the YAML form first, so the same excess is reported differently: 65536 as a number is
// "out of range", while "65536" in quotes carries the decimal parser's own message. A flag, a
// sequence or a negative number ends in the type error at the bottom.
ReadResult<std::uint16_t> read_port(const YamlValue& value) {
  auto form = read_str_or_num(value);
  if (!form) return std::unexpected(std::move(form.error()));
  switch (form->form) {
    case TextOrNumber::Form::Number:
      // Must come before the cast, which would otherwise wrap 65536 to port 0.
      if (form->number > 65535) return std::unexpected(ReadError{"Port number out of range", value.mark()});
      return static_cast<std::uint16_t>(form->number);
    case TextOrNumber::Form::Text: {
      // The limit given to the parser keeps the narrowing cast below lossless. Its error has its
      // message moved into a ReadError, so that the position is this value's.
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

// One accepted spelling and the numeric value of its enumerator. Several rows may share an index,
// which is how synonyms are made.
struct Variant {
  std::string_view text;
  std::uint8_t index;
};

// Matches the scalar exactly, case included, against the table and returns the first hit. On a
// miss it lists the spellings in table order, so reordering rows changes the error text.
template <class E, std::size_t N>
ReadResult<E> read_variant(const YamlValue& value, const std::array<Variant, N>& variants, std::string_view form) {
  if (!value.is_text()) {
    return std::unexpected(
        ReadError{fmt::format("invalid type: {}, expected {} as a text", value.describe(), form), value.mark()});
  }
  for (const auto& v : variants) {
    // An unchecked cast: each index in a table has to equal an enumerator of E, so renumbering
    // RunMode or LogLevel means changing the rows too.
    if (v.text == value.scalar_text()) return static_cast<E>(v.index);
  }
  std::string expected;
  for (const auto& v : variants) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", v.text);
  return std::unexpected(
      ReadError{fmt::format("unknown variant `{}`, expected one of {}", value.scalar_text(), expected), value.mark()});
}

constexpr std::array<Variant, 6> kRunModes{
    {{"Global", 0}, {"global", 0}, {"Rule", 1}, {"rule", 1}, {"Direct", 2}, {"direct", 2}}};
constexpr std::array<Variant, 8> kLogLevels{
    {{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"warning", 3}, {"error", 4}, {"off", 5}, {"silent", 5}}};

}  // namespace

ReadResult<RunMode> read_run_mode(const YamlValue& value) {
  return read_variant<RunMode>(value, kRunModes, "a run mode");
}

ReadResult<LogLevel> read_log_level(const YamlValue& value) {
  return read_variant<LogLevel>(value, kLogLevels, "a log level");
}

// ---------------------------------------------------------------- Config

namespace {

// A mapping with text keys, kept as read (a proxy or group definition).
ReadResult<YamlValue> read_definition(const YamlValue& value) {
  // The entries serve only to prove that the value is a mapping with text keys; they are dropped
  // and the value itself is handed on.
  auto entries = read_mapping(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return value;
}

ReadResult<NamedSections> read_named_sections(const YamlValue& value) { return read_named(value, read_definition); }

ReadResult<std::vector<YamlValue>> read_definition_list(const YamlValue& value) {
  return read_list(value, read_definition);
}

// The document's keys, read in this order: the first failing one is reported.
using C = Config;
// An optional row leaves its member unset when the key is absent, while a defaulted row leaves the
// member's initial value. An alias names the same field, so giving both spellings is a duplicate
// and fails.
constexpr auto kConfigFields = fields(
    optional("port", &C::port, read_port).alias("http_port"), optional("socks-port", &C::socks_port, read_port),
    optional("redir-port", &C::redir_port, read_port), optional("tproxy-port", &C::tproxy_port, read_port),
    optional("mixed-port", &C::mixed_port, read_port), defaulted("authentication", &C::authentication, read_text_list),
    defaulted("skip-auth-prefixes", &C::skip_auth_prefixes, read_text_list),
    optional("allow-lan", &C::allow_lan, read_flag), defaulted("bind-address", &C::bind_address, read_bind_address),
    defaulted("mode", &C::mode, read_run_mode), defaulted("log-level", &C::log_level, read_log_level),
    defaulted("dns", &C::dns, read_dns_section), defaulted("profile", &C::profile, read_profile),
    optional("proxies", &C::proxies, read_definition_list),
    optional("proxy-groups", &C::proxy_groups, read_definition_list), optional("rules", &C::rules, read_text_list),
    defaulted("hosts", &C::hosts, read_text_map), optional("mmdb", &C::mmdb, read_text),
    optional("mmdb-download-url", &C::mmdb_download_url, read_text), optional("asn-mmdb", &C::asn_mmdb, read_text),
    optional("asn-mmdb-download-url", &C::asn_mmdb_download_url, read_text),
    optional("geosite", &C::geosite, read_text), optional("geosite-download-url", &C::geosite_download_url, read_text),
    defaulted("ipv6", &C::ipv6, read_flag), optional("external-controller", &C::external_controller, read_text),
    optional("external-controller-ipc", &C::external_controller_ipc, read_text).alias("external-controller-pipe"),
    optional("external-ui", &C::external_ui, read_text), optional("external-ui-url", &C::external_ui_url, read_text),
    optional("secret", &C::secret, read_text), optional("cors-allow-origins", &C::cors_allow_origins, read_text_list),
    defaulted("cors-allow-private-network", &C::cors_allow_private_network, read_flag),
    optional("interface", &C::interface_name, read_text), optional("routing-mark", &C::routing_mark, read_u32),
    optional("proxy-providers", &C::proxy_providers, read_named_sections),
    optional("rule-providers", &C::rule_providers, read_named_sections),
    optional("experimental", &C::experimental, read_experimental), optional("sniffer", &C::sniffer, read_sniffer),
    optional("tun", &C::tun, read_tun_config), optional("listeners", &C::listeners, read_definition_list),
    optional("inbound-providers", &C::inbound_providers, read_named_sections));

}  // namespace

const std::optional<std::uint16_t>& Config::listener_port(InboundKind kind) const {
  // The function returns a reference, so the "no port" answer needs an object that outlives the
  // call. The other answers refer into this Config and last only as long as it does.
  static const std::optional<std::uint16_t> kNone;
  switch (kind) {
    case InboundKind::Http:
      return port;
    case InboundKind::Socks:
      return socks_port;
    case InboundKind::Mixed:
      return mixed_port;
    default:
      return kNone;
  }
}

ReadResult<Config> read_config(const YamlValue& value) { return read_record(value, "Config", kConfigFields); }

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

namespace {

bool known_config_key(std::string_view key) {
  for (const auto& k : kConfigFields.keys) {
    if (k.key == key) return true;
    for (const auto& alias : k.aliases) {
      // Empty alias slots are skipped, or an empty key in the document would match one and count
      // as known.
      if (!alias.empty() && alias == key) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<ConfigDocument, EngineError> parse_config_document(std::string_view text) {
  auto value = parse_yaml(text);
  if (!value) {
    return std::unexpected(EngineError::InvalidConfig(located("couldn't parse config content", value.error())));
  }
  // Changes the tree in place, and has to run before read_config so that merged keys reach the
  // fields. The key count below walks the same expanded tree.
  if (auto merged = expand_merge_keys(*value); !merged) {
    return std::unexpected(
        EngineError::InvalidConfig(located("failed to process anchors in config content", merged.error())));
  }
  auto config = read_config(*value);
  if (!config) {
    return std::unexpected(
        EngineError::InvalidConfig("could not parse config content: " + format_read_error(config.error())));
  }
  ConfigDocument document{std::move(*config), {}, 0};
  // A null root also reads successfully, as all defaults, but has no entries; known_keys then
  // stays 0.
  if (value->is_mapping()) {
    for (const auto& entry : value->entries()) {
      // read_config has refused a key that is not text.
      const std::string key(entry.key.scalar_text());
      if (known_config_key(key)) {
        // Counts the key, not its value: "port: ~" adds one although the port stays unset.
        ++document.known_keys;
      } else {
        document.unknown_keys.push_back(key);
      }
    }
  }
  return document;
}

// Drops the key lists, so a misspelt key passes here without a sign; callers that care need
// parse_config_document.
std::expected<Config, EngineError> parse_config_yaml(std::string_view text) {
  auto document = parse_config_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::move(document->config);
}

}  // namespace vexo::engine::config
