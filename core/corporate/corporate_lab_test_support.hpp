#pragma once
// Test support for the corporate tests against Debian's ocserv in the
// namespaces of engine/testing/ocserv_peer.hpp: the lab started once per
// suite, a profile for its gateway and user, and a body run on a thread in
// the client namespace with a corporate runtime (an engine corporate layer
// on the body's io_context). Header-only; only test executables include it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/bridge/api_types.hpp"
#include "engine/app/corporate/handle.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::core::corporate::testing {

namespace ocserv_lab = engine::test_support::ocserv_lab;

class CorporateLabSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = ocserv_lab::OcservLab::unavailable_reason()) {
      skip_ = *why;
      return;
    }
    lab_ = new ocserv_lab::OcservLab();
    if (auto started = lab_->start(); !started) failure_ = started.error() + "\n" + lab_->ocserv_log();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  // Call first from a suite's SetUp.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  static bridge::CorpProfile lab_profile(std::string id, std::string password) {
    bridge::CorpProfile p;
    p.id = std::move(id);
    p.name = "Lab";
    p.server_url = std::string("https://") + ocserv_lab::kGatewayAddress;
    p.username = ocserv_lab::kUser;
    p.password = std::move(password);
    p.ca_pem = lab_->ca_pem();
    p.allow_local_lan = false;
    p.claim_gateway_domain = false;
    return p;
  }

  using RuntimeBody = std::function<void(boost::asio::io_context&, const engine::corporate::CorporateLayerPtr&)>;
  // Runs `body` on a thread inside the client namespace with a corporate
  // layer installed on its io_context; the layer is closed after.
  static void in_client_runtime(const RuntimeBody& body) {
    bool entered = false;
    std::thread([&] {
      platform::testing::EnterNamespace inside(lab_->client());
      entered = inside.ok();
      if (!entered) return;
      boost::asio::io_context io;
      auto layer = std::make_shared<engine::corporate::CorporateLayer>(
          io.get_executor(), std::make_shared<engine::dns::SplitDnsTable>(),
          std::make_shared<engine::stream::HandlerMap>(), std::make_shared<engine::dns::SystemResolver>(false));
      engine::corporate::CorporateLayerSlot slot;
      engine::corporate::install_corporate_layer(slot, layer);
      body(io, layer);
      // A little loop time for a tunnel's close and sign-out to start; they
      // are not waited for.
      for (int i = 0; i < 10; ++i) io.run_for(std::chrono::milliseconds(50));
      engine::corporate::close_corporate_layer_slot(slot);
    }).join();
    ASSERT_TRUE(entered) << "cannot enter the client namespace";
  }

  static inline ocserv_lab::OcservLab* lab_ = nullptr;
  static inline std::string skip_;
  static inline std::string failure_;
};

}  // namespace vexo::core::corporate::testing
