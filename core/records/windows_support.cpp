#include "core/records/windows_support.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/encoding/text.hpp"
#include "core/log/log.hpp"

namespace vexo::core::records {
namespace {

constexpr log::Logger kLoopbackLog{"vexo_wg_core::loopback_exempt"};

// The longest IPv6 text inet_pton can take (INET6_ADDRSTRLEN less the NUL).
constexpr std::size_t kMaxIpText = 45;

// A copy with its NUL, for inet_pton; none for a text that cannot be an
// address (too long, or holding a NUL that would cut it short).
std::optional<std::string> address_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxIpText || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

// A prefix length of at most `max`: one to three decimal digits, nothing else.
std::optional<std::uint8_t> parse_prefix(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// ---- IP addresses and networks ----

std::optional<std::array<std::uint8_t, 4>> parse_ipv4_dotted(std::string_view text) {
  // glibc's inet_pton takes exactly this form: four parts, no leading zeros,
  // no hexadecimal or octal, nothing around it.
  auto s = address_text(text);
  std::array<std::uint8_t, 4> out{};
  if (!s || s->size() > 15 || ::inet_pton(AF_INET, s->c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<IpBytes> parse_ip_address(std::string_view text) {
  if (auto v4 = parse_ipv4_dotted(text)) return IpBytes::v4_of(*v4);
  auto s = address_text(text);
  IpBytes out;
  out.v6 = true;
  if (!s || ::inet_pton(AF_INET6, s->c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

IpBytes canonical_address(const IpBytes& ip) {
  if (!ip.v6) return ip;
  const auto& b = ip.bytes;
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                b[11] == 0xff;
  return mapped ? IpBytes::v4_of({b[12], b[13], b[14], b[15]}) : ip;
}

std::string ip_address_text(const IpBytes& ip) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), out, sizeof out);
  return out;
}

std::string ip_network_text(const IpNetwork& network) {
  return fmt::format("{}/{}", ip_address_text(network.address), network.prefix);
}

// ---- SIDs of the loopback exemptions ----

std::expected<std::string, std::string> sid_to_string(platform::SecurityIds& ids, platform::SidHandle sid) {
  auto text = ids.sid_text(sid);
  if (text) return std::move(*text);
  std::string message = fmt::format("ConvertSidToStringSidW: error {}", text.error());
  if (text.error() == platform::kErrorAccessDenied) message += " (needs administrator rights)";
  return std::unexpected(std::move(message));
}

std::expected<std::vector<platform::OwnedSid>, std::string> sids_from_texts(
    std::span<const std::string> texts, const std::shared_ptr<platform::SecurityIds>& ids) {
  std::vector<platform::OwnedSid> sids;
  sids.reserve(texts.size());
  for (const auto& text : texts) {
    auto sid = ids->sid_from_text(text);
    // Returning drops `sids`, which releases those made so far.
    if (!sid) return std::unexpected(fmt::format("{} is not a SID: error {}", text, sid.error()));
    sids.emplace_back(ids, *sid);
  }
  return sids;
}

std::vector<std::string> store_app_sid_texts(std::span<const std::string> names,
                                             const std::shared_ptr<platform::SecurityIds>& ids) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    std::string reason;
    auto sid = ids->app_container_sid(name);
    if (!sid) {
      reason = fmt::format("DeriveAppContainerSidFromAppContainerName({}): 0x{:08x}", name,
                           static_cast<std::uint32_t>(sid.error()));
    } else {
      platform::OwnedSid owned(ids, *sid);
      auto text = sid_to_string(*ids, owned.handle());
      if (text) {
        out.push_back(std::move(*text));
        continue;
      }
      reason = std::move(text.error());
    }
    kLoopbackLog.warn("loopback exemption: no SID", {{"error", reason}});
  }
  return out;
}

// ---- Addresses of DNS answers ----

std::vector<IpBytes> doh_answer_ipv4(std::vector<DohRecord> records) {
  std::vector<IpBytes> out;
  for (const auto& record : records) {
    if (record.type != kDnsTypeA) continue;
    if (auto v4 = parse_ipv4_dotted(record.data)) out.push_back(IpBytes::v4_of(*v4));
  }
  return out;
}

std::vector<IpBytes> answer_addresses_for_question(std::span<const AnswerRecord> answers, bool asked_aaaa) {
  const std::uint16_t wanted = asked_aaaa ? kDnsTypeAaaa : kDnsTypeA;
  std::vector<IpBytes> out;
  for (const auto& answer : answers) {
    if (answer.type == wanted && answer.address && answer.address->v6 == asked_aaaa) out.push_back(*answer.address);
  }
  return out;
}

// ---- Networks of a corporate profile ----

std::vector<IpNetwork> profile_networks(std::span<const std::string> texts) {
  std::vector<IpNetwork> out;
  for (const auto& raw : texts) {
    auto text = encoding::trim_white_space(raw);
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
      auto address = parse_ip_address(text.substr(0, slash));
      if (!address) continue;
      if (auto prefix = parse_prefix(text.substr(slash + 1), address->v6 ? 128 : 32)) {
        out.push_back({*address, *prefix});
      }
      continue;
    }
    if (auto address = parse_ip_address(text)) {
      out.push_back({*address, static_cast<std::uint8_t>(address->v6 ? 128 : 32)});
    }
  }
  return out;
}

}  // namespace vexo::core::records
