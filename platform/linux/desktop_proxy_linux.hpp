#pragma once
// The system proxy of Linux desktops behind the Internet-settings service.
// GNOME (and every program that follows GSettings) reads it from the
// "org.gnome.system.proxy" schemas, KDE from the "Proxy Settings" group of
// the user's kioslaverc; the service writes both where they are present.
// GSettings is reached through the gsettings tool, started with the
// session's environment, so that the user's own back end (dconf, or the key
// file GSETTINGS_BACKEND names) stores the values and tells the running
// programs.
//
// The three values map onto each desktop: ProxyEnable is the manual proxy
// switch (GNOME mode 'manual', KDE ProxyType 1; switching it off leaves an
// autoconfig mode alone), ProxyServer ("host:port", or WinINet's
// "http=host:port;..." form) the HTTP, HTTPS and FTP proxies with SOCKS
// cleared, since the one server takes every protocol, and ProxyOverride the
// hosts that bypass it ("<local>" has no counterpart and is left out; a
// WinINet wildcard of whole octets such as "10.*" becomes "10.0.0.0/8").
//
// A desktop holds more than those values (an autoconfig URL, a server per
// protocol, KDE's reversed exceptions, keys left at their defaults), so
// before its first change the service keeps each desktop's own values in
// the user's "desktop_proxy_saved" file. A restore of the snapshot taken
// then puts them back as they were and drops the file; the file outlives a
// crash, so the restore at the next start finds it too. A snapshot that
// does not match the kept values is written through the mapping above.
// Without either desktop the values go to FileInternetSettings' file.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internet_settings.hpp"
#include "platform/linux/internet_settings_linux.hpp"

namespace vexo::platform {

namespace desktop_proxy {

// GSettings values as the gsettings tool prints them, by "<schema> <key>"
// ("org.gnome.system.proxy.http port" -> "8080").
using GnomeValues = std::map<std::string, std::string>;

// A GVariant string literal ('text', quotes and backslashes escaped), and
// the reverse for either quote; none for anything else.
std::string gvariant_string(std::string_view text);
std::optional<std::string> parse_gvariant_string(std::string_view literal);
// A GVariant array of strings ("['a', 'b']", "@as []"), and the reverse.
std::string gvariant_strings(const std::vector<std::string>& items);
std::optional<std::vector<std::string>> parse_gvariant_strings(std::string_view literal);

// The hosts of a ProxyOverride text: split at ";", blanks trimmed, empty
// items and "<local>" left out, whole-octet wildcards turned into networks.
std::vector<std::string> bypass_hosts(std::string_view override_text);

// The per-protocol servers of a ProxyServer text ("host:port" for all, or
// "http=h:p;https=h:p;ftp=h:p;socks=h:p"), by protocol.
std::map<std::string, std::string> servers_by_protocol(std::string_view server_text);

}  // namespace desktop_proxy

class DesktopInternetSettings final : public InternetSettings {
 public:
  std::expected<InternetSettingsValues, OsError> read() override;
  std::expected<void, OsError> write(const InternetSettingsValues& values) override;
  std::expected<void, OsError> restore(const InternetSettingsValues& values) override;
  // Recorded as the file service does; the settings-changed option also
  // asks KDE's running programs to read kioslaverc again (the D-Bus signal
  // of its settings page) when kioslaverc is in use and a session bus is
  // known.
  std::expected<void, OsError> set_option(std::uint32_t option) override;

  std::vector<std::uint32_t> options_sent() const { return fallback_.options_sent(); }

 private:
  std::mutex mutex_;
  FileInternetSettings fallback_;
};

}  // namespace vexo::platform
