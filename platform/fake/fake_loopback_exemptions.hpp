#pragma once
// Test double of the loopback-exemption list: the in-process stand-in's
// list, with refusals on demand and a count of the calls.

#include <cstddef>
#include <optional>

#include "platform/linux/loopback_exemptions_linux.hpp"

namespace vexo::platform {

class FakeLoopbackExemptions final : public LoopbackExemptions {
 public:
  std::expected<std::vector<OwnedSid>, std::uint32_t> read() override;
  std::expected<void, std::uint32_t> replace(std::span<const SidHandle> sids) override;

  std::vector<std::string> texts() const { return list_.texts(); }
  void set_texts(std::vector<std::string> texts) { list_.set_texts(std::move(texts)); }
  // While set, every read (or replace) fails with the code.
  void fail_reads_with(std::optional<std::uint32_t> code);
  void fail_replaces_with(std::optional<std::uint32_t> code);

  std::size_t reads() const;
  std::size_t replaces() const;

 private:
  InProcessLoopbackExemptions list_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> read_failure_;
  std::optional<std::uint32_t> replace_failure_;
  std::size_t reads_ = 0;
  std::size_t replaces_ = 0;
};

}  // namespace vexo::platform
