#pragma once
// Test double: the connected networks it was given, a session that can be
// made to fail with a status code, a listing that can be made to fail, and
// counts of the sessions opened and closed so tests can see every open
// matched by a close.

#include <deque>
#include <mutex>
#include <optional>

#include "platform/network_list.hpp"

namespace vexo::platform {

class FakeNetworkList final : public NetworkList {
 public:
  std::expected<void, std::uint32_t> open_session() override;
  void close_session() override;
  std::expected<std::vector<ConnectedNetwork>, NetworkListError> connected_networks() override;

  void set_networks(std::vector<ConnectedNetwork> networks);
  // Answers for the next listings, one each, in order; after them the set
  // networks (or the set failure) again.
  using Answer = std::expected<std::vector<ConnectedNetwork>, NetworkListError>;
  void queue_answers(std::vector<Answer> answers);
  // While set, open_session fails with it.
  void fail_sessions_with(std::optional<std::uint32_t> status);
  // While set, connected_networks fails with it.
  void fail_listing_with(std::optional<NetworkListError> error);

  int sessions_opened() const;
  int sessions_closed() const;
  int listings() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ConnectedNetwork> networks_;
  std::deque<Answer> queued_;
  std::optional<std::uint32_t> session_failure_;
  std::optional<NetworkListError> listing_failure_;
  int opened_ = 0;
  int closed_ = 0;
  int listings_ = 0;
};

}  // namespace vexo::platform
