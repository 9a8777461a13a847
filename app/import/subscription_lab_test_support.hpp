#pragma once
// Test support: subscription fetches against the built core library. An
// nginx of the lab's own serves the subscription bodies on loopback, over
// plain HTTP and over HTTPS with the test CA the core trusts (through
// SSL_CERT_FILE, so nothing skips certificate checks), and writes one
// access-log line per request with the headers the fetch sends. The core is
// the automatic groups' lab core (loaded once per process); the process's
// lab is closed once, after the last test.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/testing/qt_test_app.hpp"
#include "app/tunnels/auto/auto_core_lab_test_support.hpp"
#include "engine/testing/nginx_peer.hpp"

namespace vexo::app::imports::lab {

namespace ts = engine::test_support;

// One request as nginx saw it; "-" stands for a header not sent.
struct AccessLine {
  std::string uri;
  std::string status;
  std::string userAgent;
  std::string hwid;
  std::string deviceOs;
};

class SubscriptionLab {
 public:
  // Empty when the lab is up; else why the test must skip.
  std::string start() {
    tunnels::lab::LabBase& base = tunnels::lab::labBase();
    if (!base.why.empty()) return base.why;
    static std::atomic<int> serial{0};
    dir_ = base.dir.path() / ("subscriptions-" + std::to_string(++serial));
    std::filesystem::create_directories(dir_);
    nginx_ = std::make_unique<ts::Nginx>(dir_, base.certificates);
    nginx_->add_http_block_config(
        " log_format vexo_fetch '$request_uri|$status|$http_user_agent|$http_x_hwid|$http_x_device_os';");
    const std::string log = " access_log " + accessLogPath().string() + " vexo_fetch;";
    const std::string busy = " location = /busy { return 503; }";
    nginx_->add_http_config(log + "\n" + busy);
    nginx_->add_https_config(log + "\n" + busy);
    if (auto started = nginx_->start(); !started) return started.error();
    return {};
  }

  const bridge::CoreApi& api() const { return tunnels::lab::labBase().core->api(); }
  void serve(std::string_view name, std::string_view body) const { nginx_->serve(name, body); }
  std::string http(std::string_view name) const { return nginx_->http(name); }
  std::string https(std::string_view name) const { return nginx_->https(name); }

  // The access log's lines so far, in order.
  std::vector<AccessLine> accessLines() const {
    std::vector<AccessLine> lines;
    std::istringstream in(ts::read_text(accessLogPath()));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> parts;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, '|');) parts.push_back(part);
      parts.resize(5);
      lines.push_back({parts[0], parts[1], parts[2], parts[3], parts[4]});
    }
    return lines;
  }
  // nginx writes a line once the answer is sent, which may be just after
  // the client has it.
  std::vector<AccessLine> waitForAccessLines(std::size_t count) const {
    testing::runUntil([&] { return accessLines().size() >= count; });
    return accessLines();
  }

 private:
  std::filesystem::path accessLogPath() const { return dir_ / "access.log"; }

  std::filesystem::path dir_;
  std::unique_ptr<ts::Nginx> nginx_;
};

// Closes the process's lab after the last test (never in between: it cannot
// start again).
class SubscriptionLabClose : public ::testing::Environment {
 public:
  void TearDown() override { tunnels::lab::closeLabBase(); }
};
inline ::testing::Environment* const kSubscriptionLabClose = ::testing::AddGlobalTestEnvironment(
    new SubscriptionLabClose);

}  // namespace vexo::app::imports::lab
