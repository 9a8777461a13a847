#pragma once
// The process's rights and a start of this program with more of them.
//
// Windows: the shell's administrator test (IsUserAnAdmin) and ShellExecuteW
// with the verb "runas", which asks the user through UAC. Linux: the
// effective user id 0, and pkexec, which asks through the desktop's polkit
// agent. Tests replace the service.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexo::platform {

class Privileges {
 public:
  virtual ~Privileges() = default;
  // Whether the process runs with administrator rights.
  virtual bool is_administrator() = 0;
  // Starts `program` with `arguments` elevated, shown normally. The result
  // follows the shell's convention: above 32 when the start went ahead (the
  // elevated program then runs on its own), otherwise a code of the failure
  // (2 the program or the elevation tool was not found, 5 refused, 8 out of
  // memory, 0 anything else).
  virtual int start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) = 0;
  // Why an elevated start failed (a result of 32 or less), in this
  // platform's words: which tool refused or is missing. By default the
  // shell's own ("ShellExecuteW returned 2; UAC may have been declined").
  virtual std::string start_failure_text(int result);
};

std::shared_ptr<Privileges> privileges();
// Replaces the service (tests); nullptr restores the platform's own.
void set_privileges(std::shared_ptr<Privileges> service);
std::shared_ptr<Privileges> make_platform_privileges();

}  // namespace vexo::platform
