#pragma once
// Test double of the SID functions: the in-process stand-in's answers, with
// refusals on demand and a log of what was released.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/security_ids_linux.hpp"

namespace vexo::platform {

class FakeSecurityIds final : public SecurityIds {
 public:
  std::expected<SidHandle, std::uint32_t> sid_from_text(std::string_view text) override;
  std::expected<SidHandle, std::int32_t> app_container_sid(std::string_view name) override;
  std::expected<std::string, std::uint32_t> sid_text(SidHandle sid) override;
  void release(SidHandle sid) override;

  // The conversion of this text fails with `code` (the last error code).
  void refuse_text(std::string text, std::uint32_t code);
  // The derivation for this name fails with `result` (an HRESULT).
  void refuse_name(std::string name, std::int32_t result);
  // While set, every sid_text fails with it.
  void fail_sid_text_with(std::optional<std::uint32_t> code);

  // SIDs handed out and not yet released; releases that named a SID not
  // held or used the wrong function.
  std::size_t outstanding() const { return real_.outstanding(); }
  std::size_t made() const { return real_.made(); }
  std::size_t bad_releases() const { return real_.bad_releases(); }
  // The origin of every release asked for, in order.
  std::vector<SidOrigin> releases() const;

 private:
  InProcessSecurityIds real_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint32_t, std::less<>> refused_texts_;
  std::map<std::string, std::int32_t, std::less<>> refused_names_;
  std::optional<std::uint32_t> sid_text_failure_;
  std::vector<SidOrigin> releases_;
};

}  // namespace vexo::platform
