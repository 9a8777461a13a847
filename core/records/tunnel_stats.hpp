#pragma once
// A tunnel run's state and traffic as the engine adapter reports them and
// the bridge passes them to the user interface: one record each for both.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexo::core::records {

enum class ZaviraState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };

// One live connection of the engine.
struct ConnectionInfo {
  std::string id;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
  std::optional<std::string> host;
  std::optional<std::uint32_t> destination_port;
  std::optional<std::string> start;
  bool operator==(const ConnectionInfo&) const = default;
};

struct ConnectionsSnapshot {
  std::uint64_t counter = 0;  // the frame's "memory"
  std::vector<ConnectionInfo> connections;
  bool operator==(const ConnectionsSnapshot&) const = default;
};

struct ZaviraStats {
  std::uint64_t rx_bytes = 0;                     // the frame's "downloadTotal"
  std::uint64_t tx_bytes = 0;                     // the frame's "uploadTotal"
  std::optional<std::uint64_t> last_active_secs;  // since the first traffic
  std::optional<ConnectionsSnapshot> connections;
  bool operator==(const ZaviraStats&) const = default;
};

}  // namespace vexo::core::records
