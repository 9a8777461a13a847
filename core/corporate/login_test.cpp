#include "core/corporate/login.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/corporate/corporate_fakes_test_support.hpp"
#include "core/corporate/manager.hpp"
#include "base/log/log.hpp"

namespace vexo::core::corporate {
namespace {

using testing::run_task;
namespace step = oc::sign_in_step;

// Answers each call with the next scripted step and records what it got.
class ScriptedFlow final : public SignInFlow {
 public:
  std::deque<oc::SignInStep> script;
  std::vector<std::string> calls;
  std::vector<oc::FormAnswer> saved;
  std::vector<oc::FormAnswer> answers;
  std::vector<std::string> pins;
  bool throws_next = false;

  boost::asio::awaitable<oc::SignInStepResult> start(oc::SignInSettings settings, bool) override {
    calls.push_back("start " + settings.gateway_address);
    saved = settings.saved_answers;
    pins = settings.tls.pins;
    co_return next();
  }
  boost::asio::awaitable<oc::SignInStepResult> answer(oc::SignInStatePtr, std::vector<oc::FormAnswer> given) override {
    calls.push_back("answer");
    answers = std::move(given);
    co_return next();
  }
  boost::asio::awaitable<oc::SignInStepResult> accept(oc::SignInStatePtr) override {
    calls.push_back("accept");
    co_return next();
  }
  boost::asio::awaitable<oc::SignInStepResult> decline(oc::SignInStatePtr) override {
    calls.push_back("decline");
    co_return next();
  }

 private:
  // The state waits at what the step shows, as the engine's flow leaves it.
  oc::SignInStepResult next() {
    if (throws_next) {
      throws_next = false;
      throw std::runtime_error("the sign-in task broke");
    }
    oc::SignInStepResult out{script.front(), std::make_unique<oc::SignInState>()};
    if (std::holds_alternative<step::Form>(out.step)) out.state->pending = oc::SignInForm{};
    if (std::holds_alternative<step::Banner>(out.step)) out.state->pending = oc::GatewaySession{};
    script.pop_front();
    return out;
  }
};

step::Form password_form(std::optional<std::string> error = std::nullopt) {
  step::Form form;
  form.error = std::move(error);
  form.fields.push_back({"username", "Username:", std::nullopt, oc::FieldKind::Text, {}});
  form.fields.push_back({"password", "Password:", std::nullopt, oc::FieldKind::Password, {}});
  return form;
}

bridge::CorpProfile login_profile(std::string id) {
  bridge::CorpProfile p;
  p.id = std::move(id);
  p.server_url = "https://vpn.corp.example";
  p.username = "alice";
  p.password = "hunter2";
  p.server_pin = "pin-sha256:AAAA";
  p.ca_pem = "   ";
  return p;
}

class CorporateLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_corporate_entries_for_tests();
    flow_ = std::make_shared<ScriptedFlow>();
    set_sign_in_flow(flow_);
    set_login_clock([this] { return now_; });
    engine_ = std::make_shared<testing::FakeEngine>(context_);
    set_corporate_engine_source([this]() -> CorporateEnginePtr { return runtime_ ? engine_ : nullptr; });
  }
  void TearDown() override {
    set_corporate_engine_source(nullptr);
    set_sign_in_flow(nullptr);
    set_login_clock(nullptr);
    drop_expired_sign_ins(now_ + std::chrono::hours(1));
    forget_corporate_entries_for_tests();
  }
  std::expected<CorpLoginStep, CorpFailure> step(bridge::CorpLoginRequest request) {
    return run_task(context_, corporate_login_step(std::move(request)));
  }

  boost::asio::io_context context_;
  std::shared_ptr<testing::FakeEngine> engine_;
  bool runtime_ = true;
  std::shared_ptr<ScriptedFlow> flow_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(100)};
};

TEST(CorporateLoginIds, AreFresh32LowerHexDigits) {
  const auto a = make_login_id();
  const auto b = make_login_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CorporateLoginSavedAnswers, Table) {
  struct Case {
    std::string username;
    std::optional<std::string> password;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"alice", "pw", {"username", "password"}},
      {"   ", "pw", {"password"}},
      {"alice", "", {"username"}},
      {"alice", std::nullopt, {"username"}},
  };
  for (const auto& c : cases) {
    bridge::CorpProfile p;
    p.username = c.username;
    p.password = c.password;
    std::vector<std::string> names;
    for (const auto& a : saved_answers(p)) names.push_back(a.name);
    EXPECT_EQ(names, c.names) << "'" << c.username << "'";
  }
}

TEST(CorporateLoginFailures, MapTable) {
  using K = oc::SignInError::Kind;
  struct Case {
    oc::SignInError error;
    CorpFailure failure;
  };
  const std::vector<Case> cases = {
      {oc::SignInError::unreachable("the gateway could not be reached"), CorpFailure::Unreachable()},
      {oc::SignInError::untrusted("not trusted", "pin-sha256:abc="),
       CorpFailure::UntrustedCertificate("pin-sha256:abc=")},
      {oc::SignInError::rejected(403, "forbidden"), CorpFailure::ClientRejected(403)},
      {oc::SignInError::of(K::PostureScan, "scan"), CorpFailure::HostScanRequired()},
      {oc::SignInError::of(K::ClientCertificate, "cert"), CorpFailure::ClientCertificateRequired()},
      {oc::SignInError::of(K::BrowserSignIn, "sso"), CorpFailure::SsoRequired()},
      {oc::SignInError::protocol("bad answer"), CorpFailure::Protocol("bad answer")},
      {oc::SignInError::refused("the gateway answered HTTP 401 to the answers sent"), CorpFailure::Refused()},
  };
  for (const auto& c : cases) EXPECT_EQ(map_sign_in_failure(c.error), c.failure) << c.error.text;
}

TEST_F(CorporateLoginTest, FormBannerSignedInAndThePasswordStaysOut) {
  log::CaptureSink logs;
  flow_->script = {password_form("Login failed"), step::Banner{"Authorised use only"},
                   step::SignedIn{{"token-1", "https://vpn.corp.example/", "pin-sha256:p"}}};
  const auto profile = login_profile("L1");
  auto first = step({profile, std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(first.has_value());
  auto* form = std::get_if<CorpLoginStep::Form>(&first->step);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->form.error, "Login failed");
  EXPECT_EQ(flow_->saved, (std::vector<oc::FormAnswer>{{"username", "alice"}, {"password", "hunter2"}}));
  EXPECT_EQ(flow_->pins, std::vector<std::string>{"pin-sha256:AAAA"});
  EXPECT_EQ(pending_sign_in_count(), 1u);

  auto second = step({profile, form->login_id, {{"password", "s3cret"}}, std::nullopt});
  ASSERT_TRUE(second.has_value());
  auto* banner = std::get_if<CorpLoginStep::Banner>(&second->step);
  ASSERT_NE(banner, nullptr);
  // Each step has an id of its own.
  EXPECT_NE(banner->login_id, form->login_id);
  EXPECT_EQ(banner->text, "Authorised use only");
  EXPECT_EQ(flow_->answers, (std::vector<oc::FormAnswer>{{"password", "s3cret"}}));

  auto third = step({profile, banner->login_id, {}, true});
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(std::holds_alternative<CorpLoginStep::SignedIn>(third->step));
  EXPECT_EQ(flow_->calls, (std::vector<std::string>{"start https://vpn.corp.example", "answer", "accept"}));
  EXPECT_EQ(pending_sign_in_count(), 0u);

  // A sign-in for an id without an entry makes one, Off, with the session
  // and without the password.
  auto& registry = corporate_registry();
  {
    std::lock_guard lock(registry.mutex);
    auto* entry = find_entry(registry, "L1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->state, CorpState::off());
    ASSERT_TRUE(entry->session);
    EXPECT_EQ(entry->session->session_token, "token-1");
    EXPECT_FALSE(entry->profile.password.has_value());
  }
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("token-1"), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << e.message;
      EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << e.message;
      EXPECT_EQ(f.value.find("token-1"), std::string::npos) << e.message;
    }
  }
}

TEST_F(CorporateLoginTest, DeclineAndFailureEndTheSignIn) {
  flow_->script = {step::Banner{"b"}, step::Declined{}, oc::SignInError::refused("no")};
  const auto profile = login_profile("L2");
  auto first = step({profile, std::nullopt, {}, std::nullopt});
  const auto id = std::get<CorpLoginStep::Banner>(first->step).login_id;
  auto declined = step({profile, id, {}, false});
  ASSERT_TRUE(declined.has_value());
  EXPECT_TRUE(std::holds_alternative<CorpLoginStep::Declined>(declined->step));

  auto failed = step({profile, std::nullopt, {}, std::nullopt});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CorpFailure::Refused());
  EXPECT_EQ(pending_sign_in_count(), 0u);
}

TEST_F(CorporateLoginTest, UnknownExpiredOrForeignIdsAreNotFound) {
  const CorpFailure expired = CorpFailure::Protocol("the sign-in expired; sign in again");
  flow_->script = {password_form(), password_form()};
  const auto profile = login_profile("L3");
  auto first = step({profile, std::nullopt, {}, std::nullopt});
  const auto id = std::get<CorpLoginStep::Form>(first->step).login_id;

  // Another profile's id does not find it (and does not take it).
  auto foreign = step({login_profile("other"), id, {}, std::nullopt});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), expired);
  EXPECT_EQ(pending_sign_in_count(), 1u);

  // 600 seconds later it is still there; 601 seconds after it was stored
  // it is gone.
  now_ += std::chrono::seconds(600);
  auto kept = step({profile, id, {}, std::nullopt});
  ASSERT_TRUE(kept.has_value());
  now_ += std::chrono::seconds(601);
  auto late = step({profile, id, {}, std::nullopt});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), expired);
  auto unknown = step({profile, std::string(32, 'a'), {}, std::nullopt});
  EXPECT_EQ(unknown.error(), expired);
}

TEST_F(CorporateLoginTest, AnIdServesOneStepAndANewSignInEndsTheProfilesOlderOnes) {
  const CorpFailure expired = CorpFailure::Protocol("the sign-in expired; sign in again");
  flow_->script = {password_form(), password_form(), password_form(), password_form()};
  const auto a = login_profile("A");
  const auto b = login_profile("B");
  const auto a_first = std::get<CorpLoginStep::Form>(step({a, std::nullopt, {}, std::nullopt})->step).login_id;
  const auto b_first = std::get<CorpLoginStep::Form>(step({b, std::nullopt, {}, std::nullopt})->step).login_id;
  // Starting A again ends A's first sign-in, not B's.
  const auto a_second = std::get<CorpLoginStep::Form>(step({a, std::nullopt, {}, std::nullopt})->step).login_id;
  EXPECT_EQ(step({a, a_first, {}, std::nullopt}).error(), expired);
  EXPECT_EQ(pending_sign_in_count(), 2u);
  auto answered = step({b, b_first, {{"password", "x"}}, std::nullopt});
  ASSERT_TRUE(answered.has_value());
  // The id just used is gone; the step's new one is not.
  EXPECT_EQ(step({b, b_first, {}, std::nullopt}).error(), expired);
  EXPECT_EQ(pending_sign_in_count(), 2u);
  EXPECT_NE(a_second, a_first);
}

TEST_F(CorporateLoginTest, DeclineAnswersDeclinedAndSendsNothingForAForm) {
  flow_->script = {password_form(), step::Banner{"b"}, oc::SignInError::unreachable("sign-out failed")};
  const auto profile = login_profile("D");
  const auto form_id = std::get<CorpLoginStep::Form>(step({profile, std::nullopt, {}, std::nullopt})->step).login_id;
  auto declined_form = step({profile, form_id, {}, false});
  ASSERT_TRUE(declined_form.has_value());
  EXPECT_TRUE(std::holds_alternative<CorpLoginStep::Declined>(declined_form->step));
  EXPECT_EQ(flow_->calls, (std::vector<std::string>{"start https://vpn.corp.example"}));

  const auto banner_id =
      std::get<CorpLoginStep::Banner>(step({profile, std::nullopt, {}, std::nullopt})->step).login_id;
  // The sign-out failed; the answer is still Declined.
  auto declined_banner = step({profile, banner_id, {}, false});
  ASSERT_TRUE(declined_banner.has_value());
  EXPECT_TRUE(std::holds_alternative<CorpLoginStep::Declined>(declined_banner->step));
  EXPECT_EQ(flow_->calls.back(), "decline");
  EXPECT_EQ(pending_sign_in_count(), 0u);
}

TEST_F(CorporateLoginTest, WithoutARuntimeNoRuntimeAndTheIdIsGone) {
  flow_->script = {password_form()};
  const auto profile = login_profile("R");
  const auto id = std::get<CorpLoginStep::Form>(step({profile, std::nullopt, {}, std::nullopt})->step).login_id;
  runtime_ = false;
  EXPECT_EQ(step({profile, std::nullopt, {}, std::nullopt}).error(), CorpFailure::NoRuntime());
  EXPECT_EQ(step({profile, id, {}, std::nullopt}).error(), CorpFailure::NoRuntime());
  runtime_ = true;
  EXPECT_EQ(step({profile, id, {}, std::nullopt}).error(), CorpFailure::Protocol("the sign-in expired; sign in again"));
  EXPECT_EQ(flow_->calls.size(), 1u);
}

TEST_F(CorporateLoginTest, ThroughTheMainTunnelWithoutItsRouteIsUnreachableNotDirect) {
  set_sign_in_flow(nullptr);  // the engine's flow
  engine_->has_proxy = true;  // "PROXY" is named, but its outbound is not there
  auto profile = login_profile("V");
  profile.via_main_vpn = true;
  EXPECT_EQ(step({profile, std::nullopt, {}, std::nullopt}).error(), CorpFailure::Unreachable());
}

TEST_F(CorporateLoginTest, ASignInTaskThatBreaksIsUnreachable) {
  flow_->throws_next = true;
  EXPECT_EQ(step({login_profile("T"), std::nullopt, {}, std::nullopt}).error(), CorpFailure::Unreachable());
  EXPECT_EQ(pending_sign_in_count(), 0u);
}

}  // namespace
}  // namespace vexo::core::corporate
