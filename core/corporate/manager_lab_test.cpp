// The manager and the sign-in driver against Debian's ocserv in namespaces
// the test makes: a sign-in with the user's steps, then a switch-on into an
// engine's corporate layer up to Connected, and the switch-off.

#include <gtest/gtest.h>

#include <thread>

#include "core/corporate/login.hpp"
#include "core/corporate/manager.hpp"
#include "engine/app/corporate/handle.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::core::corporate {
namespace {

namespace lab = engine::test_support::ocserv_lab;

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

class CorporateLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = lab::OcservLab::unavailable_reason()) {
      skip_ = *why;
      return;
    }
    lab_ = new lab::OcservLab();
    if (auto started = lab_->start(); !started) failure_ = started.error() + "\n" + lab_->ocserv_log();
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    forget_corporate_entries_for_tests();
    set_corporate_engine_source(nullptr);
  }
  void TearDown() override { forget_corporate_entries_for_tests(); }

  static bridge::CorpProfile lab_profile(std::string id, std::string password) {
    bridge::CorpProfile p;
    p.id = std::move(id);
    p.name = "Lab";
    p.server_url = std::string("https://") + lab::kGatewayAddress;
    p.username = lab::kUser;
    p.password = std::move(password);
    p.ca_pem = lab_->ca_pem();
    p.allow_local_lan = false;
    p.claim_gateway_domain = false;
    return p;
  }

  static CorpState state_of(const std::string& id) {
    for (auto& [eid, state] : corporate_states_snapshot()) {
      if (eid == id) return state;
    }
    return CorpState::off();
  }

  // Runs `body` on a thread inside the client namespace.
  static void in_client(const std::function<void()>& body) {
    bool entered = false;
    std::thread([&] {
      platform::testing::EnterNamespace inside(lab_->client());
      entered = inside.ok();
      if (entered) body();
    }).join();
    ASSERT_TRUE(entered) << "cannot enter the client namespace";
  }

  static inline lab::OcservLab* lab_ = nullptr;
  static inline std::string skip_;
  static inline std::string failure_;
};

TEST_F(CorporateLabTest, WrongSavedPasswordShowsTheFormWithTheGatewaysError) {
  in_client([&] {
    boost::asio::io_context io;
    // A sign-in runs in a corporate runtime.
    auto layer = std::make_shared<engine::corporate::CorporateLayer>(
        io.get_executor(), std::make_shared<engine::dns::SplitDnsTable>(), std::make_shared<engine::stream::HandlerMap>(),
        std::make_shared<engine::dns::SystemResolver>(false));
    engine::corporate::CorporateLayerSlot slot;
    engine::corporate::install_corporate_layer(slot, layer);
    auto step = lab_run(io, corporate_login_step({lab_profile("lab-wrong", "not-the-password"), std::nullopt, {}, {}}));
    ASSERT_TRUE(step);
    ASSERT_TRUE(step->has_value()) << step->error().debug();
    auto* form = std::get_if<CorpLoginStep::Form>(&(*step)->step);
    ASSERT_NE(form, nullptr);
    // ocserv says it in the form's message.
    const auto said = form->form.error.value_or("") + form->form.message.value_or("");
    EXPECT_NE(said.find("Login failed"), std::string::npos) << said;
    // Wrong answers from the user until the gateway answers 401: Refused,
    // and the sign-in is over.
    const auto profile = lab_profile("lab-wrong", "");
    std::string login_id = form->login_id;
    std::optional<CorpFailure> failure;
    for (int attempt = 0; attempt < 3 && !failure; ++attempt) {
      auto next = lab_run(io, corporate_login_step({profile, login_id, {{"password", "still-wrong"}}, {}}));
      ASSERT_TRUE(next);
      if (!next->has_value()) {
        failure = next->error();
      } else if (auto* again = std::get_if<CorpLoginStep::Form>(&(*next)->step)) {
        login_id = again->login_id;
      }
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, CorpFailure::Refused());
    EXPECT_EQ(pending_sign_in_count(), 0u);
    engine::corporate::close_corporate_layer_slot(slot);
  });
}

TEST_F(CorporateLabTest, SignInThenSwitchOnUntilConnectedAndOff) {
  in_client([&] {
    boost::asio::io_context io;
    auto resolver = std::make_shared<engine::dns::SystemResolver>(false);
    auto layer = std::make_shared<engine::corporate::CorporateLayer>(
        io.get_executor(), std::make_shared<engine::dns::SplitDnsTable>(), std::make_shared<engine::stream::HandlerMap>(),
        resolver);
    engine::corporate::CorporateLayerSlot slot;
    engine::corporate::install_corporate_layer(slot, layer);

    const auto profile = lab_profile("lab-1", lab::kPassword);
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
    ASSERT_TRUE(lab_drive(io, [] { return state_of("lab-1").kind == CorpState::Kind::Connected; }))
        << corp_state_text(state_of("lab-1")) << "\n" << lab_->ocserv_log();
    const auto info = *state_of("lab-1").info;
    EXPECT_TRUE(info.address.starts_with("10.215.0.")) << info.address;  // from the gateway's pool
    EXPECT_EQ(info.gateway_networks, std::vector<std::string>{"10.214.0.0/24"});
    EXPECT_EQ(info.gateway_domains, (std::vector<std::string>{"corp.test", "corp2.test"}));
    EXPECT_EQ(info.name_servers, std::vector<std::string>{lab::kDns});
    EXPECT_EQ(layer->corporate_layer_names(), std::vector<std::string>{"corp-lab-1"});
    EXPECT_TRUE(any_corporate_live());
    // The live tunnel's counters and channel; unknown ids have none.
    auto stats = corporate_traffic("lab-1");
    ASSERT_TRUE(stats);
    EXPECT_EQ(corporate_traffic("lab-2"), std::nullopt);

    auto receiver = subscribe_corporate_events();
    lab_run(io, [](std::string id) -> boost::asio::awaitable<bool> {
      co_await switch_off_corporate(std::move(id));
      co_return true;
    }("lab-1"));
    EXPECT_TRUE(layer->corporate_layer_names().empty());
    auto read = receiver.try_next();
    ASSERT_TRUE(std::holds_alternative<CorpEventItem>(read));
    EXPECT_EQ(std::get<CorpEventItem>(read).second, CorpState::off());
    // A little loop time for the tunnel's close and sign-out to start; they
    // are not waited for.
    for (int i = 0; i < 10; ++i) io.run_for(std::chrono::milliseconds(50));
    engine::corporate::close_corporate_layer_slot(slot);
  });
}

TEST_F(CorporateLabTest, ATlsOnlyProfileRunsWithoutDtls) {
  in_client([&] {
    boost::asio::io_context io;
    auto layer = std::make_shared<engine::corporate::CorporateLayer>(
        io.get_executor(), std::make_shared<engine::dns::SplitDnsTable>(), std::make_shared<engine::stream::HandlerMap>(),
        std::make_shared<engine::dns::SystemResolver>(false));
    engine::corporate::CorporateLayerSlot slot;
    engine::corporate::install_corporate_layer(slot, layer);
    auto profile = lab_profile("lab-tls", lab::kPassword);
    profile.tls_only = true;
    auto step = lab_run(io, corporate_login_step({profile, std::nullopt, {}, {}}));
    ASSERT_TRUE(step && step->has_value());
    if (auto* banner = std::get_if<CorpLoginStep::Banner>(&(*step)->step)) {
      step = lab_run(io, corporate_login_step({profile, banner->login_id, {}, true}));
      ASSERT_TRUE(step && step->has_value());
    }
    ASSERT_TRUE(std::holds_alternative<CorpLoginStep::SignedIn>((*step)->step));
    auto on = lab_run(io, switch_on_corporate(profile));
    ASSERT_TRUE(on && on->has_value());
    ASSERT_TRUE(lab_drive(io, [] { return state_of("lab-tls").kind == CorpState::Kind::Connected; }))
        << corp_state_text(state_of("lab-tls"));
    auto stats = corporate_traffic("lab-tls");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->channel, (bridge::CorpChannel{bridge::CorpChannel::Tag::Tls, bridge::CorpTlsReason::Setting}));
    lab_run(io, [](std::string id) -> boost::asio::awaitable<bool> {
      co_await switch_off_corporate(std::move(id));
      co_return true;
    }("lab-tls"));
    for (int i = 0; i < 10; ++i) io.run_for(std::chrono::milliseconds(50));
    engine::corporate::close_corporate_layer_slot(slot);
  });
}

}  // namespace
}  // namespace vexo::core::corporate
