#pragma once
// Secure lookups: names resolved by the core itself, outside the engine,
// trusting DNS over HTTPS first and the network's plain DNS servers only
// as a fallback (lookup_one_name), with the resolved-hosts store as the
// last resort for a name nothing answered in time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/doh/doh_resolver.hpp"
#include "core/secure_lookup/lookup_one_name.hpp"
#include "core/secure_lookup/prober.hpp"

namespace vexo::core::secure_lookup {

// The budget of the server names of a connect, and of the stub check.
inline constexpr std::chrono::seconds kServerLookupBudget{3};
inline constexpr std::chrono::seconds kStubCheckBudget{2};

// The plain UDP servers among DNS entry texts: each trimmed and without a
// leading "udp://", an address with a port or an address alone (port 53);
// entries holding "://" or "#", and duplicates, are skipped.
std::vector<boost::asio::ip::udp::endpoint> plain_servers_of(std::span<const std::string> entries);

// What a lookup of many names found: the addresses of each name (by its
// host-name key) that got an answer, and where the answers came from.
struct SecureLookupResult {
  std::map<std::string, std::vector<Address>> addresses;
  std::size_t asked = 0;  // distinct host-name keys looked up
  std::size_t doh = 0;
  std::size_t udp = 0;
  std::size_t store = 0;
  std::size_t none = 0;
  bool operator==(const SecureLookupResult&) const = default;
};

// What a secure lookup runs on; every member has a working default.
struct SecureLookupSeams {
  // None: doh_lookup and plain_dns_lookup, both bounded by the budget.
  std::shared_ptr<Prober> prober;
  // Where the resolved-hosts store is read and written. None: the client
  // state folder; a folder that cannot be worked out means no store.
  std::function<std::optional<std::filesystem::path>()> state_dir;
  // Runs the store's reads and writes. None: the caller's executor.
  std::optional<boost::asio::any_io_executor> blocking;
  // Waits for the budget and for the UDP fallback delay. None: a steady
  // timer.
  Sleep sleep;
  // The time the fresh answers are stored with, in whole Unix seconds.
  // None: the system clock.
  std::function<std::uint64_t()> now_seconds;
};

// Looks up every name at once: names are turned into host-name keys (IP
// literals and texts that are no host name are dropped, and so are later
// duplicates of a key), each key runs lookup_one_name with the plain
// servers of `servers`, and results are taken until all are done or
// `budget` has passed. A name still running at the end uses its partial
// IPv6 answer when it has one. Unresolved names are asked of the store;
// answers over DNS over HTTPS (partial ones included) are written to it
// last. Never fails; store problems only lose the store.
boost::asio::awaitable<SecureLookupResult> secure_lookup(std::vector<std::string> names, bool want_v6,
                                                         std::vector<std::string> servers,
                                                         std::chrono::nanoseconds budget, SecureLookupSeams seams = {});

}  // namespace vexo::core::secure_lookup
