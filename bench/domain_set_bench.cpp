// A domain rule set of 200,000 names (fixed seed) as the rule providers
// hold it: built from a text list through the domain trie, and loaded from
// the binary rule-set format; then 1,000,000 lookups, half members (names
// and subdomains of "+." entries) and half misses, against the succinct
// set and against the trie it was built from. Prints build times, memory
// per domain (target: at most 16 bytes for the set) and lookups per second.
// Memory is the heap in use (mallinfo2) before and after each build, and
// for the set also the bytes of its own arrays.

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/ruleset/domain_trie.hpp"
#include "engine/common/ruleset/mrs_reader.hpp"
#include "engine/common/ruleset/mrs_writer_test_support.hpp"
#include "engine/common/ruleset/succinct_domain_set.hpp"

namespace {

using namespace vexo::engine::ruleset;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDomains = 200'000;
constexpr std::size_t kLookups = 1'000'000;
constexpr double kTargetBytesPerDomain = 16.0;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Names {
 public:
  explicit Names(std::uint64_t seed) : rng_(seed) {}
  std::string label(std::size_t min, std::size_t max) {
    std::size_t n = min + rng_() % (max - min + 1);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng_() % 26));
    return s;
  }
  std::string domain() {
    static constexpr std::string_view kTlds[] = {"com", "net", "org", "io", "de", "cn", "ru", "jp", "co.uk", "info"};
    std::string name = label(4, 10) + "." + std::string(kTlds[rng_() % std::size(kTlds)]);
    if (rng_() % 4 == 0) name = label(2, 6) + "." + name;
    return name;
  }
  std::uint64_t next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

// Lines as a provider's text source, trimmed and lower-cased (they are).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

template <typename F>
double lookups_per_second(const std::vector<std::string>& queries, F&& has, std::size_t& hits) {
  hits = 0;
  auto start = Clock::now();
  for (const auto& q : queries) hits += has(q) ? 1 : 0;
  return static_cast<double>(queries.size()) / seconds_since(start);
}

}  // namespace

int main() {
  Names names(20260101);
  std::vector<std::string> patterns;
  patterns.reserve(kDomains);
  std::string text;
  for (std::size_t i = 0; i < kDomains; ++i) {
    // A fifth of the entries cover their subdomains, as in real lists.
    std::string p = (i % 5 == 0 ? "+." : "") + names.domain();
    text += p;
    text += '\n';
    patterns.push_back(std::move(p));
  }

  // Text → trie → succinct set.
  std::size_t heap0 = heap_in_use();
  auto start = Clock::now();
  auto trie = std::make_unique<DomainTrie<bool>>();
  auto flag = std::make_shared<bool>(true);
  for (std::string_view line : lines(text)) trie->insert(line, flag);
  double trie_seconds = seconds_since(start);
  std::size_t trie_bytes = heap_in_use() - heap0;
  std::size_t heap1 = heap_in_use();
  start = Clock::now();
  SuccinctDomainSet set = SuccinctDomainSet::from_trie(*trie);
  double convert_seconds = seconds_since(start);
  std::size_t set_heap = heap_in_use() - heap1;

  // The same set as a file, and loaded from it.
  std::vector<std::uint8_t> file = test::mrs_domain_file(set, static_cast<std::int64_t>(kDomains));
  std::size_t heap2 = heap_in_use();
  start = Clock::now();
  auto loaded = read_mrs_rule_set(file, RuleSetBehavior::Domain, "bench");
  double mrs_seconds = seconds_since(start);
  std::size_t mrs_heap = heap_in_use() - heap2;
  if (!loaded) {
    std::fprintf(stderr, "mrs read failed: %s\n", loaded.error().c_str());
    return 1;
  }
  const auto& from_file = std::get<SuccinctDomainSet>(*loaded);

  std::vector<std::string> queries;
  queries.reserve(kLookups);
  for (std::size_t i = 0; i < kLookups; ++i) {
    if (i % 2 == 0) {
      const std::string& p = patterns[names.next() % patterns.size()];
      if (p.starts_with("+.")) {
        queries.push_back(names.label(1, 8) + p.substr(1));
      } else {
        queries.push_back(p);
      }
    } else {
      queries.push_back(names.domain());
    }
  }
  std::size_t set_hits = 0, file_hits = 0, trie_hits = 0;
  double set_rate = lookups_per_second(
      queries, [&](const std::string& q) { return set.has(q); }, set_hits);
  double file_rate = lookups_per_second(
      queries, [&](const std::string& q) { return from_file.has(q); }, file_hits);
  double trie_rate = lookups_per_second(
      queries, [&](const std::string& q) { return trie->search(q) != nullptr; }, trie_hits);

  const double per_domain = static_cast<double>(set.memory_bytes()) / kDomains;
  std::printf("domain set bench: %zu domains (%zu bytes of text, %zu bytes of MRS), %zu lookups\n", kDomains,
              text.size(), file.size(), kLookups);
  std::printf("%-26s %12s %16s %14s %10s\n", "structure", "build ms", "bytes/domain", "lookups/s", "hits");
  std::printf("%-26s %12.1f %16.1f %14.0f %10zu\n", "trie (from text)", trie_seconds * 1e3,
              static_cast<double>(trie_bytes) / kDomains, trie_rate, trie_hits);
  std::printf("%-26s %12.1f %16.1f %14.0f %10zu\n", "succinct (text via trie)", (trie_seconds + convert_seconds) * 1e3,
              static_cast<double>(set_heap) / kDomains, set_rate, set_hits);
  std::printf("%-26s %12.1f %16.1f %14.0f %10zu\n", "succinct (from MRS)", mrs_seconds * 1e3,
              static_cast<double>(mrs_heap) / kDomains, file_rate, file_hits);
  std::printf("succinct arrays: %.2f bytes/domain (target <= %.0f): %s\n", per_domain, kTargetBytesPerDomain,
              per_domain <= kTargetBytesPerDomain ? "met" : "MISSED");
  if (set_hits != trie_hits || file_hits != set_hits) {
    std::fprintf(stderr, "the set and the trie disagree\n");
    return 1;
  }
  return 0;
}
