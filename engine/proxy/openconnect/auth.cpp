/*
 * Drives a sign-in to a VPN gateway as a series of steps, each ending in a form for the user, a
 * banner, a finished session, a decline or an error. sign_in builds the state and the first
 * request; send_answers, accept_banner and decline_banner take that state back and go on from what
 * it holds in pending. Form traffic runs through follow_sign_in_redirects, which sends a document,
 * follows redirects, has answer_auth_form judge the answer and replies from saved values while it
 * can. The state moves into each call and comes back with the result, so a caller must go on with
 * the returned one. sign_out needs no such state and opens its own connection.
 */
#include "engine/proxy/openconnect/auth.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/stream/task_timeout.hpp"

namespace vexo::engine::proxy::openconnect {

namespace sign_in_flow_detail {

constexpr log::Logger kLog("vexo_wg_core::openconnect::auth");

// Together with the next limit this bounds one step to 16 * 4 = 64 calls of sign_in_request_loop.
constexpr std::size_t kMaxPasses = 16;
constexpr std::size_t kMaxRequestsPerPass = 4;
// A field of this name is filled from the group setting, not from the saved answers, and may be
// filled again on later forms.
constexpr std::string_view kGroupField = "group_list";
// A sign-in gives up after this many refused answers, as a gateway that
// counts them would.
constexpr std::size_t kMaxRefusals = 3;

// A path for a log line: its query may carry a token.
std::string loggable_path(std::string_view path) { return std::string(path.substr(0, path.find('?'))); }

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Other 3xx codes, such as 304, are not followed; answer_auth_form then rejects them as outside
// 200 to 299.
bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string redacted_or_none(bool present) { return present ? "<redacted>" : "None"; }

// The value of the first Set-Cookie "webvpn" of the answer that does not
// delete it.
std::optional<std::string> webvpn_cookie(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!encoding::ascii_iequals(name, "set-cookie")) continue;
    // A new jar for each header shows what that header does by itself: one that deletes the cookie
    // leaves no token, and the search goes on.
    CookieJar one;
    apply_set_cookie(one, value);
    if (auto token = one.get("webvpn")) return token;
  }
  return std::nullopt;
}

// Copies what the user has to see. The whole form is still needed afterwards, because send_answers
// builds its reply from the one kept in pending.
sign_in_step::Form form_step(const SignInForm& form) {
  return sign_in_step::Form{form.title, form.message, form.error, form.fields};
}

// The answers the saved values give for every field of `form`, or none when
// one field has no usable saved value. `used` receives the saved names taken.
std::optional<std::vector<FormAnswer>> saved_answers_for(const SignInState& state, const SignInForm& form,
                                                         std::vector<std::string>& used) {
  // A form that carries an error goes to the user, who can read it; so does one without fields.
  if (form.error || form.fields.empty()) return std::nullopt;
  // A form already answered from saved values is not answered that way twice. Without this check a
  // gateway that repeats its form would get the same values until the passes run out.
  if (state.answered_forms.contains(form.signature())) return std::nullopt;
  std::vector<FormAnswer> answers;
  for (const auto& field : form.fields) {
    if (field.name == kGroupField) {
      // The configured group comes first, then the form's default, then a sole option. With no
      // group, no default and two options the choice is the user's.
      const auto group = state.group ? std::string(encoding::trim_white_space(*state.group)) : std::string();
      if (!group.empty()) {
        answers.push_back({field.name, group});
      } else if (field.default_value) {
        answers.push_back({field.name, *field.default_value});
      } else if (field.options.size() == 1) {
        answers.push_back({field.name, field.options.front().value});
      } else {
        return std::nullopt;
      }
      continue;
    }
    // A saved value is spent after one use, even on another form. If a second form asks for a name
    // already used, the user is asked instead of the old value being sent again.
    if (state.used_names.contains(field.name)) return std::nullopt;
    const auto saved = std::find_if(state.saved_answers.begin(), state.saved_answers.end(),
                                    [&](const FormAnswer& a) { return a.name == field.name; });
    if (saved == state.saved_answers.end()) return std::nullopt;
    answers.push_back(*saved);
    // Only noted here. The caller marks the names as used once the whole form could be answered,
    // so a later field without a value does not spend the earlier ones.
    used.push_back(field.name);
  }
  return answers;
}

// What one pass sends, and how its answer is to be read. A pass lasts from a new document to the
// reply to a form; redirects within it keep the same PassInput.
struct PassInput {
  std::string body;
  // Set from has_password(), so it stays false after a form without a password. It decides whether
  // a 401 or a repeated form counts as a refusal.
  bool answers_sent = false;
  // True only in the pass that sign_in starts. In later passes a redirect to another host is an
  // error, which keeps filled-in answers from being sent there.
  bool host_switching = false;
};

// The state goes back beside errors too, so a failed step does not cost the caller the state.
SignInStepResult finish(SignInStatePtr state, SignInStep step) {
  return SignInStepResult{std::move(step), std::move(state)};
}

// The pass loop of one step: at most kMaxPasses passes, each at most
// kMaxRequestsPerPass requests (the first and its redirects).
boost::asio::awaitable<SignInStepResult> follow_sign_in_redirects(SignInStatePtr state, PassInput input) {
  auto& exchange = state->exchange;
  for (std::size_t pass = 0;; ++pass) {
    if (pass == kMaxPasses)
      co_return finish(std::move(state), SignInError::protocol("the gateway kept asking without end"));
    std::optional<PassInput> next;
    for (std::size_t requests = 0; !next; ++requests) {
      // The first request counts, so three redirects are followed; a fourth one in the same pass
      // brings the count to 4 and ends the step.
      if (requests == kMaxRequestsPerPass) {
        co_return finish(std::move(state), SignInError::protocol("the gateway redirected too many times"));
      }
      // The arguments are made first: GCC 12 mishandles temporaries in an
      // awaited call.
      std::string path = state->current_path;
      // A copy, because a redirect on the same gateway sends input.body again.
      auto body = to_bytes(input.body);
      auto sent = co_await sign_in_request_loop(exchange, std::move(path), std::move(body), input.answers_sent);
      if (!sent) co_return finish(std::move(state), std::move(sent.error()));
      const GatewayAnswer& answer = *sent;
      // Done before the redirect check, so that cookies set by a redirect go along with the next
      // request on the same gateway.
      apply_cookie_headers(exchange.jar, answer.headers);

      if (is_redirect(answer.status)) {
        const auto location = find_header(answer.headers, "location");
        if (!location) {
          co_return finish(std::move(state), SignInError::protocol("the gateway redirected without saying where"));
        }
        auto target = resolve_location(*location, exchange.address);
        if (!target) co_return finish(std::move(state), std::move(target.error()));
        if (const auto* same = std::get_if<SamePath>(&*target)) {
          kLog.debug("corporate sign-in: following a redirect on the same gateway",
                     {{"path", loggable_path(same->path)}});
          // Only the path changes: the same document goes to the new path, whichever redirect code
          // was used.
          state->current_path = same->path;
          continue;
        }
        const auto& other = std::get<OtherGateway>(*target).address;
        if (!input.host_switching) {
          co_return finish(std::move(state), SignInError::protocol("the gateway sent the client to another host"));
        }
        kLog.debug("corporate sign-in: the gateway sends the client to another host",
                   {{"host", other.host}, {"port", unsigned{other.port}}, {"path", loggable_path(other.path)}});
        // The connection and the cookies belong to the old gateway and must not be used with the
        // new one. The first document has to be built again as well, because it contains the
        // gateway's URL.
        exchange.address = other;
        exchange.connection.reset();
        exchange.connection_kept = false;
        exchange.jar = CookieJar{};
        state->current_path = other.path;
        input.body = build_init_request(gateway_url(other), state->identity);
        continue;
      }

      auto outcome = answer_auth_form(*state, answer, input.answers_sent);
      if (auto* error = std::get_if<SignInError>(&outcome)) co_return finish(std::move(state), std::move(*error));
      if (auto* signed_in = std::get_if<SignedInAnswer>(&outcome)) {
        if (signed_in->banner) {
          kLog.debug("corporate sign-in: signed in; a banner waits for the user");
          auto banner = std::move(*signed_in->banner);
          // The session waits in pending until the user decides. The connection is not dropped
          // here, unlike below, so that decline_banner can still log out over this exchange.
          state->pending = std::move(signed_in->session);
          co_return finish(std::move(state), sign_in_step::Banner{std::move(banner)});
        }
        kLog.debug("corporate sign-in: signed in");
        exchange.connection.reset();
        exchange.connection_kept = false;
        auto session = std::move(signed_in->session);
        co_return finish(std::move(state), sign_in_step::SignedIn{std::move(session)});
      }

      auto& form = std::get<SignInForm>(outcome);
      // The path is kept in the state, so it serves both an automatic reply below and one the user
      // gives later through send_answers. Without an action the reply goes to the path that was
      // last requested.
      if (form.action) {
        // answer_auth_form has refused an action on another gateway.
        auto target = resolve_location(*form.action, exchange.address);
        if (target) {
          if (const auto* same = std::get_if<SamePath>(&*target)) state->current_path = same->path;
        }
      }
      std::vector<std::string> used;
      auto answers = saved_answers_for(*state, form, used);
      if (answers) {
        auto reply = build_auth_reply(state->identity, state->group, form, *answers);
        if (!reply) co_return finish(std::move(state), SignInError::protocol(std::move(reply.error())));
        // Recorded only once the reply could be built. If the gateway sends this form again,
        // saved_answers_for finds the signature and leaves the form to the user.
        state->answered_forms.insert(form.signature());
        state->used_names.insert(used.begin(), used.end());
        state->last_answered = form.signature();
        kLog.debug("corporate sign-in: answering a form from the saved values");
        // Filling next ends the request loop, so the reply starts a new pass with its own redirect
        // count.
        next = PassInput{std::move(*reply), form.has_password(), false};
        continue;
      }
      // A repeat is a refusal only if the last reply included a password and this form has the
      // signature of the one answered. The same form after a reply without a password is simply
      // asked again.
      state->pending_repeats_refused = input.answers_sent && state->last_answered == form.signature();
      // The first and second refusals show the form once more, and the third ends in an error.
      // start_again does not reset the count, so it covers the whole sign-in.
      if (state->pending_repeats_refused && ++state->refusals >= kMaxRefusals) {
        co_return finish(std::move(state), SignInError::refused(std::string(answer_texts::kRefusedAgain)));
      }
      kLog.debug("corporate sign-in: the gateway asks the user");
      // Made before the next line moves the form away.
      auto step = form_step(form);
      state->pending = std::move(form);
      co_return finish(std::move(state), std::move(step));
    }
    input = std::move(*next);
  }
}

// The logout document on the state's own exchange, with the session's token
// as its only way in.
boost::asio::awaitable<SignInResult<GatewayAnswer>> logout_on_exchange(std::shared_ptr<GatewayExchange> exchange,
                                                                       std::string token) {
  // The coroutine holds the exchange through its shared pointer parameter, so the exchange lives
  // as long as the request does, even if the caller has stopped waiting.
  exchange->jar.set("webvpn", token);
  std::string path = "/";
  auto body = to_bytes(build_logout_request(token));
  auto answer = co_await sign_in_request_loop(*exchange, std::move(path), std::move(body), false);
  co_return answer;
}

}  // namespace sign_in_flow_detail

namespace flow = sign_in_flow_detail;

std::string GatewaySession::debug_text() const {
  std::string out = "GatewaySession { session_token: ";
  // An empty token is shown as such, since that helps in a log; any other token is hidden.
  out += session_token.empty() ? "\"\"" : "<redacted>";
  out += ", gateway_url: ";
  // The URL's query may carry a token too.
  encoding::append_debug_quoted(out, flow::loggable_path(gateway_url));
  out += ", gateway_pin: ";
  encoding::append_debug_quoted(out, gateway_pin);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const GatewaySession& session) { return out << session.debug_text(); }

// Saved answers appear by name only, and the pins and the custom CA only as a count and a size, so
// that this text can be logged without their contents.
std::string SignInSettings::debug_text() const {
  std::string out = "SignInSettings { gateway_address: ";
  encoding::append_debug_quoted(out, flow::loggable_path(gateway_address));
  out += ", user_agent: ";
  encoding::append_debug_quoted(out, user_agent);
  out += ", pins: " + std::to_string(tls.pins.size());
  out += ", custom_ca: ";
  out += tls.custom_ca ? "Some(" + std::to_string(tls.custom_ca->size()) + " bytes)" : std::string("None");
  out += ", saved_answers: [";
  for (std::size_t i = 0; i < saved_answers.size(); ++i) {
    if (i > 0) out += ", ";
    encoding::append_debug_quoted(out, saved_answers[i].name);
    out += ": <redacted>";
  }
  out += "], group: ";
  if (group) {
    encoding::append_debug_quoted(out, *group);
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string SignInState::debug_text() const {
  std::string out = "SignInState { gateway: ";
  out += gateway_authority(exchange.address);
  out += ", current_path: ";
  encoding::append_debug_quoted(out, flow::loggable_path(current_path));
  out += ", connection: ";
  // The flag matters only while there is a connection: "kept" needs both, and no connection gives
  // "none" whatever the flag says.
  out += exchange.connection ? (exchange.connection_kept ? "kept" : "open") : "none";
  out += ", jar: " + exchange.jar.debug_text();
  out += ", saved_answers: " + std::to_string(saved_answers.size());
  out += ", answered_forms: " + std::to_string(answered_forms.size());
  out += ", used_names: " + std::to_string(used_names.size());
  out += ", pending: ";
  if (std::holds_alternative<SignInForm>(pending)) {
    out += "Form";
  } else if (const auto* session = std::get_if<GatewaySession>(&pending)) {
    out += "Banner(" + session->debug_text() + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const SignInState& state) { return out << state.debug_text(); }

// Judges one answer without sending anything or changing the state. The status comes first: the
// body is read only for 200 to 299.
SignInOutcome answer_auth_form(const SignInState& state, const GatewayAnswer& answer, bool answers_sent) {
  if (answer.status < 200 || answer.status > 299) {
    // After a password a 401 means the answers were refused; at any other time it is rejected like
    // other failing statuses, with its number kept.
    if (answers_sent && answer.status == 401) return SignInError::refused(std::string(answer_texts::kRefused401));
    return SignInError::rejected(answer.status, "the gateway answered HTTP " + std::to_string(answer.status));
  }
  auto doc = read_answer_document(answer.body);
  if (!doc) return SignInError::protocol(std::move(doc.error()));
  switch (doc->kind) {
    case AnswerKind::Success: {
      // A token in the document wins over one in the cookies of this same answer.
      auto token = doc->session_token ? doc->session_token : flow::webvpn_cookie(answer.headers);
      if (!token) return SignInError::protocol(std::string(answer_texts::kNoSession));
      // The address is the current one, so after a redirect to another host the session names the
      // gateway that issued it.
      GatewaySession session{std::move(*token), gateway_url(state.exchange.address),
                             state.exchange.gateway_pin.value_or(std::string())};
      return SignedInAnswer{std::move(session), std::move(doc->banner)};
    }
    case AnswerKind::BrowserSignIn:
      return SignInError::of(SignInError::Kind::BrowserSignIn, std::string(answer_texts::kBrowserSignIn));
    case AnswerKind::PostureScan:
      return SignInError::of(SignInError::Kind::PostureScan, std::string(answer_texts::kPostureScan));
    case AnswerKind::ClientCertificate:
      return SignInError::of(SignInError::Kind::ClientCertificate, std::string(answer_texts::kClientCertificate));
    case AnswerKind::Form: {
      if (doc->form.action) {
        // Checked before anyone fills in the form. An action on another gateway is refused even in
        // the pass that may follow a redirect to another host.
        auto target = resolve_location(*doc->form.action, state.exchange.address);
        if (!target) return std::move(target.error());
        if (std::holds_alternative<OtherGateway>(*target)) {
          return SignInError::protocol("the gateway sent the client to another host");
        }
      }
      return std::move(doc->form);
    }
    case AnswerKind::NothingUsable:
      break;
  }
  return SignInError::protocol(std::string(answer_texts::kNothingUsable));
}

boost::asio::awaitable<SignInStepResult> sign_in(SignInSettings settings, dns::DnsResolverPtr resolver,
                                                 stream::OutboundHandlerPtr dialer) {
  auto address = parse_gateway_address(settings.gateway_address);
  // There is no state yet, so errors up to this point come back with a null one.
  if (!address) co_return SignInStepResult{std::move(address.error()), nullptr};
  auto tls = load_custom_ca(settings.tls.custom_ca, settings.tls.pins);
  if (!tls) co_return SignInStepResult{std::move(tls.error()), nullptr};

  auto state = std::make_unique<SignInState>();
  state->exchange.user_agent = effective_user_agent(std::optional<std::string>(settings.user_agent));
  // Must follow the line above, because the identity is derived from the user agent in effect.
  state->identity = client_identity(state->exchange.user_agent);
  state->exchange.address = *address;
  state->exchange.tls = std::move(*tls);
  state->exchange.resolver = std::move(resolver);
  state->exchange.dialer = std::move(dialer);
  state->current_path = address->path;
  // Redirects and form actions overwrite current_path; this copy lets start_again return to the
  // beginning.
  state->start_path = address->path;
  state->saved_answers = std::move(settings.saved_answers);
  if (settings.group) {
    // " sales " becomes "sales", and a group of nothing but spaces counts as none, which leaves
    // start_again free to take the user's choice.
    auto group = std::string(encoding::trim_white_space(*settings.group));
    if (!group.empty()) state->group = std::move(group);
  }
  flow::kLog.debug("corporate sign-in: starting");
  auto body = build_init_request(gateway_url(*address), state->identity);
  flow::PassInput input{std::move(body), false, true};
  auto result = co_await flow::follow_sign_in_redirects(std::move(state), std::move(input));
  co_return result;
}

namespace sign_in_flow_detail {

// `answers` first, then those of `more` whose name is not there yet.
std::vector<FormAnswer> answers_over(std::vector<FormAnswer> answers, const std::vector<FormAnswer>& more) {
  // Names added from `more` count as well, so a name given twice there keeps its first value. For
  // example, a new password over an old user name and old password gives the new password and the
  // old user name.
  for (const auto& answer : more) {
    const bool named = std::any_of(answers.begin(), answers.end(),
                                   [&](const FormAnswer& a) { return a.name == answer.name; });
    if (!named) answers.push_back(answer);
  }
  return answers;
}

// A gateway that repeats the form it was just given a password for has
// ended that attempt on its side: ocserv then takes nothing but the same
// refusal for a lone new password. The sign-in starts again from the first
// document, with the user's new answers, then what the user answered
// before, then the saved values, for every form on the way.
boost::asio::awaitable<SignInStepResult> start_again(SignInStatePtr state, std::vector<FormAnswer> answers) {
  // The order of these two lines matters: the second builds on the merged answers from the first,
  // so new answers beat earlier ones, and both beat saved values.
  state->given_answers = answers_over(std::move(answers), state->given_answers);
  state->saved_answers = answers_over(state->given_answers, state->saved_answers);
  // saved_answers_for never looks for the group among the saved answers, so a group the user
  // picked has to be put into the state to be used again. A configured group stays as it is.
  if (!state->group) {
    const auto chosen = std::find_if(state->given_answers.begin(), state->given_answers.end(),
                                     [](const FormAnswer& a) { return a.name == kGroupField; });
    if (chosen != state->given_answers.end() && !encoding::trim_white_space(chosen->value).empty()) {
      state->group = std::string(encoding::trim_white_space(chosen->value));
    }
  }
  // These marks would stop saved_answers_for from answering the same forms again with the new
  // values.
  state->answered_forms.clear();
  state->used_names.clear();
  state->last_answered.reset();
  state->pending = std::monostate{};
  state->pending_repeats_refused = false;
  // A new connection too: an ocserv worker that refused a password answers
  // nothing more on its connection but 401.
  state->exchange.connection.reset();
  state->exchange.connection_kept = false;
  state->exchange.jar = CookieJar{};
  state->current_path = state->start_path;
  kLog.debug("corporate sign-in: the gateway refused the answers; starting again with the new ones");
  // The host is not reset: after a redirect to another gateway, the new start goes to that
  // gateway.
  auto body = build_init_request(gateway_url(state->exchange.address), state->identity);
  PassInput input{std::move(body), false, false};
  auto result = co_await follow_sign_in_redirects(std::move(state), std::move(input));
  co_return result;
}

}  // namespace sign_in_flow_detail

// Goes on with a sign-in that waits for a form. If pending holds none, the state comes back
// unchanged with an error.
boost::asio::awaitable<SignInStepResult> send_answers(SignInStatePtr state, std::vector<FormAnswer> answers) {
  auto* form = std::get_if<SignInForm>(&state->pending);
  if (form == nullptr) co_return flow::finish(std::move(state), SignInError::protocol("there is no form to answer"));
  // A refused answer leaves the form waiting: the user may answer again.
  auto reply = build_auth_reply(state->identity, state->group, *form, answers);
  if (!reply) co_return flow::finish(std::move(state), SignInError::protocol(std::move(reply.error())));
  // The reply built above is not sent on this path, but building it first makes answers that do
  // not fit the form fail before start_again clears the state.
  if (state->pending_repeats_refused) {
    auto again = flow::start_again(std::move(state), std::move(answers));
    co_return co_await std::move(again);
  }
  // The pointer leads into pending, so the form has to be moved out before pending is overwritten.
  const SignInForm taken = std::move(*form);
  state->pending = std::monostate{};
  // Lets the loop recognise the same form coming back as a refusal.
  state->last_answered = taken.signature();
  // Kept for start_again, which may have to fill in earlier forms without asking the user again.
  state->given_answers = flow::answers_over(answers, state->given_answers);
  flow::kLog.debug("corporate sign-in: sending the user's answers");
  flow::PassInput input{std::move(*reply), taken.has_password(), false};
  auto result = co_await flow::follow_sign_in_redirects(std::move(state), std::move(input));
  co_return result;
}

// Sends nothing: the session was complete when the banner arrived, and accepting only releases it
// from pending.
boost::asio::awaitable<SignInStepResult> accept_banner(SignInStatePtr state) {
  auto* session = std::get_if<GatewaySession>(&state->pending);
  if (session == nullptr)
    co_return flow::finish(std::move(state), SignInError::protocol("there is no banner to accept"));
  // Moved out first, because the pointer leads into pending, which the next line clears.
  auto taken = std::move(*session);
  state->pending = std::monostate{};
  state->exchange.connection.reset();
  state->exchange.connection_kept = false;
  flow::kLog.debug("corporate sign-in: banner accepted");
  co_return flow::finish(std::move(state), sign_in_step::SignedIn{std::move(taken)});
}

// Ends the sign-in by logging out the session that waits behind the banner. The returned state has
// given up its exchange.
boost::asio::awaitable<SignInStepResult> decline_banner(SignInStatePtr state) {
  auto* session = std::get_if<GatewaySession>(&state->pending);
  if (session == nullptr)
    co_return flow::finish(std::move(state), SignInError::protocol("there is no banner to accept"));
  auto token = std::move(session->session_token);
  state->pending = std::monostate{};
  flow::kLog.debug("corporate sign-in: banner declined, signing out");
  // The exchange goes to the sign-out task: a late answer after the time
  // limit must not touch the state handed back.
  auto exchange = std::make_shared<GatewayExchange>(std::move(state->exchange));
  std::function<boost::asio::awaitable<SignInResult<GatewayAnswer>>()> task = [exchange, token]() {
    return flow::logout_on_exchange(exchange, token);
  };
  auto result = co_await stream::with_timeout(std::move(task), kSignOutLimit);
  // The outcome is only logged. A timeout or a failed logout still gives Declined, since the
  // user's decision stands either way.
  if (!result) {
    flow::kLog.debug("corporate sign-in: sign-out timed out");
  } else if (!*result) {
    flow::kLog.debug("corporate sign-in: sign-out failed: " + result->error().text);
  } else {
    flow::kLog.debug("corporate sign-in: signed out", {{"status", unsigned{(*result)->status}}});
  }
  co_return flow::finish(std::move(state), sign_in_step::Declined{});
}

// Logs out over a new connection and returns whatever HTTP status came back, leaving its meaning
// to sign_out. The parameters are taken by value so that the coroutine owns them across its waits.
boost::asio::awaitable<std::variant<std::uint16_t, SignInError>> send_logout(GatewaySession session,
                                                                             GatewayTlsSettings tls,
                                                                             std::string user_agent,
                                                                             dns::DnsResolverPtr resolver,
                                                                             stream::OutboundHandlerPtr dialer) {
  auto address = parse_gateway_address(session.gateway_url);
  if (!address) co_return std::move(address.error());
  auto config = load_custom_ca(tls.custom_ca, tls.pins);
  if (!config) co_return std::move(config.error());
  // A copy, because the address is moved into the connection call and is needed again for the host
  // of the request.
  GatewayAddress target = *address;
  CorpTlsConfigPtr tls_config = config->config;
  PinProbePtr probe = config->probe;
  auto connection = co_await open_gateway_tls(std::move(target), std::move(tls_config), std::move(probe),
                                              std::move(resolver), std::move(dialer));
  if (!connection) co_return std::move(connection.error());
  CookieJar jar;
  jar.set("webvpn", session.session_token);
  GatewayRequest request;
  request.host = gateway_authority(*address);
  request.user_agent = effective_user_agent(std::optional<std::string>(user_agent));
  request.path = "/";
  // The request only points at the jar, so the jar must outlive the exchange below; both are
  // locals of this coroutine.
  request.jar = &jar;
  request.body = flow::to_bytes(build_logout_request(session.session_token));
  auto answer = co_await read_http_answer(**connection, request);
  if (!answer) co_return map_exchange_error(answer.error(), false);
  co_return answer->status;
}

// Reports nothing to its caller: a timeout, an error and a refusing status all end up in the log
// alone.
boost::asio::awaitable<void> sign_out(GatewaySession session, GatewayTlsSettings tls, std::string user_agent,
                                      dns::DnsResolverPtr resolver, stream::OutboundHandlerPtr dialer) {
  std::function<boost::asio::awaitable<std::variant<std::uint16_t, SignInError>>()> task =
      [session = std::move(session), tls = std::move(tls), user_agent = std::move(user_agent),
       resolver = std::move(resolver),
       dialer = std::move(dialer)]() { return send_logout(session, tls, user_agent, resolver, dialer); };
  // The limit covers the whole task, including opening the connection, not just the wait for the
  // answer.
  auto result = co_await stream::with_timeout(std::move(task), kSignOutLimit);
  if (!result) {
    flow::kLog.debug("corporate sign-in: sign-out timed out");
  } else if (const auto* error = std::get_if<SignInError>(&*result)) {
    flow::kLog.debug("corporate sign-in: sign-out not taken: " + error->text);
  } else {
    const auto status = std::get<std::uint16_t>(*result);
    if (status < 200 || status > 299) {
      flow::kLog.debug("corporate sign-in: the gateway refused the sign-out", {{"status", unsigned{status}}});
    } else {
      flow::kLog.debug("corporate sign-in: signed out", {{"status", unsigned{status}}});
    }
  }
}

}  // namespace vexo::engine::proxy::openconnect
