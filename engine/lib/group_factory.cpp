/*
 * Turns one configured group into a running one by testing the definition's variant a kind at a
 * time. The matching branch copies the definition's fields into that kind's options, moves the
 * providers into the new group and returns at once. The result pairs the group with a selector
 * control, which is null for every kind but select. The proxy manager and the smart statistics
 * belong to the factory and are handed to group after group. The cache-backed selection memory at
 * the end only forwards to its store.
 */
#include "engine/lib/group_factory.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "engine/proxy/group/fallback_group.hpp"
#include "engine/proxy/group/load_balance_group.hpp"
#include "engine/proxy/group/relay_group.hpp"
#include "engine/proxy/group/select_group.hpp"
#include "engine/proxy/group/smart/smart_group.hpp"
#include "engine/proxy/group/url_test_group.hpp"
#include "engine/proxy/group/vexo_auto/auto_group.hpp"

namespace vexo::engine::lib {
namespace {

namespace group = proxy::group;
using Built = std::expected<outbound::BuiltGroup, EngineError>;

// The select group's member control for the outbound manager.
class SelectControl final : public outbound::SelectorControl {
 public:
  explicit SelectControl(std::shared_ptr<group::SelectGroup> group) : group_(std::move(group)) {}
  // `member` is a reference held across a suspension, so the caller must keep the string alive
  // until the awaited call has finished.
  boost::asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) override {
    co_return co_await group_->select(member);
  }

 private:
  // This is the same object the outbound manager gets as the group itself, so a choice made here
  // changes where the group's traffic goes. Sharing ownership keeps the group alive as long as its
  // control.
  std::shared_ptr<group::SelectGroup> group_;
};

// The options every kind shares; `udp` is the kind's value when the
// definition has no "udp" of its own.
template <typename Definition>
group::GroupOptions options_of(const Definition& definition, std::optional<std::string> test_url, bool udp) {
  // The URL is an argument because the kinds differ: select and relay hand over theirs as it
  // stands, the others pass it through url_of first.
  group::GroupOptions options;
  options.name = definition.name;
  options.udp = udp;
  options.icon = definition.icon;
  options.test_url = std::move(test_url);
  return options;
}

group::LoadBalanceStrategy strategy_of(std::optional<config::LoadBalanceStrategy> strategy) {
  // A definition without a strategy gets consistent hashing.
  switch (strategy.value_or(config::LoadBalanceStrategy::ConsistentHashing)) {
    case config::LoadBalanceStrategy::ConsistentHashing:
      return group::LoadBalanceStrategy::ConsistentHashing;
    case config::LoadBalanceStrategy::RoundRobin:
      return group::LoadBalanceStrategy::RoundRobin;
    case config::LoadBalanceStrategy::StickySession:
      return group::LoadBalanceStrategy::StickySession;
  }
  // Reached only by a value outside the enumerators above. Without it such a value would run off
  // the end of the function, which is undefined behaviour.
  return group::LoadBalanceStrategy::ConsistentHashing;
}

// An empty URL becomes "no URL", so a group never takes the empty text for an address to test.
std::optional<std::string> url_of(const std::string& url) {
  return url.empty() ? std::nullopt : std::optional<std::string>(url);
}

}  // namespace

// `definition` is a reference and some branches suspend, so the caller must keep it alive until
// the build completes. `member` is used by the select branch alone. `providers` is moved in every
// branch, which is sound because each one returns.
boost::asio::awaitable<Built> BuiltinGroupFactory::build_group(const config::OutboundGroupProtocol& definition,
                                                               std::vector<stream::ProxyProviderPtr> providers,
                                                               std::optional<std::string> member) {
  // One branch per kind.
  if (const auto* select = std::get_if<config::OutboundGroupSelect>(&definition)) {
    // Without a "udp" key the group claims UDP; `udp: false` turns it off.
    auto built = co_await group::SelectGroup::create(options_of(*select, select->url, select->udp.value_or(true)),
                                                     std::move(providers), std::move(member));
    // `built` goes in twice, once as the group and once inside its control, so both act on one
    // object.
    co_return outbound::BuiltGroup{built, std::make_shared<SelectControl>(built)};
  }
  // url-test and fallback have no "udp" key: the chosen member's own
  // answer decides.
  if (const auto* url_test = std::get_if<config::OutboundGroupUrlTest>(&definition)) {
    // A missing tolerance counts as 0. `manager_` is passed without a move because later groups
    // need it too.
    auto built = std::make_shared<group::UrlTestGroup>(options_of(*url_test, url_of(url_test->url), false),
                                                       url_test->tolerance.value_or(0), std::move(providers), manager_);
    co_return outbound::BuiltGroup{built, nullptr};
  }
  if (const auto* fallback = std::get_if<config::OutboundGroupFallback>(&definition)) {
    auto built = std::make_shared<group::FallbackGroup>(options_of(*fallback, url_of(fallback->url), false),
                                                        std::move(providers), manager_);
    co_return outbound::BuiltGroup{built, nullptr};
  }
  // load-balance has no "udp" key either, and no current member to ask: it
  // picks a member for a UDP session as for a stream, so it claims UDP.
  if (const auto* balance = std::get_if<config::OutboundGroupLoadBalance>(&definition)) {
    auto built = group::make_load_balance_group(options_of(*balance, url_of(balance->url), true),
                                                strategy_of(balance->strategy), std::move(providers), manager_);
    co_return outbound::BuiltGroup{built, nullptr};
  }
  if (const auto* smart = std::get_if<config::OutboundGroupSmart>(&definition)) {
    group::smart::SmartOptions options;
    options.name = smart->name;
    options.icon = smart->icon;
    options.test_url = smart->url;
    options.bandwidth_weight = smart->bandwidth_weight;
    options.max_retries = smart->max_retries;
    options.udp = smart->udp.value_or(true);
    // The save task runs on the engine's runtime, which builds the groups.
    auto built = co_await group::smart::make_smart_group(std::move(options), std::move(providers), manager_,
                                                         smart_stats_, co_await boost::asio::this_coro::executor);
    co_return outbound::BuiltGroup{built, nullptr};
  }
  if (const auto* automatic = std::get_if<config::OutboundGroupVexoAuto>(&definition)) {
    group::vexo_auto::AutoGroupOptions options;
    options.name = automatic->name;
    // A missing key becomes an empty string, so the options alone can't tell it from a key
    // configured as empty.
    options.key = automatic->key.value_or("");
    options.url = automatic->url;
    options.prefer = automatic->prefer;
    options.only = automatic->only;
    options.icon = automatic->icon;
    // UDP is off here unless the definition asks for it, the opposite of the default for select
    // and smart.
    options.udp = automatic->udp.value_or(false);
    co_return outbound::BuiltGroup{
        group::vexo_auto::build_auto_group_handler(std::move(options), std::move(providers), manager_), nullptr};
  }
  // The one kind left.
  const auto& relay = std::get<config::OutboundGroupRelay>(definition);
  // The std::get above throws std::bad_variant_access for any other kind, so a kind added to the
  // variant needs its own branch before this point. A relay gets no proxy manager and always
  // claims UDP.
  auto built = std::make_shared<group::RelayGroup>(options_of(relay, relay.url, true), std::move(providers));
  co_return outbound::BuiltGroup{built, nullptr};
}

// Both methods take their names by value, so the coroutine owns the strings while the store works
// and the caller need not keep its own.
boost::asio::awaitable<std::optional<std::string>> CacheSelectionMemory::selected_member(std::string group) {
  co_return co_await store_.selected_member(std::move(group));
}

boost::asio::awaitable<void> CacheSelectionMemory::remember_selection(std::string group, std::string member) {
  co_await store_.remember_selection(std::move(group), std::move(member));
}

}  // namespace vexo::engine::lib
