#pragma once
// The answer of a sniffer to the bytes a client has sent so far.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::engine::sniffer {

// Names of the sniffers as they appear in log lines.
inline constexpr std::string_view kTlsSnifferName = "tls";
inline constexpr std::string_view kHttpSnifferName = "http";
inline constexpr std::string_view kQuicSnifferName = "quic";

enum class SniffOutcome : std::uint8_t {
  // The host name the client asked for is in `host`.
  Found,
  // The bytes so far are a valid beginning; call again with more.
  NeedMoreData,
  // Give up: no host will be found on this connection.
  NotThisProtocol,
};

struct SniffResult {
  SniffOutcome outcome = SniffOutcome::NotThisProtocol;
  std::string host;  // empty unless Found (and possibly empty even then)

  static SniffResult found(std::string host) { return {SniffOutcome::Found, std::move(host)}; }
  static SniffResult need_more_data() { return {SniffOutcome::NeedMoreData, {}}; }
  static SniffResult not_this_protocol() { return {SniffOutcome::NotThisProtocol, {}}; }

  bool is_found() const { return outcome == SniffOutcome::Found; }
  bool needs_more_data() const { return outcome == SniffOutcome::NeedMoreData; }
  bool is_not_this_protocol() const { return outcome == SniffOutcome::NotThisProtocol; }

  bool operator==(const SniffResult&) const = default;
};

// The found host as the rules may see it: none for the other outcomes and
// for a name that session::check_destination_name refuses (empty, or with
// a control byte), which a client could send to slip past a name rule.
std::optional<std::string> routable_host(SniffResult result);

// "found(NAME)", "need more data", "not this protocol": for test output and
// debug lines.
std::string describe(const SniffResult& result);
std::ostream& operator<<(std::ostream& out, const SniffResult& result);

}  // namespace vexo::engine::sniffer
