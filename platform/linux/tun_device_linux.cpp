#include <cerrno>

#include "platform/tun_device.hpp"

namespace vexo::platform {
namespace {

class LinuxTunDevices final : public TunDevices {
 public:
  std::expected<std::unique_ptr<TunAdapter>, SocketError> open(const TunAdapterSettings&, bool) override {
    return std::unexpected(SocketError{"tun devices are not available yet", ENOSYS});
  }
};

}  // namespace

std::shared_ptr<TunDevices> make_platform_tun_devices() { return std::make_shared<LinuxTunDevices>(); }

}  // namespace vexo::platform
