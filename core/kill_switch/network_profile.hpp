#pragma once
// Whether the computer is on a public or a private network: once on demand
// (the kill switch's LAN decision, the kill-switch state API) or continuously
// on the "nlm_watcher" thread (the LAN proxy runtime). The answers come from
// the platform's network list; each query runs on a thread that opens the
// list's session itself, never on a runtime thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "core/records/kill_switch_filters.hpp"
#include "core/records/lan_firewall.hpp"
#include "engine/stream/async_queue.hpp"

namespace vexo::core::kill_switch {

using records::NetworkCategoryEntry;
using records::NetworkProfile;

// The alias of the product's routing adapter, skipped unless a caller names
// the interface to skip itself.
inline constexpr std::string_view kRoutingAdapterAlias = "VexoWGRouting";

// How often the watcher asks.
inline constexpr std::chrono::milliseconds kNlmPollInterval{2000};

// The profile of the connected networks: entries of the skipped interface
// and of an unknown category do not count; Public when any that counts is
// public, Private when they are all private or domain, Unknown when none
// counts.
NetworkProfile summarise_network_profile(std::span<const NetworkCategoryEntry> entries,
                                         std::optional<std::uint64_t> skipped);

// Asks the network list once. The interface skipped is `luid` when
// skip_given, otherwise the routing adapter (none when it does not exist).
// Fails with the network list's error text. The caller's thread must have
// the network list's session open (run_nlm_watcher and
// query_network_profile_on_thread do).
std::expected<NetworkProfile, std::string> current_network_profile(bool skip_given, std::uint64_t luid);

// Opens the session on the calling thread, asks with the routing adapter
// skipped, closes it; Unknown when the session cannot open or the query
// fails.
NetworkProfile query_network_profile_on_thread();

// query_network_profile_on_thread on a thread of its own; Unknown when that
// thread cannot start or ends abnormally.
NetworkProfile network_profile_now();

// The watcher's messages, in order: started once the session is open,
// changed whenever the profile differs from the last one sent (the first
// poll always sends one), ended last: "stop_flag set" after a normal stop,
// "CoInitializeEx failed: 0x<code>" when the session could not open (then
// without started).
struct NlmStarted {
  bool operator==(const NlmStarted&) const = default;
};
struct NlmChanged {
  NetworkProfile profile = NetworkProfile::Unknown;
  bool operator==(const NlmChanged&) const = default;
};
struct NlmEnded {
  std::string reason;
  bool operator==(const NlmEnded&) const = default;
};
using NlmWatchEvent = std::variant<NlmStarted, NlmChanged, NlmEnded>;

// The owner reads it from an asynchronous task; the owner makes it with a
// capacity of 8. The watcher waits for room rather than drop a message; a
// closed queue (the owner is gone) is ignored and the watcher polls on until
// its stop flag is set.
using NlmWatchQueue = engine::stream::AsyncQueue<NlmWatchEvent>;

struct NlmWatcherParams {
  std::shared_ptr<std::atomic<bool>> stop;
  bool skip_given = false;
  std::uint64_t luid = 0;
  std::shared_ptr<NlmWatchQueue> sender;
  // Tests shorten it; the flag is looked at at least this often.
  std::chrono::milliseconds poll_interval = kNlmPollInterval;
};

// The body of the "nlm_watcher" thread: polls until the stop flag is set.
void run_nlm_watcher(NlmWatcherParams params);

struct NlmWatcher {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
  // Sets the flag and waits for the thread (at most one poll and one query).
  void stop_and_join();
};

// Starts run_nlm_watcher on a thread named "nlm_watcher" with a fresh stop
// flag. Fails with "thread spawn failed: <cause>".
std::expected<NlmWatcher, std::string> spawn_nlm_watcher(std::shared_ptr<NlmWatchQueue> sender, bool skip_given,
                                                         std::uint64_t luid,
                                                         std::chrono::milliseconds poll_interval = kNlmPollInterval);

}  // namespace vexo::core::kill_switch
