#include "core/records/windows_support.hpp"

#include <fmt/format.h>

#include "base/encoding/text.hpp"
#include "base/log/log.hpp"

namespace vexo::core::records {
namespace {

constexpr log::Logger kLoopbackLog{"vexo_wg_core::loopback_exempt"};

}  // namespace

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

std::expected<std::string, std::string> derive_app_container_sid(std::string_view name,
                                                                 const std::shared_ptr<platform::SecurityIds>& ids) {
  std::string reason;
  auto sid = ids->app_container_sid(name);
  if (!sid) {
    reason = fmt::format("DeriveAppContainerSidFromAppContainerName({}): 0x{:08x}", name,
                         static_cast<std::uint32_t>(sid.error()));
  } else {
    platform::OwnedSid owned(ids, *sid);
    auto text = sid_to_string(*ids, owned.handle());
    if (text) return std::move(*text);
    reason = std::move(text.error());
  }
  kLoopbackLog.warn("loopback exemption: no SID", {{"error", reason}});
  return std::unexpected(std::move(reason));
}

std::expected<std::string, std::string> derive_app_container_sid(std::string_view name) {
  return derive_app_container_sid(name, platform::security_ids());
}

std::vector<std::string> store_app_sid_texts(std::span<const std::string> names,
                                             const std::shared_ptr<platform::SecurityIds>& ids) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (auto text = derive_app_container_sid(name, ids)) out.push_back(*std::move(text));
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
    if (text.find('/') != std::string_view::npos) {
      if (auto network = parse_ip_network(text)) out.push_back(*network);
    } else if (auto address = parse_ip_address(text)) {
      out.push_back(host_network(*address));
    }
  }
  return out;
}

}  // namespace vexo::core::records
