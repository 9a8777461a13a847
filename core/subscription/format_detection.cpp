/*
 * Decides the format of a subscription body by its content alone, from the strictest test to the
 * loosest. Leading white space goes first, then the text is tried as JSON, and only when that
 * gives no answer do the line rules run. Among those, a YAML key in the first column counts only
 * if no line begins with a share link. The order matters, because nearly any configuration can
 * hold "://" somewhere.
 */
#include "core/subscription/format_detection.hpp"

#include <optional>

#include "base/encoding/text.hpp"
#include "core/records/text_filters.hpp"
#include "core/subscription/json_links.hpp"

namespace vexo::core::subscription {
namespace {

// The length is in bytes and may exceed one: U+3000 takes three in UTF-8. A length of 0 ends the
// loop, for empty text too.
std::string_view without_leading_white_space(std::string_view text) {
  while (const std::size_t length = encoding::white_space_length(text)) text.remove_prefix(length);
  return text;
}

// The JSON formats, or none when the text is no configuration JSON.
std::optional<SubscriptionFormat> json_format(std::string_view text) {
  // This spares a parse for text that cannot be an array or an object.
  if (!text.starts_with('[') && !text.starts_with('{')) return std::nullopt;
  const auto doc = parse_subscription_json(text);
  if (!doc) return std::nullopt;
  if (doc->is_array()) {
    // In an array the key alone is enough, whatever its value: {"outbounds":null} counts.
    for (const Json& element : *doc) {
      if (element.is_object() && element.contains("outbounds")) return SubscriptionFormat::xrayJson;
    }
    return std::nullopt;
  }
  if (!doc->is_object()) return std::nullopt;
  const auto outbounds = doc->find("outbounds");
  if (outbounds == doc->end() || !outbounds->is_array()) return std::nullopt;
  // The first object with either key decides. "protocol" is tested first, so an element holding
  // both keys reads as xrayJson.
  for (const Json& element : *outbounds) {
    if (!element.is_object()) continue;
    if (element.contains("protocol")) return SubscriptionFormat::xrayJson;
    if (element.contains("type")) return SubscriptionFormat::singBoxJson;
  }
  // Reached when no element told the two apart, as with an empty list or one holding only tags.
  return SubscriptionFormat::singBoxJson;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// scheme "://" rest, the scheme a letter followed by letters, digits, "+",
// "-" and ".".
bool begins_with_link(std::string_view line) {
  const std::size_t separator = line.find("://");
  if (separator == std::string_view::npos || separator == 0 || !is_ascii_letter(line.front())) return false;
  for (char c : line.substr(0, separator)) {
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

SubscriptionFormat detect_subscription_format(std::string_view body) {
  const std::string_view text = without_leading_white_space(body);
  if (const auto format = json_format(text)) return *format;
  const auto lines = records::cut_lines(text);
  bool yaml_keys = false;
  for (std::string_view line : lines) {
    if (line.starts_with("proxies:") || line.starts_with("proxy-providers:")) {
      yaml_keys = true;
      break;
    }
  }
  if (!yaml_keys) {
    return text.find("://") != std::string_view::npos ? SubscriptionFormat::uriList : SubscriptionFormat::unknown;
  }
  // A second pass over every line, since a link may stand before the key as well as after it.
  for (std::string_view line : lines) {
    if (begins_with_link(without_leading_white_space(line))) return SubscriptionFormat::uriList;
  }
  return SubscriptionFormat::clashYaml;
}

}  // namespace vexo::core::subscription
