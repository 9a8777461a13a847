/*
 * Reads the few facts a tunnel's summary shows directly out of its configuration text.
 * clashProxySummary picks the path by entry type: a WireGuard entry uses endpointHost and
 * wireGuardMtu, another entry goes through parseFirstClashProxy, whose flat map then supplies the
 * fields and the protocol label. The scanners work on string views into the caller's text and copy
 * only what they return. Input that doesn't fit leaves fields empty instead of raising an error.
 */
#include "app/tunnels/auto/endpoint_summary.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace vexo::app::tunnels {

namespace endpoint_summary_detail {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Returns a view into the same text, so the text must outlive it; a string of blanks gives an
// empty view.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// "a\r\nb" gives "a" and "b". A final newline adds one empty line, and an empty text gives one
// empty line, so the result is never empty.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a '\r' right before the newline belongs to the line end; on an unterminated last line
    // it stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// "key: value" after the given position: the key is the shortest run of
// non-blanks before a colon (blanks may sit between key and colon).
std::optional<std::pair<std::string, std::string>> keyValue(std::string_view rest) {
  std::size_t keyEnd = 0;
  while (keyEnd < rest.size() && !isBlank(rest[keyEnd]) && rest[keyEnd] != ':') ++keyEnd;
  if (keyEnd == 0) {
    // A key that starts with ':' is still non-blank: the shortest match
    // needs at least one character before the colon.
    if (rest.empty() || isBlank(rest[0])) return std::nullopt;
    // Takes the leading colon as part of the key: ":x: 1" gives key ":x" and value "1".
    keyEnd = 1;
    while (keyEnd < rest.size() && !isBlank(rest[keyEnd]) && rest[keyEnd] != ':') ++keyEnd;
  }
  std::size_t i = keyEnd;
  while (i < rest.size() && isBlank(rest[i])) ++i;
  // After the key only blanks may come before the colon, so "a b: c" is refused at the 'b'.
  if (i >= rest.size() || rest[i] != ':') return std::nullopt;
  // The split is at the first colon after the key, so later ones stay in the value: "server: ::1"
  // gives "::1".
  return std::pair{std::string(rest.substr(0, keyEnd)), stripMatchingQuotes(trimmed(rest.substr(i + 1)))};
}

// The key must start in the first column. Index 7 is just past "proxies", so "proxies :" matches
// and "proxies-x:" doesn't.
bool startsWithProxiesKey(std::string_view line) {
  if (!line.starts_with("proxies")) return false;
  std::size_t i = 7;
  while (i < line.size() && isBlank(line[i])) ++i;
  return i < line.size() && line[i] == ':';
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace endpoint_summary_detail

std::string stripMatchingQuotes(std::string_view text) {
  // The length check keeps a lone quote character from matching itself as both ends. Escapes
  // inside the quotes are left alone.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::string unquoteYamlScalar(std::string_view text) {
  const std::string_view t = endpoint_summary_detail::trimmed(text);
  // Fewer than two characters can't hold a pair of quotes, and the size - 2 below would wrap
  // around.
  if (t.size() < 2) return std::string(t);
  const std::string_view inside = t.substr(1, t.size() - 2);
  std::string out;
  out.reserve(inside.size());
  if (t.front() == '\'' && t.back() == '\'') {
    for (std::size_t i = 0; i < inside.size(); ++i) {
      out += inside[i];
      // The first quote of a pair is already written, so the second is stepped over: 'it''s' gives
      // it's.
      if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (t.front() == '"' && t.back() == '"') {
    for (std::size_t i = 0; i < inside.size(); ++i) {
      // Steps over the backslash so that the escaped character is written instead. Before any
      // other character the backslash stays, so \n remains two characters.
      if (inside[i] == '\\' && i + 1 < inside.size() && (inside[i + 1] == '"' || inside[i + 1] == '\\')) ++i;
      out += inside[i];
    }
    return out;
  }
  return std::string(t);
}

std::optional<std::map<std::string, std::string>> parseFirstClashProxy(std::string_view yaml) {
  using namespace endpoint_summary_detail;
  const auto lines = splitLines(yaml);
  std::size_t i = 0;
  while (i < lines.size() && !startsWithProxiesKey(lines[i])) ++i;
  if (i == lines.size()) return std::nullopt;
  ++i;
  while (i < lines.size() && (trimmed(lines[i]).empty() || trimmed(lines[i]).starts_with('#'))) ++i;
  if (i == lines.size()) return std::nullopt;

  // The dash line: blanks, "-", blanks, then the first key.
  const std::string_view first = lines[i];
  // The dash's column is the measure for the rest of the block: it decides below which lines still
  // belong to this proxy.
  std::size_t column = 0;
  while (column < first.size() && isBlank(first[column])) ++column;
  if (column >= first.size() || first[column] != '-') return std::nullopt;
  std::size_t k = column + 1;
  while (k < first.size() && isBlank(first[k])) ++k;
  const auto head = keyValue(first.substr(k));
  // The first key must stand on the dash line itself; a dash alone gives no proxy.
  if (!head) return std::nullopt;
  std::map<std::string, std::string> proxy;
  proxy[head->first] = head->second;

  for (++i; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view t = trimmed(line);
    if (t.empty() || t.starts_with('#')) continue;
    // With the dash in column 2, "    type: vless" has a space there and goes on, while the next "
    // - name: b" has its dash there and ends the proxy. A shorter line ends it too.
    if (line.size() <= column || line[column] != ' ') break;
    std::size_t j = 0;
    while (j < line.size() && isBlank(line[j])) ++j;
    // Catches an unindented line that happens to have a space in the dash's column, such as "a: b"
    // with column 2.
    if (j == 0) break;
    const auto kv = keyValue(line.substr(j));
    if (!kv) continue;
    // A key without a value usually opens a nested mapping and is left out, so it can't overwrite
    // a value read earlier. The two names below are kept as empty entries because
    // clashProtocolLabel tests for their presence.
    if (!kv->second.empty()) proxy[kv->first] = kv->second;
    else if (kv->first == "amnezia-wg-option" || kv->first == "reality-opts") proxy[kv->first] = "";
  }
  return proxy;
}

// The network is looked at before reality-opts: vless over ws with reality-opts gives "WS". With a
// network outside the table it gives "REALITY", and without reality-opts plain "vless". The
// network is compared without case, the type exactly.
std::optional<std::string> clashProtocolLabel(const std::map<std::string, std::string>& proxy) {
  using namespace endpoint_summary_detail;
  const auto type = proxy.find("type");
  if (type == proxy.end()) return std::nullopt;
  if (type->second == "wireguard" && proxy.contains("amnezia-wg-option")) return "AmneziaWG";
  if (type->second == "vless") {
    static const std::map<std::string, std::string> kNetworks = {
        {"xhttp", "XHTTP"}, {"grpc", "gRPC"}, {"ws", "WS"}, {"httpupgrade", "HTTPUpgrade"}, {"h2", "H2"}};
    if (const auto network = proxy.find("network"); network != proxy.end())
      if (const auto label = kNetworks.find(lower(network->second)); label != kNetworks.end()) return label->second;
    if (proxy.contains("reality-opts")) return "REALITY";
  }
  return type->second;
}

std::optional<std::string> endpointHost(const std::optional<std::string>& endpoint) {
  if (!endpoint || endpoint->empty()) return std::nullopt;
  const std::string& e = *endpoint;
  if (e.front() == '[') {
    const std::size_t close = e.find(']', 1);
    // For "[::1]:51820" the bracket closes at index 4, so three characters from index 1 are taken:
    // "::1".
    if (close != std::string::npos) return e.substr(1, close - 1);
  }
  const std::size_t colon = e.rfind(':');
  // A text with no colon, or with its last colon at the front, comes back whole.
  if (colon != std::string::npos && colon != 0) return e.substr(0, colon);
  return e;
}

std::optional<std::int64_t> wireGuardMtu(std::string_view text) {
  using namespace endpoint_summary_detail;
  for (const std::string_view line : splitLines(text)) {
    std::size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    // i never passes the line's size, so the subtraction can't wrap. A longer word such as "mtux"
    // gets through here and fails at the '=' check.
    if (line.size() - i < 3 || lower(line.substr(i, 3)) != "mtu") continue;
    i += 3;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && isBlank(line[i])) ++i;
    // Only the leading digits count, so "MTU = 1420 # note" gives 1420. A line without digits is
    // passed over and the search goes on.
    std::size_t end = i;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end == i) continue;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data() + i, line.data() + end, value);
    if (ec != std::errc()) continue;  // more digits than a number holds
    return value;
  }
  return std::nullopt;
}

EndpointSummary clashProxySummary(const ZaviraEntry& entry, const std::optional<std::string>& text) {
  EndpointSummary summary;
  if (const auto* wg = std::get_if<WireGuardZaviraEntry>(&entry)) {
    summary.cipher = "ChaCha20-Poly1305";
    summary.location = endpointHost(wg->previewEndpoint);
    // The default applies both without a text and without a usable MTU line, so a WireGuard
    // summary always has an MTU.
    summary.mtu = (text ? wireGuardMtu(*text) : std::nullopt).value_or(1420);
    return summary;
  }
  if (!text) return summary;
  const auto proxy = parseFirstClashProxy(*text);
  if (!proxy) return summary;
  const auto value = [&](const char* key) -> std::optional<std::string> {
    const auto it = proxy->find(key);
    return it == proxy->end() ? std::nullopt : std::optional(it->second);
  };
  summary.cipher = value("cipher");
  summary.location = value("server");
  summary.protocolLabel = clashProtocolLabel(*proxy);
  if (const auto port = value("port")) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    // The whole value must be a number: "443" gives 443, while "443x" stops early and leaves the
    // port empty.
    if (ec == std::errc() && ptr == port->data() + port->size()) summary.port = n;
  }
  return summary;
}

}  // namespace vexo::app::tunnels
