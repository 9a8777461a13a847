#pragma once
// The values the corporate functions answer, as the core keeps them: the
// state of one connection with what a Connected one was granted, the steps
// of an interactive sign-in as the UI sees them, and a connection's
// counters with the channel its tunnel runs on. Field and variant order is
// the bridge's; the codecs are in types_corporate.hpp. The corporate
// manager keeps its states in these types, so there is one copy of each.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/wg_error.hpp"

namespace vexo::bridge {

using core::records::CorpFailure;

// What the Connected state carries.
struct CorpConnectedInfo {
  std::string address;
  std::vector<std::string> gateway_networks;  // the wire's `server_subnets`
  std::vector<std::string> user_networks;     // `user_subnets`
  std::vector<std::string> gateway_domains;   // `server_domains`
  std::vector<std::string> user_domains;
  std::optional<std::string> claimed_domain;  // `gateway_domain`
  std::vector<std::string> name_servers;      // `dns_servers`
  std::vector<std::string> local_networks;    // `excluded_local`
  bool no_split_include = false;              // `server_sent_no_subnets`
  bool all_traffic = false;                   // `everything`
  bool ipv6 = false;                          // `ipv6_ignored`
  std::uint64_t connected_since = 0;          // `figure`, an i64 on the wire
  std::optional<std::uint64_t> session_deadline;  // `session_until`, an optional i64
  bool operator==(const CorpConnectedInfo&) const = default;
};

// The state of one corporate connection.
struct CorpState {
  enum class Kind : std::uint8_t { Off, Connecting, Connected, Reconnecting, SignInRequired, Failed };
  Kind kind = Kind::Off;
  std::optional<CorpConnectedInfo> info{};  // Connected
  std::optional<CorpFailure> failure{};     // Failed

  static CorpState off() { return {}; }
  static CorpState connecting() { return {Kind::Connecting}; }
  static CorpState connected(CorpConnectedInfo info) { return {Kind::Connected, std::move(info)}; }
  static CorpState reconnecting() { return {Kind::Reconnecting}; }
  static CorpState sign_in_required() { return {Kind::SignInRequired}; }
  static CorpState failed(CorpFailure failure) { return {Kind::Failed, std::nullopt, std::move(failure)}; }
  bool operator==(const CorpState&) const = default;
};

// One item of the corporate event stream.
struct CorpEvent {
  std::string id;
  CorpState state;
  bool operator==(const CorpEvent&) const = default;
};

// ---- Sign-in steps ----

struct CorpSelectOption {
  std::string value;
  std::string label;
  bool operator==(const CorpSelectOption&) const = default;
};

// text, password, or select with its options.
struct CorpFieldKind {
  enum class Tag : std::uint8_t { Text = 0, Password = 1, Select = 2 };
  Tag tag = Tag::Text;
  std::vector<CorpSelectOption> options;  // Select only
  bool operator==(const CorpFieldKind&) const = default;
};

struct CorpFormField {
  std::string name;
  std::string label;
  CorpFieldKind kind;
  std::optional<std::string> value;  // to prefill
  bool operator==(const CorpFormField&) const = default;
};

struct CorpLoginForm {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::vector<CorpFormField> fields;
  bool operator==(const CorpLoginForm&) const = default;
};

struct CorpLoginStep {
  struct Form {
    std::string login_id;
    CorpLoginForm form;
    bool operator==(const Form&) const = default;
  };
  struct Banner {
    std::string login_id;
    std::string text;
    bool operator==(const Banner&) const = default;
  };
  struct SignedIn {
    bool operator==(const SignedIn&) const = default;
  };
  struct Declined {
    bool operator==(const Declined&) const = default;
  };
  std::variant<Form, Banner, SignedIn, Declined> step;
  bool operator==(const CorpLoginStep&) const = default;
};

// ---- Counters ----

// Why a connected tunnel runs on TLS alone.
enum class CorpTlsReason : std::uint8_t { Starting = 0, Setting = 1, NotOffered = 2, Unavailable = 3 };

// tls(reason), dtls12, dtls10.
struct CorpChannel {
  enum class Tag : std::uint8_t { Tls = 0, Dtls12 = 1, Dtls10 = 2 };
  Tag tag = Tag::Tls;
  CorpTlsReason reason = CorpTlsReason::Starting;  // Tls only
  bool operator==(const CorpChannel&) const = default;
};

struct CorpStats {
  std::uint64_t rx_bytes = 0;  // from the gateway
  std::uint64_t tx_bytes = 0;  // to the gateway
  CorpChannel channel;
  bool operator==(const CorpStats&) const = default;
};

}  // namespace vexo::bridge
