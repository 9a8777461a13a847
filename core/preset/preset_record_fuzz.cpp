// libFuzzer target: a preset YAML text read into a record, over arbitrary
// bytes. Besides crashes it checks the writer against the reader: whatever
// reads as a record must convert back into a document (with its legacy
// copy), write, and read again as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/preset/preset_record.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::core;
using vexo::engine::fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = records::decode_preset_file(text);
  if (!file) return 0;
  auto record = preset::read_preset_file(*file);
  if (!record) {
    check(!record.error().empty());
    return 0;
  }
  auto written = records::encode_preset_file(preset::preset_file_from_record(*record));
  check(written.has_value());
  auto back = records::decode_preset_file(*written);
  check(back.has_value());
  auto again = preset::read_preset_file(*back);
  check(again.has_value() && *again == *record);
  return 0;
}
