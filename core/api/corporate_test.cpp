// The corporate functions in process: the experiment gate and the TUN rule,
// the sign-in steps over a scripted flow in a fake runtime, and the whole
// sign-in against ocserv in namespaces the test makes (a wrong password's
// form, banner accept and decline, an id used twice, an id past its 600
// seconds on an injected clock).

#include <gtest/gtest.h>

#include <algorithm>

#include "core/api/state_test_support.hpp"
#include "core/bridge/api_impl.hpp"
#include "core/corporate/corporate_fakes_test_support.hpp"
#include "core/corporate/corporate_lab_test_support.hpp"
#include "core/corporate/login.hpp"
#include "core/corporate/manager.hpp"
#include "base/log/log.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::bridge {
namespace {

namespace corp = core::corporate;
namespace oc = engine::proxy::openconnect;
using api::Impl;
using api::id::corp_connect;
using api::id::corp_disconnect;
using api::id::corp_login;
using api::id::corp_stats;
using F = core::records::CorpFailure;

// Expected for an id that has already served its step, one whose banner was declined and one past
// its lifetime. All three give the same error, so a caller cannot tell them apart.
const F kExpired = F::Protocol("the sign-in expired; sign in again");

// Start: a banner; accept: signed in; decline: declined.
class BannerFlow final : public corp::SignInFlow {
 public:
  // The steps in the order they were called. The gate test compares the whole list, so a request
  // that slips past the gate shows up as an extra entry.
  std::vector<std::string> calls;
  boost::asio::awaitable<oc::SignInStepResult> start(oc::SignInSettings, bool) override {
    calls.push_back("start");
    // The banner is the one step that comes with a state, because an accept or a decline has to
    // follow it. The other steps return a null state.
    auto state = std::make_unique<oc::SignInState>();
    state->pending = oc::GatewaySession{};
    co_return oc::SignInStepResult{oc::sign_in_step::Banner{"Authorised use only"}, std::move(state)};
  }
  boost::asio::awaitable<oc::SignInStepResult> answer(oc::SignInStatePtr, std::vector<oc::FormAnswer>) override {
    calls.push_back("answer");
    // This flow never shows a form, so answering one is a protocol failure.
    co_return oc::SignInStepResult{oc::SignInError::protocol("there is no form to answer"), nullptr};
  }
  boost::asio::awaitable<oc::SignInStepResult> accept(oc::SignInStatePtr) override {
    calls.push_back("accept");
    co_return oc::SignInStepResult{oc::sign_in_step::SignedIn{{"token", "https://127.0.0.1:9/", "pin"}}, nullptr};
  }
  boost::asio::awaitable<oc::SignInStepResult> decline(oc::SignInStatePtr) override {
    calls.push_back("decline");
    co_return oc::SignInStepResult{oc::sign_in_step::Declined{}, nullptr};
  }
};

// The password is the text that the log test searches for. Change it here and that search has to
// change too, or it would pass without checking anything.
CorpProfile office(std::string id) {
  CorpProfile p;
  p.id = std::move(id);
  p.server_url = "https://127.0.0.1:9";
  p.username = "alice";
  p.password = "hunter2";
  return p;
}

// The settings, the registry, the sign-in flow and the engine source are shared by the whole
// process, so set-up and tear-down both put them back to a known state.
class CorporateApi : public ::testing::Test {
 protected:
  void SetUp() override {
    core::api::testing::fresh_api_state_base();
    // Each test starts with the experiment and TUN both on, and switches off the one whose refusal
    // it wants to see.
    ASSERT_TRUE(Impl<api::id::set_experiment_corporate_connections>::call(true));
    ASSERT_TRUE(Impl<api::id::set_tun_enabled>::call(true));
    corp::forget_corporate_entries_for_tests();
    flow_ = std::make_shared<BannerFlow>();
    corp::set_sign_in_flow(flow_);
    engine_ = std::make_shared<corp::testing::FakeEngine>(io_);
    // The source holds a pointer to this fixture, so TearDown has to replace it before the fixture
    // is destroyed.
    corp::set_corporate_engine_source([this]() -> corp::CorporateEnginePtr { return engine_; });
  }
  void TearDown() override {
    corp::set_corporate_engine_source(nullptr);
    corp::set_sign_in_flow(nullptr);
    // An hour ahead is well past the 600 seconds an id lives, so sign-ins a test left waiting are
    // dropped and cannot reach the next test.
    corp::drop_expired_sign_ins(std::chrono::steady_clock::now() + std::chrono::hours(1));
    corp::forget_corporate_entries_for_tests();
  }
  // The flag is the caller's switch, which is separate from the stored experiment. Both have to be
  // on for anything but a banner decline.
  ApiResult<CorpLoginStep, WgError> login(CorpLoginRequest request, bool flag = true) {
    return corp::testing::run_task(io_, Impl<corp_login>::call(std::move(request), flag));
  }
  ApiResult<void, WgError> connect(CorpProfile profile, bool flag = true) {
    return corp::testing::run_task(io_, Impl<corp_connect>::call(std::move(profile), flag));
  }
  void disconnect(std::string id) { corp::testing::run_task(io_, Impl<corp_disconnect>::call(std::move(id))); }
  // Starts a sign-in and returns the id of its banner. A failure or any other step gives an empty
  // string, which the callers pass on unchecked unless they assert on it.
  std::string banner_id(const CorpProfile& p) {
    // The request holds the profile, the login id, the form's answers and the banner's answer.
    // Without an id it starts a new sign-in; with one it continues the sign-in that the id names.
    auto step = login({p, std::nullopt, {}, std::nullopt});
    if (!step) return {};
    auto* banner = std::get_if<CorpLoginStep::Banner>(&step->step);
    return banner ? banner->login_id : std::string();
  }

  // Declared before the engine that is built on it. Members are destroyed in reverse order, so the
  // fixture lets go of the engine first.
  boost::asio::io_context io_;
  std::shared_ptr<BannerFlow> flow_;
  std::shared_ptr<corp::testing::FakeEngine> engine_;
};

// Text for assertion messages. A form with the fields username and password and the message "Login
// failed" gives "form: username password error:  message: Login failed"; any other step gives just
// its index in the variant.
std::string to_text_for_test(const CorpLoginStep& step) {
  if (const auto* form = std::get_if<CorpLoginStep::Form>(&step.step)) {
    std::string out = "form:";
    for (const auto& f : form->form.fields) out += " " + f.name;
    return out + " error: " + form->form.error.value_or("") + " message: " + form->form.message.value_or("");
  }
  return "step " + std::to_string(step.step.index());
}

WgError corp_error(F failure) { return WgError::Corp(std::move(failure)); }

// The banner is fetched while the gate is open. Then the caller's switch and the stored experiment
// are turned off one at a time, to show that either one closes the gate.
TEST_F(CorporateApi, TheGateClosesEverythingButABannerDecline) {
  const auto p = office("g");
  const std::string waiting = banner_id(p);
  // The length check also catches the empty string that banner_id returns on failure.
  ASSERT_EQ(waiting.size(), 32u);

  EXPECT_EQ(login({p, std::nullopt, {}, std::nullopt}, false).error(), corp_error(F::Disabled()));
  EXPECT_EQ(connect(p, false).error(), corp_error(F::Disabled()));
  // From here the calls pass the switch as on by default, so the refusals come from the stored
  // experiment.
  ASSERT_TRUE(Impl<api::id::set_experiment_corporate_connections>::call(false));
  EXPECT_EQ(login({p, std::nullopt, {}, std::nullopt}).error(), corp_error(F::Disabled()));
  // Accepting is refused although the id is valid. The gate answers before the sign-in step is
  // reached, so the id is not used up and can still be declined below.
  EXPECT_EQ(login({p, waiting, {}, true}).error(), corp_error(F::Disabled()));
  EXPECT_EQ(connect(p).error(), corp_error(F::Disabled()));
  // Declining passes, with the experiment off and even with the switch off.
  auto declined = login({p, waiting, {}, false}, false);
  ASSERT_TRUE(declined.has_value());
  EXPECT_TRUE(std::holds_alternative<CorpLoginStep::Declined>(declined->step));
  // One start and one decline: none of the refused requests reached the flow.
  EXPECT_EQ(flow_->calls, (std::vector<std::string>{"start", "decline"}));
}

TEST_F(CorporateApi, SwitchOnNeedsTunAndASessionAndSwitchOffDropsIt) {
  const auto p = office("c");
  // The gate and the TUN rule both pass here, so the missing session is what fails.
  EXPECT_EQ(connect(p).error(), corp_error(F::Protocol("not signed in")));

  const std::string id = banner_id(p);
  auto signed_in = login({p, id, {}, true});
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_TRUE(std::holds_alternative<CorpLoginStep::SignedIn>(signed_in->step));
  // The id served its step.
  EXPECT_EQ(login({p, id, {}, true}).error(), corp_error(kExpired));

  // The TUN rule is tested before the session is looked at. Its refusal leaves the session alone:
  // with TUN back on, the connect succeeds without a new sign-in.
  ASSERT_TRUE(Impl<api::id::set_tun_enabled>::call(false));
  EXPECT_EQ(connect(p).error(), corp_error(F::TunRequired()));
  ASSERT_TRUE(Impl<api::id::set_tun_enabled>::call(true));
  EXPECT_TRUE(connect(p).has_value());
  // The layer's name is "corp-" followed by the profile's id, so "c" gives "corp-c".
  EXPECT_EQ(engine_->layer_names(), std::vector<std::string>{"corp-c"});
  // The fake's link counts nothing; an unknown id has no counters either.
  EXPECT_EQ(Impl<corp_stats>::call("c"), std::nullopt);
  EXPECT_EQ(Impl<corp_stats>::call("unknown"), std::nullopt);

  disconnect("c");
  EXPECT_TRUE(engine_->layer_names().empty());
  // The same answer as before the sign-in: switching off drops the session as well as the layer,
  // so the user has to sign in again.
  EXPECT_EQ(connect(p).error(), corp_error(F::Protocol("not signed in")));

  // Without a runtime: no sign-in, no switch-on, no counters.
  corp::set_corporate_engine_source([]() -> corp::CorporateEnginePtr { return nullptr; });
  // The experiment and TUN are still on, so this failure comes from the sign-in step itself and
  // not from the gate.
  EXPECT_EQ(login({p, std::nullopt, {}, std::nullopt}).error(), corp_error(F::NoRuntime()));
  EXPECT_EQ(Impl<corp_stats>::call("c"), std::nullopt);
}

TEST_F(CorporateApi, ThePasswordReachesNeitherTheRegistryNorALogLine) {
  // Capturing starts before the sign-in, so the lines logged by the sign-in and by the switch-on
  // are both searched.
  vexo::log::CaptureSink logs;
  const auto p = office("pw");
  const std::string id = banner_id(p);
  ASSERT_TRUE(login({p, id, {}, true}).has_value());
  ASSERT_TRUE(connect(p).has_value());
  auto& registry = corp::corporate_registry();
  {
    // The entry is read under the registry's mutex. The block ends the lock before the test calls
    // the API again.
    std::lock_guard lock(registry.mutex);
    auto* entry = corp::find_entry(registry, "pw");
    ASSERT_NE(entry, nullptr);
    // The profile handed to both calls had its password set, so an empty one here means it was
    // removed before the profile was stored.
    EXPECT_FALSE(entry->profile.password.has_value());
  }
  // Calling back() on an empty vector is undefined, so the test has to stop here if no profile was
  // added.
  ASSERT_FALSE(engine_->added_profiles.empty());
  EXPECT_FALSE(engine_->added_profiles.back().password.has_value());
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("hunter2"), std::string::npos) << e.message;
      // A login id stands for the pending session: never logged.
      EXPECT_EQ(f.value.find(id), std::string::npos) << e.message << " " << f.key;
    }
  }
  disconnect("pw");
}

// ---- Against ocserv ----

namespace lab = corp::testing::ocserv_lab;

class CorporateApiLab : public corp::testing::CorporateLabSuite {
 protected:
  void SetUp() override {
    CorporateLabSuite::SetUp();
    // GoogleTest still runs TearDown after a skipped or failed set-up. TearDown therefore relies
    // only on now_, which has its value from construction.
    if (IsSkipped() || HasFatalFailure()) return;
    core::api::testing::fresh_api_state_base();
    ASSERT_TRUE(Impl<api::id::set_experiment_corporate_connections>::call(true));
    corp::forget_corporate_entries_for_tests();
    corp::set_corporate_engine_source(nullptr);
    // The sign-in code reads the time from now_, so a test ages its ids by adding to it. The
    // lambda points at this fixture, and TearDown clears it for that reason.
    corp::set_login_clock([this] { return now_; });
  }
  void TearDown() override {
    corp::set_login_clock(nullptr);
    // Counted from the injected time and not from the real clock, because the ids were issued at
    // now_.
    corp::drop_expired_sign_ins(now_ + std::chrono::hours(1));
    corp::forget_corporate_entries_for_tests();
  }
  // Hands the body the io_context alone; the layer that the runtime also offers is not needed for
  // signing in.
  void in_client(const std::function<void(boost::asio::io_context&)>& body) {
    in_client_runtime([&](boost::asio::io_context& io, const engine::corporate::CorporateLayerPtr&) { body(io); });
  }
  // The limit of 60 seconds keeps a gateway that does not answer from hanging the suite. The
  // switch is on in every call, so the gate depends on the stored experiment.
  static ApiResult<CorpLoginStep, WgError> lab_login(boost::asio::io_context& io, CorpLoginRequest request) {
    return engine::test_support::run(io, Impl<corp_login>::call(std::move(request), true), std::chrono::seconds(60));
  }

  // Stands still unless a test adds to it, so an id's age does not depend on how long the gateway
  // takes.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(CorporateApiLab, BannerDeclineAcceptAndTheIdsLifetime) {
  in_client([&](boost::asio::io_context& io) {
    const auto profile = lab_profile("lab-api", lab::kPassword);
    auto first = lab_login(io, {profile, std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    auto* banner = std::get_if<CorpLoginStep::Banner>(&first->step);
    ASSERT_NE(banner, nullptr) << to_text_for_test(*first);
    EXPECT_NE(banner->text.find(lab::kBanner), std::string::npos) << banner->text;
    const std::string declined_id = banner->login_id;

    // Declined: the gateway's session is signed out; the id is gone.
    auto declined = lab_login(io, {profile, declined_id, {}, false});
    ASSERT_TRUE(declined.has_value()) << declined.error().debug();
    EXPECT_TRUE(std::holds_alternative<CorpLoginStep::Declined>(declined->step));
    // Accepting after a decline fails as expired: the decline used the id up, whatever the answer
    // in the second request.
    EXPECT_EQ(lab_login(io, {profile, declined_id, {}, true}).error(), WgError::Corp(kExpired));

    // 600 seconds after it was issued an id still serves; 601 seconds after,
    // it is expired.
    auto kept = lab_login(io, {profile, std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(kept.has_value()) << kept.error().debug();
    ASSERT_TRUE(std::holds_alternative<CorpLoginStep::Banner>(kept->step));
    const std::string kept_id = std::get<CorpLoginStep::Banner>(kept->step).login_id;
    EXPECT_NE(kept_id, declined_id);
    // The clock has not moved since the id was issued, so its age is now exactly 600 seconds, the
    // last one at which it serves.
    now_ += std::chrono::seconds(600);
    auto accepted = lab_login(io, {profile, kept_id, {}, true});
    ASSERT_TRUE(accepted.has_value()) << accepted.error().debug();
    EXPECT_TRUE(std::holds_alternative<CorpLoginStep::SignedIn>(accepted->step));
    // Used once.
    EXPECT_EQ(lab_login(io, {profile, kept_id, {}, true}).error(), WgError::Corp(kExpired));

    auto late = lab_login(io, {profile, std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(late.has_value()) << late.error().debug();
    ASSERT_TRUE(std::holds_alternative<CorpLoginStep::Banner>(late->step));
    // This id was issued after the earlier jump, so its age is 601 seconds and not 1201.
    now_ += std::chrono::seconds(601);
    EXPECT_EQ(lab_login(io, {profile, std::get<CorpLoginStep::Banner>(late->step).login_id, {}, true}).error(),
              WgError::Corp(kExpired));
    // The first two ids were used and the third was dropped as expired, so nothing is left
    // waiting.
    EXPECT_EQ(corp::pending_sign_in_count(), 0u);

    // Signed in, not switched on: the entry is there without counters.
    EXPECT_EQ(Impl<corp_stats>::call("lab-api"), std::nullopt);
  });
}

TEST_F(CorporateApiLab, AWrongPasswordShowsTheFormThenAnswersThatStayWrongEndRefused) {
  in_client([&](boost::asio::io_context& io) {
    // The saved password is wrong: the gateway's form comes back with its error.
    auto step = lab_login(io, {lab_profile("lab-api-wrong", "not-the-password"), std::nullopt, {}, std::nullopt});
    ASSERT_TRUE(step.has_value()) << step.error().debug();
    {
      auto* form = std::get_if<CorpLoginStep::Form>(&step->step);
      ASSERT_NE(form, nullptr) << to_text_for_test(*step);
      EXPECT_NE((form->form.error.value_or("") + form->form.message.value_or("")).find("Login failed"),
                std::string::npos);
      EXPECT_FALSE(form->form.fields.empty());
    }
    // The same profile id with an empty password, so that the wrong password now comes from the
    // typed answer.
    const auto profile = lab_profile("lab-api-wrong", "");
    std::optional<WgError> failure;
    // Four answers at most. The loop stops at the first failure, so step is not read as a value
    // when it holds an error; if no failure came, the assertion after the loop reports it.
    for (int attempt = 0; attempt < 4 && !failure; ++attempt) {
      auto* form = std::get_if<CorpLoginStep::Form>(&step->step);
      ASSERT_NE(form, nullptr);
      // The form points into step, which this assignment replaces. The request copies the login id
      // first, and each round fetches the form anew.
      step = lab_login(io, {profile, form->login_id, {{"password", "still-wrong"}}, std::nullopt});
      if (!step) failure = step.error();
    }
    ASSERT_TRUE(failure);
    // The sign-in has to end as refused, which differs from the protocol failure that an expired
    // id gives.
    EXPECT_EQ(*failure, WgError::Corp(F::Refused()));
  });
}

// The answers a user gives a form: the user name, the password typed,
// every other field as the form offers it.
std::vector<TextPair> typed_answers(const CorpLoginStep::Form& form, const std::string& password) {
  std::vector<TextPair> out;
  for (const auto& field : form.form.fields) {
    if (field.name == "password") {
      out.push_back({field.name, password});
    } else if (field.name == "username") {
      out.push_back({field.name, lab::kUser});
    } else {
      // A field without a default is sent as an empty string, so each field of the form gets an
      // answer.
      out.push_back({field.name, field.value.value_or("")});
    }
  }
  return out;
}

// One wrong password, saved or typed, and then the right one: signed in
// within the same sign-in.
TEST_F(CorporateApiLab, AfterOneWrongPasswordTheRightOneSignsIn) {
  in_client([&](boost::asio::io_context& io) {
    // With a wrong saved password, the refusal is expected without anything typed. With an empty
    // saved one, the test types the wrong password itself. From then on both cases type the right
    // one.
    for (const bool saved : {true, false}) {
      SCOPED_TRACE(saved ? "a wrong saved password" : "a wrong typed password");
      const std::string id = saved ? "lab-api-retry-saved" : "lab-api-retry-typed";
      auto step = lab_login(io, {lab_profile(id, saved ? "not-the-password" : ""), std::nullopt, {}, std::nullopt});
      ASSERT_TRUE(step.has_value()) << step.error().debug();
      const auto profile = lab_profile(id, "");
      bool refused_once = false;
      std::optional<WgError> failure;
      // Six rounds leave room for forms, the refusal and the banner in whatever order the gateway
      // sends them, while a sign-in that never finishes still ends the loop.
      for (int round = 0; round < 6 && !failure; ++round) {
        if (std::holds_alternative<CorpLoginStep::SignedIn>(step->step)) break;
        if (auto* banner = std::get_if<CorpLoginStep::Banner>(&step->step)) {
          step = lab_login(io, {profile, banner->login_id, {}, true});
        } else {
          auto* form = std::get_if<CorpLoginStep::Form>(&step->step);
          ASSERT_NE(form, nullptr) << to_text_for_test(*step);
          // A form may ask for something other than the password. Such a round must not count as
          // the wrong attempt.
          const bool has_password = std::any_of(form->form.fields.begin(), form->form.fields.end(),
                                                [](const auto& f) { return f.name == "password"; });
          // ocserv says so in the form's message.
          const std::string said = form->form.error.value_or("") + form->form.message.value_or("");
          if (said.find("Login failed") != std::string::npos) refused_once = true;
          // The first password asked for is wrong, every later one right.
          const bool wrong = has_password && !saved && !refused_once;
          step = lab_login(io, {profile, form->login_id, typed_answers(*form, wrong ? "typed-wrong" : lab::kPassword),
                                std::nullopt});
        }
        if (!step) failure = step.error();
      }
      ASSERT_FALSE(failure) << failure->debug();
      // Without this check the test would also pass if the wrong password had never been tried or
      // had been accepted.
      EXPECT_TRUE(refused_once);
      EXPECT_TRUE(std::holds_alternative<CorpLoginStep::SignedIn>(step->step)) << to_text_for_test(*step);
    }
  });
}

}  // namespace
}  // namespace vexo::bridge
