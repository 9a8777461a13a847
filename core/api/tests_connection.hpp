#pragma once
// The time bounds of the tunnel tests behind ZaviraHandle_test_connection
// and ZaviraHandle_download_check, replaceable as a whole so that tests run
// them in a fraction of their real windows.

#include <chrono>

#include "core/clash_adapter/delay_probe.hpp"
#include "core/clash_adapter/download_check.hpp"

namespace vexo::core::api {

struct TunnelTestLimits {
  // The download leg's 10 s window (request, head and reading) and its 400 MiB.
  clash_adapter::DownloadLegLimits download_leg;
  // The download check's overall deadline.
  std::chrono::nanoseconds download_check = clash_adapter::kDownloadCheckLimit;
};

TunnelTestLimits tunnel_test_limits();
// Replaces the limits (tests); TunnelTestLimits{} restores the real ones.
void set_tunnel_test_limits(TunnelTestLimits limits);

}  // namespace vexo::core::api
