#pragma once
// How a corporate sign-in asks the user. The controller's sign-in hands
// each question of the gateway's conversation to a presenter:
//
//   DialogSignInPresenter    modal dialogs on the root navigator (they
//                            outlive the control that started the switch-on);
//                            once that place is gone every question is no
//   HeadlessSignInPresenter  answers no to everything and notes that a
//                            question came (automatic switch-ons)
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/future.hpp"
#include "app/bridge/types_corporate.hpp"
#include "app/corporate/corporate_connection.hpp"

namespace vexo::app::corporate {

struct CorpSignInAnswers {
  std::vector<bridge::CorpAnswer> answers;
  std::optional<bool> remember;  // only when the form offered the choice
};

class CorpSignInPresenter {
 public:
  virtual ~CorpSignInPresenter() = default;
  // None: the user cancelled. `record` carries the group chosen so far.
  virtual bridge::Future<std::optional<CorpSignInAnswers>> fillForm(CorporateConnection record,
                                                                    bridge::CorpLoginForm form, bool offerRemember,
                                                                    bool answerRefused) = 0;
  virtual bridge::Future<bool> acceptBanner(std::string text) = 0;
  virtual bridge::Future<bool> trustServerKey(CorporateConnection record, std::string pin) = 0;
};

class HeadlessSignInPresenter final : public CorpSignInPresenter {
 public:
  bool questionAsked() const { return questionAsked_; }
  bridge::Future<std::optional<CorpSignInAnswers>> fillForm(CorporateConnection record, bridge::CorpLoginForm form,
                                                            bool offerRemember, bool answerRefused) override;
  bridge::Future<bool> acceptBanner(std::string text) override;
  bridge::Future<bool> trustServerKey(CorporateConnection record, std::string pin) override;

 private:
  bool questionAsked_ = false;
};

// The pin the user trusted before, when the gateway now shows another
// (trimmed "serverPin", not empty, not `shownPin`); none otherwise.
std::optional<std::string> previousServerPin(const CorporateConnection& connection, const std::string& shownPin);

}  // namespace vexo::app::corporate
