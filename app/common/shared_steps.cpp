/*
 * Turns name and link pairs into the core's request type and the core's answers into the UI's own
 * value types. The two steps that call the core are coroutines, while the idle step returns a
 * future that is already settled. Nothing is kept from one call to the next.
 */
#include "app/common/shared_steps.hpp"

#include "app/common/core_call_guard.hpp"

namespace vexo::app::common {

bridge::Future<std::vector<EntryDelayResult>> probeEntryDelays(
    const bridge::ZaviraHandle& handle, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Both reference parameters are read before the await and not after it; the request lives in the
  // coroutine's frame.
  std::vector<bridge::SubscriptionEntry> request;
  request.reserve(entries.size());
  for (const auto& [name, link] : entries) request.push_back({name, link});
  auto pending = handle.testSubscriptionDelays(request);
  const std::vector<bridge::SubscriptionDelay> answered = co_await pending;
  std::vector<EntryDelayResult> out;
  out.reserve(answered.size());
  for (const auto& d : answered) {
    // A missing delay stays empty and never becomes 0.
    out.push_back({d.delay_ms ? std::optional<std::int64_t>(*d.delay_ms) : std::nullopt, d.error, d.name});
  }
  co_return out;
}

bridge::Future<std::optional<RuleListCounts>> ruleListCounts(const bridge::CoreApi& api, const std::string& source) {
  auto pending = guardCoreCall(api.ruleSetInfo(source));
  const std::optional<bridge::RuleSetInfo> info = co_await pending;
  co_return RuleListCounts::fromInfo(info);
}

bridge::Future<void> idleStep() {
  bridge::Promise<void> done;
  done.set_value();
  return done.future();
}

}  // namespace vexo::app::common
