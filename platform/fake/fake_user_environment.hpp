#pragma once
// Test double: the variables, account home folder and user id it was given.

#include <map>
#include <mutex>

#include "platform/user_folders.hpp"

namespace vexo::platform {

class FakeUserEnvironment final : public UserEnvironment {
 public:
  std::optional<std::string> variable(const std::string& name) const override;
  std::optional<std::string> account_home() const override;
  std::uint32_t user_id() const override;

  // Sets the variable, or unsets it for nullopt.
  void set_variable(const std::string& name, std::optional<std::string> value);
  void set_account_home(std::optional<std::string> home);
  void set_user_id(std::uint32_t id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> variables_;
  std::optional<std::string> account_home_;
  std::uint32_t user_id_ = 1000;
};

}  // namespace vexo::platform
