#pragma once
// For tests: a scratch home folder whose desktops keep proxy settings where
// the system-proxy service finds them: GSettings on its key-file back end
// (GSETTINGS_BACKEND=keyfile, the file under $XDG_CONFIG_HOME/glib-2.0) and
// KDE's kioslaverc in $XDG_CONFIG_HOME. The process's variables point there
// for the scope of the object (a child process started meanwhile inherits
// them), no session bus is named, and the gsettings tool reads and writes
// the same settings as a person at that desktop would. Header-only.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/env_var.hpp"
#include "platform/testing/test_files.hpp"

namespace vexo::platform::testing {

// What the desktops hold: every GSettings proxy key as the tool prints it,
// the key lines stored in the key file (a key at its default has none),
// and kioslaverc byte for byte (none when there is no file).
struct DesktopState {
  std::string gsettings;
  std::set<std::string> keyfile_lines;
  std::optional<std::string> kioslaverc;
  bool operator==(const DesktopState&) const = default;
};

class DesktopHome {
 public:
  explicit DesktopHome(const std::filesystem::path& dir)
      : dir_(dir),
        config_(dir / ".config"),
        home_("HOME", dir.c_str()),
        config_home_("XDG_CONFIG_HOME", config_.c_str()),
        backend_("GSETTINGS_BACKEND", "keyfile"),
        bus_("DBUS_SESSION_BUS_ADDRESS", nullptr),
        desktop_("XDG_CURRENT_DESKTOP", nullptr),
        kde_session_("KDE_FULL_SESSION", nullptr),
        data_home_("XDG_DATA_HOME", nullptr),
        schema_dir_("GSETTINGS_SCHEMA_DIR", nullptr) {
    std::filesystem::create_directories(config_);
  }

  static bool gsettings_installed() {
    return std::system("gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1") == 0;
  }

  const std::filesystem::path& config() const { return config_; }
  std::filesystem::path kioslaverc() const { return config_ / "kioslaverc"; }
  std::filesystem::path keyfile() const { return config_ / "glib-2.0" / "settings" / "keyfile"; }

  // The tool's output, or none when it failed.
  std::optional<std::string> gsettings(const std::vector<std::string>& args) const {
    std::string command = "gsettings";
    for (const auto& a : args) command.append(" ").append(quoted(a));
    command += " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
  }
  bool set(const std::string& schema, const std::string& key, const std::string& value) const {
    return gsettings({"set", schema, key, value}).has_value();
  }
  std::string get(const std::string& schema, const std::string& key) const {
    auto out = gsettings({"get", schema, key}).value_or("");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  DesktopState state() const {
    DesktopState s;
    s.gsettings = gsettings({"list-recursively", "org.gnome.system.proxy"}).value_or("");
    std::string group;
    std::string text = read_test_file(keyfile());
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty()) continue;
      if (line.front() == '[') {
        group = line;
      } else {
        s.keyfile_lines.insert(group + line);
      }
    }
    if (std::filesystem::exists(kioslaverc())) s.kioslaverc = read_test_file(kioslaverc());
    return s;
  }

 private:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::filesystem::path dir_;
  std::filesystem::path config_;
  EnvVar home_;
  EnvVar config_home_;
  EnvVar backend_;
  EnvVar bus_;
  EnvVar desktop_;
  EnvVar kde_session_;
  EnvVar data_home_;
  EnvVar schema_dir_;
};

}  // namespace vexo::platform::testing
