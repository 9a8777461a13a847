// The sign-in against Debian's ocserv in a lab of network namespaces the
// test makes (engine/testing/ocserv_peer.hpp). Needs root, ocserv and the
// lab's other programs; skips otherwise, saying why.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/log/log.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/openconnect/auth.hpp"
#include "engine/testing/async_test.hpp"
#include "engine/testing/peer_process.hpp"
#include "engine/testing/ocserv_peer.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace lab_ns = test_support::ocserv_lab;

// The answers of the form the user is shown: the user name, and `password`
// for a password field.
std::vector<FormAnswer> answers_for(const sign_in_step::Form& form, const std::string& password) {
  std::vector<FormAnswer> out;
  for (const auto& field : form.fields) {
    // Anything but a password field gets the user name, selects included, so this suits forms
    // without a group list.
    out.push_back({field.name, field.kind == FieldKind::Password ? password : std::string(lab_ns::kUser)});
  }
  return out;
}

// Each test gets a fixture object of its own, and with it its own lab. The order is fixed: SetUp
// decides whether the lab can run, the test starts it, and only then does in_client enter its
// client namespace.
class OcservSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The banner test searches the captured log for secrets, so the debug lines have to be let
    // through. TearDown sets the filter back, and runs even when the test is skipped here.
    log::set_filter("debug");
    if (auto why = lab_ns::OcservLab::unavailable_reason()) GTEST_SKIP() << *why;
  }
  // A fatal assertion leaves only this helper, not the test that called it. Callers therefore wrap
  // it in ASSERT_NO_FATAL_FAILURE, or they would go on without a gateway.
  void start_lab(bool banner) {
    auto started = lab_.start(lab_ns::OcservOptions{.banner = banner, .with_corp_servers = false});
    ASSERT_TRUE(started) << started.error() << "\n" << lab_.ocserv_log();
  }

  void TearDown() override { log::set_filter("info"); }

  // The certificate authority comes from the lab, so the tests start the lab before they ask for
  // settings. The saved answers cover both user name and password, which lets sign_in finish
  // without showing a form unless the gateway asks for more or refuses them.
  SignInSettings settings(std::string password) const {
    SignInSettings s;
    s.gateway_address = lab_ns::OcservLab::gateway_url();
    s.tls.custom_ca = lab_.ca_pem();
    s.saved_answers = {{"username", lab_ns::kUser}, {"password", std::move(password)}};
    return s;
  }

  // Runs `body` on a thread inside the client namespace, with one context
  // for all the steps of a sign-in.
  void in_client(const std::function<void(boost::asio::io_context&)>& body) {
    // On Linux a thread can change its namespace by itself, so the test's own thread stays where
    // it was. The namespace is entered before the context exists, so sockets opened through it
    // belong to the client side. The join lets `body` refer to the test's locals. A fatal
    // assertion in `body` ends only `body`, and the test continues after the join.
    std::thread([&] {
      platform::testing::EnterNamespace in(lab_.client());
      boost::asio::io_context io;
      body(io);
    }).join();
  }

  lab_ns::OcservLab lab_;
  dns::DnsResolverPtr resolver_ = std::make_shared<dns::SystemResolver>(false);
};

TEST_F(OcservSignInTest, RightAnswersSignInWithTheCookieAsToken) {
  ASSERT_NO_FATAL_FAILURE(start_lab(false));
  in_client([&](boost::asio::io_context& io) {
    auto result = test_support::run(io, sign_in(settings(lab_ns::kPassword), resolver_, nullptr));
    const auto* signed_in = std::get_if<sign_in_step::SignedIn>(&result.step);
    ASSERT_NE(signed_in, nullptr) << "step " << result.step.index() << "\n" << lab_.ocserv_log();
    EXPECT_FALSE(signed_in->session.session_token.empty());
    // The jar is read from the state that came back with the step, which shows that the token is
    // the cookie's value and not merely some text.
    EXPECT_EQ(result.state->exchange.jar.get("webvpn"), signed_in->session.session_token);
  });
}

TEST_F(OcservSignInTest, RightAnswersSignInAfterTheBanner) {
  ASSERT_NO_FATAL_FAILURE(start_lab(true));
  // Each pass is a complete sign-in of its own against the same gateway, once accepting the banner
  // and once declining it.
  for (const bool accept : {true, false}) {
    in_client([&](boost::asio::io_context& io) {
      // Set up before the sign-in starts, so that the lines logged while the password is sent are
      // captured too.
      log::CaptureSink logs;
      auto result = test_support::run(io, sign_in(settings(lab_ns::kPassword), resolver_, nullptr));
      const auto* banner = std::get_if<sign_in_step::Banner>(&result.step);
      ASSERT_NE(banner, nullptr) << "step " << result.step.index() << "\n" << lab_.ocserv_log();
      EXPECT_EQ(banner->text, lab_ns::kBanner);
      if (!accept) {
        // The step is replaced here, so `banner`, which points into the old one, must not be used
        // after this.
        result = test_support::run(io, decline_banner(std::move(result.state)));
        EXPECT_TRUE(std::holds_alternative<sign_in_step::Declined>(result.step));
        return;
      }
      result = test_support::run(io, accept_banner(std::move(result.state)));
      const auto* signed_in = std::get_if<sign_in_step::SignedIn>(&result.step);
      ASSERT_NE(signed_in, nullptr);
      // ocserv's success answer carries no session-token element: the token
      // is its "webvpn" cookie.
      EXPECT_FALSE(signed_in->session.session_token.empty());
      EXPECT_EQ(signed_in->session.gateway_url, lab_ns::OcservLab::gateway_url());
      EXPECT_TRUE(signed_in->session.gateway_pin.starts_with("pin-sha256:"));
      // The comparison with openssl's own result is made only when the lab can supply one; the
      // prefix check above holds either way.
      if (auto pin = lab_.pin_by_openssl()) {
        EXPECT_EQ(signed_in->session.gateway_pin, *pin);
      }
      EXPECT_EQ(signed_in->session.debug_text().find(signed_in->session.session_token), std::string::npos);
      EXPECT_EQ(result.state->debug_text().find(signed_in->session.session_token), std::string::npos);
      // Without this the loop below would pass on an empty log and prove nothing.
      EXPECT_FALSE(logs.events().empty());
      for (const auto& event : logs.events()) {
        const auto line = log::format_event(event);
        EXPECT_EQ(line.find(lab_ns::kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find(signed_in->session.session_token), std::string::npos) << line;
      }
    });
  }
}

TEST_F(OcservSignInTest, AGatewayWithAGroupListAsksForTheGroupThenSignsInWithTheOneChosen) {
  auto started = lab_.start(
      lab_ns::OcservOptions{.banner = false, .with_corp_servers = false, .groups = {"Staff", "Admins"}});
  ASSERT_TRUE(started) << started.error() << "\n" << lab_.ocserv_log();
  in_client([&](boost::asio::io_context& io) {
    // The saved answers say nothing about group_list, so the sign-in stops at the form instead of
    // picking a group for the user.
    auto result = test_support::run(io, sign_in(settings(lab_ns::kPassword), resolver_, nullptr));
    const auto* form = std::get_if<sign_in_step::Form>(&result.step);
    ASSERT_NE(form, nullptr) << "step " << result.step.index() << "\n" << lab_.ocserv_log();
    const auto group = std::find_if(form->fields.begin(), form->fields.end(),
                                    [](const FormField& f) { return f.name == "group_list"; });
    ASSERT_NE(group, form->fields.end());
    EXPECT_EQ(group->kind, FieldKind::Select);
    std::vector<std::string> offered;
    for (const auto& option : group->options) offered.push_back(option.value);
    // The groups must be offered in the order the lab was given them.
    EXPECT_EQ(offered, (std::vector<std::string>{"Staff", "Admins"}));
    std::vector<FormAnswer> answers;
    for (const auto& field : form->fields)
      answers.push_back({field.name, field.name == "group_list" ? std::string("Admins") : std::string(lab_ns::kUser)});
    // The password comes from the saved answers.
    result = test_support::run(io, send_answers(std::move(result.state), answers));
    ASSERT_NE(std::get_if<sign_in_step::SignedIn>(&result.step), nullptr) << "step " << result.step.index() << "\n"
                                                                          << lab_.ocserv_log();
  });
}

// The saved password counts as the first refusal, so the limit of three is reached with "wrong-3",
// the user's second try. The first refusal must bring up the form and not send the saved password
// again.
TEST_F(OcservSignInTest, AWrongSavedPasswordGoesToTheUserUntilTheThirdRefusal) {
  ASSERT_NO_FATAL_FAILURE(start_lab(true));
  in_client([&](boost::asio::io_context& io) {
    auto result = test_support::run(io, sign_in(settings("wrong-1"), resolver_, nullptr));
    const auto* form = std::get_if<sign_in_step::Form>(&result.step);
    ASSERT_NE(form, nullptr) << "step " << result.step.index() << "\n" << lab_.ocserv_log();
    // ocserv says it in the form's message, and asks for the password only.
    const auto said = form->error.value_or("") + form->message.value_or("");
    EXPECT_NE(said.find("Login failed"), std::string::npos) << said;
    // With a single password field, answers_for yields just one answer, and the user name is not
    // asked for again.
    ASSERT_EQ(form->fields.size(), 1u);
    EXPECT_EQ(form->fields[0].kind, FieldKind::Password);

    // Two more wrong answers from the user: the second ends the sign-in.
    result = test_support::run(io, send_answers(std::move(result.state), answers_for(*form, "wrong-2")));
    // The old pointer led into the step that was just replaced, so the new form has to be fetched
    // before its fields are read.
    form = std::get_if<sign_in_step::Form>(&result.step);
    ASSERT_NE(form, nullptr) << "step " << result.step.index();
    result = test_support::run(io, send_answers(std::move(result.state), answers_for(*form, "wrong-3")));
    const auto* error = std::get_if<SignInError>(&result.step);
    ASSERT_NE(error, nullptr) << "step " << result.step.index();
    EXPECT_EQ(error->kind, SignInError::Kind::Refused);
    EXPECT_EQ(error->text, "the gateway refused the answers three times");
  });
}

// The engine's resolver when its name servers know none of the names
// asked.
class NoNamesResolver final : public dns::DnsResolver {
 public:
  // An unknown name is an answer with no address, not an error. That is the case in which the
  // sign-in is expected to turn to the system's resolver.
  boost::asio::awaitable<dns::ResolveResult> resolve(std::string, bool) override {
    co_return std::optional<session::IpAddr>{};
  }
  boost::asio::awaitable<dns::ResolveResult> resolve_v4(std::string, bool) override {
    co_return std::optional<session::IpAddr>{};
  }
  boost::asio::awaitable<dns::ResolveResult> resolve_v6(std::string, bool) override {
    co_return std::optional<session::IpAddr>{};
  }
  // A raw exchange has no empty answer to give, so it fails with a text.
  boost::asio::awaitable<dns::ExchangeResult> exchange(dns::DnsWire) override {
    co_return std::unexpected(std::string("no name server knows it"));
  }
  bool ipv6() const override { return false; }
  void set_ipv6(bool) override {}
  dns::ResolverKind resolver_kind() const override { return dns::ResolverKind::Enhanced; }
};

// A gateway by a name that only this machine's hosts file knows (here in a
// mount namespace of the test's thread): the engine's resolver gives
// nothing, the system's answer reaches the gateway, and the sign-in goes on.
TEST_F(OcservSignInTest, AGatewayNameOnlyTheSystemKnowsIsReached) {
  ASSERT_NO_FATAL_FAILURE(start_lab(false));
  // The file lies in the lab's own directory, and pairs the gateway's address with the name used
  // in the URL below; the two must agree.
  const auto hosts = lab_.dir().path() / "hosts";
  test_support::write_text(hosts,
                           fmt::format("127.0.0.1 localhost\n{} {}\n", lab_ns::kGatewayAddress, lab_ns::kGatewayName));
  std::string why_not;
  in_client([&](boost::asio::io_context& io) {
    // The order matters. The thread first gets a mount namespace of its own, then all mounts in it
    // are made private, because a shared mount would pass the bind on to the rest of the machine.
    // Only then is /etc/hosts covered. The chain stops at the first call that fails, so errno
    // tells of that one.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      why_not = std::string("no hosts file of the test's own: ") + std::strerror(errno);
      return;
    }
    SignInSettings s = settings(lab_ns::kPassword);
    s.gateway_address = fmt::format("https://{}/", lab_ns::kGatewayName);
    auto result = test_support::run(io, sign_in(std::move(s), std::make_shared<NoNamesResolver>(), nullptr));
    const auto* signed_in = std::get_if<sign_in_step::SignedIn>(&result.step);
    // Fetched only for the failure message, which shows the error's text if there is one and the
    // step's index otherwise.
    const auto* error = std::get_if<SignInError>(&result.step);
    ASSERT_NE(signed_in, nullptr) << (error ? error->display() : "step " + std::to_string(result.step.index())) << "\n"
                                  << lab_.ocserv_log();
  });
  // A machine that forbids the mounts skips the test instead of failing it. The reason is read
  // after in_client has joined its thread, so the two threads never touch it at once.
  if (!why_not.empty()) GTEST_SKIP() << why_not;
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
