/*
 * Tests the delays of a named set of members and keeps the results under the caller's key.
 * testMembers guards against a second run of the same key, and runTest pairs each member with its
 * text, then picks one of two ways. Without a tunnel probe the whole list goes to one throw-away
 * stream; with one, a worker pool tests the members singly through the running tunnel. Both ways
 * end in store(), which writes a row and signals the change. Copies of alive_ tell late callbacks
 * that the object is gone.
 */
#include "app/tunnels/auto/member_delay_tester.hpp"

#include <QString>

#include <exception>
#include <utility>

#include "app/bridge/stream.hpp"
#include "app/diagnostics/scrub/error_log_text.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::tunnels {

namespace member_delay_tester_detail {

struct PoolState {
  // Index of the next item to hand out; the workers share it, and it only grows.
  std::size_t next = 0;
  std::size_t items = 0;
  std::function<bridge::Future<void>(std::size_t)> each;
};

bridge::Future<void> poolWorker(std::shared_ptr<PoolState> pool) {
  while (pool->next < pool->items) {
    // There is no suspension between the check and the increment, so workers taking turns on one
    // thread never get the same index. With 2 workers and 3 items they take 0 and 1, and whichever
    // finishes first takes 2.
    const std::size_t index = pool->next++;
    auto running = pool->each(index);
    co_await running;
  }
}

// The failure's text for a result row: the screens show it, so addresses
// (which may carry a provider's token) are replaced.
std::string delayErrorText(const std::exception_ptr& error) {
  return diagnostics::redactUrls(QString::fromStdString(shell::errorText(error))).toStdString();
}

// What the workers of one tunnel test share.
struct TunnelRun {
  // Filled before the pool starts and not changed after that; the workers address it by index.
  std::vector<bridge::SubscriptionEntry> pairs;
  // Kept to be rethrown if it turns out that no member could be tested.
  std::exception_ptr firstFailure;
  std::size_t failures = 0;
};

// Keeps a stream's subscription until the stream ended.
struct StreamWait {
  bridge::Promise<void> done;
  std::optional<bridge::Subscription> subscription;
};

}  // namespace member_delay_tester_detail

namespace mdt = member_delay_tester_detail;

bridge::Future<void> runDelayWorkerPool(std::size_t workers, std::size_t items,
                                        std::function<bridge::Future<void>(std::size_t index)> each) {
  // The shared state also owns the work function, so it lives as long as any worker that still
  // calls it.
  auto pool = std::make_shared<mdt::PoolState>();
  pool->items = items;
  pool->each = std::move(each);
  std::vector<bridge::Future<void>> running;
  running.reserve(workers);
  // All workers are created before the first is awaited, so that their items overlap. Surplus
  // workers find no index left and end at once; with zero workers nothing runs.
  for (std::size_t i = 0; i < workers; ++i) running.push_back(mdt::poolWorker(pool));
  for (auto& worker : running) co_await worker;
}

MemberDelayTester::MemberDelayTester(ThrowAwayProbe throwAway, StoredText stored, QObject* parent)
    : QObject(parent), throwAway_(std::move(throwAway)), stored_(std::move(stored)) {}

MemberDelayTester::~MemberDelayTester() { *alive_ = false; }

// The probe owns the handle and sends a list of one member per call.
MemberDelayTester::TunnelProbe MemberDelayTester::throughTunnel(bridge::ZaviraHandle handle) {
  return [handle = std::move(handle)](const bridge::SubscriptionEntry& member) {
    return handle.testSubscriptionDelays({member});
  };
}

MemberDelayTester::ThrowAwayProbe MemberDelayTester::throwAwayEngine(const bridge::CoreApi& core) {
  return [&core](const std::vector<bridge::SubscriptionEntry>& members,
                 std::function<void(const bridge::SubscriptionDelay&)> onDelay) {
    auto wait = std::make_shared<mdt::StreamWait>();
    auto stream = core.testSubscriptionDelaysStream(members);
    auto future = wait->done.future();
    wait->subscription = stream.listen(std::move(onDelay), [wait](std::exception_ptr error) {
      // Holds the state while the subscription is released, since that may destroy this callback
      // and its captured pointer.
      auto keep = wait;  // the subscription is released after the end
      if (error) keep->done.set_error(error);
      else keep->done.set_value();
      keep->subscription.reset();
    });
    return future;
  };
}

MemberDelayTester::StoredText MemberDelayTester::storedContent(ZaviraStore& store) {
  return [&store](const std::string& member) { return store.readContent(member); };
}

// Builds a new map on each call: the delay is widened to 64 bits, and a row without one keeps only
// its error and name.
std::optional<LatencyResults> MemberDelayTester::latencyResults(const std::string& key) const {
  const auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  LatencyResults out;
  for (const auto& [name, delay] : it->second)
    out[name] = LatencyResult{delay.delay_ms ? std::optional<std::int64_t>(*delay.delay_ms) : std::nullopt, delay.error,
                              delay.name};
  return out;
}

std::optional<std::map<std::string, bridge::SubscriptionDelay>> MemberDelayTester::results(
    const std::string& key) const {
  const auto it = results_.find(key);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

// Rows are keyed by member name, so a repeated answer replaces the earlier one. Listeners are told
// once per row.
void MemberDelayTester::store(const std::string& key, const bridge::SubscriptionDelay& delay) {
  results_[key][delay.name] = delay;
  emit changed();
}

// The key names the run and its result map, the members are what it tests. Strings, maps and the
// probe are taken by value because they are used after suspensions.
bridge::Future<void> MemberDelayTester::testMembers(std::string key, std::vector<std::string> members,
                                                    TunnelProbe tunnel, std::map<std::string, std::string> texts) {
  if (testing_.contains(key)) co_return;
  testing_.insert(key);
  results_.erase(key);
  emit changed();
  const auto alive = alive_;
  std::exception_ptr failure;
  try {
    auto running = runTest(key, std::move(members), std::move(tunnel), std::move(texts));
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  // The object is gone, so its maps stay untouched and the run ends quietly, even after a failure.
  if (!*alive) co_return;
  if (failure) results_.erase(key);
  // The results and the mark are both settled before the signal, so listeners never see a finished
  // run still marked as testing.
  testing_.erase(key);
  emit changed();
  if (failure) std::rethrow_exception(failure);
}

bridge::Future<void> MemberDelayTester::runTest(std::string key, std::vector<std::string> members, TunnelProbe tunnel,
                                                std::map<std::string, std::string> texts) {
  const auto alive = alive_;
  auto run = std::make_shared<mdt::TunnelRun>();
  for (const auto& member : members) {
    std::optional<std::string> text;
    // A text passed in by the caller wins over the stored one, which is then not read.
    if (const auto given = texts.find(member); given != texts.end()) {
      text = given->second;
    } else if (stored_) {
      auto reading = stored_(member);
      text = co_await reading;
      if (!*alive) co_return;
    }
    // A member without text is left out: it gets no row and doesn't count in the failure check
    // below. The pairs keep the order of the members.
    if (text) run->pairs.push_back(bridge::SubscriptionEntry{member, *text});
  }
  results_[key];  // the key has a (so far empty) result map

  if (!tunnel) {
    // With neither probe the run succeeds with an empty result map.
    if (!throwAway_) co_return;
    auto streaming = throwAway_(run->pairs, [this, alive, key](const bridge::SubscriptionDelay& delay) {
      if (*alive) store(key, delay);
    });
    co_await streaming;
    co_return;
  }

  // The function given to the pool is no coroutine itself; it copies its captures into the
  // arguments of testOneThroughTunnel, whose frame then owns them.
  auto pool = runDelayWorkerPool(kTunnelWorkers, run->pairs.size(),
                                 [this, alive, key, run, tunnel](std::size_t index) -> bridge::Future<void> {
                                   return testOneThroughTunnel(alive, key, run, tunnel, index);
                                 });
  co_await pool;
  if (!*alive) co_return;
  // Fails only when every pair failed: 2 failures of 3 leave three members' outcomes in place, 3
  // of 3 rethrow the first error and testMembers drops the rows. The empty check is needed because
  // 0 == 0 would otherwise rethrow a null exception pointer.
  if (!run->pairs.empty() && run->failures == run->pairs.size()) std::rethrow_exception(run->firstFailure);
}

bridge::Future<void> MemberDelayTester::testOneThroughTunnel(std::shared_ptr<bool> alive, std::string key,
                                                             std::shared_ptr<void> runState, TunnelProbe tunnel,
                                                             std::size_t index) {
  // The cast is unchecked, so runState must point to a TunnelRun, as it does in runTest.
  auto run = std::static_pointer_cast<mdt::TunnelRun>(runState);
  const bridge::SubscriptionEntry pair = run->pairs[index];
  std::vector<bridge::SubscriptionDelay> answered;
  std::exception_ptr error;
  try {
    auto testing = tunnel(pair);
    answered = co_await testing;
  } catch (...) {
    error = std::current_exception();
  }
  // Checked before the error is handled, since both outcomes write to the result map.
  if (!*alive) co_return;
  if (error) {
    if (!run->firstFailure) run->firstFailure = error;
    ++run->failures;
    // The failure becomes this member's row instead of an exception, which would end the pool
    // worker and leave its remaining share to the others.
    store(key, bridge::SubscriptionDelay{pair.name, std::nullopt, mdt::delayErrorText(error)});
    co_return;
  }
  // An answer without delays adds no row and isn't counted as a failure.
  for (const auto& delay : answered) store(key, delay);
}

}  // namespace vexo::app::tunnels
