#include "core/clash_adapter/route_fixup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clash_adapter/run_parts.hpp"
#include "core/corporate/gateway_announce.hpp"
#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "core/records/ip_addresses.hpp"
#include "engine/stream/async_queue.hpp"
#include "platform/interface_aliases.hpp"

namespace vexo::core::clash_adapter {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::IpBytes;
using routes::RouteEntry;
using routes::RouteError;
using Clock = std::chrono::steady_clock;

constexpr log::Logger kLog("vexo_wg_core::clash_adapter::route_fixup");

using CommandQueue = engine::stream::AsyncQueue<RouteFixupCommand>;

// The sender of the newest fix-up, and the signal its task fires when it
// has ended (cleanup included).
struct FixupSlot {
  std::mutex mutex;
  std::shared_ptr<CommandQueue> sender;
  std::optional<RunToken> finished;
  RouteFixupTiming timing;
};

FixupSlot& slot() {
  static FixupSlot instance;
  return instance;
}

void send_command(RouteFixupCommand command) {
  std::lock_guard lock(slot().mutex);
  if (slot().sender) (void)slot().sender->try_push(command);
}

std::string ip_text(const IpBytes& ip) { return records::ip_address_text(ip); }
std::string index_text(const std::optional<std::uint32_t>& index) {
  return index ? std::to_string(*index) : std::string();
}

bool is_v4(const RouteEntry& route, std::array<std::uint8_t, 4> destination, std::uint8_t prefix) {
  return !route.destination.v6 && route.prefix == prefix && route.destination.v4() == destination;
}

struct Exclusion {
  unsigned count = 0;
  std::optional<RouteEntry> route;
};
using ExclusionKey = std::pair<bool, std::array<std::uint8_t, 16>>;

// What the serving branches share; lives in run_route_fixup's frame.
struct Serving {
  const routes::RouteTable& table;
  const RouteEntry& gateway;
  std::vector<RouteEntry>& installed;
  std::map<ExclusionKey, Exclusion> exclusions;
};

void carry_out(Serving& serving, const RouteFixupCommand& command) {
  const IpBytes& ip = command.ip;
  const ExclusionKey key{ip.v6, ip.bytes};
  if (command.kind == RouteFixupCommand::Kind::Exclude) {
    if (ip.v6) {
      kLog.debug("route fixup: no IPv6 exclusion; skipped", {{"ip", ip_text(ip)}});
      return;
    }
    if (auto it = serving.exclusions.find(key); it != serving.exclusions.end()) {
      ++it->second.count;
      return;
    }
    serving.exclusions[key] = Exclusion{1, std::nullopt};
    auto route = install_host_exclusion(serving.table, ip, serving.gateway, "runtime");
    if (auto it = serving.exclusions.find(key); route && it != serving.exclusions.end()) it->second.route = route;
    return;
  }
  auto it = serving.exclusions.find(key);
  if (it == serving.exclusions.end()) return;
  if (--it->second.count > 0) return;
  std::optional<RouteEntry> route = std::move(it->second.route);
  serving.exclusions.erase(it);
  if (!route) return;
  if (auto done = serving.table.remove(*route); done) {
    kLog.info("route fixup: /32 exclusion removed", {{"dest", ip_text(ip)}});
  } else {
    kLog.warn("route fixup: /32 exclusion delete failed",
              {{"dest", ip_text(ip)}, {"error", routes::route_error_text(done.error())}});
  }
}

asio::awaitable<void> serve_commands(Serving& serving, std::shared_ptr<CommandQueue> commands) {
  for (;;) {
    std::optional<RouteFixupCommand> command = co_await commands->pop();
    if (!command) co_return;  // closed: this branch is done
    carry_out(serving, *command);
  }
}

asio::awaitable<void> serve_half_route(Serving& serving, RunToken cancel, RouteFixupTiming timing) {
  std::optional<RouteEntry> added = co_await supply_missing_half_route(serving.table, cancel, timing);
  if (added) serving.installed.push_back(std::move(*added));
}

// The two branches that end on their own, then the cancellation.
asio::awaitable<void> serve(Serving& serving, RunToken cancel, std::shared_ptr<CommandQueue> commands,
                            RouteFixupTiming timing) {
  auto both = serve_half_route(serving, cancel, timing) && serve_commands(serving, std::move(commands));
  co_await std::move(both);
  co_await cancel.wait();
}

void remove_on_shutdown(const routes::RouteTable& table, const RouteEntry& route) {
  if (auto done = table.remove(route); !done) {
    kLog.warn("route fixup: delete failed on shutdown (may already be gone)",
              {{"destination", ip_text(route.destination)},
               {"prefix", static_cast<unsigned>(route.prefix)},
               {"error", routes::route_error_text(done.error())}});
  }
}

// Ends the run's fix-up: refuses further commands and tells a waiting
// successor that the cleanup is over.
struct FixupEnd {
  std::shared_ptr<CommandQueue> commands;
  RunToken finished;
  corporate::GatewayAddressListenerPtr gateway_listener;
  ~FixupEnd() {
    // A listener registered by a later run stays.
    corporate::unregister_gateway_address_listener(gateway_listener);
    commands->close();
    {
      // The queue's waits belong to this task's executor: it goes with the
      // task, not with the next start.
      std::lock_guard lock(slot().mutex);
      if (slot().sender == commands) slot().sender.reset();
    }
    finished.cancel();
  }
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits `delay` or until the cancellation, whichever is first.
asio::awaitable<void> sleep_unless_cancelled(std::chrono::milliseconds delay, const RunToken& cancel) {
  if (cancel.is_cancelled()) co_return;
  auto race = sleep_for(delay) || cancel.wait();
  co_await std::move(race);
}

asio::awaitable<void> run_route_fixup(RunToken cancel, std::vector<IpBytes> servers,
                                      std::shared_ptr<CommandQueue> commands, RouteFixupTiming timing,
                                      RunToken finished, corporate::GatewayAddressListenerPtr gateway_listener) {
  FixupEnd end{commands, finished, std::move(gateway_listener)};

  // 1. The TUN interface; the engine may still be bringing it up.
  std::optional<std::uint32_t> tun_index;
  for (unsigned attempt = 0; attempt < timing.tun_attempts && !tun_index; ++attempt) {
    if (cancel.is_cancelled()) co_return;
    if (auto luid = platform::interface_aliases()->luid_from_alias(records::kRoutingAdapterBase)) {
      tun_index = routes::interface_index_of_luid(*luid);
    }
    // The retry does not watch the cancellation; the next attempt does.
    if (!tun_index) co_await sleep_for(timing.tun_retry);
  }
  if (!tun_index) {
    if (!cancel.is_cancelled()) kLog.warn("route fixup: TUN ifindex never resolved within 10s; skipping");
    co_return;
  }

  // 2. The route table.
  auto opened = routes::RouteTable::open();
  if (!opened) {
    kLog.warn("route fixup: route table handle failed to open", {{"error", routes::route_error_text(opened.error())}});
    co_return;
  }
  const routes::RouteTable table = std::move(*opened);

  // 3. The default gateway outside the TUN.
  std::optional<RouteEntry> gateway;
  std::string no_gateway(records::kNoNonTunGateway);
  if (auto rows = table.list(); rows) {
    gateway = records::non_tun_default_gateway(std::move(*rows), *tun_index);
  } else {
    no_gateway = routes::route_error_text(rows.error());
  }
  if (!gateway) {
    kLog.warn("route fixup: cannot find default gateway, skipping all /32 exclusions", {{"error", no_gateway}});
    co_await cancel.wait();
    co_return;
  }

  // 4. The servers' exclusions.
  std::vector<RouteEntry> installed;
  for (const IpBytes& server : servers) {
    if (auto route = install_host_exclusion(table, server, *gateway, "endpoint"))
      installed.push_back(std::move(*route));
  }

  // 5. Serve until the cancellation.
  Serving serving{table, *gateway, installed, {}};
  {
    auto serving_until_cancelled = serve(serving, cancel, commands, timing) || cancel.wait();
    co_await std::move(serving_until_cancelled);
  }

  // 6. Remove what this run added: runtime exclusions first, then the
  // installed routes newest first.
  for (auto& [key, exclusion] : serving.exclusions) {
    if (exclusion.route) remove_on_shutdown(table, *exclusion.route);
  }
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) remove_on_shutdown(table, *it);
  kLog.debug("route fixup: shutdown cleanup done");
}

}  // namespace

void set_route_fixup_timing(const RouteFixupTiming& timing) {
  std::lock_guard lock(slot().mutex);
  slot().timing = timing;
}

void request_route_exclusion(const IpBytes& ip) { send_command({RouteFixupCommand::Kind::Exclude, ip}); }
void release_route_exclusion(const IpBytes& ip) { send_command({RouteFixupCommand::Kind::Release, ip}); }

std::optional<RouteEntry> install_host_exclusion(const routes::RouteTable& table, const IpBytes& ip,
                                                 const RouteEntry& gateway, std::string_view purpose) {
  // A /32 through the IPv4 gateway means nothing for an IPv6 address.
  if (ip.v6) {
    kLog.debug("route fixup: no IPv6 exclusion; skipped", {{"ip", ip_text(ip)}});
    return std::nullopt;
  }
  RouteEntry route{ip, 32, gateway.gateway, gateway.ifindex, std::nullopt, std::nullopt};
  auto added = table.add(route);
  if (added) {
    kLog.info("route fixup: /32 exclusion installed",
              {{"purpose", purpose},
               {"dest", ip_text(ip)},
               {"gateway", gateway.gateway ? ip_text(*gateway.gateway) : std::string()},
               {"ifindex", index_text(gateway.ifindex)}});
    return route;
  }
  if (added.error().kind == RouteError::Kind::AlreadyExists) {
    kLog.debug("route fixup: /32 already present; leaving it in place", {{"purpose", purpose}, {"dest", ip_text(ip)}});
  } else {
    kLog.warn("route fixup: /32 add failed",
              {{"purpose", purpose}, {"dest", ip_text(ip)}, {"error", routes::route_error_text(added.error())}});
  }
  return std::nullopt;
}

asio::awaitable<std::optional<RouteEntry>> supply_missing_half_route(const routes::RouteTable& table, RunToken cancel,
                                                                     RouteFixupTiming timing) {
  const auto start = Clock::now();
  std::optional<std::uint32_t> seen;  // the lower half's interface in the previous pass
  std::optional<std::string> last_error;
  const auto budget_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timing.half_route_budget).count());
  for (;;) {
    std::vector<RouteEntry> rows;
    if (auto listed = table.list(); listed) {
      rows = std::move(*listed);
    } else {
      kLog.debug("route fixup: route list failed", {{"error", routes::route_error_text(listed.error())}});
    }
    const RouteEntry* lower = nullptr;
    for (const RouteEntry& row : rows) {
      if (is_v4(row, {0, 0, 0, 0}, 1) && row.ifindex && routes::route_on_routing_adapter(row)) {
        lower = &row;
        break;
      }
    }
    const bool over = Clock::now() - start >= timing.half_route_budget;
    if (!lower) {
      seen.reset();
      if (over) {
        kLog.warn(
            "route fixup: no 0.0.0.0/1 through the TUN in time; clash has not routed IPv4 into the tunnel, nothing "
            "to supplement",
            {{"budget_s", budget_s}});
        co_return std::nullopt;
      }
    } else {
      const std::uint32_t index = *lower->ifindex;
      const bool upper = std::any_of(rows.begin(), rows.end(), [&](const RouteEntry& row) {
        return is_v4(row, {128, 0, 0, 0}, 1) && row.ifindex == index;
      });
      if (upper) {
        kLog.debug("route fixup: clash routes both halves through the TUN", {{"ifindex", index}});
        co_return std::nullopt;
      }
      if (over) {
        kLog.warn(
            "route fixup: 128.0.0.0/1 still missing beside clash's 0.0.0.0/1; upper-half IPv4 destinations bypass "
            "the tunnel",
            {{"ifindex", index}, {"error", last_error.value_or("")}});
        co_return std::nullopt;
      }
      if (seen == index) {
        RouteEntry half{IpBytes::v4_of({128, 0, 0, 0}), 1, std::nullopt, index, std::nullopt, std::nullopt};
        auto added = table.add(half);
        if (added) {
          kLog.info("route fixup: clash added 0.0.0.0/1 without 128.0.0.0/1; installed it via TUN",
                    {{"ifindex", index}});
          co_return half;
        }
        if (added.error().kind == RouteError::Kind::AlreadyExists) {
          kLog.debug("route fixup: 128.0.0.0/1 already present", {{"ifindex", index}});
          co_return std::nullopt;
        }
        last_error = routes::route_error_text(added.error());
        kLog.debug("route fixup: 128.0.0.0/1 add failed; will retry", {{"error", *last_error}, {"ifindex", index}});
      } else {
        seen = index;
      }
    }
    co_await sleep_unless_cancelled(timing.half_route_pass, cancel);
    if (cancel.is_cancelled()) co_return std::nullopt;
  }
}

void start_route_fixup(const AdapterRuntime& runtime, RunToken cancel, std::vector<IpBytes> servers) {
  auto strand = asio::make_strand(runtime.runtime);
  auto commands = std::make_shared<CommandQueue>(strand, std::numeric_limits<std::size_t>::max());
  RunToken finished;
  RouteFixupTiming timing;
  {
    std::lock_guard lock(slot().mutex);
    slot().sender = commands;
    slot().finished = finished;
    timing = slot().timing;
  }
  // The gateways of directly dialled corporate tunnels are routed around
  // the tunnel like any other exclusion, in the order they were announced.
  auto gateway_listener = std::make_shared<const corporate::GatewayAddressListener>(
      [weak = std::weak_ptr<CommandQueue>(commands)](corporate::GatewayAnnounce kind, const IpBytes& ip) {
        if (auto queue = weak.lock()) {
          RouteFixupCommand command{kind == corporate::GatewayAnnounce::Add ? RouteFixupCommand::Kind::Exclude
                                                                            : RouteFixupCommand::Kind::Release,
                                    ip};
          (void)queue->try_push(command);
        }
      });
  corporate::register_gateway_address_listener(gateway_listener);
  asio::co_spawn(strand,
                 run_route_fixup(std::move(cancel), std::move(servers), std::move(commands), timing, finished,
                                 std::move(gateway_listener)),
                 asio::detached);
}

asio::awaitable<void> wait_route_fixup_gone(std::chrono::milliseconds budget) {
  std::optional<RunToken> finished;
  {
    std::lock_guard lock(slot().mutex);
    finished = slot().finished;
  }
  if (!finished || finished->is_cancelled()) co_return;
  auto race = finished->wait() || sleep_for(budget);
  co_await std::move(race);
  if (!finished->is_cancelled()) {
    kLog.warn("route fixup: the previous run's cleanup is still going; starting anyway",
              {{"budget_ms", static_cast<std::uint64_t>(budget.count())}});
  }
}

}  // namespace vexo::core::clash_adapter
