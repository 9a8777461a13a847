// libFuzzer target: the trusted-networks reader over arbitrary file bytes.
// Besides crashes it checks that whatever it lists writes back and reads
// the same.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/lan_trust/lan_trust.hpp"
#include "base/log/log.hpp"
#include "platform/testing/test_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo;
  static const auto dir = platform::testing::fresh_test_dir("lan_trust_fuzz", std::to_string(::getpid()));
  log::set_max_level(log::Level::Error);
  platform::testing::write_test_file(dir / "lan_trusted_networks.json",
                                     std::string_view(reinterpret_cast<const char*>(data), size));
  const auto networks = core::lan_trust::read_trusted_networks(dir / "lan_trusted_networks.json");
  if (core::lan_trust::write_trusted_networks(dir / "again.json", {networks}) &&
      core::lan_trust::read_trusted_networks(dir / "again.json") != networks) {
    std::abort();
  }
  return 0;
}
