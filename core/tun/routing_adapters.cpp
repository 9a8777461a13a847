/*
 * Lets go of routing TUN devices left behind and waits until the system stops listing them.
 * destroy_routing_adapters hands each candidate name to release_tun_device, which attaches and
 * detaches again. wait_routing_adapters_gone only polls and removes nothing, so a device that
 * another process still holds uses up its budget. Neither reports a result to its caller: outcomes
 * go to the log.
 */
#include "core/tun/routing_adapters.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/records/adapter_support.hpp"
#include "platform/interface_aliases.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace vexo::core::tun {
namespace {

constexpr log::Logger kLog("vexo_wg_core::tun");
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr const char* kTunControl = "/dev/net/tun";

std::string errno_text(std::string_view what, int code) {
  return fmt::format("{}: {}", what, platform::os_error_text(code));
}

// Attaches to an existing TUN device of that name (never creating one:
// names that are no interface are skipped) and clears its persist flag.
// The device goes away when the returned descriptor closes, unless another
// process still holds it. False when the name is no TUN device or the
// attach fails.
bool release_tun_device(const std::string& name) {
  // ifr_name needs room for a terminating zero. With Linux's IFNAMSIZ of 16, "VexoWGRouting 9" (15
  // characters) passes, while "VexoWGRouting 10" (16) is skipped, as no interface can bear so long
  // a name.
  if (name.size() >= IFNAMSIZ || ::if_nametoindex(name.c_str()) == 0) return false;
  // The kernel refuses an attach whose multi-queue flag differs from the device's own, so the
  // plain mode is tried first and the multi-queue mode second.
  for (short queue_flag : {short(0), short(IFF_MULTI_QUEUE)}) {
    platform::UniqueFd fd(::open(kTunControl, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return false;
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | queue_flag);
    // Copies no terminator: the request was zeroed and the length check above leaves at least one
    // zero byte after the name.
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
      // EINVAL: another kind of device, or the other queue mode.
      if (errno == EINVAL) continue;
      kLog.debug("destroy_routing_adapters: open failed", {{"name", name}, {"error", errno_text("TUNSETIFF", errno)}});
      return false;
    }
    // A failure here is only logged and the name still counts as released, so true means that the
    // attach worked, not that the device is gone.
    if (::ioctl(fd.get(), TUNSETPERSIST, 0) != 0) {
      kLog.debug("destroy_routing_adapters: persist flag not cleared",
                 {{"name", name}, {"error", errno_text("TUNSETPERSIST", errno)}});
    }
    return true;
  }
  // Both queue modes gave EINVAL, so the name belongs to another kind of device, which stays as it
  // is.
  return false;
}

}  // namespace

std::vector<std::string> routing_adapter_candidates() {
  std::vector<std::string> names{std::string(records::kRoutingAdapterBase)};
  for (unsigned n = 1; n <= records::kNumberedRoutingAliases; ++n) {
    names.push_back(fmt::format("{} {}", records::kRoutingAdapterBase, n));
  }
  return names;
}

void destroy_routing_adapters() {
  // The stand-in for loading the adapter driver: the TUN control device.
  if (::access(kTunControl, R_OK | W_OK) != 0) {
    kLog.warn("destroy_routing_adapters: load failed; skipping", {{"error", errno_text(kTunControl, errno)}});
    return;
  }
  unsigned closed = 0;
  for (const std::string& name : routing_adapter_candidates()) {
    if (!release_tun_device(name)) continue;
    kLog.info("destroy_routing_adapters: present; closing the handle we opened", {{"name", name}});
    ++closed;
  }
  if (closed >= 1) {
    kLog.info("destroy_routing_adapters: closed handles to routing adapters", {{"closed", closed}});
  } else {
    kLog.debug("destroy_routing_adapters: none found");
  }
}

std::optional<std::string> find_resolvable_routing_alias() {
  auto aliases = platform::interface_aliases();
  if (aliases->luid_from_alias(records::kRoutingAdapterBase)) return std::string(records::kRoutingAdapterBase);
  return records::first_numbered_routing_alias(*aliases);
}

std::optional<std::string> find_listed_routing_adapter() {
  auto adapters = platform::network_interfaces()->list_adapters();
  // An empty list is a valid answer and means that nothing is left. Only a failed read goes on to
  // the aliases.
  if (adapters) return records::first_listed_routing_adapter(std::move(*adapters));
  kLog.debug("wait_routing_adapters_gone: adapter list unreadable; asking by alias",
             {{"error", adapters.error().text}});
  return find_resolvable_routing_alias();
}

boost::asio::awaitable<void> wait_routing_adapters_gone(std::chrono::milliseconds budget) {
  using Clock = std::chrono::steady_clock;
  // A steady clock keeps the budget independent of changes to the system time.
  const auto start = Clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  unsigned ticks = 0;
  // Looks before it sleeps, so with nothing listed the wait ends at once with ticks at 0.
  for (auto name = find_listed_routing_adapter(); name; name = find_listed_routing_adapter()) {
    // Checked only after a look that found something, so the wait can overrun by about one
    // interval: with 250 ms the looks fall near 0, 100, 200 and 300 ms, and the last one gives up.
    // A budget of 0 still gets one look.
    if (Clock::now() - start >= budget) {
      kLog.warn(
          "wait_routing_adapters_gone: adapter still listed after budget; proceeding anyway. The engine may take "
          "the adapter over as its own and skip its route setup",
          {{"budget_ms", static_cast<std::uint64_t>(budget.count())}, {"ticks", ticks}, {"stuck_name", *name}});
      co_return;
    }
    ++ticks;
    timer.expires_after(kPollInterval);
    // Suspends the coroutine without blocking the thread, so other work on the executor goes on
    // between looks.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (ticks >= 1) {
    kLog.info("wait_routing_adapters_gone: kernel released all routing adapters",
              {{"ticks", ticks}, {"elapsed_ms", elapsed_ms()}});
  }
  // Only noted, not waited for: a name can still resolve when no adapter bears it.
  if (auto stuck = find_resolvable_routing_alias()) {
    kLog.info("wait_routing_adapters_gone: alias still resolves, but no adapter of that name is listed; going ahead",
              {{"stuck_name", *stuck}});
  }
}

}  // namespace vexo::core::tun
