/*
 * Filters the engine's log stream into state that can be queried and notices that can be awaited.
 * The sink added by install_engine_error_hook passes events to record_engine_error, which files
 * failed outbounds and rule providers in two bounded lists and pushes inbound deaths to the
 * subscribed queues. The lists keep their entries until clear_load_errors, so a lookup answers for
 * the time since the last clear; deaths are not stored, so a subscriber gets those published after
 * it joined. Each list and the receiver registry has its own mutex, and no two of them are held at
 * once.
 */
#include "core/clash_adapter/load_errors.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "base/encoding/text.hpp"

namespace vexo::core::clash_adapter {
namespace {

constexpr std::string_view kRouterTarget = "vexo_wg_core::router";
// The outbound manager's own target, and the one its loader logs the
// failed outbounds under.
constexpr std::string_view kOutboundManagerTarget = "vexo_wg_core::outbound_manager";
constexpr std::string_view kOutboundLoaderTarget = "vexo_engine::config";
constexpr std::string_view kFailedToLoad = "failed to load ";
constexpr std::string_view kInboundDeathMarker = "inbound listener died:";
constexpr std::size_t kInboundDeathRoom = 16;

// Outbound failures are kept as whole messages and parsed at lookup; providers are kept as bare
// names.
struct Lists {
  std::mutex outbound_mutex;
  std::deque<std::string> outbound;
  std::mutex provider_mutex;
  std::vector<std::string> providers;
};
Lists& lists() {
  static Lists* l = new Lists;  // used by log sinks until the very end
  return *l;
}

struct Deaths {
  std::mutex mutex;
  // Weak, so the registry keeps no queue alive: a subscription ends when its owner drops the
  // queue.
  std::vector<std::weak_ptr<InboundDeathQueue>> receivers;
};
Deaths& deaths() {
  // Never destroyed, like lists(), so an event logged during process exit still finds a valid
  // mutex.
  static Deaths* d = new Deaths;
  return *d;
}

bool is_engine_target(std::string_view target) {
  return target.starts_with("vexo_wg_core::") || target.starts_with("vexo_engine::");
}

// Prunes dropped and closed queues while collecting the live ones, then pushes after the lock is
// released. The shared_ptrs in `live` keep the queues alive until their push.
void publish_inbound_death(const std::string& detail) {
  std::vector<std::shared_ptr<InboundDeathQueue>> live;
  {
    auto& d = deaths();
    std::lock_guard lock(d.mutex);
    std::erase_if(d.receivers, [&](const auto& weak) {
      auto queue = weak.lock();
      if (!queue || !queue->is_open()) return true;
      live.push_back(std::move(queue));
      return false;
    });
  }
  // A receiver that lags by its whole room misses the newest notices.
  for (const auto& queue : live) {
    // Each receiver gets a string of its own, so nothing one push does to it reaches the next
    // receiver.
    std::string copy = detail;
    queue->try_push(copy);
  }
}

// "failed to load <kind> outbound <name>: <error>" split at its parts.
struct OutboundFailure {
  std::string_view kind;
  std::string_view name_and_error;  // "<name>: <error>"
};
// "failed to load VLESS outbound PROXY: bad uuid" gives kind "VLESS" and "PROXY: bad uuid". The
// first " outbound " is the cut, so a later one stays in the second part. Both views point into
// `message`, which must outlive them.
std::optional<OutboundFailure> outbound_failure_of(std::string_view message) {
  if (!message.starts_with(kFailedToLoad)) return std::nullopt;
  const std::string_view rest = message.substr(kFailedToLoad.size());
  const auto cut = rest.find(" outbound ");
  if (cut == std::string_view::npos) return std::nullopt;
  return OutboundFailure{rest.substr(0, cut), rest.substr(cut + std::string_view(" outbound ").size())};
}

}  // namespace

void record_engine_error(log::Level level, std::string_view target, std::string_view message) {
  if (level != log::Level::Error) return;
  if (target == kRouterTarget) {
    if (auto name = rule_provider_name_of(message)) {
      auto& l = lists();
      std::lock_guard lock(l.provider_mutex);
      // A full list ignores new names instead of evicting old ones, and a provider reported twice
      // is listed once.
      if (l.providers.size() < kMaxRuleProviderFailures && std::ranges::find(l.providers, *name) == l.providers.end()) {
        l.providers.push_back(std::move(*name));
      }
    }
  } else if ((target == kOutboundManagerTarget || target == kOutboundLoaderTarget) &&
             message.starts_with(kFailedToLoad)) {
    auto& l = lists();
    std::lock_guard lock(l.outbound_mutex);
    if (l.outbound.size() >= kMaxOutboundFailures) l.outbound.pop_front();
    l.outbound.emplace_back(message);
  }
  // Tested apart from the branches above, so an error already filed in a list can also be
  // published as a death.
  if (is_engine_target(target)) {
    if (auto detail = inbound_death_detail(message)) publish_inbound_death(*detail);
  }
}

std::optional<std::string> rule_provider_name_of(std::string_view message) {
  constexpr std::string_view kInit = "failed to initialize rule provider ";
  constexpr std::string_view kProvider = "rule provider ";
  constexpr std::string_view kUnfinished = " did not finish initializing";
  if (message.starts_with(kInit)) {
    const std::string_view rest = message.substr(kInit.size());
    // The first ": " ends the name, so "rs-0011: fetch failed: refused" gives "rs-0011" whatever
    // colons the error holds.
    const auto cut = rest.find(": ");
    if (cut == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, cut));
  }
  if (message.starts_with(kProvider)) {
    const std::string_view rest = message.substr(kProvider.size());
    const auto cut = rest.find(kUnfinished);
    if (cut == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, cut));
  }
  return std::nullopt;
}

std::vector<std::string> rule_provider_load_failures() {
  auto& l = lists();
  std::lock_guard lock(l.provider_mutex);
  // A copy made under the lock, so the caller can walk it while new errors arrive.
  return l.providers;
}

void clear_load_errors() {
  auto& l = lists();
  {
    std::lock_guard lock(l.outbound_mutex);
    l.outbound.clear();
  }
  std::lock_guard lock(l.provider_mutex);
  l.providers.clear();
}

// Searches from the newest message back, so after repeated failures of one outbound the latest
// reason is returned.
std::optional<std::string> outbound_load_error(std::string_view outbound) {
  auto& l = lists();
  std::lock_guard lock(l.outbound_mutex);
  for (auto it = l.outbound.rbegin(); it != l.outbound.rend(); ++it) {
    auto failure = outbound_failure_of(*it);
    if (!failure) continue;
    const std::string_view rest = failure->name_and_error;
    // The name must be followed at once by ": ". "PROX" is a prefix of "PROXY: bad uuid", but the
    // next two characters are "Y:", so it does not match.
    if (rest.size() < outbound.size() + 2 || !rest.starts_with(outbound) || rest.substr(outbound.size(), 2) != ": ") {
      continue;
    }
    return std::string(failure->kind) + ": " + std::string(rest.substr(outbound.size() + 2));
  }
  return std::nullopt;
}

std::string outbound_failure_text(std::string_view outbound, const std::optional<std::string>& reason) {
  std::string text = "the tunnel's outbound `" + std::string(outbound) +
                     "` failed to start, so every routing rule would have fallen back to a direct connection — "
                     "refusing to report connected.";
  if (reason) return text + " The core could not load it: " + *reason;
  return text + " Check the log for `failed to load \u2026 outbound " + std::string(outbound) + "`.";
}

std::optional<std::string> inbound_death_detail(std::string_view message) {
  const auto at = message.find(kInboundDeathMarker);
  if (at == std::string_view::npos) return std::nullopt;
  // A marker with nothing after it gives an empty string, not nullopt, and is therefore still
  // published.
  return std::string(encoding::trim_white_space(message.substr(at + kInboundDeathMarker.size())));
}

void install_engine_error_hook() {
  // A second sink would record each event twice and deliver every death twice.
  static std::once_flag once;
  std::call_once(once, [] {
    log::add_sink([](const log::Event& event) { record_engine_error(event.level, event.target, event.message); });
  });
}

// The caller must keep the returned pointer, as the registry's own reference is weak.
std::shared_ptr<InboundDeathQueue> subscribe_inbound_deaths(const boost::asio::any_io_executor& ex) {
  auto queue = std::make_shared<InboundDeathQueue>(ex, kInboundDeathRoom);
  auto& d = deaths();
  std::lock_guard lock(d.mutex);
  d.receivers.push_back(queue);
  return queue;
}

}  // namespace vexo::core::clash_adapter
