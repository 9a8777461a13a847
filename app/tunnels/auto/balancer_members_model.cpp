/*
 * Loads a tunnel's member list on demand and runs at most one delay test per tunnel at a time.
 * testMembers marks the tunnel, runTest gets the list through membersOf and feeds name and link
 * pairs to the injected stream, and each delay lands in results_ followed by changed(). The store
 * and the core come in as three functions, so tests can replace them. Coroutines and callbacks
 * copy the shared alive_ flag, because they can outlast the model.
 */
#include "app/tunnels/auto/balancer_members_model.hpp"

#include <exception>
#include <utility>

#include "app/bridge/errors.hpp"
#include "app/bridge/stream.hpp"
#include "app/bridge/types_settings.hpp"

namespace vexo::app::tunnels {

namespace balancer_members_model_detail {

// Keeps a stream's subscription until the stream ended.
struct StreamWait {
  bridge::Promise<void> done;
  // Set right after listen() and reset by the end callback, which shares this state.
  std::optional<bridge::Subscription> subscription;
};

}  // namespace balancer_members_model_detail

namespace bmmd = balancer_members_model_detail;

BalancerMembersModel::BalancerMembersModel(StoredText stored, MembersLoader loader, DelayStream stream, QObject* parent)
    : QObject(parent), stored_(std::move(stored)), loader_(std::move(loader)), stream_(std::move(stream)) {}

// Pending coroutines and stream callbacks hold their own copy of the flag; clearing it tells them
// that the maps and the signal are gone.
BalancerMembersModel::~BalancerMembersModel() { *alive_ = false; }

// The returned function keeps a reference, so the store must outlive every use of it.
BalancerMembersModel::StoredText BalancerMembersModel::storedContent(ZaviraStore& store) {
  return [&store](const std::string& id) { return store.readContent(id); };
}

BalancerMembersModel::MembersLoader BalancerMembersModel::coreMembers(const bridge::CoreApi& core) {
  return [&core](const std::string& text) { return core.balancerMembers(text); };
}

BalancerMembersModel::DelayStream BalancerMembersModel::coreDelayStream(const bridge::CoreApi& core) {
  return [&core](const std::vector<bridge::SubscriptionEntry>& pairs,
                 std::function<void(const bridge::SubscriptionDelay&)> onDelay) {
    auto wait = std::make_shared<bmmd::StreamWait>();
    auto stream = core.testSubscriptionDelaysStream(pairs);
    auto future = wait->done.future();
    wait->subscription = stream.listen(std::move(onDelay), [wait](std::exception_ptr error) {
      // The local copy keeps the state valid through the reset below, even if releasing the
      // subscription destroys this callback and its capture.
      auto keep = wait;  // the subscription is released after the end
      if (error) {
        // The core's own error reads as a state error with its message.
        try {
          std::rethrow_exception(error);
        } catch (const bridge::WgErrorException& core) {
          error = std::make_exception_ptr(bridge::StateError(core.what()));
        } catch (const bridge::TextError& core) {
          error = std::make_exception_ptr(bridge::StateError(core.what()));
        } catch (...) {
        }
        // An error of another type matched the empty catch and arrives here unchanged.
        keep->done.set_error(error);
      } else {
        keep->done.set_value();
      }
      keep->subscription.reset();
    });
    return future;
  };
}

// An empty list means the tunnel was asked for and has no members; nullopt means nothing is
// cached. This never starts a load.
std::optional<std::vector<bridge::BalancerMember>> BalancerMembersModel::cachedMembers(const std::string& id) const {
  const auto it = members_.find(id);
  if (it == members_.end()) return std::nullopt;
  return it->second;
}

// The id is taken by value, because the coroutine still needs it after suspending, when a caller's
// string may be gone.
bridge::Future<std::vector<bridge::BalancerMember>> BalancerMembersModel::membersOf(std::string id) {
  if (const auto it = members_.find(id); it != members_.end()) co_return it->second;
  const auto alive = alive_;
  std::optional<std::string> text;
  if (stored_) {
    auto reading = stored_(id);
    text = co_await reading;
  }
  std::vector<bridge::BalancerMember> members;
  if (text && loader_) {
    auto loading = loader_(*text);
    members = co_await loading;
  }
  // An empty list is cached too, so a tunnel without text isn't read again. A throw from either
  // await skips this line, and the next call tries again.
  if (*alive) members_[id] = members;
  co_return members;
}

std::optional<std::map<std::string, bridge::SubscriptionDelay>> BalancerMembersModel::resultsOf(
    const std::string& id) const {
  const auto it = results_.find(id);
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

bridge::Future<void> BalancerMembersModel::testMembers(std::string id) {
  if (testing_.contains(id)) co_return;
  testing_.insert(id);
  // The old results go before the signal, so a listener sees the tunnel as testing with no
  // results.
  results_.erase(id);
  emit changed();
  const auto alive = alive_;
  std::exception_ptr failure;
  try {
    auto running = runTest(id);
    co_await running;
  } catch (...) {
    // The failure is held instead of leaving at once, so that success and failure share the
    // cleanup below and the caller hears of it last.
    failure = std::current_exception();
  }
  // With the model gone only the outcome is passed on; the maps and the signal must not be
  // touched.
  if (!*alive) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  if (failure) results_.erase(id);
  testing_.erase(id);
  emit changed();
  if (failure) std::rethrow_exception(failure);
}

bridge::Future<void> BalancerMembersModel::runTest(std::string id) {
  const auto alive = alive_;
  auto listing = membersOf(id);
  const std::vector<bridge::BalancerMember> members = co_await listing;
  if (!*alive) co_return;
  // The share link is the member's last text.
  std::vector<bridge::SubscriptionEntry> pairs;
  pairs.reserve(members.size());
  for (const bridge::BalancerMember& m : members) pairs.push_back(bridge::SubscriptionEntry{m.name, m.config});
  // From here resultsOf gives an empty map instead of nullopt, even if no delay arrives.
  results_[id];  // the tunnel has a (so far empty) result map
  if (!stream_) co_return;
  auto streaming = stream_(pairs, [this, alive, id](const bridge::SubscriptionDelay& delay) {
    if (!*alive) return;
    // Keyed by member name: a second delay under the same name replaces the first.
    results_[id][delay.name] = delay;
    emit changed();
  });
  co_await streaming;
}

}  // namespace vexo::app::tunnels
