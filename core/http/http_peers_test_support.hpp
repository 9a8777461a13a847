#pragma once
// The loopback peers the tests of HTTP fetches run against: nginx (HTTP and
// HTTPS) and the python3 script over HTTP and over HTTPS, the HTTPS ones
// with certificates of the test CA the process trusts.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/http/http_test_support.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/peer_process.hpp"

namespace vexo::core::http::test {

class HttpPeersTest : public ::testing::Test {
 protected:
  explicit HttpPeersTest(std::string_view scratch) : dir_(scratch) {}

  // Skips when the test CA or a peer is not to be had.
  void SetUp() override {
    const auto& ca = system_test_ca();
    if (!ca) GTEST_SKIP() << ca.error();
    std::filesystem::create_directories(dir_ / "nginx");
    nginx_.emplace(dir_ / "nginx", *ca);
    if (auto started = nginx_->start(); !started) GTEST_SKIP() << started.error();
    plain_.emplace(dir_.path());
    if (auto started = plain_->start(); !started) GTEST_SKIP() << started.error();
    tls_.emplace(dir_.path(), *ca);
    if (auto started = tls_->start(); !started) GTEST_SKIP() << started.error();
  }

  engine::test_support::ScratchDir dir_;
  std::optional<engine::test_support::Nginx> nginx_;
  std::optional<ScriptServer> plain_;  // http
  std::optional<ScriptServer> tls_;    // https, certificate of the system CA
};

}  // namespace vexo::core::http::test
