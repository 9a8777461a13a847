/*
 * Puts refusals in front of real_, which does the actual work. Each call checks the fake's own
 * state under the mutex, lets go of it, and forwards only if nothing refuses. A refused request
 * therefore never reaches real_ or its counts.
 */
#include "platform/fake/fake_security_ids.hpp"

namespace vexo::platform {

std::expected<SidHandle, std::uint32_t> FakeSecurityIds::sid_from_text(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    // The map's std::less<> lets a string_view be looked up without building a string; the text
    // must match exactly.
    if (auto it = refused_texts_.find(text); it != refused_texts_.end()) return std::unexpected(it->second);
  }
  return real_.sid_from_text(text);
}

std::expected<SidHandle, std::int32_t> FakeSecurityIds::app_container_sid(std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = refused_names_.find(name); it != refused_names_.end()) return std::unexpected(it->second);
  }
  return real_.app_container_sid(name);
}

std::expected<std::string, std::uint32_t> FakeSecurityIds::sid_text(SidHandle sid) {
  {
    std::lock_guard lock(mutex_);
    if (sid_text_failure_) return std::unexpected(*sid_text_failure_);
  }
  return real_.sid_text(sid);
}

void FakeSecurityIds::release(SidHandle sid) {
  {
    std::lock_guard lock(mutex_);
    // Logged before real_ judges the release, so bad ones appear too.
    releases_.push_back(sid.origin);
  }
  real_.release(sid);
}

void FakeSecurityIds::refuse_text(std::string text, std::uint32_t code) {
  std::lock_guard lock(mutex_);
  // Refusing the same text again replaces its code.
  refused_texts_[std::move(text)] = code;
}

void FakeSecurityIds::refuse_name(std::string name, std::int32_t result) {
  std::lock_guard lock(mutex_);
  refused_names_[std::move(name)] = result;
}

void FakeSecurityIds::fail_sid_text_with(std::optional<std::uint32_t> code) {
  std::lock_guard lock(mutex_);
  sid_text_failure_ = code;
}

std::vector<SidOrigin> FakeSecurityIds::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

}  // namespace vexo::platform
