#pragma once
// For the download benchmarks that fetch one file with curl inside a
// network namespace: the file's pseudo-random content and the rate curl
// reports for it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>

namespace vexo::bench {

// The curl options that make it print what curl_rate_mib reads.
inline constexpr const char* kCurlRateFormat = "%{size_download} %{speed_download}";

// `n` pseudo-random bytes from `seed` (incompressible, the same every run).
inline std::string seeded_random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// MiB/s of one download from curl's own count (run with "-w"
// kCurlRateFormat); none, with curl's output in `error`, when it failed or
// fetched another size.
template <class RunResult>
std::optional<double> curl_rate_mib(const RunResult& r, std::size_t expected, std::string& error) {
  std::size_t size = 0;
  double speed = 0;
  if (r.exit_code != 0 || std::sscanf(r.out.c_str(), "%zu %lf", &size, &speed) != 2 || size != expected) {
    error = r.out + r.err;
    return std::nullopt;
  }
  return speed / (1024.0 * 1024.0);
}

}  // namespace vexo::bench
