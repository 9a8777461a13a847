// libFuzzer target: the loopback-exemption ledger reader over arbitrary
// file bytes. Besides crashes it checks that whatever it reads writes back
// and reads the same, and that an empty ledger leaves no file behind.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "core/loopback_exempt/loopback_exempt.hpp"
#include "platform/testing/test_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo;
  namespace lx = core::loopback_exempt;
  static const auto folder = platform::testing::fresh_test_dir("loopback_ledger_fuzz", std::to_string(::getpid()));
  log::set_max_level(log::Level::Error);
  const auto ledger = folder / lx::kLedgerFile;
  platform::testing::write_test_file(ledger, std::string_view(reinterpret_cast<const char*>(data), size));
  const auto sids = lx::read_loopback_ledger(ledger);
  const auto rewritten = folder / "rewritten.json";
  if (!lx::write_loopback_ledger(rewritten, sids)) return 0;
  if (sids.empty() ? std::filesystem::exists(rewritten) : lx::read_loopback_ledger(rewritten) != sids) std::abort();
  return 0;
}
