/*
 * Moves the per-user WinINet proxy between modes and puts earlier values back. system_proxy_apply
 * and system_proxy_apply_live both write through write_wininet_proxy, while system_proxy_restore
 * writes a snapshot directly. Each of the three broadcasts only after its write succeeded, so a
 * returned error means no program was told of a change. The snapshot travels as a return value:
 * what one apply gives out is what the next live switch takes as kept.
 */
#include "core/system_proxy/system_proxy.hpp"

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"

namespace vexo::core::system_proxy {
namespace {

constexpr log::Logger kLog("vexo_wg_core::system_proxy");
// The broadcast's event keeps the short target that log filters know it by.
constexpr log::Logger kBroadcastLog("system_proxy");

SystemProxySnapshot snapshot_from(const platform::InternetSettingsValues& values) {
  return {values.proxy_enable, values.proxy_server, values.proxy_override};
}

}  // namespace

ProxySettings proxy_settings_of(const records::AppState& state) {
  return {state.mixed_port, state.system_proxy_bypass, state.system_proxy_bypass_local};
}

std::string local_proxy_address(std::uint16_t mixed_port) { return fmt::format("127.0.0.1:{}", mixed_port); }

std::string system_proxy_override(std::string_view bypass, bool bypass_local) {
  // White space goes first so that an outer ";" behind blanks is reached: " ;intranet;*.lan; "
  // becomes ";intranet;*.lan;" and then "intranet;*.lan".
  bypass = encoding::trim_white_space(bypass);
  while (bypass.starts_with(';')) bypass.remove_prefix(1);
  while (bypass.ends_with(';')) bypass.remove_suffix(1);
  std::string text(bypass);
  // The separator depends on the trimmed text: ";;" has become empty by now and gives "<local>",
  // not ";<local>".
  if (bypass_local) text += text.empty() ? "<local>" : ";<local>";
  return text;
}

std::expected<void, platform::OsError> write_wininet_proxy(platform::InternetSettings& key, SystemProxyMode mode,
                                                           const ProxySettings& settings) {
  switch (mode) {
    case SystemProxyMode::DoNotChange:
      return {};
    case SystemProxyMode::Set:
      return key.write(
          {1, local_proxy_address(settings.mixed_port), system_proxy_override(settings.bypass, settings.bypass_local)});
    case SystemProxyMode::Clear: {
      // write takes all three values together, so the current ones are read first and go back with
      // only the flag changed. A failed read returns before anything is written.
      auto current = key.read();
      if (!current) return std::unexpected(current.error());
      current->proxy_enable = 0;
      return key.write(*current);
    }
  }
  return {};
}

std::expected<std::optional<SystemProxySnapshot>, platform::OsError> system_proxy_apply(SystemProxyMode mode,
                                                                                        const ProxySettings& settings) {
  // This is a success without a snapshot, which callers must tell apart from an error.
  if (mode == SystemProxyMode::DoNotChange) return std::nullopt;
  auto key = platform::internet_settings();
  auto current = key->read();
  if (!current) return std::unexpected(current.error());
  SystemProxySnapshot snapshot = snapshot_from(*current);
  if (snapshot.proxy_enable != 0 && snapshot.proxy_server == local_proxy_address(settings.mixed_port)) {
    snapshot.proxy_enable = 0;
  }
  if (auto written = write_wininet_proxy(*key, mode, settings); !written) return std::unexpected(written.error());
  broadcast_proxy_change("apply");
  return snapshot;
}

std::expected<std::optional<SystemProxySnapshot>, platform::OsError> system_proxy_apply_live(
    SystemProxyMode mode, const ProxySettings& settings, std::optional<SystemProxySnapshot> kept) {
  if (mode == SystemProxyMode::DoNotChange) {
    if (!kept) return std::nullopt;
    if (auto restored = system_proxy_restore(*kept); !restored) return std::unexpected(restored.error());
    return std::nullopt;
  }
  if (!kept) return system_proxy_apply(mode, settings);
  // No new snapshot is taken here: the key may hold our own address and bypass by now, and
  // recording those would lose the user's values.
  auto key = platform::internet_settings();
  if (auto written = write_wininet_proxy(*key, mode, settings); !written) return std::unexpected(written.error());
  broadcast_proxy_change("apply_live");
  return kept;
}

std::expected<void, platform::OsError> system_proxy_restore(const SystemProxySnapshot& snapshot) {
  auto written = platform::internet_settings()->restore(
      {snapshot.proxy_enable, snapshot.proxy_server, snapshot.proxy_override});
  if (!written) return std::unexpected(written.error());
  broadcast_proxy_change("restore");
  return {};
}

std::expected<void, platform::OsError> set_internet_option(std::uint32_t option) {
  return platform::internet_settings()->set_option(option);
}

void broadcast_proxy_change(std::string_view trigger) {
  kBroadcastLog.info("InternetSetOption: broadcasting SETTINGS_CHANGED + REFRESH", {{"trigger", trigger}});
  if (auto sent = set_internet_option(kInternetOptionSettingsChanged); !sent) {
    kLog.warn("InternetSetOption(SETTINGS_CHANGED) failed; proxy-aware apps may lag by minutes",
              {{"error", sent.error().message()}});
  }
  if (auto sent = set_internet_option(kInternetOptionRefresh); !sent) {
    kLog.warn("InternetSetOption(REFRESH) failed; proxy reload may wait for the next WinINET cache expiry",
              {{"error", sent.error().message()}});
  }
}

}  // namespace vexo::core::system_proxy
