// The sign-in flow against a scripted gateway: a TLS server on loopback that
// answers each request with the next answer of its script and records what
// it was sent.
#include "engine/proxy/openconnect/auth.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "engine/dns/system_resolver.hpp"
#include "engine/proxy/transport/tls_test_peer.hpp"
#include "engine/testing/async_test.hpp"

namespace vexo::engine::proxy::openconnect {
namespace {

namespace tt = transport::testing;

// One request as serve() cuts it out of the TLS stream; tests read copies of these through seen().
struct SeenRequest {
  // The target as it stood in the request line, query included: `/step0?k=v`, not `/step0`.
  std::string path;
  std::string cookie;  // the Cookie line's value, or empty
  // Exactly as many bytes as Content-Length names, or empty when the head names no length.
  std::string body;
};

// The gateway's answers, in order; with none left it closes the connection.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(const tt::TestPki& pki) : server_(pki, {}, [this](tt::PeerConnection& c) { serve(c); }) {}

  // The lock pairs with the one in serve(), so a test may push while a connection is being
  // answered.
  void push(std::string answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Returns a copy made under the lock, so requests that arrive later neither change nor
  // invalidate what a test looks at. A test that wants the newer ones calls again.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::uint16_t port() const { return server_.port(); }
  // Ends without a slash; the tests append `/`, `/other` or a query themselves.
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port()); }

 private:
  // Answers requests on one connection until the peer closes it, a read fails or the script runs
  // out. The buffer lives across requests, so bytes read past the end of one request become the
  // start of the next.
  void serve(tt::PeerConnection& c) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t head_end;
      // A head may come in several reads, so the search runs again after each. Afterwards head_end
      // is the offset of the blank line's first CR, and the body starts four bytes on.
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(c.ssl, chunk, sizeof chunk);
        // Zero and negative results cover both a close and an error; a request cut short is not
        // recorded.
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string head = buffer.substr(0, head_end);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos) {
        // `Content-Length: ` is 16 characters, so stoul starts at the first digit and stops at the
        // CR. The match is exact in spelling and case; without one the length stays 0.
        length = std::stoul(head.substr(at + 16));
      }
      // With head_end 100 and a length of 50 this reads until the buffer holds 154 bytes; it may
      // hold more when the next request has begun to arrive.
      while (buffer.size() < head_end + 4 + length) {
        const int n = SSL_read(c.ssl, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      SeenRequest seen;
      // The offsets suit `POST `, five characters: in `POST /auth HTTP/1.1` the next space is at
      // 10, so five characters from offset 5 give `/auth`.
      seen.path = head.substr(5, head.find(' ', 5) - 5);
      if (auto at = head.find("\r\nCookie: "); at != std::string::npos) {
        // The match is 10 characters long, and the search for the line's end starts at + 2 to step
        // over the CRLF the match begins with. When Cookie is the last header, find gives npos and
        // the count becomes huge, which substr cuts at the end of the head.
        seen.cookie = head.substr(at + 10, head.find("\r\n", at + 2) - at - 10);
      }
      seen.body = buffer.substr(head_end + 4, length);
      buffer.erase(0, head_end + 4 + length);
      std::string answer;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a test that has its answer finds the request in
        // seen(). A request that gets no answer is recorded too, which the sign-out tests count
        // on.
        seen_.push_back(seen);
        if (answers_.empty()) return;
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
      // Written after the lock is released, so a slow write holds up neither push() nor seen().
      SSL_write(c.ssl, answer.data(), static_cast<int>(answer.size()));
    }
  }

  // Mutable because seen() is const and still has to lock.
  mutable std::mutex mutex_;
  std::deque<std::string> answers_;
  std::vector<SeenRequest> seen_;
  // Must stay the last member: its handler uses the mutex and both containers, so they have to be
  // built before the server and destroyed after it.
  tt::TestTlsServer server_;
};

// Each line in extra_headers must end in CRLF, or the argument be empty: the CRLF that follows
// them is the blank line that ends the head. The length is taken from the body, so the client
// finds the end of the answer while the connection stays open.
std::string http_answer(int status, std::string_view extra_headers, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// Nothing is escaped here: inputs goes in as markup, and auth_id and error must already be valid
// XML text. An empty error leaves the element out altogether. The form posts to `/auth`, the path
// the tests expect on the request that carries the answers.
std::string form_document(std::string_view auth_id, std::string_view inputs, std::string_view error = "") {
  std::string out = "<?xml version=\"1.0\"?>\n<config-auth client=\"vpn\" type=\"auth-request\"><auth id=\"";
  out += auth_id;
  out += "\">";
  if (!error.empty()) out += "<error>" + std::string(error) + "</error>";
  out += "<form method=\"post\" action=\"/auth\">";
  out += inputs;
  out += "</form></auth></config-auth>";
  return out;
}

// The two names are the keys settings_for() saves answers under, so this form can be filled
// without asking the user.
constexpr std::string_view kUserPass =
    "<input type=\"text\" name=\"username\" label=\"Username:\"/><input type=\"password\" name=\"password\"/>";

// With an error text the same form comes back as a repeated one, which the flow hands to the user
// instead of filling it from the saved answers.
std::string login_form_answer(std::string_view error = "") {
  return http_answer(200, "", form_document("main", kUserPass, error));
}

// The token travels only in the cookie; the document has no session-token element. A non-empty
// banner makes the flow stop at the Banner step before it gives the session.
std::string success_answer(std::string_view token, std::string_view banner = "") {
  std::string body = "<config-auth client=\"vpn\" type=\"complete\"><auth id=\"success\">";
  if (!banner.empty()) body += "<banner>" + std::string(banner) + "</banner>";
  body += "</auth></config-auth>";
  return http_answer(200, "Set-Cookie: webvpn=" + std::string(token) + "; Secure\r\n", body);
}

// Calls answer_auth_form directly, with no server. Each row's outcome is flattened to one text, so
// a single comparison covers a form, a token and an error with its kind.
TEST(AnswerAuthFormTest, StatusTokenAndActionRules) {
  struct Case {
    std::string name;
    int status;
    // Decides how a 401 reads: Refused once answers have gone out, Rejected(401) before that.
    bool answers_sent;
    std::vector<std::string> cookies;
    std::string body;
    std::string expect;  // "form", "token:<t>", or "<Kind>: <text>"
  };
  // Carries neither a token nor a banner, so in the rows that use it a session can come from the
  // cookie alone.
  const std::string success = "<config-auth><auth id=\"success\"/></config-auth>";
  // Several rows set two sources against each other. The 500 row carries a success document, so
  // the status must win over the body; the token-element row also has a cookie, so the element
  // must win. The action on this gateway is written in another case and with the port spelled out,
  // and must still count as the same host.
  const std::vector<Case> cases = {
      {"401 after answers", 401, true, {}, "", "Refused: the gateway answered HTTP 401 to the answers sent"},
      {"401 before answers", 401, false, {}, "", "Rejected(401): the gateway answered HTTP 401"},
      {"500", 500, true, {}, success, "Rejected(500): the gateway answered HTTP 500"},
      {"token element first",
       200,
       false,
       {"webvpn=fromcookie"},
       "<config-auth><auth id=\"success\"/><session-token>el</session-token></config-auth>",
       "token:el"},
      {"token from the cookie", 200, false, {"webvpnc=x", "webvpn=abc; Secure; HttpOnly"}, success, "token:abc"},
      {"a deleted cookie does not count",
       200,
       false,
       {"webvpn=abc; Max-Age=0"},
       success,
       "Protocol: the gateway reported success without a session"},
      {"an empty cookie does not count",
       200,
       false,
       {"webvpn=; path=/"},
       success,
       "Protocol: the gateway reported success without a session"},
      {"action on this gateway",
       200,
       false,
       {},
       "<config-auth><auth id=\"a\"><form action=\"https://GW.example:443/x\"/></auth></config-auth>",
       "form"},
      {"action on another gateway",
       200,
       false,
       {},
       "<config-auth><auth id=\"a\"><form action=\"https://other.example/x\"/></auth></config-auth>",
       "Protocol: the gateway sent the client to another host"},
      {"action with plain http",
       200,
       false,
       {},
       "<config-auth><auth id=\"a\"><form action=\"http://gw.example/x\"/></auth></config-auth>",
       "Protocol: the gateway must be reached over https, not plain http"},
      {"posture",
       200,
       false,
       {},
       "<config-auth><csd/></config-auth>",
       "PostureScan: the gateway asked for a posture scan of this device"},
      {"not a document", 200, false, {}, "<html/>", "Protocol: the gateway's answer is not an aggregate-auth document"},
      {"nothing usable",
       200,
       false,
       {},
       "<config-auth/>",
       "Protocol: the gateway's answer is neither a login form nor a step this client knows"},
  };
  SignInState state;
  // The address the action rows are compared with: lower case, port 443.
  state.exchange.address = GatewayAddress{"gw.example", "/", 443};
  state.exchange.gateway_pin = "pin-sha256:x";
  for (const auto& c : cases) {
    GatewayAnswer answer;
    answer.status = static_cast<std::uint16_t>(c.status);
    // One header per cookie, in the row's order. The row with `webvpnc=x` ahead of `webvpn=abc`
    // would fail if cookie names were matched by their beginning.
    for (const auto& cookie : c.cookies) answer.headers.push_back({"Set-Cookie", cookie});
    answer.body.assign(c.body.begin(), c.body.end());
    const auto outcome = answer_auth_form(state, answer, c.answers_sent);
    std::string got;
    if (std::holds_alternative<SignInForm>(outcome)) {
      got = "form";
    } else if (const auto* signed_in = std::get_if<SignedInAnswer>(&outcome)) {
      got = "token:" + signed_in->session.session_token;
      EXPECT_EQ(signed_in->session.gateway_url, "https://gw.example/");
      EXPECT_EQ(signed_in->session.gateway_pin, "pin-sha256:x");
    } else {
      std::ostringstream out;
      // std::get throws when the variant holds something else, so an outcome that is neither form,
      // session nor error fails the test instead of slipping through.
      out << std::get<SignInError>(outcome);
      got = out.str();
    }
    // An EXPECT, not an ASSERT, so the remaining rows still run; the row's name tells which one
    // failed.
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

// Holds what outlasts a single step. A test keeps the result in a local variable and moves its
// state into the next call, so the state is gone before io_ is destroyed.
class SignInFlowTest : public ::testing::Test {
 protected:
  // The debug lines are the ones that must keep secrets out.
  void SetUp() override { log::set_filter("debug"); }
  // Keeps the debug level from carrying over into other tests of the same process.
  void TearDown() override { log::set_filter("info"); }

  // Settings that fit the scripted gateway: its own address, the test CA that signed its
  // certificate, and answers that fill kUserPass completely. The query in the address is a marker
  // that the log checks search for.
  SignInSettings settings_for(const ScriptedGateway& gateway) const {
    SignInSettings settings;
    settings.gateway_address = gateway.url() + "/?token=secretquery";
    settings.tls.custom_ca = tt::cert_pem(pki_.ca.get());
    settings.saved_answers = {{"username", "alice"}, {"password", "s3cret-pass"}};
    return settings;
  }
  SignInStepResult start(const ScriptedGateway& gateway) { return start(settings_for(gateway)); }
  SignInStepResult start(SignInSettings settings) { return run(sign_in(std::move(settings), resolver_, nullptr)); }

  // Every step of one sign-in runs on one context: a kept connection
  // belongs to it.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return test_support::run(io_, std::move(task));
  }

  boost::asio::io_context io_;
  tt::TestPki pki_;
  dns::DnsResolverPtr resolver_ = std::make_shared<dns::SystemResolver>(false);
};

// The shortest full sign-in takes two requests: the init document, answered with a form, and the
// saved answers, answered with the session.
TEST_F(SignInFlowTest, SavedAnswersSignInAndTheTokenComesFromTheCookie) {
  ScriptedGateway gateway(pki_);
  gateway.push(login_form_answer());
  gateway.push(success_answer("tok123"));
  // Created before start(), so the lines of the whole flow are captured.
  log::CaptureSink logs;
  auto result = start(gateway);
  const auto* signed_in = std::get_if<sign_in_step::SignedIn>(&result.step);
  ASSERT_NE(signed_in, nullptr);
  EXPECT_EQ(signed_in->session.session_token, "tok123");
  // The session keeps the full address, query included, so its debug form has to leave the query
  // out; that is checked at the end.
  EXPECT_EQ(signed_in->session.gateway_url, gateway.url() + "/?token=secretquery");
  EXPECT_TRUE(signed_in->session.gateway_pin.starts_with("pin-sha256:"));
  const auto seen = gateway.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("type=\"init\""), std::string::npos);
  EXPECT_EQ(seen[1].path, "/auth");
  EXPECT_NE(seen[1].body.find("<auth><username>alice</username><password>s3cret-pass</password></auth>"),
            std::string::npos);
  // No secret in a log line or a debug form.
  for (const auto& event : logs.events()) {
    const auto line = log::format_event(event);
    EXPECT_EQ(line.find("s3cret-pass"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok123"), std::string::npos) << line;
    EXPECT_EQ(line.find("secretquery"), std::string::npos) << line;
  }
  for (const auto& text :
       {signed_in->session.debug_text(), result.state->debug_text(), settings_for(gateway).debug_text()}) {
    // Each marker is searched for in each of the three texts, also where it is not expected, so a
    // field added to one of them later is covered too.
    EXPECT_EQ(text.find("tok123"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
    EXPECT_EQ(text.find("secretquery"), std::string::npos) << text;
  }
}

// The user's answers to a form the gateway repeated after a password start
// the sign-in again: a new init document, the form answered with them.
TEST_F(SignInFlowTest, ARepeatedFormGoesToTheUserAndTheUsersAnswersContinue) {
  ScriptedGateway gateway(pki_);
  // The script in order: a form for the init document, the form again with an error for the saved
  // answers, then a form for the second init document and a 401 for the user's answers.
  gateway.push(login_form_answer());
  gateway.push(login_form_answer("Login failed"));
  gateway.push(login_form_answer());
  gateway.push(http_answer(401, "", ""));
  auto result = start(gateway);
  const auto* form = std::get_if<sign_in_step::Form>(&result.step);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->error, "Login failed");
  ASSERT_EQ(form->fields.size(), 2u);

  // An answer with a control character is refused before anything is
  // sent; the form still waits.
  result = run(send_answers(std::move(result.state), {{"username", "alice"}, {"password", std::string("a\x02")}}));
  const auto* error = std::get_if<SignInError>(&result.step);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "the answer for `password` holds a control character that cannot be sent");
  // Still two requests: neither the answers nor a new init document went out.
  EXPECT_EQ(gateway.seen().size(), 2u);

  // The state comes back in the result even after an error, so the same form can be answered a
  // second time.
  result = run(send_answers(std::move(result.state), {{"username", "alice"}, {"password", "x"}}));
  error = std::get_if<SignInError>(&result.step);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, SignInError::Kind::Refused);
  EXPECT_EQ(error->text, "the gateway answered HTTP 401 to the answers sent");
  ASSERT_EQ(gateway.seen().size(), 4u);
  // Counted from 0, request 2 is the new init document and request 3 carries the user's `x`, not
  // the saved password.
  EXPECT_NE(gateway.seen()[2].body.find("type=\"init\""), std::string::npos);
  EXPECT_NE(gateway.seen()[3].body.find("<auth><username>alice</username><password>x</password></auth>"),
            std::string::npos);

  // After the gateway's refusal the form is gone, unlike after the local check above, which left
  // it waiting.
  result = run(send_answers(std::move(result.state), {}));
  error = std::get_if<SignInError>(&result.step);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "there is no form to answer");
}

// A success follows the form in every script. Where the user is asked it stays unused, so one loop
// serves both kinds of row.
TEST_F(SignInFlowTest, FormsThatSavedAnswersCannotFillGoToTheUser) {
  struct Case {
    std::string name;
    std::string document;
    std::optional<std::string> group;
    // True when the flow must stop and hand the form over, false when the saved answers must be
    // enough.
    bool asked;
  };
  // No option is marked as selected. The user name and password can be filled, so the group is the
  // one thing left open.
  const std::string three_groups =
      std::string(kUserPass) +
      "<select name=\"group_list\"><option>a</option><option>b</option><option>c</option></select>";
  const std::vector<Case> cases = {
      {"error text", form_document("main", kUserPass, "Enter again"), std::nullopt, true},
      {"unknown field", form_document("main", "<input type=\"text\" name=\"otp\"/>"), std::nullopt, true},
      {"three groups, no default, no group", form_document("main", three_groups), std::nullopt, true},
      {"three groups with a configured group", form_document("main", three_groups), std::string(" b "), false},
  };
  for (const auto& c : cases) {
    ScriptedGateway gateway(pki_);
    gateway.push(http_answer(200, "", c.document));
    gateway.push(success_answer("t"));
    auto settings = settings_for(gateway);
    settings.group = c.group;
    auto result = start(std::move(settings));
    EXPECT_EQ(std::holds_alternative<sign_in_step::Form>(result.step), c.asked) << c.name;
    if (!c.asked) {
      const auto seen = gateway.seen();
      ASSERT_EQ(seen.size(), 2u) << c.name;
      // The row configures ` b ` with spaces around it and expects the bare option name, so the
      // setting is trimmed before it is matched and sent.
      EXPECT_NE(seen[1].body.find("<group-select>b</group-select>"), std::string::npos) << c.name;
    }
  }
}

// Three redirects are followed and a fourth ends the sign-in. With three, four requests go out and
// the last one gets the form; with four, the fourth request gets the redirect that is one too
// many. The row with none is the control.
TEST_F(SignInFlowTest, RedirectsOnTheSameGateway) {
  struct Case {
    int redirects;
    bool completes;
  };
  for (const auto& c : std::vector<Case>{{3, true}, {4, false}, {0, true}}) {
    ScriptedGateway gateway(pki_);
    for (int i = 0; i < c.redirects; ++i) {
      // Every hop has a path of its own, so the last path seen tells how far the client followed.
      // The query is there for the log check below.
      gateway.push(http_answer(302, "Location: /step" + std::to_string(i) + "?k=v\r\n", ""));
    }
    gateway.push(http_answer(200, "", form_document("main", "<input type=\"text\" name=\"otp\"/>")));
    log::CaptureSink logs;
    auto result = start(gateway);
    if (c.completes) {
      EXPECT_TRUE(std::holds_alternative<sign_in_step::Form>(result.step)) << c.redirects;
      if (c.redirects > 0) {
        // After three redirects this is `/step2?k=v`: the query is sent on the wire even though it
        // must stay out of the log.
        EXPECT_EQ(gateway.seen().back().path, "/step" + std::to_string(c.redirects - 1) + "?k=v");
      }
    } else {
      const auto* error = std::get_if<SignInError>(&result.step);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->text, "the gateway redirected too many times");
    }
    for (const auto& event : logs.events()) {
      EXPECT_EQ(log::format_event(event).find("k=v"), std::string::npos);
    }
  }
  ScriptedGateway gateway(pki_);
  // A redirect with no Location header at all; 303 counts as a redirect just as 302 does.
  gateway.push(http_answer(303, "", ""));
  auto result = start(gateway);
  const auto* error = std::get_if<SignInError>(&result.step);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "the gateway redirected without saying where");
}

TEST_F(SignInFlowTest, AnotherHostOnlyBeforeAnswersAreSent) {
  ScriptedGateway first(pki_);
  ScriptedGateway second(pki_);
  // The cookie set here belongs to the first gateway and must not reach the second.
  first.push(http_answer(302, "Set-Cookie: seen=1\r\nLocation: " + second.url() + "/other\r\n", ""));
  second.push(http_answer(200, "", form_document("main", "<input type=\"text\" name=\"otp\"/>")));
  // Used once the answer has been sent. It points back to the gateway the sign-in began with, and
  // even that is refused by then.
  second.push(http_answer(302, "Location: " + first.url() + "/\r\n", ""));
  auto result = start(first);
  ASSERT_TRUE(std::holds_alternative<sign_in_step::Form>(result.step));
  const auto seen = second.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/other");
  EXPECT_EQ(seen[0].cookie, "");
  // The init document is built anew for the second gateway, with its address in it, rather than
  // sent on unchanged.
  EXPECT_NE(seen[0].body.find("<group-access>" + second.url() + "/other</group-access>"), std::string::npos);

  result = run(send_answers(std::move(result.state), {{"otp", "1"}}));
  const auto* error = std::get_if<SignInError>(&result.step);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "the gateway sent the client to another host");
}

// Every form has its own id and field and a saved answer that fits, so none counts as repeated and
// none goes to the user: only the limit can end this.
TEST_F(SignInFlowTest, SixteenPassesAtMost) {
  ScriptedGateway gateway(pki_);
  auto settings = settings_for(gateway);
  settings.saved_answers.clear();
  // One form more than the limit. The last stays in the script, so the client is seen to stop by
  // itself and not because the connection closed.
  for (int i = 0; i < 17; ++i) {
    const auto name = "f" + std::to_string(i);
    settings.saved_answers.push_back({name, "v"});
    gateway.push(http_answer(200, "", form_document("a" + std::to_string(i), "<input name=\"" + name + "\"/>")));
  }
  auto result = start(std::move(settings));
  const auto* error = std::get_if<SignInError>(&result.step);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->text, "the gateway kept asking without end");
  // The init document and fifteen sets of answers: request 16 sends f14 and gets form a15, whose
  // answer is not sent any more.
  EXPECT_EQ(gateway.seen().size(), 16u);
}

TEST_F(SignInFlowTest, BannerAcceptedAndDeclined) {
  for (const bool accept : {true, false}) {
    ScriptedGateway gateway(pki_);
    gateway.push(login_form_answer());
    gateway.push(success_answer("tokB", "Welcome aboard"));
    // For the logout; on the accepting path it stays in the script.
    gateway.push(http_answer(200, "", "<config-auth/>"));
    auto result = start(gateway);
    const auto* banner = std::get_if<sign_in_step::Banner>(&result.step);
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->text, "Welcome aboard");
    if (accept) {
      result = run(accept_banner(std::move(result.state)));
      const auto* signed_in = std::get_if<sign_in_step::SignedIn>(&result.step);
      ASSERT_NE(signed_in, nullptr);
      EXPECT_EQ(signed_in->session.session_token, "tokB");
      // Accepting sends nothing: the session was already held in the state while the banner
      // waited.
      EXPECT_EQ(gateway.seen().size(), 2u);
      // The banner is used up by the first acceptance, so a second one is an error, though the
      // state still exists.
      result = run(accept_banner(std::move(result.state)));
      const auto* error = std::get_if<SignInError>(&result.step);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->text, "there is no banner to accept");
    } else {
      result = run(decline_banner(std::move(result.state)));
      EXPECT_TRUE(std::holds_alternative<sign_in_step::Declined>(result.step));
      const auto seen = gateway.seen();
      ASSERT_EQ(seen.size(), 3u);
      // The logout goes to the plain path; the query of the configured address is not repeated.
      EXPECT_EQ(seen[2].path, "/");
      EXPECT_EQ(seen[2].cookie, "webvpn=tokB");
      EXPECT_EQ(seen[2].body, build_logout_request("tokB"));
    }
  }
}

TEST_F(SignInFlowTest, DecliningGivesDeclinedWhenTheSignOutFails) {
  ScriptedGateway gateway(pki_);
  gateway.push(login_form_answer());
  gateway.push(success_answer("tokC", "Rules"));
  // No answer for the logout: the gateway closes the connection.
  auto result = start(gateway);
  ASSERT_TRUE(std::holds_alternative<sign_in_step::Banner>(result.step));
  // Created only now, so it holds the lines of the decline and not those of the sign-in.
  log::CaptureSink logs;
  result = run(decline_banner(std::move(result.state)));
  EXPECT_TRUE(std::holds_alternative<sign_in_step::Declined>(result.step));
  bool failed_logged = false;
  for (const auto& event : logs.events())
    failed_logged |= event.message.starts_with("corporate sign-in: sign-out failed: ");
  EXPECT_TRUE(failed_logged);
}

// Calls sign_out with a session made by hand. It gives no result, so the log line is the only sign
// of how it went.
TEST_F(SignInFlowTest, SignOutSendsTheLogoutOnAFreshConnection) {
  struct Case {
    std::optional<int> status;  // none: no answer
    std::string logged;
  };
  const std::vector<Case> cases = {
      {200, "corporate sign-in: signed out"},
      {401, "corporate sign-in: the gateway refused the sign-out"},
      {std::nullopt, "corporate sign-in: sign-out not taken: "},
  };
  for (const auto& c : cases) {
    ScriptedGateway gateway(pki_);
    if (c.status) gateway.push(http_answer(*c.status, "", ""));
    GatewaySession session{"tokD", gateway.url() + "/", ""};
    GatewayTlsSettings tls{{}, tt::cert_pem(pki_.ca.get())};
    log::CaptureSink logs;
    // The wrapper gives run() a value to return, which sign_out does not have. The closure is a
    // temporary that lives to the end of this statement, and run() finishes the coroutine within
    // it, so the captures by reference stay valid.
    run([&]() -> boost::asio::awaitable<bool> {
      co_await sign_out(session, tls, "", resolver_, nullptr);
      co_return true;
    }());
    const auto seen = gateway.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].cookie, "webvpn=tokD");
    EXPECT_EQ(seen[0].body, build_logout_request("tokD"));
    bool logged = false;
    for (const auto& event : logs.events()) logged |= event.message.starts_with(c.logged);
    EXPECT_TRUE(logged) << c.logged;
  }
}

TEST_F(SignInFlowTest, StartFailuresEndTheStep) {
  SignInSettings settings;
  settings.gateway_address = "http://vpn.example.com";
  auto result = start(settings);
  ASSERT_TRUE(std::holds_alternative<SignInError>(result.step));
  EXPECT_EQ(std::get<SignInError>(result.step).text, "the gateway must be reached over https, not plain http");
  // No state comes back from a start that fails on its address, whereas the failed steps above
  // return theirs: callers have to check it before going on.
  EXPECT_EQ(result.state, nullptr);
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
