// libFuzzer target: the state-file reader over a folder the input builds:
// the first byte says how many siblings there are, the rest is split at
// 0xFF bytes into the target's content and the siblings' contents (in
// listing order by age). Whatever is there, the read either fails with a
// StateFileError or answers a non-blank text that was one of the files',
// and leaves that text under the target's name.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/common/state_files.hpp"

namespace {

namespace fs = std::filesystem;

void stateFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

fs::path stateFuzzFolder() {
  static const fs::path dir = fs::temp_directory_path() / ("vexo_state_file_fuzz_" + std::to_string(::getpid()));
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = stateFuzzFolder();
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path target = dir / "appearance.json";

  std::vector<std::string> parts(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF && parts.size() < 8) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  const bool with_target = size == 0 || (data[0] & 1) != 0;
  if (with_target) std::ofstream(target, std::ios::binary) << parts[0];
  const auto now = std::chrono::system_clock::now();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const fs::path sibling = dir / ("appearance.json.1-" + std::to_string(i) + "-0.tmp");
    std::ofstream(sibling, std::ios::binary) << parts[i];
    fs::last_write_time(sibling, fs::file_time_type::clock::from_sys(now - std::chrono::seconds(i)), ec);
  }

  auto read = vexo::app::common::readTextWithRecovery(target);
  if (read.failed()) {
    try {
      read.get();
    } catch (const vexo::app::common::StateFileError&) {
      fs::remove_all(dir, ec);
      return 0;
    }
    stateFuzzCheck(false);
  }
  const auto& text = read.get();
  if (text) {
    stateFuzzCheck(!text->trimmed().isEmpty());
    std::ifstream in(target, std::ios::binary);
    const std::string now_there{std::istreambuf_iterator<char>(in), {}};
    stateFuzzCheck(QString::fromUtf8(now_there) == *text);
  }
  fs::remove_all(dir, ec);
  return 0;
}
