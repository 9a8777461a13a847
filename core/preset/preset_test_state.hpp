#pragma once
// Test support for the preset store's tests: a fresh state folder per test
// (through XDG_STATE_HOME, which the state folder reads on every call), a
// minimal preset, raw files in the presets folder and the fields of
// captured log events. Header-only: only test executables include it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"
#include "core/preset/preset_record.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::core::preset::testing {

namespace fs = std::filesystem;

inline PresetRecord minimal_preset(std::string name) {
  PresetRecord record;
  record.name = std::move(name);
  record.geoip_url = "https://example.org/geoip.mmdb";
  record.geosite_url = "https://example.org/geosite.dat";
  return record;
}

// The value of a field of the first event with this message.
inline std::optional<std::string> event_field(const log::CaptureSink& sink, std::string_view message,
                                              std::string_view key) {
  for (const log::Event& event : sink.events()) {
    if (event.message != message) continue;
    for (const log::Field& field : event.fields) {
      if (field.key == key) return field.value;
    }
  }
  return std::nullopt;
}

inline std::size_t event_count(const log::CaptureSink& sink, std::string_view message) {
  auto events = sink.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const log::Event& e) { return e.message == message; }));
}

class ScratchStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = platform::testing::fresh_test_dir(std::string("preset_") + info->test_suite_name(), info->name());
    if (const char* old = std::getenv("XDG_STATE_HOME")) old_xdg_ = old;
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    state_ = dir_ / "vexo-wg-client";
    presets_ = state_ / "presets";
    log::set_max_level(log::Level::Debug);
  }
  void TearDown() override {
    if (old_xdg_) {
      ::setenv("XDG_STATE_HOME", old_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    log::set_max_level(log::Level::Info);
  }

  // A file of the presets folder with exactly this content.
  fs::path put(const std::string& file, std::string_view text) {
    fs::create_directories(presets_);
    const fs::path path = presets_ / file;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string read(const std::string& file) const { return platform::testing::read_test_file(presets_ / file); }

  // The names in the presets folder, sorted.
  std::vector<std::string> folder() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(presets_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  fs::path state_;
  fs::path presets_;
  std::optional<std::string> old_xdg_;
};

}  // namespace vexo::core::preset::testing
