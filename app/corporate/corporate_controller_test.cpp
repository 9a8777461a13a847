// The corporate controller over a fake core: switch-on through a presenter,
// the sign-in's retries, the corporate-only runtime beside the main tunnel,
// switch-off and the statistics counts.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_test_support.hpp"
#include "app/testing/test_catalogue.hpp"
#include "app/texts/app_localizations.hpp"
#include "app/tunnels/store/store_test_support.hpp"

namespace vexo::app::corporate {
namespace {

using namespace std::chrono_literals;
using app::testing::runPending;
using app::testing::runUntil;
using corporate_testing::officeRecord;
using corporate_testing::ScriptedPresenter;
using F = bridge::CorpFailure;
using Step = bridge::CorpLoginStep;
using State = bridge::CorpState;
namespace id = bridge::id;

// Wraps a failure kind in the error type that the fake core's fail() and releaseWithError() are
// given, so a test names just the kind.
bridge::WgError corpError(F failure) { return bridge::WgError{bridge::WgError::Corp{std::move(failure)}}; }

// The default has no error text, as on a first question. Tests that reply to this form answer the
// password field alone, which is why the answers they expect back hold one entry.
bridge::CorpLoginForm passwordForm(std::string title = "sign in", std::optional<std::string> error = std::nullopt) {
  bridge::CorpLoginForm form;
  form.title = std::move(title);
  form.error = std::move(error);
  form.fields.push_back({"username", "Username", {bridge::CorpFieldKind::Text{}}, std::nullopt});
  form.fields.push_back({"password", "Password", {bridge::CorpFieldKind::Password{}}, std::nullopt});
  return form;
}

// Each corp_login call replaces the recorded arguments, so a test reads them while that call is
// still held, before a release lets the next one in. The tuple types must match the call's
// arguments; the bool is dropped here.
bridge::CorpLoginRequest lastLogin(const app::testing::FakeCoreApi& core) {
  return std::get<0>(core.lastArgs<bridge::CorpLoginRequest, bool>(id::corp_login));
}

class CorporateControllerTest : public ::testing::Test, protected corporate_testing::CorporateRig {
 protected:
  // The members below are already built when this body runs, so the recorder can be handed over.
  // GoogleTest makes a new fixture for each test, so c1 starts out saved and the counts start
  // empty.
  CorporateControllerTest() {
    corporate.setStatisticsRecorder(stats);
    save(officeRecord("c1"));
  }
  // Runs until the core has `n` waiting calls of `held`.
  void waitFor(const app::testing::FakeCoreApi::Hold& held, int n = 1) {
    // The count must match exactly. After a release the same call waits for the next request to
    // arrive, which is how a test steps through a sign-in. A failed ASSERT leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(runUntil([&] { return held.waiting() == n; }));
  }
  // The short way to a switched-on connection, for tests about what happens afterwards: the
  // runtime starts and the first login step is already the last, with no form or banner between.
  void signInAtOnce() {
    runtimeComesUp();
    core.answer(id::corp_login, Step{Step::SignedIn{}});
  }

  // Shared with the controller, which writes the counts while the tests read them by name, such as
  // "signInFailures.no_runtime".
  std::shared_ptr<corporate_testing::CountingRecorder> stats = std::make_shared<corporate_testing::CountingRecorder>();
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
};

TEST_F(CorporateControllerTest, TwoSwitchOnsAtOnceRunOneSignInInOneRuntime) {
  runtimeComesUp();
  // Holding the login keeps the first switch-on unfinished, so that the second one really overlaps
  // it.
  auto held = core.hold(id::corp_login);
  auto first = corporate.switchOn("c1", presenter);
  auto second = corporate.switchOn("c1", presenter);
  // The second call joins nothing and waits for nothing: its future is ready at once, while the
  // first one carries the sign-in to its end. The single counts below show that it started no work
  // of its own.
  EXPECT_TRUE(second.ready());
  waitFor(held);
  EXPECT_TRUE(corporate.isSwitchingOn("c1"));
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Connecting{}}));
  held.releaseWith(Step{Step::SignedIn{}});
  settle(first);
  EXPECT_EQ(core.calls(id::corp_login), 1);
  EXPECT_EQ(core.calls(id::corp_connect), 1);
  EXPECT_EQ(core.calls(id::connect_corporate_only), 1);
  EXPECT_TRUE(corporate.isSwitchedOn("c1"));
  EXPECT_FALSE(corporate.isSwitchingOn("c1"));
  EXPECT_TRUE(corporate.runtimeUp());
  EXPECT_EQ(stats->of("signIns"), 1);
  EXPECT_EQ(stats->of("signedIn"), 1);
}

TEST_F(CorporateControllerTest, SwitchingOffMidSignInAbandonsItAtTheCoreWithoutADisconnect) {
  runtimeComesUp();
  core.answer(id::corp_login, Step{Step::Form{"l1", passwordForm()}});
  // The form stays open without an answer, so switchOff arrives while the controller is waiting
  // for the user and the core has a login under way.
  presenter->holdForms();
  auto switching = corporate.switchOn("c1", presenter);
  ASSERT_TRUE(runUntil([&] { return !presenter->asked.empty(); }));
  auto off = corporate.switchOff("c1");
  // Switching off does not wait for the open question. It returns ready, and the sign-in counts as
  // running until the presenter answers; just then does the controller notice that it was
  // abandoned.
  EXPECT_TRUE(off.ready());
  EXPECT_TRUE(corporate.isSwitchingOn("c1"));
  // This late answer must be dropped: the request that follows carries the login id of the form,
  // "l1", but no answers, so "typed" does not reach the core.
  presenter->heldForm->set_value(CorpSignInAnswers{{{"password", "typed"}}, std::nullopt});
  settle(switching);
  EXPECT_EQ(core.calls(id::corp_login), 2);  // the start and the cancel
  const auto cancel = lastLogin(core);
  EXPECT_EQ(cancel.login_id, "l1");
  EXPECT_EQ(cancel.accept_banner, false);
  EXPECT_TRUE(cancel.answers.empty());
  // The login never got as far as corp_connect, so there is no session to disconnect. The
  // abandoned login is ended by the cancelling corp_login alone.
  EXPECT_EQ(core.calls(id::corp_disconnect), 0);
  EXPECT_EQ(core.calls(id::corp_connect), 0);
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Off{}}));
  EXPECT_FALSE(corporate.isSwitchedOn("c1"));
  EXPECT_EQ(stats->of("signInsCancelled"), 1);
  // Nothing wants the runtime any more: it was stopped.
  EXPECT_FALSE(corporate.runtimeRunning());
  EXPECT_EQ(core.calls(id::ZaviraHandle_disconnect), 1);
}

// No runtimeComesUp() here, so the runtime is started but does not report itself up.
TEST_F(CorporateControllerTest, ASilentRuntimeFailsTheSwitchOnAfter20Seconds) {
  auto switching = corporate.switchOn("c1", presenter);
  // The start has to be under way before the clock moves, or the time would pass before the wait
  // for it begins. The two steps then bracket the limit: at 19,999 ms the future is still open,
  // and 1 ms more makes the full 20 s.
  ASSERT_TRUE(runUntil([&] { return corporate.runtimeRunning(); }));
  clock->advance(19'999ms);
  runPending();
  EXPECT_FALSE(switching.ready());
  clock->advance(1ms);
  settle(switching);
  const State failed{State::Failed{{F::NoRuntime{}}}};
  EXPECT_EQ(corporate.stateOf("c1"), failed);
  const auto en = ::vexo::app::testing::testCatalogue();
  EXPECT_EQ(corpFailureText(*en, {F::NoRuntime{}}), "The tunnel for corporate networks did not start — try again");
  EXPECT_TRUE(logged("[CorporateController] the corporate-only runtime did not come up within 20 s"));
  EXPECT_EQ(core.calls(id::corp_login), 0);
  EXPECT_FALSE(corporate.isSwitchedOn("c1"));
  // A runtime that did not report in time is still stopped, so a failed switch-on leaves nothing
  // running behind it.
  EXPECT_FALSE(corporate.runtimeRunning());
  EXPECT_EQ(core.calls(id::ZaviraHandle_disconnect), 1);
  EXPECT_EQ(stats->of("signInFailures.no_runtime"), 1);
}

TEST_F(CorporateControllerTest, AMainConnectStepsTheRuntimeAsideAndItComesBackWhenTheMainTunnelIsIdle) {
  signInAtOnce();
  settle(corporate.switchOn("c1", presenter));
  ASSERT_TRUE(corporate.runtimeUp());

  // The future settles once the corporate-only runtime is down, so a main connect that waits for
  // it finds that runtime gone. The connection itself stays switched on, which is what brings the
  // runtime back later.
  auto handover = corporate.beforeMainConnect();
  settle(handover);
  EXPECT_FALSE(corporate.runtimeRunning());
  EXPECT_EQ(core.calls(id::ZaviraHandle_disconnect), 1);
  // While the main tunnel takes over, nothing brings the runtime back.
  const tunnels::ZaviraEntry entry = tunnels::store_testing::wireGuard("main");
  controller.setPhase(tunnels::PhaseConnecting{entry});
  controller.setPhase(tunnels::PhaseConnected{entry, std::nullopt, std::nullopt});
  // Gives queued work the chance to run, so that the unchanged count of 1 means no restart was
  // asked for, not that one was still pending.
  runPending();
  EXPECT_EQ(core.calls(id::connect_corporate_only), 1);

  // Idle is the signal for the restart: c1 is still wanted, so connect_corporate_only is called a
  // second time without another switchOn.
  controller.setPhase(tunnels::PhaseIdle{});
  ASSERT_TRUE(runUntil([&] { return corporate.runtimeUp(); }));
  EXPECT_EQ(core.calls(id::connect_corporate_only), 2);
  EXPECT_TRUE(corporate.isSwitchedOn("c1"));
}

TEST_F(CorporateControllerTest, ASavedPasswordTheGatewayRefusesIsAskedForAgainWithTheRefusal) {
  CorporateConnection remembered = officeRecord("c1");
  remembered.rememberPassword = true;
  save(remembered);
  // The password is stored under "corp_password_" followed by the connection's id.
  secrets->entries["corp_password_c1"] = "saved-pw";
  runtimeComesUp();
  auto held = core.hold(id::corp_login);
  auto switching = corporate.switchOn("c1", presenter);
  waitFor(held);
  EXPECT_EQ(lastLogin(core).profile.password, "saved-pw");
  // The refusal of a saved password does not end the switch-on. The controller starts a second
  // login within the same call, this time with no password in the profile, so that the gateway
  // asks for one.
  held.releaseWithError(corpError({F::Refused{}}));
  waitFor(held);
  EXPECT_FALSE(lastLogin(core).profile.password);  // the new attempt goes without it
  held.releaseWith(Step{Step::Form{"l2", passwordForm()}});
  waitFor(held);
  ASSERT_EQ(presenter->forms.size(), 1u);
  // The form itself carries no error text. The presenter learns of the refusal from this flag,
  // which the controller carries over from the failed first attempt.
  EXPECT_TRUE(presenter->forms[0].answerRefused);
  EXPECT_TRUE(presenter->forms[0].offerRemember);
  EXPECT_EQ(lastLogin(core).answers, (std::vector<bridge::CorpAnswer>{{"password", "typed-pw"}}));
  EXPECT_FALSE(lastLogin(core).profile.password);  // answers go with the base profile
  held.releaseWith(Step{Step::SignedIn{}});
  settle(switching);
  EXPECT_EQ(core.calls(id::corp_connect), 1);
  EXPECT_FALSE(lastLogin(core).profile.password);
}

TEST_F(CorporateControllerTest, AnUntrustedServerKey) {
  // logins and connects are what one row adds, not totals, because the rows share one core. Two
  // logins mean the controller tried again by itself after the key was trusted. The core reports
  // the same error in each row; whether a pin was stored decides if a failure is counted as
  // untrusted_cert or pin_mismatch.
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    bool trust;
    int logins;
    int connects;
    // The pin is compared exactly. In the last row the stored pin has blanks around it, and a
    // refused key must leave it as it was, blanks included.
    std::optional<std::string> pinAfter;
    const char* counted;
  } cases[] = {
      {"a first key trusted: stored, signed in at once", std::nullopt, true, 2, 1, "pin-NEW", "signedIn"},
      {"a first key refused", std::nullopt, false, 1, 0, std::nullopt, "signInFailures.untrusted_cert"},
      {"a changed key trusted: stored, the user signs in again", "pin-OLD", true, 1, 0, "pin-NEW",
       "signInFailures.pin_mismatch"},
      {"a changed key refused", " pin-OLD ", false, 1, 0, " pin-OLD ", "signInFailures.pin_mismatch"},
  };
  runtimeComesUp();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    save(officeRecord("c1", c.stored));
    // Each row expects its counter to be exactly 1, so the counts of the row before have to go.
    stats->counts.clear();
    presenter->trustAnswer = c.trust;
    const int logins = core.calls(id::corp_login);
    const int connects = core.calls(id::corp_connect);
    auto held = core.hold(id::corp_login);
    auto switching = corporate.switchOn("c1", presenter);
    waitFor(held);
    held.releaseWithError(corpError({F::UntrustedCertificate{"pin-NEW"}}));
    // Just the first row gets a second login to answer. Waiting for one in the others would fail,
    // since their switch-on ends with the first error.
    if (c.logins == 2) {
      waitFor(held);
      held.releaseWith(Step{Step::SignedIn{}});
    }
    settle(switching);
    // Ends this row's hold before the next row places its own on the same call.
    held.stop();
    EXPECT_EQ(core.calls(id::corp_login) - logins, c.logins);
    EXPECT_EQ(core.calls(id::corp_connect) - connects, c.connects);
    EXPECT_EQ(corporate.profileById("c1")->serverPin, c.pinAfter);
    EXPECT_EQ(stats->of(c.counted), 1);
    // Brings c1 back to off, so the next row starts a new sign-in and not a call on a connection
    // already switched on.
    settle(corporate.switchOff("c1"));
  }
  // The same key again after trusting it once in this call: a failure.
  save(officeRecord("c1"));
  presenter->trustAnswer = true;
  // The same error now answers each login, and the presenter keeps saying yes. Retrying after each
  // yes would go round without end; the switch-on settles because a key is accepted once per call.
  core.fail(id::corp_login, corpError({F::UntrustedCertificate{"pin-NEW"}}));
  settle(corporate.switchOn("c1", presenter));
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Failed{{F::UntrustedCertificate{"pin-NEW"}}}}));
}

TEST_F(CorporateControllerTest, ALockedKeyringCountsAsNoSavedPassword) {
  CorporateConnection remembered = officeRecord("c1");
  remembered.rememberPassword = true;
  save(remembered);
  // Makes the secret store fail. The read error is logged and the sign-in goes on as if nothing
  // were saved, so the login has no password and the gateway's form follows.
  secrets->fail = true;
  runtimeComesUp();
  core.answer(id::corp_login, Step{Step::Form{"l1", passwordForm()}});
  auto headless = std::make_shared<HeadlessSignInPresenter>();
  settle(corporate.switchOn("c1", headless));
  // There is nobody to answer a headless question, so the attempt ends as SignInRequired rather
  // than Failed, and the connection is not left switched on.
  EXPECT_TRUE(headless->questionAsked());
  EXPECT_FALSE(lastLogin(core).profile.password);
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::SignInRequired{}}));
  EXPECT_FALSE(corporate.isSwitchedOn("c1"));
  EXPECT_FALSE(corporate.isSwitchingOn("c1"));
  EXPECT_TRUE(loggedStart("[CorporateController] reading the saved password of c1 failed: "));

  // With a user to ask, the form comes with the remember choice.
  presenter->formReplies = {std::nullopt};
  settle(corporate.switchOn("c1", presenter));
  ASSERT_EQ(presenter->forms.size(), 1u);
  EXPECT_TRUE(presenter->forms[0].offerRemember);
}

TEST_F(CorporateControllerTest, ADeleteWhileTheKeyringIsLockedDeletesThePasswordOnceItOpens) {
  CorporateConnection remembered = officeRecord("c1");
  remembered.rememberPassword = true;
  save(remembered);
  secrets->entries["corp_password_c1"] = "saved-pw";
  secrets->fail = true;
  // The connection goes even though its password cannot be deleted; the error tells the caller
  // about the part left over.
  EXPECT_ANY_THROW(settle(corporate.deleteConnection("c1")));  // reported: the password is still there
  EXPECT_EQ(corporate.profileById("c1"), nullptr);

  // Opened again: the next look at the store deletes it.
  secrets->fail = false;
  // This question does two things: it first carries out the deletion that was put off, then finds
  // no password.
  EXPECT_FALSE(settle(corporate.hasSavedPassword("c1")));
  EXPECT_FALSE(secrets->entries.contains("corp_password_c1"));

  // The queue outlives the program: a later start finds it in the file.
  save(remembered);
  secrets->entries["corp_password_c1"] = "saved-pw";
  secrets->fail = true;
  EXPECT_ANY_THROW(settle(corporate.deleteConnection("c1")));
  secrets->fail = false;
  // A second store object over the same file shares no memory with the first, so it can know of
  // the pending deletion from the file alone. Reading the records is what carries it out.
  auto restarted = connectionsFile();
  EXPECT_TRUE(settle(restarted->readAll()).empty());
  EXPECT_FALSE(secrets->entries.contains("corp_password_c1"));
}

// A presenter whose question fails outside the core's steps.
class BrokenPresenter final : public CorpSignInPresenter {
 public:
  bridge::Future<std::optional<CorpSignInAnswers>> fillForm(CorporateConnection, bridge::CorpLoginForm, bool,
                                                            bool) override {
    return corporate_testing::answeredWith(std::optional<CorpSignInAnswers>());
  }
  bridge::Future<bool> acceptBanner(std::string) override { return corporate_testing::answeredWith(false); }
  // Throws straight away instead of returning a failed future, so the controller has to catch
  // errors from the call itself too. The address in the text shows whether it is masked.
  bridge::Future<bool> trustServerKey(CorporateConnection, std::string) override {
    throw std::runtime_error("the dialog broke at https://vpn.example.test/x");
  }
};

TEST_F(CorporateControllerTest, AnyOtherEscapingErrorEndsFailedNeverStuckSwitchingOn) {
  runtimeComesUp();
  // An unknown server key leads the controller to trustServerKey, the one question of this
  // presenter that throws.
  core.fail(id::corp_login, corpError({F::UntrustedCertificate{"pin-NEW"}}));
  auto switching = corporate.switchOn("c1", std::make_shared<BrokenPresenter>());
  settle(switching);
  EXPECT_FALSE(corporate.isSwitchingOn("c1"));
  EXPECT_FALSE(corporate.isSwitchedOn("c1"));
  // An error that is not one of the core's becomes a Protocol failure with its text, the address
  // replaced by <url>. The state and the log line carry the same masked text.
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Failed{{F::Protocol{"the dialog broke at <url>"}}}}));
  EXPECT_TRUE(logged("[CorporateController] sign-in of c1 failed: the dialog broke at <url>"));
}

TEST_F(CorporateControllerTest, PasswordsAndAnswersNeverReachTheLogOrTheFile) {
  CorporateConnection remembered = officeRecord("c1");
  remembered.rememberPassword = true;
  save(remembered);
  secrets->entries["corp_password_c1"] = "saved-pw";
  runtimeComesUp();
  // The sign-in succeeds and the connect after it fails, so the log also covers that error path.
  // The typed password is kept all the same: storing it does not depend on the connect.
  core.fail(id::corp_connect, corpError({F::Unreachable{}}));
  auto held = core.hold(id::corp_login);
  // The true is the user's choice to remember the password, so "typed-pw" replaces "saved-pw" in
  // the secret store.
  presenter->formReplies = {CorpSignInAnswers{{{"password", "typed-pw"}}, true}};
  auto switching = corporate.switchOn("c1", presenter);
  waitFor(held);
  held.releaseWithError(corpError({F::Refused{}}));
  waitFor(held);
  held.releaseWith(Step{Step::Form{"l1", passwordForm("again", "Wrong password")}});
  waitFor(held);
  held.releaseWith(Step{Step::SignedIn{}});
  settle(switching);
  EXPECT_EQ(secrets->entries.at("corp_password_c1"), "typed-pw");  // kept where it belongs
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Failed{{F::Unreachable{}}}}));
  for (const auto& line : log) {
    EXPECT_EQ(line.find("saved-pw"), std::string::npos) << line;
    EXPECT_EQ(line.find("typed-pw"), std::string::npos) << line;
  }
  std::ifstream in(folder / "corporate.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Both passwords end in "-pw", so one search covers the saved and the typed one.
  EXPECT_EQ(text.find("-pw"), std::string::npos);
}

TEST_F(CorporateControllerTest, TunModeOffFailsAtOnceWithoutTheCore) {
  // The check comes before the runtime is started, so neither the runtime nor the login is asked
  // for. The attempt is still counted as a sign-in, and then as a failed one.
  appState.tunEnabled = false;
  settle(corporate.switchOn("c1", presenter));
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Failed{{F::TunRequired{}}}}));
  EXPECT_EQ(core.calls(id::connect_corporate_only), 0);
  EXPECT_EQ(core.calls(id::corp_login), 0);
  EXPECT_EQ(stats->of("signIns"), 1);
  EXPECT_EQ(stats->of("signInFailures.tun_required"), 1);
}

TEST_F(CorporateControllerTest, SessionCountsFollowTheCoresStates) {
  const State connected{State::Connected{}};
  const State reconnecting{State::Reconnecting{}};
  // A TLS channel whose reason is still "starting" is not a final answer, so no channel is counted
  // from it.
  core.answer(id::corp_stats, std::optional<bridge::CorpStats>(bridge::CorpStats{
                                  0, 0, {bridge::CorpChannel::Tls{bridge::CorpTlsReason::starting}}}));
  // One session with two interruptions: the second Connected continues the same session, so
  // connected stays 1 while reconnects reaches 2. Failed then ends it as gave_up.
  for (const State& s : {connected, reconnecting, connected, reconnecting, State{State::Failed{{F::Unreachable{}}}}})
    corporate.onCorpEvent({"c1", s});
  EXPECT_EQ(stats->of("connected"), 1);
  EXPECT_EQ(stats->of("reconnects"), 2);
  EXPECT_EQ(stats->of("ends.gave_up"), 1);
  EXPECT_EQ(stats->of("channels.tls_dtls_failed") + stats->of("channels.dtls12"), 0);

  // A session that expires; its channel known only on the 2 s retry.
  corporate.onCorpEvent({"c2", connected});
  EXPECT_EQ(stats->of("connected"), 2);
  // Set after the Connected event, so the first look at the statistics still saw "starting" and
  // the retry sees DTLS. The count must come at 1,999 + 1 = 2,000 ms and not before.
  core.answer(id::corp_stats,
              std::optional<bridge::CorpStats>(bridge::CorpStats{0, 0, {bridge::CorpChannel::Dtls12{}}}));
  clock->advance(1999ms);
  EXPECT_EQ(stats->of("channels.dtls12"), 0);
  clock->advance(1ms);
  EXPECT_EQ(stats->of("channels.dtls12"), 1);
  clock->advance(10s);
  EXPECT_EQ(stats->of("channels.dtls12"), 1);  // counted once, the timer gone
  corporate.onCorpEvent({"c2", State{State::SignInRequired{}}});
  EXPECT_EQ(stats->of("ends.session_expired"), 1);
  // A session never counted as connected counts no end.
  corporate.onCorpEvent({"c3", State{State::Off{}}});
  EXPECT_EQ(stats->of("ends.switched_off"), 0);
}

TEST_F(CorporateControllerTest, AWantedConnectionWhoseSessionEndsAsksForASignInOnce) {
  signInAtOnce();
  settle(corporate.switchOn("c1", presenter));
  std::vector<QString> needed;
  QObject::connect(&corporate, &CorporateController::signInNeeded, [&](const QString& id) { needed.push_back(id); });
  corporate.onCorpEvent({"c1", State{State::Connected{}}});
  corporate.onCorpEvent({"c1", State{State::SignInRequired{}}});
  // The repeated event must not raise a second notice. The connection stays switched on meanwhile,
  // because the user still wants it although its session has ended.
  corporate.onCorpEvent({"c1", State{State::SignInRequired{}}});
  EXPECT_EQ(needed, (std::vector<QString>{"c1"}));
  EXPECT_TRUE(corporate.isSwitchedOn("c1"));

  // The notice's action signs in again with a presenter of the factory.
  int made = 0;
  corporate.setPresenterFactory([&](shell::Router*) {
    ++made;
    return presenter;
  });
  corporate.resumeSignIn("c1", reinterpret_cast<shell::Router*>(&made));  // any place will do here
  // No future is taken from resumeSignIn, so the test watches the switching flag to learn when the
  // new sign-in is over.
  ASSERT_TRUE(runUntil([&] { return !corporate.isSwitchingOn("c1"); }));
  EXPECT_EQ(made, 1);
  // One login from the first switch-on and one from the resumed sign-in.
  EXPECT_EQ(core.calls(id::corp_login), 2);
  corporate.onCorpEvent({"c1", State{State::Connected{}}});
  corporate.resumeSignIn("c1", reinterpret_cast<shell::Router*>(&made));  // no longer signInRequired
  EXPECT_EQ(made, 1);
}

TEST_F(CorporateControllerTest, ARuntimeStopTheCoreNeverConfirmsIsGivenUpAfter15Seconds) {
  signInAtOnce();
  settle(corporate.switchOn("c1", presenter));
  // Placed after the switch-on, so the stop caused by switchOff is the call that gets held and
  // stays unconfirmed.
  auto held = core.hold(id::ZaviraHandle_disconnect);
  core.fail(id::corp_disconnect, corpError({F::Protocol{"gone"}}));
  auto off = corporate.switchOff("c1");
  waitFor(held);
  // The connection shows Off while the runtime is still stopping, and although the core failed the
  // disconnect. That failure is logged and does not keep the runtime from being stopped.
  EXPECT_EQ(corporate.stateOf("c1"), (State{State::Off{}}));
  EXPECT_TRUE(loggedStart("[CorporateController] switching c1 off failed: "));
  clock->advance(14'999ms);
  runPending();
  EXPECT_FALSE(off.ready());
  clock->advance(1ms);
  settle(off);
  EXPECT_TRUE(logged("[CorporateController] the core did not confirm the corporate-only runtime stopped within 15 s"));
  // After 15 s the controller treats the runtime as stopped without the core's word, so the
  // switch-off can finish.
  EXPECT_FALSE(corporate.runtimeRunning());
  held.stop();
}

TEST_F(CorporateControllerTest, AfterDisposalAnEventChangesNothingAndTheTunnelsHookIsGone) {
  signInAtOnce();
  settle(corporate.switchOn("c1", presenter));
  corporate.onCorpEvent({"c1", State{State::Connected{}}});
  ASSERT_TRUE(controller.beforeConnectHook);
  int notices = 0;
  QObject::connect(&corporate, &CorporateController::changed, [&] { ++notices; });
  std::vector<QString> needed;
  QObject::connect(&corporate, &CorporateController::signInNeeded, [&](const QString& id) { needed.push_back(id); });
  corporate.dispose();
  EXPECT_FALSE(controller.beforeConnectHook);
  corporate.onCorpEvent({"c1", State{State::SignInRequired{}}});
  // The state stays at the last one seen before disposal, and the late SignInRequired raises no
  // notice either.
  EXPECT_TRUE(std::holds_alternative<State::Connected>(corporate.stateOf("c1").value));
  EXPECT_TRUE(needed.empty());
  // Counts from here on, so notices sent by the disposal itself do not matter and a change of the
  // TUN setting is tested alone.
  notices = 0;
  settle(appState.setTunEnabled(!appState.tunEnabled));  // no longer listened to
  testing::runPending();
  EXPECT_EQ(notices, 0);
}

TEST_F(CorporateControllerTest, DisposalLeavesAHookAnotherControllerInstalledSince) {
  // Replaces the hook the controller installed. Disposal must remove its own hook and no other, or
  // this one's owner would no longer be called before a main connect.
  controller.beforeConnectHook = [] { return shell::settledFuture(); };
  corporate.dispose();
  EXPECT_TRUE(controller.beforeConnectHook);
}

TEST_F(CorporateControllerTest, TurningTheExperimentOffSwitchesEverythingOffFirst) {
  signInAtOnce();
  settle(corporate.switchOn("c1", presenter));
  ASSERT_TRUE(corporate.corporateAvailable());
  // The future settles after the connection is disconnected at the core and the runtime is down,
  // so no corporate session outlives the setting that allows it.
  settle(corporate.setCorporateExperiment(false));
  EXPECT_EQ(core.calls(id::corp_disconnect), 1);
  EXPECT_FALSE(corporate.isSwitchedOn("c1"));
  EXPECT_FALSE(corporate.runtimeRunning());
  EXPECT_FALSE(corporate.corporateAvailable());
  EXPECT_FALSE(appState.experimentCorporateConnections);
}

}  // namespace
}  // namespace vexo::app::corporate
