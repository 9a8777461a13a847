#pragma once

#include "platform/single_instance.hpp"

namespace vexo::platform {

// A lock file held with flock() (a lock belongs to one open file, so two
// locks opened in one process conflict like two processes) and an AF_UNIX
// stream socket as the endpoint.
class LinuxSingleInstance final : public SingleInstance {
 public:
  bool prepare_folder(const std::filesystem::path& folder, bool create) override;
  std::expected<std::unique_ptr<InstanceLock>, OsError> open_lock(const std::filesystem::path& lock_file) override;
  HandOverResult hand_over(const std::filesystem::path& endpoint, std::span<const std::uint8_t> message,
                           std::chrono::milliseconds send_timeout) override;
};

}  // namespace vexo::platform
