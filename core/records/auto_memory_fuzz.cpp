// libFuzzer target: the readers of the three automatic-group files over
// arbitrary bytes. Besides crashes it checks that what is written reads
// back the same: each key's KeyMemory through its writer, and each whole
// document through the file writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/records/auto_memory.hpp"

namespace {

using namespace vexo::core::records;

void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(std::string_view file, const json::Value& document) {
  auto again = parse_auto_file(file, auto_file_text(file, document));
  check(again.has_value() && *again == document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto memory = parse_auto_file(kAutoMemoryFile, text)) {
    for (auto it = memory->begin(); it != memory->end(); ++it) {
      KeyMemory read = key_memory_in(*memory, it.key());
      check(read_key_memory(json::Value(write_key_memory(read))) == read);
    }
    round_trip(kAutoMemoryFile, *memory);
  }
  if (auto last_good = parse_auto_file(kAutoLastGoodFile, text)) {
    check(last_good_entries(*last_good).size() <= last_good->size());
    round_trip(kAutoLastGoodFile, *last_good);
  }
  if (auto only = parse_auto_file(kAutoOnlyFile, text)) round_trip(kAutoOnlyFile, *only);
  return 0;
}
