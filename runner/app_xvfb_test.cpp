// The program with the real UI module and core library beside it, on a
// virtual X display with a fresh user home: start-up runs its steps in
// order, the window is titled "Vexo Zavira" and shows "/" after "/splash";
// a core library of another API definition ends on the error view, whose
// text names both hashes; a fresh home is held at the terms app until
// "terms-accept" is pressed, and a run without administrator rights then at
// the administrator dialog until "Continue (read-only)"; a second start with
// a "clash:" link hands it to the running one, whose UI opens "/import" with
// it and fetches nothing; a home with a saved WireGuard tunnel, the program
// inside a network namespace beside wireguard-go, starts into "/" with the
// tunnel's record and text as they were; a tap on its row opens its pane,
// the connect control there connects it ("Connected" on the status card,
// read from the UI log), a page behind wireguard-go comes through the mixed
// port, the card shows the handshake's time, and a second press disconnects
// it; with a Clash tunnel over v2ray (VMess) connected, a press on a second
// one over trojan asks "Switch tunnels?", and after "Disconnect & Connect"
// only the trojan server carries curl's request to nginx; with a Clash
// tunnel of two select groups, "PROXY" over v2ray and one over trojan,
// connected from its pane, "Test all" on its proxy groups card fills every
// member's delay from nginx's 204 answer; a starter pack installed from the
// catalogue opens its editor's route; a tap on the other member of a
// connected Clash tunnel's select group moves curl's next request from
// v2ray to trojan, and the activity card's rows show it through "PROXY"
// with nginx's address; a subscription served by nginx with a VMess and a
// Trojan link is imported, its card expanded and its latency test measures
// both live servers, a refresh that meets an unsupported link shows the snack
// bar whose action opens the not-loaded dialog, and the device identity goes
// to nginx only after "Send"; with a VMess tunnel over v2ray connected and
// the report endpoint pointed at the test's own HTTPS sink, the header's
// logs button opens "/logs", whose count of the core's lines grows with
// traffic, its report button opens "/report" counting the values scrubbed,
// and "Send" posts the one report, without the VMess user id, while with
// sharing off the queued day record is dropped unsent; with sharing on,
// yesterday's stored day goes to the sink once at the connect; beside
// Debian's ocserv in its lab's
// namespaces, with TUN mode and the corporate-networks experiment on, a
// corporate connection made on "/corporate/new" (reached through the import
// screen) whose group list needs the gateway's key trusted first, saved,
// switched on from its row — the unknown certificate trusted and its pin
// saved, the group and password forms (the focus on the password), the
// banner accepted — connected within 20 s, its page showing ocserv's
// address, the routes, the DNS and the bytes of a page fetched through the
// tunnel, its settings loading the group list, and switched off with the
// runtime's TUN device gone; and a wrong password whose form comes back
// with the gateway's "Login failed" and whose Cancel ends it off. Skipped
// when Xvfb (or, for the key presses, xdotool, for the link, nginx, for the
// namespace, root, wireguard-go and wg; for the Clash cases, root, v2ray,
// trojan, nginx, openssl and curl; for the corporate cases, root, ocserv and
// the lab's programs) is not installed.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#include "app/diagnostics/report/report_sink_test_support.hpp"
#include "base/encoding/base64.hpp"
#include "core/zavira_url_parser/share_link.hpp"
#include "engine/proxy/trojan/trojan_test_support.hpp"
#include "engine/proxy/vmess/v2ray_test_support.hpp"
#include "engine/proxy/wg/noise/wireguard_go_peer.hpp"
#include "app/shell/restart_records.hpp"
#include "app/settings/update/update_test_signing.hpp"
#include "engine/testing/nginx_peer.hpp"
#include "engine/testing/ocserv_peer.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/linux/data_protection_linux.hpp"
#include "platform/installer_signature.hpp"
#include "platform/testing/signed_pe.hpp"
#include "platform/testing/test_netns.hpp"
#include "runner/testing/process_support.hpp"
#include "uikit/plugins/secure_storage.hpp"

namespace {

using namespace vexo::runner::testing;

// How long the app may take to reach its home page: a healthy start takes
// about 1.5 s, also on a busy machine, so this is a generous multiple. The
// wait ends as soon as the page is there.
constexpr std::chrono::milliseconds kAppStartLimit{30000};

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// A loopback port nobody listens on now.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// The window names on the display, as xwininfo lists them.
std::string WindowNames(int display) {
  return CommandOutput("xwininfo -root -tree -display :" + std::to_string(display) + " 2>/dev/null");
}

// What goes in front of an xdotool command for the display.
std::string XdotoolOn(int display) { return "DISPLAY=:" + std::to_string(display) + " xdotool "; }

// The ids of the process's shown windows, as xdotool finds them.
std::vector<std::string> ShownWindowsOf(int display, pid_t pid) {
  std::stringstream found(
      CommandOutput(XdotoolOn(display) + "search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null"));
  std::vector<std::string> ids;
  for (std::string id; std::getline(found, id);)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

// Gives the keyboard focus to each shown window of the process and presses
// the key there, as a user would (xdotool through XTEST).
bool PressKeyInWindowsOf(int display, pid_t pid, const std::string& key) {
  const std::string prefix = XdotoolOn(display);
  bool pressed = false;
  for (const std::string& id : ShownWindowsOf(display, pid)) {
    (void)CommandOutput(prefix + "windowfocus --sync " + id + " 2>/dev/null");
    std::this_thread::sleep_for(200ms);
    pressed = ::system((prefix + "key --clearmodifiers " + key + " >/dev/null 2>&1").c_str()) == 0 || pressed;
  }
  return pressed;
}

// Clicks at a point of each shown window of the process.
void ClickInWindowsOf(int display, pid_t pid, int x, int y) {
  const std::string prefix = XdotoolOn(display);
  for (const std::string& id : ShownWindowsOf(display, pid)) {
    (void)CommandOutput(prefix + "mousemove --sync --window " + id + " " + std::to_string(x) + " " + std::to_string(y) +
                        " click 1 2>/dev/null");
  }
}

// Presses the key until `done` holds (a first press can come before the
// window took the focus).
template <class Pred>
bool PressUntil(int display, pid_t pid, const std::string& key, Pred done) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    PressKeyInWindowsOf(display, pid, key);
    if (WaitFor(done, 3000ms)) return true;
  }
  return false;
}

namespace wgts = vexo::engine::proxy::wg::noise::test_support;

// wireguard-go in a namespace of the test's own, configured for one client
// key; the program started inside reaches it on the namespace's loopback
// and nothing leaves it.
struct WireguardLab {
  std::optional<wgts::WireguardGoPeer> peer;
  vexo::engine::proxy::wg::noise::Key clientKey{};

  // Empty when wireguard-go runs, else why not.
  std::string start() {
    if (auto why = wgts::WireguardGoPeer::unavailable_reason()) return *why;
    peer.emplace();
    if (auto started = peer->start(); !started) return "wireguard-go did not start: " + started.error();
    clientKey = wgts::random_key();
    // Our side starts the handshake: wireguard-go learns its endpoint then.
    if (auto configured = peer->configure(vexo::engine::proxy::wg::noise::x25519_public_key(clientKey), std::nullopt,
                                          std::nullopt);
        !configured)
      return "wireguard-go was not configured: " + configured.error();
    return {};
  }

  // The configuration of our side, as a user imports it.
  std::string clientConf() const {
    return "[Interface]\nPrivateKey = " + vexo::encoding::base64_encode(clientKey) +
           "\nAddress = 10.207.0.2/32\n\n[Peer]\nPublicKey = " + vexo::encoding::base64_encode(peer->public_key()) +
           "\nEndpoint = 127.0.0.1:" + std::to_string(wgts::kWgGoPort) + "\nAllowedIPs = 0.0.0.0/0\n";
  }
};

// The program's own files of a home: the list and the secure store.
fs::path TunnelListFile(const std::map<std::string, std::string>& env) {
  return fs::path(env.at("XDG_DATA_HOME")) / "vexo-zavira" / "tunnels.json";
}
fs::path SecureStoreFile(const std::map<std::string, std::string>& env) {
  return fs::path(env.at("XDG_CONFIG_HOME")) / "vexo-zavira" / "secure_storage.bin";
}
fs::path UserKeyFile(const std::map<std::string, std::string>& env) {
  return fs::path(env.at("XDG_CONFIG_HOME")) / "vexo-zavira" / "user.key";
}

// Saves a WireGuard tunnel into the home the way the program keeps it: its
// record in "tunnels.json", its configuration text sealed in the secure
// store under "zavira_content_<id>" with the user's key.
void SaveWireGuardTunnel(const std::map<std::string, std::string>& env, const std::string& id, const std::string& name,
                         const std::string& conf) {
  fs::create_directories(TunnelListFile(env).parent_path());
  std::ofstream(TunnelListFile(env))
      << R"([{"id":")" << id << R"(","kind":"wireguard","displayName":")" << name
      << R"(","createdAt":"2026-12-01T10:00:00.000Z","lastUsedAt":null,"previewEndpoint":"127.0.0.1:)"
      << wgts::kWgGoPort
      << R"(","subscriptionId":null,"subscriptionItemKey":null,"removedFromSubAt":null,"customName":null}])";
  fs::create_directories(SecureStoreFile(env).parent_path());
  ::chmod(SecureStoreFile(env).parent_path().c_str(), 0700);
  vexo::platform::LinuxDataProtection protection(UserKeyFile(env));
  vexo::uikit::LinuxSecureStorage store(SecureStoreFile(env), protection);
  auto written = store.write("zavira_content_" + id, conf);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// A saved Clash tunnel: its id, name and engine YAML.
struct SavedClashTunnel {
  std::string id;
  std::string name;
  std::string yaml;
};

// Saves Clash tunnels the way the program keeps them: their records in
// "tunnels.json" (one proxy each, named as the tunnel), each YAML sealed in
// the secure store under "zavira_content_<id>".
void SaveClashTunnels(const std::map<std::string, std::string>& env, const std::vector<SavedClashTunnel>& tunnels) {
  fs::create_directories(TunnelListFile(env).parent_path());
  {
    std::ofstream list(TunnelListFile(env));
    list << "[";
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
      const auto& t = tunnels[i];
      list << (i ? "," : "") << R"({"id":")" << t.id << R"(","kind":"clash","displayName":")" << t.name
           << R"(","createdAt":"2026-12-01T10:0)" << i << R"(:00.000Z","lastUsedAt":null,"previewProxyNames":[")"
           << t.name << R"("],"previewRuleCount":1,"subscriptionId":null,"subscriptionItemKey":null,)"
           << R"("removedFromSubAt":null,"customName":null,"subscriptionEndpointKey":null,"autoGroup":null})";
    }
    list << "]";
  }
  fs::create_directories(SecureStoreFile(env).parent_path());
  ::chmod(SecureStoreFile(env).parent_path().c_str(), 0700);
  vexo::platform::LinuxDataProtection protection(UserKeyFile(env));
  vexo::uikit::LinuxSecureStorage store(SecureStoreFile(env), protection);
  for (const auto& t : tunnels) {
    auto written = store.write("zavira_content_" + t.id, t.yaml);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
}

// Saves the app state with TUN off, as the core keeps it
// ("vexo-wg-client/app_state.json" in the state folder). The lab has no route
// off the machine, so its tunnels run as a proxy only, like the controller's
// lab. Fields not written keep their defaults when the core reads the file.
fs::path AppStateFile(const std::map<std::string, std::string>& env) {
  return fs::path(env.at("XDG_STATE_HOME")) / "vexo-wg-client" / "app_state.json";
}
void SaveAppState(const std::map<std::string, std::string>& env, const std::string& json) {
  fs::create_directories(AppStateFile(env).parent_path());
  std::ofstream(AppStateFile(env)) << json;
}
void SaveTunOff(const std::map<std::string, std::string>& env) { SaveAppState(env, R"({"tun_enabled": false})"); }

// The text the program's secure store holds under `key`.
std::optional<std::string> StoredSecret(const std::map<std::string, std::string>& env, const std::string& key) {
  vexo::platform::LinuxDataProtection protection(UserKeyFile(env));
  vexo::uikit::LinuxSecureStorage store(SecureStoreFile(env), protection);
  auto read = store.read(key);
  return read ? *read : std::nullopt;
}

// The network namespace a process runs in, as /proc names it.
std::string NetNamespaceOf(const std::string& proc) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + proc + "/ns/net", ec).string();
}

class AppOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = FindProgram("Xvfb");
    if (xvfb_.empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    const char* base = std::getenv("VEXO_TEST_TMP");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) / "app_xvfb";
    fs::remove_all(root_);
    InstallApp(root_ / "app");
    display_ = StartXvfb(xvfb_, root_, procs_);
    ASSERT_GE(display_, 0) << "Xvfb did not start: " << ReadFile(root_ / "xvfb.log");
  }

  // The installed copy is a quarter of a gigabyte: gone with the test (the
  // programs still running from it keep their mapped files).
  ~AppOnXvfb() override {
    std::error_code ec;
    fs::remove_all(root_ / "app", ec);
  }

  // The installed layout in `app`: the program, its UI module and the core
  // beside it.
  static void InstallApp(const fs::path& app) {
    fs::create_directories(app / "data");
    fs::copy_file(VEXO_WG_CLIENT, app / "vexo_wg_client");
    fs::copy_file(VEXO_APP_MODULE, app / "data" / "app.so");
    fs::copy_file(VEXO_WG_CORE_PATH, app / "libvexo_wg_core.so");
  }

  // A fresh home for one run.
  std::map<std::string, std::string> FreshHome(const std::string& name) { return FreshHome(name, root_); }
  std::map<std::string, std::string> FreshHome(const std::string& name, const fs::path& base) {
    const fs::path home = base / name;
    for (const char* sub : {"home", "config", "data", "state", "cache", "rt"}) fs::create_directories(home / sub);
    ::chmod((home / "rt").c_str(), 0700);
    return {{"DISPLAY", ":" + std::to_string(display_)},
            {"QT_QPA_PLATFORM", "xcb"},
            {"HOME", (home / "home").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_STATE_HOME", (home / "state").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_RUNTIME_DIR", (home / "rt").string()},
            // No system bus: a TUN run's name servers never reach the
            // machine's systemd-resolved.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home / "rt" / "no-bus").string()},
            // The country database's download at start goes nowhere: the
            // discard port on loopback refuses it.
            {"VEXO_COUNTRY_DATABASE_BASE", "https://127.0.0.1:9"},
            // The UI log says where the cards' controls are and what their
            // rows show: the cases click and read them.
            {"VEXO_UI_TEST_LOG", "1"}};
  }

  // A home whose terms are accepted, as after a first run.
  std::map<std::string, std::string> AcceptedHome(const std::string& name) {
    auto env = FreshHome(name);
    const fs::path folder = fs::path(env["XDG_DATA_HOME"]) / "vexo-zavira";
    fs::create_directories(folder);
    std::ofstream(folder / "terms.json") << R"({"version": "2026-11-25"})";
    return env;
  }

  // `runner` goes in front of the program (e.g. a change of user); `app`
  // is where it is installed (InstallApp), by default root_/app, and it
  // runs in the folder above that.
  pid_t Start(const std::map<std::string, std::string>& env, const fs::path& log, std::vector<std::string> runner = {},
              const fs::path& app = {}) {
    const fs::path installed = app.empty() ? root_ / "app" : app;
    runner.push_back((installed / "vexo_wg_client").string());
    pid_t pid = Spawn(runner, env, installed.parent_path(), log);
    if (pid > 0) procs_.pids.push_back(pid);
    return pid;
  }

  // The program started inside `ns`: the test thread enters it only for the
  // start, so the child and everything it starts stay there. The display
  // is reached through its socket file, which the namespace does not hide.
  pid_t StartInside(const vexo::platform::testing::NetNamespace& ns, const std::map<std::string, std::string>& env,
                    const fs::path& log) {
    vexo::platform::testing::EnterNamespace inside(ns);
    if (!inside.ok()) {
      ADD_FAILURE() << "cannot enter the namespace: " << inside.error();
      return -1;
    }
    return Start(env, log);
  }

  // The log shows `line` (after `from`) within `limit`; else the log is the
  // message.
  static ::testing::AssertionResult LogShows(const fs::path& log, const std::string& line,
                                             std::chrono::milliseconds limit, std::size_t from = 0) {
    if (WaitFor([&] { return ReadFile(log).find(line, from) != std::string::npos; }, limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ReadFile(log);
  }

  // The program reached its home page "/".
  static ::testing::AssertionResult ShowsHome(const fs::path& log) {
    return LogShows(log, "[ui] route: /\n", kAppStartLimit);
  }

  // A window titled "Vexo Zavira" is on the display.
  ::testing::AssertionResult WindowShown() const {
    if (WaitFor([&] { return WindowNames(display_).find("\"Vexo Zavira\"") != std::string::npos; }, 10000ms))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << WindowNames(display_);
  }

  // A run without root stops at the administrator dialog: its focus starts
  // on "Continue (read-only)", which Return presses.
  ::testing::AssertionResult PassesTheAdministratorDialog(pid_t pid, const fs::path& log) {
    if (::geteuid() == 0) return ::testing::AssertionSuccess();
    if (auto shown = LogShows(log, "administrator prompt: the dialog is shown", 30000ms); !shown) return shown;
    if (!PressUntil(display_, pid, "Return",
                    [&] { return ReadFile(log).find("[ui] route: /\n") != std::string::npos; }))
      return ::testing::AssertionFailure() << "no home page after Return\n" << ReadFile(log);
    return ::testing::AssertionSuccess();
  }

  // A second start of the installed program with `args`, its output in
  // root_/`logName`.
  pid_t StartSecond(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                    const std::string& logName) {
    std::vector<std::string> argv{(root_ / "app" / "vexo_wg_client").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = Spawn(argv, env, root_, root_ / logName);
    if (pid > 0) procs_.pids.push_back(pid);
    return pid;
  }

  // The same, which hands `args` to the running one and ends with code 0.
  void HandOver(const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
                const std::string& logName) {
    const pid_t second = StartSecond(env, args, logName);
    ASSERT_GT(second, 0);
    EXPECT_EQ(WaitExit(second, 10000ms), 0) << ReadFile(root_ / logName);
  }

  // A SIGTERM ends the program with code 0.
  void EndsOnSigterm(pid_t pid, const fs::path& log) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const int code = WaitExit(pid, 30000ms);
    if (code != -1) Forget(pid);
    EXPECT_EQ(code, 0) << ReadFile(log);
  }

  // A process that ended is no longer stopped at the end.
  void Forget(pid_t pid) { std::erase(procs_.pids, pid); }

  // nginx serving `files` from `web`/www on a free loopback port, each
  // request in `web`/access.log; the port, or -1.
  int StartWeb(const std::string& nginx, const fs::path& web, const std::map<std::string, std::string>& files) {
    fs::create_directories(web / "www");
    const int port = FreeLoopbackPort();
    if (port <= 0) return -1;
    {
      std::ofstream conf(web / "nginx.conf");
      conf << "daemon off;\nmaster_process off;\npid " << (web / "nginx.pid").string() << ";\nerror_log "
           << (web / "error.log").string() << ";\nevents { worker_connections 16; }\nhttp {\n access_log "
           << (web / "access.log").string() << ";\n client_body_temp_path " << (web / "cb").string()
           << ";\n server { listen 127.0.0.1:" << port << "; root " << (web / "www").string() << "; }\n}\n";
    }
    for (const auto& [name, body] : files) std::ofstream(web / "www" / name) << body;
    const pid_t server = Spawn({nginx, "-p", web.string(), "-c", (web / "nginx.conf").string()}, {}, web,
                               web / "nginx.out");
    if (server <= 0) return -1;
    procs_.pids.push_back(server);
    if (!WaitFor([&] { return fs::exists(web / "nginx.pid"); }, 10000ms)) return -1;
    return port;
  }

  void HandOverFetchImportAndHandOverAgain(std::map<std::string, std::string> env, const std::string& address,
                                           const fs::path& accessLog);

  // Starts the program on a home with saved tunnels, opens `tunnel`'s pane
  // by a tap on its row and connects it with the pane's control;
  // `beforeConnect` is where the log stood before the press.
  void StartAndConnect(const std::map<std::string, std::string>& env, const fs::path& log, const std::string& tunnel,
                       pid_t& pid, std::size_t& beforeConnect);
  // The same on a program already showing the tunnel list.
  void ConnectFromList(pid_t pid, const fs::path& log, const std::string& tunnel, std::size_t& beforeConnect);

  // The WireGuard cases' needs: xdotool, wireguard-go, curl and python3
  // (its http.server serves `page` as hello.txt on wireguard-go's interface
  // address, which only the tunnel reaches). Empty when all runs, else why
  // not; `curl` is then curl's path.
  std::string StartWireguardWeb(WireguardLab& wg, const std::string& name, const std::string& page, std::string& curl);
  // curl for hello.txt through the program's mixed port (7890 by default),
  // inside the namespace; what it printed.
  std::string FetchHelloInside(const vexo::platform::testing::NetNamespace& ns, const std::string& curl,
                               const std::string& name, const std::string& mixedProxy);

  std::string xvfb_;
  fs::path root_;
  int display_ = -1;
  // A folder another user reaches, for a program run as that user; declared
  // before the processes, so it is removed after they have ended.
  std::optional<vexo::engine::test_support::ScratchDir> shared_;
  Processes procs_;
};

TEST_F(AppOnXvfb, StartsThroughTheStepsToHomeUnderItsTitle) {
  const fs::path log = root_ / "run.log";
  if (::geteuid() != 0 && FindProgram("xdotool").empty())
    GTEST_SKIP() << "a run without root stops at the administrator dialog; xdotool is not installed";
  const pid_t pid = Start(AcceptedHome("fresh"), log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PassesTheAdministratorDialog(pid, log));
  ASSERT_TRUE(ShowsHome(log));
  const std::string text = ReadFile(log);
  EXPECT_LT(text.find("[ui] route: /splash\n"), text.find("[ui] route: /\n")) << text;
  // Every step is logged, in order.
  std::size_t last = 0;
  for (int step = 1; step <= 60; ++step) {
    const std::size_t at = text.find("[ui] startup: step " + std::to_string(step) + " ");
    ASSERT_NE(at, std::string::npos) << step << "\n" << text;
    EXPECT_TRUE(step == 1 || at > last) << step;
    last = at;
  }
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  EXPECT_TRUE(WindowShown());
}

// A SIGTERM ends the program as the tray's quit item does: the UI module's
// code serves the application to the very end (its event filters see the
// window and the tray icon go) and the exit code is 0.
TEST_F(AppOnXvfb, ASigtermEndsTheRootAppWithExitCodeZero) {
  const fs::path log = root_ / "sigterm.log";
  if (::geteuid() != 0 && FindProgram("xdotool").empty())
    GTEST_SKIP() << "a run without root stops at the administrator dialog; xdotool is not installed";
  const pid_t pid = Start(AcceptedHome("sigterm"), log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(PassesTheAdministratorDialog(pid, log));
  ASSERT_TRUE(LogShows(log, "[ui] startup: background services started\n", kAppStartLimit));
  EndsOnSigterm(pid, log);
}

TEST_F(AppOnXvfb, ACoreOfAnotherApiDefinitionEndsOnTheErrorViewNamingBothHashes) {
  auto env = AcceptedHome("wrong_hash");
  // A developer build looks in this folder before the program's own.
  env["VEXO_CORE_LIBRARY_DIR"] = VEXO_FAKE_CORE_WRONG_HASH_DIR;
  const fs::path log = root_ / "wrong_hash.log";
  ASSERT_GT(Start(env, log), 0);
  ASSERT_TRUE(LogShows(log, "[ui] startup: stopped: ", 30000ms));
  const std::string text = ReadFile(log);
  const std::regex both_hashes(
      R"(startup: stopped: Content hash on the UI side \((-?\d+)\) is different from the core library side \((-?\d+)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, both_hashes)) << text;
  EXPECT_NE(m[1].str(), m[2].str());
  // Nothing after the bridge ran, and no route was opened.
  EXPECT_EQ(text.find("startup: step 8 "), std::string::npos) << text;
  EXPECT_EQ(text.find("[ui] route: "), std::string::npos) << text;
  EXPECT_TRUE(WindowShown());
}

TEST_F(AppOnXvfb, ASecondStartWithAClashLinkOpensImportInTheFirstAndFetchesNothing) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (package nginx-light)";
  // The link's server: every request it gets lands in its access log.
  const fs::path web = root_ / "nginx";
  const int port = StartWeb(nginx, web, {{"s", "proxies: []\n"}});
  ASSERT_GT(port, 0) << ReadFile(web / "error.log");

  auto env = AcceptedHome("link");
  const fs::path first_log = root_ / "link_first.log";
  ASSERT_GT(Start(env, first_log), 0);
  ASSERT_TRUE(ShowsHome(first_log));
  const std::string link = "clash://install-config?url=http://127.0.0.1:" + std::to_string(port) + "/s";
  const pid_t second = StartSecond(env, {link}, "link_second.log");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(first_log).find("[ui] route: /import\n") != std::string::npos; }, 30000ms))
      << ReadFile(first_log) << ReadFile(root_ / "link_second.log");
  // The second start hands the link over and ends.
  EXPECT_EQ(WaitExit(second, 10000ms), 0) << ReadFile(root_ / "link_second.log");
  // Only text for the import screen: no request reached the server, and the
  // link (it may carry a token) is in no log line.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(web / "access.log"), "");
  EXPECT_EQ(ReadFile(first_log).find("install-config"), std::string::npos) << ReadFile(first_log);
}

TEST_F(AppOnXvfb, AFreshHomeAcceptsTheTermsThenContinuesReadOnlyIntoTheRootApp) {
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  std::map<std::string, std::string> env;
  std::vector<std::string> runner;
  fs::path app;
  if (::geteuid() == 0) {
    // The dialog is for runs without the rights: run the program as nobody.
    const std::string setpriv = FindProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "running as root and setpriv (util-linux) is missing";
    // The program and its home go where nobody reaches them: the build
    // tree may lie below a folder only root may enter.
    shared_.emplace("app_xvfb_nobody", vexo::engine::test_support::ScratchReach::OtherUsers);
    app = shared_->path() / "app";
    InstallApp(app);
    vexo::engine::test_support::open_to_other_users(app);
    env = FreshHome("first_run", shared_->path());
    for (const auto& entry : fs::recursive_directory_iterator(shared_->path() / "first_run"))
      ::chown(entry.path().c_str(), 65534, 65534);
    ::chown((shared_->path() / "first_run").c_str(), 65534, 65534);
    runner = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  } else {
    env = FreshHome("first_run");
  }
  const fs::path log = root_ / "first_run.log";
  const pid_t pid = Start(env, log, runner, app);
  ASSERT_GT(pid, 0);
  const fs::path terms = fs::path(env["XDG_DATA_HOME"]) / "vexo-zavira" / "terms.json";
  ASSERT_TRUE(LogShows(log, "[ui] terms: the terms app is shown", 30000ms));
  // Nothing of the core ran before the terms were accepted.
  EXPECT_EQ(ReadFile(log).find("startup: step 7 "), std::string::npos) << ReadFile(log);
  EXPECT_FALSE(fs::exists(terms));
  // The focus starts on "terms-accept": Return presses it.
  ASSERT_TRUE(PressUntil(display_, pid, "Return", [&] { return fs::exists(terms); })) << ReadFile(log);
  EXPECT_NE(ReadFile(terms).find(R"("version": "2026-11-25")"), std::string::npos) << ReadFile(terms);
  ASSERT_TRUE(LogShows(log, "administrator prompt: the dialog is shown", 30000ms));
  EXPECT_EQ(ReadFile(log).find("[ui] route: "), std::string::npos) << ReadFile(log);
  // The focus starts on "Continue (read-only)", never on the restart.
  ASSERT_TRUE(PressUntil(display_, pid, "Return", [&] {
    return ReadFile(log).find("[ui] route: /\n") != std::string::npos;
  })) << ReadFile(log);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("administrator prompt: continuing read-only"), std::string::npos) << text;
  EXPECT_EQ(text.find("restart as administrator requested"), std::string::npos) << text;
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  EXPECT_TRUE(WindowShown());
}

TEST_F(AppOnXvfb, DecliningTheTermsEndsTheProgramWithExitCodeZero) {
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  const fs::path log = root_ / "decline.log";
  const pid_t pid = Start(FreshHome("decline"), log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(LogShows(log, "[ui] terms: the terms app is shown", 30000ms));
  // "terms-decline" sits left of "terms-accept" at the bottom right of the
  // 1280x720 window.
  int code = -1;
  for (int attempt = 0; attempt < 10 && code == -1; ++attempt) {
    ClickInWindowsOf(display_, pid, 1150, 692);
    code = WaitExit(pid, 3000ms);
  }
  Forget(pid);
  EXPECT_EQ(code, 0) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("[ui] terms: declined; quitting"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).find("startup: step 7 "), std::string::npos) << ReadFile(log);
}

TEST_F(AppOnXvfb, ASavedWireGuardTunnelStartsIntoHomeInsideTheWireguardNamespaceKeepingItsRecord) {
  WireguardLab wg;
  if (const std::string why = wg.start(); !why.empty()) GTEST_SKIP() << why;
  auto env = AcceptedHome("saved_wg");
  const std::string conf = wg.clientConf();
  SaveWireGuardTunnel(env, "wg-lab-1", "Lab WireGuard", conf);
  const std::string list = ReadFile(TunnelListFile(env));
  const fs::path log = root_ / "saved_wg.log";
  const pid_t pid = StartInside(wg.peer->ns(), env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  // The program runs in wireguard-go's namespace, not the test's.
  EXPECT_NE(NetNamespaceOf(std::to_string(pid)), NetNamespaceOf("self"));
  EXPECT_FALSE(NetNamespaceOf(std::to_string(pid)).empty());
  EXPECT_TRUE(WindowShown());
  // The list and the text read: no failure, and both are as saved.
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("loading the tunnel list or the app state failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("no saved tunnels"), std::string::npos) << text;
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  EXPECT_EQ(ReadFile(TunnelListFile(env)), list);
  EXPECT_EQ(StoredSecret(env, "zavira_content_wg-lab-1"), conf);
  // The private key is in no log line.
  EXPECT_EQ(text.find(vexo::encoding::base64_encode(wg.clientKey)), std::string::npos);
}

// A TCP listener (by default on wireguard-go's interface address) that
// accepts nothing: a request to it stays open until the client gives up.
// Started inside a namespace, the socket stays there.
class SilentTunnelListener {
 public:
  explicit SilentTunnelListener(wgts::Ipv4 address = wgts::kWgGoTunnelAddress) : address_(address) {}
  ~SilentTunnelListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The port, or 0 when it cannot listen.
  std::uint16_t start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = wgts::address_of(address_, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 4) != 0)
      return 0;
    port_ = wgts::local_port(fd_);
    return port_;
  }
  std::uint16_t port() const { return port_; }

 private:
  wgts::Ipv4 address_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Clicks down a column of points of the window until `done` holds; the
// point that did it, none when none did. The rows and the controls are
// found where the program lays them out at 1280×720; a small column around
// that place keeps the test from depending on a pixel of font metrics.
template <class Pred>
std::optional<std::pair<int, int>> ClickDownUntil(int display, pid_t pid, int x, int fromY, int toY, int step,
                                                  Pred done) {
  for (int y = fromY; y <= toY; y += step) {
    ClickInWindowsOf(display, pid, x, y);
    if (WaitFor(done, 1500ms)) return std::pair{x, y};
  }
  return std::nullopt;
}

// Where `line` is in the log after `from`, npos when not (yet).
std::size_t LogLineAfter(const fs::path& log, const std::string& line, std::size_t from) {
  return ReadFile(log).find(line, from);
}

// The last place "[ui] <tag>: <key> at X,Y" logged after `from`, if any:
// a card logs a control's place again whenever it moves.
std::optional<std::pair<int, int>> LoggedPlace(const fs::path& log, const std::string& tag, const std::string& key,
                                               std::size_t from = 0) {
  const std::string text = ReadFile(log).substr(std::min(from, ReadFile(log).size()));
  const std::string prefix = "[ui] " + tag + ": " + key + " at ";
  std::optional<std::pair<int, int>> place;
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + prefix.size())) {
    int x = 0;
    int y = 0;
    if (std::sscanf(text.c_str() + at + prefix.size(), "%d,%d", &x, &y) == 2) place = std::pair{x, y};
  }
  return place;
}

// The place of `key` once it held still for a second: a page slides in
// and logs its controls' places on the way.
std::optional<std::pair<int, int>> SettledPlace(const fs::path& log, const std::string& tag, const std::string& key,
                                                std::size_t from) {
  std::optional<std::pair<int, int>> place;
  if (!WaitFor([&] { return (place = LoggedPlace(log, tag, key, from)).has_value(); }, 20000ms)) return std::nullopt;
  for (int turn = 0; turn < 20; ++turn) {
    std::this_thread::sleep_for(1000ms);
    const auto now = LoggedPlace(log, tag, key, from);
    if (now == place) return place;
    place = now;
  }
  return place;
}

// Waits until the place of `key` holds still and clicks it until `done`
// holds; the place is read again before every click (a rebuild can move the
// control, and a click during a page's slide lands elsewhere).
template <class Pred>
bool ClickLoggedUntil(int display, pid_t pid, const fs::path& log, const std::string& tag, const std::string& key,
                      std::size_t from, Pred done) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    const std::optional<std::pair<int, int>> place = SettledPlace(log, tag, key, from);
    if (!place) return false;
    ClickInWindowsOf(display, pid, place->first, place->second);
    if (WaitFor(done, 3000ms)) return true;
  }
  return false;
}

void AppOnXvfb::StartAndConnect(const std::map<std::string, std::string>& env, const fs::path& log,
                                const std::string& tunnel, pid_t& pid, std::size_t& beforeConnect) {
  pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());
  ConnectFromList(pid, log, tunnel, beforeConnect);
}

void AppOnXvfb::ConnectFromList(pid_t pid, const fs::path& log, const std::string& tunnel, std::size_t& beforeConnect) {
  const std::size_t from = ReadFile(log).size();
  // The list takes the left 40 % of the 1280×720 window: its rows begin
  // under the header and the search row.
  ASSERT_TRUE(ClickDownUntil(display_, pid, 250, 120, 400, 12, [&] {
    return LogLineAfter(log, "[ui] route: /zavira/" + tunnel, from) != std::string::npos;
  })) << ReadFile(log);
  // The connect control is the status card's leading square, at the left
  // of the detail pane, under the pane's title row.
  beforeConnect = ReadFile(log).size();
  ASSERT_TRUE(ClickDownUntil(display_, pid, 585, 70, 330, 10, [&] {
    return LogLineAfter(log, "[ui] status card: Connect", beforeConnect) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Connected", 30000ms, beforeConnect));
}

std::string AppOnXvfb::StartWireguardWeb(WireguardLab& wg, const std::string& name, const std::string& page,
                                         std::string& curl) {
  if (FindProgram("xdotool").empty()) return "xdotool is not installed (package xdotool)";
  if (std::string why = wg.start(); !why.empty()) return why;
  curl = FindProgram("curl");
  if (curl.empty()) return "curl is not installed (package curl)";
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : FindProgram("python3");
  if (python.empty()) return "python3 is not installed";
  const fs::path www = root_ / (name + "_www");
  fs::create_directories(www);
  std::ofstream(www / "hello.txt") << page;
  vexo::platform::testing::EnterNamespace inside(wg.peer->ns());
  if (!inside.ok()) {
    ADD_FAILURE() << inside.error();
    return inside.error();
  }
  const pid_t web = Spawn({python, "-m", "http.server", "8080", "--bind", "10.207.0.1", "--directory", www.string()},
                          {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}, www, root_ / (name + "_web.log"));
  if (web <= 0) {
    ADD_FAILURE() << "http.server did not start";
    return "http.server did not start";
  }
  procs_.pids.push_back(web);
  return {};
}

std::string AppOnXvfb::FetchHelloInside(const vexo::platform::testing::NetNamespace& ns, const std::string& curl,
                                        const std::string& name, const std::string& mixedProxy) {
  vexo::platform::testing::EnterNamespace inside(ns);
  if (!inside.ok()) {
    ADD_FAILURE() << inside.error();
    return {};
  }
  const fs::path out = root_ / (name + "_curl.log");
  const pid_t fetch = Spawn(
      {curl, "-q", "-sS", "-f", "--max-time", "20", "--proxy", mixedProxy, "http://10.207.0.1:8080/hello.txt"}, {},
      root_, out);
  if (fetch <= 0) {
    ADD_FAILURE() << "curl did not start";
    return {};
  }
  EXPECT_EQ(WaitExit(fetch, 30000ms), 0) << ReadFile(out);
  return ReadFile(out);
}

TEST_F(AppOnXvfb, ASavedWireGuardTunnelConnectsFromItsPaneShowsTheHandshakeAndDisconnects) {
  WireguardLab wg;
  std::string curl;
  if (const std::string why = StartWireguardWeb(wg, "wg", "hello over wireguard\n", curl); !why.empty())
    GTEST_SKIP() << why;
  ASSERT_FALSE(HasFailure());
  auto env = AcceptedHome("wg_connect");
  SaveWireGuardTunnel(env, "wg-lab-1", "Lab WireGuard", wg.clientConf());
  SaveTunOff(env);
  const fs::path log = root_ / "wg_connect.log";
  const pid_t pid = StartInside(wg.peer->ns(), env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());

  // The list takes the left 40 % of the 1280×720 window: under the 56 px
  // header and the search row, the "AVAILABLE" label, then the tunnel's row.
  // A tap opens its pane by replacing the location.
  const std::string opened = "[ui] route: /zavira/wg-lab-1";
  ASSERT_TRUE(ClickDownUntil(display_, pid, 250, 120, 260, 12, [&] {
    return ReadFile(log).find(opened) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Disconnected\n", 10000ms));
  // Nothing connects on a tap.
  EXPECT_EQ(ReadFile(log).find("[ui] status card: Connecting"), std::string::npos) << ReadFile(log);

  // The connect control is the status card's leading square, at the left of
  // the detail pane (from x = 513), under the pane's title row.
  const std::size_t beforePress = ReadFile(log).size();
  const auto press = ClickDownUntil(display_, pid, 585, 70, 330, 10, [&] {
    return LogLineAfter(log, "[ui] status card: Connect", beforePress) != std::string::npos;
  });
  ASSERT_TRUE(press) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Connected", 30000ms, beforePress));
  // A page behind wireguard-go comes through the program's mixed port
  // (7890 by default).
  const std::string mixedProxy = "http://127.0.0.1:7890";
  EXPECT_EQ(FetchHelloInside(wg.peer->ns(), curl, "wg_connect", mixedProxy), "hello over wireguard\n")
      << CommandOutput("nsenter --net=/proc/" + std::to_string(pid) + "/ns/net wg show all 2>&1");
  // The handshake time is there once connected (a request to a listener
  // behind wireguard-go that never answers also keeps a connection open
  // through a few statistics frames).
  SilentTunnelListener silent;
  {
    vexo::platform::testing::EnterNamespace inside(wg.peer->ns());
    ASSERT_TRUE(inside.ok()) << inside.error();
    ASSERT_NE(silent.start(), 0) << std::strerror(errno);
    const pid_t held = Spawn({curl, "-q", "-sS", "--max-time", "8", "--proxy", mixedProxy,
                              "http://10.207.0.1:" + std::to_string(silent.port()) + "/held"},
                             {}, root_, root_ / "wg_connect_held.log");
    ASSERT_GT(held, 0);
    procs_.pids.push_back(held);
  }
  // wireguard-go answered the handshake: "Connected" with its time.
  const std::regex handshake(R"(\[ui\] status card: Connected · Handshake [0-9.]+m?s\n)");
  ASSERT_TRUE(WaitFor([&] { return std::regex_search(ReadFile(log).substr(beforePress), handshake); }, 30000ms))
      << ReadFile(log);

  // A second press disconnects.
  const std::size_t beforeSecond = ReadFile(log).size();
  bool disconnected = false;
  for (int attempt = 0; attempt < 5 && !disconnected; ++attempt) {
    ClickInWindowsOf(display_, pid, press->first, press->second);
    disconnected = WaitFor(
        [&] { return LogLineAfter(log, "[ui] status card: Disconnected\n", beforeSecond) != std::string::npos; },
        6000ms);
  }
  EXPECT_TRUE(disconnected) << ReadFile(log);
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  // The private key is in no log line.
  EXPECT_EQ(text.find(vexo::encoding::base64_encode(wg.clientKey)), std::string::npos);
}

// The screen as it is, as <name>.png in the folder VEXO_TEST_SHOTS names;
// nothing without it (or without xwd and netpbm).
void Screenshot(int display, const std::string& name) {
  const char* folder = std::getenv("VEXO_TEST_SHOTS");
  if (folder == nullptr || *folder == '\0' || FindProgram("xwd").empty() || FindProgram("pnmtopng").empty()) return;
  const fs::path shot = fs::path(folder) / (name + ".png");
  (void)CommandOutput("xwd -root -display :" + std::to_string(display) + " | xwdtopnm 2>/dev/null | pnmtopng > '" +
                      shot.string() + "' 2>/dev/null");
}

// A WireGuard tunnel counts as connected only once its server answered the
// first handshake: against wireguard-go that does not know the tunnel's key
// the card stays "Connecting…" and then shows the handshake failure; once
// the server knows the key, the next press shows "Connected" with the
// handshake time, with no traffic sent.
TEST_F(AppOnXvfb, AWireGuardTunnelStaysConnectingUntilItsServerAnswersTheHandshake) {
  WireguardLab wg;
  if (const std::string why = wg.start(); !why.empty()) GTEST_SKIP() << why;
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  // The server forgets our key: it drops every initiation of ours.
  const std::string ourKey = vexo::encoding::base64_encode(
      vexo::engine::proxy::wg::noise::x25519_public_key(wg.clientKey));
  auto forgotten = wg.peer->wg_set({"peer", ourKey, "remove"});
  ASSERT_TRUE(forgotten) << forgotten.error();
  auto env = AcceptedHome("wg_silent");
  SaveWireGuardTunnel(env, "wg-lab-1", "Lab WireGuard", wg.clientConf());
  SaveTunOff(env);
  const fs::path log = root_ / "wg_silent.log";
  const pid_t pid = StartInside(wg.peer->ns(), env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());
  ASSERT_TRUE(ClickDownUntil(display_, pid, 250, 120, 260, 12, [&] {
    return ReadFile(log).find("[ui] route: /zavira/wg-lab-1") != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Disconnected\n", 10000ms));

  const std::size_t beforePress = ReadFile(log).size();
  const auto press = ClickDownUntil(display_, pid, 585, 70, 330, 10, [&] {
    return LogLineAfter(log, "[ui] status card: Connecting", beforePress) != std::string::npos;
  });
  ASSERT_TRUE(press) << ReadFile(log);
  std::this_thread::sleep_for(3000ms);  // only for the picture of the waiting card
  Screenshot(display_, "B_wg_handshake_waiting");
  // The handshake limit is 15 s; the failure follows it.
  const std::string failed = "[ui] status card: Error · handshake timed out after 15s\n";
  ASSERT_TRUE(WaitFor([&] { return LogLineAfter(log, failed, beforePress) != std::string::npos; }, 40000ms))
      << ReadFile(log);
  EXPECT_EQ(LogLineAfter(log, "[ui] status card: Connected", beforePress), std::string::npos) << ReadFile(log);
  Screenshot(display_, "B_wg_handshake_failed");

  // The server learns the key: the next press connects with its time.
  auto known = wg.peer->wg_set({"peer", ourKey, "allowed-ips", "10.207.0.2/32"});
  ASSERT_TRUE(known) << known.error();
  ASSERT_TRUE(LogShows(log, "[ui] status card: Disconnected\n", 10000ms, beforePress));
  const std::size_t beforeSecond = ReadFile(log).size();
  const std::regex handshake(R"(\[ui\] status card: Connected · Handshake [0-9.]+m?s\n)");
  bool connected = false;
  for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
    ClickInWindowsOf(display_, pid, press->first, press->second);
    connected = WaitFor([&] { return std::regex_search(ReadFile(log).substr(beforeSecond), handshake); }, 30000ms);
  }
  ASSERT_TRUE(connected) << ReadFile(log);
  EXPECT_EQ(ReadFile(log).substr(beforeSecond).find("[ui] status card: Connected\n"), std::string::npos)
      << "connected before the handshake";
  std::this_thread::sleep_for(1000ms);  // the frame after the logged change
  Screenshot(display_, "B_wg_handshake_connected");
  EXPECT_EQ(ReadFile(log).find("startup: stopped"), std::string::npos);
}

// The lines of `text` that name `needle`.
std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A one-proxy engine configuration as the core writes it for a share link.
std::string ShareLinkYaml(const std::string& link) {
  auto yaml = vexo::core::zavira_url_parser::parse_share_link(link);
  EXPECT_TRUE(yaml.has_value()) << link;
  return yaml ? *yaml : std::string();
}

// The share link of the rig's v2ray server (VMess over plain TCP).
std::string LabVmessLink(int port, const std::string& address = "127.0.0.1") {
  const std::string json = std::string(R"({"v":"2","ps":"Lab VMess","add":")") + address + R"(","port":")" +
                           std::to_string(port) + R"(","id":")" + vexo::engine::proxy::vmess::v2ray_test::kUserId +
                           R"(","aid":"0","net":"tcp","type":"none","tls":""})";
  return "vmess://" +
         vexo::encoding::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// The rig of the clash tunnel cases: a namespace of the test's own entered
// (the engine asks its default resolvers and listens on the default mixed
// port: nothing leaves it), nginx with the rig's CA, and v2ray, all inside.
struct ClashLab {
  // Where the servers are reached: another address is given to the
  // namespace's loopback device and the servers listen on every address.
  std::string serverAddress = "127.0.0.1";
  // Runs on nginx before it starts (log formats, locations).
  std::function<void(vexo::engine::test_support::Nginx&)> configure;
  std::optional<vexo::platform::testing::NetNamespace> ns;
  std::optional<vexo::platform::testing::EnterNamespace> inside;
  std::optional<vexo::engine::test_support::ScratchDir> dir;
  std::optional<vexo::engine::test_support::TestCertificates> certs;
  std::optional<vexo::engine::test_support::Nginx> nginx;
  vexo::engine::proxy::vmess::v2ray_test::V2rayServer v2ray;
  std::string curl;

  // Empty when all of it runs, else why not: a skip, or a failure when it
  // begins with "failed: ".
  std::string start(const std::string& name) {
    namespace ts = vexo::engine::test_support;
    if (FindProgram("xdotool").empty()) return "xdotool is not installed (package xdotool)";
    if (auto why = vexo::platform::testing::netns_unavailable_reason()) return *why;
    auto found = ts::require_program("curl", "curl");
    if (!found) return found.error();
    curl = *found;
    auto made = vexo::platform::testing::NetNamespace::create(name);
    if (!made) return "failed: " + made.error();
    ns.emplace(std::move(*made));
    inside.emplace(*ns);
    if (!inside->ok()) return "failed: " + inside->error();
    if (serverAddress != "127.0.0.1") {
      if (auto added = ns->ip({"addr", "add", serverAddress + "/32", "dev", "lo"}); !added)
        return "failed: " + added.error();
      v2ray.listen_on("0.0.0.0");
    }
    dir.emplace("app-xvfb-" + name);
    auto certificates = ts::make_test_certificates(dir->path());
    if (!certificates) return certificates.error();
    certs = *certificates;
    fs::create_directories(dir->path() / "nginx");
    nginx.emplace(dir->path() / "nginx", *certs);
    if (configure) configure(*nginx);
    if (auto started = nginx->start(); !started) return started.error();
    if (auto why = v2ray.start(0, false); !why.empty()) return why;
    return {};
  }

  // A page of nginx fetched through the program's mixed port.
  vexo::engine::test_support::RunResult fetch(const std::string& page) const {
    return vexo::engine::test_support::run_program(
        {curl, "-q", "-sS", "-f", "--max-time", "20", "--proxy", "http://127.0.0.1:7890", nginx->http(page)},
        dir->path());
  }
};

TEST_F(AppOnXvfb, AConnectedClashTunnelOverV2raySwitchesToASecondOverTrojanThatAloneCarriesCurl) {
  namespace ts = vexo::engine::test_support;
  namespace v2 = vexo::engine::proxy::vmess::v2ray_test;
  namespace tj = vexo::engine::proxy::trojan::trojan_test;
  ClashLab lab;
  const std::string why = lab.start("clash-switch");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  auto& nginx = *lab.nginx;
  auto& v2ray = lab.v2ray;
  const std::string pageText = "served through a clash tunnel\n";
  nginx.serve("clash.txt", pageText);
  tj::TrojanServer trojan;
  if (auto trojanWhy = trojan.start(nginx.http_port(), *lab.certs); !trojanWhy.empty()) GTEST_SKIP() << trojanWhy;

  const std::string vmessLink = LabVmessLink(v2ray.port());
  const std::string trojanLink = std::string("trojan://") + tj::kPassword +
                                 "@127.0.0.1:" + std::to_string(trojan.port()) + "?sni=localhost#Lab%20Trojan";
  auto env = AcceptedHome("clash_switch");
  // The trojan server's certificate is of the rig's CA: the core trusts it
  // as a system store, nothing skips the check.
  env["SSL_CERT_FILE"] = lab.certs->ca.string();
  SaveClashTunnels(env, {{"clash-vmess", "Lab VMess", ShareLinkYaml(vmessLink)},
                         {"clash-trojan", "Lab Trojan", ShareLinkYaml(trojanLink)}});
  ASSERT_FALSE(HasFatalFailure());
  SaveTunOff(env);
  const fs::path log = root_ / "clash_switch.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());

  const auto fetch = [&] { return lab.fetch("clash.txt"); };
  const std::string toNginx = "127.0.0.1:" + std::to_string(nginx.http_port());

  // The first: tap its row, press the connect control on its pane.
  ASSERT_TRUE(ClickDownUntil(display_, pid, 250, 120, 400, 12, [&] {
    return ReadFile(log).find("[ui] route: /zavira/clash-vmess") != std::string::npos;
  })) << ReadFile(log);
  const std::size_t beforeFirst = ReadFile(log).size();
  const auto press = ClickDownUntil(display_, pid, 585, 70, 330, 10, [&] {
    return LogLineAfter(log, "[ui] status card: Connect", beforeFirst) != std::string::npos;
  });
  ASSERT_TRUE(press) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Connected", 30000ms, beforeFirst));
  const auto overVmess = fetch();
  EXPECT_EQ(overVmess.exit_code, 0) << overVmess.err;
  EXPECT_EQ(overVmess.out, pageText);
  EXPECT_NE(ReadFile(v2ray.access_log()).find(toNginx), std::string::npos) << ReadFile(v2ray.access_log());
  EXPECT_EQ(Occurrences(trojan.log(), "requested connection to " + toNginx), 0u) << trojan.log();

  // The second: its row, then its connect control asks first.
  const std::size_t beforeSecondRow = ReadFile(log).size();
  ASSERT_TRUE(ClickDownUntil(display_, pid, 250, 120, 400, 12, [&] {
    return LogLineAfter(log, "[ui] route: /zavira/clash-trojan", beforeSecondRow) != std::string::npos;
  })) << ReadFile(log);
  const std::size_t beforeSecond = ReadFile(log).size();
  bool asked = false;
  for (int attempt = 0; attempt < 5 && !asked; ++attempt) {
    ClickInWindowsOf(display_, pid, press->first, press->second);
    asked = WaitFor([&] { return LogLineAfter(log, "[ui] dialog shown: switch\n", beforeSecond) != std::string::npos; },
                    3000ms);
  }
  ASSERT_TRUE(asked) << ReadFile(log);
  // Nothing switched before the answer.
  EXPECT_EQ(LogLineAfter(log, "[ui] status card: Connect", beforeSecond), std::string::npos) << ReadFile(log);
  // The focus starts on "Disconnect & Connect": Return presses it.
  ASSERT_TRUE(PressUntil(display_, pid, "Return", [&] {
    return LogLineAfter(log, "[ui] dialog answered: switch", beforeSecond) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_NE(LogLineAfter(log, "[ui] dialog answered: switch yes\n", beforeSecond), std::string::npos) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Connected", 30000ms, beforeSecond));

  // Only the trojan server carries curl's request now.
  const std::size_t v2rayBefore = Occurrences(ReadFile(v2ray.access_log()), toNginx);
  const auto overTrojan = fetch();
  EXPECT_EQ(overTrojan.exit_code, 0) << overTrojan.err;
  EXPECT_EQ(overTrojan.out, pageText);
  EXPECT_EQ(Occurrences(trojan.log(), "requested connection to " + toNginx), 1u) << trojan.log();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Occurrences(ReadFile(v2ray.access_log()), toNginx), v2rayBefore) << ReadFile(v2ray.access_log());
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  // The trojan password is in no log line.
  EXPECT_EQ(text.find(tj::kPassword), std::string::npos);

  // A SIGTERM with the tunnel up: its disconnect ends before the program
  // does, not the exit's give-up after its limit.
  const std::size_t beforeQuit = ReadFile(log).size();
  ASSERT_NO_FATAL_FAILURE(EndsOnSigterm(pid, log));
  EXPECT_NE(LogLineAfter(log, "[ActiveZaviraController] exit: the tunnel's disconnect ended", beforeQuit),
            std::string::npos)
      << ReadFile(log);
  EXPECT_EQ(LogLineAfter(log, "[ActiveZaviraController] exit: the tunnel's disconnect did not end", beforeQuit),
            std::string::npos)
      << ReadFile(log);
}


// Clicks along a row of points of the window, left to right, until `done`
// holds; whether it did.
template <class Pred>
bool ClickAcrossUntil(int display, pid_t pid, int y, int fromX, int toX, int step, Pred done) {
  for (int x = fromX; x <= toX; x += step) {
    ClickInWindowsOf(display, pid, x, y);
    if (WaitFor(done, 1500ms)) return true;
  }
  return false;
}

TEST_F(AppOnXvfb, AStarterPackInstalledFromTheCatalogueOpensInItsEditor) {
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  const fs::path log = root_ / "catalogue.log";
  const pid_t pid = Start(AcceptedHome("catalogue"), log);
  ASSERT_GT(pid, 0);
  const auto logged = [&](const std::string& line) { return ReadFile(log).find(line) != std::string::npos; };
  ASSERT_TRUE(PassesTheAdministratorDialog(pid, log));
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());

  // The home header's first button leads to the routing page, whose
  // presets header opens the catalogue.
  ASSERT_TRUE(ClickAcrossUntil(display_, pid, 28, 300, 520, 16, [&] { return logged("[ui] route: /routing\n"); }))
      << ReadFile(log);
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "routing screen", "Starter packs", 0, [&] {
    return logged("[ui] route: /preset-catalog\n");
  })) << ReadFile(log);
  // The first card's install button, at the right of the 1280 px page.
  const std::string opened = "[ui] route: /preset/Russian%20Default%20All\n";
  ASSERT_TRUE(ClickDownUntil(display_, pid, 1200, 60, 400, 8, [&] { return logged(opened); })) << ReadFile(log);
  // The route opens only after the core stored the pack.
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("Install failed"), std::string::npos) << text;
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
}

TEST_F(AppOnXvfb, TestAllOnAClashTunnelOfTwoSelectGroupsFillsEveryDelayFromTheProbeTarget) {
  namespace ts = vexo::engine::test_support;
  namespace v2 = vexo::engine::proxy::vmess::v2ray_test;
  namespace tj = vexo::engine::proxy::trojan::trojan_test;
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  if (auto why = vexo::platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto ns = vexo::platform::testing::NetNamespace::create("clash-test-all");
  ASSERT_TRUE(ns.has_value()) << ns.error();
  vexo::platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  ts::ScratchDir dir{"app-xvfb-test-all"};
  auto certs = ts::make_test_certificates(dir.path());
  if (!certs) GTEST_SKIP() << certs.error();
  // The probe target: nginx answering 204, each answer a line of its log.
  fs::create_directories(dir.path() / "nginx");
  const fs::path probeLog = dir.path() / "nginx" / "probe.log";
  ts::Nginx nginx(dir.path() / "nginx", *certs);
  nginx.add_http_block_config("log_format probe '$status';");
  nginx.add_http_config("location = /probe_204 { access_log " + probeLog.string() + " probe; return 204; }");
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  v2::V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  tj::TrojanServer trojan;
  if (auto why = trojan.start(nginx.http_port(), *certs); !why.empty()) GTEST_SKIP() << why;

  // Four VMess members (one server) and two trojan members.
  const std::vector<std::string> vmessMembers{"vm1", "vm2", "vm3", "vm4"};
  const std::vector<std::string> trojanMembers{"tj1", "tj2"};
  // Written as the core writes a share link's configuration, with two
  // groups: the tunnel's outbound "PROXY" over VMess and "trojan".
  std::string yaml =
      "tun:\n  enable: true\n  stack: system\n  device-id: VexoWGRouting\n  mtu: 1380\n  route-all: true\n"
      "  dns-hijack:\n  - any:53\nproxies:\n";
  for (const auto& name : vmessMembers)
    yaml += "- name: " + name + "\n  type: vmess\n  server: 127.0.0.1\n  port: " + std::to_string(v2ray.port()) +
            "\n  uuid: " + v2::kUserId + "\n  alterId: 0\n  cipher: auto\n  udp: true\n  network: tcp\n";
  for (const auto& name : trojanMembers)
    yaml += "- name: " + name + "\n  type: trojan\n  server: 127.0.0.1\n  port: " + std::to_string(trojan.port()) +
            "\n  password: " + tj::kPassword + "\n  udp: true\n  sni: localhost\n  network: tcp\n";
  const auto group = [](const std::string& name, const std::vector<std::string>& members) {
    std::string text = "- name: " + name + "\n  type: select\n  proxies:\n";
    for (const auto& m : members) text += "  - " + m + "\n";
    return text;
  };
  yaml += "proxy-groups:\n" + group("PROXY", vmessMembers) + group("trojan", trojanMembers) + "rules:\n- MATCH,PROXY\n";
  auto env = AcceptedHome("clash_test_all");
  // The trojan server's certificate is of the rig's CA, trusted as a
  // system store; every delay probe goes to the loopback nginx.
  env["SSL_CERT_FILE"] = certs->ca.string();
  env["VEXO_TEST_DELAY_URL"] = nginx.http("probe_204");
  SaveClashTunnels(env, {{"clash-groups", "Lab Groups", yaml}});
  ASSERT_FALSE(HasFatalFailure());
  SaveTunOff(env);
  const fs::path log = root_ / "clash_test_all.log";
  pid_t pid = -1;
  std::size_t beforeConnect = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(env, log, "clash-groups", pid, beforeConnect));

  // Every member of both groups shows a measured delay, in milliseconds.
  const auto allFilled = [&] {
    const std::string now = ReadFile(log);
    for (const auto& [group, members] : {std::pair{"PROXY", vmessMembers}, std::pair{"trojan", trojanMembers}})
      for (const auto& m : members)
        if (!std::regex_search(
                now, std::regex(std::string(R"(\[ui\] proxy groups card: )") + group + " " + m + R"( \d+ ms\n)")))
          return false;
    return true;
  };
  // The button moves while the card fills in: the press is clicked where it
  // settled and counts once the card took it (the connect's own checks
  // probe the same target, so a new answer proves no press).
  const std::size_t probesBefore = ReadFile(probeLog).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "proxy groups card", "Test all", beforeConnect, [&] {
    return LogLineAfter(log, "[ui] proxy groups card: testing all", beforeConnect) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(WaitFor(allFilled, 60000ms)) << ReadFile(log) << ReadFile(probeLog) << nginx.error_log();
  const std::string shown = ReadFile(log);
  // Each member's probe, and the engine's GLOBAL group's, reached nginx and
  // got its 204 (a member that is itself a group makes the engine probe the
  // group's members too, so the sweep sends more than one per member).
  const std::string probes = ReadFile(probeLog).substr(probesBefore);
  EXPECT_GE(Occurrences(probes, "204\n"), vmessMembers.size() + trojanMembers.size()) << probes;
  EXPECT_EQ(Occurrences(probes, "\n"), Occurrences(probes, "204\n")) << probes;
  EXPECT_EQ(shown.find("startup: stopped"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(tj::kPassword), std::string::npos);
  EXPECT_EQ(shown.find("127.0.0.1:" + std::to_string(nginx.http_port())), std::string::npos);
}

// A download through the program's mixed port over a connected Clash
// tunnel (v2ray, TUN off) moves the pane's throughput card: the card logs
// what it shows, and a receive rate in KB or MB per second appears while
// curl reads a large file from nginx.
TEST_F(AppOnXvfb, TheThroughputCardMovesWhileCurlDownloadsThroughTheMixedPort) {
  namespace ts = vexo::engine::test_support;
  namespace v2 = vexo::engine::proxy::vmess::v2ray_test;
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  if (auto why = vexo::platform::testing::netns_unavailable_reason()) GTEST_SKIP() << *why;
  auto curl = ts::require_program("curl", "curl");
  if (!curl) GTEST_SKIP() << curl.error();
  auto ns = vexo::platform::testing::NetNamespace::create("cards-rate");
  ASSERT_TRUE(ns.has_value()) << ns.error();
  vexo::platform::testing::EnterNamespace inside(*ns);
  ASSERT_TRUE(inside.ok()) << inside.error();
  ts::ScratchDir dir{"app-xvfb-cards"};
  auto certs = ts::make_test_certificates(dir.path());
  if (!certs) GTEST_SKIP() << certs.error();
  fs::create_directories(dir.path() / "nginx");
  ts::Nginx nginx(dir.path() / "nginx", *certs);
  if (auto started = nginx.start(); !started) GTEST_SKIP() << started.error();
  nginx.serve("large.bin", std::string(std::size_t{24} << 20, 'z'));
  v2::V2rayServer v2ray;
  if (auto why = v2ray.start(0, false); !why.empty()) GTEST_SKIP() << why;
  const std::string vmessLink = LabVmessLink(v2ray.port());
  auto env = AcceptedHome("cards_rate");
  SaveClashTunnels(env, {{"clash-vmess", "Lab VMess", ShareLinkYaml(vmessLink)}});
  ASSERT_FALSE(HasFatalFailure());
  SaveTunOff(env);
  const fs::path log = root_ / "cards_rate.log";
  pid_t pid = -1;
  std::size_t beforeConnect = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(env, log, "clash-vmess", pid, beforeConnect));

  // Slowed down so that the download spans several statistics ticks.
  const std::size_t beforeDownload = ReadFile(log).size();
  const pid_t download = Spawn({*curl, "-q", "-sS", "-f", "--max-time", "60", "--limit-rate", "3M", "-o", "/dev/null",
                                "--proxy", "http://127.0.0.1:7890", nginx.http("large.bin")},
                               {}, dir.path(), root_ / "cards_rate_curl.log");
  ASSERT_GT(download, 0);
  const std::regex moving(R"(\[ui\] throughput card: rx [0-9.]+ (KB|MB)/s tx )");
  const bool moved = WaitFor([&] { return std::regex_search(ReadFile(log).substr(beforeDownload), moving); }, 30000ms);
  EXPECT_EQ(WaitExit(download, 70000ms), 0) << ReadFile(root_ / "cards_rate_curl.log");
  EXPECT_TRUE(moved) << ReadFile(log).substr(beforeDownload);
  EXPECT_NE(ReadFile(v2ray.access_log()).find("127.0.0.1:" + std::to_string(nginx.http_port())), std::string::npos)
      << ReadFile(v2ray.access_log());
}

// The lab subscription: three VLESS and two Trojan servers on documentation
// addresses (the import never connects to them; loopback entries of a
// provider are read as notices, not servers).
// A clash link that hands the subscription at `address` over as "Work".
std::string SubscriptionLink(const std::string& address) {
  return "clash://install-config?url=" + QUrl::toPercentEncoding(QString::fromStdString(address)).toStdString() +
         "&name=Work";
}

std::string LabSubscriptionBody() {
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  std::string body;
  for (int i = 1; i <= 3; ++i)
    body += "vless://" + uuid + "@192.0.2." + std::to_string(20 + i) + ":443?security=tls&sni=localhost#lab-v" +
            std::to_string(i) + "\n";
  for (int i = 1; i <= 2; ++i)
    body += "trojan://lab-password@192.0.2." + std::to_string(30 + i) + ":443?sni=localhost#lab-t" + std::to_string(i) +
            "\n";
  return body;
}

// A subscription at `address` handed over by a clash link: nothing is
// fetched until Check, then it is imported with its servers, and the same
// link again shows the one already added instead of a second fetch.
void AppOnXvfb::HandOverFetchImportAndHandOverAgain(std::map<std::string, std::string> env, const std::string& address,
                                                    const fs::path& accessLog) {
  const fs::path log = fs::path(env.at("HOME")).parent_path() / "app.log";
  const pid_t app = Start(env, log);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(ShowsHome(log));
  const std::string link = SubscriptionLink(address);
  HandOver(env, {link}, "handover_second.log");
  ASSERT_TRUE(LogShows(log, "[ui] import screen: kind=2 check=shown", 30000ms));
  EXPECT_EQ(ReadFile(accessLog), "");

  // Check has the keyboard: one press fetches, the next imports.
  ASSERT_TRUE(PressUntil(display_, app, "space", [&] { return !ReadFile(accessLog).empty(); })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "import=1 busy=0", 30000ms));
  EXPECT_NE(ReadFile(log).find("[ui] import screen: servers=5 skipped=0"), std::string::npos) << ReadFile(log);
  ASSERT_TRUE(PressUntil(display_, app, "space", [&] {
    return ReadFile(log).find("[ui] import screen: added") != std::string::npos;
  })) << ReadFile(log);
  const std::string tunnels = ReadFile(TunnelListFile(env));
  for (const char* name : {"lab-v1", "lab-v2", "lab-v3", "lab-t1", "lab-t2"})
    EXPECT_NE(tunnels.find(name), std::string::npos) << name << "\n" << tunnels;
  const std::string subscriptions = ReadFile(fs::path(env.at("XDG_DATA_HOME")) / "vexo-zavira" / "subscriptions.json");
  EXPECT_NE(subscriptions.find("\"Work\""), std::string::npos) << subscriptions;

  const std::size_t seen = ReadFile(log).size();
  HandOver(env, {link}, "handover_third.log");
  ASSERT_TRUE(LogShows(log, "existing=1", 30000ms, seen));
  EXPECT_EQ(Occurrences(ReadFile(accessLog), "GET /token"), 1u) << ReadFile(accessLog);
  // The address (it may carry a token) is in no log line.
  EXPECT_EQ(ReadFile(log).find("/token"), std::string::npos) << ReadFile(log);
}

TEST_F(AppOnXvfb, ASubscriptionOverHttpIsFetchedOnlyOnCheckImportedAndThenShownAsAdded) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (package nginx-light)";
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  const fs::path web = root_ / "sub_web";
  const int port = StartWeb(nginx, web, {{"token", LabSubscriptionBody()}});
  ASSERT_GT(port, 0) << ReadFile(web / "error.log");
  HandOverFetchImportAndHandOverAgain(AcceptedHome("sub_http"), "http://127.0.0.1:" + std::to_string(port) + "/token",
                                      web / "access.log");
}

TEST_F(AppOnXvfb, ASubscriptionOverHttpsOfATestCaIsFetchedOnlyOnCheckImportedAndThenShownAsAdded) {
  namespace ts = vexo::engine::test_support;
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  const fs::path web = root_ / "sub_tls";
  fs::create_directories(web);
  auto certs = ts::make_test_certificates(web);
  if (!certs) GTEST_SKIP() << certs.error();
  fs::create_directories(web / "nginx");
  ts::Nginx server(web / "nginx", *certs);
  server.add_https_config("access_log " + (web / "access.log").string() + ";");
  if (auto started = server.start(); !started) GTEST_SKIP() << started.error();
  server.serve("token", LabSubscriptionBody());
  auto env = AcceptedHome("sub_https");
  // The core trusts the rig's CA as a system store; nothing skips the check.
  env["SSL_CERT_FILE"] = certs->ca.string();
  HandOverFetchImportAndHandOverAgain(env, server.https("token"), web / "access.log");
}

// Types `text` into the focused control of each shown window of the process
// (the text is one of the test's own: letters, digits and "+/=:").
void TypeInWindowsOf(int display, pid_t pid, const std::string& text) {
  const std::string prefix = XdotoolOn(display);
  for (const std::string& id : ShownWindowsOf(display, pid)) {
    (void)CommandOutput(prefix + "windowfocus --sync " + id + " 2>/dev/null");
    (void)CommandOutput(prefix + "type --delay 15 '" + text + "' 2>/dev/null");
  }
}

// Import at the right end of the import screen's header, then the new
// tunnel's row on the list and the connect control on its pane, all after
// `from` in the log.
::testing::AssertionResult ImportOpenAndConnect(int display, pid_t pid, const fs::path& log, std::size_t from) {
  const auto after = [&](const std::string& line, std::size_t at) {
    return LogLineAfter(log, line, at) != std::string::npos;
  };
  if (!ClickAcrossUntil(display, pid, 31, 1130, 1240, 30, [&] { return after("[ui] import screen: added", from); }))
    return ::testing::AssertionFailure() << "not imported\n" << ReadFile(log);
  if (!WaitFor([&] { return after("[ui] route: /\n", from); }, 30000ms))
    return ::testing::AssertionFailure() << "the list is not back\n" << ReadFile(log);
  if (!ClickDownUntil(display, pid, 250, 120, 400, 12, [&] { return after("[ui] route: /zavira/", from); }))
    return ::testing::AssertionFailure() << "no pane opened\n" << ReadFile(log);
  const std::size_t beforePress = ReadFile(log).size();
  if (!ClickDownUntil(display, pid, 585, 70, 330, 10, [&] { return after("[ui] status card: Connect", beforePress); }))
    return ::testing::AssertionFailure() << "no connect control\n" << ReadFile(log);
  if (!WaitFor([&] { return after("[ui] status card: Connected", beforePress); }, 30000ms))
    return ::testing::AssertionFailure() << "not connected\n" << ReadFile(log);
  return ::testing::AssertionSuccess();
}

TEST_F(AppOnXvfb, AVmessLinkTypedIntoThePastePanelIsImportedAndCarriesCurlThroughV2ray) {
  namespace ts = vexo::engine::test_support;
  namespace v2 = vexo::engine::proxy::vmess::v2ray_test;
  ClashLab lab;
  const std::string why = lab.start("vmess-paste");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  auto& nginx = *lab.nginx;
  auto& v2ray = lab.v2ray;
  const std::string pageText = "served through an imported vmess link\n";
  nginx.serve("vmess.txt", pageText);
  const std::string vmessLink = LabVmessLink(v2ray.port());

  auto env = AcceptedHome("vmess_paste");
  SaveTunOff(env);
  const fs::path log = root_ / "vmess_paste.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  // The screen opened by a link it cannot read: the paste panel shows it and
  // has the keyboard.
  ASSERT_NO_FATAL_FAILURE(HandOver(env, {"clash://install-config?url="}, "vmess_second.log"));
  // The screen composes itself before the handed-over text arrives: the
  // text's refusal is what says it is in the field.
  ASSERT_TRUE(LogShows(log, "[ui] import screen: servers=0 skipped=0 message=1", 30000ms));
  // The handed-over text goes first: an empty field has nothing to say
  // (a first press can come before the window has the focus).
  const std::size_t beforeClearing = ReadFile(log).size();
  ASSERT_TRUE(PressUntil(display_, pid, "ctrl+a BackSpace", [&] {
    return LogLineAfter(log, "[ui] import screen: servers=0 skipped=0 message=0", beforeClearing) != std::string::npos;
  })) << ReadFile(log);
  const std::size_t beforeTyping = ReadFile(log).size();
  TypeInWindowsOf(display_, pid, vmessLink);

  ASSERT_TRUE(LogShows(log, "kind=1 check=hidden existing=0 import=1 busy=0", 30000ms, beforeTyping));
  ASSERT_TRUE(ImportOpenAndConnect(display_, pid, log, beforeTyping));
  const std::string tunnels = ReadFile(TunnelListFile(env));
  EXPECT_NE(tunnels.find("Lab VMess"), std::string::npos) << tunnels;
  const auto fetched = lab.fetch("vmess.txt");
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(fetched.out, pageText);
  EXPECT_NE(ReadFile(v2ray.access_log()).find("127.0.0.1:" + std::to_string(nginx.http_port())), std::string::npos)
      << ReadFile(v2ray.access_log());
  // The link (it holds the user id) is in no log line.
  EXPECT_EQ(ReadFile(log).find(v2::kUserId), std::string::npos);
}

// Types `text` and Return into each shown window of the process other than
// the main one (a dialog it opened).
void TypeIntoDialogsOf(int display, pid_t pid, const std::string& text) {
  const std::string prefix = XdotoolOn(display);
  for (const std::string& id : ShownWindowsOf(display, pid)) {
    if (CommandOutput(prefix + "getwindowname " + id + " 2>/dev/null").starts_with("Vexo Zavira")) continue;
    (void)CommandOutput(prefix + "windowfocus --sync " + id + " 2>/dev/null");
    std::this_thread::sleep_for(200ms);
    (void)CommandOutput(prefix + "type --delay 15 '" + text + "' 2>/dev/null");
    (void)CommandOutput(prefix + "key --clearmodifiers Return 2>/dev/null");
  }
}

TEST_F(AppOnXvfb, AWireGuardConfPickedAsAFileIsImportedAndReachesWireguardGo) {
  WireguardLab wg;
  std::string curl;
  const std::string page = "hello over an imported wireguard file\n";
  if (const std::string why = StartWireguardWeb(wg, "wg_file", page, curl); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(HasFailure());
  const fs::path conf = root_ / "lab_import.conf";
  std::ofstream(conf) << wg.clientConf();
  auto env = AcceptedHome("wg_file");
  SaveTunOff(env);
  const fs::path log = root_ / "wg_file.log";
  const pid_t pid = StartInside(wg.peer->ns(), env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  {
    // The second start finds the first by a socket of the namespace.
    vexo::platform::testing::EnterNamespace inside(wg.peer->ns());
    ASSERT_TRUE(inside.ok()) << inside.error();
    ASSERT_NO_FATAL_FAILURE(HandOver(env, {"clash://install-config?url="}, "wg_file_second.log"));
  }
  // The link was read (and refused) before the File tile at the left of
  // the source row is pressed; its panel's button in the middle of the
  // left pane opens the picker.
  ASSERT_TRUE(LogShows(log, "kind=none check=hidden existing=0 import=0 busy=0", 30000ms));
  const std::size_t beforeTile = ReadFile(log).size();
  ASSERT_TRUE(ClickAcrossUntil(display_, pid, 122, 120, 330, 30, [&] {
    return LogLineAfter(log, "[ui] import screen: composed wide source=0", beforeTile) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(ClickDownUntil(display_, pid, 350, 250, 690, 20, [&] {
    return ReadFile(log).find("[ui] import screen: file dialog shown") != std::string::npos;
  })) << ReadFile(log);
  const std::size_t beforePick = ReadFile(log).size();
  TypeIntoDialogsOf(display_, pid, conf.string());
  ASSERT_TRUE(LogShows(log, "kind=0 check=hidden existing=0 import=1 busy=0", 30000ms, beforePick));
  ASSERT_TRUE(ImportOpenAndConnect(display_, pid, log, beforePick));
  EXPECT_NE(ReadFile(TunnelListFile(env)).find("WireGuard"), std::string::npos) << ReadFile(TunnelListFile(env));
  EXPECT_EQ(FetchHelloInside(wg.peer->ns(), curl, "wg_file", "http://127.0.0.1:7890"), page);
  // The private key is in no log line.
  EXPECT_EQ(ReadFile(log).find(vexo::encoding::base64_encode(wg.clientKey)), std::string::npos);
}

// Turns the wheel down a few notches over a point of each shown window of
// the process.
void ScrollDownInWindowsOf(int display, pid_t pid, int x, int y) {
  const std::string prefix = XdotoolOn(display);
  for (const std::string& id : ShownWindowsOf(display, pid)) {
    (void)CommandOutput(prefix + "mousemove --sync --window " + id + " " + std::to_string(x) + " " + std::to_string(y) +
                        " click --repeat 3 --delay 50 5 2>/dev/null");
  }
}

TEST_F(AppOnXvfb, TappingTheOtherMemberOfASelectorMovesCurlsTrafficAndTheActivityRowsShowIt) {
  namespace tj = vexo::engine::proxy::trojan::trojan_test;
  ClashLab lab;
  const std::string why = lab.start("clash-select");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  auto& nginx = *lab.nginx;
  auto& v2ray = lab.v2ray;
  const std::string pageText = "served through a selector\n";
  nginx.serve("select.txt", pageText);
  // A request that stays open (its server never answers) is among the open
  // connections the activity card lists, whichever member carries it.
  SilentTunnelListener silent(wgts::Ipv4{127, 0, 0, 1});
  ASSERT_NE(silent.start(), 0) << std::strerror(errno);
  tj::TrojanServer trojan;
  if (auto trojanWhy = trojan.start(nginx.http_port(), *lab.certs); !trojanWhy.empty()) GTEST_SKIP() << trojanWhy;

  // One select group "PROXY" over a VMess member (v2ray) and a Trojan one.
  const std::string yaml =
      "mixed-port: 7890\nproxies:\n- name: vm\n  type: vmess\n  server: 127.0.0.1\n  port: " +
      std::to_string(v2ray.port()) + "\n  uuid: " + vexo::engine::proxy::vmess::v2ray_test::kUserId +
      "\n  alterId: 0\n  cipher: auto\n  network: tcp\n- name: tj\n  type: trojan\n  server: 127.0.0.1\n  port: " +
      std::to_string(trojan.port()) + "\n  password: " + tj::kPassword +
      "\n  sni: localhost\n  network: tcp\nproxy-groups:\n- name: PROXY\n  type: select\n  proxies:\n  - vm\n  - tj\n"
      "rules:\n- MATCH,PROXY\n";
  auto env = AcceptedHome("clash_select");
  env["SSL_CERT_FILE"] = lab.certs->ca.string();
  SaveClashTunnels(env, {{"clash-select", "Lab Select", yaml}});
  ASSERT_FALSE(HasFatalFailure());
  SaveTunOff(env);
  const fs::path log = root_ / "clash_select.log";
  pid_t pid = -1;
  std::size_t beforeConnect = 0;
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(env, log, "clash-select", pid, beforeConnect));
  ASSERT_TRUE(LogShows(log, "[ui] proxy groups card: now PROXY vm\n", 20000ms, beforeConnect));

  const std::string toNginx = "127.0.0.1:" + std::to_string(nginx.http_port());
  const std::string toSilent = "127.0.0.1:" + std::to_string(silent.port());
  // A page through the mixed port, then a request held open: its row shows
  // it through the proxy to that address, with the member carrying it.
  const auto carriedAndShownThrough = [&](const std::string& member, std::size_t from) {
    const auto page = lab.fetch("select.txt");
    EXPECT_EQ(page.exit_code, 0) << page.err;
    EXPECT_EQ(page.out, pageText);
    const pid_t held = Spawn(
        {lab.curl, "-q", "-sS", "--max-time", "8", "--proxy", "http://127.0.0.1:7890", "http://" + toSilent + "/held"},
        {}, root_, root_ / ("clash_select_held_" + member + ".log"));
    EXPECT_GT(held, 0);
    procs_.pids.push_back(held);
    return WaitFor(
        [&] {
          const std::string text = ReadFile(log).substr(from);
          const std::string row = "[ui] activity card: PROXY " + toSilent + " ";
          for (auto at = text.find(row); at != std::string::npos; at = text.find(row, at + row.size())) {
            const std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find(member + " → PROXY") != std::string::npos ||
                line.find("PROXY → " + member) != std::string::npos)
              return true;
          }
          return false;
        },
        20000ms);
  };
  EXPECT_TRUE(carriedAndShownThrough("vm", beforeConnect)) << ReadFile(log).substr(beforeConnect);
  EXPECT_NE(ReadFile(v2ray.access_log()).find(toNginx), std::string::npos) << ReadFile(v2ray.access_log());
  EXPECT_EQ(Occurrences(trojan.log(), "requested connection to " + toNginx), 0u) << trojan.log();

  // The tile opens on a tap; its member rows lie under the fold of the
  // pane, which the wheel scrolls until the Trojan member's row has a place.
  const std::size_t beforeTap = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "proxy groups card", "tile PROXY", beforeConnect, [&] {
    return LogLineAfter(log, "[ui] proxy groups card: opened PROXY\n", beforeTap) != std::string::npos;
  })) << ReadFile(log);
  bool rowShown = false;
  for (int turn = 0; turn < 10 && !rowShown; ++turn) {
    rowShown = LoggedPlace(log, "proxy groups card", "member PROXY/tj", beforeTap).has_value() ||
               (ScrollDownInWindowsOf(display_, pid, 900, 400),
                WaitFor([&] { return LoggedPlace(log, "proxy groups card", "member PROXY/tj", beforeTap).has_value(); },
                        1500ms));
  }
  ASSERT_TRUE(rowShown) << ReadFile(log).substr(beforeTap);
  const std::size_t beforeMember = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "proxy groups card", "member PROXY/tj", beforeTap, [&] {
    return LogLineAfter(log, "[ui] proxy groups card: selecting PROXY\n", beforeMember) != std::string::npos;
  })) << ReadFile(log);
  // The engine's next snapshot carries the new choice.
  ASSERT_TRUE(LogShows(log, "[ui] proxy groups card: now PROXY tj\n", 20000ms, beforeMember));
  EXPECT_EQ(LogLineAfter(log, "Failed to switch", beforeMember), std::string::npos) << ReadFile(log);

  // Only the trojan server carries curl's next requests.
  const std::size_t v2rayBefore = Occurrences(ReadFile(v2ray.access_log()), toNginx);
  EXPECT_TRUE(carriedAndShownThrough("tj", beforeMember)) << ReadFile(log).substr(beforeMember);
  EXPECT_EQ(Occurrences(trojan.log(), "requested connection to " + toNginx), 1u) << trojan.log();
  EXPECT_EQ(Occurrences(ReadFile(v2ray.access_log()), toNginx), v2rayBefore) << ReadFile(v2ray.access_log());
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  EXPECT_EQ(text.find(tj::kPassword), std::string::npos);
}

TEST_F(AppOnXvfb, ASubscriptionCardExpandsTestsItsLiveServersNamesWhatWasNotLoadedAndSendsTheDeviceIdOnlyAfterSend) {
  namespace ts = vexo::engine::test_support;
  namespace tj = vexo::engine::proxy::trojan::trojan_test;
  // A provider's servers on loopback are read as notices: the servers get
  // an address of their own on the namespace's loopback device.
  const std::string serverAddress = "10.77.0.1";
  ClashLab lab;
  lab.serverAddress = serverAddress;
  const fs::path hwidLog = root_ / "sub_card_hwid.log";
  lab.configure = [&](ts::Nginx& nginx) {
    nginx.add_http_block_config("log_format hwid '$request_uri hwid=[$http_x_hwid]';");
    nginx.add_http_config("location = /sub { access_log " + hwidLog.string() +
                          " hwid; }\n"
                          "location = /probe_204 { return 204; }");
  };
  const std::string why = lab.start("sub-card");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  auto& nginx = *lab.nginx;
  tj::TrojanServer trojan;
  trojan.listen_on("0.0.0.0");
  if (auto trojanWhy = trojan.start(nginx.http_port(), *lab.certs); !trojanWhy.empty()) GTEST_SKIP() << trojanWhy;
  const std::string links = LabVmessLink(lab.v2ray.port(), serverAddress) + "\ntrojan://" + tj::kPassword + "@" +
                            serverAddress + ":" + std::to_string(trojan.port()) + "?sni=localhost#Lab%20Trojan\n";
  nginx.serve("sub", links);

  auto env = AcceptedHome("sub_card");
  env["SSL_CERT_FILE"] = lab.certs->ca.string();
  env["VEXO_TEST_DELAY_URL"] = nginx.http("probe_204");
  const fs::path log = root_ / "sub_card.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  // Added as a user does: the link hands the address over, Check fetches,
  // Import adds.
  ASSERT_NO_FATAL_FAILURE(HandOver(env, {SubscriptionLink(nginx.http("sub"))}, "sub_card_second.log"));
  ASSERT_TRUE(LogShows(log, "[ui] import screen: kind=2 check=shown", 30000ms));
  ASSERT_TRUE(PressUntil(display_, pid, "space", [&] { return !ReadFile(hwidLog).empty(); })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "import=1 busy=0", 30000ms));
  EXPECT_NE(ReadFile(log).find("[ui] import screen: servers=2 skipped=0"), std::string::npos) << ReadFile(log);
  const std::size_t beforeImport = ReadFile(log).size();
  ASSERT_TRUE(PressUntil(display_, pid, "space", [&] {
    return LogLineAfter(log, "[ui] import screen: added", beforeImport) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] route: /\n", 30000ms, beforeImport));

  // Expanded, the card lists both servers; its latency test measures both
  // through the live servers (nothing is connected: a throw-away engine).
  const std::string card = "subscription card";
  const std::size_t beforeExpand = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, card, "expand Work", beforeImport, [&] {
    return LoggedPlace(log, card, "test Work", beforeExpand).has_value() &&
           ReadFile(log).find("[ui] subscription card: expanded Work", beforeExpand) != std::string::npos;
  })) << ReadFile(log);
  const auto measured = [&](const std::string& server) {
    return std::regex_search(ReadFile(log).substr(beforeExpand),
                             std::regex("\\[ui\\] subscription card: " + server + " \\d+ ms\n"));
  };
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, card, "test Work", beforeExpand, [&] {
    return ReadFile(log).find("[ui] subscription card: testing Work", beforeExpand) != std::string::npos;
  })) << ReadFile(log);
  EXPECT_TRUE(WaitFor([&] { return measured("Lab VMess") && measured("Lab Trojan"); }, 60000ms)) << ReadFile(log);
  EXPECT_NE(ReadFile(lab.v2ray.access_log()).find("127.0.0.1:" + std::to_string(nginx.http_port())), std::string::npos)
      << ReadFile(lab.v2ray.access_log());

  // A refresh that meets a link of a scheme Vexo does not read: the snack
  // bar says so, and its action names the server in the not-loaded dialog.
  nginx.serve("sub", links + "ssr://bGFiLXNzcg#Lab%20SSR\n");
  const std::size_t beforeRefresh = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, card, "refresh Work", beforeExpand, [&] {
    return LogLineAfter(log, "[ui] subscription refresh: ", beforeRefresh) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] subscription refresh: not loaded 1\n", 30000ms, beforeRefresh));
  const std::regex action(R"(\[ui\] snack bar: action .+ at (\d+),(\d+)\n)");
  std::smatch at;
  std::string after;
  ASSERT_TRUE(WaitFor(
      [&] {
        after = ReadFile(log).substr(beforeRefresh);
        return std::regex_search(after, at, action);
      },
      10000ms))
      << ReadFile(log);
  const int actionX = std::stoi(at[1].str());
  const int actionY = std::stoi(at[2].str());
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    ClickInWindowsOf(display_, pid, actionX, actionY);
    opened = WaitFor(
        [&] { return LogLineAfter(log, "[ui] dialog shown: skipped servers 1\n", beforeRefresh) != std::string::npos; },
        3000ms);
  }
  ASSERT_TRUE(opened) << ReadFile(log);
  ASSERT_TRUE(PressUntil(display_, pid, "Escape", [&] {
    return LogLineAfter(log, "[ui] dialog closed: skipped servers", beforeRefresh) != std::string::npos;
  })) << ReadFile(log);

  // Every fetch so far went without a device identity.
  const std::string fetchesBefore = ReadFile(hwidLog);
  EXPECT_EQ(Occurrences(fetchesBefore, "/sub hwid=[-]\n"), Occurrences(fetchesBefore, "\n")) << fetchesBefore;
  EXPECT_GE(Occurrences(fetchesBefore, "\n"), 2u) << fetchesBefore;
  // "Send device ID" from the card's menu asks first; after "Send" the
  // refresh carries it.
  const std::size_t beforeMenu = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, card, "menu Work", beforeExpand, [&] {
    return LoggedPlace(log, "subscription menu", "deviceId", beforeMenu).has_value();
  })) << ReadFile(log);
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "subscription menu", "deviceId", beforeMenu, [&] {
    return LogLineAfter(log, "[ui] dialog shown: subscription-device-id\n", beforeMenu) != std::string::npos;
  })) << ReadFile(log);
  EXPECT_EQ(ReadFile(hwidLog), fetchesBefore);
  // "Send" has the keyboard.
  ASSERT_TRUE(PressUntil(display_, pid, "Return", [&] {
    return LogLineAfter(log, "[ui] dialog answered: subscription-device-id", beforeMenu) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_NE(LogLineAfter(log, "[ui] dialog answered: subscription-device-id yes\n", beforeMenu), std::string::npos)
      << ReadFile(log);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(hwidLog).size() > fetchesBefore.size(); }, 30000ms)) << ReadFile(log);
  const std::string fetchAfter = ReadFile(hwidLog).substr(fetchesBefore.size());
  EXPECT_TRUE(std::regex_search(fetchAfter, std::regex(R"(/sub hwid=\[[^\]-][^\]]*\]\n)"))) << fetchAfter;

  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  // The address (it may carry a token) and the server secrets are in no log line.
  EXPECT_EQ(text.find("/sub"), std::string::npos) << text;
  EXPECT_EQ(text.find(tj::kPassword), std::string::npos);
  EXPECT_EQ(text.find(vexo::engine::proxy::vmess::v2ray_test::kUserId), std::string::npos);
}

}  // namespace

TEST_F(AppOnXvfb, AClashPresetImportedAndActivatedBlocksItsHostThroughV2rayAndItsPageNamesTheRuleAndCountsAListRule) {
  ClashLab lab;
  const std::string why = lab.start("clash-preset");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  auto& nginx = *lab.nginx;
  auto& v2ray = lab.v2ray;
  const std::string pageText = "passed by the preset\n";
  nginx.serve("passed.txt", pageText);
  // A rule list of three lines, served over TLS by the rig's CA.
  nginx.serve("three.txt", "DOMAIN-SUFFIX,one.example\nDOMAIN-SUFFIX,two.example\nDOMAIN,three.example\n");

  const std::string yaml = "mixed-port: 7890\nproxies:\n- name: vm\n  type: vmess\n  server: 127.0.0.1\n  port: " +
                           std::to_string(v2ray.port()) +
                           "\n  uuid: " + vexo::engine::proxy::vmess::v2ray_test::kUserId +
                           "\n  alterId: 0\n  cipher: auto\n  network: tcp\nrules:\n- MATCH,vm\n";
  auto env = AcceptedHome("clash_preset");
  env["SSL_CERT_FILE"] = lab.certs->ca.string();
  SaveClashTunnels(env, {{"clash-preset", "Lab Preset", yaml}});
  ASSERT_FALSE(HasFatalFailure());
  SaveTunOff(env);
  const fs::path log = root_ / "clash_preset.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  const auto after = [&](const std::string& line, std::size_t from) {
    return LogLineAfter(log, line, from) != std::string::npos;
  };
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());

  // The routing page, then its import of a Clash configuration.
  ASSERT_TRUE(ClickAcrossUntil(display_, pid, 28, 300, 520, 16, [&] { return after("[ui] route: /routing\n", 0); }))
      << ReadFile(log);
  std::size_t mark = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "routing screen", "From Clash YAML", 0, [&] {
    return after("[ui] route: /preset-import-clash\n", mark);
  })) << ReadFile(log);
  mark = ReadFile(log).size();
  // The field takes the keyboard on a click; the text arrives typed.
  const auto yamlField = SettledPlace(log, "clash import", "YAML", mark);
  ASSERT_TRUE(yamlField.has_value()) << ReadFile(log);
  ClickInWindowsOf(display_, pid, yamlField->first, yamlField->second);
  // xdotool types no line breaks (each line ends with a press of Return)
  // and reads a text that begins with "-" as an option (the items are
  // indented).
  for (const char* line : {"rules:", "  - DOMAIN-SUFFIX,blocked.test,REJECT", "  - MATCH,PROXY"}) {
    TypeInWindowsOf(display_, pid, line);
    ASSERT_TRUE(PressKeyInWindowsOf(display_, pid, "Return"));
  }
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "clash import", "Convert", mark, [&] {
    return LoggedPlace(log, "clash import", "Install", mark).has_value();
  })) << ReadFile(log);
  // The core names a configuration without a name of its own.
  const std::string presetRoute = "[ui] route: /preset/Imported%20from%20Clash\n";
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "clash import", "Install", mark, [&] {
    return after(presetRoute, mark);
  })) << ReadFile(log);

  // Back on the routing page (the preset page took the import's place), the
  // new preset is made the active one.
  mark = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "preset page", "Back", 0, [&] {
    return after("[ui] route: /routing\n", mark);
  })) << ReadFile(log);
  const fs::path appState = AppStateFile(env);
  // Clicks while the preset page slides away are lost: the row's place
  // must hold still first.
  ASSERT_TRUE(SettledPlace(log, "routing screen", "activate Imported from Clash", mark).has_value()) << ReadFile(log);
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "routing screen", "activate Imported from Clash", mark,
                               [&] { return ReadFile(appState).find("\"Imported from Clash\"") != std::string::npos; }))
      << ReadFile(log) << ReadFile(appState);
  mark = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "routing screen", "Back", 0, [&] {
    return after("[ui] route: /\n", mark);
  })) << ReadFile(log);
  std::size_t beforeConnect = 0;
  ASSERT_NO_FATAL_FAILURE(ConnectFromList(pid, log, "clash-preset", beforeConnect));

  // The preset's own rule refuses the host before any proxy sees it; the
  // rest goes through the tunnel's server.
  const auto passed = lab.fetch("passed.txt");
  EXPECT_EQ(passed.exit_code, 0) << passed.err;
  EXPECT_EQ(passed.out, pageText);
  const auto blocked = vexo::engine::test_support::run_program(
      {lab.curl, "-q", "-sS", "-f", "--max-time", "10", "--proxy", "http://127.0.0.1:7890", "http://blocked.test/"},
      lab.dir->path());
  EXPECT_NE(blocked.exit_code, 0) << blocked.out << blocked.err;
  const std::string carried = ReadFile(v2ray.access_log());
  EXPECT_NE(carried.find("127.0.0.1:" + std::to_string(nginx.http_port())), std::string::npos) << carried;
  EXPECT_EQ(carried.find("blocked.test"), std::string::npos) << carried;

  // The preset's page: the address check names the blocking rule.
  mark = ReadFile(log).size();
  ASSERT_TRUE(ClickAcrossUntil(display_, pid, 28, 300, 520, 16, [&] { return after("[ui] route: /routing\n", mark); }))
      << ReadFile(log);
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "routing screen", "open Imported from Clash", mark, [&] {
    return after(presetRoute, mark);
  })) << ReadFile(log);
  const auto checkField = SettledPlace(log, "route check", "field", mark);
  ASSERT_TRUE(checkField.has_value()) << ReadFile(log);
  ClickInWindowsOf(display_, pid, checkField->first, checkField->second);
  TypeInWindowsOf(display_, pid, "blocked.test");
  const std::size_t beforeCheck = ReadFile(log).size();
  ASSERT_TRUE(PressUntil(display_, pid, "Return", [&] { return after("[ui] route check: ", beforeCheck); }))
      << ReadFile(log);
  ASSERT_TRUE(WaitFor([&] { return after("[ui] route check: Blocked: rule ", beforeCheck); }, 10000ms))
      << ReadFile(log).substr(beforeCheck);

  // A list rule typed into the add row: its list is downloaded and counted.
  const auto addField = SettledPlace(log, "rules", "add field", mark);
  ASSERT_TRUE(addField.has_value()) << ReadFile(log);
  ClickInWindowsOf(display_, pid, addField->first, addField->second);
  TypeInWindowsOf(display_, pid, nginx.https("three.txt"));
  const std::size_t beforeAdd = ReadFile(log).size();
  (void)PressKeyInWindowsOf(display_, pid, "Return");
  const bool counted = WaitFor([&] { return after("[ui] rule list: 3 rules", beforeAdd); }, 120000ms);
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  // The core's download from the rig's nginx now and then stalls (the
  // geo-fetch lab shows it too) and lands only after about 45 s; with no
  // outcome at all the count is not known.
  if (!counted && !after("[ui] geo-fetch: list from", beforeAdd))
    GTEST_SKIP() << "the list's download got no answer within 120 s";
  EXPECT_TRUE(counted) << text.substr(beforeAdd);
}

// The report endpoint of the tests (report_sink_test_support.hpp) on a
// thread of its own: it answers while the test thread waits on the UI log,
// and it listens in the network namespace the test thread is in when it
// starts (a new thread keeps its creator's).
class SinkOnThread {
 public:
  using Sink = vexo::app::diagnostics::report_test_support::ReportSink;
  using Request = vexo::app::diagnostics::report_test_support::SinkRequest;

  ~SinkOnThread() {
    if (context_ != nullptr) {
      QMetaObject::invokeMethod(
          context_, [this] { sink_.reset(); }, Qt::BlockingQueuedConnection);
      context_->deleteLater();
    }
    thread_.quit();
    thread_.wait();
  }

  // None when it listens, else why not.
  std::optional<std::string> start(const fs::path& dir) {
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    std::optional<std::string> why;
    QMetaObject::invokeMethod(
        context_,
        [&] {
          sink_ = std::make_unique<Sink>();
          why = sink_->start(dir);
          if (!why) {
            host_ = sink_->endpoint().substr(std::string("https://").size());
            host_ = host_.substr(0, host_.find('/'));
            ca_ = sink_->ca();
          }
        },
        Qt::BlockingQueuedConnection);
    return why;
  }

  // "localhost:<port>", for VEXO_REPORT_HOST.
  const std::string& host() const { return host_; }
  const fs::path& ca() const { return ca_; }

  std::vector<Request> requests() {
    std::vector<Request> copy;
    QMetaObject::invokeMethod(
        context_, [&] { copy = sink_->requests(); }, Qt::BlockingQueuedConnection);
    return copy;
  }
  // The bodies of the envelopes of `kind` received so far.
  std::vector<std::string> bodiesOf(const std::string& kind) {
    std::vector<std::string> bodies;
    for (const Request& r : requests())
      if (r.body.toStdString().find("\"kind\":\"" + kind + "\"") != std::string::npos)
        bodies.push_back(r.body.toStdString());
    return bodies;
  }

 private:
  QThread thread_;
  QObject* context_ = nullptr;
  std::unique_ptr<Sink> sink_;
  std::string host_;
  fs::path ca_;
};

// An ingest key of the form the sender accepts (43 base64url characters).
constexpr char kLabIngestKey[] = "e2eLabIngestKey0123456789abcdefghijklmnopqr";

// A home whose report endpoint is the sink, its certificate trusted as a
// system store, with the lab's VMess server saved as the tunnel `id` and
// TUN off.
void SaveReportLabHome(std::map<std::string, std::string>& env, const SinkOnThread& sink, const ClashLab& lab,
                       const std::string& id) {
  env["VEXO_REPORT_HOST"] = sink.host();
  env["VEXO_REPORT_INGEST_KEY"] = kLabIngestKey;
  env["SSL_CERT_FILE"] = sink.ca().string();
  SaveClashTunnels(env, {{id, "Lab VMess", ShareLinkYaml(LabVmessLink(lab.v2ray.port()))}});
  SaveTunOff(env);
}

fs::path DiagnosticsFile(const std::map<std::string, std::string>& env, const std::string& name) {
  return fs::path(env.at("XDG_DATA_HOME")) / "vexo-zavira" / "diagnostics" / name;
}

// The first number in the last "[ui] key text: <key>: " line after `from`.
std::optional<long> LoggedNumber(const fs::path& log, const std::string& key, std::size_t from) {
  const std::string text = ReadFile(log);
  const std::string prefix = "[ui] key text: " + key + ": ";
  const auto at = text.rfind(prefix);
  if (at == std::string::npos || at < from) return std::nullopt;
  const std::string rest = text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
  const auto digit = rest.find_first_of("0123456789");
  if (digit == std::string::npos) return std::nullopt;
  return std::stol(rest.substr(digit));
}

// Yesterday's UTC date, "YYYY-MM-DD".
std::string YesterdayUtc() {
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) - std::chrono::days(1);
  const std::chrono::year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// "telemetry.json" with the statistics switch and a finished day of
// yesterday (two crashes) as the day record the program keeps; and, when
// given, a day record already queued for upload.
void StoreYesterday(const std::map<std::string, std::string>& env, bool sharing, bool queued) {
  const std::string yesterday = YesterdayUtc();
  fs::create_directories(DiagnosticsFile(env, "telemetry.json").parent_path());
  std::ofstream(DiagnosticsFile(env, "telemetry.json"))
      << R"({"enabled": )" << (sharing ? "true" : "false") << R"(, "period": {"periodDay": ")" << yesterday
      << R"(", "crashes": 2}})";
  if (!queued) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::ofstream(DiagnosticsFile(env, "telemetry-queue.json"))
      << R"([{"recordId": "day-queued", "periodDay": ")" << yesterday << R"(", "crashes": 1, "_queuedAt": )"
      << now.count() << "}]";
}

TEST_F(AppOnXvfb, TheLogsOfAVmessTunnelGoScrubbedIntoAProblemReportThatReachesTheEndpointWhileSharingOffSendsNothing) {
  namespace v2 = vexo::engine::proxy::vmess::v2ray_test;
  ClashLab lab;
  const std::string why = lab.start("report-vmess");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  lab.nginx->serve("report.txt", "served for the logs\n");
  SinkOnThread sink;
  if (auto sinkWhy = sink.start(lab.dir->path() / "sink")) GTEST_SKIP() << *sinkWhy;

  auto env = AcceptedHome("report_vmess");
  SaveReportLabHome(env, sink, lab, "vmess-report");
  ASSERT_FALSE(HasFatalFailure());
  // Sharing is off, with a day counted and one queued before it was.
  StoreYesterday(env, false, true);
  const fs::path log = root_ / "report_vmess.log";
  pid_t pid = -1;
  std::size_t beforeConnect = 0;
  StartAndConnect(env, log, "vmess-report", pid, beforeConnect);
  ASSERT_FALSE(HasFatalFailure());
  const auto after = [&](const std::string& line, std::size_t at) {
    return LogLineAfter(log, line, at) != std::string::npos;
  };
  // The connect's upload empties the queue of days instead of sending it.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(DiagnosticsFile(env, "telemetry-queue.json")).find("recordId") == std::string::npos; },
      20000ms))
      << ReadFile(DiagnosticsFile(env, "telemetry-queue.json"));
  EXPECT_TRUE(sink.requests().empty());

  // The header's logs button; the page counts the core's lines it shows.
  const std::size_t beforeLogs = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "header-logs", 0, [&] {
    return after("[ui] route: /logs\n", beforeLogs);
  })) << ReadFile(log);
  std::optional<long> shown;
  ASSERT_TRUE(
      WaitFor([&] { return (shown = LoggedNumber(log, "logs-status-text", beforeLogs)).value_or(0) > 0; }, 20000ms))
      << ReadFile(log).substr(beforeLogs);
  // Live: traffic through the tunnel brings more of them while it shows.
  const auto fetched = lab.fetch("report.txt");
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  const long first = *shown;
  EXPECT_TRUE(WaitFor([&] { return LoggedNumber(log, "logs-status-text", beforeLogs).value_or(0) > first; }, 20000ms))
      << ReadFile(log).substr(beforeLogs);

  // The page's report button opens the report, built from those lines.
  const std::size_t beforeReport = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "logs-report", beforeLogs, [&] {
    return after("[ui] route: /report\n", beforeReport);
  })) << ReadFile(log).substr(beforeLogs);
  ASSERT_TRUE(WaitFor([&] { return after("[ui] key text: reportIntro: ", beforeReport); }, 20000ms))
      << ReadFile(log).substr(beforeReport);
  // Its intro counts the values the scrubber took out (the lab's addresses).
  EXPECT_GT(LoggedNumber(log, "reportIntro", beforeReport).value_or(0), 0) << ReadFile(log).substr(beforeReport);
  // Nothing went out before Send.
  EXPECT_TRUE(sink.requests().empty());

  const std::size_t beforeSend = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "reportSend", beforeReport, [&] {
    return after("[ProblemReport] send: ", beforeSend);
  })) << ReadFile(log).substr(beforeReport);
  ASSERT_TRUE(after("[ProblemReport] send: delivered", beforeSend)) << ReadFile(log).substr(beforeSend);
  const auto requests = sink.requests();
  // The report alone: no day record went with it, then or at the connect.
  ASSERT_EQ(requests.size(), 1u);
  const auto& posted = requests.front();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.path, "/v1/report");
  EXPECT_EQ(posted.headers.at("x-ingest-key"), kLabIngestKey);
  const std::string body = posted.body.toStdString();
  EXPECT_NE(body.find("\"kind\":\"problem_report\""), std::string::npos);
  // The report carries the core's lines, scrubbed: no user id of the
  // VMess server (nor the link that holds it) anywhere in it or in the log.
  EXPECT_NE(body.find("\"logs\":\""), std::string::npos);
  EXPECT_EQ(body.find("\"logs\":\"\""), std::string::npos);
  EXPECT_EQ(body.find(v2::kUserId), std::string::npos);
  EXPECT_EQ(ReadFile(log).find(v2::kUserId), std::string::npos);
  EXPECT_EQ(ReadFile(log).find("startup: stopped"), std::string::npos);
}

TEST_F(AppOnXvfb, WithSharingOnYesterdaysStoredDayGoesToTheEndpointOnceAtTheConnect) {
  ClashLab lab;
  const std::string why = lab.start("report-day");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  SinkOnThread sink;
  if (auto sinkWhy = sink.start(lab.dir->path() / "sink")) GTEST_SKIP() << *sinkWhy;

  auto env = AcceptedHome("report_day");
  SaveReportLabHome(env, sink, lab, "vmess-day");
  ASSERT_FALSE(HasFatalFailure());
  StoreYesterday(env, true, false);
  const std::string yesterday = YesterdayUtc();
  const fs::path log = root_ / "report_day.log";
  pid_t pid = -1;
  std::size_t beforeConnect = 0;
  StartAndConnect(env, log, "vmess-day", pid, beforeConnect);
  ASSERT_FALSE(HasFatalFailure());

  // The day was queued at the start and leaves at the connect; its queue
  // is empty once the answer is in, so no second copy can follow.
  ASSERT_TRUE(WaitFor([&] { return !sink.bodiesOf("telemetry").empty(); }, 30000ms)) << ReadFile(log);
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(DiagnosticsFile(env, "telemetry-queue.json")).find("recordId") == std::string::npos; },
      20000ms))
      << ReadFile(DiagnosticsFile(env, "telemetry-queue.json"));
  const auto days = sink.bodiesOf("telemetry");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_NE(days.front().find("\"periodDay\":\"" + yesterday + "\""), std::string::npos) << days.front();
  EXPECT_NE(days.front().find("\"crashes\":2"), std::string::npos) << days.front();
  EXPECT_EQ(days.front().find("_queuedAt"), std::string::npos);
  EXPECT_EQ(ReadFile(log).find("startup: stopped"), std::string::npos);
}

namespace {

namespace ocl = vexo::engine::test_support::ocserv_lab;

// The sign-in groups the lab's gateway offers.
const std::vector<std::string> kLabGroups{"Staff", "Admins"};

fs::path CorporateFile(const std::map<std::string, std::string>& env) {
  return fs::path(env.at("XDG_DATA_HOME")) / "vexo-zavira" / "corporate.json";
}

// Saves the app state with TUN mode and the corporate-networks experiment on:
// corporate connections need both. The lab's client namespace has no route
// off the machine; the TUN device lives in it too.
void SaveTunAndCorporateOn(const std::map<std::string, std::string>& env) {
  SaveAppState(env, R"({"tun_enabled": true, "experiments": {"corporate_connections": true}})");
}

// Saves one corporate connection of the lab's gateway for alice, as the
// program keeps it in "corporate.json", with the gateway's pin when given.
void SaveLabConnection(const std::map<std::string, std::string>& env, const std::string& id, const std::string& name,
                       const std::optional<std::string>& pin) {
  fs::create_directories(CorporateFile(env).parent_path());
  std::ofstream(CorporateFile(env))
      << R"({"version":1,"items":[{"id":")" << id << R"(","name":")" << name << R"(","serverUrl":")"
      << ocl::OcservLab::gateway_url() << R"(","username":")" << ocl::kUser
      << R"(","group":null,"rememberPassword":false,"userNets":[],"userDomains":[],"allowLocalLan":true,)"
      << R"("allTraffic":"privateAndCompanyDomain","viaMainVpn":false,"channel":"auto","autoConnect":false,)"
      << R"("reconnectTimeoutSecs":300,"serverPin":)" << (pin ? "\"" + *pin + "\"" : std::string("null"))
      << R"(,"caPem":null,"userAgent":null,"claimGatewayDomain":true,"createdAt":"2026-12-01T10:00:00.000Z"}]})";
}

// The texts "[ui] key text: <key>: <text>" logged after `from`, in order.
std::vector<std::string> KeyTexts(const fs::path& log, const std::string& key, std::size_t from) {
  const std::string text = ReadFile(log);
  const std::string prefix = "[ui] key text: " + key + ": ";
  std::vector<std::string> found;
  for (auto at = text.find(prefix, std::min(from, text.size())); at != std::string::npos;
       at = text.find(prefix, at + prefix.size())) {
    const auto end = text.find('\n', at);
    found.push_back(text.substr(at + prefix.size(), end == std::string::npos ? end : end - at - prefix.size()));
  }
  return found;
}

// The last of them, if any.
std::optional<std::string> KeyText(const fs::path& log, const std::string& key, std::size_t from = 0) {
  auto texts = KeyTexts(log, key, from);
  if (texts.empty()) return std::nullopt;
  return texts.back();
}

// Whether one of them holds `part`; with `blanks` false, spaces do not
// count (a box breaks a long fingerprint).
bool KeyTextHolds(const fs::path& log, const std::string& key, const std::string& part, std::size_t from,
                  bool blanks = true) {
  for (std::string text : KeyTexts(log, key, from)) {
    if (!blanks) std::erase(text, ' ');
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// The links of the client namespace, one a line ("1: lo: ...").
std::string ClientLinks(const ocl::OcservLab& lab) { return lab.run_in_client({"ip", "-o", "link", "show"}).out; }
bool HasTunLink(const ocl::OcservLab& lab) {
  std::stringstream lines(ClientLinks(lab));
  for (std::string line; std::getline(lines, line);)
    if (line.find(": lo:") == std::string::npos && line.find(": oc0@") == std::string::npos &&
        line.find(": oc0:") == std::string::npos && !line.empty())
      return true;
  return false;
}

// The corporate cases' rig: the ocserv lab with its group list, and the
// program inside the lab's client namespace on a home with TUN mode and the
// corporate-networks experiment on, clicked and read through the keyed
// controls' lines of its UI log.
class CorporateOnXvfb : public AppOnXvfb {
 protected:
  // Empty when the lab runs, else why not ("failed" after a failure).
  std::string StartLab() {
    if (FindProgram("xdotool").empty()) return "xdotool is not installed (package xdotool)";
    if (auto why = ocl::OcservLab::unavailable_reason()) return *why;
    ocl::OcservOptions options;
    options.groups = kLabGroups;
    auto started = lab_.start(std::move(options));
    if (!started) {
      ADD_FAILURE() << started.error() << "\n" << lab_.ocserv_log();
      return "failed";
    }
    return {};
  }

  // The program on `env`, shown at "/".
  void StartProgram(const std::map<std::string, std::string>& env, const std::string& name) {
    log_ = root_ / (name + ".log");
    pid_ = StartInside(lab_.client(), env, log_);
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(ShowsHome(log_));
    ASSERT_TRUE(WindowShown());
    // Before any switch-on no TUN device exists in the namespace.
    EXPECT_FALSE(HasTunLink(lab_)) << ClientLinks(lab_);
  }

  // The program ends before the lab's namespaces go; a failed case leaves
  // the screen as it was in <log>.png.
  void TearDown() override {
    if (HasFailure() && !log_.empty() && !FindProgram("xwd").empty() && !FindProgram("pnmtopng").empty()) {
      const fs::path shot = fs::path(log_).replace_extension(".png");
      (void)CommandOutput("xwd -root -display :" + std::to_string(display_) + " | xwdtopnm 2>/dev/null | pnmtopng > '" +
                          shot.string() + "' 2>/dev/null");
      std::cerr << "the screen: " << shot << "\n";
    }
    if (pid_ > 0) {
      Stop(pid_);
      Forget(pid_);
    }
  }

  bool after(const std::string& line, std::size_t from) const {
    return LogLineAfter(log_, line, from) != std::string::npos;
  }
  std::size_t mark() const { return ReadFile(log_).size(); }

  // Clicks the keyed control until `done` holds, once its place held still.
  template <class Pred>
  bool clickKey(const std::string& key, std::size_t from, Pred done) {
    if (!SettledPlace(log_, "key", key, from).has_value()) return false;
    return ClickLoggedUntil(display_, pid_, log_, "key", key, from, done);
  }
  // Clicks the keyed field (it takes the keyboard) and types `text`.
  // The key may name the field's holder, which never has the focus itself:
  // two clicks at most, then the text goes where the focus went.
  bool typeInto(const std::string& key, std::size_t from, const std::string& text) {
    const auto place = SettledPlace(log_, "key", key, from);
    if (!place) return false;
    const std::size_t before = mark();
    for (int attempt = 0; attempt < 2; ++attempt) {
      ClickInWindowsOf(display_, pid_, place->first, place->second);
      if (WaitFor([&] { return after("[ui] key focus: " + key + "\n", before); }, 1500ms)) break;
    }
    TypeInWindowsOf(display_, pid_, text);
    return true;
  }

  // The next dialog of the sign-in shown after `from`: its kind
  // ("certificate", "form", "banner") and where its first control's place
  // was logged; none within `limit`.
  std::optional<std::pair<std::string, std::size_t>> nextDialog(std::size_t from, std::chrono::milliseconds limit) {
    std::optional<std::pair<std::string, std::size_t>> found;
    WaitFor(
        [&] {
          const std::string text = ReadFile(log_);
          for (const auto& [kind, key] : kDialogs) {
            const auto at = text.find("[ui] key: " + key + " at ", std::min(from, text.size()));
            if (at == std::string::npos || (found && at > found->second)) continue;
            // The dialog begins with the first of its controls' places.
            const std::string prefix = "[ui] key: " + key.substr(0, key.find('-') + 1);
            found = std::pair{kind, std::min(at, text.find(prefix, std::min(from, text.size())))};
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  // Presses a dialog's button shown after `from` (its place held still
  // first); true once the button is gone with its dialog.
  bool pressDialogButton(const std::string& key, std::size_t from) {
    const std::size_t before = mark();
    return clickKey(key, from, [&] { return after("[ui] key gone: " + key + "\n", before); });
  }

  // Answers the sign-in's dialogs from `from` on until `connected` holds or
  // 60 s pass: the gateway's key is trusted, the banner accepted, every form
  // sent, a form with a password field after `password` is typed into it (it
  // must have the keyboard focus). What came, in order: "certificate",
  // "form", "password form", "banner".
  template <class Pred>
  std::vector<std::string> answerSignIn(std::size_t from, const std::string& password, Pred connected,
                                        const std::optional<std::string>& presentedPin = std::nullopt) {
    std::vector<std::string> came;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end && !connected()) {
      const auto dialog = nextDialog(from, 2000ms);
      if (!dialog) continue;
      const std::size_t shown = dialog->second;
      const std::size_t before = mark();
      if (dialog->first == "certificate") {
        came.push_back("certificate");
        // The dialog names the key the gateway presented.
        if (presentedPin) {
          EXPECT_TRUE(
              WaitFor([&] { return KeyTextHolds(log_, "certificate-presented", *presentedPin, from, false); }, 3000ms))
              << ReadFile(log_).substr(from);
        }
        EXPECT_TRUE(pressDialogButton(kTrustKey, shown)) << ReadFile(log_).substr(shown);
      } else if (dialog->first == "banner") {
        came.push_back("banner");
        // (A text may be logged before the places settle.)
        EXPECT_TRUE(WaitFor(
            [&] {
              return KeyTextHolds(log_, "banner-title", "Message from the server", from) &&
                     KeyTextHolds(log_, kBannerTextKey, ocl::kBanner, from);
            },
            3000ms))
            << ReadFile(log_).substr(from);
        EXPECT_TRUE(pressDialogButton(kBannerAcceptKey, shown)) << ReadFile(log_).substr(shown);
      } else {
        (void)SettledPlace(log_, "key", kFormSendKey, shown);
        const bool asksPassword = after("[ui] key: form-field-password at ", shown);
        came.push_back(asksPassword ? "password form" : "form");
        if (asksPassword) {
          // The user name is filled in: the password field has the keyboard.
          EXPECT_TRUE(WaitFor([&] { return after("[ui] key focus: form-field-password\n", from); }, 5000ms))
              << ReadFile(log_).substr(shown);
          TypeInWindowsOf(display_, pid_, password);
        }
        EXPECT_TRUE(pressDialogButton(kFormSendKey, shown)) << ReadFile(log_).substr(shown);
      }
      from = before;
    }
    return came;
  }

  // The dialogs' keys: a control each of them shows first, the buttons.
  inline static const std::vector<std::pair<std::string, std::string>> kDialogs{
      {"certificate", "certificate-trust"}, {"form", "form-sign-in"}, {"banner", "banner-accept"}};
  inline static const std::string kTrustKey = "certificate-trust";
  inline static const std::string kBannerAcceptKey = "banner-accept";
  inline static const std::string kBannerTextKey = "banner-text";
  inline static const std::string kFormSendKey = "form-sign-in";
  inline static const std::string kFormCancelKey = "form-cancel";

  ocl::OcservLab lab_;
  fs::path log_;
  pid_t pid_ = -1;
};

// A connection's id from the route its page was opened on after `from`.
std::optional<std::string> CorporateIdOpened(const fs::path& log, std::size_t from) {
  static const std::regex opened(
      R"(\[ui\] route: /corporate/([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12})\n)");
  const std::string text = ReadFile(log).substr(from);
  std::smatch m;
  if (!std::regex_search(text, m, opened)) return std::nullopt;
  return m[1].str();
}

// The skip or the failure of the rig, as the case must take it.
#define START_CORPORATE_LAB_OR_SKIP()      \
  do {                                     \
    const std::string why = StartLab();    \
    ASSERT_NE(why, "failed");              \
    if (!why.empty()) GTEST_SKIP() << why; \
  } while (false)

TEST_F(CorporateOnXvfb, ANewConnectionTrustsTheGatewaySignsInThroughTheBannerShowsItsSessionAndSwitchesOff) {
  START_CORPORATE_LAB_OR_SKIP();
  auto env = AcceptedHome("corp_new");
  SaveTunAndCorporateOn(env);
  ASSERT_NO_FATAL_FAILURE(StartProgram(env, "corp_new"));

  // "+" on the list, then the import screen's corporate source: the editor
  // of a new connection.
  std::size_t m = mark();
  ASSERT_TRUE(clickKey("addZaviraButton", 0, [&] { return after("[ui] route: /import\n", m); })) << ReadFile(log_);
  ASSERT_TRUE(clickKey("import-source-corporate", m, [&] { return after("[ui] route: /corporate/new\n", m); }))
      << ReadFile(log_);
  m = mark();
  ASSERT_TRUE(typeInto("corp-settings-name", m, "Lab gateway")) << ReadFile(log_);
  ASSERT_TRUE(typeInto("corp-settings-server", m, ocl::OcservLab::gateway_url())) << ReadFile(log_);
  ASSERT_TRUE(typeInto("corp-settings-username", m, ocl::kUser)) << ReadFile(log_);
  // The group list needs a trusted key: the gateway's is unknown yet.
  const std::size_t beforeLoad = mark();
  EXPECT_TRUE(clickKey("corp-settings-group-load", m, [&] {
    return KeyTextHolds(log_, "corp-settings-group-failure", "The server certificate is not trusted", beforeLoad);
  })) << ReadFile(log_).substr(beforeLoad);
  // Saved, a new connection lands on its page.
  const std::size_t beforeSave = mark();
  ASSERT_TRUE(clickKey("corp-settings-save", m, [&] { return CorporateIdOpened(log_, beforeSave).has_value(); }))
      << ReadFile(log_);
  const std::string id = *CorporateIdOpened(log_, beforeSave);
  const std::string saved = ReadFile(CorporateFile(env));
  for (const std::string& field : {R"("id":")" + id + "\"", std::string(R"("name":"Lab gateway")"),
                                   R"("serverUrl":")" + ocl::OcservLab::gateway_url() + "\"",
                                   std::string(R"("username":"alice")"), std::string(R"("serverPin":null)")})
    EXPECT_NE(saved.find(field), std::string::npos) << field << "\n" << saved;

  // Switched on from its row: the gateway's key is not known yet.
  const std::string live = "corp-live-" + id;
  const auto connected = [&] { return KeyTextHolds(log_, live, "Connected ·", beforeSave); };
  m = mark();
  // (A switch is pressed again only when its press was lost.)
  ASSERT_TRUE(clickKey("corp-switch-" + id, 0, [&] {
    return KeyTextHolds(log_, "corp-status-" + id, "Connecting", m) || nextDialog(m, 0ms).has_value();
  })) << ReadFile(log_);
  const auto pin = lab_.pin_by_openssl();
  ASSERT_TRUE(pin.has_value()) << pin.error();
  const auto came = answerSignIn(m, ocl::kPassword, connected, *pin);
  // The first form asks for the group and the user name, the second for the
  // password.
  EXPECT_EQ(came, (std::vector<std::string>{"certificate", "form", "password form", "banner"})) << ReadFile(log_);
  // Up within 20 s of the banner's accept.
  const std::size_t accepted = ReadFile(log_).rfind("[ui] key gone: " + kBannerAcceptKey);
  ASSERT_NE(accepted, std::string::npos) << ReadFile(log_);
  ASSERT_TRUE(WaitFor(connected, 20000ms)) << ReadFile(log_).substr(m);
  // The trusted key's pin is the record's now.
  EXPECT_NE(ReadFile(CorporateFile(env)).find(R"("serverPin":")" + *pin + "\""), std::string::npos)
      << ReadFile(CorporateFile(env));
  EXPECT_TRUE(HasTunLink(lab_)) << ClientLinks(lab_);

  // A page behind the gateway comes through the tunnel (nginx sees the
  // tunnel's address), and the page shows the session.
  const std::string curl = FindProgram("curl");
  if (!curl.empty()) {
    const auto page = lab_.run_in_client(
        {curl, "-q", "-sS", "-f", "--max-time", "15",
         std::string("http://") + ocl::kCorpServer + ":" + std::to_string(ocl::kCorpHttpPort) + "/hello.txt"});
    EXPECT_EQ(page.out, ocl::kCorpBody) << page.err;
    EXPECT_NE(lab_.nginx_log().find(std::string(ocl::kUserAddress) + " " + ocl::kCorpServer + " GET /hello.txt"),
              std::string::npos)
        << lab_.nginx_log();
  }
  EXPECT_TRUE(WaitFor([&] { return KeyTextHolds(log_, live, ocl::kUserAddress, m); }, 10000ms))
      << KeyText(log_, live).value_or("");
  // Live byte counts: both tiles count what went through the tunnel (the
  // page above, or at least the keep-alives).
  static const std::regex bytes(R"(UPLOADED \| [1-9][0-9.]* ?(B|KB|MB)\b.*DOWNLOADED \| [1-9][0-9.]* ?(B|KB|MB)\b)");
  EXPECT_TRUE(WaitFor([&] { return std::regex_search(KeyText(log_, live, m).value_or(""), bytes); }, 10000ms))
      << KeyText(log_, live).value_or("");
  // The routes and the DNS the gateway pushed, once the section is open (it
  // shows only the domains at first).
  const std::size_t beforeOpen = mark();
  EXPECT_TRUE(clickKey("routes-expand", m, [&] { return after("[ui] key: routes-values-subnets at ", beforeOpen); }))
      << ReadFile(log_).substr(beforeOpen);
  const auto routes = [&](const std::string& group, const std::string& entry) {
    return WaitFor(
        [&] {
          return KeyTextHolds(log_, "routes-values-" + group, entry, m) ||
                 LoggedPlace(log_, "key", "corp-route-" + entry, m).has_value();
        },
        10000ms);
  };
  EXPECT_TRUE(routes("subnets", "10.214.0.0/24")) << ReadFile(log_).substr(m);
  EXPECT_TRUE(routes("dns", ocl::kDns)) << ReadFile(log_).substr(m);

  // Its settings load the gateway's group list, now that its key is trusted.
  m = mark();
  ASSERT_TRUE(clickKey("corp-settings-" + id, 0, [&] {
    return after("[ui] route: /corporate/" + id + "/settings\n", m);
  })) << ReadFile(log_).substr(m);
  ASSERT_TRUE(clickKey("corp-settings-group-load", m, [&] {
    return KeyText(log_, "corp-settings-group-options", m).has_value();
  })) << ReadFile(log_).substr(m);
  const std::string groups = *KeyText(log_, "corp-settings-group-options", m);
  for (const auto& group : kLabGroups) EXPECT_NE(groups.find(group), std::string::npos) << groups;
  std::size_t back = mark();
  ASSERT_TRUE(clickKey("corp-settings-cancel", m, [&] { return after("[ui] route: /corporate/" + id + "\n", back); }))
      << ReadFile(log_).substr(m);

  // Switched off on its page: the corporate-only runtime stops, its TUN
  // device goes.
  back = mark();
  ASSERT_TRUE(clickKey("corp-primary-" + id, 0, [&] { return KeyTextHolds(log_, live, "Not connected", back); }))
      << ReadFile(log_).substr(back);
  EXPECT_TRUE(WaitFor([&] { return !HasTunLink(lab_); }, 15000ms)) << ClientLinks(lab_);
  const std::string text = ReadFile(log_);
  EXPECT_EQ(text.find("startup: stopped"), std::string::npos) << text;
  // The password is in no log line and not in the file.
  EXPECT_EQ(text.find(ocl::kPassword), std::string::npos);
  EXPECT_EQ(ReadFile(CorporateFile(env)).find(ocl::kPassword), std::string::npos);
}

TEST_F(CorporateOnXvfb, AWrongPasswordBringsTheFormBackWithTheGatewaysErrorAndCancelEndsItRefused) {
  START_CORPORATE_LAB_OR_SKIP();
  auto env = AcceptedHome("corp_refused");
  SaveTunAndCorporateOn(env);
  const auto pin = lab_.pin_by_openssl();
  ASSERT_TRUE(pin.has_value()) << pin.error();
  const std::string id = "5d0c6a2e-3f4b-4c1d-9e8f-0a1b2c3d4e5f";
  SaveLabConnection(env, id, "Lab gateway", *pin);
  ASSERT_NO_FATAL_FAILURE(StartProgram(env, "corp_refused"));

  // The saved connection is on the home list; its key is trusted already.
  std::size_t m = mark();
  ASSERT_TRUE(clickKey("corp-switch-" + id, 0, [&] {
    return KeyTextHolds(log_, "corp-status-" + id, "Connecting", m) || nextDialog(m, 0ms).has_value();
  })) << ReadFile(log_);
  const std::string wrong = "Not-The-Password-7";
  bool refusedShown = false;
  for (int form = 0; form < 4 && !refusedShown; ++form) {
    const auto dialog = nextDialog(m, 20000ms);
    ASSERT_TRUE(dialog.has_value()) << ReadFile(log_).substr(m);
    ASSERT_EQ(dialog->first, "form") << ReadFile(log_).substr(m);
    const std::size_t shown = dialog->second;
    (void)SettledPlace(log_, "key", kFormSendKey, shown);
    const bool asksPassword = after("[ui] key: form-field-password at ", shown);
    if (asksPassword && form > 0 &&
        WaitFor([&] { return KeyTextHolds(log_, "form-content", "Login failed", shown); }, 3000ms)) {
      refusedShown = true;
      break;
    }
    if (asksPassword) TypeInWindowsOf(display_, pid_, wrong);
    m = mark();
    ASSERT_TRUE(pressDialogButton(kFormSendKey, shown)) << ReadFile(log_).substr(shown);
  }
  // The form is back with the gateway's words.
  ASSERT_TRUE(refusedShown) << ReadFile(log_).substr(m);
  const std::size_t beforeCancel = mark();
  ASSERT_TRUE(pressDialogButton(kFormCancelKey, m)) << ReadFile(log_).substr(m);
  // Cancelled after a refusal: no other question comes, the corporate-only
  // runtime stops and the connection's page shows it off. (No statistics
  // recorder runs in the program yet: its "auth" count is the controller
  // tests'.)
  EXPECT_FALSE(nextDialog(beforeCancel, 3000ms).has_value()) << ReadFile(log_).substr(beforeCancel);
  EXPECT_TRUE(WaitFor([&] { return !HasTunLink(lab_); }, 15000ms)) << ClientLinks(lab_);
  m = mark();
  ASSERT_TRUE(clickKey("corp-row-" + id, 0, [&] { return after("[ui] route: /corporate/" + id + "\n", m); }))
      << ReadFile(log_).substr(m);
  EXPECT_TRUE(WaitFor([&] { return KeyTextHolds(log_, "corp-live-" + id, "Not connected", m); }, 10000ms))
      << ReadFile(log_).substr(m);
  const std::string text = ReadFile(log_);
  EXPECT_FALSE(KeyTextHolds(log_, "corp-live-" + id, "Connected ·", 0)) << text.substr(beforeCancel);
  EXPECT_EQ(text.find(wrong), std::string::npos);
  EXPECT_EQ(ReadFile(CorporateFile(env)).find(wrong), std::string::npos);
}

}  // namespace

namespace {

// An nginx access log of the updater's cases: what was fetched, and how
// often the manifest was asked for.
struct UpdateRequests {
  fs::path file;
  std::string requests() const { return ReadFile(file); }
  std::size_t manifestRequests() const {
    const std::string text = requests();
    std::size_t count = 0;
    for (auto at = text.find("GET /update/v1.json"); at != std::string::npos;
         at = text.find("GET /update/v1.json", at + 1))
      ++count;
    return count;
  }
};

// The updater's lab: nginx with the test CA serving the product site's
// manifest and an installer on loopback, a signing key the run trusts and
// a build record signed by `signer`.
struct UpdateLab {
  std::optional<vexo::engine::test_support::ScratchDir> dir;
  std::optional<vexo::engine::test_support::Nginx> nginx;

  std::string start(const std::string& name) {
    dir.emplace("app-xvfb-" + name);
    fs::create_directories(dir->path() / "nginx");
    nginx.emplace(dir->path() / "nginx");
    // Every request in a log of its own: the case reads what was fetched.
    nginx->add_https_config("access_log " + (dir->path() / "access.log").string() + ";");
    // An installer is no text: the downloader refuses a "text/..." body.
    nginx->add_http_block_config("types { application/octet-stream exe; application/json json; }");
    if (auto started = nginx->start(); !started) return started.error();
    return {};
  }
  UpdateRequests access() const { return {dir->path() / "access.log"}; }
  std::string requests() const { return access().requests(); }
  fs::path ca() const { return dir->path() / "nginx" / "ca.pem"; }
};

// The way a user opens About in the wide window: the header's settings
// button, then About in the side list; then a check by hand, which the site
// sees. Returns after the check's answer reached the status line.
// `checkedAtStart`: the start-up's own check runs (About shows its result
// before the press).
void OpenAboutAndCheck(int display, pid_t pid, const fs::path& log, const UpdateRequests& lab,
                       bool checkedAtStart = true) {
  // (Each control's place is read from before the press that shows it: a
  // page logs its places as soon as it is there.)
  const std::size_t onHome = ReadFile(log).size();
  // The settings button is the header's one left of the logs' (37 px
  // between their centres at 1280×720), a little column around it.
  const auto logs = SettledPlace(log, "key", "header-logs", 0);
  ASSERT_TRUE(logs.has_value()) << ReadFile(log);
  bool inSettings = false;
  for (int attempt = 0; attempt < 3 && !inSettings; ++attempt)
    for (const int offset : {37, 33, 41}) {
      ClickInWindowsOf(display, pid, logs->first - offset, logs->second);
      if ((inSettings = WaitFor(
               [&] { return LogLineAfter(log, "[ui] route: /settings/", onHome) != std::string::npos; }, 3000ms)))
        break;
    }
  ASSERT_TRUE(inSettings) << ReadFile(log).substr(onHome);
  const std::size_t m = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display, pid, log, "key", "settings-side-about", onHome, [&] {
    return LogLineAfter(log, "[ui] route: /settings/about\n", m) != std::string::npos;
  })) << ReadFile(log).substr(m);
  // The start-up check answers first (About shows its result); the press
  // counts once the site saw one more manifest request than before it.
  const std::size_t onAbout = m;
  ASSERT_TRUE(!checkedAtStart || WaitFor(
                                     [&] {
                                       const auto status = KeyText(log, "about-update-status", onAbout);
                                       return status && status->find("Checking") == std::string::npos;
                                     },
                                     30000ms))
      << ReadFile(log).substr(onAbout);
  const std::size_t asked = lab.manifestRequests();
  ASSERT_TRUE(ClickLoggedUntil(display, pid, log, "key", "about-check", onAbout,
                               [&] { return lab.manifestRequests() > asked; }))
      << ReadFile(log).substr(onAbout) << lab.requests();
}

// From About's offer line to "/update", where the download starts, and back
// to About; `back` is the log's size when the way back began.
void DownloadFromTheUpdatePage(int display, pid_t pid, const fs::path& log, std::size_t& back) {
  std::size_t m = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display, pid, log, "key", "about-update-status", 0, [&] {
    return LogLineAfter(log, "[ui] route: /update\n", m) != std::string::npos;
  })) << ReadFile(log).substr(m);
  const std::size_t onPage = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display, pid, log, "key", "update-automatically", onPage, [&] {
    return ReadFile(log).find("key gone: update-automatically", onPage) != std::string::npos;
  })) << ReadFile(log).substr(onPage);
  m = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display, pid, log, "key", "update-back", onPage, [&] {
    return LogLineAfter(log, "[ui] route: /settings/about\n", m) != std::string::npos;
  })) << ReadFile(log).substr(m);
  back = m;
}


}  // namespace

// A manifest whose build record is signed by a key the build does not trust:
// the check refuses it, nothing is offered, About names the refusal after a
// check by hand and the installer is never asked for.
TEST_F(AppOnXvfb, ABuildSignedByAnUntrustedKeyIsRefusedAndItsInstallerNeverFetched) {
  namespace ts = vexo::app::settings::test_signing;
  if (::geteuid() != 0) GTEST_SKIP() << "the case starts past the administrator dialog as root";
  UpdateLab lab;
  if (const std::string why = lab.start("update_refused"); !why.empty()) GTEST_SKIP() << why;
  const auto trusted = ts::TestSigningKey::make();
  const auto other = ts::TestSigningKey::make();
  auto build = ts::sampleBuild(QStringLiteral("1.0.9"),
                               QUrl(QString::fromStdString(lab.nginx->https("files/setup.exe"))));
  build.signature = QString::fromStdString(other.signBuild(vexo::app::settings::UpdatePlatform::windowsX64, build));
  fs::create_directories(lab.nginx->root() / "update");
  lab.nginx->serve("update/v1.json", ts::manifestDocument(build));
  lab.nginx->serve("files/setup.exe", std::string(1024, 'x'));

  auto env = AcceptedHome("update_refused");
  env["VEXO_UPDATE_SITE"] = "https://127.0.0.1:" + std::to_string(lab.nginx->https_port());
  env["VEXO_UPDATE_KEYS"] = trusted.publicKey();
  env["SSL_CERT_FILE"] = lab.ca().string();
  const fs::path log = root_ / "update_refused.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(log).find("[ui] [UpdateController] windows-x64 b-1.0.9: signature bad, from 127.0.0.1") !=
               std::string::npos;
      },
      30000ms))
      << ReadFile(log) << lab.requests() << lab.nginx->error_log();
  EXPECT_NE(lab.requests().find("GET /update/v1.json"), std::string::npos) << lab.requests();
  // About names the refusal after a check by hand, which is refused again.
  const std::size_t beforeAbout = ReadFile(log).size();
  ASSERT_NO_FATAL_FAILURE(OpenAboutAndCheck(display_, pid, log, lab.access()));
  EXPECT_TRUE(WaitFor([&] { return LogLineAfter(log, "signature bad", beforeAbout) != std::string::npos; }, 30000ms))
      << ReadFile(log).substr(beforeAbout);
  const std::string refused = "Couldn't check: the update's signature did not verify";
  EXPECT_TRUE(WaitFor([&] { return KeyText(log, "about-update-status").value_or("") == refused; }, 30000ms))
      << ReadFile(log).substr(beforeAbout);
  // No offer: no update strip was ever shown, nothing was downloaded.
  EXPECT_EQ(ReadFile(log).find("key: update-banner at"), std::string::npos);
  EXPECT_FALSE(KeyTextHolds(log, "about-update-status", "is available", 0)) << ReadFile(log);
  EXPECT_EQ(lab.requests().find("setup.exe"), std::string::npos) << lab.requests();
}

// The whole road of an update: the signed manifest offers 1.0.9, a check by
// hand on About shows it, its line leads to "/update", the build downloads
// and verifies, the home list's ready banner installs it: the resume record
// is written, the installer starts elevated (recorded) and the program ends
// with 0; the next start says "Updated to".
TEST_F(AppOnXvfb, AnOfferedBuildDownloadsInstallsAndTheNextStartSaysUpdated) {
  namespace ts = vexo::app::settings::test_signing;
  if (::geteuid() != 0) GTEST_SKIP() << "the case starts past the administrator dialog as root";
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  UpdateLab lab;
  if (const std::string why = lab.start("update_installs"); !why.empty()) GTEST_SKIP() << why;
  const auto key = ts::TestSigningKey::make();
  const vexo::platform::testing::TestSigner publisher;
  vexo::platform::testing::PeShape shape;
  shape.image_bytes = 48u << 20;  // a real installer's size
  const std::vector<std::uint8_t> installer = vexo::platform::testing::signed_pe_file(publisher, shape);
  vexo::platform::testing::write_bytes(lab.nginx->root() / "setup-1.0.9.exe", installer);
  auto build = ts::sampleBuild(QStringLiteral("1.0.9"),
                               QUrl(QString::fromStdString(lab.nginx->https("setup-1.0.9.exe"))));
  // The id the next run finds in its own version record.
  build.build = QString::fromStdString(vexo::app::shell::currentAppBuild());
  build.sizeBytes = static_cast<std::int64_t>(installer.size());
  build.sha256 = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(installer.data()), installer.size()),
                               QCryptographicHash::Sha256)
          .toHex());
  build.signature = QString::fromStdString(key.signBuild(vexo::app::settings::UpdatePlatform::windowsX64, build));
  fs::create_directories(lab.nginx->root() / "update");
  lab.nginx->serve(
      "update/v1.json",
      ts::manifestDocument(build, QJsonArray{ts::releaseObject("1.0.9", "2026-12-01", false, {"Faster start"})}));

  auto env = AcceptedHome("update_installs");
  env["VEXO_UPDATE_SITE"] = "https://127.0.0.1:" + std::to_string(lab.nginx->https_port());
  env["VEXO_UPDATE_KEYS"] = key.publicKey();
  env["VEXO_UPDATE_SIGNER"] = vexo::platform::certificate_thumbprint(publisher.certificate_der());
  env["SSL_CERT_FILE"] = lab.ca().string();
  const fs::path elevated = root_ / "update_elevated.jsonl";
  env["VEXO_ELEVATED_START_LOG"] = elevated.string();
  const fs::path state = fs::path(env["XDG_DATA_HOME"]) / "vexo-zavira";
  const fs::path log = root_ / "update_installs.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  // About offers the build after a check by hand; its line leads to "/update".
  ASSERT_NO_FATAL_FAILURE(OpenAboutAndCheck(display_, pid, log, lab.access()));
  const std::string offered = "Version 1.0.9 is available ›";
  ASSERT_TRUE(WaitFor([&] { return KeyText(log, "about-update-status").value_or("") == offered; }, 30000ms))
      << ReadFile(log);
  // Back to the list while it downloads: the page returns to About, the
  // settings' back to the home list, where the banner follows the download.
  std::size_t m = 0;
  ASSERT_NO_FATAL_FAILURE(DownloadFromTheUpdatePage(display_, pid, log, m));
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "settings-back", m, [&] {
    return LogLineAfter(log, "[ui] route: /\n", m) != std::string::npos;
  })) << ReadFile(log).substr(m);
  // The ready banner: downloaded and checked, with its Install.
  ASSERT_TRUE(WaitFor([&] { return LoggedPlace(log, "key", "update-banner-install", m).has_value(); }, 120000ms))
      << ReadFile(log).substr(m) << lab.requests();
  EXPECT_TRUE(
      WaitFor([&] { return KeyTextHolds(log, "update-banner-text", "1.0.9 downloaded and checked", m); }, 20000ms))
      << ReadFile(log).substr(m);
  EXPECT_NE(lab.requests().find("GET /setup-1.0.9.exe"), std::string::npos) << lab.requests();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "update-banner-install", m, [&] {
    return fs::exists(elevated);
  })) << ReadFile(log).substr(m);
  EXPECT_EQ(WaitExit(pid, 30000ms), 0) << ReadFile(log);
  const std::string started = ReadFile(elevated);
  for (const char* flag : {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/VEXOUPDATE", "/LOG="})
    EXPECT_NE(started.find(flag), std::string::npos) << flag << "\n" << started;
  const std::string record = ReadFile(state / "update_resume.json");
  EXPECT_NE(record.find("\"to_build\":\"" + vexo::app::shell::currentAppBuild() + "\""), std::string::npos) << record;
  // Nothing was connected: no tunnel and no corporate connection to bring back.
  EXPECT_NE(record.find("\"zavira_id\":null"), std::string::npos) << record;
  EXPECT_EQ(record.find("corporate_ids"), std::string::npos) << record;

  // The next start: the record names the running build.
  const fs::path second = root_ / "update_installs_next.log";
  const pid_t next = Start(env, second);
  ASSERT_GT(next, 0);
  EXPECT_TRUE(LogShows(second, "Updated to", 30000ms));
  EXPECT_FALSE(fs::exists(state / "update_resume.json"));
}

// With a Clash tunnel over trojan connected, the offered build downloads and
// its install begins, but the elevated start is refused (the user declined):
// the tunnel goes down for the install and comes back by itself, curl's page
// comes through trojan again, the update page shows the result and no
// "update_resume.json" is left.
TEST_F(AppOnXvfb, AnInstallWhoseElevatedStartIsRefusedBringsTheTrojanTunnelBackAndLeavesNoResumeRecord) {
  namespace ts = vexo::app::settings::test_signing;
  namespace tj = vexo::engine::proxy::trojan::trojan_test;
  ClashLab lab;
  lab.configure = [&lab](vexo::engine::test_support::Nginx& nginx) {
    nginx.add_https_config("access_log " + (lab.dir->path() / "access.log").string() + ";");
    nginx.add_http_block_config("types { application/octet-stream exe; application/json json; text/plain txt; }");
  };
  const std::string why = lab.start("update-refused-start");
  ASSERT_FALSE(why.starts_with("failed: ")) << why;
  if (!why.empty()) GTEST_SKIP() << why;
  auto& nginx = *lab.nginx;
  const UpdateRequests site{lab.dir->path() / "access.log"};
  const std::string pageText = "served through trojan\n";
  nginx.serve("trojan.txt", pageText);
  tj::TrojanServer trojan;
  if (auto trojanWhy = trojan.start(nginx.http_port(), *lab.certs); !trojanWhy.empty()) GTEST_SKIP() << trojanWhy;

  // A signed manifest offering 1.0.9 and its signed installer on nginx's
  // HTTPS side, of the CA that also vouches for the trojan server.
  const auto key = ts::TestSigningKey::make();
  const vexo::platform::testing::TestSigner publisher;
  const std::vector<std::uint8_t> installer = vexo::platform::testing::signed_pe_file(publisher);
  vexo::platform::testing::write_bytes(nginx.root() / "setup-1.0.9.exe", installer);
  auto build = ts::sampleBuild(QStringLiteral("1.0.9"), QUrl(QString::fromStdString(nginx.https("setup-1.0.9.exe"))));
  build.sizeBytes = static_cast<std::int64_t>(installer.size());
  build.sha256 = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(installer.data()), installer.size()),
                               QCryptographicHash::Sha256)
          .toHex());
  build.signature = QString::fromStdString(key.signBuild(vexo::app::settings::UpdatePlatform::windowsX64, build));
  fs::create_directories(nginx.root() / "update");
  nginx.serve("update/v1.json", ts::manifestDocument(build, QJsonArray{ts::releaseObject("1.0.9", "2026-12-01", false,
                                                                                         {"Faster start"})}));

  const std::string trojanLink = std::string("trojan://") + tj::kPassword +
                                 "@127.0.0.1:" + std::to_string(trojan.port()) + "?sni=localhost#Lab%20Trojan";
  auto env = AcceptedHome("update_refused_start");
  env["SSL_CERT_FILE"] = lab.certs->ca.string();
  env["VEXO_UPDATE_SITE"] = "https://127.0.0.1:" + std::to_string(nginx.https_port());
  env["VEXO_UPDATE_KEYS"] = key.publicKey();
  env["VEXO_UPDATE_SIGNER"] = vexo::platform::certificate_thumbprint(publisher.certificate_der());
  const fs::path elevated = root_ / "update_refused_elevated.jsonl";
  env["VEXO_ELEVATED_START_LOG"] = elevated.string();
  env["VEXO_ELEVATED_START_REFUSE"] = "1";
  SaveClashTunnels(env, {{"clash-trojan", "Lab Trojan", ShareLinkYaml(trojanLink)}});
  ASSERT_FALSE(HasFatalFailure());
  SaveTunOff(env);
  const fs::path state = fs::path(env["XDG_DATA_HOME"]) / "vexo-zavira";
  // No check at start: the offer's banner would take the row's place
  // before the tunnel is connected; the check by hand finds the build.
  std::ofstream(state / "update_state.json") << R"({"check_enabled": false})";
  const fs::path log = root_ / "update_refused_start.log";
  const pid_t pid = Start(env, log);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ShowsHome(log));
  ASSERT_TRUE(WindowShown());

  // Connected from its pane; curl's page comes through trojan.
  ASSERT_TRUE(ClickDownUntil(display_, pid, 250, 120, 400, 12, [&] {
    return ReadFile(log).find("[ui] route: /zavira/clash-trojan") != std::string::npos;
  })) << ReadFile(log);
  const std::size_t beforeConnect = ReadFile(log).size();
  ASSERT_TRUE(ClickDownUntil(display_, pid, 585, 70, 330, 10, [&] {
    return LogLineAfter(log, "[ui] status card: Connect", beforeConnect) != std::string::npos;
  })) << ReadFile(log);
  ASSERT_TRUE(LogShows(log, "[ui] status card: Connected", 30000ms, beforeConnect));
  const auto before = lab.fetch("trojan.txt");
  ASSERT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out, pageText);
  const std::string toNginx = "requested connection to 127.0.0.1:" + std::to_string(nginx.http_port());
  EXPECT_EQ(Occurrences(trojan.log(), toNginx), 1u) << trojan.log();

  // The build offered on About, downloaded from "/update", then installed
  // from the home list's ready banner.
  ASSERT_NO_FATAL_FAILURE(OpenAboutAndCheck(display_, pid, log, site, false));
  ASSERT_TRUE(WaitFor(
      [&] { return KeyText(log, "about-update-status").value_or("") == "Version 1.0.9 is available ›"; }, 30000ms))
      << ReadFile(log);
  std::size_t m = 0;
  ASSERT_NO_FATAL_FAILURE(DownloadFromTheUpdatePage(display_, pid, log, m));
  // Settings go back to the tunnel's pane, the list with the banner beside it.
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "settings-back", m, [&] {
    return LogLineAfter(log, "[ui] route: /zavira/clash-trojan\n", m) != std::string::npos;
  })) << ReadFile(log).substr(m);
  ASSERT_TRUE(WaitFor([&] { return LoggedPlace(log, "key", "update-banner-install", m).has_value(); }, 120000ms))
      << ReadFile(log).substr(m) << site.requests();
  const std::size_t beforeInstall = ReadFile(log).size();
  ASSERT_TRUE(ClickLoggedUntil(display_, pid, log, "key", "update-banner-install", m, [&] {
    return fs::exists(elevated);
  })) << ReadFile(log).substr(m);
  // The pane beside the list: disconnected before the start, connected
  // again after the refusal.
  std::size_t down = std::string::npos;
  EXPECT_TRUE(WaitFor(
      [&] {
        down = LogLineAfter(log, "[ui] status card: Disconnected\n", beforeInstall);
        return down != std::string::npos &&
               LogLineAfter(log, "[ui] status card: Connected\n", down) != std::string::npos;
      },
      30000ms))
      << ReadFile(log).substr(beforeInstall);
  // The failed install opens "/update"; the program goes on.
  EXPECT_TRUE(
      WaitFor([&] { return LogLineAfter(log, "[ui] route: /update\n", beforeInstall) != std::string::npos; }, 20000ms))
      << ReadFile(log).substr(beforeInstall);
  EXPECT_EQ(::kill(pid, 0), 0);
  const std::string started = ReadFile(elevated);
  for (const char* flag : {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/VEXOUPDATE", "/LOG="})
    EXPECT_NE(started.find(flag), std::string::npos) << flag << "\n" << started;
  EXPECT_FALSE(fs::exists(state / "update_resume.json"));
  EXPECT_FALSE(fs::exists(state / "update_resume.json.tmp"));

  // The tunnel carries curl's page through trojan again.
  vexo::engine::test_support::RunResult after;
  EXPECT_TRUE(WaitFor(
      [&] {
        after = lab.fetch("trojan.txt");
        return after.exit_code == 0;
      },
      20000ms))
      << after.err << ReadFile(log).substr(beforeInstall);
  EXPECT_EQ(after.out, pageText);
  EXPECT_EQ(Occurrences(trojan.log(), toNginx), 2u) << trojan.log();
  EXPECT_EQ(ReadFile(log).find(tj::kPassword), std::string::npos);
}

// Sends the window manager's close request to each shown window of the
// process, as the title bar's close button does (there is no window
// manager on the display to send it).
std::string CloseWindowsOf(int display, pid_t pid, const fs::path& folder) {
  const fs::path script = folder / "close_window.py";
  std::ofstream(script) << R"(import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
for w in sys.argv[1:]:
    e = Event()
    e.xclient.type = 33
    e.xclient.window = int(w)
    e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    e.xclient.format = 32
    e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(d, int(w), 0, 0, ctypes.byref(e))
x.XFlush(d)
)";
  const std::string prefix = "DISPLAY=:" + std::to_string(display) + " ";
  std::string ids;
  for (const std::string& id : ShownWindowsOf(display, pid)) ids += " " + id;
  return "windows:" + ids + " " + CommandOutput(prefix + "python3 " + script.string() + ids + " 2>&1");
}

// A subscription imported in one run is due again at the next start (the
// clock moved on two days): the start fetches it once after the first
// frame, nothing more while the window stays, and once more when the window
// comes back from the tray after another two days.
TEST_F(AppOnXvfb, ASubscriptionIsFetchedAtTheStartAfterTheFirstFrameAndAgainWhenTheWindowComesBackFromTheTray) {
  const std::string nginx = FindProgram("nginx");
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (package nginx-light)";
  if (FindProgram("xdotool").empty()) GTEST_SKIP() << "xdotool is not installed (package xdotool)";
  if (FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const fs::path faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  const fs::path web = root_ / "resume_web";
  const int port = StartWeb(nginx, web, {{"token", LabSubscriptionBody()}});
  ASSERT_GT(port, 0) << ReadFile(web / "error.log");
  const fs::path access = web / "access.log";
  auto fetches = [&] { return Occurrences(ReadFile(access), "GET /token"); };
  auto env = AcceptedHome("sub_resume");

  // The first run imports the subscription through a link and Check.
  const fs::path firstLog = root_ / "sub_resume_first.log";
  const pid_t first = Start(env, firstLog);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(ShowsHome(firstLog));
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/token";
  ASSERT_NO_FATAL_FAILURE(HandOver(env, {SubscriptionLink(address)}, "sub_resume_link.log"));
  ASSERT_TRUE(LogShows(firstLog, "[ui] import screen: kind=2 check=shown", 30000ms));
  ASSERT_TRUE(PressUntil(display_, first, "space", [&] { return fetches() == 1; })) << ReadFile(firstLog);
  ASSERT_TRUE(LogShows(firstLog, "import=1 busy=0", 30000ms));
  ASSERT_TRUE(PressUntil(display_, first, "space", [&] {
    return ReadFile(firstLog).find("[ui] import screen: added") != std::string::npos;
  })) << ReadFile(firstLog);
  ::kill(first, SIGTERM);
  ASSERT_GE(WaitExit(first, 15000ms), 0) << ReadFile(firstLog);

  // The next start runs two days later by its clock.
  const fs::path offset = root_ / "sub_resume_clock";
  std::ofstream(offset) << "+2d\n";
  env["LD_PRELOAD"] = faketime.string();
  env["FAKETIME_TIMESTAMP_FILE"] = offset.string();
  env["FAKETIME_NO_CACHE"] = "1";
  env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
  const fs::path log = root_ / "sub_resume.log";
  const pid_t app = Start(env, log);
  ASSERT_GT(app, 0);
  ASSERT_TRUE(LogShows(log, "startup: background services started", 30000ms));
  ASSERT_TRUE(WaitFor([&] { return fetches() == 2; }, 30000ms)) << ReadFile(access) << ReadFile(log);
  // Nothing more while the window stays (a focus change is no resume).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(fetches(), 2u) << ReadFile(access);

  // To the tray, two more days, and back through a second start.
  std::ofstream(offset) << "+4d\n";
  const std::size_t beforeHide = ReadFile(log).size();
  const std::string closed = CloseWindowsOf(display_, app, root_);
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(log).find("[ui] lifecycle: hidden", beforeHide) != std::string::npos; }, 15000ms))
      << closed << "\n"
      << ReadFile(log).substr(beforeHide);
  EXPECT_EQ(WaitExit(app, 0ms), -1) << "the program ended on close";
  EXPECT_EQ(fetches(), 2u) << ReadFile(access);
  ASSERT_NO_FATAL_FAILURE(HandOver(env, {}, "sub_resume_show.log"));
  ASSERT_TRUE(
      WaitFor([&] { return ReadFile(log).find("[ui] lifecycle: resumed", beforeHide) != std::string::npos; }, 15000ms))
      << ReadFile(log).substr(beforeHide);
  ASSERT_TRUE(WaitFor([&] { return fetches() == 3; }, 30000ms)) << ReadFile(access) << ReadFile(log).substr(beforeHide);
  // The address (it may carry a token) is in no log line.
  EXPECT_EQ(ReadFile(log).find("/token"), std::string::npos);
}
