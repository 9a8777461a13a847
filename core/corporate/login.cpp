#include "core/corporate/login.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/corporate/engine_seam.hpp"
#include "core/corporate/manager.hpp"
#include "core/encoding/text.hpp"
#include "core/log/log.hpp"
#include "engine/dns/system_resolver.hpp"

namespace vexo::core::corporate {
namespace asio = boost::asio;
namespace {

constexpr log::Logger kLoginLog("vexo_wg_core::corporate::login");
constexpr std::chrono::seconds kPendingLimit{600};

struct PendingSignIn {
  std::string profile_id;
  oc::SignInStatePtr state;
  std::chrono::steady_clock::time_point stored;
};

struct PendingStore {
  std::mutex mutex;
  std::map<std::string, PendingSignIn> entries;
  LoginClock clock;
  SignInFlowPtr flow;
};

PendingStore& pending_store() {
  static auto* store = new PendingStore();
  return *store;
}

std::chrono::steady_clock::time_point login_now() {
  LoginClock clock;
  {
    auto& store = pending_store();
    std::lock_guard lock(store.mutex);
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
      if (auto r = engine->resolver()) resolver = std::move(r);
      if (auto name = engine->pick_dialer(via_main_vpn)) dialer = engine->outbound(*name);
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
  if (!store.flow) store.flow = std::make_shared<EngineSignInFlow>();
  return store.flow;
}

bool login_blank(const std::optional<std::string>& text) {
  return !text || encoding::trim_white_space(*text).empty();
}

// Applies the outcome of one flow step.
std::expected<CorpLoginStep, CorpFailure> run_corporate_sign_in(const std::string& login_id,
                                                                const bridge::CorpProfile& profile,
                                                                oc::SignInStepResult outcome) {
  if (auto* error = std::get_if<oc::SignInError>(&outcome.step)) return std::unexpected(map_sign_in_failure(*error));
  if (auto* form = std::get_if<oc::sign_in_step::Form>(&outcome.step)) {
    kLoginLog.info("corporate sign-in: the gateway asks the user", {{"login_id", login_id}});
    store_pending_sign_in(login_id, profile.id, std::move(outcome.state));
    return CorpLoginStep{CorpLoginStep::Form{login_id, std::move(*form)}};
  }
  if (auto* banner = std::get_if<oc::sign_in_step::Banner>(&outcome.step)) {
    kLoginLog.info("corporate sign-in: a banner waits for the user", {{"login_id", login_id}});
    store_pending_sign_in(login_id, profile.id, std::move(outcome.state));
    return CorpLoginStep{CorpLoginStep::Banner{login_id, std::move(banner->text)}};
  }
  if (auto* signed_in = std::get_if<oc::sign_in_step::SignedIn>(&outcome.step)) {
    kLoginLog.info("corporate sign-in: signed in", {{"login_id", login_id}});
    store_signed_in_session(profile, std::move(signed_in->session));
    return CorpLoginStep{CorpLoginStep::SignedIn{}};
  }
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
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<oc::FormAnswer> saved_answers(const bridge::CorpProfile& profile) {
  std::vector<oc::FormAnswer> out;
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
  const auto now = login_now();
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  store.entries.insert_or_assign(login_id, PendingSignIn{profile_id, std::move(state), now});
}

oc::SignInStatePtr take_pending_sign_in(const std::string& login_id, const std::string& profile_id) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  auto it = store.entries.find(login_id);
  if (it == store.entries.end() || it->second.profile_id != profile_id) return nullptr;
  auto state = std::move(it->second.state);
  store.entries.erase(it);
  return state;
}

void drop_expired_sign_ins(std::chrono::steady_clock::time_point now) {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  std::erase_if(store.entries, [&](const auto& item) { return now - item.second.stored > kPendingLimit; });
}

std::size_t pending_sign_in_count() {
  auto& store = pending_store();
  std::lock_guard lock(store.mutex);
  return store.entries.size();
}

CorpFailure map_sign_in_failure(const oc::SignInError& error) {
  kLoginLog.info("corporate sign-in: failed", {{"error", error.display()}});
  using Kind = oc::SignInError::Kind;
  switch (error.kind) {
    case Kind::Unreachable: return CorpFailure::Unreachable();
    case Kind::UntrustedCertificate: return CorpFailure::UntrustedCertificate(error.pin);
    case Kind::Rejected: return CorpFailure::ClientRejected(error.status);
    case Kind::PostureScan: return CorpFailure::HostScanRequired();
    case Kind::ClientCertificate: return CorpFailure::ClientCertificateRequired();
    case Kind::BrowserSignIn: return CorpFailure::SsoRequired();
    case Kind::Refused: return CorpFailure::Refused();
    case Kind::Protocol: break;
  }
  return CorpFailure::Protocol(error.display());
}

asio::awaitable<std::expected<CorpLoginStep, CorpFailure>> corporate_login_step(bridge::CorpLoginRequest request) {
  drop_expired_sign_ins(login_now());
  auto flow = current_flow();
  // The password leaves the profile here: it goes only into the saved
  // answers of a new sign-in.
  std::optional<std::string> password = std::exchange(request.profile.password, std::nullopt);
  const bridge::CorpProfile profile = request.profile;

  if (!request.login_id) {
    const std::string login_id = make_login_id();
    kLoginLog.info("corporate sign-in: starting", {{"login_id", login_id}});
    bridge::CorpProfile with_password = profile;
    with_password.password = std::move(password);
    oc::SignInSettings settings;
    settings.gateway_address = profile.server_url;
    settings.user_agent = profile.user_agent.value_or("");
    if (profile.server_pin && !encoding::trim_white_space(*profile.server_pin).empty()) {
      settings.tls.pins.push_back(*profile.server_pin);
    }
    if (!login_blank(profile.ca_pem)) settings.tls.custom_ca = profile.ca_pem;
    settings.saved_answers = saved_answers(with_password);
    with_password.password.reset();
    settings.group = profile.group;
    auto outcome = co_await flow->start(std::move(settings), profile.via_main_vpn);
    co_return run_corporate_sign_in(login_id, profile, std::move(outcome));
  }

  const std::string login_id = *request.login_id;
  auto state = take_pending_sign_in(login_id, profile.id);
  if (!state) {
    kLoginLog.info("corporate sign-in: no sign-in under this id (expired or ended)", {{"login_id", login_id}});
    co_return std::unexpected(CorpFailure::Protocol("the sign-in expired; sign in again"));
  }
  oc::SignInStepResult outcome;
  if (request.accept_banner) {
    if (*request.accept_banner) {
      outcome = co_await flow->accept(std::move(state));
    } else {
      outcome = co_await flow->decline(std::move(state));
    }
  } else {
    std::vector<oc::FormAnswer> answers;
    for (auto& pair : request.answers) answers.push_back({std::move(pair.first), std::move(pair.second)});
    outcome = co_await flow->answer(std::move(state), std::move(answers));
  }
  co_return run_corporate_sign_in(login_id, profile, std::move(outcome));
}

}  // namespace vexo::core::corporate
