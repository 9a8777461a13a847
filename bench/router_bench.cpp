// Route matching over a 10,000-rule list of mixed kinds, laid out as
// generated rule lists usually are: long blocks of DOMAIN-SUFFIX, DOMAIN
// and IP-CIDR lines between a few keyword, regex, port, GEOIP and network
// rules, MATCH last. Every connection and UDP flow is routed once, so this
// is on the path of every connect. "scan" turns the run index off to show
// what it saves; both give the same answers.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/app/router/router.hpp"
#include "engine/config/rules.hpp"

namespace {

using namespace vexo::engine;
using router::IpAddr;
using router::Session;

constexpr int kRules = 10000;

class TableResolver : public router::NameResolver {
 public:
  // Names not in the table get an address outside every rule's network;
  // names under "nxdomain." get no answer.
  std::map<std::string, IpAddr, std::less<>> answers;
  boost::asio::awaitable<std::expected<std::optional<IpAddr>, EngineError>> resolve(std::string host, bool) override {
    if (host.starts_with("nxdomain.")) co_return std::optional<IpAddr>{};
    auto it = answers.find(host);
    if (it == answers.end()) co_return std::optional<IpAddr>{boost::asio::ip::make_address_v4("198.51.100.1")};
    co_return std::optional<IpAddr>{it->second};
  }
  std::optional<IpAddr> lookup_hosts(std::string_view) const override { return std::nullopt; }
};

class CountryTable : public router::MmdbLookup {
 public:
  std::expected<std::string, std::string> lookup_country(const IpAddr& a) const override {
    if (a.is_v4() && (a.to_v4().to_uint() >> 24) == 101) return std::string("CN");
    return std::unexpected(std::string("country not found"));
  }
  std::expected<std::string, std::string> lookup_asn(const IpAddr&) const override {
    return std::unexpected(std::string("asn not found"));
  }
};

std::string suffix_name(int i) { return fmt::format("site{}.block{}.test", i, i % 37); }
std::string domain_name(int i) { return fmt::format("host{}.example", i); }
std::string v4_net(int i) { return fmt::format("{}.{}.{}.0/24", 11 + i / 65536 % 80, i / 256 % 256, i % 256); }

struct Counts {
  int suffixes = 0;
  int domains = 0;
  int networks = 0;
};

std::vector<std::string> make_rules(Counts& counts) {
  std::vector<std::string> lines;
  lines.reserve(kRules);
  int s = 0, d = 0, c = 0;
  const char* targets[] = {"Proxy", "DIRECT", "REJECT", "Streaming"};
  auto target = [&](int i) { return targets[i % 4]; };
  for (int block = 0; lines.size() + 1 < kRules; ++block) {
    for (int i = 0; i < 40 && lines.size() + 1 < kRules; ++i, ++s) {
      lines.push_back(fmt::format("DOMAIN-SUFFIX,{},{}", suffix_name(s), target(block)));
    }
    for (int i = 0; i < 15 && lines.size() + 1 < kRules; ++i, ++d) {
      lines.push_back(fmt::format("DOMAIN,{},{}", domain_name(d), target(block + 1)));
    }
    if (lines.size() + 1 < kRules) lines.push_back(fmt::format("DOMAIN-KEYWORD,kw{},{}", block, target(block)));
    if (block % 10 == 0 && lines.size() + 1 < kRules) {
      lines.push_back(fmt::format("DOMAIN-REGEX,^re{}\\.,{}", block, target(block)));
    }
    if (block % 5 == 0 && lines.size() + 1 < kRules) lines.push_back(fmt::format("DST-PORT,{},REJECT", 10000 + block));
    for (int i = 0; i < 30 && lines.size() + 1 < kRules; ++i, ++c) {
      lines.push_back(fmt::format("IP-CIDR,{},{}{}", v4_net(c), target(block), block % 3 == 0 ? "" : ",no-resolve"));
    }
    if (block % 8 == 0 && lines.size() + 1 < kRules) {
      lines.push_back(fmt::format("IP-CIDR6,2001:db8:{:x}::/48,{}", block, target(block)));
      lines.push_back(fmt::format("SRC-IP-CIDR,172.{}.0.0/16,DIRECT", 16 + block % 16));
      lines.push_back("NETWORK,UDP,Proxy");
    }
    if (block % 25 == 0 && lines.size() + 1 < kRules) lines.push_back("GEOIP,CN,DIRECT,no-resolve");
  }
  lines.push_back("MATCH,Proxy");
  counts = {s, d, c};
  return lines;
}

enum Kind : int { kSuffix, kDomain, kIpDestination, kResolvedName, kUnlisted, kUnresolvable, kKinds };

struct Fixture {
  std::shared_ptr<const router::Router> router;
  std::vector<Session> sessions[kKinds];
  std::vector<Session> mixed;
};

Fixture make_fixture(bool index_runs) {
  Counts counts;
  auto lines = make_rules(counts);
  router::RouterParams params;
  for (const auto& l : lines) params.rules.push_back(*config::parse_composite_rule_text(l));
  auto resolver = std::make_shared<TableResolver>();
  params.resolver = resolver;
  params.country_db = std::make_shared<CountryTable>();
  params.index_runs = index_runs;

  std::mt19937 rng(7);
  Fixture f;
  auto name_session = [](const std::string& host) {
    Session s;
    s.source = {boost::asio::ip::make_address("192.168.1.5"), 50123};
    s.destination = *session::SocksAddr::domain(host, 443);
    return s;
  };
  auto in_network = [&](const char* last) {
    int c = static_cast<int>(rng() % static_cast<unsigned>(counts.networks));
    return boost::asio::ip::make_address(fmt::format("{}.{}.{}.{}", 11 + c / 65536 % 80, c / 256 % 256, c % 256, last));
  };
  for (int i = 0; i < 256; ++i) {
    // A suffix rule anywhere in the list.
    f.sessions[kSuffix].push_back(
        name_session("www." + suffix_name(static_cast<int>(rng() % static_cast<unsigned>(counts.suffixes)))));
    f.sessions[kDomain].push_back(
        name_session(domain_name(static_cast<int>(rng() % static_cast<unsigned>(counts.domains)))));
    Session ip = name_session("x");
    ip.destination = session::SocksAddr(in_network("9"), 443);
    f.sessions[kIpDestination].push_back(ip);
    // A name no domain rule lists, resolved at the first IP rule that
    // needs an address and found in a network.
    std::string host = fmt::format("cdn{}.resolved.test", i);
    resolver->answers[host] = in_network("1");
    f.sessions[kResolvedName].push_back(name_session(host));
    // Listed nowhere: every rule is passed, then MATCH.
    f.sessions[kUnlisted].push_back(name_session(fmt::format("unlisted{}.nowhere.test", i)));
    // Listed nowhere and without an answer: the resolution is tried again
    // at every rule that needs an address.
    f.sessions[kUnresolvable].push_back(name_session(fmt::format("nxdomain.host{}.test", i)));
  }
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < kUnresolvable; ++k) f.mixed.push_back(f.sessions[k][i]);
  }
  auto built = router::Router::create(std::move(params));
  if (!built) std::abort();
  f.router = *built;
  return f;
}

void run_matches(benchmark::State& state, const std::vector<Session>& sessions, const router::Router& router) {
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::size_t i = 0;
        for (auto _ : state) {
          Session s = sessions[i++ % sessions.size()];
          auto answer = co_await router.match_route(s);
          benchmark::DoNotOptimize(answer);
        }
      },
      boost::asio::detached);
  io.run();
  state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

const Fixture& fixture(bool indexed) {
  static const Fixture with_index = make_fixture(true);
  static const Fixture without_index = make_fixture(false);
  return indexed ? with_index : without_index;
}

// Arg "indexed": the run index on (1) or off (0).
void BM_Mixed(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0) != 0);
  run_matches(state, f.mixed, *f.router);
}
template <Kind kind>
void BM_Kind(benchmark::State& state) {
  const Fixture& f = fixture(state.range(0) != 0);
  run_matches(state, f.sessions[kind], *f.router);
}

BENCHMARK(BM_Mixed)->ArgName("indexed")->Arg(1)->Arg(0);
BENCHMARK(BM_Kind<kSuffix>)->Name("BM_DomainSuffix")->ArgName("indexed")->Arg(1)->Arg(0);
BENCHMARK(BM_Kind<kDomain>)->Name("BM_Domain")->ArgName("indexed")->Arg(1)->Arg(0);
BENCHMARK(BM_Kind<kIpDestination>)->Name("BM_IpDestination")->ArgName("indexed")->Arg(1)->Arg(0);
BENCHMARK(BM_Kind<kResolvedName>)->Name("BM_ResolvedName")->ArgName("indexed")->Arg(1)->Arg(0);
BENCHMARK(BM_Kind<kUnlisted>)->Name("BM_Unlisted")->ArgName("indexed")->Arg(1)->Arg(0);
BENCHMARK(BM_Kind<kUnresolvable>)->Name("BM_Unresolvable")->ArgName("indexed")->Arg(1)->Arg(0);

}  // namespace
