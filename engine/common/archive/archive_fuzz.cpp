// libFuzzer target: the zip and tgz extractors over arbitrary bytes, each
// into a fresh scratch folder with small limits. Besides crashes it checks
// what must hold for any archive: only folders and regular files appear,
// all inside the folder, within the entry and byte limits.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "engine/common/archive/dashboard_archive.hpp"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) std::abort();
}

const fs::path& scratch_root() {
  // Never destroyed: the exit handler still needs it.
  static const auto* path = [] {
    auto* made = new fs::path(fs::temp_directory_path() / ("archive_fuzz_" + std::to_string(::getpid())));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_root(), ec);
    });
    return made;
  }();
  return *path;
}

void check_tree(const fs::path& dest, const vexo::engine::archive::ExtractLimits& limits) {
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
  const std::string root = fs::canonical(dest).string() + "/";
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    check(fs::is_directory(status) || fs::is_regular_file(status));
    check(fs::canonical(it->path()).string().starts_with(root));
    if (fs::is_regular_file(status)) bytes += fs::file_size(it->path());
    ++entries;
  }
  check(bytes <= limits.max_bytes);
  // Folders made for a file's path are extra, but each entry adds few.
  check(entries <= limits.max_entries * 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::engine::archive;
  const std::span<const std::uint8_t> bytes(data, size);
  const ExtractLimits limits{64, 1 << 20};
  for (int kind = 0; kind < 2; ++kind) {
    const fs::path dest = scratch_root() / (kind == 0 ? "zip" : "tgz");
    std::error_code ec;
    fs::remove_all(dest, ec);
    fs::create_directories(dest);
    const auto result = kind == 0 ? extract_dashboard_zip(bytes, dest, limits)
                                  : extract_dashboard_tgz(bytes, dest, limits);
    if (result) check_tree(dest, limits);
    fs::remove_all(dest, ec);
  }
  return 0;
}
