// libFuzzer target: succinct-set lookups over checked arrays. Part one
// reads three arrays straight from the input; whatever passes the checks
// is looked up with names from the input and must stay inside its arrays.
// Part two builds a set from keys taken from the input: its own arrays
// must pass the checks, the loaded copy must answer as the built one, and
// every plain key must be found.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/ruleset/succinct_domain_set.hpp"

using namespace vexo::engine::ruleset;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plain(std::string_view key) {
  return std::none_of(key.begin(), key.end(), [](char c) { return c == '+' || c == '*' || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::size_t leaf_words = data[0] % 4;
  std::size_t bitmap_words = data[1] % 8;
  std::size_t label_count = data[2];
  std::size_t at = 3;
  auto take_words = [&](std::size_t n) {
    std::vector<std::uint64_t> w;
    for (std::size_t i = 0; i < n && at + 8 <= size; ++i, at += 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, data + at, 8);
      w.push_back(v);
    }
    return w;
  };
  auto leaves = take_words(leaf_words);
  auto bitmap = take_words(bitmap_words);
  std::vector<std::uint8_t> labels(data + std::min(at, size), data + std::min(at + label_count, size));
  at = std::min(at + label_count, size);
  std::string_view names(reinterpret_cast<const char*>(data + at), size - at);

  if (auto set = SuccinctDomainSet::from_arrays(leaves, bitmap, labels)) {
    for (std::size_t i = 0; i < names.size(); i += 11) (void)set->has(names.substr(i, 40));
    (void)set->has("");
  }

  std::vector<std::string> keys;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    keys.emplace_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  SuccinctDomainSet built = SuccinctDomainSet::from_keys(keys);
  auto loaded = SuccinctDomainSet::from_arrays(built.leaves(), built.label_bitmap(), built.labels());
  check(loaded.has_value());
  for (const std::string& key : keys) {
    std::string name(key.rbegin(), key.rend());
    check(loaded->has(name) == built.has(name));
    if (plain(key)) check(built.has(name));
  }
  return 0;
}
