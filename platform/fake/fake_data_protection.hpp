#pragma once
// Test double: a reversible, visibly marked transformation that can be told to fail.

#include "platform/data_protection.hpp"

namespace vexo::platform {

class FakeDataProtection final : public DataProtection {
 public:
  std::expected<Bytes, std::string> protect(std::span<const std::uint8_t> plain) override;
  std::expected<Bytes, std::string> unprotect(std::span<const std::uint8_t> blob) override;

  bool fail_protect = false;
  bool fail_unprotect = false;
  int protect_calls = 0;
};

}  // namespace vexo::platform
