#pragma once
// The AppContainer network-isolation configuration: the list of
// AppContainers exempt from the loopback restriction
// (NetworkIsolationGetAppContainerConfig / NetworkIsolationSetAppContainerConfig).
//
// The SIDs cross this interface as system SIDs of the security_ids()
// service, so the text conversions and their errors stay the caller's.
// Linux has no AppContainers: the platform's own service is an in-process
// list of SID texts that answers as Windows would. Tests use
// FakeLoopbackExemptions to make the system refuse.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "platform/security_ids.hpp"

namespace vexo::platform {

class LoopbackExemptions {
 public:
  virtual ~LoopbackExemptions() = default;
  // The exempt AppContainers' SIDs, in the system's order; each is the
  // caller's and released when dropped (on Windows a copy of the system's
  // array, which is freed with HeapFree before this returns). A failure is
  // the system's result code (5: access denied).
  virtual std::expected<std::vector<OwnedSid>, std::uint32_t> read() = 0;
  // Replaces the whole list by these SIDs; a failure is the system's result
  // code and leaves the list unchanged.
  virtual std::expected<void, std::uint32_t> replace(std::span<const SidHandle> sids) = 0;
};

std::shared_ptr<LoopbackExemptions> loopback_exemptions();
// Replaces the service (tests); nullptr restores the platform's own.
void set_loopback_exemptions(std::shared_ptr<LoopbackExemptions> service);
std::shared_ptr<LoopbackExemptions> make_platform_loopback_exemptions();

}  // namespace vexo::platform
