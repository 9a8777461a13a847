// The rule kinds as built objects and make_rule_matcher.

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log/log.hpp"
#include "engine/app/router/composite.hpp"
#include "engine/app/router/geosite.hpp"
#include "engine/app/router/ip_match.hpp"
#include "engine/app/router/routing_rule.hpp"
#include "engine/app/router/rule_text.hpp"

namespace vexo::engine::router {

namespace {

constexpr log::Logger kLog("vexo_wg_core::router");

EngineError invalid(std::string text) { return EngineError::InvalidConfig(std::move(text)); }

// A range of one port prints as a single number: 443 to 443 gives "443", while 80 to 90 gives
// "80-90". Payload and display both use it, so they agree.
std::string port_text(const config::PortRange& r) {
  return r.start == r.end ? fmt::format("{}", r.start) : fmt::format("{}-{}", r.start, r.end);
}

// Rules that only keep their target beside their own fields.
class TargetRule : public RoutingRule {
 public:
  explicit TargetRule(std::string target) : target_(std::move(target)) {}
  // The view points into the rule, so it must not be kept longer than the rule itself.
  std::string_view target() const override { return target_; }

 protected:
  std::string target_;
};

// Compares the whole name, so a rule for a.shop.test does not match b.a.shop.test. The text as
// written is kept for display and payload, and the folded copy serves matching.
class DomainMatcher final : public TargetRule {
 public:
  DomainMatcher(std::string domain, std::string target)
      : TargetRule(std::move(target)), domain_(std::move(domain)), folded_(ascii_lower(domain_)) {}
  std::string display() const override { return fmt::format("{} domain {}", target_, domain_); }
  bool matches(Session& s) const override {
    // Empty when the session has neither a name destination nor a sniffed name; the rule then
    // answers no.
    auto host = session::session_domain(s);
    return host && ascii_iequals(*host, folded_);
  }
  std::string payload() const override { return domain_; }
  std::string_view kind_name() const override { return "Domain"; }

 private:
  // Must stay declared before folded_, which is computed from it: members are initialised in the
  // order of declaration, and suffix_ and keyword_ style swaps would read an unbuilt string.
  std::string domain_;
  std::string folded_;
};

class DomainSuffixMatcher final : public TargetRule {
 public:
  DomainSuffixMatcher(std::string suffix, std::string target)
      : TargetRule(std::move(target)), suffix_(std::move(suffix)) {
    // One string serves both comparisons in matches: with its dot for subdomains, and without it
    // for the name itself.
    dotted_.reserve(suffix_.size() + 1);
    dotted_.push_back('.');
    dotted_.append(ascii_lower(suffix_));
  }
  std::string display() const override { return fmt::format("{} suffix {}", target_, suffix_); }
  bool matches(Session& s) const override {
    auto host = session::session_domain(s);
    if (!host) return false;
    std::string_view folded = std::string_view(dotted_).substr(1);
    // shop.test matches by equal length and a.shop.test by ending in ".shop.test". badshop.test
    // fails both, as it is longer than the suffix and has a "d" where the dot must be. Dropping
    // the length check would let it through.
    return (host->size() == folded.size() && ascii_iends_with(*host, folded)) || ascii_iends_with(*host, dotted_);
  }
  std::string payload() const override { return suffix_; }
  std::string_view kind_name() const override { return "DomainSuffix"; }

 private:
  std::string suffix_;
  std::string dotted_;  // "." + the folded suffix
};

class DomainKeywordMatcher final : public TargetRule {
 public:
  DomainKeywordMatcher(std::string keyword, std::string target)
      : TargetRule(std::move(target)), keyword_(std::move(keyword)), folded_(ascii_lower(keyword_)) {}
  std::string display() const override { return fmt::format("{} keyword {}", target_, keyword_); }
  bool matches(Session& s) const override {
    auto host = session::session_domain(s);
    // The keyword may stand anywhere in the name and may cross dots. An empty keyword is contained
    // in every name, so such a rule matches any session that has one.
    return host && ascii_icontains(*host, folded_);
  }
  std::string payload() const override { return keyword_; }
  std::string_view kind_name() const override { return "DomainKeyword"; }

 private:
  std::string keyword_;
  std::string folded_;
};

// The expression arrives already compiled from parsing and is shared, not rebuilt. The pattern
// text is kept only for display and payload.
class DomainRegexMatcher final : public TargetRule {
 public:
  DomainRegexMatcher(std::string pattern, std::shared_ptr<const re2::RE2> regex, std::string target)
      : TargetRule(std::move(target)), pattern_(std::move(pattern)), regex_(std::move(regex)) {}
  std::string display() const override { return fmt::format("{} regex {}", target_, pattern_); }
  bool matches(Session& s) const override {
    auto host = session::session_domain(s);
    // The search may hit anywhere in the host, so a pattern has to bring its own anchors: ^shop
    // does not match cdn.shop.test. The host is passed on unfolded, so ignoring letter case is up
    // to how the expression was compiled. A null expression matches nothing.
    return host && regex_ && re2::RE2::PartialMatch(re2::StringPiece(host->data(), host->size()), *regex_);
  }
  std::string payload() const override { return pattern_; }
  std::string_view kind_name() const override { return "DomainRegex"; }

 private:
  std::string pattern_;
  std::shared_ptr<const re2::RE2> regex_;
};

class GeoIpMatcher final : public TargetRule {
 public:
  GeoIpMatcher(std::string code, bool no_resolve, std::shared_ptr<const MmdbLookup> db, std::string target)
      : TargetRule(std::move(target)), code_(std::move(code)), no_resolve_(no_resolve), db_(std::move(db)) {}
  std::string display() const override { return fmt::format("GeoIP({} - {})", target_, code_); }
  bool matches(Session& s) const override {
    // Tested before the address, so a missing database is logged on every check, even for a
    // session that has no address to look up.
    if (!db_) {
      kLog.warn("GeoIP lookup failed: MMDB not available. Maybe config.mmdb is not set?");
      return false;
    }
    auto address = session_address(s);
    // A name that was not resolved, for instance under no-resolve, simply does not match, and the
    // router can go on to later rules.
    if (!address) return false;
    // Databases and configurations write the codes in either case.
    auto country = db_->lookup_country(*address);
    return country && ascii_iequals(*country, code_);
  }
  std::string payload() const override { return code_; }
  std::string_view kind_name() const override { return "GeoIP"; }
  // The router reads this before asking; with no-resolve the rule works only with an address the
  // session already has.
  bool needs_ip() const override { return !no_resolve_; }

 private:
  std::string code_;
  bool no_resolve_;
  std::shared_ptr<const MmdbLookup> db_;
};

class GeoSiteRule final : public TargetRule {
 public:
  GeoSiteRule(std::string text, std::shared_ptr<const GeoSiteMatcher> matcher, std::string target)
      : TargetRule(std::move(target)), text_(std::move(text)), matcher_(std::move(matcher)) {}
  // The target is left out here, unlike in the text of the other kinds, so two rules on one code
  // with different targets print the same.
  std::string display() const override { return fmt::format("GeoSite({})", text_); }
  bool matches(Session& s) const override {
    auto host = session::session_domain(s);
    return host && matcher_->matches(*host);
  }
  std::string payload() const override { return text_; }
  std::string_view kind_name() const override { return "GeoSite"; }

 private:
  std::string text_;
  // Must not be null, as matches() uses it unchecked. make_rule_matcher creates the rule only
  // after build_geosite_matcher has succeeded.
  std::shared_ptr<const GeoSiteMatcher> matcher_;
};

// Serves destination and source rules alike; source_ picks the address to test. Display and
// payload print the parsed network, not the text of the line.
class IpCidrMatcher final : public TargetRule {
 public:
  IpCidrMatcher(session::IpNetwork network, bool source, bool no_resolve, std::string target)
      : TargetRule(std::move(target)), network_(network), source_(source), no_resolve_(no_resolve) {}
  std::string display() const override {
    return fmt::format("{} {} {}", target_, source_ ? "src" : "dst", network_.to_string());
  }
  bool matches(Session& s) const override {
    if (source_) return network_contains(network_, unmapped_ip(s.source.ip));
    auto address = session_address(s);
    return address && network_contains(network_, *address);
  }
  std::string payload() const override { return network_.to_string(); }
  std::string_view kind_name() const override { return "IPCIDR"; }
  bool needs_ip() const override { return !no_resolve_; }

 private:
  session::IpNetwork network_;
  bool source_;
  bool no_resolve_;
};

class PortMatcher final : public TargetRule {
 public:
  PortMatcher(config::PortRange range, bool source, std::string target)
      : TargetRule(std::move(target)), range_(range), source_(source) {}
  std::string display() const override {
    return fmt::format("{} {} port {}", target_, source_ ? "src" : "dst", port_text(range_));
  }
  bool matches(Session& s) const override {
    std::uint16_t port = source_ ? s.source.port : s.destination.port();
    // Both ends belong to the range: 8000-8080 takes 8080 and refuses 8081. The parser refuses a
    // reversed range, which could never match here.
    return port >= range_.start && port <= range_.end;
  }
  std::string payload() const override { return port_text(range_); }
  std::string_view kind_name() const override { return "Port"; }

 private:
  config::PortRange range_;
  bool source_;
};

// Matches on the path of the process that owns the session, either by its file name or by a piece
// of the path. The path is kept in the session, so several process rules share one lookup.
class ProcessMatcher final : public TargetRule {
 public:
  // folded_ reads payload_ and inline_lookup_ reads lookup_, so the fields must stay declared in
  // this order. inline_lookup_ is true only for a lookup that names no blocking executor, which
  // may then run on the calling thread.
  ProcessMatcher(std::string payload, bool by_name, std::shared_ptr<const ProcessLookup> lookup, std::string target)
      : TargetRule(std::move(target)),
        payload_(std::move(payload)),
        folded_(std::make_shared<const std::string>(unicode_lower(payload_))),
        by_name_(by_name),
        lookup_(std::move(lookup)),
        inline_lookup_(lookup_ && !lookup_->blocking_executor()) {}
  std::string display() const override { return fmt::format("{} process {}", target_, payload_); }
  // True for any lookup, inline or blocking. Without one no path can be found, so there is nothing
  // for the router to fill.
  bool needs_process() const override { return lookup_ != nullptr; }
  bool matches(Session& s) const override {
    // One lookup per session, whichever process rule gets there first. A
    // blocking lookup is the router's to run off the event loop; it has
    // filled the path before asking.
    if (!s.process_path.is_set() && inline_lookup_) s.process_path.set(lookup_->lookup_session_process(s));
    const std::optional<std::string>* path = s.process_path.get();
    // Both a path that was never set and a lookup that found no process mean no match. The second
    // is a stored answer, so later rules do not look again.
    if (path == nullptr || !path->has_value()) return false;
    std::string_view p = **path;
    // A path rule matches a piece anywhere in the path. The path is not folded here, so it has to
    // arrive in lower case for this comparison or the one below to succeed.
    if (!by_name_) return p.find(*folded_) != std::string_view::npos;
    // Either separator ends a directory, so c:\tools\chrome.exe gives chrome.exe and /usr/bin/curl
    // gives curl. A path with neither is compared whole. The name must be equal in full, extension
    // included.
    auto slash = p.find_last_of("/\\");
    return (slash == std::string_view::npos ? p : p.substr(slash + 1)) == *folded_;
  }
  std::string payload() const override { return payload_; }
  std::string_view kind_name() const override { return "Process"; }

 private:
  std::string payload_;
  std::shared_ptr<const std::string> folded_;
  bool by_name_;
  std::shared_ptr<const ProcessLookup> lookup_;
  bool inline_lookup_;
};

// The provider says only yes or no; where the session goes is decided by this rule's own target.
// Sharing ownership keeps the provider alive after the table used for building is gone.
class RuleSetMatcher final : public TargetRule {
 public:
  RuleSetMatcher(std::string name, std::shared_ptr<RuleProvider> provider, std::string target)
      : TargetRule(std::move(target)), name_(std::move(name)), provider_(std::move(provider)) {}
  std::string display() const override { return fmt::format("{} rule-set {}", target_, name_); }
  bool matches(Session& s) const override { return provider_->search(s); }
  std::string payload() const override { return name_; }
  std::string_view kind_name() const override { return "RuleSet"; }

 private:
  std::string name_;
  std::shared_ptr<RuleProvider> provider_;
};

// Holds for every session, so in a first-match list no rule placed after it is reached. Its
// payload is empty even if the line carried one.
class MatchMatcher final : public TargetRule {
 public:
  using TargetRule::TargetRule;
  std::string display() const override { return fmt::format("{} final", target_); }
  bool matches(Session&) const override { return true; }
  std::string payload() const override { return {}; }
  std::string_view kind_name() const override { return "Match"; }
};

class NetworkMatcher final : public TargetRule {
 public:
  NetworkMatcher(session::Network network, std::string target) : TargetRule(std::move(target)), network_(network) {}
  std::string display() const override { return fmt::format("{} network {}", target_, payload()); }
  bool matches(Session& s) const override { return s.network == network_; }
  // Printed from the parsed value, so a line written with udp shows UDP.
  std::string payload() const override { return std::string(session::network_text(network_)); }
  std::string_view kind_name() const override { return "Network"; }

 private:
  session::Network network_;
};

}  // namespace

nlohmann::ordered_json RoutingRule::to_api_map() const {
  // The ordered type keeps keys as they are assigned, so moving the lines below changes the text
  // that clients receive.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::string(kind_name());
  out["proxy"] = std::string(target());
  out["payload"] = payload();
  out["size"] = 0;
  return out;
}

// A mapped address is the IPv4 address it reaches, whichever inbound wrote
// it: rules on 127.0.0.1 must hold for ::ffff:127.0.0.1 too.
std::optional<IpAddr> session_address(const Session& session) {
  // A resolved address comes first, so a name that was looked up is judged by the result of that
  // lookup.
  std::optional<IpAddr> address = session.resolved_ip;
  if (!address) {
    if (const auto* addr = session.destination.socket_addr()) {
      address = addr->ip;
    } else {
      address = session::socks_addr_ip(session.destination);
    }
  }
  if (address) address = unmapped_ip(*address);
  return address;
}

RoutingRulePtr make_match_rule(std::string target) { return std::make_unique<MatchMatcher>(std::move(target)); }

// Picks the class by visiting the parsed condition, with one overload per alternative. A new
// alternative needs its own overload, or the visit does not compile.
std::expected<RoutingRulePtr, EngineError> make_rule_matcher(const ParsedRule& rule, const MatcherContext& context) {
  const std::string& target = rule.target;
  struct Build {
    // References are enough, as the visitor is gone before make_rule_matcher returns; the rules
    // themselves copy the target and share the lookups.
    const MatcherContext& context;
    const std::string& target;
    using Result = std::expected<RoutingRulePtr, EngineError>;

    Result operator()(const config::DomainRule& r) const { return std::make_unique<DomainMatcher>(r.domain, target); }
    Result operator()(const config::DomainSuffixRule& r) const {
      return std::make_unique<DomainSuffixMatcher>(r.suffix, target);
    }
    Result operator()(const config::DomainKeywordRule& r) const {
      return std::make_unique<DomainKeywordMatcher>(r.keyword, target);
    }
    Result operator()(const config::DomainRegexRule& r) const {
      return std::make_unique<DomainRegexMatcher>(r.pattern, r.regex, target);
    }
    Result operator()(const config::GeoIpRule& r) const {
      return std::make_unique<GeoIpMatcher>(r.country_code, r.no_resolve, context.country_db, target);
    }
    Result operator()(const config::GeoSiteRule& r) const {
      auto matcher = build_geosite_matcher(r.code, context.geosite.get());
      // The only kind besides RULE-SET whose build can fail here; the error is passed on
      // unchanged.
      if (!matcher) return std::unexpected(std::move(matcher.error()));
      return std::make_unique<GeoSiteRule>(r.code, std::move(*matcher), target);
    }
    Result operator()(const config::IpCidrRule& r) const {
      // The flag is the source side: false tests the destination, true in the next overload tests
      // the client's address.
      return std::make_unique<IpCidrMatcher>(r.network, false, r.no_resolve, target);
    }
    Result operator()(const config::SrcIpCidrRule& r) const {
      return std::make_unique<IpCidrMatcher>(r.network, true, r.no_resolve, target);
    }
    Result operator()(const config::SrcPortRule& r) const {
      return std::make_unique<PortMatcher>(r.range, true, target);
    }
    Result operator()(const config::DstPortRule& r) const {
      return std::make_unique<PortMatcher>(r.range, false, target);
    }
    Result operator()(const config::ProcessNameRule& r) const {
      // The flag selects the file name; the path overload below passes false and searches the
      // whole path.
      return std::make_unique<ProcessMatcher>(r.name, true, context.process_lookup, target);
    }
    Result operator()(const config::ProcessPathRule& r) const {
      return std::make_unique<ProcessMatcher>(r.path, false, context.process_lookup, target);
    }
    Result operator()(const config::RuleSetRule& r) const {
      // Has to come before the lookup, which goes through this pointer.
      if (context.providers == nullptr) {
        return std::unexpected(invalid("you shouldn't nest rule-set within another rule-set"));
      }
      auto it = context.providers->find(r.provider);
      // An entry that holds no provider counts as unknown too, which lets RuleSetMatcher call its
      // provider unchecked.
      if (it == context.providers->end() || !it->second) {
        return std::unexpected(invalid(fmt::format("rule provider {} not found", r.provider)));
      }
      return std::make_unique<RuleSetMatcher>(r.provider, it->second, target);
    }
    Result operator()(const config::MatchRule&) const { return make_match_rule(target); }
    Result operator()(const config::NetworkRule& r) const {
      // Anything that is not Tcp becomes Udp, so a further transport would need its own branch
      // here.
      return std::make_unique<NetworkMatcher>(
          r.transport == config::RuleTransport::Tcp ? session::Network::Tcp : session::Network::Udp, target);
    }
    Result operator()(const config::Composite& r) const {
      // The payload is still the text of the group, so the context goes along for the sub-rules
      // built from it.
      return make_composite_rule(r.kind, r.payload, target, context);
    }
  };
  return std::visit(Build{context, target}, rule.condition);
}

}  // namespace vexo::engine::router
