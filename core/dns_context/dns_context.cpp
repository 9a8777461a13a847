/*
 * Keeps one DNS context for the process and hands out copies of it. A store cleans up the region,
 * replaces the whole context under the lock and then logs; a snapshot copies under the same lock,
 * so a reader sees one complete store, not a mix of two.
 */
#include "core/dns_context/dns_context.hpp"

#include <mutex>

#include "base/log/log.hpp"

namespace vexo::core::dns_context {
namespace {

constexpr log::Logger kLog("vexo_wg_core::dns_context");

struct ContextSlot {
  std::mutex mutex;
  DnsContext context;
};

ContextSlot& context_slot() {
  static auto* slot = new ContextSlot;  // read by any thread until the process ends
  return *slot;
}

bool region_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string normalise_region(std::string_view region) {
  while (!region.empty() && region_blank(region.front())) region.remove_prefix(1);
  while (!region.empty() && region_blank(region.back())) region.remove_suffix(1);
  std::string out(region);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void store_dns_context(std::string_view region, std::optional<network_dns::NetworkReading> pushed_reading) {
  DnsContext next{normalise_region(region), std::move(pushed_reading)};
  // Both log values are taken before next is moved into the slot, and the line is written after
  // the lock is released.
  const std::string shown = next.region;
  const bool pushed = next.pushed_reading.has_value();
  {
    auto& slot = context_slot();
    std::lock_guard lock(slot.mutex);
    slot.context = std::move(next);
  }
  kLog.debug("DNS context set", {{"region", shown}, {"pushed_reading", pushed}});
}

DnsContext dns_context_snapshot() {
  auto& slot = context_slot();
  std::lock_guard lock(slot.mutex);
  return slot.context;
}

}  // namespace vexo::core::dns_context
