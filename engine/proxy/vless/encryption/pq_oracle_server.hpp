#pragma once
// For tests (header-only): the node oracle of the VLESS encryption,
// oracle/vless_pq_server.mjs on the pinned @noble packages that
// scripts/setup_oracles.sh installs into build/oracles/. One node process
// serves every listener asked for: each with its own fresh key, appearance
// and TCP target (v2ray's VLESS inbound, or an echo), on a port of the
// kernel's choice. Tests skip when node or the packages are missing:
//
//   PqOracleServer oracle;
//   if (auto why = oracle.start({{.name = "x", .target = echo}}); !why.empty()) GTEST_SKIP() << why;
//   oracle.descriptor("x")  // the option text for the outbound
//   oracle.port("x")

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/crypto/pq_oracle_test_support.hpp"
#include "engine/proxy/vless/encryption/pq_test_support.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::engine::proxy::vless::encryption::test_support {

struct OracleListener {
  std::string name;
  KeyKind kind = KeyKind::X25519;
  Appearance appearance = Appearance::Native;
  std::uint16_t target = 0;
  // Both record counters start at kMaxNonce minus 3 after the handshake.
  bool jump = false;
};

// Where the oracle's listeners start their counters with `jump`.
inline Nonce oracle_jump_nonce() {
  Nonce nonce = kMaxNonce;
  nonce.back() = 0xfc;
  return nonce;
}

class PqOracleServer {
 public:
  // Empty once every listener is ready, else why not.
  std::string start(const std::vector<OracleListener>& listeners) {
    auto paths = crypto::test_support::pq_oracle_paths();
    if (!paths) return paths.error();
    const std::filesystem::path modules = paths->package.parent_path().parent_path();
    for (const char* package : {"@noble/curves", "@noble/hashes"}) {
      if (!std::filesystem::exists(modules / package / "package.json")) {
        return std::string(package) + " is not installed in " + modules.string() + " (run scripts/setup_oracles.sh)";
      }
    }
    const std::filesystem::path root(std::getenv("VEXO_SOURCE_DIR"));
    std::vector<std::string> argv{
        paths->node, (root / "engine/proxy/vless/encryption/oracle/vless_pq_server.mjs").string(), modules.string()};
    for (const OracleListener& l : listeners) {
      appearances_[l.name] = l.appearance;
      argv.push_back("name=" + l.name + ",kind=" + (l.kind == KeyKind::X25519 ? "x25519" : "mlkem768") +
                     ",appearance=" + appearance_name(l.appearance) + ",target=" + std::to_string(l.target) +
                     (l.jump ? ",jump=1" : ""));
    }
    engine::test_support::PeerOptions options;
    options.err = dir_ / "stderr.log";
    if (auto started = process_.start(argv, options); !started) return started.error();
    auto ready = process_.wait_until([&] { return read_ready() == listeners.size(); },
                                     "print a ready line for every listener");
    return ready ? std::string() : ready.error();
  }

  std::uint16_t port(const std::string& name) const { return ready_.at(name).port; }
  // "mlkem768x25519plus.<appearance>.1rtt.<key>"
  std::string descriptor(const std::string& name) const {
    return std::string("mlkem768x25519plus.") + appearance_name(appearances_.at(name)) + ".1rtt." + ready_.at(name).key;
  }
  // What the oracle reported about the connections it refused or lost.
  std::string log() const { return process_.err(); }

 private:
  struct Ready {
    std::uint16_t port = 0;
    std::string key;
  };

  std::size_t read_ready() {
    // Whole lines only: the last one may still be being written, its key
    // cut short.
    std::string out = process_.out();
    const std::size_t end = out.rfind('\n');
    out.resize(end == std::string::npos ? 0 : end + 1);
    std::istringstream lines(out);
    std::string word, name, key;
    unsigned port = 0;
    while (lines >> word >> name >> port >> key) {
      if (word == "ready") ready_[name] = Ready{static_cast<std::uint16_t>(port), key};
    }
    return ready_.size();
  }

  engine::test_support::ScratchDir dir_{"vless-pq-oracle"};
  engine::test_support::PeerProcess process_{"vless-pq-oracle", dir_.path()};
  std::map<std::string, Appearance> appearances_;
  std::map<std::string, Ready> ready_;
};

}  // namespace vexo::engine::proxy::vless::encryption::test_support
