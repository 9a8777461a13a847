/*
 * Answers from memory under one mutex, so tests can change the script while other threads call in.
 * A listing takes the oldest queued answer first, then the set failure, then the set networks.
 * Sessions only move counters: a listing does not look at whether one is open.
 */
#include "platform/fake/fake_network_list.hpp"

namespace vexo::platform {

std::expected<void, std::uint32_t> FakeNetworkList::open_session() {
  std::lock_guard lock(mutex_);
  // A refused open is not counted, so a caller that closes only what it opened still ends with
  // equal counts.
  if (session_failure_) return std::unexpected(*session_failure_);
  ++opened_;
  return {};
}

void FakeNetworkList::close_session() {
  std::lock_guard lock(mutex_);
  ++closed_;
}

std::expected<std::vector<ConnectedNetwork>, NetworkListError> FakeNetworkList::connected_networks() {
  std::lock_guard lock(mutex_);
  ++listings_;
  // The queue wins over a set failure: with two queued answers and a failure, the third listing is
  // the first to fail.
  if (!queued_.empty()) {
    Answer answer = std::move(queued_.front());
    queued_.pop_front();
    return answer;
  }
  if (listing_failure_) return std::unexpected(*listing_failure_);
  return networks_;
}

void FakeNetworkList::set_networks(std::vector<ConnectedNetwork> networks) {
  std::lock_guard lock(mutex_);
  networks_ = std::move(networks);
}

void FakeNetworkList::queue_answers(std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& answer : answers) queued_.push_back(std::move(answer));
}

void FakeNetworkList::fail_sessions_with(std::optional<std::uint32_t> status) {
  std::lock_guard lock(mutex_);
  session_failure_ = status;
}

void FakeNetworkList::fail_listing_with(std::optional<NetworkListError> error) {
  std::lock_guard lock(mutex_);
  listing_failure_ = std::move(error);
}

int FakeNetworkList::sessions_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

int FakeNetworkList::sessions_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int FakeNetworkList::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

}  // namespace vexo::platform
