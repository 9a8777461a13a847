/*
 * Pins no socket: it logs the request and returns the set failure or, without one, the set answer.
 */
#include "platform/fake/fake_socket_pinning.hpp"

namespace vexo::platform {

std::expected<PinnedBy, SocketError> FakeSocketPinning::pin(NativeSocket socket, const PinInterface& iface,
                                                            PinFamily family, bool datagram) {
  std::lock_guard lock(mutex_);
  // Logged before the failure check, so failed requests are in calls() too.
  calls_.push_back(Call{socket, iface, family, datagram});
  if (failure_) return std::unexpected(*failure_);
  return answer_;
}

std::vector<FakeSocketPinning::Call> FakeSocketPinning::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeSocketPinning::fail_with(std::optional<SocketError> error) {
  // Stays in force for every request until cleared with nullopt.
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void FakeSocketPinning::answer_with(PinnedBy answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

}  // namespace vexo::platform
