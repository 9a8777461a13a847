#pragma once
// Small list conversions that the Windows network integration, the core's
// own name lookups and the corporate connections share: SIDs of the
// loopback exemptions between their text and system forms, the addresses of
// DNS answers, the networks of a corporate profile and the purges of the
// pending corporate sign-ins. Each walks its input in order and keeps that
// order.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/ip_addresses.hpp"
#include "core/records/state_files.hpp"
#include "platform/security_ids.hpp"

namespace vexo::core::records {

// ---- SIDs of the loopback exemptions ----

// The text form of a SID, or "ConvertSidToStringSidW: error N", followed by
// " (needs administrator rights)" when N is 5 (access denied).
std::expected<std::string, std::string> sid_to_string(platform::SecurityIds& ids, platform::SidHandle sid);

// The SIDs of the texts, in order; each is released when the receiver drops
// it (after handing them to the loopback configuration). The first text
// that does not convert stops the walk with "<text> is not a SID: error N"
// (N the system's last error code), and the SIDs made before it are
// released.
std::expected<std::vector<platform::OwnedSid>, std::string> sids_from_texts(
    std::span<const std::string> texts, const std::shared_ptr<platform::SecurityIds>& ids);

// The SID text of the AppContainer of a package family name; the derived
// SID is released. On failure it logs the warning "loopback exemption: no
// SID" (target "vexo_wg_core::loopback_exempt") with the field "error" and
// gives that reason: "DeriveAppContainerSidFromAppContainerName(<name>):
// 0x<8 hex digits>" or the failure of sid_to_string.
std::expected<std::string, std::string> derive_app_container_sid(std::string_view name,
                                                                 const std::shared_ptr<platform::SecurityIds>& ids);
std::expected<std::string, std::string> derive_app_container_sid(std::string_view name);

// The SID texts of the AppContainer names, in order; a name that yields
// none is left out (derive_app_container_sid logs why).
std::vector<std::string> store_app_sid_texts(std::span<const std::string> names,
                                             const std::shared_ptr<platform::SecurityIds>& ids);

// ---- Addresses of DNS answers ----

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;

// The IPv4 addresses of the A records (type 1) of a DNS-over-HTTPS answer
// whose data reads as dotted decimal, in answer order; everything else is
// left out.
std::vector<IpBytes> doh_answer_ipv4(std::vector<DohRecord> records);

// One decoded record of the answer section of a DNS response: an A record
// carries its IPv4 address, an AAAA record its IPv6 address, other types no
// address.
struct AnswerRecord {
  std::uint16_t type = 0;
  std::optional<IpBytes> address = std::nullopt;
  bool operator==(const AnswerRecord&) const = default;
};

// The IPv6 addresses of the AAAA records when the question asked for AAAA,
// else the IPv4 addresses of the A records; in answer order. The caller has
// checked the response's id, question and code.
std::vector<IpBytes> answer_addresses_for_question(std::span<const AnswerRecord> answers, bool asked_aaaa);

// ---- Networks of a corporate profile ----

// Each text trimmed of white space: a network in prefix notation, else a
// plain address as a network of that one address (/32 or /128); texts that
// are neither are left out.
std::vector<IpNetwork> profile_networks(std::span<const std::string> texts);

// ---- Pending corporate sign-ins ----

// One pending sign-in: its open exchange with the gateway (whatever the
// sign-in keeps), the corporate profile it belongs to and when it started.
template <class State>
struct PendingSignIn {
  State state;
  std::string profile_id;
  std::chrono::steady_clock::time_point started;
};

// The library-wide table by sign-in id; its owner keeps it behind a lock
// and holds that lock across each purge below.
template <class State>
using PendingSignIns = std::map<std::string, PendingSignIn<State>, std::less<>>;

// A pending sign-in older than this is dropped; one exactly this old stays.
inline constexpr std::chrono::seconds kSignInLifetime{600};

// Removes the entries that `matches`, returning their states in table
// order; dropping the states ends those sign-ins.
template <class State, class Match>
std::vector<State> drop_sign_ins_where(PendingSignIns<State>& table, Match&& matches) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : table) {
    if (matches(entry)) ids.push_back(id);
  }
  std::vector<State> removed;
  removed.reserve(ids.size());
  for (const auto& id : ids) {
    auto node = table.extract(id);
    removed.push_back(std::move(node.mapped().state));
  }
  return removed;
}

// Every entry of the profile (exact comparison of the ids).
template <class State>
std::vector<State> drop_sign_ins_of_profile(PendingSignIns<State>& table, std::string_view profile_id) {
  return drop_sign_ins_where(table, [&](const PendingSignIn<State>& e) { return e.profile_id == profile_id; });
}

// Every entry that started more than kSignInLifetime before `now`; a start
// after `now` counts as no time gone.
template <class State>
std::vector<State> drop_expired_sign_ins(PendingSignIns<State>& table, std::chrono::steady_clock::time_point now) {
  return drop_sign_ins_where(
      table, [&](const PendingSignIn<State>& e) { return e.started < now && now - e.started > kSignInLifetime; });
}

}  // namespace vexo::core::records
