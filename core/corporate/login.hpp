#pragma once
// The core's side of one interactive corporate sign-in step: the first step
// starts a sign-in for a profile, later ones carry the user's answers to a
// form or the user's decision about a banner. An unfinished sign-in waits
// between steps in a process-wide store under a login id (for at most 600
// seconds); a finished one leaves its session in the corporate registry.
// The password given with a profile is offered once as a saved answer and
// never stored.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bridge/api_types.hpp"
#include "core/records/wg_error.hpp"
#include "engine/proxy/openconnect/auth.hpp"

namespace vexo::core::corporate {

namespace oc = engine::proxy::openconnect;
using records::CorpFailure;

// The step the UI gets back.
struct CorpLoginStep {
  struct Form {
    std::string login_id;
    oc::sign_in_step::Form form;
  };
  struct Banner {
    std::string login_id;
    std::string text;
  };
  struct SignedIn {};
  struct Declined {};
  std::variant<Form, Banner, SignedIn, Declined> step;
};

// The sign-in flow the driver runs, one call per step. The engine's flow
// by default; tests put a scripted one in its place.
class SignInFlow {
 public:
  virtual ~SignInFlow() = default;
  virtual boost::asio::awaitable<oc::SignInStepResult> start(oc::SignInSettings settings, bool via_main_vpn) = 0;
  virtual boost::asio::awaitable<oc::SignInStepResult> answer(oc::SignInStatePtr state,
                                                              std::vector<oc::FormAnswer> answers) = 0;
  virtual boost::asio::awaitable<oc::SignInStepResult> accept(oc::SignInStatePtr state) = 0;
  virtual boost::asio::awaitable<oc::SignInStepResult> decline(oc::SignInStatePtr state) = 0;
};
using SignInFlowPtr = std::shared_ptr<SignInFlow>;
// nullptr: the engine's flow again.
void set_sign_in_flow(SignInFlowPtr flow);

// 128 random bits as 32 lower-case hexadecimal digits.
std::string make_login_id();
// ("username", user name) unless blank after trimming; ("password", the
// given password) unless absent or empty.
std::vector<oc::FormAnswer> saved_answers(const bridge::CorpProfile& profile);

// The pending store; `now` is the store's clock (steady time).
using LoginClock = std::function<std::chrono::steady_clock::time_point()>;
void set_login_clock(LoginClock clock);  // nullptr: the steady clock
void store_pending_sign_in(const std::string& login_id, const std::string& profile_id, oc::SignInStatePtr state);
oc::SignInStatePtr take_pending_sign_in(const std::string& login_id, const std::string& profile_id);
// Removes the profile's unfinished sign-ins (a new one starts).
void drop_pending_sign_ins_of(const std::string& profile_id);
// Removes every pending sign-in older than 600 seconds.
void drop_expired_sign_ins(std::chrono::steady_clock::time_point now);
std::size_t pending_sign_in_count();

CorpFailure map_sign_in_failure(const oc::SignInError& error);

// One step of corp_login, in the current corporate runtime (NoRuntime
// without one). A banner decline answers Declined whatever the sign-out
// did; a form waiting is declined without a request.
boost::asio::awaitable<std::expected<CorpLoginStep, CorpFailure>> corporate_login_step(
    bridge::CorpLoginRequest request);

}  // namespace vexo::core::corporate
