// Downloads through the engine's Shadowsocks outbound beside ss-local, all
// on loopback, with the engine run as the built vexo_engine process.
//
// curl fetches a 256 MiB file from Debian's nginx once, and 16 curl
// processes at once fetch a 64 MiB file each (VEXO_BENCH_PARALLEL_MIB=256:
// the large one), through
//   - the engine's mixed port (SOCKS5, the name sent to the proxy) and its
//     Shadowsocks outbound to Debian's ss-server, beside ss-local (its SOCKS5
//     port) to the same ss-server, for aes-128-gcm and
//     chacha20-ietf-poly1305;
//   - the same two clients to the engine's own Shadowsocks listener (a
//     second vexo_engine, to DIRECT) instead of ss-server, which on its one
//     thread caps both clients at its own rate;
//   - nothing (curl straight to nginx): the ceiling.
// Each figure: MiB/s, wall seconds, the CPU seconds of the client-side
// proxy process and of ss-server. The table closes with the engine's rate
// over ss-local's per case (the aim is 1.5 or more). Cases are chosen with
// --benchmark_filter (names such as Download/ss_aes/engine/16).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/download_lab.hpp"

namespace {

using namespace vexo::bench;

constexpr const char* kPassword = "zavira-bench-ss";

// Which server the two clients of a case share: Debian's ss-server, or
// the engine's own Shadowsocks listener (to DIRECT) as a server that does
// not limit them.
enum class Far { SsServer, Engine };

// nginx and curl, with one far server per kind and cipher, started on
// first use.
class Lab : public DownloadLab {
 public:
  std::expected<std::uint16_t, std::string> far_server(Far far, const std::string& cipher) {
    Server& server = servers_[{far, cipher}];
    if (server.port) return *server.port;
    const std::uint16_t port = free_port();
    if (far == Far::Engine) {
      const fs::path home = case_dir("engine-server");
      const fs::path yaml = home / "engine.yaml";
      ts::write_text(
          yaml,
          fmt::format("bind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: warning\nlisteners:\n"
                      "  - {{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: {}, password: {}, "
                      "udp: false}}\nrules:\n  - MATCH,DIRECT\n",
                      port, cipher, kPassword));
      return serve(server.process, server.port, "engine-server-" + cipher,
                   {VEXO_ENGINE_BINARY, "-d", home.string(), "-l", "warn", yaml.string()}, port);
    }
    auto binary = ts::require_program("ss-server", "shadowsocks-libev");
    if (!binary) return std::unexpected(binary.error());
    return serve(server.process, server.port, "ss-server-" + cipher,
                 {*binary, "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", cipher, "-t", "60",
                  "--no-delay"},
                 port);
  }
  pid_t far_server_pid(Far far, const std::string& cipher) const {
    const auto found = servers_.find({far, cipher});
    return found != servers_.end() && found->second.process ? found->second.process->pid() : -1;
  }

 private:
  struct Server {
    std::optional<PeerProcess> process;
    std::optional<std::uint16_t> port;
  };
  std::map<std::pair<Far, std::string>, Server> servers_;
};

std::unique_ptr<Lab> the_lab;
Lab& lab() {
  if (!the_lab) the_lab = std::make_unique<Lab>();
  return *the_lab;
}

}  // namespace

vexo::bench::DownloadLab& vexo::bench::download_lab() { return lab(); }

namespace {

Outcome engine_ss(Far far, const std::string& cipher) {
  auto server = lab().far_server(far, cipher);
  if (!server) return std::unexpected(server.error());
  return start_engine(fmt::format("{{name: through, type: ss, server: 127.0.0.1, port: {}, cipher: {}, password: {}}}",
                                  *server, cipher, kPassword),
                      Via::Socks, lab().far_server_pid(far, cipher));
}

// ss-local with its SOCKS5 port, to the lab's far server.
Outcome ss_local(Far far, const std::string& cipher) {
  auto binary = ts::require_program("ss-local", "shadowsocks-libev");
  if (!binary) return std::unexpected(binary.error());
  auto server = lab().far_server(far, cipher);
  if (!server) return std::unexpected(server.error());
  const std::uint16_t port = free_port();
  return start_proxy("ss-local",
                     {*binary, "-s", "127.0.0.1", "-p", std::to_string(*server), "-l", std::to_string(port), "-b",
                      "127.0.0.1", "-k", kPassword, "-m", cipher, "-t", "60", "--no-delay"},
                     port, Via::Socks, lab().far_server_pid(far, cipher));
}

struct SsCase {
  std::string name;
  Far far;
  std::string cipher;
};
const std::vector<SsCase> kCases = {{"ss_aes", Far::SsServer, "aes-128-gcm"},
                                    {"ss_chacha", Far::SsServer, "chacha20-ietf-poly1305"},
                                    {"ss_aes_to_engine", Far::Engine, "aes-128-gcm"},
                                    {"ss_chacha_to_engine", Far::Engine, "chacha20-ietf-poly1305"}};

void register_downloads() {
  std::vector<DownloadCase> cases = {{"nginx_direct", {{"no proxy", no_proxy}}}};
  for (const SsCase& c : kCases) {
    cases.push_back({c.name,
                     {{"engine", [c] { return engine_ss(c.far, c.cipher); }},
                      {"ss-local", [c] { return ss_local(c.far, c.cipher); }}}});
  }
  register_download_cases(cases);
}

// The engine's rate over ss-local's, per case and parallel count.
void print_ratios() {
  std::printf("\nengine MiB/s / ss-local MiB/s (aim: 1.5 or more)\n");
  for (const SsCase& c : kCases) {
    const auto found = downloads.find(c.name);
    if (found == downloads.end()) continue;
    for (int parallel : {1, 16}) {
      const auto engine = found->second["engine"].find(parallel);
      const auto peer = found->second["ss-local"].find(parallel);
      if (engine == found->second["engine"].end() || peer == found->second["ss-local"].end() || !engine->second.ran ||
          !peer->second.ran || peer->second.mib_s <= 0) {
        continue;
      }
      std::printf("%-20s %-24s %3d  %8.1f / %8.1f = %5.2f\n", c.name.c_str(), c.cipher.c_str(), parallel,
                  engine->second.mib_s, peer->second.mib_s, engine->second.mib_s / peer->second.mib_s);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return run_download_bench(argc, argv, register_downloads,
                            "proxy process (engine or ss-local); srv: the far server (ss-server, or the engine's\n"
                            "Shadowsocks listener in the cases \"_to_engine\")",
                            print_ratios, [] { the_lab.reset(); });
}
