/*
 * Races one query against all configured endpoints and returns the first acceptable answer.
 * resolve hands race to a strand of the caller's executor; race checks the name, fetches the
 * shared client, starts one doh_query per endpoint and a timer, then judges the arrivals one at a
 * time. The process-wide endpoint table is read and replaced under one mutex.
 */
#include "core/doh/doh_resolver.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "core/doh/arrivals.hpp"
#include "core/doh/doh_query.hpp"

namespace vexo::core::doh {

namespace asio = boost::asio;

namespace {

std::mutex& doh_endpoints_lock() {
  static std::mutex lock;
  return lock;
}

// Touch the returned reference only while holding doh_endpoints_lock().
std::vector<std::string>& doh_endpoints_slot() {
  static std::vector<std::string> endpoints = default_doh_endpoints();
  return endpoints;
}

}  // namespace

std::vector<std::string> default_doh_endpoints() {
  return {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query", "https://9.9.9.9/dns-query"};
}

std::vector<std::string> doh_endpoints() {
  std::lock_guard guard(doh_endpoints_lock());
  // The copy is made before the guard is released.
  return doh_endpoints_slot();
}

void set_doh_endpoints(std::vector<std::string> endpoints) {
  std::lock_guard guard(doh_endpoints_lock());
  doh_endpoints_slot() = std::move(endpoints);
}

DohResolver::DohResolver(DohOptions options) : options_(std::move(options)) {}

bool acceptable_doh_answer(const std::vector<Address>& addresses, AddressRefusal refused) {
  // The empty check is needed: none_of is true for an empty range.
  return !addresses.empty() && std::none_of(addresses.begin(), addresses.end(), refused);
}

DohOptions doh_lookup_options(std::chrono::nanoseconds budget) {
  DohOptions options;
  options.limit = budget;
  options.refused = is_local_address;
  return options;
}

asio::awaitable<LookupResult> doh_lookup(std::string name, Family family, std::chrono::nanoseconds budget) {
  // This frame keeps the resolver alive while resolve, which uses its members, is suspended.
  auto resolver = std::make_shared<DohResolver>(doh_lookup_options(budget));
  co_return co_await resolver->resolve(std::move(name), family);
}

const std::expected<DohHttpClientPtr, LookupError>& DohResolver::client() {
  // Concurrent first callers wait here for one build. client_ is not written afterwards, so the
  // returned reference stays valid as long as the resolver.
  std::call_once(client_once_, [this] {
    auto made = options_.make_client ? options_.make_client() : build_doh_http_client(options_.limit, options_.roots);
    if (made) {
      client_.emplace(std::move(*made));
      return;
    }
    const DohFailure failed = made.error();
    client_.emplace(std::unexpected(
        LookupError{LookupErrorKind::Client,
                    "the DNS-over-HTTPS client could not be made (" + std::string(doh_failure_name(failed.kind)) + ")",
                    failed.code()}));
  });
  return *client_;
}

asio::awaitable<LookupResult> DohResolver::resolve(std::string name, Family family) {
  const auto executor = co_await asio::this_coro::executor;
  auto work = race(std::move(name), family);
  co_return co_await on_strand_of(executor, std::move(work));
}

asio::awaitable<LookupResult> DohResolver::race(std::string name, Family family) {
  auto query = make_query(name, family, 0);
  if (!query) co_return std::unexpected(std::move(query.error()));
  const auto& client = this->client();
  if (!client) co_return std::unexpected(client.error());
  if (options_.endpoints.empty()) {
    co_return std::unexpected(LookupError{LookupErrorKind::Transport, "no DNS-over-HTTPS endpoint", 0});
  }

  const std::size_t endpoints = options_.endpoints.size();
  // Endpoints use tags 0 to n-1, so n is free: with three endpoints the timer is 3.
  const std::size_t timer_tag = endpoints;
  Arrivals<LookupResult> arrivals(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < endpoints; ++i) {
    arrivals.start(i,
                   [client = *client, endpoint = options_.endpoints[i], query = *query,
                    limit = options_.limit]() -> asio::awaitable<LookupResult> {
                     co_return co_await doh_query(client, endpoint, query, limit);
                   });
  }
  arrivals.start_timer(timer_tag, options_.limit, LookupResult(std::unexpected(timed_out_error())));

  bool seen = false;
  std::optional<LookupError> last;
  std::size_t answered = 0;
  while (answered < endpoints) {
    auto arrival = co_await arrivals.next();
    if (!arrival) break;
    if (arrival->tag == timer_tag) {
      // Replaces an earlier failure: a 403 followed by the timer reports TimedOut.
      last = timed_out_error();
      break;
    }
    ++answered;
    auto& result = *arrival->value;
    if (!result) {
      last = std::move(result.error());
      continue;
    }
    if (acceptable_doh_answer(*result, options_.refused)) co_return std::move(*result);
    seen = true;
  }
  // A refused or empty answer outranks failures and the time-out, whatever the order of arrival.
  if (seen) co_return std::vector<Address>{};
  // Reached without a reason only when the arrivals ended before any result.
  if (!last) last = timed_out_error();
  co_return std::unexpected(std::move(*last));
}

}  // namespace vexo::core::doh
