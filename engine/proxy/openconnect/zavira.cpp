#include "engine/proxy/openconnect/zavira.hpp"

#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

#include "base/encoding/hex.hpp"
#include "base/encoding/text.hpp"
#include "base/log/log.hpp"
#include "engine/proxy/openconnect/dtls/handshake.hpp"

namespace vexo::engine::proxy::openconnect {

namespace {

constexpr log::Logger kZaviraLog("vexo_wg_core::openconnect::zavira");
constexpr Seconds kZaviraMaxInterval{86400};
constexpr Seconds kZaviraMinPushedInterval{10};
constexpr std::size_t kZaviraNameCut = 64;

std::string_view zavira_trim(std::string_view text) { return encoding::trim_white_space(text); }

// Decimal digits only; saturates far above any timer or port.
std::optional<std::uint64_t> zavira_decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) {
    if (text.empty()) return std::nullopt;
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::numeric_limits<std::uint64_t>::max() / 2;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<boost::asio::ip::address_v4> zavira_ipv4(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// "a.b.c.d/n" or "a.b.c.d/m.m.m.m" with contiguous ones; host bits cleared.
std::optional<session::IpNetwork> zavira_ipv4_network(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = zavira_ipv4(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto prefix_text = text.substr(slash + 1);
  unsigned prefix = 0;
  if (const auto mask = zavira_ipv4(prefix_text)) {
    const std::uint32_t bits = mask->to_uint();
    const std::uint32_t inverted = ~bits;
    // Contiguous ones from the top: the inverted mask plus one is a power of two.
    if ((inverted & (inverted + 1)) != 0) return std::nullopt;
    prefix = static_cast<unsigned>(std::popcount(bits));
  } else {
    const auto number = zavira_decimal(prefix_text);
    if (!number || *number > 32) return std::nullopt;
    prefix = static_cast<unsigned>(*number);
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const auto bytes = boost::asio::ip::address_v4(address->to_uint() & mask).to_bytes();
  session::IpNetwork network;
  std::copy(bytes.begin(), bytes.end(), network.octets.begin());
  network.prefix = static_cast<std::uint8_t>(prefix);
  return network;
}

std::vector<std::string_view> zavira_values(const ZaviraHeaders& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers) {
    if (!encoding::ascii_iequals(key, name)) continue;
    const auto trimmed = zavira_trim(value);
    if (!trimmed.empty()) out.push_back(trimmed);
  }
  return out;
}

std::string zavira_strip_crlf(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string zavira_join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(':');
    out += n;
  }
  return out;
}

std::string zavira_cut(std::string_view text) { return std::string(text.substr(0, kZaviraNameCut)); }

std::string zavira_duration_text(Seconds value) { return fmt::format("{}s", value.count()); }

bool zavira_offered(const DtlsOffer& offer, bool dtls12, std::string_view name) {
  const auto names = offered_suites(offer, dtls12);
  return std::ranges::find(names, name) != names.end();
}

void log_dtls_verdict(std::string_view name, const DtlsVerdict& verdict) {
  if (std::holds_alternative<DtlsNoDtls>(verdict)) {
    kZaviraLog.info("corporate tunnel {}: the gateway offers no DTLS", name);
  } else if (const auto* unusable = std::get_if<DtlsUnusable>(&verdict)) {
    kZaviraLog.info("corporate tunnel {}: the gateway's DTLS answer is unusable: {}", name, unusable->reason);
  } else if (const auto* not_offered = std::get_if<DtlsSuiteNotOffered>(&verdict)) {
    kZaviraLog.warn(
        "corporate tunnel {}: the gateway chose a DTLS cipher suite that was not offered ({}); DTLS is not used", name,
        not_offered->suite);
  }
}

// 16 to 32 bytes of hex; the reason of the verdict otherwise.
std::expected<std::vector<std::uint8_t>, std::string> zavira_dtls_id(const ZaviraHeaders& headers,
                                                                     std::string_view header) {
  const auto text = header_value(headers, header);
  if (!text) return std::unexpected("no " + std::string(header));
  auto bytes = encoding::hex_decode(*text);
  if (!bytes || bytes->size() < 16 || bytes->size() > 32) return std::unexpected("an unusable " + std::string(header));
  return std::move(*bytes);
}

DtlsVerdict read_dtls_verdict(std::string_view name, const ZaviraHeaders& headers, const DtlsOffer& offer) {
  if (offered_suites(offer, false).empty() && offered_suites(offer, true).empty()) return DtlsNothingOffered{};
  const auto suite10 = header_value(headers, "X-DTLS-CipherSuite");
  const auto suite12 = header_value(headers, "X-DTLS12-CipherSuite");
  DtlsAnswer answer;
  if (suite10 && *suite10 == kPskNegotiate) {
    if (!zavira_offered(offer, false, kPskNegotiate)) return DtlsSuiteNotOffered{std::string(kPskNegotiate)};
    auto app_id = zavira_dtls_id(headers, "X-DTLS-App-ID");
    if (!app_id) return DtlsUnusable{app_id.error()};
    answer.mode = DtlsModePsk{std::move(*app_id)};
  } else {
    if (!suite10 && !suite12) {
      const bool any_dtls = std::ranges::any_of(headers, [](const auto& h) {
        return h.first.size() >= 6 && encoding::ascii_iequals(std::string_view(h.first).substr(0, 6), "x-dtls");
      });
      if (any_dtls) return DtlsUnusable{"no cipher suite"};
      return DtlsNoDtls{};
    }
    const bool dtls12 = suite12.has_value();
    const std::string& chosen = dtls12 ? *suite12 : *suite10;
    const DtlsCipherSuite* suite = find_dtls_suite(chosen);
    if (suite == nullptr) return DtlsUnusable{"a cipher suite we do not speak (" + zavira_cut(chosen) + ")"};
    if (!zavira_offered(offer, dtls12, chosen)) return DtlsSuiteNotOffered{zavira_cut(chosen)};
    auto session_id = zavira_dtls_id(headers, "X-DTLS-Session-ID");
    if (!session_id) return DtlsUnusable{session_id.error()};
    answer.mode = DtlsModeResume{suite, std::move(*session_id)};
  }
  const auto port_text = header_value(headers, "X-DTLS-Port");
  const auto port = port_text ? zavira_decimal(*port_text) : std::nullopt;
  if (!port || *port == 0 || *port > 65535) return DtlsUnusable{"no usable X-DTLS-Port"};
  answer.port = static_cast<std::uint16_t>(*port);
  const auto rekey_method = header_value(headers, "X-DTLS-Rekey-Method");
  const bool no_rekey = rekey_method && encoding::ascii_iequals(*rekey_method, "none");
  if (const auto mtu_text = header_value(headers, "X-DTLS-MTU")) {
    const auto mtu = zavira_decimal(*mtu_text);
    if (mtu && *mtu != 0 && *mtu <= 65535) answer.mtu = static_cast<std::uint16_t>(*mtu);
  }
  answer.dpd = clamp_pushed_interval(name, "X-DTLS-DPD", header_seconds(headers, "X-DTLS-DPD"));
  answer.keepalive = clamp_pushed_interval(name, "X-DTLS-Keepalive", header_seconds(headers, "X-DTLS-Keepalive"));
  if (!no_rekey) {
    answer.rekey_time = clamp_pushed_interval(name, "X-DTLS-Rekey-Time", header_seconds(headers, "X-DTLS-Rekey-Time"));
  }
  return answer;
}

}  // namespace

DtlsOffer build_dtls_offer(DtlsCipherChoice choice) {
  DtlsOffer offer;
  offer.cipher_choice = std::move(choice);
  if (RAND_bytes(offer.master_secret.data(), static_cast<int>(offer.master_secret.size())) != 1) {
    // The secret keys DTLS only; without the random source DTLS is not
    // offered rather than offered with a guessable secret.
    offer.cipher_choice = DtlsCipherOff{};
    kZaviraLog.warn("corporate tunnel: the random source failed; DTLS is not offered");
  }
  return offer;
}

std::vector<std::string> offered_suites(const DtlsOffer& offer, bool dtls12) {
  if (std::holds_alternative<DtlsCipherOff>(offer.cipher_choice)) return {};
  if (const auto* custom = std::get_if<DtlsCipherCustom>(&offer.cipher_choice)) {
    if (dtls12) return {};
    return custom->names;
  }
  if (dtls12) return {kDefaultDtls12Offer.begin(), kDefaultDtls12Offer.end()};
  return {kDefaultDtls10Offer.begin(), kDefaultDtls10Offer.end()};
}

ZaviraHeaders dtls_offer_headers(const DtlsOffer& offer) {
  const auto list10 = offered_suites(offer, false);
  const auto list12 = offered_suites(offer, true);
  ZaviraHeaders out;
  if (list10.empty() && list12.empty()) return out;
  out.emplace_back("X-DTLS-Master-Secret", encoding::hex_encode(offer.master_secret));
  if (!list10.empty()) out.emplace_back("X-DTLS-CipherSuite", zavira_join(list10));
  if (!list12.empty()) out.emplace_back("X-DTLS12-CipherSuite", zavira_join(list12));
  return out;
}

std::string build_zavira_request(const ZaviraRequestFields& fields, const ZaviraHeaders& dtls_headers) {
  std::string out = fmt::format("CONNECT {} HTTP/1.1\r\n", kZaviraRequestPath);
  const auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += zavira_strip_crlf(value);
    out += "\r\n";
  };
  line("Host", fields.authority);
  line("User-Agent", fields.user_agent);
  line("Cookie", "webvpn=" + fields.cookie);
  line("X-CSTP-Version", "1");
  line("X-CSTP-Hostname", fields.hostname);
  line("X-CSTP-Base-MTU", "1500");
  line("X-CSTP-MTU", "1406");
  line("X-CSTP-Address-Type", "IPv4");
  for (const auto& [name, value] : dtls_headers) line(name, value);
  out += "\r\n";
  return out;
}

std::string redacted_zavira_request(std::string_view request) {
  std::string out;
  std::size_t pos = 0;
  while (pos < request.size()) {
    auto end = request.find("\r\n", pos);
    if (end == std::string_view::npos) end = request.size();
    const auto line = request.substr(pos, end - pos);
    const auto colon = line.find(':');
    const auto name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    if (encoding::ascii_iequals(name, "Cookie") || encoding::ascii_iequals(name, "X-DTLS-Master-Secret")) {
      out += name;
      out += ": <redacted>";
    } else {
      out += line;
    }
    if (end < request.size()) out += "\r\n";
    pos = end + 2;
  }
  return out;
}

std::optional<std::string> header_value(const ZaviraHeaders& headers, std::string_view name) {
  const auto values = zavira_values(headers, name);
  if (values.empty()) return std::nullopt;
  return std::string(values.front());
}

std::optional<Seconds> header_seconds(const ZaviraHeaders& headers, std::string_view name) {
  const auto text = header_value(headers, name);
  if (!text || encoding::ascii_iequals(*text, "none")) return std::nullopt;
  const auto number = zavira_decimal(*text);
  if (!number) {
    kZaviraLog.warn("corporate tunnel: ignoring a {} that is not a number of seconds: {}", name, *text);
    return std::nullopt;
  }
  if (*number == 0) return std::nullopt;
  return Seconds(static_cast<Seconds::rep>(std::min<std::uint64_t>(*number, std::uint64_t{1} << 40)));
}

std::expected<ZaviraConfig, WireError> parse_zavira_config(const ZaviraHeaders& headers) {
  ZaviraConfig config;
  const auto address_text = header_value(headers, "X-CSTP-Address");
  if (!address_text) return std::unexpected(wire_error(WireError::Kind::NoAddress));
  const auto address = zavira_ipv4(*address_text);
  if (!address) return std::unexpected(bad_header_error("X-CSTP-Address"));
  config.address = *address;

  std::vector<std::string> domain_words;
  if (const auto domain = header_value(headers, "X-CSTP-Default-Domain")) {
    std::string word;
    for (char c : *domain + " ") {
      if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        if (!word.empty()) domain_words.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
  }
  if (!domain_words.empty()) config.default_domain = domain_words.front();
  for (const auto value : zavira_values(headers, "X-CSTP-Split-DNS")) {
    std::size_t pos = 0;
    while (pos <= value.size()) {
      auto comma = value.find(',', pos);
      if (comma == std::string_view::npos) comma = value.size();
      const auto piece = zavira_trim(value.substr(pos, comma - pos));
      if (!piece.empty()) config.split_dns.emplace_back(piece);
      pos = comma + 1;
    }
  }
  for (std::size_t i = 1; i < domain_words.size(); ++i) {
    if (std::ranges::find(config.split_dns, domain_words[i]) == config.split_dns.end()) {
      config.split_dns.push_back(domain_words[i]);
    }
  }

  if (const auto netmask_text = header_value(headers, "X-CSTP-Netmask")) {
    const auto netmask = zavira_ipv4(*netmask_text);
    if (!netmask) return std::unexpected(bad_header_error("X-CSTP-Netmask"));
    config.netmask = *netmask;
  }

  config.ipv6_offered = std::ranges::any_of(headers, [](const auto& h) {
    const std::string_view name = h.first;
    return name.size() >= 4 && encoding::ascii_iequals(name.substr(name.size() - 4), "-ip6");
  });

  for (const auto& [key, raw] : headers) {
    if (!encoding::ascii_iequals(key, "X-CSTP-DNS")) continue;
    const auto value = zavira_trim(raw);
    if (value.empty()) continue;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(std::string(value), ec);
    if (ec) {
      kZaviraLog.warn("corporate tunnel: skipping a {} entry that is not an address: {}", key, value);
      continue;
    }
    config.dns.push_back(ip);
  }

  for (const auto& [name, out] : {std::pair{std::string_view("X-CSTP-Split-Include"), &config.split_include},
                                  std::pair{std::string_view("X-CSTP-Split-Exclude"), &config.split_exclude}}) {
    for (const auto& [key, raw] : headers) {
      if (!encoding::ascii_iequals(key, name)) continue;
      const auto value = zavira_trim(raw);
      if (value.empty()) continue;
      if (out == &config.split_include) config.split_include_sent = true;
      const auto network = zavira_ipv4_network(value);
      if (!network) {
        kZaviraLog.warn("corporate tunnel: skipping an unusable {} entry: {}", key, value);
        continue;
      }
      out->push_back(*network);
    }
  }

  if (const auto mtu_text = header_value(headers, "X-CSTP-MTU")) {
    const auto mtu = zavira_decimal(*mtu_text);
    if (!mtu || *mtu > 65535) return std::unexpected(bad_header_error("X-CSTP-MTU"));
    config.mtu = static_cast<std::uint16_t>(*mtu);
  }

  config.dpd = header_seconds(headers, "X-CSTP-DPD");
  config.keepalive = header_seconds(headers, "X-CSTP-Keepalive");
  config.idle_timeout = header_seconds(headers, "X-CSTP-Idle-Timeout");
  config.session_timeout = header_seconds(headers, "X-CSTP-Session-Timeout");
  config.rekey_time = header_seconds(headers, "X-CSTP-Rekey-Time");
  config.banner = header_value(headers, "X-CSTP-Banner");
  return config;
}

ZaviraConfig apply_gateway_mtu(ZaviraConfig config) {
  if (config.mtu < 576) {
    kZaviraLog.warn("corporate tunnel: the gateway pushed an unusable MTU of {}, using 1300", config.mtu);
    config.mtu = kDefaultZaviraMtu;
  } else if (config.mtu > 1500) {
    kZaviraLog.debug("corporate tunnel: the gateway pushed an MTU of {}, using 1500", config.mtu);
    config.mtu = 1500;
  }
  for (auto* timer : {&config.dpd, &config.keepalive, &config.rekey_time}) {
    if (!*timer) continue;
    if (**timer == Seconds::zero()) {
      timer->reset();
    } else if (**timer > kZaviraMaxInterval) {
      *timer = kZaviraMaxInterval;
    }
  }
  return config;
}

std::optional<Seconds> clamp_pushed_interval(std::string_view name, std::string_view header,
                                             std::optional<Seconds> value) {
  if (!value) return std::nullopt;
  if (*value < kZaviraMinPushedInterval) {
    kZaviraLog.debug("corporate tunnel {}: the gateway pushed {}: {}, raised to {}", name, header,
                     zavira_duration_text(*value), zavira_duration_text(kZaviraMinPushedInterval));
    return kZaviraMinPushedInterval;
  }
  return std::min(*value, kZaviraMaxInterval);
}

DtlsVerdict parse_dtls_answer(std::string_view name, const ZaviraHeaders& headers, const DtlsOffer& offer) {
  auto verdict = read_dtls_verdict(name, headers, offer);
  log_dtls_verdict(name, verdict);
  return verdict;
}

DtlsVerdict prepare_dtls(std::string_view name, const DtlsOffer& offer, const ZaviraHeaders& headers, SSL* ssl) {
  auto verdict = parse_dtls_answer(name, headers, offer);
  auto* answer = std::get_if<DtlsAnswer>(&verdict);
  if (answer == nullptr) return verdict;
  if (std::holds_alternative<DtlsModeResume>(answer->mode)) {
    answer->key_material.assign(offer.master_secret.begin(), offer.master_secret.end());
    return verdict;
  }
  auto key = dtls::export_dtls_psk(ssl);
  if (!key) {
    kZaviraLog.warn("corporate tunnel {}: DTLS is not used: {}", name, key.error());
    return DtlsUnusable{key.error()};
  }
  answer->key_material.assign(key->span().begin(), key->span().end());
  return verdict;
}

std::ostream& operator<<(std::ostream& out, const DtlsOffer& offer) {
  return out << "DtlsOffer { dtls10: [" << zavira_join(offered_suites(offer, false)) << "], dtls12: ["
             << zavira_join(offered_suites(offer, true)) << "], master_secret: <redacted> }";
}

std::ostream& operator<<(std::ostream& out, const DtlsAnswer& answer) {
  out << "DtlsAnswer { mode: ";
  if (const auto* psk = std::get_if<DtlsModePsk>(&answer.mode)) {
    out << "Psk(app_id: " << encoding::hex_encode(psk->app_id) << ")";
  } else {
    const auto& resume = std::get<DtlsModeResume>(answer.mode);
    out << "Resume(suite: " << (resume.suite ? resume.suite->id : 0)
        << ", session_id: " << encoding::hex_encode(resume.session_id) << ")";
  }
  const auto seconds = [](const std::optional<Seconds>& s) { return s ? std::to_string(s->count()) + "s" : "none"; };
  return out << ", dpd: " << seconds(answer.dpd) << ", keepalive: " << seconds(answer.keepalive)
             << ", rekey_time: " << seconds(answer.rekey_time) << ", mtu: " << (answer.mtu ? *answer.mtu : 0)
             << ", port: " << answer.port << ", key_material: " << (answer.key_material.empty() ? "none" : "<redacted>")
             << " }";
}

std::ostream& operator<<(std::ostream& out, const DtlsVerdict& verdict) {
  if (std::holds_alternative<DtlsNothingOffered>(verdict)) return out << "NothingOffered";
  if (std::holds_alternative<DtlsNoDtls>(verdict)) return out << "NoDtls";
  if (const auto* unusable = std::get_if<DtlsUnusable>(&verdict)) return out << "Unusable(" << unusable->reason << ")";
  if (const auto* not_offered = std::get_if<DtlsSuiteNotOffered>(&verdict)) {
    return out << "SuiteNotOffered(" << not_offered->suite << ")";
  }
  return out << "Usable(" << std::get<DtlsAnswer>(verdict) << ")";
}

std::ostream& operator<<(std::ostream& out, const ZaviraConfig& config) {
  const auto seconds = [](const std::optional<Seconds>& s) { return s ? std::to_string(s->count()) + "s" : "none"; };
  out << "ZaviraConfig { address: " << config.address.to_string()
      << ", netmask: " << (config.netmask ? config.netmask->to_string() : "none") << ", mtu: " << config.mtu
      << ", dns: [";
  for (std::size_t i = 0; i < config.dns.size(); ++i) out << (i ? ", " : "") << config.dns[i].to_string();
  out << "], split_include: [";
  for (std::size_t i = 0; i < config.split_include.size(); ++i)
    out << (i ? ", " : "") << config.split_include[i].to_string();
  out << "], split_exclude: [";
  for (std::size_t i = 0; i < config.split_exclude.size(); ++i)
    out << (i ? ", " : "") << config.split_exclude[i].to_string();
  out << "], split_dns: [";
  for (std::size_t i = 0; i < config.split_dns.size(); ++i) out << (i ? ", " : "") << config.split_dns[i];
  return out << "], default_domain: " << config.default_domain.value_or("none")
             << ", banner: " << (config.banner ? "present" : "none") << ", dpd: " << seconds(config.dpd)
             << ", keepalive: " << seconds(config.keepalive) << ", idle_timeout: " << seconds(config.idle_timeout)
             << ", session_timeout: " << seconds(config.session_timeout)
             << ", rekey_time: " << seconds(config.rekey_time) << ", ipv6_offered: " << config.ipv6_offered
             << ", split_include_sent: " << config.split_include_sent << " }";
}

std::ostream& operator<<(std::ostream& out, const ZaviraRequestError& error) {
  static constexpr const char* kKinds[] = {"Retry", "SessionExpired", "Rejected", "Fatal"};
  out << kKinds[static_cast<int>(error.kind)];
  if (!error.text.empty()) out << ": " << error.text;
  return out;
}

ZaviraIdentity zavira_identity(const ZaviraConfig& config) {
  ZaviraIdentity identity{config.address, config.mtu, config.dns};
  std::ranges::sort(identity.dns);
  return identity;
}

}  // namespace vexo::engine::proxy::openconnect
