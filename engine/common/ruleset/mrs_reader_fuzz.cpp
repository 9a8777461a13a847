// libFuzzer target: the binary rule-set reader over arbitrary bytes. An
// input that begins with the zstd magic is read as a whole file (the
// failure fixtures seed it); any other is taken as the decompressed
// stream and compressed here first, so the parser behind the frame is
// reached. A domain set that loads is then looked up with names from the
// input: the checks must keep every lookup inside its arrays.

#include <zstd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/ruleset/mrs_reader.hpp"

using namespace vexo::engine::ruleset;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
  std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> file;
  if (size >= 4 && std::equal(kMagic, kMagic + 4, data)) {
    file.assign(input.begin(), input.end());
  } else {
    file.resize(ZSTD_compressBound(size));
    std::size_t n = ZSTD_compress(file.data(), file.size(), data, size, 1);
    if (ZSTD_isError(n)) return 0;
    file.resize(n);
  }
  for (auto behavior : {RuleSetBehavior::Domain, RuleSetBehavior::Ipcidr}) {
    auto read = read_mrs_rule_set(file, behavior, "fuzz");
    if (!read) continue;
    if (const auto* set = std::get_if<SuccinctDomainSet>(&*read)) {
      std::string_view text(reinterpret_cast<const char*>(data), size);
      for (std::size_t at = 0; at < text.size(); at += 37) (void)set->has(text.substr(at, 64));
      (void)set->has("");
      (void)set->has("a.b.example.com");
    }
  }
  return 0;
}
