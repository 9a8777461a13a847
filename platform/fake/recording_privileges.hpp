#pragma once
// Stand-in for a run that must not elevate anything for real (the updater's
// end-to-end test): each elevated start appends one JSON line
// {"program": ..., "arguments": [...]} to a file and answers that the start
// went ahead, or, when made refusing, that the user declined it.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/privileges.hpp"

namespace vexo::platform {

class RecordingPrivileges final : public Privileges {
 public:
  explicit RecordingPrivileges(std::filesystem::path record, bool refuse = false)
      : record_(std::move(record)), refuse_(refuse) {}

  bool is_administrator() override { return false; }
  // 42 once the line is written (5, access denied, when refusing); 0 when
  // the record cannot be written.
  int start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override;

 private:
  std::mutex mutex_;
  std::filesystem::path record_;
  bool refuse_ = false;
};

}  // namespace vexo::platform
