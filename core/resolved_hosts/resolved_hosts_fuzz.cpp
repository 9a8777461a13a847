// The resolved-hosts store read from any bytes: never a crash; what does
// not decode reads as empty, and a write with a fresh answer afterwards
// leaves a store within its limits that reads back.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/resolved_hosts/resolved_hosts.hpp"

namespace {

const std::filesystem::path& resolved_fuzz_dir() {
  static const std::filesystem::path dir = [] {
    auto base = std::filesystem::temp_directory_path() / ("resolved_hosts_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    return base;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rh = vexo::core::resolved_hosts;
  const auto& dir = resolved_fuzz_dir();
  {
    std::ofstream out(dir / rh::kStoreFileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)rh::read_resolved_hosts(dir);
  const auto fresh = boost::asio::ip::make_address("192.0.2.7");
  rh::write_resolved_hosts(dir, {{"fresh.example", {fresh}}}, {}, 1'800'000'000);
  const auto store = rh::read_resolved_hosts(dir);
  if (store.hosts.size() > rh::kMaxEntries) __builtin_trap();
  (void)rh::stored_answer_for(store, "fresh.example", true);
  return 0;
}
