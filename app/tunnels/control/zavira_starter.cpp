#include "app/tunnels/control/zavira_starter.hpp"

#include <QLocale>

namespace vexo::app::tunnels {

std::optional<std::string> systemRegionCode() {
  const QLocale::Territory territory = QLocale::system().territory();
  if (territory == QLocale::AnyTerritory) return std::nullopt;
  const QString code = QLocale::territoryToCode(territory);
  if (code.isEmpty()) return std::nullopt;
  return code.toStdString();
}

std::shared_ptr<DnsContextHooks> makeDnsContextHooks(const bridge::CoreApi& api) {
  auto hooks = std::make_shared<DnsContextHooks>();
  hooks->systemRegionCode = [] { return systemRegionCode(); };
  hooks->networkDnsDetails = []() -> std::optional<std::string> { return std::nullopt; };
  hooks->setDnsContext = [&api](const std::string& context) { return api.setDnsContext(context); };
  return hooks;
}

ZaviraStarter::ZaviraStarter(const bridge::CoreApi& api, std::shared_ptr<DnsContextHooks> hooks)
    : api_(api), hooks_(std::move(hooks)) {}

}  // namespace vexo::app::tunnels
