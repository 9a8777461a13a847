#pragma once
// Test double: the Internet settings in memory, with a switch that makes
// the next writes fail, and the options sent, with chosen ones failing.

#include <map>
#include <mutex>
#include <vector>

#include "platform/internet_settings.hpp"

namespace vexo::platform {

class FakeInternetSettings final : public InternetSettings {
 public:
  std::expected<InternetSettingsValues, OsError> read() override;
  std::expected<void, OsError> write(const InternetSettingsValues& values) override;
  std::expected<void, OsError> set_option(std::uint32_t option) override;

  InternetSettingsValues values() const;
  void set_values(InternetSettingsValues values);
  void fail_writes(bool fail);
  // Every option asked for, failed ones too, in order.
  std::vector<std::uint32_t> options() const;
  // Sending this option fails with `code` (0: it succeeds again).
  void fail_option(std::uint32_t option, int code);

 private:
  mutable std::mutex mutex_;
  InternetSettingsValues values_;
  bool fail_writes_ = false;
  std::vector<std::uint32_t> options_;
  std::map<std::uint32_t, int> option_failures_;
};

}  // namespace vexo::platform
