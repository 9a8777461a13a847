#include "engine/proxy/group/smart/smart_group.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/encoding/debug_text.hpp"
#include "base/log/log.hpp"

namespace vexo::engine::proxy::group::smart {

namespace asio = boost::asio;
using session::IoError;
using session::IoResult;

namespace {

constexpr log::Logger kLog("vexo_wg_core::smart");
constexpr std::string_view kNoProxy = "no available proxy in smart group";
constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::milliseconds(5000);

struct Destination {
  std::string site;
  std::optional<std::string> ip;
};

Destination destination_of(const session::Session& session) {
  Destination out{session::socks_addr_host(session.destination), std::nullopt};
  if (auto ip = session::socks_addr_ip(session.destination)) out.ip = ip->to_string();
  return out;
}

double trend_factor(Trend t) {
  switch (t) {
    case Trend::Improving:
      return 0.9;
    case Trend::Degrading:
      return 1.1;
    case Trend::Stable:
      break;
  }
  return 1.0;
}

double history_term(const SiteStats* record, double fallback, std::uint64_t now_secs) {
  if (record == nullptr) return fallback;
  return (2 - success_rate(*record)) * delay_score(*record, now_secs) * trend_factor(trend(*record));
}

void log_history(std::string_view group, std::string_view member, std::string_view kind, const SiteStats* record,
                 std::uint64_t now_secs) {
  if (record == nullptr || !kLog.enabled(log::Level::Debug)) return;
  kLog.debug("{} proxy {} {} history - avg delay: {:.1f}ms, success rate: {:.1f}%, trend: {}, stability: {:.2f}", group,
             member, kind, delay_score(*record, now_secs), success_rate(*record) * 100, trend_text(trend(*record)),
             deviation(*record));
}

}  // namespace

struct SmartGroup::Shared {
  explicit Shared(SmartState s, Clock c) : state(std::move(s)), clock(std::move(c)) {}
  // Held for one update or one scoring pass, never across a wait.
  mutable std::mutex mutex;
  SmartState state;
  Clock clock;
};

// The periodic save. Its timer and stop flag are touched only on its
// strand, so the group's destructor can stop it from any thread.
struct SmartGroup::SaveTask {
  explicit SaveTask(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stop = false;
};

namespace {

asio::awaitable<void> save_loop(std::shared_ptr<SmartGroup::Shared> shared, std::shared_ptr<SmartGroup::SaveTask> task,
                                SmartStatsStorePtr store, std::string name) {
  // The first save comes at once, so the store holds the group's record
  // from its build on; then one every period.
  for (;;) {
    // Read before copying: a stop that comes during this save still gets
    // one more save with what was learnt meanwhile.
    const bool last = task->stop;
    SmartStateData copy;
    {
      std::lock_guard guard(shared->mutex);
      copy = shared->state.data();
    }
    co_await store->store(name, std::move(copy));
    if (last) co_return;
    if (!task->stop) {
      task->timer.expires_after(kSavePeriod);
      co_await task->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace

std::string session_key(const session::Session& session) {
  return fmt::format("{}:{}->{}", session::network_text(session.network), session::to_string(session.source),
                     session::socks_addr_display(session.destination));
}

asio::awaitable<SmartGroupPtr> make_smart_group(SmartOptions options, std::vector<ProxyProviderPtr> providers,
                                                proxy_manager::ProxyManager manager, SmartStatsStorePtr store,
                                                asio::any_io_executor executor, Clock clock) {
  SmartState state;
  if (store) {
    kLog.info("{} attempting to load smart stats from cache", options.name);
    // Awaited on the caller's runtime: the store's own lock may be held by
    // another task of this runtime, which a blocking wait would starve.
    if (auto saved = co_await store->load(options.name)) {
      kLog.info("{} successfully loaded smart stats from cache", options.name);
      state = SmartState(std::move(*saved));
    } else {
      kLog.info("{} no smart stats found in cache, initializing new state", options.name);
    }
  }
  auto shared = std::make_shared<SmartGroup::Shared>(std::move(state), std::move(clock));
  std::shared_ptr<SmartGroup::SaveTask> save;
  if (store) {
    save = std::make_shared<SmartGroup::SaveTask>(executor);
    asio::co_spawn(save->strand, save_loop(shared, save, store, options.name), asio::detached);
  }
  co_return std::make_shared<SmartGroup>(std::move(options), std::move(providers), std::move(manager),
                                         std::move(shared), std::move(save));
}

SmartGroup::SmartGroup(SmartOptions options, std::vector<ProxyProviderPtr> providers,
                       proxy_manager::ProxyManager manager, std::shared_ptr<Shared> shared,
                       std::shared_ptr<SaveTask> save)
    : options_(std::move(options)),
      providers_(std::move(providers)),
      manager_(std::move(manager)),
      shared_(std::move(shared)),
      save_(std::move(save)) {}

SmartGroup::~SmartGroup() {
  if (!save_) return;
  asio::post(save_->strand, [task = save_] {
    task->stop = true;
    task->timer.cancel();
  });
}

std::string SmartGroup::debug_text() const {
  const auto retries = options_.max_retries ? fmt::format("Some({})", *options_.max_retries) : std::string("None");
  return fmt::format("SmartHandler {{ name: {}, udp: {}, max_retries: {} }}", encoding::debug_quoted(options_.name),
                     options_.udp, retries);
}

asio::awaitable<bool> SmartGroup::support_udp() const { co_return options_.udp; }

asio::awaitable<stream::ConnectorSupport> SmartGroup::support_connector() const {
  co_return stream::ConnectorSupport::TcpOnly;
}

asio::awaitable<std::vector<OutboundHandlerPtr>> SmartGroup::group_members() const {
  co_return co_await group_members_of(providers_, false);
}

asio::awaitable<OutboundHandlerPtr> SmartGroup::current_member() const { co_return nullptr; }

asio::awaitable<nlohmann::ordered_json> SmartGroup::group_as_map() const { co_return co_await describe_group(*this); }

SmartStateData SmartGroup::statistics() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->state.data();
}

asio::awaitable<std::optional<std::pair<OutboundHandlerPtr, double>>> SmartGroup::smart_select(
    const session::Session& session) const {
  const auto& group = options_.name;
  auto members = co_await group_members();
  if (members.empty()) {
    kLog.debug("{} no proxies available", group);
    co_return std::nullopt;
  }
  const auto dest = destination_of(session);
  kLog.debug("{} selecting proxy for site: {}, ip: {}", group, dest.site,
             dest.ip ? fmt::format("Some(\"{}\")", *dest.ip) : std::string("None"));

  const auto key = session_key(session);
  std::optional<TrafficPattern> pattern;
  {
    std::lock_guard guard(shared_->mutex);
    const auto now = shared_->clock();
    shared_->state.upkeep(now);
    pattern = shared_->state.pattern(key, now);
  }
  if (pattern) kLog.debug("{} using traffic pattern analysis for session {}", group, key);

  std::optional<std::pair<TrafficCategory, double>> category;
  const auto weights = choose_weights(pattern, dest.site, session.network == session::Network::Udp,
                                      session::socks_addr_port(session.destination), &category);
  if (category) {
    kLog.debug("Traffic pattern analysis for {}: {} (confidence: {:.2f})", dest.site, category_name(category->first),
               category->second);
  }
  const double bandwidth = options_.bandwidth_weight.value_or(0);

  struct Candidate {
    OutboundHandlerPtr member;
    double score;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(members.size());
  {
    std::lock_guard guard(shared_->mutex);
    const auto& state = shared_->state;
    const auto now_secs = shared_->clock().unix_secs;
    for (auto& member : members) {
      const std::string_view name = member->handler_name();
      MemberMetrics m;
      if (auto d = manager_.last_delay(name)) m.delay = std::chrono::duration<double, std::milli>(*d).count();
      m.loss = manager_.packet_loss(name).value_or(1.0);
      m.rtt = manager_.average_delay(name).value_or(9999);
      m.alive = manager_.proxy_state(name);
      const SiteStats* site_record = state.record(name, dest.site);
      const SiteStats* ip_record = dest.ip ? state.record(name, *dest.ip) : nullptr;
      m.site_term = history_term(site_record, m.delay, now_secs);
      m.ip_term = history_term(ip_record, m.delay, now_secs);
      m.stability = (site_record ? deviation(*site_record) / 2 : 0) + (ip_record ? deviation(*ip_record) / 2 : 0);
      m.penalty = state.penalty(name);
      const double score = member_score(m, weights, bandwidth);
      if (kLog.enabled(log::Level::Debug)) {
        kLog.debug("{} proxy {} metrics - delay: {:.1f}ms, loss: {:.1f}%, rtt: {:.1f}ms, alive: {}", group, name,
                   m.delay, m.loss * 100, m.rtt, m.alive);
        kLog.debug(
            "{} using tuning weights - delay: {:.2f}, loss: {:.1f}, rtt: {:.2f}, alive_penalty: {:.1f}, "
            "bandwidth: {:.2f}",
            group, weights.delay_or_default(), weights.loss_or_default(), weights.rtt_or_default(),
            weights.alive_penalty_or_default(), bandwidth);
        log_history(group, name, "site", site_record, now_secs);
        log_history(group, name, "IP", ip_record, now_secs);
        kLog.debug("{} proxy {} current penalty score: {:.1f}", group, name, m.penalty);
        kLog.debug("{} proxy {} final score: {:.1f}", group, name, score);
      }
      candidates.push_back({std::move(member), score});
    }
  }
  std::ranges::stable_sort(candidates, {}, &Candidate::score);
  if (candidates.empty()) {
    kLog.debug("{} no candidates after filtering", group);
    co_return std::nullopt;
  }
  kLog.debug("{} selected proxy: {}", group, candidates.front().member->handler_name());
  co_return std::pair{std::move(candidates.front().member), candidates.front().score};
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> SmartGroup::connect_stream(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  const auto& group = options_.name;
  kLog.debug("{} starting smart proxy selection", group);
  const auto dest = destination_of(session);
  const auto key = session_key(session);
  {
    std::lock_guard guard(shared_->mutex);
    const auto now = shared_->clock();
    shared_->state.register_session(key, now);
    shared_->state.note_connection(key, now);
  }
  std::uint32_t limit = 0;
  {
    std::lock_guard guard(shared_->mutex);
    limit = shared_->state.attempt_limit(dest.site, options_.max_retries);
  }
  kLog.debug("{} starting adaptive retry for {}, max_retries: {}", group, dest.site, limit);

  std::set<std::string> tried;
  std::uint32_t attempts = 0;
  auto pause = std::chrono::milliseconds(kFirstPause);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (attempts < limit) {
    auto choice = co_await smart_select(session);
    if (!choice) break;
    const OutboundHandlerPtr member = std::move(choice->first);
    std::string name(member->handler_name());
    // Chosen again although it failed: its penalty still leaves it first.
    if (!tried.insert(name).second) {
      ++attempts;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = co_await member->connect_stream(session, resolver);
    if (result) {
      const double delay_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      {
        std::lock_guard guard(shared_->mutex);
        const auto now = shared_->clock();
        shared_->state.record_attempt(name, dest.site, dest.ip, delay_ms, true, now);
        shared_->state.add_bytes(key, 500, 500, now);
      }
      kLog.debug("{} successfully connected to {} via {}, delay: {:.2f}ms, attempts: {}", group, dest.site, name,
                 delay_ms, attempts + 1);
      auto out = stream::chained_stream(std::move(*result), group);
      kLog.debug("{} successfully connected using smart selection", group);
      co_return out;
    }
    kLog.debug("{} proxy {} connection failed: {}", group, name, result.error().display());
    {
      std::lock_guard guard(shared_->mutex);
      const auto now = shared_->clock();
      shared_->state.record_attempt(name, dest.site, dest.ip, 0, false, now);
      shared_->state.note_connection(key, now);
    }
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestPause));
    ++attempts;
    kLog.debug("{} retry {} of {} for {}, next delay: {}ms", group, attempts, limit, dest.site,
               attempts < limit ? pause.count() : 0);
  }

  std::string error;
  if (tried.empty()) {
    kLog.debug(kNoProxy);
    error = kNoProxy;
  } else {
    std::string names;
    for (const auto& n : tried) names += (names.empty() ? "" : ", ") + encoding::debug_quoted(n);
    kLog.debug("all proxies failed: [{}]", names);
    error = fmt::format("smart proxy selection failed after {} retries", attempts);
  }
  kLog.debug("{} failed to connect with all available proxies: {}", group, error);
  co_return std::unexpected(IoError::other(std::move(error)));
}

asio::awaitable<IoResult<stream::ProxyDatagramPtr>> SmartGroup::connect_datagram(
    const session::Session& session, const stream::ResolverPtr& resolver) const {
  auto choice = co_await smart_select(session);
  if (!choice) co_return std::unexpected(IoError::other(std::string(kNoProxy)));
  kLog.debug("{} use proxy {} (smart)", options_.name, choice->first->handler_name());
  auto result = co_await choice->first->connect_datagram(session, resolver);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return stream::chained_datagram(std::move(*result), options_.name);
}

asio::awaitable<IoResult<stream::ProxyStreamPtr>> SmartGroup::connect_stream_with_connector(
    const session::Session& session, const stream::ResolverPtr& resolver, const stream::ConnectorPtr& connector) const {
  auto choice = co_await smart_select(session);
  if (!choice) co_return std::unexpected(IoError::other(std::string(kNoProxy)));
  kLog.debug("{} use proxy {} (smart)", options_.name, choice->first->handler_name());
  co_return co_await choice->first->connect_stream_with_connector(session, resolver, connector);
}

}  // namespace vexo::engine::proxy::group::smart
