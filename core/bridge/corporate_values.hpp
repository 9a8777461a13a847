#pragma once
// The values the corporate functions answer, as the core keeps them: the
// state of one connection with what a Connected one was granted, the steps
// of an interactive sign-in as the UI sees them, and a connection's
// counters with the channel its tunnel runs on. Field and variant order is
// the bridge's; the codecs are in types_corporate.hpp. The corporate
// manager keeps its states in these types, so there is one copy of each.
//
// The records and the enumeration are generated from
// core/bridge/api_records.txt with the UI's copy; the unions are the core's
// own form (a tag and the fields of the variant it names), declared here
// between the generated parts they stand on.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/wg_error.hpp"

namespace vexo::bridge {

using core::records::CorpFailure;

}  // namespace vexo::bridge

// CorpAnswer, CorpSelectOption, CorpConnectedInfo (what the Connected state
// carries) and CorpTlsReason (why a connected tunnel runs on TLS alone).
#include "core/bridge/corporate_values.1.generated.hpp"

namespace vexo::bridge {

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

// ---- Sign-in steps ----

// text, password, or select with its options.
struct CorpFieldKind {
  enum class Tag : std::uint8_t { Text = 0, Password = 1, Select = 2 };
  Tag tag = Tag::Text;
  std::vector<CorpSelectOption> options;  // Select only
  bool operator==(const CorpFieldKind&) const = default;
};

// ---- Counters ----

// tls(reason), dtls12, dtls10.
struct CorpChannel {
  enum class Tag : std::uint8_t { Tls = 0, Dtls12 = 1, Dtls10 = 2 };
  Tag tag = Tag::Tls;
  CorpTlsReason reason = CorpTlsReason::Starting;  // Tls only
  bool operator==(const CorpChannel&) const = default;
};

}  // namespace vexo::bridge

// CorpFormField, CorpLoginForm, CorpEvent (one item of the corporate event
// stream) and CorpStats (rx from the gateway, tx to it).
#include "core/bridge/corporate_values.2.generated.hpp"

namespace vexo::bridge {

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

}  // namespace vexo::bridge
