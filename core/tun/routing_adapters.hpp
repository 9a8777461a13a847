#pragma once
// The routing adapters an earlier run may have left: "VexoWGRouting" and
// "VexoWGRouting 1" to "VexoWGRouting 50". Closing the handles that keep
// them alive, and waiting until the system lists none.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vexo::core::tun {

// The 51 candidate names, the base first, then the numbered ones rising.
std::vector<std::string> routing_adapter_candidates();

// Opens every candidate that still exists and lets it go again, so that an
// adapter kept only by a stale handle disappears. On Linux a leftover TUN
// device of a crashed run is persistent: its persist flag is cleared, and
// closing the descriptor removes it. Never fails; logs what it did.
void destroy_routing_adapters();

// The first listed adapter with a routing-adapter alias; when the adapter
// list cannot be read, the first candidate that still resolves.
std::optional<std::string> find_listed_routing_adapter();
// The first candidate name that still resolves to an interface.
std::optional<std::string> find_resolvable_routing_alias();

// Polls every 100 ms until no routing adapter is listed, at most `budget`;
// then goes on either way (with a warning when one is still listed).
boost::asio::awaitable<void> wait_routing_adapters_gone(std::chrono::milliseconds budget);

}  // namespace vexo::core::tun
