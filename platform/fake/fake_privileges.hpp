#pragma once
// Test double: a settable administrator answer and an elevated start that
// records what it was asked and answers a set result.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/privileges.hpp"

namespace vexo::platform {

class FakePrivileges final : public Privileges {
 public:
  struct Start {
    std::filesystem::path program;
    std::vector<std::string> arguments;
  };

  bool is_administrator() override;
  int start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override;

  void set_administrator(bool administrator);
  void set_start_result(int result);
  std::vector<Start> starts() const;

 private:
  mutable std::mutex mutex_;
  bool administrator_ = false;
  int start_result_ = 42;
  std::vector<Start> starts_;
};

}  // namespace vexo::platform
