// libFuzzer target: the category code reader of one geosite entry over
// arbitrary bytes. A code that reads is valid UTF-8 of at most 1024 bytes
// and never reads past the entry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/encoding/utf8.hpp"
#include "engine/services/geosite/geosite.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks how much of the rest the entry claims.
  const std::uint64_t length = size == 0 ? 0 : static_cast<std::uint8_t>(bytes[0]) % (size + 1);
  std::istringstream in(bytes.substr(size == 0 ? 0 : 1));
  const auto code = vexo::engine::geosite::read_geosite_entry_code(in, length);
  if (code && (code->size() > vexo::engine::geosite::kMaxCategoryName || !vexo::encoding::is_valid_utf8(*code))) {
    std::abort();
  }
  return 0;
}
