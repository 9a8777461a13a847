#pragma once
// A scripted prober and a sleep the test decides, for the lookup tests:
// every lookup answers by its key, at once or once a condition holds, and
// every wait ends at once or never (until it is cancelled).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/secure_lookup/prober.hpp"

namespace vexo::core::secure_lookup::test {

namespace scripted_detail {
namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using doh::LookupError;
using doh::LookupErrorKind;

inline constexpr std::chrono::hours kNever{1};

inline LookupResult failed() { return std::unexpected(LookupError{LookupErrorKind::Transport, "scripted failure", 0}); }

inline udp::endpoint server(std::string_view text) { return {asio::ip::make_address(text), 53}; }

// A prober whose every lookup is scripted by its key: "doh A", "doh AAAA",
// "udp A <address>", "udp AAAA <address>". A lookup answers at once, or
// once its condition holds; an unscripted one fails.
class ScriptedProber final : public Prober {
 public:
  struct Step {
    LookupResult result;
    std::function<bool()> ready;  // none: at once
  };

  void script(std::string key, LookupResult result, std::function<bool()> ready = nullptr) {
    steps_[std::move(key)] = Step{std::move(result), std::move(ready)};
  }

  bool asked(const std::string& key) const { return std::count(asked_.begin(), asked_.end(), key) > 0; }
  bool answered(const std::string& key) const { return std::count(answered_.begin(), answered_.end(), key) > 0; }
  bool asked_plain() const {
    return std::any_of(asked_.begin(), asked_.end(), [](const std::string& k) { return k.starts_with("udp"); });
  }
  bool asked_v6() const {
    return std::any_of(asked_.begin(), asked_.end(),
                       [](const std::string& k) { return k.find("AAAA") != std::string::npos; });
  }

  asio::awaitable<LookupResult> doh(std::string name, Family family) override {
    std::string key = std::string("doh ") + word(family);
    co_return co_await answer(named(name, std::move(key)));
  }
  asio::awaitable<LookupResult> plain(udp::endpoint at, std::string name, Family family) override {
    std::string key = std::string("udp ") + word(family) + " " + at.address().to_string();
    co_return co_await answer(named(name, std::move(key)));
  }

 private:
  static const char* word(Family family) { return family == Family::V4 ? "A" : "AAAA"; }
  // "<name> <key>" when that is scripted (lookups of several names), else
  // the key alone.
  std::string named(const std::string& name, std::string key) const {
    std::string with_name = name + " " + key;
    return steps_.count(with_name) > 0 ? with_name : key;
  }

  asio::awaitable<LookupResult> answer(std::string key) {
    asked_.push_back(key);
    const auto found = steps_.find(key);
    if (found == steps_.end()) co_return failed();
    const Step step = found->second;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int polls = 0; step.ready && !step.ready(); ++polls) {
      if (polls > 5000) co_return failed();
      timer.expires_after(2ms);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The lookup has what it needed and let this one go.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return failed();
      }
    }
    answered_.push_back(key);
    co_return step.result;
  }

  std::map<std::string, Step> steps_;
  std::vector<std::string> asked_;
  std::vector<std::string> answered_;
};


// Waits that end at once for the spans released, never for the others;
// every asked span is noted.
class ManualSleep {
 public:
  std::set<std::chrono::nanoseconds> released;
  // A span that ends once its condition holds (looked at every 2 ms).
  std::map<std::chrono::nanoseconds, std::function<bool()>> until;
  std::vector<std::chrono::nanoseconds> asked;

  Sleep sleep() {
    return [this](std::chrono::nanoseconds span) -> asio::awaitable<void> {
      asked.push_back(span);
      if (released.count(span) > 0) co_return;
      if (auto found = until.find(span); found != until.end()) {
        const auto ready = found->second;
        asio::steady_timer poll(co_await asio::this_coro::executor);
        while (!ready()) {
          poll.expires_after(2ms);
          auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
        co_return;
      }
      asio::steady_timer never(co_await asio::this_coro::executor);
      never.expires_at(std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    };
  }
};

}  // namespace scripted_detail

using scripted_detail::failed;
using scripted_detail::kNever;
using scripted_detail::ManualSleep;
using scripted_detail::ScriptedProber;
using scripted_detail::server;

}  // namespace vexo::core::secure_lookup::test
