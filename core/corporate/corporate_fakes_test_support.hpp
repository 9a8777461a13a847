/*
 * Lets a test play the engine's side of a corporate connection on one io_context. FakeEngine logs
 * the layer calls it receives, answers them from public fields the test sets, and hands out a new
 * FakeLink for each tunnel it accepts. The test fetches that link to publish statuses, end the
 * sender or see whether it was stopped. drive_until() and run_task() turn the loop on the calling
 * thread, so the tasks under test advance while a test waits in them.
 */
#pragma once
// Test support: an engine whose corporate layer is a record of calls, links
// whose status a test sets, and a loop driver for the manager's tasks.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "core/corporate/engine_seam.hpp"

namespace vexo::core::corporate::testing {

class FakeLink final : public CorpLink {
 public:
  // Reading marks the current version as seen, which is why `seen_` is mutable; next_change() then
  // waits for a later set().
  CorpLinkStatus status() const override {
    std::lock_guard lock(mutex_);
    seen_ = version_;
    return status_;
  }
  void set(CorpLinkStatus status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
    // Moves even when the new status equals the old one. Two calls before a read give a single
    // change: version 2 against seen 0, until status() makes both 2.
    ++version_;
  }
  void drop_sender() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  // A fake: it looks again every millisecond of the loop's time.
  boost::asio::awaitable<Wake> next_change() override {
    for (;;) {
      {
        // The inner block releases the lock before the wait; held across co_await, it would block
        // a set() or stop() made on the loop's own thread.
        std::lock_guard lock(mutex_);
        // The order matters: a stop outranks an unread status, and an unread status outranks a
        // lost sender, so a last status set just before drop_sender() is still delivered. `seen_`
        // is left alone here, so a caller that skips status() gets Changed again at once.
        if (stopped_) co_return Wake::Stopped;
        if (version_ != seen_) co_return Wake::Changed;
        if (gone_) co_return Wake::SenderGone;
      }
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  bool stopped() const override {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  CorpLinkStatus status_ = engine::proxy::openconnect::CorpLinkStarting{};
  std::uint64_t version_ = 0;
  mutable std::uint64_t seen_ = 0;
  bool gone_ = false;
  bool stopped_ = false;
};

class FakeEngine final : public CorporateEngine {
 public:
  explicit FakeEngine(boost::asio::io_context& context) : context_(context) {}

  boost::asio::any_io_executor executor() const override { return context_.get_executor(); }
  std::vector<std::string> layer_names() const override {
    std::lock_guard lock(mutex_);
    return names;
  }
  EngineResult<void> hold_without_session(const std::string& name, std::optional<CorpRouteSet> route_set,
                                          std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    // Logged ahead of the closed check, so a refused call shows up in `calls` too.
    calls.push_back("hold " + name);
    if (closed) return std::unexpected(EngineRefusal{true, "the layer is closed"});
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    // Without a route set, routes recorded earlier for this name stay.
    if (route_set) routes[name] = *route_set;
    return {};
  }
  EngineResult<void> set_routes(const std::string& name, const CorpRouteSet& route_set) override {
    std::lock_guard lock(mutex_);
    calls.push_back("routes " + name);
    if (closed) return std::unexpected(EngineRefusal{true, "the layer is closed"});
    if (std::ranges::find(names, name) == names.end())
      return std::unexpected(EngineRefusal{false, "no such connection"});
    routes[name] = route_set;
    return {};
  }
  void remove(const std::string& name) override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove " + name);
    std::erase(names, name);
    routes.erase(name);
  }
  std::optional<std::string> pick_dialer(bool via_main_vpn) const override {
    if (via_main_vpn && has_proxy) return "PROXY";
    return std::nullopt;
  }
  boost::asio::awaitable<std::optional<std::vector<engine::session::IpAddr>>> resolve_gateway(
      std::string host, std::chrono::milliseconds) override {
    // The body has no co_await, so the lock is not held over a suspension. The call is logged when
    // the task first runs, not when it is created.
    std::lock_guard lock(mutex_);
    calls.push_back("resolve " + host);
    if (lookup_times_out) co_return std::nullopt;
    co_return gateway_answer;
  }
  boost::asio::awaitable<EngineResult<CorpLinkPtr>> add_tunnel(std::string name,
                                                               engine::proxy::openconnect::CorpProfile profile,
                                                               GatewaySession session,
                                                               std::optional<std::string> dialer,
                                                               std::optional<std::string>) override {
    std::lock_guard lock(mutex_);
    calls.push_back("add " + name + (dialer ? " via " + *dialer : std::string()));
    // Kept for refused attempts as well: entry i of both lists belongs to the same attempt, while
    // `links` grows only on success.
    added_profiles.push_back(profile);
    added_sessions.push_back(session);
    if (closed) co_return std::unexpected(EngineRefusal{true, "the layer is closed"});
    if (add_failure) co_return std::unexpected(EngineRefusal{false, *add_failure});
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    auto link = std::make_shared<FakeLink>();
    links.push_back(link);
    co_return link;
  }
  // With null here, a sign-in through the engine's flow stays on the system resolver.
  engine::dns::DnsResolverPtr resolver() const override { return nullptr; }
  engine::stream::OutboundHandlerPtr outbound(const std::string&) const override { return nullptr; }

  std::shared_ptr<FakeLink> last_link() const {
    std::lock_guard lock(mutex_);
    return links.empty() ? nullptr : links.back();
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls, {});
  }

  boost::asio::io_context& context_;
  mutable std::mutex mutex_;
  std::vector<std::string> names;
  std::map<std::string, CorpRouteSet> routes;
  std::vector<std::string> calls;
  std::vector<std::shared_ptr<FakeLink>> links;
  std::vector<engine::proxy::openconnect::CorpProfile> added_profiles;
  std::vector<GatewaySession> added_sessions;
  // The default is a lookup that ended without addresses; an empty optional would read as a lookup
  // that timed out.
  std::optional<std::vector<engine::session::IpAddr>> gateway_answer = std::vector<engine::session::IpAddr>{};
  bool lookup_times_out = false;
  bool closed = false;
  bool has_proxy = false;
  std::optional<std::string> add_failure;
};

// Runs the loop until `done` holds or nothing is left to run (a bounded
// number of handlers, never a time limit).
template <typename Pred>
bool drive_until(boost::asio::io_context& context, Pred done) {
  for (int i = 0; i < 200000; ++i) {
    if (done()) return true;
    // A context that ran out of work is stopped, and run_one() would return at once until it is
    // restarted.
    if (context.stopped()) context.restart();
    context.run_one();
  }
  return done();
}

// Runs one task to its end on the loop.
template <typename T>
T run_task(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  // The zero wait only polls. A blocking wait would stall this thread, which is the one running
  // the handlers that fulfil the future.
  drive_until(context, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // Rethrows an exception that ended the task.
  return future.get();
}

}  // namespace vexo::core::corporate::testing
