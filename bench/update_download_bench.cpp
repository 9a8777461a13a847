// The update download's rate: a 256 MiB installer served by Debian's nginx
// over HTTPS on loopback (a test CA), fetched and hashed by UpdateDownloader
// beside curl fetching the same file to disk in the same run. The target:
// at least half curl's rate. Medians of three rounds each.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/routing/region_trace.hpp"
#include "app/settings/update/update_downloader.hpp"
#include "bench/curl_download.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = vexo::engine::test_support;
namespace us = vexo::app::settings;
using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr int kRounds = 3;

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  QCoreApplication app(argc, argv);
  const ts::ScratchDir scratch("update_download_bench");
  const fs::path dir = scratch.path();
  fs::create_directories(dir / "nginx");
  ts::Nginx nginx(dir / "nginx");
  nginx.add_https_config("  default_type application/octet-stream;");
  if (auto started = nginx.start(); !started) {
    std::printf("skipped: %s\n", started.error().c_str());
    return 0;
  }
  const auto curlPath = ts::require_program("curl", "curl");
  if (!curlPath) {
    std::printf("skipped: %s\n", curlPath.error().c_str());
    return 0;
  }
  vexo::app::routing::setShippedTraceRootPem(QByteArray::fromStdString(ts::read_text(nginx.ca())));
  const std::string content = vexo::bench::seeded_random_bytes(kFileBytes, 256);
  nginx.serve("Vexo-1.0.9.exe", content);
  const std::string url = nginx.https("Vexo-1.0.9.exe");

  us::UpdateBuild build;
  build.version = QStringLiteral("1.0.9");
  build.url = QUrl(QString::fromStdString(url));
  build.sizeBytes = static_cast<std::int64_t>(kFileBytes);
  build.sha256 = us::UpdateDownloader::fileSha256(nginx.root() / "Vexo-1.0.9.exe");

  std::vector<double> curlRates;
  std::vector<double> ourRates;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path curlOut = dir / "curl.out";
    const auto r = ts::run_program({*curlPath, "-sS", "--noproxy", "*", "--cacert", nginx.ca().string(), "-o",
                                    curlOut.string(), "-w", vexo::bench::kCurlRateFormat, url},
                                   dir, 300s);
    std::string error;
    const auto curlRate = vexo::bench::curl_rate_mib(r, kFileBytes, error);
    if (!curlRate) {
      std::printf("curl failed: %s\n", error.c_str());
      return 1;
    }
    curlRates.push_back(*curlRate);
    fs::remove(curlOut);

    us::UpdateDownloaderOptions options;
    options.folder = dir / "updates";
    us::UpdateDownloader downloader(std::move(options));
    downloader.deleteFilesExcept(std::nullopt);
    QElapsedTimer timer;
    timer.start();
    auto downloading = downloader.download(build, {}, {});
    while (!downloading.ready()) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    if (!std::holds_alternative<us::DownloadDone>(downloading.get())) {
      std::printf("UpdateDownloader failed: %s\n",
                  us::downloadFailureName(std::get<us::DownloadFailure>(downloading.get())));
      return 1;
    }
    ourRates.push_back(static_cast<double>(kFileBytes) / (1024.0 * 1024.0) / seconds);
    downloader.deleteFilesExcept(std::nullopt);
  }

  // The hash alone, over the file nginx serves (in the page cache).
  QElapsedTimer hashTimer;
  hashTimer.start();
  (void)us::UpdateDownloader::fileSha256(nginx.root() / "Vexo-1.0.9.exe");
  const double hashRate = static_cast<double>(kFileBytes) / (1024.0 * 1024.0) /
                          (static_cast<double>(hashTimer.nsecsElapsed()) / 1e9);

  const double curl = medianOf(curlRates);
  const double ours = medianOf(ourRates);
  std::printf("update download, %zu MiB over HTTPS on loopback, medians of %d rounds:\n", kFileBytes >> 20, kRounds);
  std::printf("  curl to a file                  %8.1f MiB/s\n", curl);
  std::printf("  UpdateDownloader (with SHA-256) %8.1f MiB/s  (%.0f%% of curl; target at least 50%%: %s)\n", ours,
              100.0 * ours / curl, ours >= curl / 2 ? "met" : "missed");
  std::printf("  SHA-256 of the file alone       %8.1f MiB/s\n", hashRate);
  return ours >= curl / 2 ? 0 : 2;
}
