#pragma once
// Stand-in for a run that must not elevate anything for real (the updater's
// end-to-end test): each elevated start appends one JSON line
// {"program": ..., "arguments": [...]} to a file and answers that the start
// went ahead.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/privileges.hpp"

namespace vexo::platform {

class RecordingPrivileges final : public Privileges {
 public:
  explicit RecordingPrivileges(std::filesystem::path record) : record_(std::move(record)) {}

  bool is_administrator() override { return false; }
  // 42 once the line is written; 0 when the record cannot be written.
  int start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override;

 private:
  std::mutex mutex_;
  std::filesystem::path record_;
};

}  // namespace vexo::platform
