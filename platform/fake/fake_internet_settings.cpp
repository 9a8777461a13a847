/*
 * Keeps one set of values that read and write share with the test's own accessors, and a log of
 * the options sent. Writes and single options can be made to fail independently, and one mutex
 * guards it all.
 */
#include "platform/fake/fake_internet_settings.hpp"

#include <cerrno>

namespace vexo::platform {

std::expected<InternetSettingsValues, OsError> FakeInternetSettings::read() {
  std::lock_guard lock(mutex_);
  return values_;
}

std::expected<void, OsError> FakeInternetSettings::write(const InternetSettingsValues& values) {
  std::lock_guard lock(mutex_);
  // Returns before the assignment, so a failed write leaves the earlier values in place.
  if (fail_writes_) return std::unexpected(OsError{"write internet settings", EIO});
  values_ = values;
  return {};
}

std::expected<void, OsError> FakeInternetSettings::set_option(std::uint32_t option) {
  std::lock_guard lock(mutex_);
  options_.push_back(option);
  auto failure = option_failures_.find(option);
  if (failure != option_failures_.end()) return std::unexpected(OsError{"InternetSetOptionW", failure->second});
  return {};
}

std::vector<std::uint32_t> FakeInternetSettings::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

void FakeInternetSettings::fail_option(std::uint32_t option, int code) {
  std::lock_guard lock(mutex_);
  // Zero has to erase the entry: set_option takes any entry it finds as a failure, whatever code
  // it holds.
  if (code == 0) {
    option_failures_.erase(option);
  } else {
    option_failures_[option] = code;
  }
}

InternetSettingsValues FakeInternetSettings::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void FakeInternetSettings::set_values(InternetSettingsValues values) {
  std::lock_guard lock(mutex_);
  // Does not look at the write switch, so a test can change the values even while writes fail.
  values_ = std::move(values);
}

void FakeInternetSettings::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}

}  // namespace vexo::platform
