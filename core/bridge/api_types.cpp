#include "core/bridge/api_types.hpp"

namespace vexo::bridge {

std::string_view name(RecoveryOutcomeKind v) {
  switch (v) {
    case RecoveryOutcomeKind::NoInternet:
      return "NoInternet";
    case RecoveryOutcomeKind::NotAnswering:
      return "NotAnswering";
    case RecoveryOutcomeKind::Whitelist:
      return "Whitelist";
    case RecoveryOutcomeKind::Gone:
      return "Gone";
    case RecoveryOutcomeKind::Reconnect:
      return "Reconnect";
  }
  return "?";
}

std::string_view name(CorpAllTraffic v) {
  switch (v) {
    case CorpAllTraffic::PrivateAndCompanyDomain:
      return "PrivateAndCompanyDomain";
    case CorpAllTraffic::Everything:
      return "Everything";
  }
  return "?";
}

}  // namespace vexo::bridge
