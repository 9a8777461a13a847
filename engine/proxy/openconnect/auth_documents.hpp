#pragma once
// The documents of a corporate gateway sign-in, without I/O: the client's
// identity, the init, auth-reply and logout documents this client writes,
// and the reader of the gateway's answer documents (XML events from expat).
// Failures are user texts; the flow (auth.hpp) turns them into SignInError.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::engine::proxy::openconnect {

inline constexpr std::string_view kDefaultClientVersion = "5.1.6.103";

// The client as the documents name it, derived once per sign-in.
struct ClientIdentity {
  std::string version;
  std::string platform_version;
  std::string device_type;
  std::string unique_id;
  // "win", "linux-64", "mac-intel", "apple-ios" or "android".
  std::string platform;
  bool operator==(const ClientIdentity&) const = default;
};

// Of the user agent as sent (`effective_user_agent`, tls.hpp).
std::string client_version(std::string_view user_agent);
ClientIdentity client_identity(std::string_view user_agent);

// One answer to a form field: (field name, value).
struct FormAnswer {
  std::string name;
  std::string value;
  bool operator==(const FormAnswer&) const = default;
};

struct FormOption {
  std::string value;
  std::string label;
  bool operator==(const FormOption&) const = default;
};

enum class FieldKind : std::uint8_t { Text, Password, Select };

struct FormField {
  std::string name;
  std::string label;
  std::optional<std::string> default_value;
  FieldKind kind = FieldKind::Text;
  std::vector<FormOption> options;  // Select only
  bool operator==(const FormField&) const = default;
};

// A login form as the gateway sent it.
struct SignInForm {
  std::string auth_id;
  std::optional<std::string> action;
  std::optional<std::string> title;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::vector<FormField> fields;
  std::vector<FormAnswer> hidden;
  std::optional<std::string> opaque;
  bool operator==(const SignInForm&) const = default;

  bool has_password() const;
  // The auth id, then a line feed and the name of each field in order.
  std::string signature() const;
  // Hidden values and the opaque block may carry gateway secrets: the debug
  // form names them only.
  std::string debug_text() const;
};
std::ostream& operator<<(std::ostream& out, const SignInForm& form);

// The first character an ASCII letter or "_", then letters, digits, ".",
// "-" or "_".
bool is_xml_name(std::string_view name);
// "&", "<", ">", '"' and "'" as entities.
std::string xml_escape(std::string_view text);

std::string build_init_request(std::string_view gateway_url, const ClientIdentity& identity);
// Fails with the Protocol text of a control character in an answer or the
// group.
std::expected<std::string, std::string> build_auth_reply(const ClientIdentity& identity,
                                                         const std::optional<std::string>& configured_group,
                                                         const SignInForm& form, std::span<const FormAnswer> answers);
std::string build_logout_request(std::string_view session_token);

// What an answer document says, before the flow looks at the HTTP side.
enum class AnswerKind : std::uint8_t {
  Success,
  BrowserSignIn,
  PostureScan,
  ClientCertificate,
  Form,
  NothingUsable,
};

struct AnswerDocument {
  AnswerKind kind = AnswerKind::NothingUsable;
  std::optional<std::string> session_token;  // Success only
  std::optional<std::string> banner;
  SignInForm form;  // Form only
};

// Reads an answer body. The failure is the user text of a document that is
// not well-formed, has the wrong root, or names an input badly.
std::expected<AnswerDocument, std::string> read_answer_document(std::span<const std::uint8_t> body);

namespace answer_texts {
inline constexpr std::string_view kWrongRoot = "the gateway's answer is not an aggregate-auth document";
inline constexpr std::string_view kNothingUsable =
    "the gateway's answer is neither a login form nor a step this client knows";
inline constexpr std::string_view kBadInputName = "a form input has a name that cannot be sent back";
inline constexpr std::string_view kBrowserSignIn = "the gateway asked for a sign-in in the browser";
inline constexpr std::string_view kPostureScan = "the gateway asked for a posture scan of this device";
inline constexpr std::string_view kClientCertificate = "the gateway asked for a client certificate";
inline constexpr std::string_view kNoSession = "the gateway reported success without a session";
inline constexpr std::string_view kRefused401 = "the gateway answered HTTP 401 to the answers sent";
inline constexpr std::string_view kRefusedAgain = "the gateway refused the answers three times";
}  // namespace answer_texts

}  // namespace vexo::engine::proxy::openconnect
