// libFuzzer target: the preset document reader over arbitrary bytes. Besides
// crashes it checks the writer against the reader: whatever reads must
// write, read back to the same record and write to the same text again.
// The catalogue version reader runs on the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/records/preset_file.hpp"

namespace {

using namespace vexo::core::records;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)decode_catalog_version(text);
  auto file = decode_preset_file(text);
  if (!file) {
    check(!file.error().empty());
    return 0;
  }
  auto written = encode_preset_file(*file);
  check(written.has_value());
  auto back = decode_preset_file(*written);
  check(back.has_value() && *back == *file);
  auto again = encode_preset_file(*back);
  check(again.has_value() && *again == *written);
  return 0;
}
