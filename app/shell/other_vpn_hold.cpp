#include "app/shell/other_vpn_hold.hpp"

#include <utility>

namespace vexo::app::shell {

bridge::Future<std::vector<std::string>> otherVpnInterfaces() {
  bridge::Promise<std::vector<std::string>> none;
  none.set_value();
  return none.future();
}

bridge::Future<std::vector<std::string>> otherVpnAtStart(bool /*tunEnabled*/) { return otherVpnInterfaces(); }

void OtherVpnStartHold::hold(std::vector<std::string> otherVpnNames, const std::set<std::string>& corporateIds,
                             std::optional<std::string> zaviraId) {
  const auto before = std::make_pair(heldZaviraId_, heldCorporateIds_.size());
  if (zaviraId) heldZaviraId_ = std::move(zaviraId);
  heldCorporateIds_.insert(corporateIds.begin(), corporateIds.end());
  if (std::make_pair(heldZaviraId_, heldCorporateIds_.size()) == before) return;
  otherVpnNames_ = std::move(otherVpnNames);
  emit changed();
}

void OtherVpnStartHold::clear() {
  const bool held = !empty() || !otherVpnNames_.empty();
  heldZaviraId_.reset();
  heldCorporateIds_.clear();
  otherVpnNames_.clear();
  if (held) emit changed();
}

}  // namespace vexo::app::shell
