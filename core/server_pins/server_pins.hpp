#pragma once
// Server address pins: before the engine starts (and captures the
// computer's DNS), every host name among the configuration's servers is
// resolved once with the secure lookup and its addresses are pinned into
// the engine configuration under "dns"."proxy-server-pins". A name the
// lookup cannot answer now takes the addresses the resolved-hosts store
// kept from an earlier DNS-over-HTTPS answer; fresh DNS-over-HTTPS answers
// are written to the store.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/doh/doh_resolver.hpp"
#include "core/records/ip_addresses.hpp"
#include "core/secure_lookup/lookup_one_name.hpp"

namespace vexo::core::server_pins {

// Host-name key (records::pin_host_name) to its address texts, in the
// order they were answered; written in ascending key order.
using ServerPins = std::map<std::string, std::vector<std::string>>;

// The time a connect gives the lookups of its server names.
inline constexpr std::chrono::seconds kPinBudget{3};

// The lookup of one host-name key, as pin_server_addresses asks it.
using LookupOne = std::function<boost::asio::awaitable<std::optional<secure_lookup::SecureAnswer>>(
    std::string key, bool want_v6)>;

struct PinOptions {
  std::chrono::nanoseconds budget = kPinBudget;
  // The resolved-hosts store's folder; none: the state folder.
  std::optional<std::filesystem::path> state_dir;
  // Where the store is read and written; none: on the calling executor.
  boost::asio::any_io_executor blocking;
  // None: secure_lookup over `doh` (a default resolver when that is none)
  // with the plain servers of the direct list as the fallback.
  LookupOne lookup;
  std::shared_ptr<doh::DohResolver> doh;
  // Whole seconds since 1970, the time stored answers carry.
  std::function<std::uint64_t()> now;
};

// The pins of the configuration's server names: their keys looked up all
// at once within the budget; an unanswered key takes its stored answer
// (IPv4, or IPv6 only when wanted); DNS-over-HTTPS answers go to the store.
// Never fails: a name without an answer is not pinned.
boost::asio::awaitable<ServerPins> pin_server_addresses(std::vector<std::string> names, bool want_v6,
                                                         std::vector<std::string> direct_servers,
                                                         PinOptions options = {});

// The host-name keys of the server texts, ascending and without repeats;
// IP addresses and texts that are no host name give none.
std::vector<std::string> server_host_keys(std::span<const std::string> servers);

// "dns"."proxy-server-pins" set to the pins; the text unchanged for empty
// pins, a text that is no mapping, or one without a "dns" mapping.
std::string write_server_pins(std::string_view text, const ServerPins& pins);

// The pinned addresses of the host's key; none without a pin.
std::optional<std::vector<std::string>> pinned_addresses(const ServerPins& pins, std::string_view host);

// Each pinned address of the endpoint's host with its port; none when the
// text has no port, the port is not a number up to 65535, or the host has
// no usable pin.
std::optional<std::vector<records::SocketAddress>> resolve_endpoint_from_pins(std::string_view endpoint,
                                                                              const ServerPins& pins);

// The text before the colon of "host:port", trimmed; none without a colon.
std::optional<std::string> host_of_endpoint(std::string_view endpoint);

// The "server" text of the first entry of the root "proxies"; none when the
// text is no mapping or that entry has no text "server".
std::optional<std::string> first_server_of_config(std::string_view yaml);

}  // namespace vexo::core::server_pins
