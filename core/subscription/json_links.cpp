/*
 * Turns one proxy outbound of an Xray JSON configuration into a share link, and supplies the field
 * readers for sing-box outbounds. json_outbound_to_proxy picks a reader by protocol; each reader
 * checks the required fields first and returns an error text naming the missing one. Optional
 * fields go into a LinkQuery, whose order is the order in the link, and are left out when absent.
 * Lookups return pointers into the caller's JSON and accept null, so a missing level simply yields
 * null further down. The outbound must therefore stay alive and unchanged while it is read.
 */
#include "core/subscription/json_links.hpp"

#include <algorithm>
#include <charconv>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/encoding/base64.hpp"
#include "base/encoding/text.hpp"
#include "base/json/json_strict.hpp"
#include "core/records/text_filters.hpp"

namespace vexo::core::subscription {
namespace {

// Compares byte ranges, so the result does not depend on the locale as that of std::isalnum does.
bool is_ascii_alnum(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Accepts null so that lookups can be chained without a check at each step. A key that is present
// with a JSON null gives a pointer to that null, not nullptr; some callers tell the two apart.
const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Takes strings only: a number or boolean counts as absent and is not converted.
std::optional<std::string> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The first item of a non-empty list, or none.
const Json* first_item(const Json* list) {
  // The emptiness check has to come before front(), which is undefined on an empty array.
  if (list == nullptr || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

// Digits only, so a sign, a space or an empty text gives none. A value beyond 64 bits, such as
// 18446744073709551616, passes the digit check and is refused by from_chars.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The user and address go in as given; only the name is percent-encoded here. That is why the
// trojan and hysteria readers test their secret with is_url_unreserved before calling. The "?" is
// written even for an empty query.
std::string link(std::string_view scheme, std::string_view user, std::string_view address, std::uint64_t port,
                 const LinkQuery& query, std::string_view name) {
  return fmt::format("{}://{}@{}:{}?{}#{}", scheme, user, address, port, query_text(query), percent_encode_all(name));
}

// Encodes "method:password" as one piece, so the password may hold any character: "a:b" becomes
// "YTpi". The URL-safe alphabet without padding keeps "/", "+" and "=" out of the user part.
std::string ss_user(std::string_view method, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", method, password);
  return encoding::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()),
                                 encoding::Base64Alphabet::UrlSafe,
                                 /*pad=*/false);
}

// The server of the first "vnext" item and its first user, shared by VLESS
// and VMess.
struct VnextUser {
  std::string address;
  std::uint64_t port = 0;
  // Points into the outbound that was read, whereas address and id are copies. The struct must not
  // outlive that JSON.
  const Json* user = nullptr;
  std::string id;
};

// Checks server, address, port, user and id in this order, and the first one missing decides the
// error. Later servers and users are ignored. users_say_id changes nothing but the wording when
// there is no user: "missing id" for VMess, "missing users" for VLESS.
std::expected<VnextUser, std::string> read_vnext(const Json& outbound, std::string_view word, bool users_say_id) {
  const Json* server = first_item(json_at(outbound, {"settings", "vnext"}));
  if (server == nullptr) return std::unexpected(fmt::format("xray {}: missing settings.vnext", word));
  VnextUser out;
  auto address = text_of(member(server, "address"));
  if (!address) return std::unexpected(fmt::format("xray {}: missing address", word));
  out.address = std::move(*address);
  auto port = json_unsigned(member(server, "port"));
  if (!port) return std::unexpected(fmt::format("xray {}: missing port", word));
  out.port = *port;
  out.user = first_item(member(server, "users"));
  if (out.user == nullptr) {
    return std::unexpected(users_say_id ? fmt::format("xray {}: missing id", word)
                                        : fmt::format("xray {}: missing users", word));
  }
  auto id = text_of(member(out.user, "id"));
  if (!id) return std::unexpected(fmt::format("xray {}: missing id", word));
  out.id = std::move(*id);
  return out;
}

// The fallback covers a missing or non-text value; an empty string is returned as it is.
std::string stream_text(const Json& outbound, std::string_view key, std::string_view fallback) {
  return json_text_at(outbound, {"streamSettings", key}).value_or(std::string(fallback));
}

// "sni", "fp" and "ech" from "tlsSettings", the fingerprint as written.
void push_tls_settings(const Json& outbound, LinkQuery& query) {
  push_if_present(query, "sni", json_text_at(outbound, {"streamSettings", "tlsSettings", "serverName"}));
  // An empty fingerprint is dropped here, unlike in fingerprint_param, which turns it into
  // "chrome".
  push_if_present(query, "fp", json_text_at(outbound, {"streamSettings", "tlsSettings", "fingerprint"}));
  push_if_present(query, "ech", json_text_at(outbound, {"streamSettings", "tlsSettings", "echConfigList"}));
}

// Any other network adds nothing, so callers may pass whatever name the configuration holds.
void push_ws_grpc(const Json& outbound, std::string_view network, LinkQuery& query) {
  if (network == "grpc") {
    push_if_present(query, "serviceName", json_text_at(outbound, {"streamSettings", "grpcSettings", "serviceName"}));
  } else if (network == "ws") {
    push_if_present(query, "path", json_text_at(outbound, {"streamSettings", "wsSettings", "path"}));
    push_if_present(query, "host", json_text_at(outbound, {"streamSettings", "wsSettings", "headers", "Host"}));
  }
}

// Builds the query in a fixed order: type and security, then the user's flow and encryption, then
// the security's own fields, then the transport's. An unknown security or network is still named
// in the link but brings no further fields.
std::expected<std::string, std::string> xray_vless(const Json& outbound, std::string_view name) {
  auto server = read_vnext(outbound, "vless", /*users_say_id=*/false);
  if (!server) return std::unexpected(std::move(server.error()));
  const auto flow = text_of(member(server->user, "flow"));
  const std::string encryption = text_of(member(server->user, "encryption")).value_or("none");

  std::string network = stream_text(outbound, "network", "tcp");
  std::string_view xhttp_key = "xhttpSettings";
  // Both names mean the same transport and the link says "xhttp" for either. The settings object
  // goes by the configuration's own name, so its key is remembered separately.
  if (network == "splithttp") {
    network = "xhttp";
    xhttp_key = "splithttpSettings";
  }
  const std::string security = stream_text(outbound, "security", "none");

  LinkQuery query;
  push_pair(query, "type", network);
  push_pair(query, "security", security);
  push_if_present(query, "flow", flow);
  // "none" is also the value assumed when the field is missing, so it is left out, as is an empty
  // text.
  if (encryption != "none" && !encryption.empty()) push_pair(query, "encryption", encryption);

  if (security == "reality") {
    const Json* reality = json_at(outbound, {"streamSettings", "realitySettings"});
    // The REALITY fields sit in their own object. If that is missing, `reality` is null and every
    // push here does nothing.
    push_if_present(query, "sni", text_of(member(reality, "serverName")));
    push_if_present(query, "pbk", text_of(member(reality, "publicKey")));
    push_if_present(query, "sid", text_of(member(reality, "shortId")));
    push_if_present(query, "fp", fingerprint_param(member(reality, "fingerprint")));
    push_if_present(query, "spx", text_of(member(reality, "spiderX")));
  } else if (security == "tls") {
    push_if_present(query, "sni", json_text_at(outbound, {"streamSettings", "tlsSettings", "serverName"}));
    push_if_present(query, "fp",
                    fingerprint_param(json_at(outbound, {"streamSettings", "tlsSettings", "fingerprint"})));
    xray_allow_insecure_param(outbound, query);
  }

  if (network == "grpc" || network == "ws") {
    push_ws_grpc(outbound, network, query);
  } else if (network == "xhttp") {
    const Json* settings = json_at(outbound, {"streamSettings", xhttp_key});
    push_if_present(query, "mode", text_of(member(settings, "mode")));
    push_if_present(query, "path", text_of(member(settings, "path")));
    const Json* host = member(settings, "host");
    // The host may be one text or a list of them. From a list the first item is used; an empty
    // list, a missing host or an item that is not text adds no pair.
    if (host != nullptr && host->is_string()) {
      push_if_present(query, "host", text_of(host));
    } else {
      push_if_present(query, "host", text_of(first_item(host)));
    }
  } else if (network == "httpupgrade") {
    push_if_present(query, "path", json_text_at(outbound, {"streamSettings", "httpupgradeSettings", "path"}));
    push_if_present(query, "host", json_text_at(outbound, {"streamSettings", "httpupgradeSettings", "host"}));
  }
  return link("vless", server->id, server->address, server->port, query, name);
}

std::expected<std::string, std::string> xray_vmess(const Json& outbound, std::string_view name) {
  auto server = read_vnext(outbound, "vmess", /*users_say_id=*/true);
  if (!server) return std::unexpected(std::move(server.error()));
  const std::string network = stream_text(outbound, "network", "tcp");
  const std::string security = stream_text(outbound, "security", "none");
  // Refused outright, since going on would produce a link without the REALITY settings.
  if (security == "reality") return std::unexpected(std::string("xray vmess: REALITY is not supported for vmess"));

  LinkQuery query;
  push_pair(query, "type", network);
  // Only "tls" is written to the link; with any other value the security pair is left out.
  if (security == "tls") {
    push_pair(query, "security", "tls");
    push_tls_settings(outbound, query);
    xray_allow_insecure_param(outbound, query);
  }
  push_ws_grpc(outbound, network, query);
  return link("vmess", server->id, server->address, server->port, query, name);
}

std::expected<std::string, std::string> xray_trojan(const Json& outbound, std::string_view name) {
  const Json* server = first_item(json_at(outbound, {"settings", "servers"}));
  if (server == nullptr) return std::unexpected(std::string("xray trojan: missing settings.servers"));
  const auto address = text_of(member(server, "address"));
  if (!address) return std::unexpected(std::string("xray trojan: missing address"));
  const auto port = json_unsigned(member(server, "port"));
  if (!port) return std::unexpected(std::string("xray trojan: missing port"));
  const auto password = text_of(member(server, "password"));
  if (!password) return std::unexpected(std::string("xray trojan: missing password"));
  // The password stands unescaped before the "@", so a character such as "@", "/" or "#" would
  // change where the link's parts begin. An empty password is refused here too.
  if (!is_url_unreserved(*password)) {
    return std::unexpected(std::string("xray trojan: password has URL-unsafe characters; cannot reconstruct URI"));
  }
  const std::string network = stream_text(outbound, "network", "tcp");
  LinkQuery query;
  push_pair(query, "type", network);
  // The TLS values are read whatever the security says: a trojan server
  // always speaks TLS.
  push_tls_settings(outbound, query);
  xray_allow_insecure_param(outbound, query);
  push_ws_grpc(outbound, network, query);
  return link("trojan", *password, *address, *port, query, name);
}

// Uses neither link() nor a query: transport settings of the outbound are not read. The password
// needs no character check because ss_user encodes it.
std::expected<std::string, std::string> xray_shadowsocks(const Json& outbound, std::string_view name) {
  const Json* server = first_item(json_at(outbound, {"settings", "servers"}));
  if (server == nullptr) return std::unexpected(std::string("xray ss: missing settings.servers"));
  const auto address = text_of(member(server, "address"));
  if (!address) return std::unexpected(std::string("xray ss: missing address"));
  const auto port = json_unsigned(member(server, "port"));
  if (!port) return std::unexpected(std::string("xray ss: missing port"));
  const auto method = text_of(member(server, "method"));
  if (!method) return std::unexpected(std::string("xray ss: missing method"));
  const auto password = text_of(member(server, "password"));
  if (!password) return std::unexpected(std::string("xray ss: missing password"));
  return fmt::format("ss://{}@{}:{}#{}", ss_user(*method, *password), *address, *port, percent_encode_all(name));
}

// Tries the stream settings first, "auth" before "password", and then the lists under "settings".
// An empty text counts as found; the caller's character check refuses it.
std::optional<std::string> hysteria_auth(const Json& outbound) {
  const Json* hysteria = json_at(outbound, {"streamSettings", "hysteriaSettings"});
  if (auto auth = text_of(member(hysteria, "auth"))) return auth;
  if (auto password = text_of(member(hysteria, "password"))) return password;
  const Json* settings = member(&outbound, "settings");
  for (std::string_view list : {"clients", "users"}) {
    const Json* first = first_item(member(settings, list));
    if (first == nullptr) continue;
    // The first non-empty list decides, and only through its first item. A present "auth" that is
    // not text gives none, without trying "password" or the next list.
    const Json* auth = member(first, "auth");
    return text_of(auth != nullptr ? auth : member(first, "password"));
  }
  return std::nullopt;
}

// Where the UDP masks leave the port hopping.
struct Hopping {
  // Unset means no hopping. The interval is a pointer into the outbound and is set along with the
  // ports, so the two come from the same place.
  std::optional<std::string> ports;
  const Json* interval = nullptr;
};

std::expected<void, std::string> read_salamander(const Json& mask, LinkQuery& query) {
  const Json* settings = member(&mask, "settings");
  const Json* packet_size = member(settings, "packetSize");
  if (packet_size == nullptr || packet_size->is_null()) {
    push_pair(query, "obfs", "salamander");
  } else {
    const auto range = parse_number_range(*packet_size);
    if (!range) {
      // The replace handler matters: by default dump throws on invalid UTF-8, which would turn an
      // error text into an exception.
      return std::unexpected("xray hysteria2: salamander `packetSize` must be a number or an \"a-b\" range, got " +
                             packet_size->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    push_pair(query, "obfs", "gecko");
    push_pair(query, "obfs-min-packet-size", std::to_string(range->low));
    push_pair(query, "obfs-max-packet-size", std::to_string(range->high));
  }
  push_if_present(query, "obfs-password", text_of(member(settings, "password")));
  return {};
}

// Reads the comma-separated mode, refuses combinations that cannot be carried over, then chooses
// the ports. Hopping is left untouched when no branch applies, which lets the caller fall back to
// the QUIC settings.
std::expected<void, std::string> read_udphop(const Json& mask, std::uint64_t server_port, Hopping& hopping) {
  const Json* settings = member(&mask, "settings");
  const std::string mode = text_of(member(settings, "mode")).value_or("");
  bool interval_local = false;
  bool interval_remote = false;
  bool per_conn_remote = false;
  std::string_view rest = mode;
  // Handles each piece before testing for the end, so the last one counts as well. A missing mode
  // is one empty piece and ends in the error, as does the gap in "intervalLocal,,intervalRemote".
  // Letter case is ignored, spaces are not.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const std::string lower = encoding::ascii_lower(piece);
    if (lower == "intervallocal") {
      interval_local = true;
    } else if (lower == "intervalremote") {
      interval_remote = true;
    } else if (lower == "perconnremote") {
      per_conn_remote = true;
    } else {
      return std::unexpected(fmt::format(
          "xray hysteria2: udphop mode \"{}\" is not one Xray defines (intervalLocal, intervalRemote, perConnRemote)",
          piece));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const Json* remote_ports = member(settings, "remotePorts");
  const auto ports = remote_ports != nullptr ? ports_text(*remote_ports) : std::nullopt;
  const Json* remote_ips = member(settings, "remoteIPs");
  // The address list matters only to the remote modes; with intervalLocal alone it is ignored.
  if (first_item(remote_ips) != nullptr && (interval_remote || per_conn_remote)) {
    return std::unexpected(
        std::string("xray hysteria2: udphop `remoteIPs` (address hopping) is not supported by this client"));
  }
  if (ports && per_conn_remote && !interval_remote) {
    return std::unexpected(std::string(
        "xray hysteria2: udphop `perConnRemote` without `intervalRemote` (one random port per connection, never "
        "rotated) is not supported by this client"));
  }
  // Remote ports win when both interval modes are given. If intervalRemote has no usable ports,
  // intervalLocal can still apply; it writes the server's own port as the port list, so 443
  // becomes "443" and only the interval has an effect.
  if (interval_remote && ports) {
    hopping.ports = ports;
    hopping.interval = member(settings, "interval");
  } else if (interval_local) {
    hopping.ports = std::to_string(server_port);
    hopping.interval = member(settings, "interval");
  }
  return {};
}

// Unlike the other protocols, address and port stand directly under "settings". All refusals that
// concern the server come before the query is built; a mask can still fail the link later.
std::expected<std::string, std::string> xray_hysteria(const Json& outbound, std::string_view name) {
  const Json* settings = member(&outbound, "settings");
  if (settings == nullptr) return std::unexpected(std::string("xray hysteria: missing settings"));
  const auto address = text_of(member(settings, "address"));
  if (!address) return std::unexpected(std::string("xray hysteria: missing address"));
  const auto port = json_unsigned(member(settings, "port"));
  if (!port) return std::unexpected(std::string("xray hysteria: missing port"));
  // The version may be given in either place and each is checked. A missing one, or one that is
  // not a non-negative integer, passes; any number other than 2 is refused.
  for (const Json* version :
       {member(settings, "version"), json_at(outbound, {"streamSettings", "hysteriaSettings", "version"})}) {
    if (const auto number = json_unsigned(version); number && *number != 2) {
      return std::unexpected(fmt::format("xray hysteria: version {} is not hysteria2", *number));
    }
  }
  const auto auth = hysteria_auth(outbound);
  if (!auth) return std::unexpected(std::string("xray hysteria: missing auth"));
  if (!is_url_unreserved(*auth)) {
    return std::unexpected(std::string("xray hysteria2: auth has URL-unsafe characters; cannot reconstruct URI"));
  }

  const Json* tls = json_at(outbound, {"streamSettings", "tlsSettings"});
  LinkQuery query;
  push_if_present(query, "sni", text_of(member(tls, "serverName")));
  if (const Json* alpn = member(tls, "alpn"); alpn != nullptr && alpn->is_array()) {
    std::vector<std::string> names;
    for (const Json& item : *alpn) {
      // Items that are not text are skipped, and a list with none left writes no pair. ["h3",
      // "h2"] becomes "h3,h2".
      if (item.is_string()) names.push_back(item.get<std::string>());
    }
    if (!names.empty()) push_pair(query, "alpn", fmt::format("{}", fmt::join(names, ",")));
  }
  const auto fingerprint = text_of(member(tls, "fingerprint"));
  const std::string pins = text_of(member(tls, "pinnedPeerCertSha256")).value_or("");
  // Pieces are kept as written; only empty ones are skipped.
  std::optional<std::string> pin;
  // Stops at the first non-empty piece, so ",ab,cd" gives "ab". The views point into `pins`, which
  // is why the piece is copied.
  for (std::string_view rest = pins;;) {
    const std::size_t comma = rest.find(',');
    if (const std::string_view piece = rest.substr(0, comma); !piece.empty()) {
      pin = std::string(piece);
      break;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // With a pin the link carries "pinSHA256" and no "insecure" pair; without one it says
  // "insecure=0" explicitly.
  if (pin) {
    push_if_present(query, "fp", fingerprint);
    push_pair(query, "pinSHA256", *pin);
  } else {
    push_pair(query, "insecure", "0");
    push_if_present(query, "fp", fingerprint);
  }
  push_if_present(query, "ech", text_of(member(tls, "echConfigList")));

  Hopping hopping;
  if (const Json* masks = json_at(outbound, {"streamSettings", "finalmask", "udp"});
      masks != nullptr && masks->is_array()) {
    for (const Json& mask : *masks) {
      const std::string type = text_of(member(&mask, "type")).value_or("");
      const std::string lower = encoding::ascii_lower(type);
      // Starts out as success; each branch below assigns the outcome of its mask.
      std::expected<void, std::string> read;
      if (lower == "salamander") {
        read = read_salamander(mask, query);
      } else if (lower == "udphop") {
        read = read_udphop(mask, *port, hopping);
      } else {
        // A mask the link cannot express fails the whole conversion, because dropping it would
        // leave a link that does not match the server.
        read = std::unexpected(fmt::format("xray hysteria2: UDP mask `{}` is not supported by this client", type));
      }
      if (!read) return std::unexpected(std::move(read.error()));
    }
  }
  // A fallback for when no udphop mask gave ports. The interval is taken from here only together
  // with the ports, never mixed with a mask's.
  if (!hopping.ports) {
    if (const Json* hop_ports = json_at(outbound, {"streamSettings", "quicParams", "udpHop", "ports"})) {
      hopping.ports = ports_text(*hop_ports);
      if (hopping.ports) hopping.interval = json_at(outbound, {"streamSettings", "quicParams", "udpHop", "interval"});
    }
  }
  if (hopping.ports) {
    push_pair(query, "mport", *hopping.ports);
    const auto interval = hopping.interval != nullptr ? parse_number_range(*hopping.interval) : std::nullopt;
    // A high bound of 0 means both bounds are 0 and writes nothing. 30 gives "hop-interval=30"
    // alone; "20-40" adds "hop-interval-max=40". An interval that cannot be read is left out
    // without failing the link.
    if (interval && interval->high != 0) {
      push_pair(query, "hop-interval", std::to_string(interval->low));
      if (interval->high > interval->low) push_pair(query, "hop-interval-max", std::to_string(interval->high));
    }
  }
  return link("hysteria2", *auth, *address, *port, query, name);
}

}  // namespace

// Gives none for text the parser refuses and does not say why. The size limit is set to the text's
// own length, so size is never the reason here.
std::optional<Json> parse_subscription_json(std::string_view text) {
  records::json::ParseOptions options;
  options.max_bytes = text.size();
  // Configurations of other clients are not ours: a key given twice keeps
  // its later value, as their own readers do.
  options.is_map = [](records::json::Path) { return true; };
  auto doc = records::json::parse(text, options);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Protocol names are matched exactly, case included. A missing or non-text protocol becomes an
// empty name and ends in the last error. The given name goes into the link's fragment and nowhere
// else.
std::expected<std::string, std::string> json_outbound_to_proxy(const Json& outbound, std::string_view name) {
  const std::string protocol = text_of(member(&outbound, "protocol")).value_or("");
  if (protocol == "vless") return xray_vless(outbound, name);
  if (protocol == "vmess") return xray_vmess(outbound, name);
  if (protocol == "trojan") return xray_trojan(outbound, name);
  if (protocol == "shadowsocks") return xray_shadowsocks(outbound, name);
  if (protocol == "hysteria" || protocol == "hysteria2") return xray_hysteria(outbound, name);
  return std::unexpected(fmt::format("xray: unsupported protocol `{}`", protocol));
}

// Accepts the characters that RFC 3986 lets stand unescaped anywhere in a URI. An empty text is
// refused, so callers need no check of their own for an empty secret.
bool is_url_unreserved(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

// Walks objects only: a list or text in the middle of the path gives null. An empty path returns
// the object itself.
const Json* json_at(const Json& object, std::initializer_list<std::string_view> path) {
  const Json* at = &object;
  for (std::string_view key : path) {
    at = member(at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::optional<std::string> json_text_at(const Json& object, std::initializer_list<std::string_view> path) {
  return text_of(json_at(object, path));
}

// Accepts integers from 0 up. The second test is for non-negative values held as signed; negative
// numbers, fractions such as 443.0 and the text "443" give none.
std::optional<std::uint64_t> json_unsigned(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Appends without looking for the same name, and keeps an empty value. push_if_present is the
// variant that drops empty ones.
void push_pair(LinkQuery& query, std::string_view name, std::string value) {
  query.push_back(records::QueryPair{std::string(name), std::move(value)});
}

void push_if_present(LinkQuery& query, std::string_view name, std::optional<std::string> value) {
  if (value && !value->empty()) push_pair(query, name, std::move(*value));
}

std::string query_text(const LinkQuery& query) {
  std::string out;
  for (const records::QueryPair& pair : query) {
    if (!out.empty()) out += '&';
    out += records::query_pair_text(pair);
  }
  return out;
}

// A present but empty fingerprint becomes "chrome", while a missing or non-text one stays absent
// and writes no pair.
std::optional<std::string> fingerprint_param(const Json* value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  if (text->empty()) return std::string("chrome");
  return text;
}

// Only a JSON true counts; 1 or "true" adds nothing, and neither does false.
void xray_allow_insecure_param(const Json& outbound, LinkQuery& query) {
  const Json* flag = json_at(outbound, {"streamSettings", "tlsSettings", "allowInsecure"});
  if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) push_pair(query, "allowInsecure", "1");
}

void singbox_allow_insecure_param(const Json& outbound, LinkQuery& query) {
  const Json* flag = json_at(outbound, {"tls", "insecure"});
  if (flag != nullptr && flag->is_boolean() && flag->get<bool>()) push_pair(query, "allowInsecure", "1");
}

// The outer switch decides first: with TLS not enabled the answer is "none", even if the reality
// block is enabled. A flag that is missing or not a boolean reads as off.
std::string singbox_security(const Json& outbound) {
  const auto is_true = [](const Json* flag) { return flag != nullptr && flag->is_boolean() && flag->get<bool>(); };
  if (!is_true(json_at(outbound, {"tls", "enabled"}))) return "none";
  return is_true(json_at(outbound, {"tls", "reality", "enabled"})) ? "reality" : "tls";
}

std::string singbox_network(const Json& outbound) {
  return json_text_at(outbound, {"transport", "type"}).value_or("tcp");
}

// For a network not listed here nothing is added.
void singbox_transport_params(const Json& outbound, std::string_view network, LinkQuery& query) {
  if (network == "grpc") {
    push_if_present(query, "serviceName", json_text_at(outbound, {"transport", "service_name"}));
  } else if (network == "ws") {
    push_if_present(query, "path", json_text_at(outbound, {"transport", "path"}));
    push_if_present(query, "host", json_text_at(outbound, {"transport", "headers", "Host"}));
  } else if (network == "httpupgrade") {
    push_if_present(query, "path", json_text_at(outbound, {"transport", "path"}));
    // The mere presence of "host" decides. If it is there but empty or not text, no pair is
    // written and the header is not consulted; the header serves only when the key is missing.
    if (json_at(outbound, {"transport", "host"}) != nullptr) {
      push_if_present(query, "host", json_text_at(outbound, {"transport", "host"}));
    } else {
      push_if_present(query, "host", json_text_at(outbound, {"transport", "headers", "Host"}));
    }
  }
}

// Reduces a PEM text, given whole or as a list of lines, to its body: marker lines starting with
// "-----" are dropped and the rest is joined without breaks. "AEX" and "BCD" between two markers
// give "AEXBCD". The content is not decoded or checked.
std::optional<std::string> singbox_ech_param(const Json& outbound) {
  const Json* config = json_at(outbound, {"tls", "ech", "config"});
  if (config == nullptr) return std::nullopt;
  std::string text;
  if (config->is_string()) {
    text = config->get<std::string>();
  } else if (config->is_array()) {
    std::vector<std::string> lines;
    for (const Json& item : *config) {
      if (item.is_string()) lines.push_back(item.get<std::string>());
    }
    text = fmt::format("{}", fmt::join(lines, "\n"));
  } else {
    return std::nullopt;
  }
  std::string body;
  for (std::string_view line : records::cut_lines(text)) {
    // Lines from a text with CRLF endings may still carry the carriage return, which would
    // otherwise end up inside the joined value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty() && !line.starts_with("-----")) body += line;
  }
  if (body.empty()) return std::nullopt;
  return body;
}

std::expected<ServerPort, std::string> singbox_server_port(const Json& outbound, std::string_view type) {
  auto server = text_of(member(&outbound, "server"));
  if (!server) return std::unexpected(fmt::format("sing-box {}: missing server", type));
  const auto port = json_unsigned(member(&outbound, "server_port"));
  if (!port) return std::unexpected(fmt::format("sing-box {}: missing server_port", type));
  return ServerPort{std::move(*server), *port};
}

// Accepts a number, a text or a list of these and calls itself for list items: [443, "5000-6000"]
// becomes "443,5000-6000". Texts are copied without checking that they are ports. Unusable or
// empty items are skipped and leave no stray comma.
std::optional<std::string> ports_text(const Json& value) {
  std::string out;
  if (const auto number = json_unsigned(&value)) {
    out = std::to_string(*number);
  } else if (value.is_string()) {
    out = value.get<std::string>();
  } else if (value.is_array()) {
    for (const Json& item : value) {
      const auto piece = ports_text(item);
      if (!piece) continue;
      if (!out.empty()) out += ',';
      out += *piece;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// A single number stands for both bounds, so 30 and "30" give 30 to 30. In a text the first dash
// separates the bounds; "5-" and "1-2-3" give none, since each side must be digits only.
std::optional<NumberRange> parse_number_range(const Json& value) {
  if (const auto number = json_unsigned(&value)) return NumberRange{*number, *number};
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) {
    const auto n = decimal(text);
    if (!n) return std::nullopt;
    return NumberRange{*n, *n};
  }
  const auto a = decimal(std::string_view(text).substr(0, dash));
  const auto b = decimal(std::string_view(text).substr(dash + 1));
  if (!a || !b) return std::nullopt;
  // Puts reversed bounds in order, "40-20" becoming 20 to 40, so callers can rely on low never
  // exceeding high.
  return NumberRange{std::min(*a, *b), std::max(*a, *b)};
}

}  // namespace vexo::core::subscription
