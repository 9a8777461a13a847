// libFuzzer target: the stored-file header reader and the MRS header check
// over arbitrary bytes, raw and as the decompressed data of a zstd stream.
// A header that reads must carry at least one rule; a text header read back
// from what write_rule_set_header makes of its facts must be the same.

#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "core/rule_set/normalize.hpp"
#include "core/rule_set/rule_set.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::rule_set;
using vexo::engine::fuzz_support::check;

std::optional<RuleSetHeader> header_of(const std::string& content) {
  std::istringstream in(content);
  return read_rule_set_header(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  auto header = header_of(raw);
  if (header) {
    check(header->rules >= 1);
    if (header->format == RuleSetFormat::Text) {
      std::string line;
      write_rule_set_header(line, header->rules, header->dropped, header->behavior);
      check(header_of(line + "\n") == header);
    } else {
      check(header->dropped == 0 && header->behavior != RuleSetBehavior::Classical);
    }
  }
  (void)check_mrs_header({data, size});

  std::string packed(ZSTD_compressBound(size), '\0');
  const std::size_t n = ZSTD_compress(packed.data(), packed.size(), data, size, 1);
  if (ZSTD_isError(n)) return 0;
  packed.resize(n);
  auto mrs = check_mrs_header({reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()});
  if (mrs) {
    check(size >= 21 && raw.starts_with("MRS\x01") && mrs->count >= 0);
    auto stored = header_of(packed);
    check(stored.has_value() == (mrs->count > 0));
  }
  return 0;
}
