// The start at logon and the "clash" link handler: the platform's desktop
// integration (on Linux an XDG autostart entry and a scheme handler), with
// the failure texts the UI shows. A balancer's member list for the screens.

#include "core/api/autostart_links.hpp"

#include <string>
#include <utility>

#include "core/bridge/api_impl.hpp"
#include "core/subscription/subscription_groups.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/process.hpp"

namespace vexo::core::api::autostart {

namespace {

constexpr std::string_view kAutostartPrefix = "autostart: ";
constexpr std::string_view kExeLookupPrefix = "autostart exe lookup: ";
constexpr std::string_view kLinkHandlerPrefix = "clash:// link handler: ";

records::WgError autostart_failure(std::string_view prefix, const platform::OsError& error) {
  return records::WgError::PresetParse(std::string(prefix) + error.message());
}

std::expected<void, records::WgError> as_api(std::expected<void, platform::OsError> done, std::string_view prefix) {
  if (!done) return std::unexpected(autostart_failure(prefix, done.error()));
  return {};
}

}  // namespace

bool autostart_enabled(const ProgramLookup& program) { return program && platform::logon_start_names(*program); }

std::expected<void, records::WgError> set_autostart(bool enabled, const ProgramLookup& program) {
  // Switching off needs the path as well: only this program's entry goes.
  if (!program) return std::unexpected(autostart_failure(kExeLookupPrefix, program.error()));
  if (enabled) return as_api(platform::set_logon_start(*program, kAutostartOption), kAutostartPrefix);
  return as_api(platform::remove_logon_start(*program), kAutostartPrefix);
}

std::expected<void, records::WgError> set_link_handler(bool enabled, const ProgramLookup& program) {
  if (!program) return std::unexpected(autostart_failure(kLinkHandlerPrefix, program.error()));
  if (enabled) return as_api(platform::set_url_scheme_handler(kLinkScheme, *program), kLinkHandlerPrefix);
  return as_api(platform::remove_url_scheme_handler(kLinkScheme, *program), kLinkHandlerPrefix);
}

}  // namespace vexo::core::api::autostart

namespace vexo::bridge::api {

namespace links = core::api::autostart;

// Every desktop this runs on reads the XDG autostart folder.
bool Impl<id::autostart_supported>::call() { return true; }

bool Impl<id::is_autostart_enabled>::call() { return links::autostart_enabled(platform::program_path_or_error()); }

ApiResult<void, WgError> Impl<id::set_autostart>::call(bool enabled) {
  return links::set_autostart(enabled, platform::program_path_or_error());
}

ApiResult<void, WgError> Impl<id::set_clash_link_handler>::call(bool enabled) {
  return links::set_link_handler(enabled, platform::program_path_or_error());
}

std::vector<BalancerMember> Impl<id::balancer_members>::call(std::string config) {
  std::vector<BalancerMember> out;
  for (auto& m : core::subscription::balancer_members(config)) {
    out.push_back(
        {std::move(m.name), std::move(m.endpoint), std::move(m.server), std::move(m.type), std::move(m.config)});
  }
  return out;
}

}  // namespace vexo::bridge::api
