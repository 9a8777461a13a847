/*
 * Holds the canary names in one process-wide table behind a mutex. Readers get a copy made under
 * the lock, so a later replacement does not touch names already handed out.
 */
#include "core/stub_check/canaries.hpp"

#include <mutex>

#include "core/dns_context/dns_context.hpp"

namespace vexo::core::stub_check {
namespace {

struct CanaryTable {
  std::mutex mutex;
  std::vector<RegionCanaries> table = default_stub_check_canaries();
};

CanaryTable& canary_table() {
  static auto* table = new CanaryTable;  // read by any thread until the process ends
  return *table;
}

}  // namespace

std::vector<RegionCanaries> default_stub_check_canaries() {
  // Blocked in Russia for years, served from abroad.
  return {{"RU", {"rutracker.org", "www.linkedin.com"}}};
}

void set_stub_check_canaries(std::vector<RegionCanaries> table) {
  auto& t = canary_table();
  std::lock_guard lock(t.mutex);
  t.table = std::move(table);
}

// The region is normalised before the lock is taken and compared exactly with the stored codes; of
// two entries for one region the first wins.
std::vector<std::string> stub_check_canaries(std::string_view region) {
  const std::string code = dns_context::normalise_region(region);
  auto& t = canary_table();
  std::lock_guard lock(t.mutex);
  for (const auto& entry : t.table) {
    if (entry.region == code) return entry.names;
  }
  return {};
}

}  // namespace vexo::core::stub_check
