// libFuzzer target: the loopback-exemption ledger reader over arbitrary
// file bytes. Besides crashes it checks that whatever it reads writes back
// and reads the same, and that an empty ledger leaves no file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/log/log.hpp"
#include "core/loopback_exempt/loopback_exempt.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& ledger_fuzz_dir() {
  static const fs::path dir = [] {
    fs::path made = fs::temp_directory_path() / ("loopback_ledger_fuzz." + std::to_string(::getpid()));
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::core;
  vexo::log::set_max_level(vexo::log::Level::Error);
  const fs::path file = ledger_fuzz_dir() / "loopback_exempt.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto sids = loopback_exempt::read_loopback_ledger(file);
  const fs::path again = ledger_fuzz_dir() / "again.json";
  if (loopback_exempt::write_loopback_ledger(again, sids)) {
    if (loopback_exempt::read_loopback_ledger(again) != sids) std::abort();
    if (sids.empty() && fs::exists(again)) std::abort();
  }
  return 0;
}
