#pragma once
// Server address pins: before the engine starts (and captures the
// computer's DNS), every host name among the configuration's servers is
// resolved once with the secure lookup and its addresses are pinned into
// the engine configuration under "dns"."proxy-server-pins". A name the
// lookup cannot answer now takes the addresses the resolved-hosts store
// kept from an earlier DNS-over-HTTPS answer; fresh DNS-over-HTTPS answers
// are written to the store.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ip_addresses.hpp"
#include "core/secure_lookup/secure_lookup.hpp"

namespace vexo::core::server_pins {

// Host-name key (records::pin_host_name) to its address texts, in the
// order they were answered; written in ascending key order.
using ServerPins = std::map<std::string, std::vector<std::string>>;

// What the secure lookup of the server names runs on (prober, store
// folder, blocking pool, clock); every member has a working default.
using PinSeams = secure_lookup::SecureLookupSeams;

// The pins of the configuration's server names: their host-name keys
// looked up at once by the secure lookup within its 3-second budget, the
// direct servers as the UDP fallback and the resolved-hosts store last.
// Never fails: a name without an answer is not pinned.
boost::asio::awaitable<ServerPins> pin_server_addresses(std::vector<std::string> names, bool want_v6,
                                                        std::vector<std::string> direct_servers, PinSeams seams = {});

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
