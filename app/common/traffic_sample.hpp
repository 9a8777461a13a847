#pragma once
// One statistics tick of the running tunnel: the bytes it sent (upload) and
// received (download). The traffic history keeps them; the chart draws them.
#include <cstdint>

namespace vexo::app::common {

struct TrafficSample {
  std::uint64_t sent = 0;      // upload
  std::uint64_t received = 0;  // download
  bool operator==(const TrafficSample&) const = default;
};

}  // namespace vexo::app::common
