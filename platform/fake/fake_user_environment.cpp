/*
 * Answers user lookups from values that a test sets beforehand; setters and getters take the same
 * mutex, and the getters return copies, so a later set does not change an answer already given.
 */
#include "platform/fake/fake_user_environment.hpp"

namespace vexo::platform {

std::optional<std::string> FakeUserEnvironment::variable(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeUserEnvironment::account_home() const {
  std::lock_guard lock(mutex_);
  return account_home_;
}

std::uint32_t FakeUserEnvironment::user_id() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

void FakeUserEnvironment::set_variable(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  // An empty string is still a value: the variable then exists, whereas nullopt makes variable()
  // answer nullopt.
  if (value) {
    variables_[name] = std::move(*value);
  } else {
    variables_.erase(name);
  }
}

void FakeUserEnvironment::set_account_home(std::optional<std::string> home) {
  std::lock_guard lock(mutex_);
  account_home_ = std::move(home);
}

void FakeUserEnvironment::set_user_id(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  user_id_ = id;
}

}  // namespace vexo::platform
