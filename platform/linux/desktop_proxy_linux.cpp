#include "platform/linux/desktop_proxy_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/files.hpp"
#include "platform/linux/spawn_signals_linux.hpp"
#include "platform/unique_fd.hpp"
#include "platform/user_folders.hpp"

namespace vexo::platform {
namespace {

namespace fs = std::filesystem;
using desktop_proxy::GnomeValues;
using json = nlohmann::json;

constexpr log::Logger kDesktopProxyLog("vexo_platform::desktop_proxy");

constexpr std::uint64_t kMaxDesktopFileBytes = 1024 * 1024;
constexpr std::size_t kMaxToolOutput = 1024 * 1024;
constexpr std::uint32_t kSettingsChangedOption = 39;

constexpr std::string_view kSchema = "org.gnome.system.proxy";
constexpr std::string_view kModeKey = "org.gnome.system.proxy mode";
constexpr std::string_view kIgnoreKey = "org.gnome.system.proxy ignore-hosts";
// The protocols one ProxyServer text speaks for, with their GSettings
// schema and kioslaverc key.
struct Protocol {
  std::string_view name;
  std::string_view schema;
  std::string_view kde_key;
};
constexpr Protocol kProtocols[] = {
    {"http", "org.gnome.system.proxy.http", "httpProxy"},
    {"https", "org.gnome.system.proxy.https", "httpsProxy"},
    {"ftp", "org.gnome.system.proxy.ftp", "ftpProxy"},
    {"socks", "org.gnome.system.proxy.socks", "socksProxy"},
};

constexpr std::string_view kKdeGroup = "Proxy Settings";
constexpr std::string_view kKdeTypeKey = "ProxyType";
constexpr std::string_view kKdeNoProxyKey = "NoProxyFor";
constexpr std::string_view kKdeReversedKey = "ReversedException";
// The keys a write may change, and so the ones a restore puts back.
constexpr std::string_view kKdeKeys[] = {"ProxyType",  "httpProxy",  "httpsProxy",       "ftpProxy",
                                         "socksProxy", "NoProxyFor", "ReversedException"};

// The session's variables the desktop tools need to find the user's
// settings and session bus; nothing else of this process goes along.
constexpr const char* kToolVariables[] = {"PATH",
                                          "HOME",
                                          "USER",
                                          "LOGNAME",
                                          "XDG_CONFIG_HOME",
                                          "XDG_DATA_HOME",
                                          "XDG_DATA_DIRS",
                                          "XDG_RUNTIME_DIR",
                                          "DBUS_SESSION_BUS_ADDRESS",
                                          "GSETTINGS_BACKEND",
                                          "GSETTINGS_SCHEMA_DIR",
                                          "DISPLAY",
                                          "WAYLAND_DISPLAY"};

bool desktop_value_clean(const std::optional<std::string>& value) {
  return !value || value->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

std::string trimmed_text(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<std::string> session_variable(const std::string& name) { return user_environment()->variable(name); }

// ---- Running a desktop tool ----

struct ToolRun {
  int status = -1;  // the exit code; -1 when a signal ended it
  std::string out;
  std::string err;
};

std::vector<std::string> tool_environment(const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
  std::vector<std::string> env;
  for (const char* name : kToolVariables) {
    const auto over = std::find_if(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (over != overrides.end()) {
      env.push_back(over->first + "=" + over->second);
    } else if (auto value = session_variable(name)) {
      env.push_back(std::string(name) + "=" + *value);
    }
  }
  return env;
}

// The program on the session's PATH.
std::optional<fs::path> find_tool(std::string_view name) {
  auto path = session_variable("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      fs::path candidate = fs::path(folder) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<ToolRun, OsError> run_tool(const fs::path& program, const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) {
  const std::string what = "run " + program.filename().string();
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(OsError{what, errno});
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(OsError{what, errno});
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attr;
  linux_spawn::init_with_default_signals(attr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return std::unexpected(OsError{what, rc});

  ToolRun run;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (sinks[i]->size() < kMaxToolOutput) sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(OsError{what, errno});
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

OsError tool_failure(std::string what, const ToolRun& run) {
  const std::string said = trimmed_text(run.err);
  if (!said.empty()) what += ": " + said;
  return OsError{std::move(what), EIO};
}

// ---- GSettings through the gsettings tool ----

class Gnome {
 public:
  // Present when the tool runs and the schema is installed.
  static std::optional<Gnome> find() {
    auto tool = find_tool("gsettings");
    if (!tool) return std::nullopt;
    Gnome gnome(*tool);
    auto values = gnome.list(tool_environment());
    if (!values) return std::nullopt;
    gnome.current_ = std::move(*values);
    return gnome;
  }

  const GnomeValues& current() const { return current_; }

  std::expected<GnomeValues, OsError> defaults() const {
    if (defaults_) return *defaults_;
    // The memory back end holds nothing: the tool prints the schema's
    // defaults.
    auto values = list(tool_environment({{"GSETTINGS_BACKEND", "memory"}}));
    if (!values) return std::unexpected(OsError{"read the GSettings proxy defaults", EIO});
    defaults_ = std::move(*values);
    return *defaults_;
  }

  // Sets (or, for a value equal to the default, resets) each key whose
  // value differs, the mode last when it turns the manual proxy on and
  // first otherwise, then reads the values back: a back end that could not
  // store them (no session bus for dconf, say) only warns.
  std::expected<void, OsError> apply(const GnomeValues& target) {
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto& [key, value] : target) {
      auto now = current_.find(key);
      if (now != current_.end() && now->second == value) continue;
      changes.emplace_back(key, value);
    }
    if (changes.empty()) return {};
    const auto mode = std::find_if(changes.begin(), changes.end(), [](const auto& c) { return c.first == kModeKey; });
    if (mode != changes.end()) {
      auto entry = *mode;
      changes.erase(mode);
      if (entry.second == "'manual'") {
        changes.push_back(std::move(entry));
      } else {
        changes.insert(changes.begin(), std::move(entry));
      }
    }
    auto defaults_now = defaults();
    if (!defaults_now) return std::unexpected(defaults_now.error());
    const auto env = tool_environment();
    for (const auto& [key, value] : changes) {
      const auto space = key.find(' ');
      const std::string schema = key.substr(0, space);
      const std::string name = key.substr(space + 1);
      const auto def = defaults_now->find(key);
      const bool reset = def != defaults_now->end() && def->second == value;
      std::vector<std::string> args = reset ? std::vector<std::string>{"reset", schema, name}
                                            : std::vector<std::string>{"set", schema, name, value};
      auto run = run_tool(tool_, args, env);
      if (!run) return std::unexpected(run.error());
      if (run->status != 0) return std::unexpected(tool_failure("gsettings " + args[0] + " " + key, *run));
    }
    auto after = list(env);
    if (!after) return std::unexpected(OsError{"read the GSettings proxy settings back", EIO});
    for (const auto& [key, value] : changes) {
      auto stored = after->find(key);
      if (stored == after->end() || stored->second != value) {
        return std::unexpected(OsError{"GSettings did not store " + key, EIO});
      }
    }
    current_ = std::move(*after);
    return {};
  }

 private:
  explicit Gnome(fs::path tool) : tool_(std::move(tool)) {}

  std::optional<GnomeValues> list(const std::vector<std::string>& env) const {
    auto run = run_tool(tool_, {"list-recursively", std::string(kSchema)}, env);
    if (!run || run->status != 0) return std::nullopt;
    GnomeValues values;
    std::string_view rest = run->out;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const auto first = line.find(' ');
      if (first == std::string_view::npos) continue;
      const auto second = line.find(' ', first + 1);
      if (second == std::string_view::npos) continue;
      values.emplace(std::string(line.substr(0, second)), std::string(line.substr(second + 1)));
    }
    if (values.empty()) return std::nullopt;
    return values;
  }

  fs::path tool_;
  GnomeValues current_;
  mutable std::optional<GnomeValues> defaults_;
};

std::string gnome_key(std::string_view schema, std::string_view key) {
  return std::string(schema) + " " + std::string(key);
}

std::optional<std::string> gnome_string(const GnomeValues& values, const std::string& key) {
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return desktop_proxy::parse_gvariant_string(found->second);
}

std::optional<std::string> gnome_server(const GnomeValues& values, std::string_view schema) {
  auto host = gnome_string(values, gnome_key(schema, "host"));
  if (!host || host->empty()) return std::nullopt;
  auto port = values.find(gnome_key(schema, "port"));
  return *host + ":" + (port != values.end() ? port->second : std::string("0"));
}

InternetSettingsValues gnome_derived(const GnomeValues& values) {
  InternetSettingsValues out;
  out.proxy_enable = gnome_string(values, std::string(kModeKey)) == "manual" ? 1 : 0;
  out.proxy_server = gnome_server(values, kProtocols[0].schema);
  if (auto ignore = values.find(std::string(kIgnoreKey)); ignore != values.end()) {
    if (auto hosts = desktop_proxy::parse_gvariant_strings(ignore->second)) {
      std::string joined;
      for (const auto& h : *hosts) joined += (joined.empty() ? "" : ";") + h;
      out.proxy_override = joined;
    }
  }
  return out;
}

// "host:port" split at its last colon (an IPv6 address in brackets keeps
// its own); the port 0 when there is none.
std::pair<std::string, std::uint16_t> host_and_port(std::string_view server) {
  std::string_view host = server;
  std::uint16_t port = 0;
  const auto colon = server.rfind(':');
  const auto bracket = server.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = server.substr(0, colon);
    const std::string_view digits = server.substr(colon + 1);
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), port};
}

// What a write changes on GNOME: the mode for the switch, the servers
// when the text differs from the one GNOME gives now, the ignored hosts
// likewise. An unchanged value is left exactly as it is.
GnomeValues gnome_target(const GnomeValues& current, const InternetSettingsValues& values,
                         const GnomeValues& defaults) {
  GnomeValues target;
  const InternetSettingsValues now = gnome_derived(current);
  const auto mode = gnome_string(current, std::string(kModeKey)).value_or("none");
  if (values.proxy_enable != 0) {
    target[std::string(kModeKey)] = "'manual'";
  } else if (mode == "manual") {
    target[std::string(kModeKey)] = "'none'";
  }
  if (values.proxy_server != now.proxy_server) {
    const auto servers = values.proxy_server ? desktop_proxy::servers_by_protocol(*values.proxy_server)
                                             : std::map<std::string, std::string>{};
    for (const auto& p : kProtocols) {
      const std::string host_key = gnome_key(p.schema, "host");
      const std::string port_key = gnome_key(p.schema, "port");
      if (auto server = servers.find(std::string(p.name)); server != servers.end()) {
        auto [host, port] = host_and_port(server->second);
        target[host_key] = desktop_proxy::gvariant_string(host);
        target[port_key] = std::to_string(port);
      } else {
        for (const auto& key : {host_key, port_key}) {
          if (auto def = defaults.find(key); def != defaults.end()) target[key] = def->second;
        }
      }
    }
  }
  const auto wanted = values.proxy_override ? desktop_proxy::bypass_hosts(*values.proxy_override)
                                            : std::vector<std::string>{};
  const auto have = now.proxy_override ? desktop_proxy::bypass_hosts(*now.proxy_override) : std::vector<std::string>{};
  if (values.proxy_override != now.proxy_override && wanted != have) {
    if (values.proxy_override) {
      target[std::string(kIgnoreKey)] = desktop_proxy::gvariant_strings(wanted);
    } else if (auto def = defaults.find(std::string(kIgnoreKey)); def != defaults.end()) {
      target[std::string(kIgnoreKey)] = def->second;
    }
  }
  return target;
}

// ---- KDE's kioslaverc ----

std::optional<fs::path> kde_file() {
  auto folder = config_folder(HomeRule::AbsoluteOrAccount);
  if (!folder) return std::nullopt;
  return *folder / "kioslaverc";
}

bool kde_session() {
  if (session_variable("KDE_FULL_SESSION") == "true") return true;
  const auto desktops = session_variable("XDG_CURRENT_DESKTOP").value_or("");
  std::string_view rest = desktops;
  while (true) {
    const auto colon = rest.find(':');
    if (rest.substr(0, colon) == "KDE") return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The file's text, none when there is no file.
struct KdeFile {
  fs::path path;
  std::optional<std::string> text;
};

// Present when the file is there or a KDE session runs (which reads it once
// it is made).
std::expected<std::optional<KdeFile>, OsError> find_kde() {
  auto path = kde_file();
  if (!path) return std::optional<KdeFile>{};
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    if (!kde_session()) return std::optional<KdeFile>{};
    return std::optional<KdeFile>{KdeFile{*path, std::nullopt}};
  }
  auto text = read_regular_text(*path, kMaxDesktopFileBytes);
  if (!text) return std::unexpected(text.error());
  return std::optional<KdeFile>{KdeFile{*path, std::move(*text)}};
}

std::optional<std::string> kde_value(const std::optional<std::string>& text, std::string_view key) {
  if (!text) return std::nullopt;
  auto raw = desktop_entry::find_value(*text, kKdeGroup, key);
  if (!raw) return std::nullopt;
  return desktop_entry::unescape_value(*raw).value_or(*raw);
}

// "http://host port" (the form KDE's settings page writes) or
// "http://host:port" as "host:port".
std::optional<std::string> kde_server(const std::optional<std::string>& raw) {
  if (!raw || trimmed_text(*raw).empty()) return std::nullopt;
  std::string text = trimmed_text(*raw);
  if (const auto scheme = text.find("://"); scheme != std::string::npos) text = text.substr(scheme + 3);
  if (const auto space = text.rfind(' '); space != std::string::npos) text[space] = ':';
  return text;
}

std::string kde_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

InternetSettingsValues kde_derived(const std::optional<std::string>& text) {
  InternetSettingsValues out;
  out.proxy_enable = trimmed_text(kde_value(text, kKdeTypeKey).value_or("")) == "1" ? 1 : 0;
  out.proxy_server = kde_server(kde_value(text, "httpProxy"));
  if (auto list = kde_value(text, kKdeNoProxyKey)) {
    std::string joined;
    std::string_view rest = *list;
    while (true) {
      const auto comma = rest.find(',');
      const std::string item = trimmed_text(rest.substr(0, comma));
      if (!item.empty()) joined += (joined.empty() ? "" : ";") + item;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    out.proxy_override = joined;
  }
  return out;
}

std::string kde_with(const std::string& text, std::string_view key, const std::optional<std::string>& value) {
  if (kde_value(text, key) == value) return text;
  std::optional<std::string> raw;
  if (value) raw = desktop_entry::escape_value(*value);
  return desktop_entry::with_value(text, kKdeGroup, key, raw);
}

std::string kde_target(const std::optional<std::string>& current, const InternetSettingsValues& values) {
  std::string text = current.value_or("");
  const InternetSettingsValues now = kde_derived(current);
  const std::string type = trimmed_text(kde_value(current, kKdeTypeKey).value_or(""));
  if (values.proxy_enable != 0) {
    text = kde_with(text, kKdeTypeKey, "1");
  } else if (type == "1") {
    text = kde_with(text, kKdeTypeKey, "0");
  }
  if (values.proxy_server != now.proxy_server) {
    const auto servers = values.proxy_server ? desktop_proxy::servers_by_protocol(*values.proxy_server)
                                             : std::map<std::string, std::string>{};
    for (const auto& p : kProtocols) {
      std::optional<std::string> value;
      if (auto server = servers.find(std::string(p.name)); server != servers.end()) {
        auto [host, port] = host_and_port(server->second);
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        value = std::string(p.name == "socks" ? "socks://" : "http://") + shown + " " + std::to_string(port);
      } else if (values.proxy_server) {
        value = "";
      }
      text = kde_with(text, p.kde_key, value);
    }
  }
  const auto wanted = values.proxy_override ? desktop_proxy::bypass_hosts(*values.proxy_override)
                                            : std::vector<std::string>{};
  const auto have = now.proxy_override ? desktop_proxy::bypass_hosts(*now.proxy_override) : std::vector<std::string>{};
  if (values.proxy_override != now.proxy_override && wanted != have) {
    text = kde_with(text, kKdeNoProxyKey, values.proxy_override ? std::optional(kde_list(wanted)) : std::nullopt);
    // The list names the hosts that bypass the proxy, not the only ones
    // that use it.
    if (values.proxy_override && kde_value(text, kKdeReversedKey).has_value()) {
      text = kde_with(text, kKdeReversedKey, "false");
    }
  }
  return text;
}

std::expected<void, OsError> kde_store(const KdeFile& file, const std::optional<std::string>& text) {
  if (text == file.text) return {};
  if (!text) {
    std::error_code ec;
    fs::remove(file.path, ec);
    if (ec) return std::unexpected(OsError{"remove " + file.path.string(), ec.value()});
    return {};
  }
  std::error_code ec;
  fs::create_directories(file.path.parent_path(), ec);
  if (ec) return std::unexpected(OsError{"create " + file.path.parent_path().string(), ec.value()});
  // kioslaverc is not a secret; KDE keeps it readable by the user alone
  // all the same.
  return replace_file_atomically(file.path, std::string_view(*text));
}

// ---- The kept desktop values ----

struct Saved {
  InternetSettingsValues values;  // what read() gave before the first change
  std::optional<GnomeValues> gnome_saved;
  std::optional<GnomeValues> gnome_written;
  bool kde = false;
  std::optional<std::string> kde_saved;  // none: there was no file
  std::optional<std::string> kde_written;
};

std::optional<fs::path> saved_file() {
  auto folder = config_folder(HomeRule::AbsoluteOrAccount);
  if (!folder) return std::nullopt;
  return *folder / "vexo-wg-client" / "desktop_proxy_saved";
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
std::optional<std::string> text_of(const json& j) {
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<Saved> load_saved() {
  auto path = saved_file();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::nullopt;
  auto text = read_regular_text(*path, kMaxDesktopFileBytes);
  if (!text) {
    kDesktopProxyLog.warn("system proxy: the kept desktop settings cannot be read",
                          {{"error", text.error().message()}});
    return std::nullopt;
  }
  const json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) {
    kDesktopProxyLog.warn("system proxy: the kept desktop settings are damaged; ignored", {{"path", path->string()}});
    return std::nullopt;
  }
  Saved saved;
  saved.values.proxy_enable = j.value("proxy_enable", 0u);
  saved.values.proxy_server = text_of(j.value("proxy_server", json()));
  saved.values.proxy_override = text_of(j.value("proxy_override", json()));
  auto gnome_map = [](const json& m) -> std::optional<GnomeValues> {
    if (!m.is_object()) return std::nullopt;
    GnomeValues out;
    for (const auto& [k, v] : m.items()) {
      if (v.is_string()) out[k] = v.get<std::string>();
    }
    return out;
  };
  saved.gnome_saved = gnome_map(j.value("gnome_saved", json()));
  saved.gnome_written = gnome_map(j.value("gnome_written", json()));
  saved.kde = j.value("kde", false);
  saved.kde_saved = text_of(j.value("kde_saved", json()));
  saved.kde_written = text_of(j.value("kde_written", json()));
  return saved;
}

std::expected<void, OsError> store_saved(const Saved& saved) {
  auto path = saved_file();
  if (!path) return std::unexpected(OsError{"resolve the config folder", ENOENT});
  json j = json::object();
  j["proxy_enable"] = saved.values.proxy_enable;
  j["proxy_server"] = optional_text(saved.values.proxy_server);
  j["proxy_override"] = optional_text(saved.values.proxy_override);
  if (saved.gnome_saved) j["gnome_saved"] = *saved.gnome_saved;
  if (saved.gnome_written) j["gnome_written"] = *saved.gnome_written;
  j["kde"] = saved.kde;
  j["kde_saved"] = optional_text(saved.kde_saved);
  j["kde_written"] = optional_text(saved.kde_written);
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(OsError{"create " + path->parent_path().string(), ec.value()});
  return replace_file_atomically(*path, std::string_view(j.dump(1)));
}

void drop_saved() {
  auto path = saved_file();
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) kDesktopProxyLog.warn("system proxy: the kept desktop settings cannot be removed", {{"error", ec.message()}});
}

// The desktops as they are now.
struct Desktops {
  std::optional<Gnome> gnome;
  std::optional<KdeFile> kde;
  bool any() const { return gnome || kde; }
};

std::expected<Desktops, OsError> find_desktops() {
  Desktops d;
  d.gnome = Gnome::find();
  auto kde = find_kde();
  if (!kde) return std::unexpected(kde.error());
  d.kde = std::move(*kde);
  return d;
}

InternetSettingsValues desktops_derived(const Desktops& d) {
  if (d.gnome) return gnome_derived(d.gnome->current());
  return kde_derived(d.kde->text);
}

void log_desktops(const Desktops& d, std::string_view doing) {
  kDesktopProxyLog.debug(
      "system proxy on the desktops",
      {{"doing", doing}, {"gsettings", d.gnome ? "yes" : "no"}, {"kioslaverc", d.kde ? "yes" : "no"}});
}

// Whether the desktops still hold what the service last wrote, so that the
// kept values are still the user's.
bool still_ours(const Saved& saved, const Desktops& d) {
  if (d.gnome.has_value() != saved.gnome_written.has_value()) return false;
  if (d.gnome && d.gnome->current() != *saved.gnome_written) return false;
  if (d.kde.has_value() != saved.kde) return false;
  if (d.kde && d.kde->text != saved.kde_written) return false;
  return true;
}

std::expected<void, OsError> write_desktops(Desktops& d, const InternetSettingsValues& values, Saved* saved) {
  if (d.gnome) {
    auto defaults = d.gnome->defaults();
    if (!defaults) return std::unexpected(defaults.error());
    if (auto done = d.gnome->apply(gnome_target(d.gnome->current(), values, *defaults)); !done) {
      return std::unexpected(done.error());
    }
    if (saved) saved->gnome_written = d.gnome->current();
  }
  if (d.kde) {
    const std::string text = kde_target(d.kde->text, values);
    if (auto stored = kde_store(*d.kde, text); !stored) return std::unexpected(stored.error());
    d.kde->text = text;
    if (saved) saved->kde_written = text;
  }
  return {};
}

}  // namespace

namespace desktop_proxy {

std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "'";
}

namespace {

// One literal at the front of `text`, consumed.
std::optional<std::string> take_string(std::string_view& text) {
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  const char quote = text.front();
  std::string out;
  std::size_t i = 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = text[i] == 'u' ? 4 : 8;
        if (i + digits >= text.size()) return std::nullopt;
        std::uint32_t code = 0;
        const char* first = text.data() + i + 1;
        auto [end, ec] = std::from_chars(first, first + digits, code, 16);
        if (ec != std::errc{} || end != first + digits) return std::nullopt;
        i += digits;
        // UTF-8 of the code point.
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (code >> 18));
          out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        out += text[i];
    }
  }
  if (i >= text.size()) return std::nullopt;
  text.remove_prefix(i + 1);
  return out;
}

}  // namespace

std::optional<std::string> parse_gvariant_string(std::string_view literal) {
  auto out = take_string(literal);
  if (!out || !trimmed_text(literal).empty()) return std::nullopt;
  return out;
}

std::string gvariant_strings(const std::vector<std::string>& items) {
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? ", " : "") + gvariant_string(item);
  return out + "]";
}

std::optional<std::vector<std::string>> parse_gvariant_strings(std::string_view literal) {
  if (literal.starts_with("@as ")) literal.remove_prefix(4);
  if (literal.empty() || literal.front() != '[') return std::nullopt;
  literal.remove_prefix(1);
  std::vector<std::string> out;
  auto skip_blanks = [&] {
    while (!literal.empty() && literal.front() == ' ') literal.remove_prefix(1);
  };
  skip_blanks();
  if (!literal.empty() && literal.front() == ']') return out;
  while (true) {
    skip_blanks();
    auto item = take_string(literal);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    skip_blanks();
    if (literal.empty()) return std::nullopt;
    if (literal.front() == ']') return out;
    if (literal.front() != ',') return std::nullopt;
    literal.remove_prefix(1);
  }
}

std::vector<std::string> bypass_hosts(std::string_view override_text) {
  std::vector<std::string> out;
  while (true) {
    const auto semi = override_text.find(';');
    std::string item = trimmed_text(override_text.substr(0, semi));
    if (!item.empty() && item != "<local>") {
      // "10.*", "172.16.*": whole octets and a star are a network.
      std::string_view rest = item;
      int octets = 0;
      bool network = rest.ends_with(".*");
      if (network) rest.remove_suffix(2);
      std::string prefix;
      while (network && !rest.empty()) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || ec != std::errc{} || end != part.data() + part.size() || value > 255) network = false;
        if (octets != 0) prefix += '.';
        prefix += part;
        ++octets;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
      }
      if (network && octets >= 1 && octets <= 3) {
        for (int i = octets; i < 4; ++i) prefix += ".0";
        item = prefix + "/" + std::to_string(octets * 8);
      }
      if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
    }
    if (semi == std::string_view::npos) break;
    override_text.remove_prefix(semi + 1);
  }
  return out;
}

std::map<std::string, std::string> servers_by_protocol(std::string_view server_text) {
  std::map<std::string, std::string> out;
  const std::string text = trimmed_text(server_text);
  if (text.empty()) return out;
  if (text.find('=') == std::string::npos) {
    for (const auto& p : kProtocols) {
      if (p.name != "socks") out[std::string(p.name)] = text;
    }
    return out;
  }
  std::string_view rest = text;
  while (true) {
    const auto semi = rest.find(';');
    const std::string_view entry = rest.substr(0, semi);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      const std::string name = trimmed_text(entry.substr(0, eq));
      const std::string server = trimmed_text(entry.substr(eq + 1));
      const bool known = std::any_of(std::begin(kProtocols), std::end(kProtocols),
                                     [&](const Protocol& p) { return p.name == name; });
      if (known && !server.empty()) out[name] = server;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace desktop_proxy

std::expected<InternetSettingsValues, OsError> DesktopInternetSettings::read() {
  std::lock_guard lock(mutex_);
  auto d = find_desktops();
  if (!d) return std::unexpected(d.error());
  if (!d->any()) return fallback_.read();
  return desktops_derived(*d);
}

std::expected<void, OsError> DesktopInternetSettings::write(const InternetSettingsValues& values) {
  if (!desktop_value_clean(values.proxy_server) || !desktop_value_clean(values.proxy_override)) {
    return std::unexpected(OsError{"internet settings value", EINVAL});
  }
  std::lock_guard lock(mutex_);
  auto d = find_desktops();
  if (!d) return std::unexpected(d.error());
  if (!d->any()) return fallback_.write(values);
  log_desktops(*d, "write");
  // The user's own values are kept once, before the first change; a kept
  // copy whose desktops were changed since by someone else is theirs no
  // more.
  auto saved = load_saved();
  if (!saved || !still_ours(*saved, *d)) {
    Saved fresh;
    fresh.values = desktops_derived(*d);
    if (d->gnome) fresh.gnome_saved = d->gnome->current();
    fresh.kde = d->kde.has_value();
    if (d->kde) fresh.kde_saved = d->kde->text;
    saved = std::move(fresh);
    if (auto stored = store_saved(*saved); !stored) return std::unexpected(stored.error());
  }
  auto written = write_desktops(*d, values, &*saved);
  // What was written is recorded even after a failure half-way, so that a
  // later write still knows the desktops hold its values.
  if (d->gnome) saved->gnome_written = d->gnome->current();
  if (auto stored = store_saved(*saved); !stored && written) return std::unexpected(stored.error());
  return written;
}

std::expected<void, OsError> DesktopInternetSettings::restore(const InternetSettingsValues& values) {
  if (!desktop_value_clean(values.proxy_server) || !desktop_value_clean(values.proxy_override)) {
    return std::unexpected(OsError{"internet settings value", EINVAL});
  }
  std::lock_guard lock(mutex_);
  auto d = find_desktops();
  if (!d) return std::unexpected(d.error());
  if (!d->any()) return fallback_.restore(values);
  log_desktops(*d, "restore");
  auto saved = load_saved();
  // The kept values belong to this snapshot when it names the same server
  // and bypass; its switch may be off where the kept one is on (a proxy of
  // ours that a lost run left on), and then the manual proxy stays off.
  const bool matches = saved && saved->values.proxy_server == values.proxy_server &&
                       saved->values.proxy_override == values.proxy_override;
  if (!matches) {
    auto written = write_desktops(*d, values, nullptr);
    if (written && saved) drop_saved();
    return written;
  }
  const bool switch_off = values.proxy_enable == 0 && saved->values.proxy_enable != 0;
  if (d->gnome && saved->gnome_saved) {
    GnomeValues target = *saved->gnome_saved;
    if (switch_off && gnome_string(target, std::string(kModeKey)) == "manual") {
      target[std::string(kModeKey)] = "'none'";
    }
    if (auto done = d->gnome->apply(target); !done) return std::unexpected(done.error());
  } else if (d->gnome) {
    if (auto done = write_desktops(*d, values, nullptr); !done) return std::unexpected(done.error());
  }
  if (d->kde) {
    std::optional<std::string> text;
    if (saved->kde && d->kde->text == saved->kde_written) {
      // Nobody changed the file since: it goes back byte for byte.
      text = saved->kde_saved;
    } else if (saved->kde) {
      text = d->kde->text.value_or("");
      for (const auto key : kKdeKeys) text = kde_with(*text, key, kde_value(saved->kde_saved, key));
    } else {
      text = kde_target(d->kde->text, values);
    }
    if (switch_off && text && trimmed_text(kde_value(text, kKdeTypeKey).value_or("")) == "1") {
      text = kde_with(*text, kKdeTypeKey, "0");
    }
    if (auto stored = kde_store(*d->kde, text); !stored) return std::unexpected(stored.error());
  }
  drop_saved();
  return {};
}

std::expected<void, OsError> DesktopInternetSettings::set_option(std::uint32_t option) {
  (void)fallback_.set_option(option);
  if (option != kSettingsChangedOption) return {};
  auto kde = find_kde();
  if (!kde || !*kde) return {};
  auto bus = session_variable("DBUS_SESSION_BUS_ADDRESS");
  auto tool = find_tool("dbus-send");
  if (!bus || !tool) return {};
  auto run = run_tool(
      *tool,
      {"--session", "--type=signal", "/KIO/Scheduler", "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
      tool_environment());
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) return std::unexpected(tool_failure("dbus-send reparseSlaveConfiguration", *run));
  return {};
}

std::shared_ptr<InternetSettings> make_platform_internet_settings() {
  return std::make_shared<DesktopInternetSettings>();
}

}  // namespace vexo::platform
