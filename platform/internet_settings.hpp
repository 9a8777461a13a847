#pragma once
// The per-user proxy settings that browsers and other programs follow:
// Windows keeps them under the current user's
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings" key
// (ProxyEnable, ProxyServer, ProxyOverride). On Linux the three values map
// onto the desktops' own proxy settings, GNOME's GSettings and KDE's
// kioslaverc (linux/desktop_proxy_linux.hpp); without either a settings file
// of this user stands in: "internet_settings" in the program's XDG config
// folder, one "name=value" line per value, written atomically and readable
// only by the user. Tests replace the service.
//
// WinINet's InternetSetOptionW without a handle tells the programs that
// cached the settings to read them again. On Linux GSettings tells its
// readers itself; KDE's programs are sent the signal of its settings page,
// and the options asked for are recorded in process.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/os_error.hpp"

namespace vexo::platform {

struct InternetSettingsValues {
  std::uint32_t proxy_enable = 0;
  std::optional<std::string> proxy_server;
  std::optional<std::string> proxy_override;
  bool operator==(const InternetSettingsValues&) const = default;
};

class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // The stored values; all unset (ProxyEnable 0) when nothing is stored.
  virtual std::expected<InternetSettingsValues, OsError> read() = 0;
  // Replaces all three; a value holding a line break or NUL is refused
  // (EINVAL) so that one value can never become another.
  virtual std::expected<void, OsError> write(const InternetSettingsValues& values) = 0;
  // Puts back the values of a snapshot that read() gave before a write.
  // The registry holds nothing but the three values, so this is a write;
  // a store that holds more keeps it and puts all of it back.
  virtual std::expected<void, OsError> restore(const InternetSettingsValues& values) { return write(values); }
  // InternetSetOptionW(NULL, option, NULL, 0); a failure carries the
  // calling thread's last error, read right after the call.
  virtual std::expected<void, OsError> set_option(std::uint32_t option) = 0;
};

std::shared_ptr<InternetSettings> internet_settings();
// Replaces the service (tests); nullptr restores the platform's own.
void set_internet_settings(std::shared_ptr<InternetSettings> service);
std::shared_ptr<InternetSettings> make_platform_internet_settings();

}  // namespace vexo::platform
