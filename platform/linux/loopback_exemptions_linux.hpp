#pragma once
// The in-process stand-in for the AppContainer loopback-exemption list: SID
// texts kept for the life of the process. Read hands out SIDs made through
// security_ids() from the kept texts; replace takes the texts of the given
// SIDs through the same service, so a SID that service does not hold is
// refused as Windows refuses a bad one (87).

#include <mutex>
#include <string>
#include <vector>

#include "platform/loopback_exemptions.hpp"

namespace vexo::platform {

class InProcessLoopbackExemptions final : public LoopbackExemptions {
 public:
  std::expected<std::vector<OwnedSid>, std::uint32_t> read() override;
  std::expected<void, std::uint32_t> replace(std::span<const SidHandle> sids) override;

  // The kept texts, in order.
  std::vector<std::string> texts() const;
  // Replaces the kept texts (tests, and the fake's starting list).
  void set_texts(std::vector<std::string> texts);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace vexo::platform
