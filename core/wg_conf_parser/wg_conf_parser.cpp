/*
 * Turns the text of a WireGuard configuration into a WgConfInfo, or into an InvalidConf error that
 * names a line. parse_wg_conf_text pulls cleaned lines from ConfLineReader, lets section headers
 * switch a small state, and passes key/value pairs to the reader for the current section, which
 * fills InterfaceValues or the newest PeerValues. Required fields are checked after the last line,
 * so a malformed line is reported before a missing key. User text quoted in a reason goes through
 * redact_key_runs first.
 */
#include "core/wg_conf_parser/wg_conf_parser.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/schema/yaml_value.hpp"

namespace vexo::core::wg_conf_parser {

namespace {

using records::WgError;

constexpr log::Logger kLog{kLogTarget};

// A 32-byte key is 44 base64 characters, or 43 once its "=" is lost, so a limit of 40 catches
// both. Raising it above 43 would let an unpadded key into an error text.
constexpr std::size_t kRedactRunLength = 40;

// Takes the URL-safe characters as well, which check_wg_key refuses, so that a key in either
// spelling is redacted. "=" is left out because redact_key_runs accepts it only at the end of a
// run.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '-' || c == '_';
}

// The number of a decimal text (one leading "+" allowed) within [0, max].
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  auto n = engine::schema::parse_decimal_unsigned(text, max);
  if (!n) return std::nullopt;
  return *n;
}

// Pieces of a ","-separated list, trimmed, empty ones dropped.
std::vector<std::string> list_entries(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    auto comma = value.find(',');
    auto piece = encoding::trim_white_space(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// A plain number may be 0, but a range must start at 1 or more: "0" gives 0, "25 - 40" gives 25,
// while "0-5" and "40-25" are refused. "-5" contains a dash, so it is read as a range with a blank
// lower bound and refused too.
std::optional<std::uint16_t> keepalive_value(std::string_view value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint16_t>::max();
  if (encoding::ascii_iequals(value, "off")) return 0;
  auto dash = value.find('-');
  if (dash == std::string_view::npos) {
    auto n = decimal(value, kMax);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  }
  // A range from a client that picks a value in it: the lower bound is the
  // one kept, and it must be a real interval.
  auto low = decimal(encoding::trim_white_space(value.substr(0, dash)), kMax);
  auto high = decimal(encoding::trim_white_space(value.substr(dash + 1)), kMax);
  if (!low || !high || *low < 1 || *low > *high) return std::nullopt;
  return static_cast<std::uint16_t>(*low);
}

void wipe(std::string& bytes) {
  // Volatile writes cannot be optimised away, as plain writes to a string about to be cleared
  // could be. The string is empty afterwards, so a caller that needs its size must read it first.
  volatile char* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
  bytes.clear();
}

// Filled per [Peer] header. The optionals tell an absent key from a given one, which the
// required-key checks at the end of the parse rely on.
struct PeerValues {
  std::vector<std::string> allowed_ips;
  std::optional<std::string> public_key;
  std::optional<std::string> preshared_key;
  std::optional<std::string> endpoint;
  std::optional<std::uint16_t> keepalive;
};

struct InterfaceValues {
  std::optional<std::string> private_key;
  std::optional<std::string> address;
  std::optional<std::uint16_t> mtu;
  std::vector<std::string> dns;
};

enum class Section : std::uint8_t { None, Interface, Peer };

WgError conf_error(std::uint64_t line, std::string reason) { return WgError::InvalidConf(line, std::move(reason)); }

// Expects `key` in lower case. A name not listed here falls through to success, so ListenPort or
// PostUp is ignored, not refused, and a repeated key overwrites the earlier value.
std::expected<void, WgError> read_interface_key(InterfaceValues& iface, std::string_view key, std::string_view value,
                                                std::uint64_t line) {
  if (key == "privatekey") {
    if (auto ok = check_wg_key(value, line, "PrivateKey"); !ok) return ok;
    iface.private_key = std::string(value);
  } else if (key == "address") {
    iface.address = std::string(encoding::trim_white_space(value.substr(0, value.find(','))));
  } else if (key == "mtu") {
    auto n = decimal(value, std::numeric_limits<std::uint16_t>::max());
    if (!n) return std::unexpected(conf_error(line, "invalid MTU value: " + redact_key_runs(value)));
    iface.mtu = static_cast<std::uint16_t>(*n);
  } else if (key == "dns") {
    iface.dns = list_entries(value);
  }
  return {};
}

std::expected<void, WgError> read_peer_key(PeerValues& peer, std::string_view key, std::string_view value,
                                           std::uint64_t line) {
  if (key == "publickey") {
    if (auto ok = check_wg_key(value, line, "PublicKey"); !ok) return ok;
    peer.public_key = std::string(value);
  } else if (key == "presharedkey") {
    if (auto ok = check_wg_key(value, line, "PresharedKey"); !ok) return ok;
    peer.preshared_key = std::string(value);
  } else if (key == "allowedips") {
    peer.allowed_ips = list_entries(value);
  } else if (key == "endpoint") {
    peer.endpoint = std::string(value);
  } else if (key == "persistentkeepalive") {
    auto n = keepalive_value(value);
    if (!n) return std::unexpected(conf_error(line, "invalid PersistentKeepalive: " + redact_key_runs(value)));
    peer.keepalive = *n;
  }
  return {};
}

}  // namespace

std::optional<ConfLine> ConfLineReader::next() {
  while (!done_) {
    std::string_view line = rest_;
    if (auto lf = rest_.find('\n'); lf != std::string_view::npos) {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    } else {
      done_ = true;
    }
    // Counted before blank lines are skipped, so the number matches the line in the user's own
    // text.
    ++number_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The comment is cut before the trim, so "b ; c" leaves "b" without a trailing blank. There is
    // no quoting: a "#" or ";" inside a value ends it too.
    line = encoding::trim_white_space(line.substr(0, line.find_first_of("#;")));
    if (!line.empty()) return ConfLine{number_, line};
  }
  return std::nullopt;
}

std::optional<std::string_view> section_header(std::string_view line) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return encoding::trim_white_space(line.substr(1, line.size() - 2));
}

std::optional<KeyValue> split_key_value(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return KeyValue{encoding::trim_white_space(line.substr(0, eq)), encoding::trim_white_space(line.substr(eq + 1))};
}

std::string redact_key_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_base64_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    while (end < text.size() && text[end] == '=') ++end;
    // Trailing "=" count towards the length: 39 letters are copied as they are, 39 letters plus
    // "==" make 41 and are replaced.
    if (end - i >= kRedactRunLength) {
      out += "<redacted>";
    } else {
      out.append(text.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::expected<void, WgError> check_wg_key(std::string_view value, std::uint64_t line, std::string_view label) {
  std::string bytes;
  bool decoded = encoding::base64_decode_append(value, bytes, encoding::Base64Alphabet::Standard,
                                                encoding::Base64Padding::Required);
  const std::size_t length = bytes.size();
  // The bytes may be a private or preshared key.
  wipe(bytes);
  if (!decoded) return std::unexpected(conf_error(line, fmt::format("invalid base64 in {}", label)));
  if (length != 32) {
    return std::unexpected(conf_error(line, fmt::format("{} must decode to 32 bytes, got {}", label, length)));
  }
  return {};
}

std::expected<WgConfInfo, WgError> parse_wg_conf_text(std::string_view text) {
  InterfaceValues iface;
  std::vector<PeerValues> peers;
  Section section = Section::None;

  ConfLineReader lines(text);
  while (auto line = lines.next()) {
    if (auto name = section_header(line->text)) {
      std::string lowered = encoding::ascii_lower(*name);
      if (lowered == "interface") {
        section = Section::Interface;
      } else if (lowered == "peer") {
        // A peer header starts a new entry, whereas a repeated [Interface] header goes on filling
        // the same `iface`.
        peers.emplace_back();
        section = Section::Peer;
      } else {
        return std::unexpected(conf_error(line->number, "unknown section [" + redact_key_runs(lowered) + "]"));
      }
      continue;
    }
    auto pair = split_key_value(line->text);
    if (!pair) {
      // The line is quoted back to the user; a key typed without "=" must
      // not travel with it.
      return std::unexpected(conf_error(line->number, "expected 'Key = Value', got " + redact_key_runs(line->text)));
    }
    std::string key = encoding::ascii_lower(pair->key);
    std::expected<void, WgError> read;
    switch (section) {
      case Section::None:
        return std::unexpected(conf_error(line->number, "key outside of any section"));
      case Section::Interface:
        read = read_interface_key(iface, key, pair->value, line->number);
        break;
      case Section::Peer:
        // back() is valid here because the Peer state is entered only right after an entry was
        // added.
        read = read_peer_key(peers.back(), key, pair->value, line->number);
        break;
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }

  if (peers.empty()) return std::unexpected(conf_error(0, "no [Peer] section found"));
  if (peers.size() > 1) {
    kLog.warn("WG .conf has multiple [Peer] sections; using first only (Sub-plan 5a scope)",
              {{"additional_peers", static_cast<std::uint64_t>(peers.size() - 1)}});
  }
  if (!iface.private_key) return std::unexpected(conf_error(0, "missing required 'PrivateKey' in [Interface]"));
  PeerValues& peer = peers.front();
  if (!peer.public_key) return std::unexpected(conf_error(0, "missing required 'PublicKey' in [Peer]"));
  if (!peer.endpoint) return std::unexpected(conf_error(0, "missing required 'Endpoint' in [Peer]"));

  WgConfInfo info;
  // The required optionals may be dereferenced only because the checks above have returned when
  // one was absent.
  info.private_key = std::move(*iface.private_key);
  info.public_key = std::move(*peer.public_key);
  info.preshared_key = std::move(peer.preshared_key);
  info.endpoint = std::move(*peer.endpoint);
  info.persistent_keepalive = peer.keepalive;
  info.allowed_ips = std::move(peer.allowed_ips);
  info.address = std::move(iface.address);
  info.mtu = iface.mtu;
  info.dns = std::move(iface.dns);
  return info;
}

}  // namespace vexo::core::wg_conf_parser
