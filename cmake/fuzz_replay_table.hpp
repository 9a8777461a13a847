// The fuzz targets whose replays share one executable: each target's entry
// points, renamed after it when its source is compiled into the replays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::fuzz_replay {

struct Target {
  const char* name;
  int (*input)(const std::uint8_t* data, std::size_t size);
  // Null for a target without LLVMFuzzerInitialize.
  int (*init)(int* argc, char*** argv);
};

extern const Target kTargets[];
extern const std::size_t kTargetCount;

}  // namespace vexo::fuzz_replay
