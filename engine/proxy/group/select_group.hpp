#pragma once
// The select group: carries each connection through the member chosen
// through the control API. The choice is kept as the member's NAME and
// looked up at each use, so a provider reload that reorders or replaces
// members never turns it silently into another server; a name that is
// gone takes the first member (with a warning) until it comes back.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proxy/group/group_common.hpp"
#include "engine/session/engine_error.hpp"

namespace vexo::engine::proxy::group {

// UDP only when "udp" is set and the member carries it.
class SelectGroup final : public MemberGroup {
 public:
  // `remembered` is the member to start on (kept by the cache store, or
  // the one GLOBAL starts on); it is kept only when a member has that name
  // now, else the group starts on the first member.
  static boost::asio::awaitable<std::shared_ptr<SelectGroup>> create(GroupOptions options,
                                                                     std::vector<ProxyProviderPtr> providers,
                                                                     std::optional<std::string> remembered);
  SelectGroup(GroupOptions options, std::vector<ProxyProviderPtr> providers, std::optional<std::string> selected);

  stream::OutboundType outbound_type() const override { return stream::OutboundType::Selector; }

  // Makes the first member of that name the choice; "proxy NAME not found"
  // (an operation error) when none has it, and the choice stays.
  boost::asio::awaitable<std::expected<void, EngineError>> select(const std::string& member) const;

 private:
  // The member of the chosen name; the first member when none is chosen or
  // the chosen one is gone; nullptr without members. Connects touch the
  // providers.
  boost::asio::awaitable<session::IoResult<OutboundHandlerPtr>> pick(PickFor why,
                                                                     const session::Session* session) const override;

  mutable std::mutex mutex_;
  mutable std::optional<std::string> selected_;
};

}  // namespace vexo::engine::proxy::group
