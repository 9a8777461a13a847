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

bridge::Future<void> ZaviraStarter::reportDnsContext() const {
  if (!hooks_ || !hooks_->setDnsContext) co_return;
  std::exception_ptr failure;
  try {
    const std::optional<std::string> region = hooks_->systemRegionCode ? hooks_->systemRegionCode() : std::nullopt;
    auto handing = hooks_->setDnsContext(region.value_or(std::string()));
    co_await handing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && log) log("dns context: not handed to the core (" + shell::errorTypeName(failure) + ")");
}

bridge::Future<ZaviraSession> ZaviraStarter::startFromEngineYaml(std::string yaml) const {
  auto reporting = reportDnsContext();
  co_await reporting;
  auto starting = api_.connectViaClash(bridge::ClashConnectInput{std::move(yaml)});
  bridge::ZaviraHandle handle = co_await starting;
  co_return ZaviraSession(std::move(handle));
}

bridge::Future<ZaviraSession> ZaviraStarter::startPassthrough(bridge::ConnectZaviraInput input) const {
  auto reporting = reportDnsContext();
  co_await reporting;
  auto starting = api_.connectViaClashPassthrough(input);
  bridge::ZaviraHandle handle = co_await starting;
  co_return ZaviraSession(std::move(handle));
}

bridge::Future<ZaviraSession> ZaviraStarter::startWithRouting(std::string presetId,
                                                              bridge::ConnectZaviraInput input) const {
  auto reporting = reportDnsContext();
  co_await reporting;
  // The flag asks the core to build the preset's rules into the engine.
  auto starting = api_.connectWithRouting(presetId, input, true);
  bridge::ZaviraHandle handle = co_await starting;
  co_return ZaviraSession(std::move(handle));
}

}  // namespace vexo::app::tunnels
