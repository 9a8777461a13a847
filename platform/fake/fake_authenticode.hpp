#pragma once
// Test double: the system's Authenticode answer, set by the test, and the
// files it was asked about.

#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/installer_signature.hpp"

namespace vexo::platform {

class FakeAuthenticode final : public Authenticode {
 public:
  AuthenticodeSignature signature_of(const std::filesystem::path& file) override;

  void set_answer(AuthenticodeSignature answer);
  std::vector<std::filesystem::path> asked() const;

 private:
  mutable std::mutex mutex_;
  AuthenticodeSignature answer_{"NotSigned", {}};
  std::vector<std::filesystem::path> asked_;
};

}  // namespace vexo::platform
