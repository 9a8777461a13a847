// The manager and the sign-in driver against Debian's ocserv in namespaces
// the test makes: a sign-in with the user's steps, then a switch-on into an
// engine's corporate layer up to Connected with its counters, and the
// switch-off; a TLS-only profile's tunnel. The sign-in's own steps through
// the API (a wrong password, banners, ids) are core/api's corporate_test.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

#include "core/corporate/corporate_lab_test_support.hpp"
#include "base/log/log.hpp"
#include "core/corporate/login.hpp"
#include "core/corporate/manager.hpp"
#include "engine/app/corporate/handle.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::core::corporate {
namespace {

namespace lab = testing::ocserv_lab;

// Runs the loop until `done` holds; gives up after about a minute of waits
// for the peers (a stuck lab fails instead of hanging).
template <typename Pred>
bool lab_drive(boost::asio::io_context& io, Pred done) {
  for (int i = 0; i < 600 && !done(); ++i) {
    if (io.stopped()) io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }
  return done();
}

template <typename T>
std::optional<T> lab_run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  lab_drive(io, [&] { return out.has_value(); });
  return out;
}

class CorporateLabTest : public testing::CorporateLabSuite {
 protected:
  void SetUp() override {
    CorporateLabSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    forget_corporate_entries_for_tests();
    set_corporate_engine_source(nullptr);
  }
  void TearDown() override { forget_corporate_entries_for_tests(); }

  static CorpState state_of(const std::string& id) {
    for (auto& [eid, state] : corporate_states_snapshot()) {
      if (eid == id) return state;
    }
    return CorpState::off();
  }
  // Signs in (accepting the banner) and switches on until Connected.
  static void sign_in_and_switch_on(boost::asio::io_context& io, const bridge::CorpProfile& profile) {
    auto step = lab_run(io, corporate_login_step({profile, std::nullopt, {}, {}}));
    ASSERT_TRUE(step);
    ASSERT_TRUE(step->has_value()) << step->error().debug();
    if (auto* banner = std::get_if<CorpLoginStep::Banner>(&(*step)->step)) {
      EXPECT_EQ(banner->text.find(lab::kBanner) != std::string::npos, true) << banner->text;
      step = lab_run(io, corporate_login_step({profile, banner->login_id, {}, true}));
      ASSERT_TRUE(step);
      ASSERT_TRUE(step->has_value()) << step->error().debug();
    }
    ASSERT_TRUE(std::holds_alternative<CorpLoginStep::SignedIn>((*step)->step));
    auto on = lab_run(io, switch_on_corporate(profile));
    ASSERT_TRUE(on);
    ASSERT_TRUE(on->has_value()) << on->error().debug();
    ASSERT_TRUE(lab_drive(io, [&] { return state_of(profile.id).kind == CorpState::Kind::Connected; }))
        << corp_state_text(state_of(profile.id)) << "\n"
        << lab_->ocserv_log();
  }
  static void switch_off(boost::asio::io_context& io, std::string id) {
    lab_run(io, [](std::string id) -> boost::asio::awaitable<bool> {
      co_await switch_off_corporate(std::move(id));
      co_return true;
    }(std::move(id)));
  }
};

TEST_F(CorporateLabTest, SignInThenSwitchOnUntilConnectedAndOff) {
  in_client_runtime([&](boost::asio::io_context& io, const engine::corporate::CorporateLayerPtr& layer) {
    sign_in_and_switch_on(io, lab_profile("lab-1", lab::kPassword));
    if (::testing::Test::HasFatalFailure()) return;
    const auto info = *state_of("lab-1").info;
    EXPECT_TRUE(info.address.starts_with("10.215.0.")) << info.address;  // from the gateway's pool
    EXPECT_EQ(info.gateway_networks, std::vector<std::string>{"10.214.0.0/24"});
    EXPECT_EQ(info.gateway_domains, (std::vector<std::string>{"corp.test", "corp2.test"}));
    EXPECT_EQ(info.name_servers, std::vector<std::string>{lab::kDns});
    EXPECT_EQ(layer->corporate_layer_names(), std::vector<std::string>{"corp-lab-1"});
    EXPECT_TRUE(any_corporate_live());
    // The live tunnel's counters and channel; unknown ids have none.
    EXPECT_TRUE(corporate_traffic("lab-1"));
    EXPECT_EQ(corporate_traffic("lab-2"), std::nullopt);

    auto receiver = subscribe_corporate_events();
    switch_off(io, "lab-1");
    EXPECT_TRUE(layer->corporate_layer_names().empty());
    auto read = receiver.try_next();
    ASSERT_TRUE(std::holds_alternative<CorpEventItem>(read));
    EXPECT_EQ(std::get<CorpEventItem>(read).second, CorpState::off());
  });
}

// A main-tunnel change: the engine run ends (its corporate layer closes)
// and the next run's layer takes the connection again with the session of
// the sign-in, which the end of the first run left alive.
TEST_F(CorporateLabTest, ANewEngineRunTakesTheConnectionOverWithItsSession) {
  in_client_runtime([&](boost::asio::io_context& io, const engine::corporate::CorporateLayerPtr& layer) {
    sign_in_and_switch_on(io, lab_profile("lab-run", lab::kPassword));
    if (::testing::Test::HasFatalFailure()) return;
    corporate_end_of_run();
    layer->close();
    EXPECT_EQ(state_of("lab-run").kind, CorpState::Kind::Reconnecting);
    // The old tunnel winds down meanwhile, as the old engine's does.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < settle) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    auto next = std::make_shared<engine::corporate::CorporateLayer>(
        io.get_executor(), std::make_shared<engine::dns::SplitDnsTable>(),
        std::make_shared<engine::stream::HandlerMap>(), std::make_shared<engine::dns::SystemResolver>(false));
    engine::corporate::CorporateLayerSlot slot;
    engine::corporate::install_corporate_layer(slot, next);
    lab_run(io, [&]() -> boost::asio::awaitable<bool> {
      co_await redial_in_new_runtime();
      co_return true;
    }());
    const auto settled = [&] {
      const auto kind = state_of("lab-run").kind;
      return kind == CorpState::Kind::Connected || kind == CorpState::Kind::SignInRequired ||
             kind == CorpState::Kind::Failed;
    };
    ASSERT_TRUE(lab_drive(io, settled)) << corp_state_text(state_of("lab-run"));
    EXPECT_EQ(state_of("lab-run").kind, CorpState::Kind::Connected) << corp_state_text(state_of("lab-run")) << "\n"
                                                                    << lab_->ocserv_log();
    EXPECT_EQ(next->corporate_layer_names(), std::vector<std::string>{"corp-lab-run"});
    switch_off(io, "lab-run");
    engine::corporate::close_corporate_layer_slot(slot);
  });
}

// The tunnel requests of a switch-on as the request's trace line shows
// them (the secrets redacted, every header name kept).
std::vector<std::string> tunnel_requests(const log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& event : logs.events()) {
    if (event.message.find("the tunnel request: CONNECT ") != std::string::npos) out.push_back(event.message);
  }
  return out;
}

// A TLS-only profile offers ocserv no DTLS in its tunnel request (no master
// secret, no cipher suites); any other profile does.
TEST_F(CorporateLabTest, ATlsOnlyProfileRunsWithoutDtls) {
  log::set_filter("info,vexo_wg_core::openconnect::zavira=trace");
  for (const bool tls_only : {true, false}) {
    SCOPED_TRACE(tls_only ? "TLS only" : "with DTLS");
    log::CaptureSink logs;
    in_client_runtime([&](boost::asio::io_context& io, const engine::corporate::CorporateLayerPtr&) {
      auto profile = lab_profile("lab-tls", lab::kPassword);
      profile.tls_only = tls_only;
      sign_in_and_switch_on(io, profile);
      if (::testing::Test::HasFatalFailure()) return;
      auto stats = corporate_traffic("lab-tls");
      ASSERT_TRUE(stats);
      if (tls_only) {
        EXPECT_EQ(stats->channel, (bridge::CorpChannel{bridge::CorpChannel::Tag::Tls, bridge::CorpTlsReason::Setting}));
      }
      switch_off(io, "lab-tls");
    });
    const auto requests = tunnel_requests(logs);
    ASSERT_FALSE(requests.empty());
    for (const std::string& request : requests) {
      for (const char* header : {"X-DTLS-Master-Secret:", "X-DTLS-CipherSuite:", "X-DTLS12-CipherSuite:"}) {
        EXPECT_EQ(request.find(header) == std::string::npos, tls_only) << header << " in " << request;
      }
    }
  }
  log::set_filter("info");
}

}  // namespace
}  // namespace vexo::core::corporate
