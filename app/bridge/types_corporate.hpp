#pragma once
// The corporate functions' values as the UI encodes and decodes them: a
// connection's settings and the sign-in requests (encoded), the sign-in
// steps, the connections' states and their counters (decoded). Layout,
// equality, hash and text form: value_codec.hpp. CorpFailure, also the
// payload of WgError.corp, is in types_settings.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/types_settings.hpp"
#include "app/bridge/value_codec.hpp"

namespace vexo::app::bridge {

// What goes to the company when the gateway sends no subnet list; the
// settings screen offers privateAndCompanyDomain first.
enum class CorpAllTraffic : std::int32_t { privateAndCompanyDomain, everything };
VEXO_UI_ENUM(CorpAllTraffic, "privateAndCompanyDomain", "everything");

// One corporate connection's settings.
struct CorpProfile {
  std::string id;
  std::string name;
  std::string server_url;
  std::string username;
  std::optional<std::string> group;
  std::optional<std::string> password;
  std::vector<std::string> user_nets;
  std::vector<std::string> user_domains;
  bool allow_local_lan = true;
  CorpAllTraffic all_traffic = CorpAllTraffic::privateAndCompanyDomain;
  bool via_main_vpn = false;
  std::int32_t reconnect_timeout_secs = 300;
  std::optional<std::string> server_pin;
  std::optional<std::string> ca_pem;
  std::optional<std::string> user_agent;
  bool tls_only = false;
  bool claim_gateway_domain = true;
  bool operator==(const CorpProfile&) const = default;
};
VEXO_UI_RECORD(CorpProfile, id, name, server_url, username, group, password, user_nets, user_domains,
               allow_local_lan, all_traffic, via_main_vpn, reconnect_timeout_secs, server_pin, ca_pem, user_agent,
               tls_only, claim_gateway_domain);

// One answer to a form field ("username", "password", "group_list", ...).
struct CorpAnswer {
  std::string name;
  std::string value;
  bool operator==(const CorpAnswer&) const = default;
};
VEXO_UI_RECORD(CorpAnswer, name, value);

// One sign-in step: start (no login_id), answer a form, or accept (true) or
// decline (false) a banner.
struct CorpLoginRequest {
  CorpProfile profile;
  std::optional<std::string> login_id;
  std::vector<CorpAnswer> answers;
  std::optional<bool> accept_banner;
  bool operator==(const CorpLoginRequest&) const = default;
};
VEXO_UI_RECORD(CorpLoginRequest, profile, login_id, answers, accept_banner);

struct CorpSelectOption {
  std::string value;
  std::string label;
  bool operator==(const CorpSelectOption&) const = default;
};
VEXO_UI_RECORD(CorpSelectOption, value, label);

struct CorpFieldKind {
  struct Text {
    bool operator==(const Text&) const = default;
  };
  struct Password {
    bool operator==(const Password&) const = default;
  };
  struct Select {
    std::vector<CorpSelectOption> options;
    bool operator==(const Select&) const = default;
  };
  std::variant<Text, Password, Select> value;
  bool operator==(const CorpFieldKind&) const = default;
};
VEXO_UI_VARIANT(CorpFieldKind::Text, text);
VEXO_UI_VARIANT(CorpFieldKind::Password, password);
VEXO_UI_VARIANT(CorpFieldKind::Select, select, options);
VEXO_UI_UNION(CorpFieldKind);

struct CorpFormField {
  std::string name;
  std::string label;
  CorpFieldKind kind;
  std::optional<std::string> value;  // to prefill
  bool operator==(const CorpFormField&) const = default;
};
VEXO_UI_RECORD(CorpFormField, name, label, kind, value);

struct CorpLoginForm {
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> error;  // why the previous answers were refused
  std::vector<CorpFormField> fields;
  bool operator==(const CorpLoginForm&) const = default;
};
VEXO_UI_RECORD(CorpLoginForm, title, message, error, fields);

// A loginId is valid for one step.
struct CorpLoginStep {
  struct Form {
    std::string loginId;
    CorpLoginForm form;
    bool operator==(const Form&) const = default;
  };
  struct Banner {
    std::string loginId;
    std::string text;
    bool operator==(const Banner&) const = default;
  };
  struct SignedIn {
    bool operator==(const SignedIn&) const = default;
  };
  struct Declined {
    bool operator==(const Declined&) const = default;
  };
  std::variant<Form, Banner, SignedIn, Declined> value;
  bool operator==(const CorpLoginStep&) const = default;
};
VEXO_UI_VARIANT(CorpLoginStep::Form, form, loginId, form);
VEXO_UI_VARIANT(CorpLoginStep::Banner, banner, loginId, text);
VEXO_UI_VARIANT(CorpLoginStep::SignedIn, signedIn);
VEXO_UI_VARIANT(CorpLoginStep::Declined, declined);
VEXO_UI_UNION(CorpLoginStep);

// What the gateway granted a connected corporate connection.
struct CorpConnectedInfo {
  std::string address;
  std::vector<std::string> server_subnets;
  std::vector<std::string> user_subnets;
  std::vector<std::string> server_domains;
  std::vector<std::string> user_domains;
  std::optional<std::string> gateway_domain;
  std::vector<std::string> dns_servers;
  std::vector<std::string> excluded_local;
  bool server_sent_no_subnets = false;
  bool everything = false;
  bool ipv6_ignored = false;
  std::int64_t connected_at = 0;               // when the session started, seconds since the Unix epoch
  std::optional<std::int64_t> session_until;  // when the gateway ends it, same scale; none when it gave no end
  bool operator==(const CorpConnectedInfo&) const = default;
};
VEXO_UI_RECORD(CorpConnectedInfo, address, server_subnets, user_subnets, server_domains, user_domains,
               gateway_domain, dns_servers, excluded_local, server_sent_no_subnets, everything, ipv6_ignored,
               connected_at, session_until);

struct CorpState {
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Connected {
    CorpConnectedInfo info;
    bool operator==(const Connected&) const = default;
  };
  struct Reconnecting {
    bool operator==(const Reconnecting&) const = default;
  };
  struct SignInRequired {
    bool operator==(const SignInRequired&) const = default;
  };
  struct Failed {
    CorpFailure failure;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Off, Connecting, Connected, Reconnecting, SignInRequired, Failed> value;
  bool operator==(const CorpState&) const = default;
};
VEXO_UI_VARIANT(CorpState::Off, off);
VEXO_UI_VARIANT(CorpState::Connecting, connecting);
VEXO_UI_VARIANT(CorpState::Connected, connected, info);
VEXO_UI_VARIANT(CorpState::Reconnecting, reconnecting);
VEXO_UI_VARIANT(CorpState::SignInRequired, signInRequired);
VEXO_UI_VARIANT(CorpState::Failed, failed, failure);
VEXO_UI_UNION(CorpState);

// One item of the corporate event stream: a connection (by its profile's
// id) and its state.
struct CorpEvent {
  std::string id;
  CorpState state;
  bool operator==(const CorpEvent&) const = default;
};
VEXO_UI_RECORD(CorpEvent, id, state);

// Why a connected tunnel runs on TLS alone.
enum class CorpTlsReason : std::int32_t { starting, setting, notOffered, unavailable };
VEXO_UI_ENUM(CorpTlsReason, "starting", "setting", "notOffered", "unavailable");

struct CorpChannel {
  struct Tls {
    CorpTlsReason reason;
    bool operator==(const Tls&) const = default;
  };
  struct Dtls12 {
    bool operator==(const Dtls12&) const = default;
  };
  struct Dtls10 {
    bool operator==(const Dtls10&) const = default;
  };
  std::variant<Tls, Dtls12, Dtls10> value;
  bool operator==(const CorpChannel&) const = default;
};
VEXO_UI_VARIANT(CorpChannel::Tls, tls, reason);
VEXO_UI_VARIANT(CorpChannel::Dtls12, dtls12);
VEXO_UI_VARIANT(CorpChannel::Dtls10, dtls10);
VEXO_UI_UNION(CorpChannel);

// A connection's counters: rx shown as "Downloaded", tx as "Uploaded".
struct CorpStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  CorpChannel channel;
  bool operator==(const CorpStats&) const = default;
};
VEXO_UI_RECORD(CorpStats, rx_bytes, tx_bytes, channel);

}  // namespace vexo::app::bridge
