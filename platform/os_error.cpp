/*
 * Builds error texts, so code 2 after "open x" ends in the generic category's ENOENT text.
 */
#include "platform/os_error.hpp"

#include <system_error>

namespace vexo::platform {

std::string os_error_text(int code) { return std::generic_category().message(code); }

std::string OsError::message() const { return what + ": " + os_error_text(code); }

}  // namespace vexo::platform
