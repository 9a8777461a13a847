// The platform's rights service on Linux: the administrator test is the
// effective user id, and an elevated start of a program that is not an
// absolute path is refused before pkexec runs.

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/privileges.hpp"

namespace vexo::platform {
namespace {

TEST(LinuxPrivileges, AdministratorIsEffectiveUserIdZero) {
  EXPECT_EQ(make_platform_privileges()->is_administrator(), ::geteuid() == 0);
}

TEST(LinuxPrivileges, ARelativeOrEmptyProgramIsNotFound) {
  auto privileges = make_platform_privileges();
  for (const char* program : {"", "vexo_wg_client", "bin/vexo_wg_client"}) {
    EXPECT_EQ(privileges->start_elevated(program, {"--relaunch"}), 2) << program;
  }
}

}  // namespace
}  // namespace vexo::platform
