#pragma once
// The sign-in to a corporate gateway, step by step: `sign_in` sends the init
// document and follows redirects, answers forms from saved values when it
// may, and stops at a form the user must fill, at a banner the user must
// accept, at a session or at a failure. `send_answers`, `accept_banner` and
// `decline_banner` continue a sign-in from the `SignInState` the previous step
// handed back. `sign_out` ends a session when its corporate connection stops.
//
// The state moves into a step and back out with its result, so two steps of
// one sign-in never run at once. The session token, the cookies and the
// answers are secrets: the debug forms below name only whether they are
// there.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/dns/dns_resolver.hpp"
#include "engine/proxy/openconnect/auth_documents.hpp"
#include "engine/proxy/openconnect/http.hpp"
#include "engine/proxy/openconnect/tls.hpp"
#include "engine/stream/outbound_handler.hpp"

namespace vexo::engine::proxy::openconnect {

// What a successful sign-in yields; the tunnel request sends the token as
// its cookie.
struct GatewaySession {
  std::string session_token;
  // `gateway_url` of the gateway that answered.
  std::string gateway_url;
  // The pin of the certificate of the connection that carried the sign-in.
  std::string gateway_pin;

  bool operator==(const GatewaySession&) const = default;
  // "GatewaySession { session_token: <redacted>, gateway_url: ..., gateway_pin: ... }".
  std::string debug_text() const;
};
std::ostream& operator<<(std::ostream& out, const GatewaySession& session);

// The certificate rules of a profile: listed pins and an optional CA text.
struct GatewayTlsSettings {
  std::vector<std::string> pins;
  std::optional<std::string> custom_ca;
};

// What `sign_in` takes from the corporate profile.
struct SignInSettings {
  std::string gateway_address;
  // Empty means kDefaultUserAgent.
  std::string user_agent;
  GatewayTlsSettings tls;
  std::vector<FormAnswer> saved_answers;
  std::optional<std::string> group;

  // Saved answers show only their field names.
  std::string debug_text() const;
};

// A sign-in between its steps: the exchange's part (connection slot, TLS,
// cookies, address) and the flow's.
struct SignInState {
  GatewayExchange exchange;
  ClientIdentity identity;
  // Where the next request goes.
  std::string current_path;
  std::vector<FormAnswer> saved_answers;
  std::optional<std::string> group;
  // Signatures of forms already answered from saved values.
  std::set<std::string> answered_forms;
  // Field names already answered from saved values.
  std::set<std::string> used_names;
  // A form waiting for the user's answers, or a session waiting for the user
  // to accept its banner.
  std::variant<std::monostate, SignInForm, GatewaySession> pending;
  // The path of the first request, for a sign-in that starts again.
  std::string start_path;
  // What the user answered in this sign-in, the latest answer of a name.
  std::vector<FormAnswer> given_answers;
  // The signature of the form answered last (from saved values or by the user).
  std::optional<std::string> last_answered;
  // The pending form is the one just answered with a password, repeated:
  // the gateway refused the answer and ended that attempt on its side.
  bool pending_repeats_refused = false;
  // How many times the gateway refused answers so in this sign-in.
  std::size_t refusals = 0;

  // Names the gateway, the path, the counts and the pending step's kind;
  // cookies, answers and the token show as <redacted>.
  std::string debug_text() const;
};
using SignInStatePtr = std::unique_ptr<SignInState>;
std::ostream& operator<<(std::ostream& out, const SignInState& state);

// What a step gives back, with the state.
namespace sign_in_step {
struct Form {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::vector<FormField> fields;
};
struct Banner {
  std::string text;
};
struct SignedIn {
  GatewaySession session;
};
struct Declined {};
}  // namespace sign_in_step

using SignInStep =
    std::variant<sign_in_step::Form, sign_in_step::Banner, sign_in_step::SignedIn, sign_in_step::Declined, SignInError>;

struct SignInStepResult {
  SignInStep step;
  // Null only when the settings could not start a sign-in.
  SignInStatePtr state;
};

// The reading of one answer: a form, a session (with the banner the user
// must accept first), or a failure.
struct SignedInAnswer {
  GatewaySession session;
  std::optional<std::string> banner;
};
using SignInOutcome = std::variant<SignInForm, SignedInAnswer, SignInError>;
// `answers_sent`: the request carried answers with a password. The caller
// has applied the answer's cookies already.
SignInOutcome answer_auth_form(const SignInState& state, const GatewayAnswer& answer, bool answers_sent);

boost::asio::awaitable<SignInStepResult> sign_in(SignInSettings settings, dns::DnsResolverPtr resolver,
                                                 stream::OutboundHandlerPtr dialer);
boost::asio::awaitable<SignInStepResult> send_answers(SignInStatePtr state, std::vector<FormAnswer> answers);
boost::asio::awaitable<SignInStepResult> accept_banner(SignInStatePtr state);
boost::asio::awaitable<SignInStepResult> decline_banner(SignInStatePtr state);

// One logout exchange on a fresh connection: the answer's status.
boost::asio::awaitable<std::variant<std::uint16_t, SignInError>> send_logout(GatewaySession session,
                                                                             GatewayTlsSettings tls,
                                                                             std::string user_agent,
                                                                             dns::DnsResolverPtr resolver,
                                                                             stream::OutboundHandlerPtr dialer);
// `send_logout` within kSignOutLimit; the outcome is only logged.
boost::asio::awaitable<void> sign_out(GatewaySession session, GatewayTlsSettings tls, std::string user_agent,
                                      dns::DnsResolverPtr resolver, stream::OutboundHandlerPtr dialer);

inline constexpr std::chrono::seconds kSignOutLimit{10};

}  // namespace vexo::engine::proxy::openconnect
