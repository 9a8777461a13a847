/*
 * Turns the raw text of descriptive headers into values ready for use, giving none rather than an
 * error when nothing usable is there. The quota and file name readers share one splitter for
 * ";"-separated parameters, and the number readers share one strict decimal parser. Announcements
 * and file names end in clean_text_cut, after decoding, so their limits count the characters of
 * the decoded text.
 */
#include "core/subscription/header_values.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/zavira_url_parser/common/link_url.hpp"

namespace vexo::core::subscription {
namespace {

constexpr std::string_view kBase64Prefix = "base64:";

// Unsigned decimal digits only (no sign, no point, no exponent) that fit T.
template <class T>
std::optional<T> unsigned_decimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits assured, what can still fail is the range: "4294967296" does not fit 32 bits and
  // gives none instead of a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `each(key, value)` for every ";"-separated part that holds "=",
// both trimmed.
template <class Each>
void for_each_parameter(std::string_view text, Each&& each) {
  while (true) {
    const std::size_t semicolon = text.find(';');
    const std::string_view part = text.substr(0, semicolon);
    // Only the first "=" splits, so a value may hold more of them. A part without one is skipped,
    // while "=3" is passed on with an empty key.
    if (const std::size_t equals = part.find('='); equals != std::string_view::npos) {
      each(encoding::trim_white_space(part.substr(0, equals)), encoding::trim_white_space(part.substr(equals + 1)));
    }
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
}

// Built anew rather than replaced in place: GCC 12 at -O3 takes the in-place
// replace of a constant text for an overlapping copy (-Wrestrict).
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at).append(to);
    at = hit + from.size();
  }
  // Still 0 means there was no hit, since any hit moves it by at least the length of `from`.
  if (at == 0) return;
  out.append(text, at);
  text = std::move(out);
}

std::string unquote(std::string_view value) {
  value = encoding::trim_white_space(value);
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return std::string(value);
  std::string inner(value.substr(1, value.size() - 2));
  replace_all(inner, "\\\"", "\"");
  replace_all(inner, "\\\\", "\\");
  return inner;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view ending) {
  // The size comes first, because the subtraction would wrap around for a text shorter than the
  // ending.
  return text.size() >= ending.size() && encoding::ascii_iequals(text.substr(text.size() - ending.size()), ending);
}

}  // namespace

std::string decode_base64_prefix(std::string_view text) {
  if (!text.starts_with(kBase64Prefix)) return std::string(text);
  auto decoded = encoding::lenient_base64_decode(encoding::trim_white_space(text.substr(kBase64Prefix.size())));
  // Bytes that decode but are not UTF-8 count as a failure too, and the caller then gets the whole
  // text back with its prefix.
  if (!decoded || !encoding::is_valid_utf8(*decoded)) return std::string(text);
  return std::move(*decoded);
}

// Keys are matched with their case, so "TOTAL=10" is ignored. Assigning the parse result even when
// it is none makes a bad repeat erase a good value: "download=7; total=10; total=x" ends with
// download 7 and total 0.
std::optional<SubscriptionQuota> parse_userinfo_header(std::string_view text) {
  std::optional<std::uint64_t> upload;
  std::optional<std::uint64_t> download;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> expire;
  for_each_parameter(text, [&](std::string_view key, std::string_view value) {
    // A repeated key counts by its last occurrence, read or not.
    if (key == "upload") upload = unsigned_decimal<std::uint64_t>(value);
    if (key == "download") download = unsigned_decimal<std::uint64_t>(value);
    if (key == "total") total = unsigned_decimal<std::uint64_t>(value);
    if (key == "expire") expire = unsigned_decimal<std::uint64_t>(value);
  });
  // An expiry alone makes no quota. Once one count was read, the missing ones become 0.
  if (!upload && !download && !total) return std::nullopt;
  SubscriptionQuota quota;
  quota.upload = upload.value_or(0);
  quota.download = download.value_or(0);
  quota.total = total.value_or(0);
  // An expiry of 0 is left out, so a reader of the quota never sees 0 as a time.
  if (expire && *expire != 0) quota.expire = expire;
  return quota;
}

std::optional<std::string> read_announce(std::string_view text) {
  std::string announce = clean_text_cut(decode_base64_prefix(text), 500);
  if (announce.empty()) return std::nullopt;
  return announce;
}

std::optional<std::uint32_t> parse_update_interval(std::string_view text) {
  return unsigned_decimal<std::uint32_t>(encoding::trim_white_space(text));
}

std::optional<std::string> read_content_disposition_name(std::string_view text) {
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  for_each_parameter(text, [&](std::string_view raw_key, std::string_view value) {
    const std::string key = encoding::ascii_lower(raw_key);
    if (key == "filename*") {
      // charset'language'value
      const std::size_t first = value.find('\'');
      // This return leaves only the callback: the parameter is dropped, the remaining ones are
      // still read, and a plain "filename" can serve instead.
      if (first == std::string_view::npos) return;
      const std::size_t second = value.find('\'', first + 1);
      if (second == std::string_view::npos) return;
      // Charset and language are skipped unread. For UTF-8''a%20b the value starts behind the
      // second apostrophe and gives "a b".
      extended = zavira_url_parser::percent_decode(unquote(value.substr(second + 1)));
    } else if (key == "filename") {
      plain = unquote(value);
    }
  });
  std::string name = extended ? std::move(*extended) : plain ? std::move(*plain) : std::string();
  // The break limits this to one ending, so "list.txt.yaml" becomes "list.txt". It runs before the
  // cut to 100 characters, which could otherwise slice the ending and leave part of it.
  for (std::string_view ending : {".yaml", ".yml", ".txt"}) {
    if (ends_with_ignoring_case(name, ending)) {
      name.erase(name.size() - ending.size());
      break;
    }
  }
  name = clean_text_cut(name, 100);
  // Compared after cleaning and with case, so "config.yaml" gives none but "Config.yaml" gives
  // "Config".
  if (name.empty() || name == "subscription" || name == "config" || name == "clash") return std::nullopt;
  return name;
}

}  // namespace vexo::core::subscription
