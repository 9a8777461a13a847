#pragma once
// Test double of the TUN adapters: adapters live in memory, and each one's
// packet descriptor is one end of a non-blocking SOCK_SEQPACKET socket pair
// (one record per packet, like a TUN descriptor); the test holds the other
// end and plays the system's side. Closing the adapter closes its end, so
// the test's end then reads end-of-file.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_network_interfaces.hpp"
#include "platform/tun_device.hpp"

namespace vexo::platform {

class FakeTunDevices final : public TunDevices {
 public:
  struct OpenCall {
    TunAdapterSettings settings;
    bool create = false;
  };

  std::expected<std::unique_ptr<TunAdapter>, SocketError> open(const TunAdapterSettings& settings,
                                                               bool create) override;

  // An adapter that exists before the first open (kept across closes).
  void add_existing(std::string name, std::uint32_t index);
  // While set, open fails with it (EPERM, EACCES, ...).
  void fail_with(std::optional<SocketError> error);
  // When given, every created adapter is also added to its adapter list,
  // with the settings' addresses, so that a listing sees it.
  void list_in(std::shared_ptr<FakeNetworkInterfaces> interfaces);

  std::vector<OpenCall> calls() const;
  // The test's end of the packet pair of the last adapter opened under
  // `name`; -1 when none was. Stays open as long as this object lives.
  int peer_fd(const std::string& name) const;

 private:
  struct Known {
    std::string name;
    std::uint32_t index = 0;
    UniqueFd peer;
  };
  mutable std::mutex mutex_;
  std::vector<Known> adapters_;
  std::vector<OpenCall> calls_;
  std::optional<SocketError> failure_;
  std::shared_ptr<FakeNetworkInterfaces> interfaces_;
  std::uint32_t next_index_ = 100;
};

}  // namespace vexo::platform
