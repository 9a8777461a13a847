// The corporate controller's operations behind the screens' actions: save,
// trust a fingerprint, switch on through a prompter, switch off, delete.

#include <QPointer>

#include <algorithm>

#include "app/bridge/core_api.hpp"
#include "app/common/display_texts.hpp"
#include "app/corporate/corporate_controller.hpp"
#include "app/corporate/corporate_prompter.hpp"
#include "app/shell/app_state_model.hpp"
#include "app/tunnels/control/active_zavira_controller.hpp"
#include "app/tunnels/control/zavira_starter.hpp"

namespace vexo::app::corporate {

namespace corporate_switching_detail {

bool failedOnUntrustedCertificate(const bridge::CorpState& state) {
  const auto* failed = std::get_if<bridge::CorpState::Failed>(&state.value);
  return failed != nullptr && std::holds_alternative<bridge::CorpFailure::UntrustedCertificate>(failed->failure.value);
}

// Rethrows to recover the type: a WgErrorException holding a Corp error yields its failure, and
// anything else yields nullopt. The pointer must not be null, as rethrowing a null exception_ptr
// is undefined; switchOn tests that first.
std::optional<bridge::CorpFailure> corpFailureOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const bridge::WgErrorException& e) {
    if (const auto* corp = std::get_if<bridge::WgError::Corp>(&e.error().value)) return corp->field0;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace corporate_switching_detail

// The pointer goes into profiles_ and dies when the list is replaced, so callers copy the profile
// before their first co_await.
const bridge::CorpProfile* CorporateController::profileById(const std::string& id) const {
  for (const auto& p : profiles_)
    if (p.id == id) return &p;
  return nullptr;
}

// Erasing an entry of states_ uncovers the stored one, so a caller wanting Off may have to write
// it, as trustFingerprint does.
bridge::CorpState CorporateController::stateOf(const std::string& id) const {
  if (const auto it = states_.find(id); it != states_.end()) return it->second;
  if (const auto it = storedStates_.find(id); it != storedStates_.end()) return it->second;
  return bridge::CorpState{bridge::CorpState::Off{}};
}

bridge::Future<std::vector<bridge::CorpProfile>> CorporateController::reloadSorted() {
  return file_->readSorted();
}

// Reads the file again after the upsert rather than editing profiles_, so the list takes the
// source's order. If either step throws, profiles_ stays as it was and the caller's future fails.
bridge::Future<void> CorporateController::saveConnection(bridge::CorpProfile connection) {
  QPointer<CorporateController> self(this);
  co_await file_->upsert(std::move(connection));
  if (!self) co_return;
  auto sorted = co_await reloadSorted();
  if (!self) co_return;
  profiles_ = std::move(sorted);
  notifyIfLive();
}

bridge::Future<void> CorporateController::trustFingerprint(std::string id, std::string fingerprint) {
  const bridge::CorpProfile* current = profileById(id);
  if (current == nullptr) co_return;
  bridge::CorpProfile pinned = *current;
  pinned.server_pin = fingerprint;
  QPointer<CorporateController> self(this);
  co_await saveConnection(std::move(pinned));
  if (!self) co_return;
  if (corporate_switching_detail::failedOnUntrustedCertificate(stateOf(id))) {
    states_.erase(id);
    // The state kept from before still names the old failure: show off.
    if (corporate_switching_detail::failedOnUntrustedCertificate(stateOf(id)))
      states_[id] = bridge::CorpState{bridge::CorpState::Off{}};
    notifyIfLive();
  }
}

// Runs the sign-in as a dialogue: each request gets one step back, and a form or banner step
// produces the next request until the core signs in or declines, the user cancels, or something
// throws. True comes only after corpConnect has finished.
bridge::Future<bool> CorporateController::switchOn(std::string id, std::shared_ptr<CorporateSignInPrompter> prompter) {
  using namespace corporate_switching_detail;
  const bridge::CorpProfile* known = profileById(id);
  if (known == nullptr || !prompter) co_return false;
  bridge::CorpProfile profile = *known;
  if (!profile.password) profile.password = file_->readSavedPassword(id);
  const bridge::CoreApi& api = controller_.starter().api();
  const bool gate = appState_.corporateConnectionsAvailable();
  QPointer<CorporateController> self(this);
  // Both marks are set before the first wait so that deleteConnection, called meanwhile, knows to
  // switch off first. keptOn_ outlives a successful sign-in; switchingOn_ ends with the attempt.
  keptOn_.insert(id);
  switchingOn_.insert(id);
  states_[id] = bridge::CorpState{bridge::CorpState::Connecting{}};
  notifyIfLive();
  bool on = false;
  std::exception_ptr failure;
  try {
    bridge::CorpLoginRequest request{profile, std::nullopt, {}, std::nullopt};
    for (;;) {
      auto asked = api.corpLogin(request, gate);
      const bridge::CorpLoginStep step = co_await asked;
      if (!self) co_return false;
      if (const auto* form = std::get_if<bridge::CorpLoginStep::Form>(&step.value)) {
        // Neither the remember choice nor a refused round is told: whether to
        // offer the one and when the gateway refused belong to the sign-in
        // that keeps the saved password, which this one does not yet.
        auto answering = prompter->askForm(profile, *form, CorpFormQuestion{});
        const CorpFormReply reply = co_await answering;
        if (!self) co_return false;
        if (!reply) break;  // cancelled: nothing more is sent for this sign-in
        // The loginId ties the answers to the step that asked; only the opening request goes
        // without one.
        request = bridge::CorpLoginRequest{profile, form->loginId, reply->answers, std::nullopt};
      } else if (const auto* banner = std::get_if<bridge::CorpLoginStep::Banner>(&step.value)) {
        auto answering = prompter->askBanner(banner->text);
        const bool accepted = co_await answering;
        if (!self) co_return false;
        // A refused banner is sent to the core as false and the loop goes on, unlike a cancelled
        // form, which ends the sign-in here.
        request = bridge::CorpLoginRequest{profile, banner->loginId, {}, accepted};
      } else if (std::holds_alternative<bridge::CorpLoginStep::SignedIn>(step.value)) {
        auto connecting = api.corpConnect(profile, gate);
        co_await connecting;
        on = true;
        break;
      } else {
        break;  // declined
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return false;
  switchingOn_.erase(id);
  // Cancelled or declined: no failure, so Off and nothing logged. A corporate failure: Failed with
  // its reason, not logged. Any other exception: Off and a log line.
  if (!on) {
    keptOn_.erase(id);
    const auto corp = failure ? corpFailureOf(failure) : std::nullopt;
    states_[id] = corp ? bridge::CorpState{bridge::CorpState::Failed{*corp}} : bridge::CorpState{bridge::CorpState::Off{}};
    if (failure && !corp) log_("[CorporateController] switching on " + id + " failed: " + common::errorLogText(failure).toStdString());
  }
  notifyIfLive();
  co_return on;
}

// No QPointer is needed, as nothing of the controller is used after the wait. The shown state is
// not changed here.
bridge::Future<void> CorporateController::switchOff(std::string id) {
  keptOn_.erase(id);
  auto off = controller_.starter().api().corpDisconnect(id);
  co_await off;
}

// If the disconnect throws, the deletion ends before the file is touched, so a connection that
// could not be switched off stays listed.
bridge::Future<void> CorporateController::deleteConnection(std::string id) {
  QPointer<CorporateController> self(this);
  if (keptOn_.contains(id) || switchingOn_.contains(id)) {
    co_await switchOff(id);
    if (!self) co_return;
  }
  std::exception_ptr failure;
  try {
    co_await file_->remove(id);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the reload below
    // has to wait.
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    // The file may be written already (the saved password could not be
    // deleted): show what it holds now, then report the failure.
    std::optional<std::vector<bridge::CorpProfile>> now;
    try {
      now = co_await reloadSorted();
    } catch (...) {
      now.reset();
    }
    // The list changes only if the id is really gone from the file; with the record still there,
    // or the reload failed too, the old list and states stay.
    if (self && now && !std::any_of(now->begin(), now->end(), [&](const auto& p) { return p.id == id; })) {
      profiles_ = std::move(*now);
      states_.erase(id);
      storedStates_.erase(id);
      notifyIfLive();
    }
    std::rethrow_exception(failure);
  }
  auto sorted = co_await reloadSorted();
  if (!self) co_return;
  profiles_ = std::move(sorted);
  states_.erase(id);
  storedStates_.erase(id);
  notifyIfLive();
}

}  // namespace vexo::app::corporate
