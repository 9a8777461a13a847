#pragma once
// Test double: records every pin request and answers as told.

#include <mutex>
#include <vector>

#include "platform/socket_pinning.hpp"

namespace vexo::platform {

class FakeSocketPinning final : public SocketPinning {
 public:
  struct Call {
    NativeSocket socket = -1;
    PinInterface iface;
    PinFamily family = PinFamily::V4;
    bool datagram = false;
  };

  std::expected<PinnedBy, SocketError> pin(NativeSocket socket, const PinInterface& iface, PinFamily family,
                                           bool datagram) override;

  std::vector<Call> calls() const;
  // The answer to the next requests: a failure when set, else `answer`.
  void fail_with(std::optional<SocketError> error);
  void answer_with(PinnedBy answer);

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<SocketError> failure_;
  PinnedBy answer_ = PinnedBy::Device;
};

}  // namespace vexo::platform
