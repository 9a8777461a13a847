#include "platform/linux/privileges_linux.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/privileges.hpp"
#include "platform/process.hpp"

namespace vexo::platform {
namespace {

// A fixed path, never a PATH lookup: what runs with root rights must not
// depend on the environment.
constexpr const char* kPkexec = "/usr/bin/pkexec";

// The shell's success results are above 32.
constexpr int kStarted = 42;

int shell_code_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return 2;
    case EACCES:
    case EPERM:
      return 5;
    case ENOMEM:
      return 8;
    default:
      return 0;
  }
}

class LinuxPrivileges final : public Privileges {
 public:
  explicit LinuxPrivileges(std::filesystem::path helper) : helper_(std::move(helper)) {}

  bool is_administrator() override { return ::geteuid() == 0; }

  int start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    if (program.empty() || !program.is_absolute()) return 2;
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program.string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto started = start_detached_process(helper_, args);
    return started ? kStarted : shell_code_of(started.error().code);
  }

  // The shell's numbers mean nothing here: say what pkexec's start told.
  std::string start_failure_text(int result) override {
    const std::string helper = "pkexec (" + helper_.string() + ")";
    std::error_code ec;
    if (!std::filesystem::exists(helper_, ec))
      return "the elevation helper " + helper +
             " is not installed; install polkit's pkexec to restart as administrator";
    switch (result) {
      case 2:
        return "the program to restart was not found by its full path";
      case 5:
        return "the elevation helper " + helper + " may not be run: permission denied";
      case 8:
        return "the elevation helper " + helper + " could not be started: out of memory";
      default:
        return "the elevation helper " + helper + " could not be started";
    }
  }

 private:
  std::filesystem::path helper_;
};

}  // namespace

std::shared_ptr<Privileges> make_linux_privileges(std::filesystem::path helper) {
  return std::make_shared<LinuxPrivileges>(std::move(helper));
}

std::shared_ptr<Privileges> make_platform_privileges() { return make_linux_privileges(kPkexec); }

}  // namespace vexo::platform
