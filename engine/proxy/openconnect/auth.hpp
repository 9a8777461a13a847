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

// A sign-in between its steps. The members up to `jar` are the exchange's
// (`sign_in_request_loop` opens, keeps and drops `connection` and records
// `gateway_pin`); the rest is the flow's.
struct SignInState {
  GatewayAddress address;
  // A TLS connection kept from the previous request, when the gateway allowed
  // keep-alive; `connection_kept` tells a kept one from one opened for the
  // request under way.
  stream::ProxyStreamPtr connection;
  bool connection_kept = false;
  GatewayTlsConfigPtr tls_config;
  PinProbe probe;
  std::string gateway_pin;
  std::string user_agent;
  dns::DnsResolverPtr resolver;
  stream::OutboundHandlerPtr dialer;
  CookieJar jar;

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
  // The banner text of a waiting session.
  std::optional<std::string> pending_banner;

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

struct SignInResult {
  SignInStep step;
  // Null only when the settings could not start a sign-in.
  SignInStatePtr state;
};

boost::asio::awaitable<SignInResult> sign_in(SignInSettings settings, dns::DnsResolverPtr resolver,
                                             stream::OutboundHandlerPtr dialer);
boost::asio::awaitable<SignInResult> send_answers(SignInStatePtr state, std::vector<FormAnswer> answers);
boost::asio::awaitable<SignInResult> accept_banner(SignInStatePtr state);
boost::asio::awaitable<SignInResult> decline_banner(SignInStatePtr state);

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
