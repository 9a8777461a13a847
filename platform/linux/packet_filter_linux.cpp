/*
 * Keeps packet filters as rules of one nftables table in the inet family, and lists or deletes
 * rules left in that table. A backend must be used in order: open the engine, add the table, add
 * the chains, then add filters, as each step builds on the one before. A filter spec is rendered
 * to rule text, placed by weight among the rules of its chain, and known afterwards by the handle
 * nft echoes back. The sweep works through a session of its own and reads the table once, on its
 * first listing.
 */
#include "platform/linux/packet_filter_linux.hpp"

#include <arpa/inet.h>
#include <sys/statfs.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/nftables_session.hpp"

namespace vexo::platform::linux_nft {
namespace {

// statfs(2)'s f_type of a cgroup2 mount.
constexpr long kCgroup2Magic = 0x63677270;

// Hex digits without "0x", which callers put in front. The longest value has 16 digits, so 24
// bytes are enough.
std::string pf_hex_id(std::uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(id));
  return text;
}

std::string pf_table_ref() { return "inet " + std::string(kKillSwitchTable); }

bool pf_is_v6(PacketFilterLayer layer) {
  return layer == PacketFilterLayer::ConnectV6 || layer == PacketFilterLayer::RecvAcceptV6;
}

std::string pf_ipv4_text(std::uint32_t host_order) {
  const std::uint32_t net = htonl(host_order);
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &net, text, sizeof text);
  return text;
}

std::string pf_ipv6_text(const std::array<std::uint8_t, 16>& bytes, std::uint8_t prefix) {
  // Host bits cleared, as nft wants a network.
  std::array<std::uint8_t, 16> net = bytes;
  for (std::size_t i = 0; i < net.size(); ++i) {
    // Counts the leading bits to keep in byte i. For prefix 20, bytes 0 and 1 keep 8 (mask 0xFF),
    // byte 2 keeps 4 (0xFF00 >> 4 ends in 0xF0), and byte 3 on keep 0 (mask 0x00).
    const int keep = std::clamp(static_cast<int>(prefix) - static_cast<int>(i) * 8, 0, 8);
    net[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
  }
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, net.data(), text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

// The nft expression a condition's field is matched by, and its value.
struct PfMatch {
  // Also the key nft_rule_body() groups by: conditions with equal left text become alternatives of
  // one set.
  std::string left;
  std::string value;
};

// In a rule for ICMP or ICMPv6 the ports are the message's type (local)
// and code (remote), as the filtering platform keeps them.
std::expected<PfMatch, std::string> pf_match_of(const PacketFilterCondition& condition, PacketFilterLayer layer,
                                                std::optional<std::string_view> own_cgroup, bool icmp) {
  const bool out = is_outbound(layer);
  const bool v6 = pf_is_v6(layer);
  // Remote is the destination of what leaves and the source of what
  // arrives; local the other way round.
  auto address_side = [out](bool remote) { return (remote == out) ? "daddr" : "saddr"; };
  if (const auto* iface = std::get_if<PfLocalInterface>(&condition)) {
    // nft's oif and iif compare interface indexes, so the luid is written as one.
    return PfMatch{out ? "oif" : "iif", std::to_string(iface->luid)};
  }
  if (const auto* net = std::get_if<PfIpv4Network>(&condition)) {
    if (v6) return std::unexpected(std::string("an IPv4 network on an IPv6 layer"));
    // The bit count is the prefix length only if the set bits are contiguous. 0xFFFFFF00 counts 24
    // and matches the mask for 24; 0xFF00FF00 counts 16 but differs from 0xFFFF0000 and is
    // refused.
    const int prefix = std::popcount(net->mask);
    if (ipv4_prefix_mask(static_cast<std::uint8_t>(prefix)) != net->mask) {
      return std::unexpected("IPv4 mask 0x" + pf_hex_id(net->mask) + " is not a prefix");
    }
    return PfMatch{std::string("ip ") + address_side(net->remote),
                   pf_ipv4_text(net->address & net->mask) + "/" + std::to_string(prefix)};
  }
  if (const auto* net = std::get_if<PfIpv6Network>(&condition)) {
    if (!v6) return std::unexpected(std::string("an IPv6 network on an IPv4 layer"));
    if (net->prefix_length > 128) return std::unexpected(std::string("IPv6 prefix longer than 128"));
    return PfMatch{std::string("ip6 ") + address_side(net->remote), pf_ipv6_text(net->address, net->prefix_length)};
  }
  if (const auto* proto = std::get_if<PfProtocol>(&condition)) {
    return PfMatch{"meta l4proto", std::to_string(proto->protocol)};
  }
  if (const auto* port = std::get_if<PfPort>(&condition)) {
    if (icmp) {
      // Type and code are one byte each in an ICMP header, so a larger number could match no
      // message.
      if (port->port > 255) return std::unexpected("ICMP type or code " + std::to_string(port->port) + " above 255");
      return PfMatch{std::string(v6 ? "icmpv6 " : "icmp ") + (port->remote ? "code" : "type"),
                     std::to_string(port->port)};
    }
    // Same rule as for addresses: outbound, the remote port is the destination; inbound, it is the
    // source. The "th" form reads the ports of TCP and UDP alike.
    const bool source = port->remote != out;
    return PfMatch{source ? "th sport" : "th dport", std::to_string(port->port)};
  }
  // Whatever the branches above did not take is handled as the own-application condition. Without
  // a cgroup it must fail: a rule that left the condition out would match far more traffic.
  if (!own_cgroup) return std::unexpected(std::string("own application: no cgroup of this process"));
  auto quoted = nft_quoted(*own_cgroup, 4000);
  if (!quoted) return std::unexpected("own application: cgroup path: " + quoted.error());
  // The level tells nft how deep in the hierarchy to compare, and must equal the depth of the
  // path: "/user.slice/app.scope" holds two slashes, so level 2. A trailing slash would count one
  // too many, which is why own_cgroup() strips them.
  const auto level = std::count(own_cgroup->begin(), own_cgroup->end(), '/');
  return PfMatch{"socket cgroupv2 level " + std::to_string(level), *quoted};
}

// The handle of the rule nft echoed back after an add or insert.
std::optional<std::uint64_t> pf_echoed_handle(const std::string& json_text) {
  // Exceptions are off for this parse; bad JSON gives a discarded value and ends as "no handle".
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("nftables") || !doc["nftables"].is_array()) return std::nullopt;
  for (const auto& item : doc["nftables"]) {
    if (!item.is_object()) continue;
    // An echoed object is wrapped in its verb, as in {"add": {"rule": {...}}} or {"insert": ...},
    // so every key is tried instead of a fixed one.
    for (const auto& [verb, body] : item.items()) {
      if (!body.is_object() || !body.contains("rule")) continue;
      const auto& rule = body["rule"];
      if (rule.contains("handle") && rule["handle"].is_number_unsigned()) return rule["handle"].get<std::uint64_t>();
    }
  }
  return std::nullopt;
}

// Reads to the end of the stream rather than asking for a size, as files under /proc report a size
// of 0.
std::optional<std::string> pf_read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A rule's place in its chain.
struct PfPlaced {
  std::uint64_t handle = 0;
  std::uint64_t weight = 0;
};

// Two mutexes split the state. session_mutex_ covers the session, chains_made_ and order_, and is
// held while nft runs; record_mutex_ covers only record_. Where both are held, session_mutex_ is
// taken first, and new code must keep that order to avoid a deadlock.
class NftPacketFilterBackend final : public PacketFilterBackend {
 public:
  explicit NftPacketFilterBackend(PacketFilterOptions options) : options_(std::move(options)) {}
  ~NftPacketFilterBackend() override { close_engine(); }

  std::expected<void, std::string> open_engine() override {
    std::lock_guard lock(session_mutex_);
    // Opening twice is a success and keeps the session, and with it the table and its rules.
    if (session_) return {};
    auto opened = NftSession::open();
    if (!opened) return std::unexpected(opened.error());
    session_ = std::move(*opened);
    return {};
  }

  std::expected<void, std::string> add_provider() override {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::unexpected(std::string("engine not open"));
    // Adding a table this session already made succeeds as it is.
    auto added = session_->run("add table " + pf_table_ref() + " { flags owner ; }");
    if (!added) return std::unexpected("nft add table " + pf_table_ref() + " failed: " + added.error());
    return {};
  }

  std::expected<void, std::string> add_sublayer() override {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::unexpected(std::string("engine not open"));
    // "add chain" may be repeated, but "add rule" appends another copy each time, so a second call
    // must not reach nft.
    if (chains_made_) return {};
    const std::string t = pf_table_ref();
    std::string commands;
    for (const auto& [chain, hook] : {std::pair{"out", "output"}, std::pair{"in", "input"}}) {
      commands += "add chain " + t + " " + chain + " { type filter hook " + hook + " priority 0 ; policy accept ; }\n";
      // Comes first in each chain and is never entered in order_, so no filter is placed ahead of
      // it. Packets of known connections are accepted here; the filters below decide on the rest.
      commands += "add rule " + t + " " + chain + " ct state established,related accept\n";
    }
    // Where outbound blocks jump. A dropped SYN does not fail connect() on
    // Linux (TCP ignores the local drop and retries until it times out), so
    // TCP gets a reset and fails at once, as a blocked connect does on the
    // filtering platform; a dropped datagram fails its send with EPERM.
    commands += "add chain " + t + " " + std::string(kOutboundBlockChain) + "\n";
    // Must stand before the plain drop: rules run in order, and TCP packets would otherwise be
    // dropped without a reset.
    commands += "add rule " + t + " " + std::string(kOutboundBlockChain) + " meta l4proto tcp reject with tcp reset\n";
    commands += "add rule " + t + " " + std::string(kOutboundBlockChain) + " drop\n";
    // Everything goes in as one transaction. On failure no chain or rule stays behind and
    // chains_made_ remains false, so a later call can start over.
    auto added = session_->run(commands);
    if (!added) return std::unexpected("nft add chain " + t + " failed: " + added.error());
    chains_made_ = true;
    return {};
  }

  std::expected<std::uint64_t, std::string> add_filter(const PacketFilterSpec& spec) override {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::unexpected(std::string("engine not open"));
    const std::string failed = "nft add rule (" + spec.name + ") failed: ";
    std::optional<std::string> own;
    const bool wants_own = std::any_of(spec.conditions.begin(), spec.conditions.end(),
                                       [](const auto& c) { return std::holds_alternative<PfOwnApplication>(c); });
    // The cgroup is looked up only for filters that ask for it, so the others work on a system
    // without a cgroup2 mount.
    if (wants_own) {
      auto cgroup = own_cgroup();
      if (!cgroup) return std::unexpected(failed + cgroup.error());
      own = std::move(*cgroup);
    }
    auto body = nft_rule_body(spec, own);
    if (!body) return std::unexpected(failed + body.error());
    const std::string_view chain = nft_chain_of(spec.layer);
    auto& order = order_[std::string(chain)];
    // Before the first lighter rule; equal weights keep the order added.
    const auto next = std::find_if(order.begin(), order.end(),
                                   [&](const PfPlaced& p) { return p.weight < spec.weight; });
    // In nft, "insert ... position H" puts the rule before the one with handle H, and "add"
    // appends. With weights 9, 5, 5, 2 in the chain, a new 5 goes before the 2 and a new 1 goes
    // last. An accept or drop ends the chain's evaluation, so the heaviest matching rule decides.
    std::string command = next == order.end() ? "add rule " + pf_table_ref() + " " + std::string(chain) + " " + *body
                                              : "insert rule " + pf_table_ref() + " " + std::string(chain) +
                                                    " position " + std::to_string(next->handle) + " " + *body;
    // Json mode turns on echo and handles; in text mode nft would not report the new rule's
    // handle.
    auto added = session_->run(command, NftOutput::Json);
    if (!added) return std::unexpected(failed + added.error());
    auto handle = pf_echoed_handle(*added);
    if (!handle) return std::unexpected(failed + "no handle in nft's answer");
    // Done only after nft took the rule, so order_ mirrors the kernel's chain. The iterator is
    // still valid because the lock has been held since the search and nothing changed the vector.
    order.insert(next, PfPlaced{*handle, spec.weight});
    std::lock_guard record_lock(record_mutex_);
    record_.push_back(InstalledPacketFilter{*handle, spec});
    return *handle;
  }

  std::expected<void, std::string> delete_filter(std::uint64_t id) override {
    std::lock_guard lock(session_mutex_);
    if (!session_) return std::unexpected(std::string("engine not open"));
    const std::string failed = "nft delete rule (handle 0x" + pf_hex_id(id) + ") failed: ";
    // The id alone does not tell the chain, which nft needs in the delete command, so each chain's
    // list is searched. Handles are unique within a table, so the first hit is the right one.
    for (auto& [chain, order] : order_) {
      const auto at = std::find_if(order.begin(), order.end(), [&](const PfPlaced& p) { return p.handle == id; });
      if (at == order.end()) continue;
      auto deleted = session_->run("delete rule " + pf_table_ref() + " " + chain + " handle " + std::to_string(id));
      // A refused delete leaves order_ and record_ as they were, so the filter stays listed and
      // can be deleted again.
      if (!deleted) return std::unexpected(failed + deleted.error());
      order.erase(at);
      std::lock_guard record_lock(record_mutex_);
      std::erase_if(record_, [&](const InstalledPacketFilter& f) { return f.id == id; });
      return {};
    }
    return std::unexpected(failed + "no such filter");
  }

  // May be called repeatedly, and the destructor calls it too. The session is moved out under the
  // lock and destroyed after it. Clearing order_ and chains_made_ matters for reopening: old
  // handles would name rules that are gone, and the new table would get no chains.
  void close_engine() override {
    std::unique_ptr<NftSession> session;
    {
      std::lock_guard lock(session_mutex_);
      // The table goes with the session's socket.
      session = std::move(session_);
      order_.clear();
      chains_made_ = false;
    }
    session.reset();
    std::lock_guard record_lock(record_mutex_);
    record_.clear();
  }

  // Returns a copy, and takes only record_mutex_, so a reader does not wait behind a running nft
  // command.
  std::vector<InstalledPacketFilter> list_installed_filters() override {
    std::lock_guard record_lock(record_mutex_);
    return record_;
  }

 private:
  // The cgroup this process's own traffic is told apart by. A process in
  // the root cgroup shares it with everything else, so a permit for it
  // would admit all traffic: refused.
  std::expected<std::string, std::string> own_cgroup() const {
    std::string path;
    // A path given in the options replaces the lookup in /proc, but goes through the same checks
    // below.
    if (options_.own_cgroup) {
      path = *options_.own_cgroup;
    } else {
      auto text = pf_read_text("/proc/self/cgroup");
      if (!text) return std::unexpected(std::string("own application: /proc/self/cgroup is unreadable"));
      auto found = cgroup2_path_of(*text);
      if (!found) return std::unexpected("own application: " + found.error());
      path = std::move(*found);
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path == "/") {
      return std::unexpected(
          std::string("own application: this process is in the root cgroup, so its traffic cannot be told apart"));
    }
    struct statfs fs {};
    // Checked up front so that a wrong mount gives a clear reason instead of nft's own error about
    // the rule.
    if (::statfs(options_.cgroup_mount.c_str(), &fs) != 0 || fs.f_type != kCgroup2Magic) {
      return std::unexpected("own application: " + options_.cgroup_mount +
                             " is not a cgroup2 mount, so nft cannot resolve this process's cgroup");
    }
    return path;
  }

  const PacketFilterOptions options_;
  std::mutex session_mutex_;
  std::unique_ptr<NftSession> session_;
  bool chains_made_ = false;
  // Per chain, the placed filters in the kernel's order, heaviest first. add_filter() relies on
  // this sorting to find the place of a new rule.
  std::map<std::string, std::vector<PfPlaced>, std::less<>> order_;
  std::mutex record_mutex_;
  std::vector<InstalledPacketFilter> record_;
};

// The sweep's view of the table: a table without the owner flag was left
// behind (nothing holds it), an owned one belongs to a live session.
class NftSweepSession final : public PacketFilterSweepSession {
 public:
  explicit NftSweepSession(std::unique_ptr<NftSession> session) : session_(std::move(session)) {}

  std::expected<std::vector<LeftoverPacketFilter>, std::string> list_filters(PacketFilterLayer layer) override {
    // One load serves all layers. A failed load leaves loaded_ false and the next call tries
    // again; load() fills rules_ only after its last error return, so a retry adds no duplicates.
    if (!loaded_) {
      auto loaded = load();
      if (!loaded) {
        return std::unexpected("nft list table " + pf_table_ref() + " (" + std::string(name(layer)) +
                               ") failed: " + loaded.error());
      }
      loaded_ = true;
    }
    std::vector<LeftoverPacketFilter> out;
    for (const auto& rule : rules_) {
      if (rule.layer == layer) out.push_back(rule);
    }
    return out;
  }

  std::expected<void, std::string> delete_filter(const LeftoverPacketFilter& filter) override {
    // chains_ is filled by the first listing, so an id is known here only after list_filters() has
    // run.
    const auto chain = chains_.find(filter.id);
    const std::string failed = "nft delete rule (handle 0x" + pf_hex_id(filter.id) + ") failed: ";
    if (chain == chains_.end()) return std::unexpected(failed + "no such filter");
    auto deleted = session_->run("delete rule " + pf_table_ref() + " " + chain->second + " handle " +
                                 std::to_string(filter.id));
    if (!deleted) return std::unexpected(failed + deleted.error());
    return {};
  }

  void remove_persistent_containers() override {
    // Both flags come from load(), so before a listing this does nothing. A table owned by a live
    // session is left alone, and the result of the delete is ignored.
    if (table_exists_ && !owned_) (void)session_->run("delete table " + pf_table_ref());
  }

 private:
  std::expected<void, std::string> load() {
    auto text = session_->run("list table " + pf_table_ref());
    if (!text) {
      // No table means nothing was left behind: a success with an empty list. nft reports this
      // case only through its message text.
      if (text.error().find("No such file or directory") != std::string::npos) return {};
      return std::unexpected(text.error());
    }
    table_exists_ = true;
    // nft 1.0.6 prints table flags wrongly in JSON; the text is right.
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      const auto first = line.find_first_not_of(" \t");
      // The flags line is recognized by its start, so the word "owner" in a rule or its comment
      // does not count.
      if (first != std::string::npos && line.compare(first, 6, "flags ") == 0 &&
          line.find("owner", first) != std::string::npos) {
        owned_ = true;
      }
    }
    // The table is listed a second time because the plain text listing carries no handles, and
    // deleting needs them.
    auto json = session_->run("list table " + pf_table_ref(), NftOutput::Json);
    if (!json) return std::unexpected(json.error());
    auto doc = nlohmann::json::parse(*json, nullptr, false);
    if (doc.is_discarded() || !doc.contains("nftables") || !doc["nftables"].is_array()) {
      return std::unexpected(std::string("unreadable listing"));
    }
    for (const auto& item : doc["nftables"]) {
      if (!item.is_object() || !item.contains("rule")) continue;
      const auto& rule = item["rule"];
      if (!rule.contains("handle") || !rule["handle"].is_number_unsigned() || !rule.contains("chain")) continue;
      const std::string chain = rule["chain"].is_string() ? rule["chain"].get<std::string>() : std::string();
      const std::string expr = rule.contains("expr") ? rule["expr"].dump() : std::string();
      // The family is read from the rule's expression: "meta nfproto ipv6" shows up as "ipv6", an
      // IPv6 address match as "ip6". The quotes in the search keep longer strings that merely
      // contain these from matching. A rule with neither counts as IPv4, and one in a chain other
      // than "in" as outbound.
      const bool v6 = expr.find("\"ipv6\"") != std::string::npos || expr.find("\"ip6\"") != std::string::npos;
      const bool in = chain == "in";
      const PacketFilterLayer layer = in ? (v6 ? PacketFilterLayer::RecvAcceptV6 : PacketFilterLayer::RecvAcceptV4)
                                         : (v6 ? PacketFilterLayer::ConnectV6 : PacketFilterLayer::ConnectV4);
      const auto id = rule["handle"].get<std::uint64_t>();
      rules_.push_back(LeftoverPacketFilter{id, layer, !owned_});
      // Kept because a delete command must name the chain, which LeftoverPacketFilter is not given
      // here.
      chains_[id] = chain;
    }
    return {};
  }

  std::unique_ptr<NftSession> session_;
  bool loaded_ = false;
  bool table_exists_ = false;
  bool owned_ = false;
  std::vector<LeftoverPacketFilter> rules_;
  std::map<std::uint64_t, std::string> chains_;
};

class NftPacketFilters final : public PacketFilters {
 public:
  explicit NftPacketFilters(PacketFilterOptions options) : options_(std::move(options)) {}
  std::shared_ptr<PacketFilterBackend> make_backend() override {
    // Each backend opens its own session later, so nothing is loaded or created in nftables at
    // this point.
    return std::make_shared<NftPacketFilterBackend>(options_);
  }
  std::expected<std::unique_ptr<PacketFilterSweepSession>, std::string> open_sweep_session() override {
    auto session = NftSession::open();
    if (!session) return std::unexpected(session.error());
    return std::make_unique<NftSweepSession>(std::move(*session));
  }

 private:
  const PacketFilterOptions options_;
};

}  // namespace

// IPv4 and IPv6 layers share a chain, as an inet table sees both families; the nfproto match in
// each rule body separates them.
std::string_view nft_chain_of(PacketFilterLayer layer) { return is_outbound(layer) ? "out" : "in"; }

std::expected<std::string, std::string> cgroup2_path_of(std::string_view proc_cgroup_text) {
  std::size_t start = 0;
  // Cgroup v1 lines such as "4:memory:/x" are passed over until the "0::" line of the v2
  // hierarchy. "0::/user.slice/app.scope" gives "/user.slice/app.scope". A last line without a
  // newline is read as well.
  while (start < proc_cgroup_text.size()) {
    auto end = proc_cgroup_text.find('\n', start);
    if (end == std::string_view::npos) end = proc_cgroup_text.size();
    const std::string_view line = proc_cgroup_text.substr(start, end - start);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    start = end + 1;
  }
  return std::unexpected(std::string("no cgroup v2 entry in /proc/self/cgroup"));
}

std::expected<std::string, std::string> nft_rule_body(const PacketFilterSpec& spec,
                                                      std::optional<std::string_view> own_cgroup) {
  // Needed in every rule because the chain carries both families: without it, a filter with no
  // address condition would match IPv4 and IPv6 alike.
  std::string body = std::string("meta nfproto ") + (pf_is_v6(spec.layer) ? "ipv6" : "ipv4");
  // Conditions on one field are alternatives: one anonymous set, in the
  // order of their first appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  const std::uint8_t icmp_protocol = pf_is_v6(spec.layer) ? 58 : 1;
  // Decided before any condition is rendered, so a port condition listed ahead of the protocol is
  // still read as an ICMP type or code. 1 is ICMP and 58 ICMPv6; the other family's number does
  // not count.
  const bool icmp = std::any_of(spec.conditions.begin(), spec.conditions.end(), [&](const auto& c) {
    const auto* proto = std::get_if<PfProtocol>(&c);
    return proto != nullptr && proto->protocol == icmp_protocol;
  });
  // Equal fields are alternatives, different fields must all match. Outbound with protocol 6 and
  // remote ports 80, 443 and 80 again gives "meta l4proto 6 th dport { 80, 443 }": the repeated
  // value is left out.
  for (const auto& condition : spec.conditions) {
    auto match = pf_match_of(condition, spec.layer, own_cgroup, icmp);
    if (!match) return std::unexpected(match.error());
    auto at = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == match->left; });
    if (at == fields.end()) {
      fields.push_back({match->left, {match->value}});
    } else if (std::find(at->second.begin(), at->second.end(), match->value) == at->second.end()) {
      at->second.push_back(match->value);
    }
  }
  for (const auto& [left, values] : fields) {
    body += " " + left + " ";
    if (values.size() == 1) {
      body += values.front();
      continue;
    }
    if (left.starts_with("socket cgroupv2")) {
      return std::unexpected(std::string("own application given twice"));
    }
    body += "{ ";
    for (std::size_t i = 0; i < values.size(); ++i) body += (i == 0 ? "" : ", ") + values[i];
    body += " }";
  }
  // The default limit of 127 bytes applies, so a longer name, or one with a quote in it, fails the
  // whole filter instead of being shortened.
  auto comment = nft_quoted(spec.name);
  if (!comment) return std::unexpected("name: " + comment.error());
  if (!spec.block) {
    body += " accept";
  } else {
    // Only outbound blocks go through the shared chain, where TCP is answered with a reset.
    // Inbound blocks drop silently, so the remote side gets no reply.
    body += is_outbound(spec.layer) ? " jump " + std::string(kOutboundBlockChain) : std::string(" drop");
  }
  // nft's grammar takes the comment only at the end of a rule, after the verdict.
  body += " comment " + *comment;
  return body;
}

}  // namespace vexo::platform::linux_nft

namespace vexo::platform {
std::shared_ptr<PacketFilters> make_platform_packet_filters() { return linux_nft::make_nft_packet_filters(); }
}  // namespace vexo::platform

namespace vexo::platform::linux_nft {
std::shared_ptr<PacketFilters> make_nft_packet_filters(PacketFilterOptions options) {
  return std::make_shared<NftPacketFilters>(std::move(options));
}
}  // namespace vexo::platform::linux_nft
