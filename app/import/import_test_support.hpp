#pragma once
// What the import tests share: a temporary folder, file reads and writes,
// waits on the Qt loop and a secure store whose operations fail or count on
// demand.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "app/bridge/future.hpp"
#include "app/shell/model_support.hpp"
#include "app/testing/qt_test_app.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace vexo::app::imports::import_testing {

inline void ensureApp() { testing::ensureQtApp(); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexo-import-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline void writeFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class T>
void settle(const bridge::Future<T>& f) {
  ASSERT_TRUE(testing::runUntil([&] { return f.ready(); }));
}

// The value of a future that must succeed.
template <class T>
T settled(const bridge::Future<T>& f) {
  EXPECT_TRUE(testing::runUntil([&] { return f.ready(); }));
  if (f.failed()) {
    ADD_FAILURE() << "failed: " << shell::errorText(f.error());
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return T{};
    }
  }
  if constexpr (!std::is_void_v<T>) return f.get();
}

template <class T>
std::string errorOf(const bridge::Future<T>& f) {
  if (!f.failed()) return {};
  try {
    std::rethrow_exception(f.error());
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A secure store in memory. `failReads`/`failWrites` make the next
// operations of that kind fail with the text (as the platform store's
// time-out does); `onRead` runs inside each read, as other work of the
// event loop runs while the real store waits for its answer.
class ScriptedSecureStorage final : public uikit::SecureStorage {
 public:
  std::expected<std::optional<std::string>, std::string> read(const std::string& key) override {
    ++reads;
    if (onRead) {
      auto step = std::move(onRead);
      onRead = nullptr;
      step();
    }
    if (failReads) return std::unexpected(*failReads);
    const auto it = entries.find(key);
    if (it == entries.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  std::expected<void, std::string> write(const std::string& key, const std::string& value) override {
    ++writes;
    if (failWrites) return std::unexpected(*failWrites);
    entries[key] = value;
    return {};
  }
  std::expected<void, std::string> remove(const std::string& key) override {
    if (failWrites) return std::unexpected(*failWrites);
    entries.erase(key);
    return {};
  }

  std::map<std::string, std::string> entries;
  std::optional<std::string> failReads;
  std::optional<std::string> failWrites;
  std::function<void()> onRead;
  int reads = 0;
  int writes = 0;
};

}  // namespace vexo::app::imports::import_testing
