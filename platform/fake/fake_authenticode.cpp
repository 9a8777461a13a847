/*
 * Logs each file asked about and gives the one stored answer whatever the file is; a mutex guards
 * both, and asked() returns a copy of the log.
 */
#include "platform/fake/fake_authenticode.hpp"

namespace vexo::platform {

AuthenticodeSignature FakeAuthenticode::signature_of(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  asked_.push_back(file);
  return answer_;
}

void FakeAuthenticode::set_answer(AuthenticodeSignature answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<std::filesystem::path> FakeAuthenticode::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace vexo::platform
