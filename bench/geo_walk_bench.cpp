// The walks over cached geo files on generated 20 MB files (fixed seed):
// the cut of one geoip.dat tag, the load of one geosite category, and the
// category-name scan, each beside a plain read of the same file in the same
// run, so the walk's cost reads as a multiple of the read. The tag and the
// category asked for sit at the end of their files: every other entry is
// skipped by its length.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/geoip_dat/geoip_dat.hpp"
#include "core/geoip_dat/geoip_dat_test_support.hpp"
#include "engine/services/geosite/geosite_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace gd = vexo::core::geoip_dat;
namespace pb = vexo::engine::geosite::test;

constexpr std::size_t kFileBytes = 20u * 1024 * 1024;

fs::path bench_dir() {
  fs::path dir = fs::temp_directory_path() / "vexo_geo_walk_bench";
  fs::create_directories(dir);
  return dir;
}

std::string code_of(std::size_t i) { return std::string("C").append(std::to_string(i)); }

// Entries of 20,000 IPv4 ranges each until the file holds 20 MB; the last
// one is "ZZ".
const fs::path& geoip_dat_file() {
  static const fs::path path = [] {
    std::mt19937 rng(7);
    std::string file;
    for (std::size_t i = 0; file.size() < kFileBytes; ++i) {
      std::vector<std::string> ranges;
      for (int r = 0; r < 20000; ++r) {
        const std::uint32_t a = rng();
        ranges.push_back(gd::testing::dat_range(gd::testing::v4(a >> 24, a >> 16, a >> 8, a), 8 + rng() % 25));
      }
      file += gd::testing::dat_entry(code_of(i), ranges);
    }
    std::vector<std::string> last;
    for (int r = 0; r < 20000; ++r) last.push_back(gd::testing::dat_range(gd::testing::v4(10, r >> 8, r, 0), 24));
    file += gd::testing::dat_entry("ZZ", last);
    const fs::path out = bench_dir() / "geoip.dat";
    std::ofstream(out, std::ios::binary) << file;
    return out;
  }();
  return path;
}

// Categories of 5,000 domains each until 20 MB; the last one is "zz".
const fs::path& geosite_file() {
  static const fs::path path = [] {
    std::mt19937 rng(11);
    std::string file;
    const auto domains = [&](std::size_t n) {
      std::vector<std::string> out;
      for (std::size_t d = 0; d < n; ++d) {
        std::string name;
        for (int c = 0; c < 12; ++c) name.push_back(static_cast<char>('a' + rng() % 26));
        out.push_back(pb::varint_field(1, 2) + pb::len_field(2, name + ".example"));
      }
      return out;
    };
    for (std::size_t i = 0; file.size() < kFileBytes; ++i) file += pb::file_with_domains(code_of(i), domains(5000));
    file += pb::file_with_domains("zz", domains(5000));
    const fs::path out = bench_dir() / "geosite.dat";
    std::ofstream(out, std::ios::binary) << file;
    return out;
  }();
  return path;
}

// Every byte of the file through 64 KiB reads.
std::uint64_t plain_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(64 * 1024);
  std::uint64_t total = 0;
  for (ssize_t got; (got = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<std::uint64_t>(got);
  ::close(fd);
  return total;
}

void set_bytes(benchmark::State& state, const fs::path& path) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}

void BM_GeoipDatPlainRead(benchmark::State& state) {
  const fs::path& path = geoip_dat_file();
  for (auto _ : state) benchmark::DoNotOptimize(plain_read(path));
  set_bytes(state, path);
}

void BM_ExtractGeoipTag(benchmark::State& state) {
  const fs::path& path = geoip_dat_file();
  for (auto _ : state) {
    auto ranges = gd::extract_geoip_tag(path, "zz");
    if (!ranges || ranges->ranges.empty()) state.SkipWithError("tag not found");
    benchmark::DoNotOptimize(ranges);
  }
  set_bytes(state, path);
}

void BM_GeositePlainRead(benchmark::State& state) {
  const fs::path& path = geosite_file();
  for (auto _ : state) benchmark::DoNotOptimize(plain_read(path));
  set_bytes(state, path);
}

void BM_LoadGeositeCategory(benchmark::State& state) {
  const fs::path& path = geosite_file();
  for (auto _ : state) {
    auto category = gd::load_geosite_category(path, "ZZ");
    if (!category || !*category) state.SkipWithError("category not found");
    benchmark::DoNotOptimize(category);
  }
  set_bytes(state, path);
}

void BM_GeositeCategoryNames(benchmark::State& state) {
  const fs::path& path = geosite_file();
  for (auto _ : state) benchmark::DoNotOptimize(gd::geosite_category_names(path));
  set_bytes(state, path);
}

BENCHMARK(BM_GeoipDatPlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractGeoipTag)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeositePlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadGeositeCategory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeositeCategoryNames)->Unit(benchmark::kMillisecond);

}  // namespace
