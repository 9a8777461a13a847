#pragma once
// The desktop program's command line: options, the start-up deep link, and
// the arguments handed to the UI module unchanged.

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::runner::logic {

struct StartOptions {
  // Every argument after the program name, in order; an argument that is not
  // valid UTF-8 is kept as an empty string. Handed to the UI module as is.
  std::vector<std::string> arguments;
  bool autostart = false;
  bool relaunch = false;
  bool afterUpdate = false;
  bool waitForPrevious = false;
  std::int32_t gpuRelaunchCount = 0;
  bool hidden = false;
  // The first argument that is a deep link, as UTF-8; empty when none, and
  // empty when that argument is not valid UTF-8.
  std::string deepLink;
};

// `args` are the process arguments after the program name, as raw bytes.
StartOptions ParseStartOptions(const std::vector<std::string>& args);

// The number after "--gpu-relaunch=" as the C library's atoi reads it
// (leading blanks, optional sign, digits up to the first non-digit, 0 when
// there are none), saturated to the 32-bit range instead of overflowing.
std::int32_t ParseAtoi(std::string_view text);

}  // namespace vexo::runner::logic
