#include <unistd.h>

#include <cerrno>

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
  bool is_administrator() override { return ::geteuid() == 0; }

  int start_elevated(const std::filesystem::path& program, const std::vector<std::string>& arguments) override {
    if (program.empty() || !program.is_absolute()) return 2;
    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.push_back(program.string());
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto started = start_detached_process(kPkexec, args);
    return started ? kStarted : shell_code_of(started.error().code);
  }
};

}  // namespace

std::shared_ptr<Privileges> make_platform_privileges() { return std::make_shared<LinuxPrivileges>(); }

}  // namespace vexo::platform
