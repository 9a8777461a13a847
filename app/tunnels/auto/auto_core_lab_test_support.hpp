#pragma once
// Test support: the automatic groups against the built core library. Two
// Debian trojan servers on loopback serve one test CA's certificate (the
// core trusts that CA through SSL_CERT_FILE, so nothing skips certificate
// checks); nginx answers the group's connectivity checks on plain HTTP and
// serves the page curl fetches on HTTPS. curl reaches the page through the
// engine's mixed port; each trojan server's log tells how many of curl's
// connections it carried (the checks go to another port, so they do not
// count). No TUN, no root, nothing leaves the host.
//
// The core library is loaded once per process, on state folders of its own,
// and stays loaded (its threads live until the process ends); the servers
// are a test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/core_bridge.hpp"
#include "app/shell/model_support.hpp"
#include "app/testing/qt_test_app.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/testing/loopback.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::app::tunnels::lab {

namespace ts = engine::test_support;
using TrojanServer = engine::proxy::trojan::trojan_test::TrojanServer;

// What the servers and the core share for the whole process: the CA, nginx
// and the loaded core. Empty `why` when all of it is there.
struct LabBase {
  std::string why;
  ts::ScratchDir dir{"auto-core-lab"};
  std::optional<ts::TestCertificates> certificates;
  std::unique_ptr<ts::Nginx> nginx;
  std::string curl;
  std::unique_ptr<bridge::CoreBridge> core;
  // The variables the lab set, with the values they had before.
  std::vector<std::pair<std::string, std::optional<std::string>>> replaced;

  void setVariable(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    replaced.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
};

inline constexpr std::string_view kLabPage = "auto-lab.txt";
inline constexpr std::string_view kLabPageText = "served through the automatic group\n";

inline LabBase*& labBaseSlot() {
  static LabBase* base = nullptr;
  return base;
}

inline LabBase& labBase() {
  LabBase*& base = labBaseSlot();
  if (base != nullptr) return *base;
  base = [] {
    auto* b = new LabBase;
    testing::ensureQtApp();
    auto curl = ts::require_program("curl", "curl");
    if (!curl) {
      b->why = curl.error();
      return b;
    }
    b->curl = *curl;
    if (auto trojan = ts::require_program("trojan", "trojan"); !trojan) {
      b->why = trojan.error();
      return b;
    }
    auto certs = ts::make_test_certificates(b->dir.path());
    if (!certs) {
      b->why = certs.error();
      return b;
    }
    b->certificates = *certs;
    std::filesystem::create_directories(b->dir.path() / "nginx");
    b->nginx = std::make_unique<ts::Nginx>(b->dir.path() / "nginx", *certs);
    if (auto started = b->nginx->start(); !started) {
      b->why = started.error();
      return b;
    }
    b->nginx->serve(kLabPage, kLabPageText);
    // The core keeps its state under the XDG folders, and its TLS clients
    // trust the system store, read once from SSL_CERT_FILE: the lab's own.
    for (const char* sub : {"state", "config"}) std::filesystem::create_directories(b->dir.path() / sub);
    b->setVariable("XDG_STATE_HOME", (b->dir.path() / "state").string());
    b->setVariable("XDG_CONFIG_HOME", (b->dir.path() / "config").string());
    b->setVariable("SSL_CERT_FILE", certs->ca.string());
    b->core = std::make_unique<bridge::CoreBridge>(bridge::CoreBridgeOptions{{VEXO_WG_CORE_PATH}});
    auto init = b->core->init();
    if (!testing::runUntil([&] { return init.ready(); }) || !b->core->started()) {
      b->why = "the core library did not start";
    }
    return b;
  }();
  return *base;
}

// The end of the process's lab (a suite's tear-down): the core stops
// posting (its threads live on until the process ends), the folders go and
// the variables are as they were. Nothing of the lab can start again
// after it.
inline void closeLabBase() {
  LabBase*& base = labBaseSlot();
  if (base == nullptr) return;
  if (base->core) base->core->shutdown();
  base->nginx.reset();
  std::error_code ec;
  std::filesystem::remove_all(base->dir.path(), ec);
  for (const auto& [name, old] : base->replaced) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  base->replaced.clear();
  base->why = "the lab was closed";
}

// Waits for a future on the Qt loop; false when it did not settle in time.
template <class T>
bool settle(const bridge::Future<T>& f) {
  return testing::runUntil([&] { return f.ready(); });
}

// No TUN, no kill switch and no public resolver: the engine listens on its
// mixed port only (`mixedPort` when given) and asks nobody outside for a
// name. Empty when the core took all of it, else what it refused.
inline std::string quietEngine(const bridge::CoreApi& api, std::optional<std::uint16_t> mixedPort = std::nullopt) {
  std::string refused;
  const auto take = [&](const char* what, const auto& step) {
    if (!refused.empty()) return;
    if (!settle(step)) {
      refused = std::string(what) + ": no answer";
    } else if (step.failed()) {
      refused = std::string(what) + ": " + shell::errorText(step.error());
    }
  };
  take("TUN", api.setTunEnabled(false));
  take("kill switch", api.setKillSwitchEnabled(false));
  take("resolvers", api.setDefaultDns({"127.0.0.1"}, {"127.0.0.1"}, bridge::DirectMode::custom));
  if (mixedPort) take("mixed port", api.setMixedPort(*mixedPort));
  return refused;
}

// What the run of curl gave: its exit code and the body it fetched.
struct Fetched {
  int exitCode = -1;
  std::string body;
  std::string error;
  bool ok() const { return exitCode == 0 && body == kLabPageText; }
};

class AutoCoreLab {
 public:
  // Empty when the lab is up; else why the test must skip.
  std::string start() {
    LabBase& base = labBase();
    if (!base.why.empty()) return base.why;
    for (std::size_t i = 0; i < servers_.size(); ++i) {
      if (auto why = servers_[i].start(base.nginx->http_port(), base.certificates); !why.empty()) return why;
    }
    mixedPort_ = ts::free_loopback_port();
    return {};
  }

  const bridge::CoreApi& api() const { return labBase().core->api(); }
  std::uint16_t mixedPort() const { return mixedPort_; }
  std::uint16_t serverPort(std::size_t i) const { return servers_.at(i).port(); }

  // The engine YAML of a one-server entry over server `i`, as a saved
  // trojan entry holds it; verified against the lab's CA.
  std::string memberYaml(std::size_t i, std::string_view name) const {
    return "proxies:\n  - {name: " + std::string(name) +
           ", type: trojan, server: 127.0.0.1, port: " + std::to_string(servers_.at(i).port()) +
           ", password: " + engine::proxy::trojan::trojan_test::kPassword + ", sni: localhost}\n";
  }

  // The group's YAML as this host can run it: the engine's mixed port, no
  // TUN, and the connectivity checks on loopback nginx instead of the
  // public check host. Every change must find its place exactly once, so a
  // change of the core's writing fails here instead of sending traffic away.
  std::string runnable(std::string yaml) const {
    const std::string checks = labBase().nginx->http("generate_204");
    replaceOnce(yaml, "http://www.gstatic.com/generate_204", checks);
    replaceOnce(yaml, "tun:\n  enable: true\n", "tun:\n  enable: false\n");
    return "mixed-port: " + std::to_string(mixedPort_) + "\n" + yaml;
  }

  // The lab page through the mixed port (HTTPS end to end, checked against
  // the lab's CA).
  Fetched fetch() const {
    const LabBase& base = labBase();
    const auto run = ts::run_program({base.curl, "-q", "-sS", "--max-time", "20", "--proxy",
                                      "http://127.0.0.1:" + std::to_string(mixedPort_), "--cacert",
                                      base.certificates->ca.string(), base.nginx->https(kLabPage)},
                                     base.dir.path());
    return {run.exit_code, run.out, run.err};
  }

  // How many connections to the lab page server `i` was asked to open.
  std::size_t carried(std::size_t i) const {
    const std::string needle = "requested connection to 127.0.0.1:" + std::to_string(labBase().nginx->https_port());
    const std::string log = servers_.at(i).log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Every destination server `i` was asked to reach ("host:port"), in order.
  std::vector<std::string> destinations(std::size_t i) const {
    static constexpr std::string_view kAsked = "requested connection to ";
    const std::string log = servers_.at(i).log();
    std::vector<std::string> out;
    for (auto at = log.find(kAsked); at != std::string::npos; at = log.find(kAsked, at)) {
      at += kAsked.size();
      const auto end = log.find_first_of(" \r\n", at);
      out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
  }
  std::string log(std::size_t i) const { return servers_.at(i).log(); }

  void stopServer(std::size_t i) { servers_.at(i).stop(); }

 private:
  static void replaceOnce(std::string& text, std::string_view what, std::string_view with) {
    const auto at = text.find(what);
    ASSERT_NE(at, std::string::npos) << "not in the group's YAML: " << what << "\n" << text;
    ASSERT_EQ(text.find(what, at + what.size()), std::string::npos) << "twice in the group's YAML: " << what;
    text.replace(at, what.size(), with);
  }

  std::array<TrojanServer, 2> servers_;
  std::uint16_t mixedPort_ = 0;
};

}  // namespace vexo::app::tunnels::lab
