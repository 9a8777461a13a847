#pragma once
// Test support: the state folder of the API tests. It is set once per
// process, so every test of the binary that stores something shares this
// one; each empties it first. Header-only: only the test binary includes it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/records/state_dir.hpp"

namespace vexo::core::api::testing {

// The emptied base, or none when another base was set in this process.
inline std::optional<std::filesystem::path> fresh_api_state_base() {
  const char* tmp = std::getenv("VEXO_TEST_TMP");
  static const std::filesystem::path base =
      std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().string()) /
      ("api_table_state." + std::to_string(::getpid()));
  records::set_state_base(base);
  if (records::state_base_dir() != base) return std::nullopt;
  std::filesystem::remove_all(base);
  return base;
}

}  // namespace vexo::core::api::testing
