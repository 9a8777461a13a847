#pragma once
// Test support: a fresh folder per test under $VEXO_TEST_TMP (else /tmp)
// and whole-file reads. Header-only: only test executables include it.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace vexo::platform::testing {

// <base>/<area>/<name>, emptied and created.
inline std::filesystem::path fresh_test_dir(const std::string& area, const std::string& name) {
  const char* base = std::getenv("VEXO_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp") / area / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole file; empty when it cannot be read.
inline std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes `bytes` the whole content of `path`.
inline void write_test_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permission bits of `path` itself (a link is not followed); ~0u when
// it cannot be inspected.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 0777;
}

}  // namespace vexo::platform::testing
