/*
 * Answers questions about the current process's user: environment variables, the home folder
 * recorded in the account database, and the user number.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace {

class LinuxUserEnvironment final : public UserEnvironment {
 public:
  std::optional<std::string> variable(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::optional<std::string> account_home() const override {
    // sysconf may give -1 for "no fixed limit"; the buffer then starts at 16384 bytes.
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
      int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
      // ERANGE means the entry did not fit. The buffer doubles up to 1 MiB, which from 16384 takes
      // six rounds; ERANGE at that size ends in nullopt.
      if (rc == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      // A user without an account entry shows as rc 0 with a null result.
      if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
      return std::string(found->pw_dir);
    }
  }

  std::uint32_t user_id() const override { return ::getuid(); }
};

}  // namespace

std::shared_ptr<UserEnvironment> make_platform_user_environment() { return std::make_shared<LinuxUserEnvironment>(); }

}  // namespace vexo::platform
