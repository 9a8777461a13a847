// libFuzzer target: a MaxMind DB file of arbitrary bytes opened and looked
// up. The reader maps the file, so each input goes to one scratch file
// first; lookups of a few addresses of both families must answer (a value
// or "not found") without reading outside the file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/services/mmdb/mmdb.hpp"

namespace {

const std::filesystem::path& scratch_file() {
  // Never destroyed: the exit handler still needs it.
  static const auto* path = [] {
    const std::string name = "mmdb_fuzz_" + std::to_string(::getpid()) + ".mmdb";
    auto* made = new std::filesystem::path(std::filesystem::temp_directory_path() / name);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(scratch_file(), ec);
    });
    return made;
  }();
  return *path;
}

}  // namespace

// libmaxminddb 1.7 loses the earlier value of a metadata key that a file
// repeats ("languages", "description"): a few bytes per such open, inside
// the library, not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vexo::engine;
  {
    std::ofstream out(scratch_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto db = mmdb::MaxMindDb::open(scratch_file());
  if (!db) return 0;
  for (const char* text :
       {"1.1.1.1", "8.8.8.8", "0.0.0.0", "255.255.255.255", "::1", "2001:db8::1", "::ffff:81.2.69.160"}) {
    const auto address = boost::asio::ip::make_address(text);
    (void)(*db)->lookup_country(address);
    (void)(*db)->lookup_asn(address);
  }
  (void)(*db)->database_type();
  return 0;
}
