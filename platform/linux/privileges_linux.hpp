#pragma once
// The Linux rights service with the elevation helper at a path of the
// caller's choosing (tests name a missing or unusable one); the platform's
// own uses /usr/bin/pkexec.

#include <filesystem>
#include <memory>

#include "platform/privileges.hpp"

namespace vexo::platform {

std::shared_ptr<Privileges> make_linux_privileges(std::filesystem::path helper);

}  // namespace vexo::platform
