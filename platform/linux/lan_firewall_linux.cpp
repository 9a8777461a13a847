// The LAN proxy's firewall rule on nftables. The rules live in the table
// "inet vexo_lan", made with "flags owner" by the session this service
// holds while any rule is installed: a crash takes the rules with it, and
// the last removal closes the session, which drops the table. Each rule is
// a chain of its own (accept TCP to the port from the on-link prefixes)
// entered from the table's input chain by a jump whose comment is the
// rule's name, so one removal takes one whole rule. nft rules name no
// program and know no network profiles: the rule admits the port for the
// machine, and the scan reports other tables' blocking rules as the
// running program's.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <climits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/lan_firewall.hpp"
#include "platform/linux/nftables_session.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::platform {
namespace {

using linux_nft::NftOutput;
using linux_nft::NftSession;
using json = nlohmann::json;

constexpr const char* kLanTable = "inet vexo_lan";
constexpr const char* kLanTableName = "vexo_lan";

std::string lan_ip_text(const IpBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

bool lan_is_loopback(const IpBytes& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

struct LanPrefixes {
  std::vector<std::string> v4, v6;
};

// Every adapter's on-link prefix (address and netmask), loopback left out.
std::expected<LanPrefixes, std::string> lan_local_subnets() {
  auto adapters = network_interfaces()->list_adapters();
  if (!adapters) return std::unexpected("adapter listing: " + adapters.error().text);
  LanPrefixes out;
  for (const Adapter& adapter : *adapters) {
    for (const AdapterAddress& a : adapter.addresses) {
      if (!a.netmask || a.netmask->v6 != a.address.v6 || lan_is_loopback(a.address)) continue;
      const std::size_t size = a.address.v6 ? 16 : 4;
      IpBytes network = a.address;
      int bits = 0;
      for (std::size_t i = 0; i < size; ++i) {
        network.bytes[i] &= a.netmask->bytes[i];
        bits += std::popcount(a.netmask->bytes[i]);
      }
      std::string text = lan_ip_text(network) + "/" + std::to_string(bits);
      auto& list = a.address.v6 ? out.v6 : out.v4;
      if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
    }
  }
  return out;
}

std::string lan_set_text(const std::vector<std::string>& items) {
  std::string out = "{ ";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + " }";
}

// ---- Reading nft's JSON ----

struct LanJump {
  std::uint64_t handle = 0;
  std::string target;
};

// The jumps of our input chain whose comment is `name`.
std::vector<LanJump> lan_jumps_named(const json& listing, std::string_view name) {
  std::vector<LanJump> out;
  if (!listing.contains("nftables") || !listing["nftables"].is_array()) return out;
  for (const json& item : listing["nftables"]) {
    if (!item.contains("rule")) continue;
    const json& rule = item["rule"];
    if (rule.value("chain", "") != "input" || rule.value("comment", "") != name) continue;
    for (const json& e : rule.value("expr", json::array())) {
      if (e.contains("jump") && e["jump"].contains("target")) {
        out.push_back({rule.value("handle", std::uint64_t{0}), e["jump"]["target"].get<std::string>()});
      }
    }
  }
  return out;
}

std::string lan_port_value_text(const json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_object() && v.contains("range") && v["range"].is_array() && v["range"].size() == 2) {
    return lan_port_value_text(v["range"][0]) + "-" + lan_port_value_text(v["range"][1]);
  }
  if (v.is_object() && v.contains("set") && v["set"].is_array()) {
    std::string out;
    for (const json& piece : v["set"]) out += (out.empty() ? "" : ",") + lan_port_value_text(piece);
    return out;
  }
  if (v.is_array()) return lan_port_value_text(json{{"set", v}});
  return "";
}

std::uint32_t lan_protocol_of(std::string_view name) {
  if (name == "tcp") return kFirewallProtocolTcp;
  if (name == "udp") return 17;
  return 0;  // another protocol: never the proxy's TCP
}

// One input-hook rule of another table as a scan row, when it drops or
// rejects.
std::optional<ScannedFirewallRule> lan_scanned_rule(const json& rule, const std::string& program) {
  bool blocks = false;
  ScannedFirewallRule row;
  row.protocol = kFirewallProtocolAny;
  for (const json& e : rule.value("expr", json::array())) {
    if (e.contains("drop") || e.contains("reject")) blocks = true;
    if (!e.contains("match")) continue;
    const json& m = e["match"];
    const json left = m.value("left", json::object());
    const json right = m.value("right", json());
    const std::string op = m.value("op", "==");
    if (left.contains("payload")) {
      const json& p = left["payload"];
      const std::string proto = p.value("protocol", "");
      const std::string field = p.value("field", "");
      if (field == "dport" || field == "sport") row.protocol = lan_protocol_of(proto);
      if (field == "dport") row.local_ports = (op == "==" || op == "in") ? lan_port_value_text(right) : "";
      if ((proto == "ip" || proto == "ip6") && (field == "protocol" || field == "nexthdr") && right.is_string()) {
        row.protocol = lan_protocol_of(right.get<std::string>());
      }
    } else if (left.contains("meta") && left["meta"].value("key", "") == "l4proto" && right.is_string()) {
      row.protocol = lan_protocol_of(right.get<std::string>());
    }
  }
  if (!blocks) return std::nullopt;
  row.name = rule.value("comment", "");
  if (row.name.empty()) {
    row.name = rule.value("family", "") + " " + rule.value("table", "") + " " + rule.value("chain", "") + " handle " +
               std::to_string(rule.value("handle", std::uint64_t{0}));
  }
  row.program = program;
  row.profiles = kFirewallAllProfiles;
  row.inbound = row.block = row.enabled = true;
  return row;
}

class NftLanFirewall final : public LanFirewall {
 public:
  std::expected<std::string, std::string> program_path() override {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
      return std::unexpected(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    }
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::expected<bool, std::string> rule_exists(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto jumps = jumps_named(name);
    if (!jumps) return std::unexpected(jumps.error());
    return !jumps->empty();
  }

  std::expected<void, std::string> remove_rule(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto jumps = jumps_named(name);
    if (!jumps) return std::unexpected(jumps.error());
    if (jumps->empty()) return {};
    const LanJump& one = jumps->front();
    std::string cmds = std::string("delete rule ") + kLanTable + " input handle " + std::to_string(one.handle) + "\n";
    cmds += std::string("flush chain ") + kLanTable + " " + one.target + "\n";
    cmds += std::string("delete chain ") + kLanTable + " " + one.target + "\n";
    if (auto done = session_->run(cmds); !done) return std::unexpected(done.error());
    --installed_;
    // The last rule gone: closing the session drops the owned table.
    if (installed_ == 0) session_.reset();
    return {};
  }

  std::expected<void, std::string> add_rule(const LanFirewallRule& rule) override {
    auto name = linux_nft::nft_quoted(rule.name);
    if (!name) return std::unexpected("firewall rule name: " + name.error());
    auto subnets = lan_local_subnets();
    if (!subnets) return std::unexpected(subnets.error());
    if (subnets->v4.empty() && subnets->v6.empty()) {
      return std::unexpected(std::string("no local subnet to admit"));
    }
    std::lock_guard lock(mutex_);
    if (!session_) {
      auto opened = NftSession::open();
      if (!opened) return std::unexpected(opened.error());
      const std::string table = std::string("add table ") + kLanTable + " { flags owner; }\n" + "add chain " +
                                kLanTable + " input { type filter hook input priority filter; policy accept; }\n";
      if (auto made = (*opened)->run(table); !made) return std::unexpected(made.error());
      session_ = std::move(*opened);
    }
    const std::string chain = "lan_rule_" + std::to_string(next_chain_++);
    const std::string port = std::to_string(rule.port);
    std::string cmds = std::string("add chain ") + kLanTable + " " + chain + "\n";
    if (!subnets->v4.empty()) {
      cmds += std::string("add rule ") + kLanTable + " " + chain + " ip saddr " + lan_set_text(subnets->v4) +
              " tcp dport " + port + " accept\n";
    }
    if (!subnets->v6.empty()) {
      cmds += std::string("add rule ") + kLanTable + " " + chain + " ip6 saddr " + lan_set_text(subnets->v6) +
              " tcp dport " + port + " accept\n";
    }
    cmds += std::string("add rule ") + kLanTable + " input jump " + chain + " comment " + *name + "\n";
    auto added = session_->run(cmds);
    if (!added) {
      if (installed_ == 0) session_.reset();
      return std::unexpected(added.error());
    }
    ++installed_;
    return {};
  }

  std::expected<std::vector<ScannedFirewallRule>, std::string> list_rules() override {
    auto program = program_path();
    if (!program) return std::unexpected(program.error());
    auto reader = NftSession::open();
    if (!reader) return std::unexpected(reader.error());
    auto listed = (*reader)->run("list ruleset", NftOutput::Json);
    if (!listed) return std::unexpected(listed.error());
    const json doc = json::parse(*listed, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::unexpected(std::string("nft ruleset: not JSON"));
    std::vector<ScannedFirewallRule> out;
    if (!doc.contains("nftables") || !doc["nftables"].is_array()) return out;
    // Input base chains of other tables: "family table chain" -> policy.
    std::map<std::string, std::string> input_chains;
    auto key_of = [](const json& o) {
      return o.value("family", "") + " " + o.value("table", "") + " " + o.value("name", o.value("chain", ""));
    };
    for (const json& item : doc["nftables"]) {
      if (!item.contains("chain")) continue;
      const json& c = item["chain"];
      if (c.value("hook", "") != "input") continue;
      if (c.value("family", "") == "inet" && c.value("table", "") == kLanTableName) continue;
      const std::string family = c.value("family", "");
      if (family != "inet" && family != "ip" && family != "ip6") continue;
      input_chains[key_of(c)] = c.value("policy", "accept");
      if (c.value("policy", "") == "drop") {
        out.push_back(
            {key_of(c) + " policy drop", *program, "", kFirewallAllProfiles, kFirewallProtocolAny, true, true, true});
      }
    }
    for (const json& item : doc["nftables"]) {
      if (!item.contains("rule")) continue;
      const json& r = item["rule"];
      if (!input_chains.contains(key_of(r))) continue;
      if (auto row = lan_scanned_rule(r, *program)) out.push_back(std::move(*row));
    }
    return out;
  }

 private:
  // Our input chain's jumps of that name; none while no rule is installed.
  std::expected<std::vector<LanJump>, std::string> jumps_named(std::string_view name) {
    if (!session_) return std::vector<LanJump>{};
    auto listed = session_->run(std::string("list chain ") + kLanTable + " input", NftOutput::Json);
    if (!listed) return std::unexpected(listed.error());
    const json doc = json::parse(*listed, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(std::string("nft chain listing: not JSON"));
    return lan_jumps_named(doc, name);
  }

  std::mutex mutex_;
  std::unique_ptr<NftSession> session_;
  std::size_t installed_ = 0;
  std::uint64_t next_chain_ = 0;
};

}  // namespace

std::shared_ptr<LanFirewall> make_platform_lan_firewall() { return std::make_shared<NftLanFirewall>(); }

}  // namespace vexo::platform
