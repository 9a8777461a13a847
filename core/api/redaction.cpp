// The values to mask in configuration texts, the secret-free shape of a
// configuration, the endpoint key of a single proxy, and the masking of one
// log line. All pure: no state, no file, no log line of their own.

#include "core/api/redaction.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bridge/api_impl_checks.hpp"
#include "base/encoding/text.hpp"
#include "core/records/preset_records.hpp"
#include "core/subscription/entry_names.hpp"
#include "core/wg_conf_parser/wg_conf_parser.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::bridge::api {

namespace {

using core::records::SecretKind;
using engine::schema::ScalarType;
using engine::schema::YamlValue;

// ---------------------------------------------------------------- targets

// The kind every text beneath one of these mapping keys has.
struct SecretKey {
  // Compared byte for byte, with no folding of case; that is why "host" and "Host" need an entry
  // each.
  std::string_view key;
  SecretKind kind;
};
// The array size has to follow the entries: one too small does not compile, and one too large
// leaves an entry with an empty key, which would match an empty mapping key.
constexpr std::array<SecretKey, 19> kSecretKeys{{
    {"server", SecretKind::Server},
    {"sni", SecretKind::Server},
    {"servername", SecretKind::Server},
    {"host", SecretKind::Server},
    {"Host", SecretKind::Server},
    {"uuid", SecretKind::Uuid},
    {"password", SecretKind::Password},
    {"obfs-password", SecretKind::Password},
    {"public-key", SecretKind::Key},
    {"private-key", SecretKind::Key},
    {"pre-shared-key", SecretKind::Key},
    {"preshared-key", SecretKind::Key},
    {"psk", SecretKind::Key},
    {"pq-verify-key", SecretKind::Key},
    {"header-protection-key", SecretKind::Key},
    {"short-id", SecretKind::ShortId},
    {"path", SecretKind::Path},
    {"grpc-service-name", SecretKind::Path},
    {"spider-x", SecretKind::Path},
}};

// The same for the lines of a WireGuard configuration text.
constexpr std::array<SecretKey, 5> kWgSecretKeys{{
    {"PrivateKey", SecretKind::Key},
    {"PublicKey", SecretKind::Key},
    {"PresharedKey", SecretKind::Key},
    {"HeaderProtectionKey", SecretKind::Key},
    {"Endpoint", SecretKind::Server},
}};

// Serves both tables. An empty result means the key says nothing about secrecy: the YAML walk then
// keeps the kind it inherited, and the WireGuard reader skips the line.
template <std::size_t N>
std::optional<SecretKind> kind_in(const std::array<SecretKey, N>& table, std::string_view key) {
  for (const SecretKey& entry : table) {
    if (entry.key == key) return entry.kind;
  }
  return std::nullopt;
}

// True for an empty text as well; add() has dropped anything under four bytes before it asks.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric password or key is as secret as any other: only the kinds
// whose values are never plain numbers drop digit-only texts.
bool digits_are_secret(SecretKind kind) { return kind == SecretKind::Password || kind == SecretKind::Key; }

// Collects the targets of one call in the order they are found. One instance serves all texts of
// the call, so a value repeated in a later text is not listed again.
class TargetList {
 public:
  // Callers pass candidates unfiltered, even empty ones, and rely on the checks here.
  void add(std::string_view candidate, SecretKind kind) {
    const std::string_view value = encoding::trim_white_space(candidate);
    // Counted in bytes after trimming. Masking a text as short as "abc" would also hit unrelated
    // words that happen to contain it.
    if (value.size() < 4) return;
    // "12345" under "path" is dropped, while "12345678" under "password" is kept.
    if (!digits_are_secret(kind) && all_digits(value)) return;
    if (value == "none" || value == "auto" || value == "true" || value == "false") return;
    // Only the value is compared, not its kind, so the kind under which a value was first found is
    // the one that stays.
    if (!seen_.emplace(value).second) return;
    list_.push_back(core::records::redaction_target_record({std::string(value), kind}));
  }

  // A parsed document under the current kind (none: nothing is recorded).
  void walk(const YamlValue& value, std::optional<SecretKind> kind) {
    // Goes depth first in document order, which gives the targets their order. A scalar is
    // recorded only if some key above it, or the caller, has set a kind.
    switch (value.kind()) {
      case engine::schema::YamlKind::Mapping:
        for (const auto& entry : value.entries()) {
          // Starts from the inherited kind, so an unknown key keeps it: in "host: {nested:
          // [deep.example]}" the text is still recorded as a server.
          std::optional<SecretKind> child = kind;
          if (entry.key.is_text()) {
            // A known key replaces the inherited kind for everything beneath it, so "headers:
            // {Host: ...}" gives a server wherever it is nested.
            if (auto own = kind_in(kSecretKeys, entry.key.scalar_text())) child = own;
          }
          walk(entry.value, child);
        }
        return;
      case engine::schema::YamlKind::Sequence:
        for (const auto& item : value.items()) walk(item, kind);
        return;
      case engine::schema::YamlKind::Scalar:
        if (!kind) return;
        if (value.is_text()) {
          add(value.scalar_text(), *kind);
        } else if (digits_are_secret(*kind) &&
                   (value.scalar_type() == ScalarType::Int || value.scalar_type() == ScalarType::Float)) {
          // "password: 12345678" is read as a number, yet it is the password.
          add(value.scalar_text(), *kind);
        }
        return;
      case engine::schema::YamlKind::Null:
        return;
    }
  }

  // Moves the list out but leaves the set of seen values, so the object is finished after this
  // call.
  std::vector<RedactionTarget> take() { return std::move(list_); }

 private:
  std::vector<RedactionTarget> list_;
  std::unordered_set<std::string> seen_;
};

// A subscription address: the whole text, and its host.
void add_subscription_url(std::string_view text, TargetList& targets) {
  // The whole address goes first, so it precedes its own host in the result.
  targets.add(text, SecretKind::SubUrl);
  std::string_view authority = text.substr(text.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    // For "[2001:db8::7]:8443" the bracket closes at index 12, so 11 characters from index 1 are
    // taken, and the colons inside the address do not end it.
    host = authority.substr(1, authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (!host.empty()) targets.add(host, SecretKind::Server);
}

// An endpoint's host: the part before the last ":", an IPv6 address without
// its brackets (the form other texts write it in).
std::string_view endpoint_host(std::string_view endpoint) {
  // The last colon is the one before the port, even in "[2001:db8::9]:51820". Without a colon the
  // result is empty, which add() ignores.
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = encoding::trim_white_space(endpoint.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Reads line by line without tracking sections, so the keys of each [Peer] are found just like
// those of [Interface].
void add_wireguard_text(std::string_view text, TargetList& targets) {
  core::wg_conf_parser::ConfLineReader lines(text);
  while (auto line = lines.next()) {
    const auto pair = core::wg_conf_parser::split_key_value(line->text);
    if (!pair) continue;
    const auto kind = kind_in(kWgSecretKeys, pair->key);
    if (!kind) continue;
    // An endpoint yields two targets, "vpn.example.net:51820" and then "vpn.example.net", since
    // the host may also appear without its port.
    targets.add(pair->value, *kind);
    if (pair->key == "Endpoint") targets.add(endpoint_host(pair->value), SecretKind::Server);
  }
}

// Decides the form of one text. The order of the tests matters, as YAML is the fallback for
// whatever the earlier ones do not claim; text that does not parse adds nothing.
void add_config_text(std::string_view input, TargetList& targets) {
  const std::string_view text = encoding::trim_white_space(input);
  if (text.empty()) return;
  if (core::zavira_url_parser::is_share_link(text)) {
    // Recorded before the link is read, so a link the reader refuses is still masked as a whole.
    targets.add(text, SecretKind::Link);
    // The link's proxy is walked like a YAML document: it starts without a kind, and only values
    // under the listed keys are recorded.
    if (auto read = core::zavira_url_parser::read_share_link(text)) targets.walk(read->proxy, std::nullopt);
    return;
  }
  if (text.starts_with("http://") || text.starts_with("https://")) {
    add_subscription_url(text, targets);
    return;
  }
  // Matched anywhere in the text, so comments or blank lines may come before the section.
  if (text.find("[Interface]") != std::string_view::npos) {
    add_wireguard_text(text, targets);
    return;
  }
  if (auto document = engine::schema::parse_yaml(text)) targets.walk(*document, std::nullopt);
}

// ---------------------------------------------------------------- shape

std::optional<std::string> text_of(const YamlValue& mapping, std::string_view key) {
  // A missing key and a value that is not text look the same to the caller: "type: 5" gives no
  // protocol.
  const YamlValue* value = mapping.find(key);
  if (value == nullptr || !value->is_text()) return std::nullopt;
  return value->scalar_text();
}

// Used only when the proxy names no "network". An unknown or empty type falls through to "tcp", so
// a mapping always gets a transport.
std::string default_transport(std::string_view type) {
  if (type == "hysteria2" || type == "hysteria" || type == "tuic") return "quic";
  if (type == "wireguard") return "udp";
  return "tcp";
}

// The tests run from the most specific: "reality-opts" wins over "tls: true", and its mere
// presence is enough.
std::string security_of(const YamlValue& proxy, std::string_view type) {
  if (proxy.find("reality-opts") != nullptr) return "reality";
  const YamlValue* tls = proxy.find("tls");
  // Only a real boolean counts. The quoted 'true' is text and leaves the flag off.
  const bool tls_on = tls != nullptr && tls->is_scalar() && tls->scalar_type() == ScalarType::Bool &&
                      engine::schema::parse_core_bool(tls->scalar_text()).value_or(false);
  if (tls_on || type == "trojan" || type == "hysteria2" || type == "tuic" || type == "anytls") return "tls";
  return "none";
}

// Accepts a single text or a list: [h2, http/1.1] becomes "h2,http/1.1". A list without scalars
// gives no value rather than an empty one.
std::optional<std::string> alpn_of(const YamlValue& proxy) {
  const YamlValue* alpn = proxy.find("alpn");
  if (alpn == nullptr) return std::nullopt;
  if (alpn->is_text()) return alpn->scalar_text();
  if (!alpn->is_sequence()) return std::nullopt;
  std::string joined;
  bool any = false;
  for (const auto& item : alpn->items()) {
    if (!item.is_scalar()) continue;
    // Depends on whether an item was already taken, not on its position, so skipped items leave no
    // stray comma.
    if (any) joined += ',';
    joined += item.scalar_text();
    any = true;
  }
  if (!any) return std::nullopt;
  return joined;
}

// For a mapping, transport and security are always set; for anything else every field stays empty.
// The fuzz target checks this all-or-nothing rule.
ConnectionShape shape_of(const YamlValue& proxy) {
  ConnectionShape shape;
  if (!proxy.is_mapping()) return shape;
  shape.protocol = text_of(proxy, "type");
  const std::string type = shape.protocol.value_or("");
  shape.transport = text_of(proxy, "network");
  if (!shape.transport) shape.transport = default_transport(type);
  shape.security = security_of(proxy, type);
  shape.client_fingerprint = text_of(proxy, "client-fingerprint");
  shape.flow = text_of(proxy, "flow");
  shape.alpn = alpn_of(proxy);
  return shape;
}

}  // namespace

std::vector<RedactionTarget> Impl<id::extract_redaction_targets>::call(std::vector<std::string> configs) {
  TargetList targets;
  for (const std::string& config : configs) add_config_text(config, targets);
  return targets.take();
}

// Tests the forms in the same order as add_config_text, but has no branch for subscription
// addresses.
ConnectionShape Impl<id::extract_connection_shape>::call(std::string config) {
  const std::string_view text = encoding::trim_white_space(config);
  if (text.empty()) return {};
  if (core::zavira_url_parser::is_share_link(text)) {
    auto read = core::zavira_url_parser::read_share_link(text);
    if (!read) return {};
    return shape_of(read->proxy);
  }
  // The one shape with a protocol and no transport or security. A YAML proxy of type "wireguard"
  // goes through shape_of instead and gets "udp" and "none".
  if (text.find("[Interface]") != std::string_view::npos) return ConnectionShape{.protocol = "wireguard"};
  auto proxy = core::subscription::first_proxy_mapping(text);
  if (!proxy) return {};
  return shape_of(*proxy);
}

std::optional<std::string> Impl<id::proxy_endpoint_key>::call(std::string config) {
  return core::subscription::single_proxy_endpoint_key(config);
}

}  // namespace vexo::bridge::api

namespace vexo::core::api {

namespace {

// Where a secret starts in a log line: after the corporate gateway's session
// cookie and DTLS secret header, and after the name of a formatted event's
// field ("key=value") that holds a credential.
struct Marker {
  std::string_view text;  // compared with ASCII letters in any case
  bool skip_blanks;       // blanks and tabs after it come before the value
  // The character before a field's name must not be an ASCII letter or digit.
  bool field;             // an event field: starts a word, may be quoted
};
// No marker is the beginning of another, so their order does not affect which one matches. Keep
// the texts in lower case, as their first letters are checked against kMarkerStarts.
constexpr std::array<Marker, 10> kMarkers{{
    {"webvpn=", false, false},
    {"x-dtls-master-secret:", true, false},
    {"password=", false, true},
    {"secret=", false, true},
    {"private_key=", false, true},
    {"private-key=", false, true},
    {"privatekey=", false, true},
    {"preshared_key=", false, true},
    {"pre-shared-key=", false, true},
    {"presharedkey=", false, true},
}};

// The first letters of all markers, in lower case because the scan folds each character before
// looking it up.
constexpr std::string_view kMarkerStarts = "pswx";
constexpr bool marker_starts_listed() {
  for (const Marker& marker : kMarkers) {
    if (kMarkerStarts.find(marker.text.front()) == std::string_view::npos) return false;
  }
  return true;
}
// A marker with an unlisted first letter would be skipped by the scan without any sign, so the
// build stops instead.
static_assert(marker_starts_listed());

// Characters that end an unquoted value. With the backslash among them, "webvpn=x\y" masks only
// "x".
constexpr std::string_view kValueEnd = "\t\n\f\r \"',;\\";

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects `at` to be inside the line, as the scan guarantees; otherwise the unsigned subtraction
// would wrap.
bool marker_at(std::string_view line, std::size_t at, const Marker& marker) {
  if (line.size() - at < marker.text.size()) return false;
  if (marker.field && at > 0 && is_ascii_alnum(line[at - 1])) return false;
  return encoding::ascii_iequals(line.substr(at, marker.text.size()), marker.text);
}

// Half-open range of the bytes to replace, without any quotes around them; begin equal to end
// means there is no value.
struct ValueSpan {
  std::size_t begin;
  std::size_t end;
};

ValueSpan value_after(std::string_view line, std::size_t start, const Marker& marker) {
  if (marker.skip_blanks) {
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  }
  if (start < line.size() && line[start] == '"') {
    // A quoted value (a field's, or a cookie sent as webvpn="..."):
    // everything up to the closing quote.
    std::size_t end = start + 1;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    // Skipping an escaped character moves two bytes, so a backslash at the very end of the line
    // puts `end` one past it; hence the clamp. An unclosed quote masks the rest of the line.
    return {start + 1, end < line.size() ? end : line.size()};
  }
  const std::size_t end = line.find_first_of(kValueEnd, start);
  return {start, end == std::string_view::npos ? line.size() : end};
}

}  // namespace

// One pass from left to right. `at` is the scan position, and `copied` marks how much of the input
// `out` already accounts for.
std::optional<std::string> redact_log_line(std::string_view line) {
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;  // the line up to here is in `out`
  std::size_t at = 0;
  while (at < line.size()) {
    const Marker* found = nullptr;
    // Every marker begins with one of these letters: most positions end here.
    if (kMarkerStarts.find(encoding::ascii_fold(line[at])) == std::string_view::npos) {
      ++at;
      continue;
    }
    for (const Marker& marker : kMarkers) {
      if (marker_at(line, at, marker)) {
        found = &marker;
        break;
      }
    }
    if (found == nullptr) {
      ++at;
      continue;
    }
    const std::size_t after_marker = at + found->text.size();
    const ValueSpan value = value_after(line, after_marker, *found);
    // With an empty value the scan resumes right after the marker, so in "password= secret=ab" the
    // second field is still found.
    if (value.begin >= value.end) {
      at = after_marker;
      continue;
    }
    // Copies what lies between the last value and this one, marker and opening quote included. In
    // "WEBVPN=s1,webvpn=s2 end" the first value spans 7 to 9 and the second 17 to 19, so the
    // second round copies ",webvpn=".
    out.append(line.substr(copied, value.begin - copied));
    out.append(kRedactedMarker);
    copied = value.end;
    // Continues behind the value, so text inside a secret that looks like a marker is not
    // examined.
    at = value.end;
    replaced = true;
  }
  if (!replaced) return std::nullopt;
  out.append(line.substr(copied));
  return out;
}

}  // namespace vexo::core::api
