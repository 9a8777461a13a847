/*
 * Puts call counts and optional failure codes in front of an in-process list, which does the
 * actual reading and replacing. The mutex guards only the counts and codes and is released before
 * the list is called.
 */
#include "platform/fake/fake_loopback_exemptions.hpp"

namespace vexo::platform {

std::expected<std::vector<OwnedSid>, std::uint32_t> FakeLoopbackExemptions::read() {
  {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so refused reads count as well.
    ++reads_;
    if (read_failure_) return std::unexpected(*read_failure_);
  }
  return list_.read();
}

std::expected<void, std::uint32_t> FakeLoopbackExemptions::replace(std::span<const SidHandle> sids) {
  {
    std::lock_guard lock(mutex_);
    ++replaces_;
    // Returns before the list is reached, so a refused replace leaves its content as it was.
    if (replace_failure_) return std::unexpected(*replace_failure_);
  }
  return list_.replace(sids);
}

void FakeLoopbackExemptions::fail_reads_with(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mutex_);
  read_failure_ = code;
}

void FakeLoopbackExemptions::fail_replaces_with(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mutex_);
  replace_failure_ = code;
}

std::size_t FakeLoopbackExemptions::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::size_t FakeLoopbackExemptions::replaces() const {
  std::lock_guard lock(mutex_);
  return replaces_;
}

}  // namespace vexo::platform
