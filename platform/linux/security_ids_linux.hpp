#pragma once
// The in-process stand-in for the Windows SID functions: SIDs are records
// this service allocates and keeps until they are released, so that callers
// get exactly the answers Windows gives them and tests can see that every
// SID was released, and released the right way.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "platform/security_ids.hpp"

namespace vexo::platform {

class InProcessSecurityIds final : public SecurityIds {
 public:
  // Takes "S-1-<authority>(-<sub-authority>){0,15}" with the authority in
  // decimal (below 2^48) or as "0x" and at most 12 hexadecimal digits and
  // each sub-authority a decimal below 2^32; any other text gives
  // kErrorInvalidSid. SDDL abbreviations ("BA", "WD") are not known here.
  std::expected<SidHandle, std::uint32_t> sid_from_text(std::string_view text) override;
  // S-1-15-2 followed by seven sub-authorities taken from the SHA-256 of the
  // lower-cased name in UTF-16LE, the same for the same name whatever its
  // case. An empty name or one that is not UTF-8 gives kEInvalidArg.
  std::expected<SidHandle, std::int32_t> app_container_sid(std::string_view name) override;
  // The SID's text as ConvertSidToStringSidW writes it (authority in decimal
  // below 2^32, else "0x" and twelve upper-case hexadecimal digits); a SID
  // this service does not hold gives kErrorInvalidSid.
  std::expected<std::string, std::uint32_t> sid_text(SidHandle sid) override;
  // A SID this service does not hold, or released with the other function
  // than the one its origin asks, counts as a bad release and is otherwise
  // ignored (Windows would corrupt its heap).
  void release(SidHandle sid) override;

  // SIDs handed out and not yet released.
  std::size_t outstanding() const;
  // Every SID handed out so far.
  std::size_t made() const;
  std::size_t bad_releases() const;

 private:
  struct Sid {
    std::string text;
    SidOrigin origin;
  };
  SidHandle keep(std::string text, SidOrigin origin);

  mutable std::mutex mutex_;
  std::map<void*, std::unique_ptr<Sid>> live_;
  std::size_t made_ = 0;
  std::size_t bad_releases_ = 0;
};

}  // namespace vexo::platform
