#pragma once
// The core's single owner of corporate connections: one process-wide
// registry of them, the switch-on and switch-off, the event pump that turns
// each tunnel's link status into the CorpState the UI sees, the routes kept
// current when the gateway's address or the local networks change, the
// re-dial into every new engine run, and the event channel of state
// changes. The registry never holds a password.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bridge/api_types.hpp"
#include "core/bridge/corporate_values.hpp"
#include "core/corporate/engine_seam.hpp"
#include "core/corporate/routes.hpp"
#include "core/records/wg_error.hpp"
#include "engine/stream/async_rw_lock.hpp"
#include "engine/stream/stop_signal.hpp"

namespace vexo::core::corporate {

using records::CorpFailure;

// The state of one corporate connection (the bridge's value).
using bridge::CorpState;
// "Off", "Connecting", "Connected", ..., "Failed(Unreachable)".
std::string corp_state_text(const CorpState& state);

// "corp-" followed by the connection id.
std::string corp_engine_name(std::string_view id);

struct CorporateEntry {
  std::optional<std::uint64_t> connected_since;
  std::optional<std::uint64_t> session_deadline;
  CorpState state;
  std::string id;
  bridge::CorpProfile profile;  // password always removed
  std::vector<engine::session::IpAddr> gateway_addresses;
  std::vector<engine::session::IpAddr> announced_addresses;
  std::optional<GatewaySession> session;
  std::optional<ZaviraConfig> zavira_info;
  std::optional<CorpRouteSet> route_set;
  bool all_traffic = false;
  CorpLinkPtr link;
  std::uint64_t generation = 0;
  bool switched_on = false;
};

using CorpEventItem = std::pair<std::string, CorpState>;

// A receiver of the event channel. It keeps the latest 64 events; when
// more arrived than it kept, the next read says so once.
class CorpEventReceiver {
 public:
  struct Lagged {
    std::uint64_t skipped = 0;  // events lost
  };
  struct Empty {};
  using Read = std::variant<CorpEventItem, Lagged, Empty>;
  Read try_next();
  // Completes once something can be read (at once when something can).
  // The waiting task's executor must be a strand.
  boost::asio::awaitable<void> wait_readable();

 private:
  friend class CorpEventChannel;
  struct Queue {
    std::mutex mutex;
    std::deque<CorpEventItem> items;
    std::uint64_t lost = 0;
    // Replaced and cancelled by every send: a waiter holding the old one wakes.
    engine::stream::StopSignal wake;
  };
  std::shared_ptr<Queue> queue_;
};

class CorpEventChannel {
 public:
  static constexpr std::size_t kCapacity = 64;
  CorpEventReceiver subscribe();
  void send(CorpEventItem item);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<CorpEventReceiver::Queue>> subscribers_;
};

// What the corporate event stream sends: the state of every entry first,
// then each change; after its receiver fell behind, every state again in
// place of the lost changes.
class CorpEventStream {
 public:
  CorpEventStream();
  // The items to send now; empty when nothing is new.
  std::vector<CorpEventItem> next();
  // Completes once next() has something new (at once before the first
  // snapshot). The waiting task's executor must be a strand.
  boost::asio::awaitable<void> wait();

 private:
  bool first_ = true;
  CorpEventReceiver receiver_;
};

struct CorporateRegistry {
  std::mutex mutex;  // the entry list and the generation counter; never held across a wait
  std::vector<CorporateEntry> entries;
  std::uint64_t generation = 0;
  CorpEventChannel events;
  // Serialises switch-on, switch-off and re-dial across the process.
  engine::stream::AsyncRwLock operation;
};

// Created on first use and never destroyed.
CorporateRegistry& corporate_registry();

// With the registry's mutex held:
CorporateEntry& entry_for(CorporateRegistry& registry, std::string_view id, const bridge::CorpProfile& profile);
CorporateEntry* find_entry(CorporateRegistry& registry, std::string_view id);
// Stores and sends (id, state) unless the state equals the stored one.
void set_corporate_state(CorporateRegistry& registry, CorporateEntry& entry, CorpState state);

std::optional<CorporateEntry> remove_entry(std::string_view id);
CorpEventReceiver subscribe_corporate_events();
std::vector<CorpEventItem> corporate_states_snapshot();
bool any_corporate_live();

// The profile as the engine side reads it, password included (the caller
// decides whether it keeps it).
engine::proxy::openconnect::CorpProfile engine_profile_of(const bridge::CorpProfile& profile);
// The profile without its password.
bridge::CorpProfile without_password(bridge::CorpProfile profile);

// Switch-on of one profile (corp_connect). Success means the dial is under
// way; the state then follows the link.
boost::asio::awaitable<std::expected<void, CorpFailure>> switch_on_corporate(bridge::CorpProfile profile);
// Switch-off (corp_disconnect); Off is sent also for an unknown id.
boost::asio::awaitable<void> switch_off_corporate(std::string id);
// After a new engine runtime started: hold or re-dial every switched-on
// connection in it.
boost::asio::awaitable<void> redial_in_new_runtime();
// After a network change: re-sets the routes of every live connection from
// the local networks read once. Blocking; runs on its own thread.
void reroute_after_local_change();
// At the end of an engine run that carried corporate connections.
void corporate_end_of_run();
// A finished sign-in: the session goes into the profile's entry (created in
// state Off when missing); the state and the switch stay.
void store_signed_in_session(const bridge::CorpProfile& profile, GatewaySession session);

// Used by the pump and tests; true while the connection is current.
bool publish_corporate_state(std::string_view id, std::uint64_t generation, const CorpLinkStatus& status, bool redial);
// Stores resolved gateway addresses and keeps the announced list in step
// (registry mutex held). None keeps the stored ones.
void sync_gateway_addresses(CorporateEntry& entry, std::optional<std::vector<engine::session::IpAddr>> addresses,
                            bool direct);
// Rebuilds and re-sets the entry's routes (registry mutex held); true when
// they changed and were set.
bool reset_corporate_routes(CorporateRegistry& registry, CorporateEntry& entry,
                            std::span<const records::Ipv4Network> local_networks);

// A switched-on connection's counters and channel (corp_stats): none
// without a corporate runtime, for an unknown id, or without a live tunnel.
std::optional<bridge::CorpStats> corporate_traffic(std::string_view id);

// Unix seconds; tests replace the clock (nullptr: the system clock).
std::uint64_t corporate_now();
void set_corporate_clock(std::function<std::uint64_t()> clock);

// Tests: every entry dropped and the generation kept.
void forget_corporate_entries_for_tests();

}  // namespace vexo::core::corporate
