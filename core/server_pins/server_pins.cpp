/*
 * Turns server names into host-name keys, looks those up through secure_lookup and writes the
 * addresses into the YAML configuration. records::pin_host_name makes the key both when a pin is
 * created and when one is searched for, so "WG.example." finds the pin of "wg.example".
 * pin_server_addresses is the one step that waits for a lookup; the functions after it work only
 * on the text and pins they are given.
 */
#include "core/server_pins/server_pins.hpp"

#include <algorithm>

#include "core/config/wg_proxy.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/proxy_mapping.hpp"
#include "core/zavira_url_parser/common/proxy_mapping_build.hpp"
#include "engine/schema/yaml_write.hpp"

namespace vexo::core::server_pins {

namespace asio = boost::asio;
namespace schema = engine::schema;
using engine::schema::YamlValue;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::server_pins"};

// Keeps the order of the addresses. An address without a canonical form keeps its plain text, so
// none is dropped.
std::vector<std::string> address_texts(const std::vector<secure_lookup::Address>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) {
    std::string text = address.to_string();
    if (auto canonical = records::canonical_ip_text(text)) text = std::move(*canonical);
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// The names, servers and seams are taken by value because the coroutine can still be suspended
// when the caller's own objects are gone.
asio::awaitable<ServerPins> pin_server_addresses(std::vector<std::string> names, bool want_v6,
                                                 std::vector<std::string> direct_servers, PinSeams seams) {
  const std::vector<std::string> keys = server_host_keys(names);
  ServerPins pins;
  // Without a single host name no lookup is started. The log line below is still written, with 0
  // asked and 0 pinned.
  if (!keys.empty()) {
    auto looking = secure_lookup::secure_lookup(keys, want_v6, std::move(direct_servers),
                                                secure_lookup::kServerLookupBudget, std::move(seams));
    const secure_lookup::SecureLookupResult found = co_await std::move(looking);
    for (const auto& [key, addresses] : found.addresses) {
      // An empty answer gets no entry, so a name found in these pins has at least one address.
      if (!addresses.empty()) pins[key] = address_texts(addresses);
    }
  }
  kLog.info("server addresses pinned", {{"asked", static_cast<std::uint64_t>(keys.size())},
                                        {"pinned", static_cast<std::uint64_t>(pins.size())},
                                        {"want_v6", want_v6}});
  co_return pins;
}

std::vector<std::string> server_host_keys(std::span<const std::string> servers) {
  std::vector<std::string> out;
  for (const std::string& server : servers) {
    if (auto key = records::pin_host_name(server)) out.push_back(std::move(*key));
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string write_server_pins(std::string_view text, const ServerPins& pins) {
  if (pins.empty()) return std::string(text);
  return schema::edit_yaml_mapping(text, [&pins](YamlValue& doc) {
    YamlValue* dns = zavira_url_parser::find_key(doc, "dns");
    // Returning false leaves the text as it came; the section is never created just to hold pins.
    if (dns == nullptr || !dns->is_mapping()) return false;
    zavira_url_parser::MappingBuilder table;
    for (const auto& [host, addresses] : pins) table.list(host, addresses);
    zavira_url_parser::set_key(*dns, "proxy-server-pins", std::move(table).build());
    return true;
  });
}

std::optional<std::vector<std::string>> pinned_addresses(const ServerPins& pins, std::string_view host) {
  // An IP address has no host-name key, so it finds nothing here even when it is one of the pinned
  // addresses.
  auto key = records::pin_host_name(host);
  if (!key) return std::nullopt;
  auto found = pins.find(*key);
  if (found == pins.end()) return std::nullopt;
  return found->second;
}

std::optional<std::vector<records::SocketAddress>> resolve_endpoint_from_pins(std::string_view endpoint,
                                                                              const ServerPins& pins) {
  endpoint = encoding::trim_white_space(endpoint);
  // The last colon separates the port. " WG.example.:51820 " is trimmed, splits into "WG.example."
  // and 51820, and finds the pin under wg.example.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The limit of 65535 is what lets the cast to 16 bits below keep the value; 65536 is refused
  // here, not wrapped to 0.
  const auto port = config::parse_decimal(endpoint.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  auto addresses = pinned_addresses(pins, endpoint.substr(0, colon));
  if (!addresses) return std::nullopt;
  std::vector<records::SocketAddress> out;
  for (const std::string& text : *addresses) {
    if (auto ip = records::parse_ip_address(text)) out.push_back({*ip, static_cast<std::uint16_t>(*port)});
  }
  // Texts that are no IP address were skipped above, so a returned list is never empty.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> host_of_endpoint(std::string_view endpoint) {
  endpoint = encoding::trim_white_space(endpoint);
  const auto colon = endpoint.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(endpoint.substr(0, colon));
}

std::optional<std::string> first_server_of_config(std::string_view yaml) {
  auto doc = schema::parse_yaml(yaml);
  // A text that does not parse and one whose root is no mapping both end as a null pointer, so the
  // next line handles them together with a missing key. Its check for an empty list must stay
  // ahead of front().
  const YamlValue* proxies = doc && doc->is_mapping() ? doc->find("proxies") : nullptr;
  if (proxies == nullptr || !proxies->is_sequence() || proxies->items().empty()) return std::nullopt;
  // The string belongs to the local document, so a copy is returned.
  if (const std::string* server = records::member_server_name(proxies->items().front())) return *server;
  return std::nullopt;
}

}  // namespace vexo::core::server_pins
