// Cache-hit answers per second from the engine's UDP DNS listener beside
// dnsmasq, with the same warmed names and the same load generator in one run.
//
// One upstream (dnsmasq answering "--address=/bench.test/..." with a long
// TTL and logging every query it gets) serves both sides:
// - the engine: the whole engine in this process (load_config and
//   EngineRuntime, so its thread pool and the listener's placement are the
//   ones users get), with "dns: enable, listen" and the upstream as its one
//   name server in normal mode;
// - dnsmasq: forwarding to the upstream with a 10,000-entry cache.
// Each side is warmed with every name, then loaded for a few seconds by a
// generator of our own (a few UDP sockets per thread, a fixed number of
// queries in flight, random warmed names, sendmmsg/recvmmsg). Each side is
// asked the way it answers from its cache: the engine with RD clear (an RD
// question goes to the servers), dnsmasq with RD set (it forwards every
// RD-clear question, against cache snooping). The
// upstream's query count over each timed run is printed: it must be 0, or
// the run measured forwarding, not the cache.
//
// Everything stays on 127.0.0.1. Run it pinned away from other work, e.g.
// `taskset -c 2-7 build/release/bench/dns_cache_bench`.
//
// Options: --names N (1000), --seconds S (3), --rounds R (3), --threads T
// (generator threads, 3), --sockets K (per thread, 2), --window W (queries
// in flight per socket, 32).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/lib/engine.hpp"
#include "engine/lib/load.hpp"
#include "engine/testing/dnsmasq_peer.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/peer_process.hpp"

namespace {

using namespace vexo::engine;
using Clock = std::chrono::steady_clock;
using test_support::PeerProcess;
using test_support::ScratchDir;

constexpr const char* kZone = "bench.test";
constexpr const char* kAddress = "198.18.0.1";

struct Options {
  int names = 1000;
  double seconds = 3;
  int rounds = 3;
  int threads = 3;
  int sockets = 2;
  int window = 32;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string name_of(int i) { return fmt::format("n{}.{}", i, kZone); }

// A query for the A record of `name`, id 0, no EDNS.
std::vector<std::uint8_t> query_for(const std::string& name, bool rd) {
  std::vector<std::uint8_t> q = {0, 0, static_cast<std::uint8_t>(rd ? 0x01 : 0x00), 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

// A response to a query: QR set, NOERROR, one answer at least.
bool good_answer(const std::uint8_t* p, std::size_t n) {
  return n >= 12 && (p[2] & 0x80) != 0 && (p[3] & 0x0f) == 0 && (p[6] << 8 | p[7]) >= 1;
}

std::uint64_t xorshift(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

struct LoadResult {
  std::uint64_t answers = 0;
  std::uint64_t bad = 0;
  std::uint64_t lost = 0;
  double seconds = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(answers) / seconds : 0; }
};

// One generator thread: `sockets` sockets with `window` queries in flight
// each, for `seconds`. The id of a query is its slot (low byte) and the
// slot's generation (high byte), so a late answer to a query given up on
// is not counted.
LoadResult generate(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& queries, int sockets, int window,
                    double seconds, std::uint64_t seed) {
  constexpr int kBatch = 64;
  constexpr auto kLostAfter = std::chrono::milliseconds(250);
  struct Slot {
    std::uint16_t id = 0;
    Clock::time_point sent;
  };
  struct Socket {
    int fd = -1;
    std::vector<Slot> slots;
  };
  const sockaddr_in to = test_support::loopback_address(port);
  std::vector<Socket> socks(static_cast<std::size_t>(sockets));
  std::vector<pollfd> polls;
  for (auto& s : socks) {
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int buf = 1 << 20;
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    s.slots.resize(static_cast<std::size_t>(window));
    polls.push_back(pollfd{s.fd, POLLIN, 0});
  }
  std::uint64_t rng = seed | 1;
  // Outgoing datagrams of one socket, built in place and sent together.
  std::vector<std::vector<std::uint8_t>> out(kBatch, std::vector<std::uint8_t>(512));
  std::vector<iovec> out_iov(kBatch);
  std::vector<mmsghdr> out_msgs(kBatch);
  int pending = 0;
  const auto queue = [&](Slot& slot, std::size_t index) {
    const auto& q = queries[xorshift(rng) % queries.size()];
    slot.id = static_cast<std::uint16_t>((((slot.id >> 8) + 1) & 0xff) << 8 | index);
    slot.sent = Clock::now();
    auto& buf = out[static_cast<std::size_t>(pending)];
    std::memcpy(buf.data(), q.data(), q.size());
    buf[0] = static_cast<std::uint8_t>(slot.id >> 8);
    buf[1] = static_cast<std::uint8_t>(slot.id);
    out_iov[static_cast<std::size_t>(pending)] = iovec{buf.data(), q.size()};
    ++pending;
  };
  const auto flush = [&](int fd) {
    for (int i = 0; i < pending; ++i) {
      out_msgs[static_cast<std::size_t>(i)] = mmsghdr{};
      out_msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &out_iov[static_cast<std::size_t>(i)];
      out_msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
    }
    int done = 0;
    while (done < pending) {
      const int n = ::sendmmsg(fd, out_msgs.data() + done, static_cast<unsigned>(pending - done), 0);
      if (n <= 0) break;  // a full buffer: those slots count as lost later
      done += n;
    }
    pending = 0;
  };

  for (auto& s : socks) {
    for (std::size_t i = 0; i < s.slots.size(); ++i) {
      queue(s.slots[i], i);
      if (pending == kBatch) flush(s.fd);
    }
    flush(s.fd);
  }

  std::vector<std::vector<std::uint8_t>> in(kBatch, std::vector<std::uint8_t>(1500));
  std::vector<iovec> in_iov(kBatch);
  std::vector<mmsghdr> in_msgs(kBatch);
  LoadResult result;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_scan = start + kLostAfter;
  for (;;) {
    const auto now = Clock::now();
    if (now >= end) break;
    if (::poll(polls.data(), polls.size(), 20) < 0) continue;
    for (std::size_t k = 0; k < socks.size(); ++k) {
      if ((polls[k].revents & POLLIN) == 0) continue;
      auto& s = socks[k];
      for (int i = 0; i < kBatch; ++i) {
        in_iov[static_cast<std::size_t>(i)] = iovec{in[static_cast<std::size_t>(i)].data(), in[0].size()};
        in_msgs[static_cast<std::size_t>(i)] = mmsghdr{};
        in_msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &in_iov[static_cast<std::size_t>(i)];
        in_msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(s.fd, in_msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < got; ++i) {
        const std::uint8_t* p = in[static_cast<std::size_t>(i)].data();
        const std::size_t n = in_msgs[static_cast<std::size_t>(i)].msg_len;
        if (n < 2) continue;
        const std::uint16_t id = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        const std::size_t index = id & 0xff;
        if (index >= s.slots.size() || s.slots[index].id != id) continue;
        if (good_answer(p, n)) {
          ++result.answers;
        } else {
          ++result.bad;
        }
        queue(s.slots[index], index);
      }
      flush(s.fd);
    }
    if (now >= next_scan) {
      next_scan = now + kLostAfter / 2;
      for (auto& s : socks) {
        for (std::size_t i = 0; i < s.slots.size(); ++i) {
          if (now - s.slots[i].sent < kLostAfter) continue;
          ++result.lost;
          queue(s.slots[i], i);
          if (pending == kBatch) flush(s.fd);
        }
        flush(s.fd);
      }
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& s : socks) ::close(s.fd);
  return result;
}

LoadResult load(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& queries, const Options& o) {
  std::vector<LoadResult> parts(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      parts[static_cast<std::size_t>(t)] = generate(port, queries, o.sockets, o.window, o.seconds,
                                                    0x9e3779b97f4a7c15ull * static_cast<unsigned>(t + 1));
    });
  }
  LoadResult total;
  for (auto& t : threads) t.join();
  for (const auto& p : parts) {
    total.answers += p.answers;
    total.bad += p.bad;
    total.lost += p.lost;
    total.seconds = std::max(total.seconds, p.seconds);
  }
  return total;
}

// Asks every name once until each got a good answer (a few passes at most):
// afterwards each is in the server's cache.
bool warm(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& queries) {
  std::vector<bool> done(queries.size(), false);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = test_support::loopback_address(port);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  constexpr std::size_t kInFlight = 32;
  for (int pass = 0; pass < 5; ++pass) {
    std::size_t next = 0;
    while (next < queries.size()) {
      std::size_t sent = 0;
      for (; next < queries.size() && sent < kInFlight; ++next) {
        if (done[next]) continue;
        auto q = queries[next];
        q[0] = static_cast<std::uint8_t>(next >> 8);
        q[1] = static_cast<std::uint8_t>(next);
        if (::send(fd, q.data(), q.size(), 0) > 0) ++sent;
      }
      std::uint8_t buf[1500];
      pollfd p{fd, POLLIN, 0};
      while (sent > 0 && ::poll(&p, 1, 500) == 1) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 2) continue;
        const std::size_t id = static_cast<std::size_t>(buf[0] << 8 | buf[1]);
        if (id < done.size() && good_answer(buf, static_cast<std::size_t>(n))) done[id] = true;
        --sent;
      }
    }
    if (std::ranges::all_of(done, [](bool d) { return d; })) break;
  }
  ::close(fd);
  return std::ranges::all_of(done, [](bool d) { return d; });
}

// Lines of the upstream's log that record a query it got.
std::size_t upstream_queries(const PeerProcess& upstream) {
  const std::string log = upstream.out();
  std::size_t count = 0;
  for (std::size_t at = log.find("query["); at != std::string::npos; at = log.find("query[", at + 1)) ++count;
  return count;
}

std::optional<std::uint16_t> start_dnsmasq(PeerProcess& process, std::vector<std::string> extra, std::string& why) {
  auto binary = test_support::require_program("dnsmasq", "dnsmasq-base");
  if (!binary) {
    why = binary.error();
    return std::nullopt;
  }
  const auto probe = query_for(name_of(0), true);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::uint16_t port = test_support::free_loopback_port(SOCK_DGRAM);
    std::vector<std::string> argv{*binary,
                                  "-k",
                                  "--conf-file=/dev/null",
                                  "--pid-file=",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "-p",
                                  std::to_string(port),
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto started = process.start(argv);
    if (started) started = process.wait_udp(port, std::chrono::seconds(5));
    if (started) {
      for (int i = 0; i < 30; ++i) {
        if (test_support::udp_exchange(port, probe, 100)) return port;
      }
      started = std::unexpected("dnsmasq does not answer:\n" + process.log_tail());
    }
    why = started.error();
    process.stop();
  }
  return std::nullopt;
}

std::string engine_yaml(std::uint16_t listen, std::uint16_t upstream) {
  return fmt::format(
      "log-level: warning\n"
      "ipv6: false\n"
      "mode: rule\n"
      "dns:\n"
      "  enable: true\n"
      "  ipv6: false\n"
      "  enhanced-mode: normal\n"
      "  listen: 127.0.0.1:{}\n"
      "  default-nameserver: [\"udp://127.0.0.1:{}\"]\n"
      "  nameserver: [\"udp://127.0.0.1:{}\"]\n"
      "rules:\n"
      "  - MATCH,DIRECT\n",
      listen, upstream, upstream);
}

struct Run {
  std::string side;
  LoadResult load;
  std::size_t upstream = 0;
};

void print_run(int round, const Run& r) {
  std::printf("%5d  %-8s %12.0f %10llu %6llu %6llu %9zu\n", round, r.side.c_str(), r.load.rate(),
              static_cast<unsigned long long>(r.load.answers), static_cast<unsigned long long>(r.load.bad),
              static_cast<unsigned long long>(r.load.lost), r.upstream);
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--names") o.names = std::atoi(value);
    else if (key == "--seconds") o.seconds = std::atof(value);
    else if (key == "--rounds") o.rounds = std::atoi(value);
    else if (key == "--threads") o.threads = std::atoi(value);
    else if (key == "--sockets") o.sockets = std::atoi(value);
    else if (key == "--window") o.window = std::atoi(value);
    else return false;
  }
  return (argc % 2) == 1 && o.names > 0 && o.names < 60000 && o.seconds > 0 && o.rounds > 0 && o.threads > 0 &&
         o.sockets > 0 && o.window > 0 && o.window <= 256;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--names N] [--seconds S] [--rounds R] [--threads T] [--sockets K] [--window W]\n",
                 argv[0]);
    return 2;
  }
  std::printf("load average at the start: %s\n", load_average().c_str());

  ScratchDir dir("dns-cache-bench");
  std::string why;
  PeerProcess upstream("upstream", dir.path());
  const auto upstream_port = start_dnsmasq(
      upstream,
      {fmt::format("--address=/{}/{}", kZone, kAddress), "--local-ttl=3600", "--log-queries", "--log-facility=-"}, why);
  if (!upstream_port) {
    std::printf("skipped: upstream: %s\n", why.c_str());
    return 0;
  }
  PeerProcess dnsmasq("dnsmasq", dir.path());
  const auto dnsmasq_port = start_dnsmasq(
      dnsmasq, {fmt::format("--server=127.0.0.1#{}", *upstream_port), "--cache-size=10000"}, why);
  if (!dnsmasq_port) {
    std::printf("skipped: dnsmasq: %s\n", why.c_str());
    return 0;
  }

  const std::uint16_t engine_port = test_support::free_loopback_port(SOCK_DGRAM);
  auto loaded = lib::load_config(config::ConfigText{engine_yaml(engine_port, *upstream_port)});
  if (!loaded) {
    std::printf("skipped: engine configuration: %s\n", loaded.error().display().c_str());
    return 0;
  }
  const auto engine_dir = dir / "engine";
  std::filesystem::create_directories(engine_dir);
  auto engine = lib::EngineRuntime::start(std::move(*loaded), engine_dir);
  if (!engine) {
    std::printf("skipped: engine: %s\n", engine.error().display().c_str());
    return 0;
  }
  bool listening = false;
  const auto probe = query_for(name_of(0), false);
  for (int i = 0; i < 100 && !listening; ++i)
    listening = test_support::udp_exchange(engine_port, probe, 100).has_value();
  if (!listening) {
    std::printf("skipped: the engine's DNS listener does not answer on 127.0.0.1:%u\n", engine_port);
    return 0;
  }

  std::vector<std::vector<std::uint8_t>> rd_clear;
  std::vector<std::vector<std::uint8_t>> rd_set;
  for (int i = 0; i < o.names; ++i) {
    rd_clear.push_back(query_for(name_of(i), false));
    rd_set.push_back(query_for(name_of(i), true));
  }

  std::printf(
      "\nCache hits over UDP on loopback: %d warmed names (A; RD clear to the engine, set to dnsmasq), %d generator thread(s) x %d socket(s) x %d "
      "in flight, %.1f s per run\n",
      o.names, o.threads, o.sockets, o.window, o.seconds);
  std::printf("engine: %u runtime threads; upstream: the queries it logged during the timed run (must be 0)\n",
              std::max(2u, std::thread::hardware_concurrency()));
  std::printf("%5s  %-8s %12s %10s %6s %6s %9s\n", "round", "server", "answers/s", "answers", "bad", "lost",
              "upstream");
  std::vector<double> engine_rates;
  std::vector<double> dnsmasq_rates;
  bool clean = true;
  for (int round = 1; round <= o.rounds; ++round) {
    for (const bool is_engine : {false, true}) {
      const std::uint16_t port = is_engine ? engine_port : *dnsmasq_port;
      const auto& queries = is_engine ? rd_clear : rd_set;
      Run run{is_engine ? "engine" : "dnsmasq", {}, 0};
      if (!warm(port, queries)) {
        std::printf("%5d  %-8s warming failed: not every name was answered\n", round, run.side.c_str());
        clean = false;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::size_t before = upstream_queries(upstream);
      run.load = load(port, queries, o);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      run.upstream = upstream_queries(upstream) - before;
      clean = clean && run.upstream == 0;
      print_run(round, run);
      (is_engine ? engine_rates : dnsmasq_rates).push_back(run.load.rate());
    }
  }
  // The rounds alternate, so both sides see the same load of the machine
  // on the whole; the median and the best of each side are compared.
  const auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::ranges::sort(v);
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const auto best = [](const std::vector<double>& v) { return v.empty() ? 0.0 : std::ranges::max(v); };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("\n%-8s %12s %12s\n", "", "median/s", "best/s");
  std::printf("%-8s %12.0f %12.0f\n", "engine", median(engine_rates), best(engine_rates));
  std::printf("%-8s %12.0f %12.0f\n", "dnsmasq", median(dnsmasq_rates), best(dnsmasq_rates));
  std::printf("ratio engine/dnsmasq: median %.2f, best %.2f (target >= 1.00)%s\n",
              ratio(median(engine_rates), median(dnsmasq_rates)), ratio(best(engine_rates), best(dnsmasq_rates)),
              clean ? "" : "  [NOT CLEAN: a run reached the upstream or warming failed]");
  std::printf("load average at the end: %s\n", load_average().c_str());
  (*engine)->shutdown();
  return 0;
}
