// The main of the fuzz targets' replays (built without libFuzzer):
// vexo_fuzz_replays <target> [file or folder]... runs the target once on an
// empty input and once on every file given or found in a folder given, so
// that the seeds stay a test of their own and the targets' sources build
// with every compiler.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "cmake/fuzz_replay_table.hpp"

namespace {

using vexo::fuzz_replay::Target;

int replay(const Target& target, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  target.input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

const Target* find(const char* name) {
  for (std::size_t i = 0; i < vexo::fuzz_replay::kTargetCount; ++i) {
    if (std::strcmp(vexo::fuzz_replay::kTargets[i].name, name) == 0) return &vexo::fuzz_replay::kTargets[i];
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fuzz target> [file or folder]...\n", argv[0]);
    return 2;
  }
  const Target* target = find(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
    return 2;
  }
  // The target sees its own name first, as under libFuzzer.
  int target_argc = argc - 1;
  char** target_argv = argv + 1;
  if (target->init != nullptr) target->init(&target_argc, &target_argv);
  // libFuzzer never passes a null pointer, not even for no bytes.
  const std::uint8_t none = 0;
  target->input(&none, 0);
  int failures = 0;
  int count = 0;
  for (int i = 1; i < target_argc; ++i) {
    const std::filesystem::path arg(target_argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (!entry.is_regular_file()) continue;
        failures += replay(*target, entry.path());
        ++count;
      }
    } else {
      failures += replay(*target, arg);
      ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  return failures == 0 ? 0 : 1;
}
