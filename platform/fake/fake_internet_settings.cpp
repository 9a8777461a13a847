#include "platform/fake/fake_internet_settings.hpp"

#include <cerrno>

namespace vexo::platform {

std::expected<InternetSettingsValues, OsError> FakeInternetSettings::read() {
  std::lock_guard lock(mutex_);
  return values_;
}

std::expected<void, OsError> FakeInternetSettings::write(const InternetSettingsValues& values) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return std::unexpected(OsError{"write internet settings", EIO});
  values_ = values;
  return {};
}

InternetSettingsValues FakeInternetSettings::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void FakeInternetSettings::set_values(InternetSettingsValues values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

void FakeInternetSettings::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

}  // namespace vexo::platform
