#include "core/awg_params/awg_params.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/encoding/text.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::awg_params {

namespace {

using records::WgError;
using wg_conf_parser::redact_key_runs;

enum class Kind : std::uint8_t { Number, Range, Text, Key, Flag };

// One key: its dash-less lower-case name, the label of its messages, its
// kind and the field it fills (exactly one member pointer is set).
struct KeyRule {
  std::string_view name;
  std::string_view label;
  Kind kind;
  std::optional<std::uint32_t> AwgParams::*number = nullptr;
  std::optional<std::string> AwgParams::*text = nullptr;
  std::optional<bool> AwgParams::*flag = nullptr;
};

constexpr KeyRule number_key(std::string_view name, std::string_view label,
                             std::optional<std::uint32_t> AwgParams::*f) {
  return {name, label, Kind::Number, f, nullptr, nullptr};
}
constexpr KeyRule text_key(std::string_view name, std::string_view label, Kind kind,
                           std::optional<std::string> AwgParams::*f) {
  return {name, label, kind, nullptr, f, nullptr};
}
constexpr KeyRule flag_key(std::string_view name, std::string_view label, std::optional<bool> AwgParams::*f) {
  return {name, label, Kind::Flag, nullptr, nullptr, f};
}

constexpr std::array kRules{
    number_key("jc", "Jc", &AwgParams::jc),
    number_key("jmin", "Jmin", &AwgParams::jmin),
    number_key("jmax", "Jmax", &AwgParams::jmax),
    number_key("s1", "S1", &AwgParams::s1),
    number_key("s2", "S2", &AwgParams::s2),
    number_key("s3", "S3", &AwgParams::s3),
    number_key("s4", "S4", &AwgParams::s4),
    text_key("h1", "H1", Kind::Range, &AwgParams::h1),
    text_key("h2", "H2", Kind::Range, &AwgParams::h2),
    text_key("h3", "H3", Kind::Range, &AwgParams::h3),
    text_key("h4", "H4", Kind::Range, &AwgParams::h4),
    text_key("i1", "", Kind::Text, &AwgParams::i1),
    text_key("i2", "", Kind::Text, &AwgParams::i2),
    text_key("i3", "", Kind::Text, &AwgParams::i3),
    text_key("i4", "", Kind::Text, &AwgParams::i4),
    text_key("i5", "", Kind::Text, &AwgParams::i5),
    text_key("headerprotectionkey", "HeaderProtectionKey", Kind::Key, &AwgParams::header_protection_key),
    text_key("contentpaddingaddition", "ContentPaddingAddition", Kind::Range, &AwgParams::content_padding_addition),
    text_key("rekeyaftertime", "RekeyAfterTime", Kind::Range, &AwgParams::rekey_after_time),
    text_key("rekeytimeout", "RekeyTimeout", Kind::Range, &AwgParams::rekey_timeout),
    text_key("rejectaftertime", "RejectAfterTime", Kind::Range, &AwgParams::reject_after_time),
    text_key("keepalivetimeout", "KeepaliveTimeout", Kind::Range, &AwgParams::keepalive_timeout),
    text_key("maxhandshakeattempts", "MaxHandshakeAttempts", Kind::Range, &AwgParams::max_handshake_attempts),
    flag_key("randomtrailers", "RandomTrailers", &AwgParams::random_trailers),
    flag_key("disablecookies", "DisableCookies", &AwgParams::disable_cookies),
};

// The share link's parameter names, in reading order.
constexpr std::array<std::string_view, 25> kQueryNames{
    "jc",
    "jmin",
    "jmax",
    "s1",
    "s2",
    "s3",
    "s4",
    "h1",
    "h2",
    "h3",
    "h4",
    "i1",
    "i2",
    "i3",
    "i4",
    "i5",
    "header-protection-key",
    "content-padding-addition",
    "rekey-after-time",
    "rekey-timeout",
    "reject-after-time",
    "keepalive-timeout",
    "max-handshake-attempts",
    "random-trailers",
    "disable-cookies",
};

// Each query name is its rule's name with the dashes put back.
constexpr bool query_names_match() {
  if (kQueryNames.size() != kRules.size()) return false;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    std::string_view q = kQueryNames[i];
    std::string_view r = kRules[i].name;
    std::size_t j = 0;
    for (char c : q) {
      if (c == '-') continue;
      if (j >= r.size() || r[j++] != c) return false;
    }
    if (j != r.size()) return false;
  }
  return true;
}
static_assert(query_names_match());

std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  auto n = engine::schema::parse_decimal_unsigned(text, max);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  auto n = decimal(text, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

WgError conf_error(std::uint64_t line, std::string reason) { return WgError::InvalidConf(line, std::move(reason)); }

// A number, or "lo-hi" with lo <= hi; the value's own text is what is kept.
std::expected<void, WgError> check_range(std::string_view label, std::string_view value, std::uint64_t line) {
  const std::string quoted = redact_key_runs(value);
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) {
    if (!decimal_u32(encoding::trim_white_space(value))) {
      return std::unexpected(conf_error(line, fmt::format("{} must be a number or `lo-hi`, got {}", label, quoted)));
    }
    return {};
  }
  const std::string_view start_text = value.substr(0, dash);
  const std::string_view end_text = value.substr(dash + 1);
  if (end_text.find('-') != std::string_view::npos) {
    return std::unexpected(conf_error(line, fmt::format("{} has too many parts in {}", label, quoted)));
  }
  auto start = decimal_u32(encoding::trim_white_space(start_text));
  if (!start) {
    return std::unexpected(conf_error(line, fmt::format("{} range start is not a number in {}", label, quoted)));
  }
  auto end = decimal_u32(encoding::trim_white_space(end_text));
  if (!end) {
    return std::unexpected(conf_error(line, fmt::format("{} range end is not a number in {}", label, quoted)));
  }
  if (*end < *start) {
    return std::unexpected(
        conf_error(line, fmt::format("{} range start {} is greater than end {}", label, *start, *end)));
  }
  return {};
}

std::optional<bool> flag_value(std::string_view value) {
  const std::string_view text = encoding::trim_white_space(value);
  if (encoding::ascii_iequals(text, "on") || encoding::ascii_iequals(text, "true")) return true;
  if (encoding::ascii_iequals(text, "off") || encoding::ascii_iequals(text, "false")) return false;
  auto n = decimal(text, std::numeric_limits<std::uint64_t>::max());
  if (!n) return std::nullopt;
  return *n != 0;
}

std::expected<std::optional<AwgParams>, WgError> finish(AwgParams params) {
  if (params.empty()) return std::optional<AwgParams>{};
  return std::optional<AwgParams>(std::move(params));
}

}  // namespace

bool AwgParams::empty() const { return *this == AwgParams{}; }

std::expected<void, WgError> set_awg_param(AwgParams& params, std::string_view key, std::string_view value,
                                           std::uint64_t line) {
  const std::string name = encoding::ascii_lower(key);
  const KeyRule* rule = nullptr;
  for (const auto& r : kRules) {
    if (r.name == name) rule = &r;
  }
  if (!rule) return {};

  switch (rule->kind) {
    case Kind::Number: {
      auto n = decimal_u32(value);
      if (!n) {
        return std::unexpected(
            conf_error(line, fmt::format("{} must be a number, got {}", rule->label, redact_key_runs(value))));
      }
      params.*(rule->number) = *n;
      return {};
    }
    case Kind::Range:
      if (auto ok = check_range(rule->label, value, line); !ok) return ok;
      break;
    case Kind::Text:
      break;
    case Kind::Key:
      if (auto ok = wg_conf_parser::check_wg_key(value, line, rule->label); !ok) return ok;
      break;
    case Kind::Flag: {
      auto on = flag_value(value);
      if (!on) {
        return std::unexpected(conf_error(
            line, fmt::format("{} must be on/off or a number, got {}", rule->label, redact_key_runs(value))));
      }
      params.*(rule->flag) = *on;
      return {};
    }
  }
  params.*(rule->text) = std::string(value);
  return {};
}

std::expected<std::optional<AwgParams>, WgError> parse_awg_params(std::string_view text) {
  AwgParams params;
  bool in_interface = false;
  wg_conf_parser::ConfLineReader lines(text);
  while (auto line = lines.next()) {
    if (auto name = wg_conf_parser::section_header(line->text)) {
      in_interface = encoding::ascii_iequals(*name, "interface");
      continue;
    }
    if (!in_interface) continue;
    // A line without "=" is the WireGuard parse's fault to report.
    auto pair = wg_conf_parser::split_key_value(line->text);
    if (!pair) continue;
    if (auto ok = set_awg_param(params, pair->key, pair->value, line->number); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return finish(std::move(params));
}

std::expected<std::optional<AwgParams>, WgError> awg_params_from_query(QueryPairs& query) {
  AwgParams params;
  for (std::size_t i = 0; i < kQueryNames.size(); ++i) {
    const std::string_view name = kQueryNames[i];
    const std::string_view dashless = kRules[i].name;
    auto value = zavira_url_parser::take_param(query, name);
    if (!value && dashless != name) value = zavira_url_parser::take_param(query, dashless);
    if (!value) continue;
    const std::string_view trimmed = encoding::trim_white_space(*value);
    if (trimmed.empty()) continue;
    if (auto ok = set_awg_param(params, dashless, trimmed, 0); !ok) return std::unexpected(std::move(ok.error()));
  }
  return finish(std::move(params));
}

}  // namespace vexo::core::awg_params
