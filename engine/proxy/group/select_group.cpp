/*
 * Keeps the chosen member as a name and resolves it against the current member list at each pick.
 * Creation and select() both check that a member has the name before storing it, while a pick
 * copes with one that has since gone. The name is guarded by a mutex that is taken only after the
 * member list has been awaited, so it is never held while a coroutine is suspended.
 */
#include "engine/proxy/group/select_group.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::group {
namespace {

constexpr log::Logger kLog("vexo_wg_core::group");

// With duplicate names the first member wins.
OutboundHandlerPtr named(const std::vector<OutboundHandlerPtr>& members, std::string_view name) {
  for (const auto& member : members) {
    if (member->handler_name() == name) return member;
  }
  return nullptr;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<SelectGroup>> SelectGroup::create(GroupOptions options,
                                                                         std::vector<ProxyProviderPtr> providers,
                                                                         std::optional<std::string> remembered) {
  if (remembered) {
    // Must run before the providers are moved into the group below.
    auto members = co_await group_members_of(providers, false);
    if (!named(members, *remembered)) remembered.reset();
  }
  co_return std::make_shared<SelectGroup>(std::move(options), std::move(providers), std::move(remembered));
}

SelectGroup::SelectGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers,
                         std::optional<std::string> selected)
    : MemberGroup(std::move(options), std::move(providers), "Selector", UdpRule::kAnd, true),
      selected_(std::move(selected)) {}

boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> SelectGroup::pick(PickFor why,
                                                                                const session::Session*) const {
  auto all = co_await members(why != PickFor::Report);
  std::optional<std::string> chosen;
  {
    // Copies the name out, so the lookup needs no lock and a select() meanwhile affects the next
    // pick.
    std::lock_guard guard(mutex_);
    chosen = selected_;
  }
  if (all.empty()) co_return OutboundHandlerPtr();
  if (!chosen) co_return all.front();
  if (auto member = named(all, *chosen)) co_return member;
  kLog.warn("selected proxy `<unknown>` not found");
  // selected_ is left as it is, so the member is used again once its name returns.
  co_return all.front();
}

boost::asio::awaitable<std::expected<void, EngineError>> SelectGroup::select(const std::string& member) const {
  auto all = co_await members(false);
  // Checked before the lock, so a failed call leaves the old choice.
  if (!named(all, member)) {
    co_return std::unexpected(EngineError::Operation(fmt::format("proxy {} not found", member)));
  }
  std::lock_guard guard(mutex_);
  selected_ = member;
  co_return std::expected<void, EngineError>{};
}

}  // namespace vexo::engine::proxy::group
