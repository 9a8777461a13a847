#include "core/doh/doh_resolver.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/doh/arrivals.hpp"
#include "core/doh/doh_query.hpp"

namespace vexo::core::doh {

namespace asio = boost::asio;

DohResolver::DohResolver(DohOptions options) : options_(std::move(options)) {}

bool acceptable_doh_answer(const std::vector<Address>& addresses) {
  return !addresses.empty() && std::none_of(addresses.begin(), addresses.end(), is_unusable_doh_address);
}

const std::expected<engine::http::EngineHTTPClientPtr, LookupError>& DohResolver::client() {
  std::call_once(client_once_, [this] {
    auto failed = [](std::string reason) {
      return std::unexpected(
          LookupError{LookupErrorKind::Client, "the DNS-over-HTTPS client could not be made: " + reason, 0});
    };
    if (options_.make_client) {
      auto made = options_.make_client();
      if (made) {
        client_.emplace(std::move(*made));
      } else {
        client_.emplace(failed(std::move(made.error())));
      }
      return;
    }
    engine::http::DownloadClientOptions engine_options;
    engine_options.connect_timeout = options_.limit;
    engine_options.idle_timeout = options_.limit;
    engine_options.roots = options_.roots;
    auto made = engine::http::create_download_client(nullptr, nullptr, std::move(engine_options));
    if (made) {
      client_.emplace(std::move(*made));
    } else {
      client_.emplace(failed(made.error().message()));
    }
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
  const std::size_t timer_tag = endpoints;
  Arrivals<LookupResult> arrivals(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < endpoints; ++i) {
    arrivals.start(i, [client = *client, endpoint = options_.endpoints[i], query = *query,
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
      last = timed_out_error();
      break;
    }
    ++answered;
    auto& result = *arrival->value;
    if (!result) {
      last = std::move(result.error());
      continue;
    }
    if (acceptable_doh_answer(*result)) co_return std::move(*result);
    seen = true;
  }
  if (seen) co_return std::vector<Address>{};
  if (!last) last = timed_out_error();
  co_return std::unexpected(std::move(*last));
}

}  // namespace vexo::core::doh
