#pragma once
// Test support for the geo cache's tests: a fresh state folder per test
// (through XDG_STATE_HOME) and the count of captured log events of one
// message. Header-only: only test executables include it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::geo_cache::testing {

// A fresh folder for the running test under `area`, made the state base.
inline std::filesystem::path fresh_state_base(const std::string& area) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto dir = platform::testing::fresh_test_dir(area, info->name());
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  return dir;
}

inline std::size_t logged(const log::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.message == message;
  return n;
}

}  // namespace vexo::core::geo_cache::testing
