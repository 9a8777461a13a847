#include "platform/linux/loopback_exemptions_linux.hpp"

namespace vexo::platform {

std::expected<std::vector<OwnedSid>, std::uint32_t> InProcessLoopbackExemptions::read() {
  const auto ids = security_ids();
  std::lock_guard lock(mutex_);
  std::vector<OwnedSid> out;
  out.reserve(texts_.size());
  for (const auto& text : texts_) {
    auto sid = ids->sid_from_text(text);
    // Dropping `out` releases the SIDs made so far.
    if (!sid) return std::unexpected(sid.error());
    out.emplace_back(ids, *sid);
  }
  return out;
}

std::expected<void, std::uint32_t> InProcessLoopbackExemptions::replace(std::span<const SidHandle> sids) {
  const auto ids = security_ids();
  std::vector<std::string> next;
  next.reserve(sids.size());
  for (const auto& sid : sids) {
    auto text = ids->sid_text(sid);
    if (!text) return std::unexpected(kErrorInvalidParameter);
    next.push_back(*std::move(text));
  }
  std::lock_guard lock(mutex_);
  texts_ = std::move(next);
  return {};
}

std::vector<std::string> InProcessLoopbackExemptions::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

void InProcessLoopbackExemptions::set_texts(std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  texts_ = std::move(texts);
}

std::shared_ptr<LoopbackExemptions> make_platform_loopback_exemptions() {
  return std::make_shared<InProcessLoopbackExemptions>();
}

}  // namespace vexo::platform
