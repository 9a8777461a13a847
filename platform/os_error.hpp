#pragma once
// A failed system call of the file, process and user services: what was
// being done (with the path it concerned) and the system's error number.

#include <string>

namespace vexo::platform {

struct OsError {
  std::string what;  // e.g. "create /home/u/.config/x.tmp"
  int code = 0;      // errno on Linux
  // "<what>: <the system's text for code>".
  std::string message() const;
  bool operator==(const OsError&) const = default;
};

// The system's text for an error number.
std::string os_error_text(int code);

}  // namespace vexo::platform
