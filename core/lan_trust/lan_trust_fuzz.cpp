// libFuzzer target: the trusted-networks reader over arbitrary file bytes.
// Besides crashes it checks that whatever it lists writes back and reads
// the same.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/lan_trust/lan_trust.hpp"
#include "core/log/log.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& trust_fuzz_dir() {
  static const fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / ("lan_trust_fuzz." + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::core;
  vexo::log::set_max_level(vexo::log::Level::Error);
  const fs::path file = trust_fuzz_dir() / "lan_trusted_networks.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto networks = lan_trust::read_trusted_networks(file);
  const fs::path again = trust_fuzz_dir() / "again.json";
  auto written = lan_trust::write_trusted_networks(again, {networks});
  if (written && lan_trust::read_trusted_networks(again) != networks) std::abort();
  return 0;
}
