#include "core/kill_switch/network_profile.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "base/log/log.hpp"
#include "platform/interface_aliases.hpp"
#include "platform/network_list.hpp"

namespace vexo::core::kill_switch {
namespace {

constexpr log::Logger kNetworkProfileLog{"vexo_wg_core::kill_switch"};

// How long a sleeping watcher goes without looking at its stop flag, and
// how often it retries a full queue.
constexpr std::chrono::milliseconds kNlmStopCheckSlice{50};

NetworkProfile profile_of_category(std::uint32_t category) {
  switch (category) {
    case platform::kNetworkCategoryPublic:
      return NetworkProfile::Public;
    case platform::kNetworkCategoryPrivate:
      return NetworkProfile::Private;
    case platform::kNetworkCategoryDomain:
      return NetworkProfile::Domain;
    default:
      return NetworkProfile::Unknown;
  }
}

std::optional<std::uint64_t> nlm_skipped_luid(bool skip_given, std::uint64_t luid) {
  if (skip_given) return luid;
  auto routing = platform::interface_aliases()->luid_from_alias(kRoutingAdapterAlias);
  if (!routing) return std::nullopt;  // no routing adapter: nothing to skip
  return *routing;
}

// Closes the calling thread's network-list session on every way out.
class NlmSessionGuard {
 public:
  explicit NlmSessionGuard(std::shared_ptr<platform::NetworkList> list) : list_(std::move(list)) {}
  NlmSessionGuard(const NlmSessionGuard&) = delete;
  NlmSessionGuard& operator=(const NlmSessionGuard&) = delete;
  ~NlmSessionGuard() { list_->close_session(); }

 private:
  std::shared_ptr<platform::NetworkList> list_;
};

std::string nlm_session_error(std::uint32_t status) { return fmt::format("CoInitializeEx failed: 0x{:08x}", status); }

std::chrono::milliseconds nlm_slice_of(std::chrono::milliseconds poll) {
  return std::clamp(poll, std::chrono::milliseconds{1}, kNlmStopCheckSlice);
}

// Waits for room rather than drop the message: the owner must see every
// change. Gives up when the receiver is gone or the stop flag is set.
void send_nlm_event(NlmWatchQueue& queue, NlmWatchEvent event, const std::atomic<bool>& stop,
                    std::chrono::milliseconds retry) {
  for (;;) {
    if (queue.try_push(event)) return;
    if (!queue.is_open() || stop.load()) return;
    std::this_thread::sleep_for(retry);
  }
}

// Sleeps one poll interval in slices, so a set flag is seen within a slice.
void nlm_sleep_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds poll) {
  const auto slice = nlm_slice_of(poll);
  const auto until = std::chrono::steady_clock::now() + poll;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, until - now));
  }
}

}  // namespace

NetworkProfile summarise_network_profile(std::span<const NetworkCategoryEntry> entries,
                                         std::optional<std::uint64_t> skipped) {
  return records::combined_network_profile(entries, skipped);
}

std::expected<NetworkProfile, std::string> current_network_profile(bool skip_given, std::uint64_t luid) {
  const auto skipped = nlm_skipped_luid(skip_given, luid);
  auto networks = platform::network_list()->connected_networks();
  if (!networks) return std::unexpected(fmt::format("{}: 0x{:08x}", networks.error().text, networks.error().code));
  std::vector<NetworkCategoryEntry> entries;
  entries.reserve(networks->size());
  for (const auto& network : *networks) {
    entries.push_back({network.interface_luid, profile_of_category(network.category)});
  }
  return summarise_network_profile(entries, skipped);
}

NetworkProfile query_network_profile_on_thread() {
  auto list = platform::network_list();
  if (auto opened = list->open_session(); !opened) {
    kNetworkProfileLog.debug("network profile: session failed", {{"error", nlm_session_error(opened.error())}});
    return NetworkProfile::Unknown;
  }
  NlmSessionGuard session(list);
  auto profile = current_network_profile(false, 0);
  if (!profile) {
    kNetworkProfileLog.debug("network profile: query failed", {{"error", profile.error()}});
    return NetworkProfile::Unknown;
  }
  return *profile;
}

NetworkProfile network_profile_now() {
  NetworkProfile answer = NetworkProfile::Unknown;
  try {
    std::thread worker([&answer] {
      try {
        answer = query_network_profile_on_thread();
      } catch (const std::exception& e) {
        kNetworkProfileLog.warn("network profile: query thread failed", {{"error", e.what()}});
      } catch (...) {
        kNetworkProfileLog.warn("network profile: query thread failed");
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    kNetworkProfileLog.warn("network profile: query thread could not start", {{"error", e.code().message()}});
    return NetworkProfile::Unknown;
  }
  return answer;
}

void run_nlm_watcher(NlmWatcherParams params) {
  const std::atomic<bool>& stop = *params.stop;
  NlmWatchQueue& queue = *params.sender;
  const auto retry = nlm_slice_of(params.poll_interval);
  auto list = platform::network_list();
  if (auto opened = list->open_session(); !opened) {
    send_nlm_event(queue, NlmEnded{nlm_session_error(opened.error())}, stop, retry);
    return;
  }
  {
    NlmSessionGuard session(list);
    send_nlm_event(queue, NlmStarted{}, stop, retry);
    std::optional<NetworkProfile> last;
    while (!stop.load()) {
      NetworkProfile profile = NetworkProfile::Unknown;
      try {
        auto asked = current_network_profile(params.skip_given, params.luid);
        if (asked) {
          profile = *asked;
        } else {
          kNetworkProfileLog.debug("nlm watcher: query failed", {{"error", asked.error()}});
        }
      } catch (const std::exception& e) {
        // One bad answer must not end the thread its owner joins later.
        kNetworkProfileLog.warn("nlm watcher: query failed", {{"error", e.what()}});
      }
      if (profile != last) {
        last = profile;
        send_nlm_event(queue, NlmChanged{profile}, stop, retry);
      }
      nlm_sleep_unless_stopped(stop, params.poll_interval);
    }
  }
  send_nlm_event(queue, NlmEnded{"stop_flag set"}, stop, retry);
}

void NlmWatcher::stop_and_join() {
  if (stop) stop->store(true);
  if (thread.joinable()) thread.join();
}

std::expected<NlmWatcher, std::string> spawn_nlm_watcher(std::shared_ptr<NlmWatchQueue> sender, bool skip_given,
                                                         std::uint64_t luid, std::chrono::milliseconds poll_interval) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  NlmWatcherParams params{stop, skip_given, luid, std::move(sender), poll_interval};
  try {
    std::thread thread([params = std::move(params)]() mutable {
      ::pthread_setname_np(::pthread_self(), "nlm_watcher");
      run_nlm_watcher(std::move(params));
    });
    return NlmWatcher{std::move(stop), std::move(thread)};
  } catch (const std::system_error& e) {
    return std::unexpected("thread spawn failed: " + e.code().message());
  }
}

}  // namespace vexo::core::kill_switch
