#pragma once
// Test double: the Internet settings in memory, with a switch that makes
// the next writes fail.

#include <mutex>

#include "platform/internet_settings.hpp"

namespace vexo::platform {

class FakeInternetSettings final : public InternetSettings {
 public:
  std::expected<InternetSettingsValues, OsError> read() override;
  std::expected<void, OsError> write(const InternetSettingsValues& values) override;

  InternetSettingsValues values() const;
  void set_values(InternetSettingsValues values);
  void fail_writes(bool fail);

 private:
  mutable std::mutex mutex_;
  InternetSettingsValues values_;
  bool fail_writes_ = false;
};

}  // namespace vexo::platform
