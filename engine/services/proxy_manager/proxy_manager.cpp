/*
 * Times HTTP requests sent through outbounds and keeps the outcomes in a table by outbound name. A
 * test enters through url_test_sampled, directly or from check, which starts one such test for
 * each outbound. It runs url_test once per sample, keeps the fastest success and passes a single
 * outcome to record. The query methods read that table under a shared lock, while record takes it
 * exclusively. The network epoch is read before the first sample and after the last, so a record
 * can tell whether the network held still meanwhile.
 */
#include "engine/services/proxy_manager/proxy_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/stream/network_change.hpp"

namespace vexo::engine::proxy_manager {
namespace {

namespace asio = boost::asio;
constexpr log::Logger kLog("vexo_wg_core::proxy_manager");

// The cast truncates: 1.9 ms gives 1, and anything under a millisecond gives 0.
std::int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

struct TestUrl {
  std::string scheme;
  std::string host;
};

// The URL as a test takes it: http or https with a host.
std::expected<TestUrl, std::string> parse_test_url(const std::string& url) {
  // parse_uri accepts absolute URLs only, so a bare "/x" without a scheme already fails here.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid url: {}: {}", url, parsed.error().message()));
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::unexpected(fmt::format("invalid url: {}: no host found", url));
  }
  std::string scheme(parsed->scheme());
  // Schemes are case-insensitive, so "HTTP" must pass the comparison below. The unsigned char
  // parameter keeps tolower defined for bytes above 127.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("invalid url: {}: unsupported scheme {}", url, scheme));
  }
  return TestUrl{scheme, std::string(parsed->encoded_host())};
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point time) {
  // Rounding down, not towards zero, keeps the rest between 0 and 999 ms even before 1970: -0.5 s
  // splits into second -1 and 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", secs, ms);
}

nlohmann::ordered_json DelayHistory::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["time"] = utc_text(time);
  out["delay"] = whole_ms(delay);
  return out;
}

std::expected<ProxyManager, std::string> ProxyManager::create(std::optional<std::uint32_t> routing_mark,
                                                              stream::ResolverPtr resolver, EpochSource epoch,
                                                              InterfaceSource iface) {
  auto client = http::create_download_client(std::move(resolver));
  if (!client) return std::unexpected(client.error().message());
  auto settings = std::make_shared<Settings>();
  settings->routing_mark = routing_mark;
  settings->client = std::move(*client);
  // url_test_sampled calls the epoch source without checking it, so it must never be an empty
  // function. The interface source may be empty and is checked before use.
  settings->epoch = epoch ? std::move(epoch) : EpochSource(stream::network_epoch);
  settings->iface = std::move(iface);
  // From here on the settings are reachable only as const, which lets concurrent tests read them
  // without a lock.
  return ProxyManager(std::move(settings), std::make_shared<Table>());
}

ProxyManager ProxyManager::isolated() const { return ProxyManager(settings_, std::make_shared<Table>()); }

// Takes one sample and writes no record; every failure comes back as text for url_test_sampled to
// keep.
asio::awaitable<UrlTestResult> ProxyManager::url_test(const OutboundHandlerPtr& outbound, const std::string& url,
                                                      std::chrono::nanoseconds limit) const {
  const std::string name(outbound->handler_name());
  kLog.trace("started", {{"outbound", name}, {"url", url}});
  auto target = parse_test_url(url);
  if (!target) co_return std::unexpected(target.error());

  session::Session session;
  session.network = session::Network::Tcp;
  // Asked again for every sample, so a later sample uses whatever interface the source returns by
  // then.
  if (settings_->iface) session.iface = settings_->iface();
  session.so_mark = settings_->routing_mark;

  http::HttpRequest request;
  request.uri = url;
  request.headers = {{"Host", target->host}, {"Connection", "Close"}};
  http::RequestTiming timing;
  http::ThroughOptions options;
  // Both phases get the full limit instead of sharing it, so one sample can last longer than
  // `limit`.
  options.connect_limit = limit;
  options.response_limit = limit;
  // The client fills this local through the pointer, so `timing` has to stay in place until the
  // await below is over.
  options.timing = &timing;
  auto response = co_await http::http_request_through(*settings_->client, outbound, std::move(session),
                                                      std::move(request), options);
  using Phase = http::RequestTiming::Phase;
  if (!response) {
    const auto& error = response.error();
    const bool timed_out = error.kind() == session::IoErrorKind::TimedOut;
    // The phase tells how far the request got and so picks the error text. A timeout while
    // connecting gets a fixed text, a TLS failure keeps the client's message, and only failures
    // while waiting for the response are logged here.
    switch (timing.phase) {
      case Phase::Connect:
        co_return std::unexpected(timed_out ? std::string("URL test timeout") : error.message());
      case Phase::Tls:
        co_return std::unexpected(error.message());
      case Phase::Response:
        if (timed_out) {
          kLog.warn("timed out", {{"outbound", name}, {"url", url}});
          co_return std::unexpected(fmt::format("timeout for {}", url));
        }
        kLog.warn("failed", {{"outbound", name}, {"url", url}, {"error", error.message()}});
        co_return std::unexpected(fmt::format("urltest for proxy {} failed: {}", name, error.message()));
    }
  }
  // Any status counts; the body is left unread and goes with the response.
  kLog.trace("success", {{"outbound", name},
                         {"delay_ms", static_cast<std::int64_t>(whole_ms(timing.response))},
                         {"status", response->status()}});
  // With 20 ms to connect, 30 ms for TLS and 50 ms to the response, delay is 50 ms and overall is
  // 100 ms.
  co_return UrlTestDelay{timing.response, timing.connect + timing.tls + timing.response};
}

// Samples run one after another, and the coroutine owns `outbound` and `url` because url_test
// holds references to them across its awaits. Samples of 80 ms, a failure and 60 ms give a success
// of 60 ms and one history entry.
asio::awaitable<UrlTestResult> ProxyManager::url_test_sampled(OutboundHandlerPtr outbound, std::string url,
                                                              std::optional<std::chrono::nanoseconds> timeout,
                                                              std::uint8_t samples) const {
  const std::string name(outbound->handler_name());
  const std::chrono::nanoseconds limit = timeout.value_or(kDefaultTestTimeout);
  // At least one sample always runs, so after the loop either `best` or `last_error` is set.
  const unsigned count = std::clamp<unsigned>(samples, 1, kMaxSamples);
  const std::uint64_t epoch_start = settings_->epoch();

  std::optional<UrlTestDelay> best;
  std::optional<std::string> last_error;
  for (unsigned i = 0; i < count; ++i) {
    auto sample = co_await url_test(outbound, url, limit);
    if (!sample) {
      // A failed sample does not end the loop; its error is returned only if no sample succeeds,
      // and then the last one wins.
      last_error = sample.error();
    } else if (!best || sample->delay < best->delay) {
      best = *sample;  // a tie keeps the earlier sample
    }
  }
  UrlTestResult result = best ? UrlTestResult(*best)
                              : UrlTestResult(std::unexpected(last_error.value_or("no delay sample ran")));
  // Read before record takes the table lock, so the epoch source is never called under it.
  const std::uint64_t epoch_end = settings_->epoch();
  record(name, result, epoch_start, epoch_end, std::chrono::system_clock::now());
  co_return result;
}

// Const because it changes the shared table and not the manager itself. The exclusive lock makes
// flag, history, epoch and count change together for readers.
void ProxyManager::record(const std::string& name, const UrlTestResult& result, std::uint64_t epoch_start,
                          std::uint64_t epoch_end, std::chrono::system_clock::time_point finished) const {
  std::unique_lock lock(table_->mutex);
  // The first test of a name creates its record here.
  auto& rec = table_->records[name];
  rec.alive = result.has_value();
  // A failure is stored as a delay of zero, the mark by which packet_loss counts it.
  rec.history.push_back(DelayHistory{result ? result->delay : std::chrono::nanoseconds{}, finished});
  while (rec.history.size() > kMaxHistory) rec.history.pop_front();
  // A test that straddles a network change says nothing about the new network.
  rec.epoch = epoch_start == epoch_end ? std::optional<std::uint64_t>(epoch_start) : std::nullopt;
  // The count is not capped like the history: after 11 tests it is 11 while 10 entries remain.
  ++rec.tests;
}

namespace {

// The manager is taken by value, so the task holds its own share of the settings and the table.
asio::awaitable<UrlTestResult> check_one(ProxyManager manager, OutboundHandlerPtr outbound, std::string url,
                                         std::optional<std::chrono::nanoseconds> timeout) {
  // `outbound` and `url` are copied, not moved, because the warning below still needs them.
  auto result = co_await manager.url_test_sampled(outbound, url, timeout, 1);
  if (!result) kLog.warn(fmt::format("healthcheck {} -> {} failed: {}", outbound->handler_name(), url, result.error()));
  co_return result;
}

}  // namespace

asio::awaitable<std::vector<UrlTestResult>> ProxyManager::check(std::vector<OutboundHandlerPtr> outbounds,
                                                                std::string url,
                                                                std::optional<std::chrono::nanoseconds> timeout) const {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<UrlTestResult>>(), asio::deferred));
  // Each test runs as a task of its own; all of them at once.
  std::vector<Op> ops;
  ops.reserve(outbounds.size());
  for (const auto& outbound : outbounds) {
    // A deferred operation does not start here; the parallel group launches them together.
    ops.push_back(asio::co_spawn(ex, check_one(*this, outbound, url, timeout), asio::deferred));
  }
  std::vector<UrlTestResult> results;
  if (ops.empty()) co_return results;
  auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;  // the values come in the order of the operations
  results.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A task that ended with an exception becomes an error in its own slot, so result i still
    // belongs to outbound i.
    if (errors[i]) {
      results.push_back(std::unexpected(std::string("url test failed unexpectedly")));
    } else {
      results.push_back(std::move(values[i]));
    }
  }
  co_return results;
}

bool ProxyManager::proxy_state(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->records.find(name);
  return it == table_->records.end() || it->second.alive;
}

// The flag comes from the latest test, so one failure hides earlier delays: a history of 40 ms,
// then a failure, gives none.
std::optional<std::chrono::nanoseconds> ProxyManager::last_delay(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->records.find(name);
  if (it == table_->records.end()) return std::nullopt;  // alive, but never measured
  if (!it->second.alive || it->second.history.empty()) return std::nullopt;
  return it->second.history.back().delay;
}

std::vector<DelayHistory> ProxyManager::delay_history(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->records.find(name);
  if (it == table_->records.end()) return {};
  // Copied under the lock, oldest first, so the caller can keep the list while new tests are
  // recorded.
  return {it->second.history.begin(), it->second.history.end()};
}

// Failures pull the mean down: 40 ms, a failure and 80 ms give 40.
std::optional<double> ProxyManager::average_delay(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->records.find(name);
  if (it == table_->records.end() || it->second.history.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& entry : it->second.history) sum += std::chrono::duration<double, std::milli>(entry.delay).count();
  return sum / static_cast<double>(it->second.history.size());
}

std::optional<double> ProxyManager::packet_loss(std::string_view name) const {
  std::shared_lock lock(table_->mutex);
  auto it = table_->records.find(name);
  if (it == table_->records.end() || it->second.history.empty()) return std::nullopt;
  // Two zero delays among ten entries give 0.2.
  const auto failed = std::count_if(it->second.history.begin(), it->second.history.end(),
                                    [](const DelayHistory& e) { return e.delay == std::chrono::nanoseconds{}; });
  return static_cast<double>(failed) / static_cast<double>(it->second.history.size());
}

std::vector<LivenessEntry> ProxyManager::liveness_snapshot(const std::vector<std::string>& names) const {
  // One lock covers the whole loop, so all entries show the same moment. They follow the order of
  // `names`, duplicates included.
  std::shared_lock lock(table_->mutex);
  std::vector<LivenessEntry> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = table_->records.find(name);
    if (it == table_->records.end() || it->second.history.empty()) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(Liveness{it->second.epoch, it->second.tests, it->second.alive});
    }
  }
  return out;
}

}  // namespace vexo::engine::proxy_manager
