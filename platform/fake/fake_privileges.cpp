/*
 * Starts no program: it hands back the set answers and keeps a copy of each elevated start asked
 * for, under one mutex.
 */
#include "platform/fake/fake_privileges.hpp"

namespace vexo::platform {

bool FakePrivileges::is_administrator() {
  std::lock_guard lock(mutex_);
  return administrator_;
}

int FakePrivileges::start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  // Recorded whatever the result will be, so a start that is set to fail shows in starts() as
  // well.
  starts_.push_back({program, arguments});
  return start_result_;
}

void FakePrivileges::set_administrator(bool administrator) {
  std::lock_guard lock(mutex_);
  administrator_ = administrator;
}

void FakePrivileges::set_start_result(int result) {
  std::lock_guard lock(mutex_);
  start_result_ = result;
}

std::vector<FakePrivileges::Start> FakePrivileges::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace vexo::platform
