#pragma once
// Test support for the Core API tests: the state folder. The development
// base can be set once per process, so every test of the binary that stores
// something shares one base folder and empties it first. Header-only; only
// test executables include it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/records/app_state.hpp"
#include "core/records/state_dir.hpp"

namespace vexo::core::api::testing {

// The process's test state base, emptied; the core's files lie in its
// "vexo-wg-client" folder. The first call sets it as the development base.
inline std::filesystem::path fresh_api_state_base() {
  const char* tmp = std::getenv("VEXO_TEST_TMP");
  static const std::filesystem::path base = std::filesystem::path(
                                                tmp ? tmp : std::filesystem::temp_directory_path().string()) /
                                            ("api_state." + std::to_string(::getpid()));
  records::set_state_base(base);
  std::filesystem::remove_all(base);
  return base;
}

// base / "vexo-wg-client" / "app_state.json".
inline std::filesystem::path api_app_state_file(const std::filesystem::path& base) {
  return records::join_app_state_file(base);
}

}  // namespace vexo::core::api::testing
