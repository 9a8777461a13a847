// The log scrubber as the problem report and the error sample use it: 500
// buffer lines scrubbed by a fresh normal-mode scrubber, and 300 lines made
// relative and scrubbed by a fresh strict one, each against the 16.7 ms of
// one frame at 60 Hz (the scrub runs on the UI thread). The lines are like
// the core's: stamps, levels, dials to hosts and addresses, rule matches,
// subscription fetches with tokens, tunnel names and server secrets among
// 40 targets. A last case takes 300 strict lines of 16 KiB, the longest a
// stored line gets. Prints the medians and the share of a frame; fails
// nothing.

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/diagnostics/scrub/log_scrubber.hpp"
#include "app/diagnostics/scrub/log_times.hpp"

namespace {

using vexo::app::diagnostics::LogScrubber;
using vexo::app::diagnostics::relativeLogTimes;
using vexo::app::bridge::RedactionTarget;

constexpr int kRounds = 31;
constexpr double kFrameMs = 16.7;

double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double maxOf(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

std::vector<RedactionTarget> targets() {
  std::vector<RedactionTarget> out;
  for (int i = 0; i < 10; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({"node-" + n + ".vpn-provider.net", "server"});
    out.push_back({"9b2f6c1e-4d3a-4e5b-8c7d-00000000000" + n, "uuid"});
    out.push_back({"Str0ngPass-" + n + "-xyz", "password"});
    out.push_back({"Office tunnel " + n, "name"});
  }
  return out;
}

QString stamp(int i) {
  const int ms = 120 + i * 37;
  return QStringLiteral("2025-03-01 12:%1:%2.%3 ")
      .arg(10 + (ms / 60000) % 50, 2, 10, QLatin1Char('0'))
      .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
      .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

QStringList logLines(int count) {
  QStringList lines;
  for (int i = 0; i < count; ++i) {
    const QString n = QString::number(i % 10);
    QString body;
    switch (i % 8) {
      case 0:
        body = QStringLiteral("[INFO] [zavira] dial tcp node-%1.vpn-provider.net:443 via Office tunnel %1 ok in 183ms")
                   .arg(n);
        break;
      case 1:
        body = QStringLiteral(
            "[DEBUG] [dns] resolve api.telegram.org -> 149.154.167.220, 2001:67c:4e8:f004::9 ttl 300");
        break;
      case 2:
        body = QStringLiteral("[INFO] [rule] match DomainSuffix(youtube.com) -> proxy; DOMAIN-KEYWORD,ads,REJECT at %1")
                   .arg(QStringLiteral("12:30:45"));
        break;
      case 3:
        body = QStringLiteral(
                   "[WARN] [subscription] fetch https://sub.provider.example/api/v1/client/subscribe?token="
                   "6f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e failed: HTTP 503 from 203.0.113.%1")
                   .arg(n);
        break;
      case 4:
        body = QStringLiteral(
                   "[INFO] [vless] uuid 9b2f6c1e-4d3a-4e5b-8c7d-00000000000%1 flow xtls-rprx-vision sni "
                   "www.microsoft.com")
                   .arg(n);
        break;
      case 5:
        body = QStringLiteral("[DEBUG] [tun] route 192.168.1.0/24 via 10.0.0.1 dev vexo0 mtu 1420, peer 8.8.8.8:53");
        break;
      case 6:
        body = QStringLiteral(
                   "[ERROR] [trojan] auth Str0ngPass-%1-xyz rejected by node-%1.vpn-provider.net; user "
                   "ops@provider.example; load config.yaml")
                   .arg(n);
        break;
      default:
        body = QStringLiteral("[INFO] [geo] loaded /var/lib/vexo/Country.mmdb (6.2 MB) and geosite.dat in 41ms");
        break;
    }
    lines.append(stamp(i) + body);
  }
  return lines;
}

QStringList longLines(int count) {
  QStringList lines = logLines(count);
  for (QString& line : lines) {
    const QString seed = line;
    while (line.size() < 16 * 1024) line += u' ' + seed;
    line.truncate(16 * 1024);
  }
  return lines;
}

struct Figures {
  double median = 0;
  double max = 0;
  int redacted = 0;
};

template <class Run>
Figures measure(Run&& run) {
  std::vector<double> times;
  Figures f;
  for (int r = 0; r < kRounds; ++r) {
    QElapsedTimer timer;
    timer.start();
    f.redacted = run();
    times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  f.median = medianOf(times);
  f.max = maxOf(times);
  return f;
}

void print(const char* name, const Figures& f) {
  std::printf("%-44s median %8.2f ms  max %8.2f ms  %6.1f%% of a %.1f ms frame  (redacted %d)\n", name, f.median, f.max,
              100.0 * f.median / kFrameMs, kFrameMs, f.redacted);
}

}  // namespace

// An argument 1, 2 or 3 runs only that case (for a profiler).
int main(int argc, char** argv) {
  const int only = argc > 1 ? std::atoi(argv[1]) : 0;
  const auto known = targets();
  const QStringList report = logLines(500);
  const QStringList sample = logLines(300);
  const QStringList longSample = longLines(300);

  if (only == 0 || only == 1) {
    print("500 lines, normal mode (problem report)", measure([&] {
            LogScrubber scrubber(known);
            return scrubber.scrubLines(report).redactedCount;
          }));
  }
  if (only == 0 || only == 2) {
    print("300 lines, relative times + strict (sample)", measure([&] {
            LogScrubber scrubber(known, true);
            return scrubber.scrubLines(relativeLogTimes(sample)).redactedCount;
          }));
  }
  if (only == 0 || only == 3) {
    print("300 lines of 16 KiB, relative + strict", measure([&] {
            LogScrubber scrubber(known, true);
            return scrubber.scrubLines(relativeLogTimes(longSample)).redactedCount;
          }));
  }
  return 0;
}
