#pragma once
// Test support: the state folder of each test is a fresh one, through
// XDG_STATE_HOME (read on every call).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/testing/test_files.hpp"

namespace vexo::core::auto_group::testing {

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = platform::testing::fresh_test_dir("auto_group", std::string(info->test_suite_name()) + "." + info->name());
    if (const char* old = std::getenv("XDG_STATE_HOME")) old_ = old;
    ::setenv("XDG_STATE_HOME", base_.c_str(), 1);
    dir_ = base_ / "vexo-wg-client";
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_STATE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }
  std::string read(const std::string& file) const { return platform::testing::read_test_file(dir_ / file); }
  void write(const std::string& file, const std::string& text) const {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / file, std::ios::binary) << text;
  }

  std::filesystem::path base_;
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

}  // namespace vexo::core::auto_group::testing
