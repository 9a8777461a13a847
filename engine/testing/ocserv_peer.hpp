#pragma once
// Test support: a corporate gateway lab. Debian's ocserv in a namespace of
// its own, reached from the test's client namespace over a veth pair, with
// a corporate network behind it; nothing leaves the three namespaces.
//
//   client: oc0 10.213.0.1/24, no default route, 10.214.0.128/25 (the
//           excluded half of the corporate network) via the gateway
//           outside the tunnel; the test's sockets (a thread inside
//           EnterNamespace), curl, an engine run
//   gw:     og0 10.213.0.2/24 and 10.213.0.3/24, gc0 10.214.0.1/24, forwarding on; ocserv on
//           port 443 (TCP and UDP) of every address, its tunnel pool 10.215.0.0/24
//   corp:   gs0 10.214.0.2/24, default route via 10.214.0.1; dnsmasq on
//           10.214.0.2:53 (knows intranet.corp.test and the excluded
//           name), nginx on 10.214.0.2:8080 and 10.214.0.200:8080
//
// nginx's access log ("<client> <server address> <request>") tells a
// request through the tunnel (client 10.215.0.10) from one outside it
// (client 10.213.0.1).
//
// The gateway pushes the split route 10.214.0.0/24 with the exclusion
// 10.214.0.128/25, DNS 10.214.0.2, split DNS "corp.test" and
// "corp2.test", the default domain "corp.test", a banner and an MTU. Its
// certificate is issued by a test CA for "gw.corp.test" and 10.213.0.2;
// the user "alice" is made with ocpasswd. With `OcservOptions::groups` it
// offers sign-in groups ("select-group", alice a member of each). Needs
// root and the programs of `unavailable_reason`; tests skip with that
// reason otherwise.
//
// For the DTLS side: nft rules and counters inside the lab's namespaces
// only (`nft_in_gateway`, `udp_counter`), and a dante SOCKS5 server on
// 10.213.0.2:1080 in the gateway namespace (`start_dante`) for the relayed
// path. ocserv's UDP port is its TCP port.
//
// Typical use:
//   if (auto why = OcservLab::unavailable_reason()) GTEST_SKIP() << *why;
//   OcservLab lab;
//   ASSERT_TRUE(lab.start()) ...;
//   std::thread([&] { EnterNamespace in(lab.client()); ... sign in to lab.gateway_url() ... });

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/testing/netns_tun_lab.hpp"
#include "engine/testing/peer_process.hpp"
#include "platform/testing/test_netns.hpp"

namespace vexo::engine::test_support::ocserv_lab {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::EnterNamespace;
using platform::testing::NetNamespace;
using tun_lab::tcp_accepts;

inline constexpr const char* kClientAddress = "10.213.0.1";
inline constexpr const char* kGatewayAddress = "10.213.0.2";
inline constexpr const char* kGatewayName = "gw.corp.test";  // in the certificate only, not in any DNS
inline constexpr int kGatewayPort = 443;
// A second address of the gateway that its certificate does not name.
inline constexpr const char* kGatewayUnnamedAddress = "10.213.0.3";
inline constexpr const char* kGatewayInner = "10.214.0.1";
inline constexpr const char* kCorpServer = "10.214.0.2";
// Inside the excluded half of the corporate network: reached only past the tunnel.
inline constexpr const char* kCorpExcludedServer = "10.214.0.200";
inline constexpr const char* kCorpExcludedNetwork = "10.214.0.128/25";
inline constexpr const char* kCorpName = "intranet.corp.test";
inline constexpr const char* kCorpNameAnswer = "10.214.0.2";
inline constexpr const char* kCorpExcludedName = "excluded.corp.test";
inline constexpr int kCorpHttpPort = 8080;
inline constexpr const char* kCorpBody = "hello from behind the gateway";

// What ocserv pushes; a test compares the parsed tunnel configuration with these.
inline constexpr const char* kPoolNetwork = "10.215.0.0";
inline constexpr const char* kPoolNetmask = "255.255.255.0";
inline constexpr const char* kUserAddress = "10.215.0.10";  // alice's own tunnel address (config-per-user)
inline constexpr const char* kDns = "10.214.0.2";
inline constexpr const char* kSplitInclude = "10.214.0.0/255.255.255.0";
inline constexpr const char* kSplitExclude = "10.214.0.128/255.255.255.128";
inline constexpr const char* kSplitDns[] = {"corp.test", "corp2.test"};
inline constexpr const char* kDefaultDomain = "corp.test";
inline constexpr const char* kBanner = "Welcome to the corporate test gateway";
inline constexpr int kMtu = 1400;
inline constexpr int kDantePort = 1080;
inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "Corp-Secret-1";

struct OcservOptions {
  bool banner = true;
  int mtu = kMtu;
  // More lines for ocserv.conf ("cookie-timeout = 30", ...), after the lab's.
  std::vector<std::string> extra_config{};
  // More users (name, password) besides alice.
  std::vector<std::pair<std::string, std::string>> users{};
  // Files nginx serves besides hello.txt (name, bytes): the bulk download.
  std::vector<std::pair<std::string, std::string>> files{};
  bool with_corp_servers = true;  // dnsmasq and nginx in "corp"
  // Sign-in groups the gateway offers (its "group_list" choice), alice a
  // member of each; none: no choice.
  std::vector<std::string> groups{};
};

class OcservLab {
 public:
  // Why the lab cannot run here, if it cannot.
  static std::optional<std::string> unavailable_reason() {
    if (auto reason = platform::testing::netns_unavailable_reason()) return reason;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("/dev/net/tun is not available");
    const std::pair<const char*, const char*> needed[] = {
        {"ocserv", "ocserv"},        {"ocpasswd", "ocserv"}, {"openssl", "openssl"}, {"ip", "iproute2"},
        {"dnsmasq", "dnsmasq-base"}, {"nginx", "nginx"},     {"sysctl", "procps"}};
    for (auto [program, package] : needed) {
      if (auto found = require_program(program, package); !found) return found.error();
    }
    return std::nullopt;
  }

  // Why the DTLS tests' extra tools are missing, if they are.
  static std::optional<std::string> dtls_tools_missing() {
    const std::pair<const char*, const char*> needed[] = {{"nft", "nftables"}, {"danted", "dante-server"}};
    for (auto [program, package] : needed) {
      if (auto found = require_program(program, package); !found) return found.error();
    }
    return std::nullopt;
  }

  OcservLab() = default;
  OcservLab(const OcservLab&) = delete;
  OcservLab& operator=(const OcservLab&) = delete;
  ~OcservLab() {
    // The servers first, then the namespaces (their links go with them).
    stop_ocserv();
    for (auto& p : servers_) p->stop(2s);
    servers_.clear();
    if (!socket_dir_.empty()) {
      std::error_code ec;
      fs::remove_all(socket_dir_, ec);
    }
  }

  // The namespaces, the certificates, the user, ocserv and the corporate servers.
  std::expected<void, std::string> start(OcservOptions options = {}) {
    options_ = std::move(options);
    if (auto done = make_namespaces(); !done) return done;
    if (auto done = make_certificates(); !done) return done;
    if (auto done = make_users(); !done) return done;
    if (options_.with_corp_servers) {
      if (auto done = start_dnsmasq(); !done) return done;
      if (auto done = start_nginx(); !done) return done;
    }
    return start_ocserv();
  }

  // ocserv again with the same configuration (after stop_ocserv): every
  // session it held is gone.
  std::expected<void, std::string> start_ocserv() {
    if (socket_dir_.empty()) {
      // ocserv's workers run as nobody and reach sec-mod through a socket
      // in this folder: it must be open to them wherever the test's scratch
      // folder lies, and short (a socket's path has at most 107 bytes).
      try {
        socket_dir_ = make_shared_scratch_dir("vexo-ocserv", SharedPlace::SystemTmp);
      } catch (const std::exception& e) {
        return std::unexpected(std::string("no folder for ocserv's socket: ") + e.what());
      }
    }
    write_config();
    ocserv_ = std::make_unique<PeerProcess>("ocserv", dir_.path());
    PeerOptions peer;
    peer.out = dir_ / "ocserv.log";
    ocserv_log_ = peer.out;
    if (auto started = ocserv_->start(in_ns(*gw_, {program("ocserv"), "-f", "-d", "1", "-c", config_.string()}), peer);
        !started) {
      return started;
    }
    if (auto accepting = ocserv_->wait_until(
            [this] {
              EnterNamespace inside(*client_);
              return inside.ok() && tcp_accepts(kGatewayAddress, kGatewayPort);
            },
            "accept TLS connections in the gateway namespace", 15s);
        !accepting) {
      return accepting;
    }
    // The main process accepts; a worker (as nobody, the key's operations
    // in sec-mod) does the handshake. One that cannot fails here with the
    // log, not later as a sign-in that ends without a reason.
    const auto probe = run_in_client({program("openssl"), "s_client", "-connect",
                                      fmt::format("{}:{}", kGatewayAddress, kGatewayPort), "-CAfile",
                                      certs_.ca.string(), "-verify_return_error"},
                                     10s);
    if (probe.exit_code != 0) {
      return std::unexpected("ocserv accepts but its worker does not complete a TLS handshake (openssl s_client: " +
                             probe.err.substr(0, 1000) + ")\n" + ocserv_->log_tail());
    }
    return {};
  }
  void stop_ocserv() {
    if (ocserv_) ocserv_->stop(3s);
    ocserv_.reset();
  }

  // An nft script run in the gateway namespace ("add table ...").
  std::expected<void, std::string> nft_in_gateway(const std::string& script) const {
    const fs::path file = dir_.write("nft-" + std::to_string(++nft_scripts_) + ".nft", script);
    const auto run = run_program(in_gateway({program("nft"), "-f", file.string()}), dir_.path(), 10s);
    if (run.exit_code != 0) return std::unexpected("nft in the gateway namespace: " + run.err);
    return {};
  }
  // Counts the UDP datagrams the client itself sends to ocserv's port (not
  // those a relay in the gateway namespace forwards), and drops
  // those longer than `drop_over` bytes (IP length) when given, or all of
  // them with `drop_all`. Also counts what ocserv's port sends the client
  // (udp_out_counter). Only in the gateway namespace.
  std::expected<void, std::string> watch_gateway_udp(std::optional<int> drop_over = std::nullopt,
                                                     bool drop_all = false) const {
    std::string text = fmt::format(
        "table inet vexo_dtls_lab {{\n  counter dtls_in {{ }}\n  counter dtls_out {{ }}\n"
        "  chain output {{\n    type filter hook output priority -10; policy accept;\n"
        "    ip daddr {0} udp sport {1} counter name dtls_out\n  }}\n"
        "  chain input {{\n    type filter hook input priority -10; policy accept;\n"
        "    ip saddr {0} udp dport {1} counter name dtls_in\n",
        kClientAddress, kGatewayPort);
    if (drop_all) text += fmt::format("    udp dport {} drop\n", kGatewayPort);
    else if (drop_over) text += fmt::format("    udp dport {} meta length > {} drop\n", kGatewayPort, *drop_over);
    text += "  }\n}\n";
    (void)run_program(in_gateway({program("nft"), "delete", "table", "inet", "vexo_dtls_lab"}), dir_.path(), 10s);
    return nft_in_gateway(text);
  }
  // Lifts the drop rules, keeping the count at zero again.
  std::expected<void, std::string> stop_dropping_udp() const { return watch_gateway_udp(); }
  // Datagrams and bytes counted by watch_gateway_udp so far.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> udp_counter() const {
    return nft_counter("dtls_in");
  }
  // The same for what ocserv's port sent the client.
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> udp_out_counter() const {
    return nft_counter("dtls_out");
  }
  std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> nft_counter(const std::string& name) const {
    const auto run = run_program(in_gateway({program("nft"), "list", "counter", "inet", "vexo_dtls_lab", name}),
                                 dir_.path(), 10s);
    if (run.exit_code != 0) return std::unexpected("nft list counter: " + run.err);
    const auto at = run.out.find("packets ");
    unsigned long long packets = 0, bytes = 0;
    if (at == std::string::npos ||
        std::sscanf(run.out.c_str() + at, "packets %llu bytes %llu", &packets, &bytes) != 2) {
      return std::unexpected("nft list counter: no count in " + run.out);
    }
    return std::pair<std::uint64_t, std::uint64_t>{packets, bytes};
  }

  // danted on kGatewayAddress:kDantePort in the gateway namespace, no
  // authentication, TCP and UDP associations for the client's network.
  std::expected<void, std::string> start_dante() {
    const fs::path conf = dir_.write(
        "danted.conf",
        fmt::format("logoutput: {0}/danted.log\ninternal: {1} port = {2}\nexternal: {1}\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass {{ from: 10.213.0.0/24 to: 0.0.0.0/0 }}\n"
                    "socks pass {{ from: 10.213.0.0/24 to: 0.0.0.0/0 command: bind connect udpassociate }}\n"
                    "socks pass {{ from: 0.0.0.0/0 to: 10.213.0.0/24 command: bindreply udpreply }}\n",
                    dir_.path().string(), kGatewayAddress, kDantePort));
    auto& server = *servers_.emplace_back(std::make_unique<PeerProcess>("danted", dir_.path()));
    if (auto started = server.start(in_gateway({program("danted"), "-f", conf.string()})); !started) return started;
    return server.wait_until(
        [&] {
          EnterNamespace inside(*client_);
          return inside.ok() && tcp_accepts(kGatewayAddress, kDantePort);
        },
        "accept SOCKS5 connections in the gateway namespace", 10s);
  }

  // The carrier between client and gateway goes down (and comes back):
  // every open connection through it stalls.
  std::expected<void, std::string> cut_carrier() { return client_->ip({"link", "set", "oc0", "down"}); }
  std::expected<void, std::string> restore_carrier() {
    if (auto up = client_->ip({"link", "set", "oc0", "up"}); !up) return up;
    if (auto addr = client_->ip({"addr", "replace", std::string(kClientAddress) + "/24", "dev", "oc0"}); !addr)
      return addr;
    return client_->ip({"route", "replace", kCorpExcludedNetwork, "via", kGatewayAddress});
  }

  // "https://10.213.0.2/" (the certificate names the address too).
  static std::string gateway_url() { return fmt::format("https://{}/", kGatewayAddress); }
  // The CA that issued the gateway's certificate, as PEM text.
  std::string ca_pem() const { return read_text(certs_.ca); }
  std::string server_cert_pem() const { return read_text(certs_.cert); }
  const fs::path& ca_path() const { return certs_.ca; }
  const fs::path& server_cert_path() const { return certs_.cert; }

  // The gateway certificate's pin as the openssl tool computes it:
  // "pin-sha256:" + base64(SHA-256 of the DER SubjectPublicKeyInfo).
  std::expected<std::string, std::string> pin_by_openssl() const {
    const std::string openssl = program("openssl");
    const std::string pipeline = fmt::format(
        "{0} x509 -in '{1}' -pubkey -noout | {0} pkey -pubin -outform der | {0} dgst -sha256 -binary | "
        "{0} base64 -A",
        openssl, certs_.cert.string());
    const auto run = run_program({"/bin/sh", "-c", pipeline}, dir_.path(), 10s);
    if (run.exit_code != 0 || run.out.empty()) return std::unexpected("openssl could not compute the pin: " + run.err);
    std::string b64 = run.out;
    while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
    return "pin-sha256:" + b64;
  }

  const NetNamespace& client() const { return *client_; }
  const NetNamespace& gateway() const { return *gw_; }
  const NetNamespace& corp() const { return *corp_; }
  const ScratchDir& dir() const { return dir_; }
  const fs::path& config_path() const { return config_; }
  std::string config_text() const { return read_text(config_); }
  std::string ocserv_log() const { return ocserv_log_.empty() ? std::string() : read_text(ocserv_log_); }
  std::string nginx_log() const { return read_text(nginx_log_); }
  PeerProcess* ocserv() const { return ocserv_.get(); }

  // argv run inside a namespace.
  std::vector<std::string> in_client(std::vector<std::string> argv) const { return in_ns(*client_, std::move(argv)); }
  std::vector<std::string> in_gateway(std::vector<std::string> argv) const { return in_ns(*gw_, std::move(argv)); }
  std::vector<std::string> in_corp(std::vector<std::string> argv) const { return in_ns(*corp_, std::move(argv)); }
  RunResult run_in_client(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s) const {
    PeerOptions options;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    return run_program(in_client(std::move(argv)), dir_.path(), limit, options);
  }

  const std::string& program(const std::string& name) const {
    auto it = programs_.find(name);
    if (it == programs_.end()) it = programs_.emplace(name, find_program(name).value_or(name)).first;
    return it->second;
  }

 private:
  std::expected<void, std::string> make_namespaces() {
    auto client = NetNamespace::create("occl");
    if (!client) return std::unexpected(client.error());
    client_.emplace(std::move(*client));
    auto gw = NetNamespace::create("ocgw");
    if (!gw) return std::unexpected(gw.error());
    gw_.emplace(std::move(*gw));
    auto corp = NetNamespace::create("occorp");
    if (!corp) return std::unexpected(corp.error());
    corp_.emplace(std::move(*corp));
    const std::vector<std::pair<const NetNamespace*, std::vector<std::string>>> steps{
        {&*client_, {"link", "add", "oc0", "type", "veth", "peer", "name", "og0", "netns", gw_->name()}},
        {&*client_, {"addr", "add", std::string(kClientAddress) + "/24", "dev", "oc0"}},
        {&*client_, {"link", "set", "oc0", "up"}},
        {&*client_, {"route", "add", kCorpExcludedNetwork, "via", kGatewayAddress}},
        {&*gw_, {"addr", "add", std::string(kGatewayAddress) + "/24", "dev", "og0"}},
        {&*gw_, {"addr", "add", std::string(kGatewayUnnamedAddress) + "/24", "dev", "og0"}},
        {&*gw_, {"link", "set", "og0", "up"}},
        {&*gw_, {"link", "add", "gc0", "type", "veth", "peer", "name", "gs0", "netns", corp_->name()}},
        {&*gw_, {"addr", "add", std::string(kGatewayInner) + "/24", "dev", "gc0"}},
        {&*gw_, {"link", "set", "gc0", "up"}},
        {&*corp_, {"addr", "add", std::string(kCorpServer) + "/24", "dev", "gs0"}},
        {&*corp_, {"addr", "add", std::string(kCorpExcludedServer) + "/32", "dev", "lo"}},
        {&*corp_, {"link", "set", "gs0", "up"}},
        {&*corp_, {"route", "add", "default", "via", kGatewayInner}},
    };
    for (const auto& [ns, args] : steps) {
      if (auto done = ns->ip(args); !done) return done;
    }
    const auto forward = run_program(in_ns(*gw_, {program("sysctl"), "-qw", "net.ipv4.ip_forward=1"}), dir_.path(), 5s);
    if (forward.exit_code != 0)
      return std::unexpected("cannot turn on forwarding in the gateway namespace: " + forward.err);
    return {};
  }

  std::expected<void, std::string> make_certificates() {
    auto made = make_test_certificates(dir_.path());
    if (!made) return std::unexpected(made.error());
    auto gateway = reissue_test_certificate(*made, dir_.path(), "gateway.pem",
                                            fmt::format("DNS:{},IP:{}", kGatewayName, kGatewayAddress));
    if (!gateway) return std::unexpected(gateway.error());
    certs_ = *gateway;
    return {};
  }

  std::expected<void, std::string> make_users() {
    passwd_ = dir_ / "ocpasswd";
    std::vector<std::pair<std::string, std::string>> users{{kUser, kPassword}};
    users.insert(users.end(), options_.users.begin(), options_.users.end());
    std::string groups;
    for (const auto& group : options_.groups) groups += (groups.empty() ? "" : ",") + group;
    for (const auto& [name, password] : users) {
      // ocpasswd reads the password twice from its standard input.
      const fs::path input = dir_.write("ocpasswd-" + name + ".in", password + "\n" + password + "\n");
      const std::string member = name == kUser && !groups.empty() ? fmt::format("-g '{}' ", groups) : std::string();
      const std::string command = fmt::format("'{}' -c '{}' {}'{}' < '{}'", program("ocpasswd"), passwd_.string(),
                                              member, name, input.string());
      const auto run = run_program({"/bin/sh", "-c", command}, dir_.path(), 10s);
      fs::remove(input);
      if (run.exit_code != 0) return std::unexpected("ocpasswd could not add the user " + name + ": " + run.err);
    }
    return {};
  }

  void write_config() {
    std::string text = fmt::format(
        "auth = \"plain[passwd={passwd}]\"\n"
        "tcp-port = {port}\nudp-port = {port}\n"
        "socket-file = {sock}/ocserv.sock\npid-file = {dir}/ocserv.pid\n"
        "server-cert = {cert}\nserver-key = {key}\n"
        "isolate-workers = false\nmax-clients = 16\nmax-same-clients = 8\n"
        "keepalive = 32400\ndpd = 90\nmobile-dpd = 1800\ntry-mtu-discovery = false\n"
        "tls-priorities = \"NORMAL:%SERVER_PRECEDENCE\"\nauth-timeout = 240\nmin-reauth-time = 1\n"
        "max-ban-score = 0\ncookie-timeout = 300\ndeny-roaming = false\nrekey-time = 172800\nrekey-method = ssl\n"
        "use-occtl = false\ndevice = vpns\npredictable-ips = true\nconfig-per-user = {dir}/per-user/\n"
        "ipv4-network = {pool}\nipv4-netmask = {mask}\n"
        "dns = {dns}\nsplit-dns = {split1}\nsplit-dns = {split2}\ndefault-domain = {domain}\n"
        "route = {include}\nno-route = {exclude}\n"
        "mtu = {mtu}\ncisco-client-compat = true\ndtls-legacy = true\n"
        "run-as-user = nobody\nrun-as-group = nogroup\n",
        fmt::arg("passwd", passwd_.string()), fmt::arg("port", kGatewayPort), fmt::arg("sock", socket_dir_.string()),
        fmt::arg("dir", dir_.path().string()), fmt::arg("cert", certs_.cert.string()),
        fmt::arg("key", certs_.key.string()), fmt::arg("pool", kPoolNetwork), fmt::arg("mask", kPoolNetmask),
        fmt::arg("dns", kDns), fmt::arg("split1", kSplitDns[0]), fmt::arg("split2", kSplitDns[1]),
        fmt::arg("domain", kDefaultDomain), fmt::arg("include", kSplitInclude), fmt::arg("exclude", kSplitExclude),
        fmt::arg("mtu", options_.mtu));
    if (options_.banner) text += fmt::format("banner = \"{}\"\n", kBanner);
    for (const auto& group : options_.groups) text += fmt::format("select-group = {}\n", group);
    for (const auto& line : options_.extra_config) text += line + "\n";
    config_ = dir_.write("ocserv.conf", text);
    fs::create_directories(dir_ / "per-user");
    write_text(dir_ / "per-user" / kUser, fmt::format("explicit-ipv4 = {}\n", kUserAddress));
  }

  std::expected<void, std::string> start_dnsmasq() {
    return start_in_corp("dnsmasq",
                         {program("dnsmasq"), "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                          "--port=53", std::string("--listen-address=") + kCorpServer, "--bind-interfaces",
                          "--pid-file=", "--log-queries", fmt::format("--address=/{}/{}", kCorpName, kCorpNameAnswer),
                          fmt::format("--address=/{}/{}", kCorpExcludedName, kCorpExcludedServer)},
                         [] { return udp_port_bound(kCorpServer, 53); });
  }

  std::expected<void, std::string> start_nginx() {
    const fs::path d = dir_ / "nginx";
    fs::create_directories(d / "www");
    fs::create_directories(d / "temp");
    write_text(d / "www" / "hello.txt", kCorpBody);
    for (const auto& [name, bytes] : options_.files) write_text(d / "www" / name, bytes);
    nginx_log_ = d / "access.log";
    const fs::path conf = d / "nginx.conf";
    write_text(conf, fmt::format("daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
                                 "error_log {0}/error.log warn;\nevents {{ worker_connections 1024; }}\n"
                                 "http {{\n  log_format peer '$remote_addr $server_addr $request';\n"
                                 "  access_log {0}/access.log peer;\n"
                                 "  default_type application/octet-stream;\n  sendfile on;\n"
                                 "  client_body_temp_path {0}/temp/body;\n  proxy_temp_path {0}/temp/proxy;\n"
                                 "  fastcgi_temp_path {0}/temp/fastcgi;\n  uwsgi_temp_path {0}/temp/uwsgi;\n"
                                 "  scgi_temp_path {0}/temp/scgi;\n"
                                 "  server {{\n    listen {1}:{3};\n    listen {2}:{3};\n    root {0}/www;\n  }}\n}}\n",
                                 d.string(), kCorpServer, kCorpExcludedServer, kCorpHttpPort));
    return start_in_corp("nginx",
                         {program("nginx"), "-p", d.string(), "-e", (d / "error.log").string(), "-c", conf.string()},
                         [] { return tcp_accepts(kCorpServer, kCorpHttpPort); });
  }

  // A UDP socket cannot bind the address and port: a server holds it.
  static bool udp_port_bound(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &at.sin_addr);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return !free;
  }

  std::expected<void, std::string> start_in_corp(const std::string& label, std::vector<std::string> argv,
                                                 const std::function<bool()>& ready) {
    auto& server = *servers_.emplace_back(std::make_unique<PeerProcess>(label, dir_.path()));
    if (auto started = server.start(in_ns(*corp_, std::move(argv))); !started) return started;
    return server.wait_until(
        [&] {
          EnterNamespace inside(*corp_);
          return inside.ok() && ready();
        },
        "become ready in the corporate namespace", 10s);
  }

  std::vector<std::string> in_ns(const NetNamespace& ns, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {program("ip"), "netns", "exec", ns.name()});
    return argv;
  }

  OcservOptions options_;
  mutable int nft_scripts_ = 0;
  mutable std::map<std::string, std::string> programs_;
  ScratchDir dir_{"vexo-ocserv-lab"};
  fs::path socket_dir_;
  TestCertificates certs_;
  fs::path passwd_;
  fs::path config_;
  fs::path ocserv_log_;
  fs::path nginx_log_;
  // Destroyed last: the namespaces.
  std::optional<NetNamespace> client_;
  std::optional<NetNamespace> gw_;
  std::optional<NetNamespace> corp_;
  std::vector<std::unique_ptr<PeerProcess>> servers_;
  std::unique_ptr<PeerProcess> ocserv_;
};

}  // namespace vexo::engine::test_support::ocserv_lab
