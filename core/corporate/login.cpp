/*
 * Drives a corporate sign-in one user step at a time. corporate_login_step() either starts a
 * sign-in or resumes a stored one, runs the matching flow step on the engine's executor and turns
 * the outcome into an answer for the caller. When the gateway waits for the user, the state is
 * parked in a process-wide store under a fresh random id, and the next request must bring that id
 * and the same profile. A finished sign-in hands its session to the manager. One mutex guards the
 * parked states, the clock and the flow, and it is not held while a step runs.
 */
#include "core/corporate/login.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

#include "core/corporate/engine_seam.hpp"
#include "core/corporate/manager.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/dns/system_resolver.hpp"

namespace vexo::core::corporate {
namespace asio = boost::asio;
namespace {

constexpr log::Logger kLoginLog("vexo_wg_core::corporate::login");
// Counted in seconds from the moment a state is parked; each further form or banner starts the
// count again.
constexpr std::chrono::seconds kPendingLimit{600};

struct PendingSignIn {
  std::string profile_id;
  oc::SignInStatePtr state;
  std::chrono::steady_clock::time_point stored;
};

// `clock` and `flow` may be empty: login_now() then uses the steady clock, and current_flow()
// builds the engine's flow.
struct PendingStore {
  std::mutex mutex;
  std::map<std::string, PendingSignIn> entries;
  LoginClock clock;
  SignInFlowPtr flow;
};

PendingStore& pending_store() {
  // Allocated once and not deleted, so code that still runs during static destruction finds a
  // valid store.
  static auto* store = new PendingStore();
  return *store;
}

std::chrono::steady_clock::time_point login_now() {
  LoginClock clock;
  {
    auto& store = pending_store();
    std::lock_guard lock(store.mutex);
    // Copied out so that the clock is called without the lock. This function takes the store's
    // mutex itself, so it must not be called by code that already holds it.
    clock = store.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// The engine's flow: the running engine's resolver and dialer when an
// engine runs, else the system resolver and a direct connection.
class EngineSignInFlow final : public SignInFlow {
 public:
  asio::awaitable<oc::SignInStepResult> start(oc::SignInSettings settings, bool via_main_vpn) override {
    engine::dns::DnsResolverPtr resolver = engine::dns::shared_system_resolver();
    engine::stream::OutboundHandlerPtr dialer;
    if (auto engine = current_corporate_engine()) {
      // An engine without a resolver leaves the system resolver in place.
      if (auto r = engine->resolver()) resolver = std::move(r);
      // No name means a direct connection, and `dialer` stays null for it. A name without an
      // outbound is a failure, handled below.
      if (auto name = engine->pick_dialer(via_main_vpn)) {
        dialer = engine->outbound(*name);
        // The route through the main tunnel cannot be opened: the sign-in
        // must not go out directly instead.
        if (!dialer)
          co_return oc::SignInStepResult{oc::SignInError::unreachable("the route to the gateway is not open"), nullptr};
      }
    }
    co_return co_await oc::sign_in(std::move(settings), std::move(resolver), std::move(dialer));
  }
  asio::awaitable<oc::SignInStepResult> answer(oc::SignInStatePtr state, std::vector<oc::FormAnswer> answers) override {
    co_return co_await oc::send_answers(std::move(state), std::move(answers));
  }
  asio::awaitable<oc::SignInStepResult> accept(oc::SignInStatePtr state) override {
    co_return co_await oc::accept_banner(std::move(state));
  }
  asio::awaitable<oc::SignInStepResult> decline(oc::SignInStatePtr state) override {
    co_return co_await oc::decline_banner(std::move(state));
  }
};

SignInFlowPtr current_flow() {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  // Built on first use, and again after set_sign_in_flow() was given null.
  if (!store.flow) store.flow = std::make_shared<EngineSignInFlow>();
  return store.flow;
}

bool login_blank(const std::optional<std::string>& text) { return !text || encoding::trim_white_space(*text).empty(); }

// Applies the outcome of one flow step.
// One flow step as a task on the corporate runtime; a task that ends
// without an outcome (an exception, a cancelled task) counts as unreachable.
asio::awaitable<oc::SignInStepResult> run_flow_step(asio::any_io_executor runtime,
                                                    asio::awaitable<oc::SignInStepResult> step) {
  // Stays empty when the step throws, which is how the check after the catch recognises a task
  // without a result.
  std::optional<oc::SignInStepResult> outcome;
  try {
    // The step runs on the engine's executor, whichever executor the caller is on; an exception
    // inside it is rethrown here.
    outcome = co_await asio::co_spawn(runtime, std::move(step), asio::use_awaitable);
  } catch (const std::exception& e) {
    kLoginLog.debug("corporate sign-in: the sign-in task ended early", {{"error", std::string(e.what())}});
  }
  if (!outcome) co_return oc::SignInStepResult{oc::SignInError::unreachable("the sign-in task ended early"), nullptr};
  co_return std::move(*outcome);
}

// A new login id is drawn only for a step that waits for the user.
std::expected<CorpLoginStep, CorpFailure> run_corporate_sign_in(const bridge::CorpProfile& profile,
                                                                oc::SignInStepResult outcome) {
  // A failure parks nothing, and the id that led here was already taken out of the store, so the
  // user has to start a new sign-in.
  if (auto* error = std::get_if<oc::SignInError>(&outcome.step)) {
    kLoginLog.info("corporate sign-in: failed", {{"connection", profile.id}, {"error", error->display()}});
    return std::unexpected(map_sign_in_failure(*error));
  }
  if (auto* form = std::get_if<oc::sign_in_step::Form>(&outcome.step)) {
    const std::string login_id = make_login_id();
    kLoginLog.info("corporate sign-in: the gateway asks the user", {{"connection", profile.id}});
    // The state moves into the store under the new id. Each form or banner of one sign-in
    // therefore has its own id, and an id used before finds nothing.
    store_pending_sign_in(login_id, profile.id, std::move(outcome.state));
    return CorpLoginStep{CorpLoginStep::Form{login_id, std::move(*form)}};
  }
  if (auto* banner = std::get_if<oc::sign_in_step::Banner>(&outcome.step)) {
    const std::string login_id = make_login_id();
    kLoginLog.info("corporate sign-in: a banner waits for the user", {{"connection", profile.id}});
    store_pending_sign_in(login_id, profile.id, std::move(outcome.state));
    return CorpLoginStep{CorpLoginStep::Banner{login_id, std::move(banner->text)}};
  }
  if (auto* signed_in = std::get_if<oc::sign_in_step::SignedIn>(&outcome.step)) {
    kLoginLog.info("corporate sign-in: signed in", {{"connection", profile.id}});
    // `profile` carries no password at this point: corporate_login_step() took it out before
    // making its copy.
    store_signed_in_session(profile, std::move(signed_in->session));
    return CorpLoginStep{CorpLoginStep::SignedIn{}};
  }
  // Reached when the step is none of the kinds tested above.
  return CorpLoginStep{CorpLoginStep::Declined{}};
}

}  // namespace

void set_sign_in_flow(SignInFlowPtr flow) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  store.flow = std::move(flow);
}

std::string make_login_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The system's random source does not fail on a working system; a
    // login id must never repeat, so there is no weaker fallback.
    throw std::runtime_error("no random bytes for a login id");
  }
  std::string out;
  out.reserve(32);
  // Two digits per byte keep leading zeros, so 0x0a becomes "0a" and 16 bytes always give 32
  // characters.
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<oc::FormAnswer> saved_answers(const bridge::CorpProfile& profile) {
  std::vector<oc::FormAnswer> out;
  // Trimming serves only the test for blank; the name is passed on as written. The password is
  // tested for empty alone, so one made of spaces is still sent.
  if (!encoding::trim_white_space(profile.username).empty()) out.push_back({"username", profile.username});
  if (profile.password && !profile.password->empty()) out.push_back({"password", *profile.password});
  return out;
}

void set_login_clock(LoginClock clock) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  store.clock = std::move(clock);
}

void store_pending_sign_in(const std::string& login_id, const std::string& profile_id, oc::SignInStatePtr state) {
  // Read before the lock is taken, since login_now() locks the same mutex and would deadlock
  // inside it.
  const auto now = login_now();
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  store.entries.insert_or_assign(login_id, PendingSignIn{profile_id, std::move(state), now});
}

// Hands out a parked state at most once: it is moved out and its entry erased under one lock, so
// of two requests with the same id only one gets it.
oc::SignInStatePtr take_pending_sign_in(const std::string& login_id, const std::string& profile_id) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(login_id);
  // An id that belongs to another profile gives null but keeps its entry, so the rightful profile
  // can still continue.
  if (it == store.entries.end() || it->second.profile_id != profile_id) return nullptr;
  auto state = std::move(it->second.state);
  store.entries.erase(it);
  return state;
}

void drop_expired_sign_ins(std::chrono::steady_clock::time_point now) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  // The limit itself is still valid: a state parked at second 0 survives a check at second 600 and
  // goes at 601. No timer does this; entries are dropped when this function is called.
  std::erase_if(store.entries, [&](const auto& item) { return now - item.second.stored > kPendingLimit; });
}

void drop_pending_sign_ins_of(const std::string& profile_id) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  std::erase_if(store.entries, [&](const auto& item) { return item.second.profile_id == profile_id; });
}

std::size_t pending_sign_in_count() {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  return store.entries.size();
}

// Only some kinds carry details over: the certificate's pin, the status of a rejection and, for a
// protocol error, its display text.
CorpFailure map_sign_in_failure(const oc::SignInError& error) {
  using Kind = oc::SignInError::Kind;
  switch (error.kind) {
    case Kind::Unreachable:
      return CorpFailure::Unreachable();
    case Kind::UntrustedCertificate:
      return CorpFailure::UntrustedCertificate(error.pin);
    case Kind::Rejected:
      return CorpFailure::ClientRejected(error.status);
    case Kind::PostureScan:
      return CorpFailure::HostScanRequired();
    case Kind::ClientCertificate:
      return CorpFailure::ClientCertificateRequired();
    case Kind::BrowserSignIn:
      return CorpFailure::SsoRequired();
    case Kind::Refused:
      return CorpFailure::Refused();
    case Kind::Protocol:
      break;
  }
  return CorpFailure::Protocol(error.display());
}

// The request's fields choose the step. Without `login_id` a new sign-in starts. With one,
// `accept_banner` false declines, true accepts, and unset sends `answers` to the waiting form.
asio::awaitable<std::expected<CorpLoginStep, CorpFailure>> corporate_login_step(bridge::CorpLoginRequest request) {
  // Done before any lookup, so an id past the limit is reported as expired instead of being
  // resumed.
  drop_expired_sign_ins(login_now());
  // The password leaves the profile here: it goes only into the saved
  // answers of a new sign-in.
  std::optional<std::string> password = std::exchange(request.profile.password, std::nullopt);
  // Copied after the password was taken out, so what is logged, compared and stored through
  // `profile` further down is without it.
  const bridge::CorpProfile profile = request.profile;

  // Holding the pointer keeps this engine object alive across the awaits, even if another becomes
  // the current one meanwhile.
  auto engine = current_corporate_engine();
  if (!engine) {
    // The sign-in under this id cannot go on in any runtime.
    if (request.login_id) take_pending_sign_in(*request.login_id, profile.id);
    co_return std::unexpected(CorpFailure::NoRuntime());
  }
  // Held for the whole step: the flow's methods are coroutines whose bodies run later on the
  // engine's executor and still need the object, even if set_sign_in_flow() replaces it.
  auto flow = current_flow();

  if (!request.login_id) {
    // A new sign-in ends the profile's unfinished ones.
    drop_pending_sign_ins_of(profile.id);
    bridge::CorpProfile with_password = profile;
    with_password.password = std::move(password);
    oc::SignInSettings settings;
    settings.gateway_address = profile.server_url;
    settings.user_agent = profile.user_agent.value_or("");
    // A blank pin or CA text counts as not set. Passing it on would configure a pin or CA that the
    // profile does not have.
    if (profile.server_pin && !encoding::trim_white_space(*profile.server_pin).empty()) {
      settings.tls.pins.push_back(*profile.server_pin);
    }
    if (!login_blank(profile.ca_pem)) settings.tls.custom_ca = profile.ca_pem;
    settings.saved_answers = saved_answers(with_password);
    // The saved answers carry the password from here on, so this copy is dropped before the first
    // await.
    with_password.password.reset();
    if (!login_blank(profile.group)) settings.group = profile.group;
    kLoginLog.info("corporate sign-in: starting", {{"connection", profile.id}});
    auto task = flow->start(std::move(settings), profile.via_main_vpn);
    auto outcome = co_await run_flow_step(engine->executor(), std::move(task));
    co_return run_corporate_sign_in(profile, std::move(outcome));
  }

  // Taken out before the step runs, so a repeated request with this id cannot run the same state
  // twice. If the step then fails, the id is spent.
  auto state = take_pending_sign_in(*request.login_id, profile.id);
  if (!state) {
    kLoginLog.info("corporate sign-in: no sign-in under this id (expired or ended)", {{"connection", profile.id}});
    co_return std::unexpected(CorpFailure::Protocol("the sign-in expired; sign in again"));
  }
  // Only an explicit false declines; an unset value means the request answers a form.
  if (request.accept_banner && !*request.accept_banner) {
    kLoginLog.info("corporate sign-in: banner declined", {{"connection", profile.id}});
    // A waiting form has nothing to sign out of: nothing is sent. The
    // sign-out's outcome is only logged; the answer is Declined either way.
    if (!std::holds_alternative<oc::SignInForm>(state->pending)) {
      auto task = flow->decline(std::move(state));
      // The returned outcome is dropped on purpose, so a sign-out that fails does not change the
      // answer.
      co_await run_flow_step(engine->executor(), std::move(task));
    }
    co_return CorpLoginStep{CorpLoginStep::Declined{}};
  }
  oc::SignInStepResult outcome;
  // A false value has returned above, so a set value is true here.
  if (request.accept_banner) {
    auto task = flow->accept(std::move(state));
    outcome = co_await run_flow_step(engine->executor(), std::move(task));
  } else {
    std::vector<oc::FormAnswer> answers;
    for (auto& pair : request.answers) answers.push_back({std::move(pair.first), std::move(pair.second)});
    auto task = flow->answer(std::move(state), std::move(answers));
    outcome = co_await run_flow_step(engine->executor(), std::move(task));
  }
  // The answer may be another form or banner, which parks the new state under a new id for the
  // next request.
  co_return run_corporate_sign_in(profile, std::move(outcome));
}

}  // namespace vexo::core::corporate
