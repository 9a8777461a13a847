#include "app/tunnels/control/zavira_starter.hpp"

#include <cctype>
#include <exception>

#include "platform/user_region.hpp"

namespace vexo::app::tunnels {

std::optional<std::string> normalizedCountryCode(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (e - b != 2) return std::nullopt;
  std::string code = text.substr(b, 2);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return code;
}

std::optional<std::string> systemRegionCode(const shell::LogSink& log) {
  std::exception_ptr failure;
  try {
    const std::optional<std::string> raw = platform::user_region()->region_code();
    if (!raw) return std::nullopt;
    return normalizedCountryCode(*raw);
  } catch (...) {
    failure = std::current_exception();
  }
  const shell::LogSink& sink = log ? log : shell::defaultLogSink();
  if (sink) sink("region: the system region code could not be read (" + shell::errorTypeName(failure) + ")");
  return std::nullopt;
}

std::shared_ptr<DnsContextHooks> makeDnsContextHooks(const bridge::CoreApi& api) {
  auto hooks = std::make_shared<DnsContextHooks>();
  hooks->systemRegionCode = [] { return systemRegionCode(); };
  hooks->networkDnsDetails = []() -> std::optional<std::string> { return std::nullopt; };
  hooks->setDnsContext = [&api](const std::string& context) { return api.setDnsContext(context); };
  return hooks;
}

ZaviraStarter::ZaviraStarter(const bridge::CoreApi& api, std::shared_ptr<DnsContextHooks> hooks,
                             std::shared_ptr<common::Clock> clock)
    : api_(api),
      hooks_(std::move(hooks)),
      // The starter lives as long as the program; its log sink may be set
      // after construction, so the reporter asks for it at each line.
      reporter_(std::make_unique<DnsContextReporter>(DnsContextReporter::readersOver(hooks_), std::move(clock),
                                                     [this](const std::string& line) {
                                                       if (log) log(line);
                                                     })) {}

bridge::Future<void> ZaviraStarter::reportDnsContext() const { return reporter_->report(); }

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
