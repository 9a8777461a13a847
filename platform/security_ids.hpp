#pragma once
// The Windows security identifiers (SIDs) behind the AppContainer loopback
// exemptions: a SID from its text form and back, the SID of an AppContainer
// from its name, and the release of the SIDs the system allocated.
//
// Linux has no SIDs: the platform's own service is an in-process stand-in
// (platform/linux/security_ids_linux.hpp) that keeps every SID it handed out
// and answers as Windows would. Tests use FakeSecurityIds to make the system
// refuse.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vexo::platform {

// How the system allocated a SID, which fixes how it is released:
// ConvertStringSidToSidW's with LocalFree, those of
// DeriveAppContainerSidFromAppContainerName with FreeSid.
enum class SidOrigin : std::uint8_t { FromText, AppContainer };

// A SID the system allocated (a PSID on Windows). A plain value: whoever got
// it releases it once, through the service that made it (OwnedSid does).
struct SidHandle {
  void* pointer = nullptr;
  SidOrigin origin = SidOrigin::FromText;
  bool operator==(const SidHandle&) const = default;
};

// The Windows codes these services report.
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidSid = 1337;
inline constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057u);

class SecurityIds {
 public:
  virtual ~SecurityIds() = default;
  // ConvertStringSidToSidW on the UTF-16 form of `text`; a failure is the
  // system's last error code.
  virtual std::expected<SidHandle, std::uint32_t> sid_from_text(std::string_view text) = 0;
  // DeriveAppContainerSidFromAppContainerName; a failure is its result code
  // (an HRESULT, negative).
  virtual std::expected<SidHandle, std::int32_t> app_container_sid(std::string_view name) = 0;
  // ConvertSidToStringSidW, with the system's buffer already released; a
  // failure is the system's last error code.
  virtual std::expected<std::string, std::uint32_t> sid_text(SidHandle sid) = 0;
  // LocalFree or FreeSid, as the SID's origin asks.
  virtual void release(SidHandle sid) = 0;
};

// One SID, released through the service that made it when it is dropped.
class OwnedSid {
 public:
  OwnedSid() = default;
  OwnedSid(std::shared_ptr<SecurityIds> service, SidHandle handle);
  OwnedSid(OwnedSid&& other) noexcept;
  OwnedSid& operator=(OwnedSid&& other) noexcept;
  OwnedSid(const OwnedSid&) = delete;
  OwnedSid& operator=(const OwnedSid&) = delete;
  ~OwnedSid();

  SidHandle handle() const { return handle_; }
  explicit operator bool() const { return service_ != nullptr; }
  // Releases the SID now (nothing when empty).
  void reset();

 private:
  std::shared_ptr<SecurityIds> service_;
  SidHandle handle_;
};

// The process's service: the platform's own unless a test replaced it.
std::shared_ptr<SecurityIds> security_ids();
// Replaces the service (tests); nullptr restores the platform's own.
void set_security_ids(std::shared_ptr<SecurityIds> service);
std::shared_ptr<SecurityIds> make_platform_security_ids();

}  // namespace vexo::platform
