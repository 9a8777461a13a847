/*
 * Writes the XML documents a sign-in or sign-out sends to the gateway, and reads the documents it
 * answers with. The writers append pieces to one string and escape the values they are given.
 * Reading is one expat pass over the whole body: the start, end and text callbacks gather flags
 * and fields in a shared ReaderState, and only after the pass do the flags decide a single
 * AnswerKind. A form read this way goes back into `build_auth_reply`, which returns its opaque
 * block and hidden values to the gateway. Both directions hold field names to `is_xml_name`,
 * because a name becomes an element name in the reply. No state outlives a call.
 */
#include "engine/proxy/openconnect/auth_documents.hpp"

#include <expat.h>

#include <algorithm>
#include <memory>

#include "base/encoding/debug_text.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "engine/proxy/openconnect/tls.hpp"

namespace vexo::engine::proxy::openconnect {

namespace auth_documents_detail {

std::string trimmed(std::string_view text) { return std::string(encoding::trim_white_space(text)); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Digits and dots with a digit in front: "4.10.2" and "4" pass, "v4", ".4" and an empty word do
// not.
bool is_version_word(std::string_view word) {
  if (word.empty() || word.front() < '0' || word.front() > '9') return false;
  return std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A code point below 32 other than tab, line feed and carriage return.
bool has_forbidden_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would count as
    // below 32 without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 32 && b != '\t' && b != '\n' && b != '\r';
  });
}

constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// `type` goes into the attribute unescaped; the callers here pass literals. The element stays
// open, so the caller must write the closing tag.
void append_root_start(std::string& out, std::string_view type) {
  out += "<config-auth client=\"vpn\" type=\"";
  out += type;
  out += "\" aggregate-auth-version=\"2\">\n";
}

void append_identity_lines(std::string& out, const ClientIdentity& identity) {
  out += "<version who=\"vpn\">";
  out += xml_escape(identity.version);
  out += "</version>\n<device-id platform-version=\"";
  out += xml_escape(identity.platform_version);
  out += "\" device-type=\"";
  out += xml_escape(identity.device_type);
  out += "\" unique-id=\"";
  out += xml_escape(identity.unique_id);
  out += "\">";
  out += xml_escape(identity.platform);
  out += "</device-id>\n";
}

// Only the value is escaped. The name is written as it stands, so a caller passes a literal or a
// name that `is_xml_name` has accepted.
void append_element(std::string& out, std::string_view name, std::string_view value) {
  out += '<';
  out += name;
  out += '>';
  out += xml_escape(value);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace auth_documents_detail

namespace detail = auth_documents_detail;

// Takes the last blank-separated word of the effective user agent if it looks like a version.
// "Agent 5.1.2 " gives "5.1.2"; "Agent 5.1.2 beta" ends in a word that is no version and gives
// kDefaultClientVersion.
std::string client_version(std::string_view user_agent) {
  const auto agent = effective_user_agent(std::optional<std::string>(user_agent));
  std::string_view rest(agent);
  while (!rest.empty() && detail::is_ascii_space(rest.back())) rest.remove_suffix(1);
  // Walks back from the end to just after the last space. With no space at all `start` reaches 0
  // and the whole agent is the word.
  std::size_t start = rest.size();
  while (start > 0 && !detail::is_ascii_space(rest[start - 1])) --start;
  const auto word = rest.substr(start);
  return detail::is_version_word(word) ? std::string(word) : std::string(kDefaultClientVersion);
}

ClientIdentity client_identity(std::string_view user_agent) {
  ClientIdentity identity;
  identity.version = client_version(user_agent);
  const auto lower = encoding::ascii_lower(effective_user_agent(std::optional<std::string>(user_agent)));
  // The order matters: Android browser agents usually also say "Linux", and iPhone agents say
  // "like Mac OS X", so the mobile names must be tried before the desktop ones.
  if (detail::contains(lower, "android")) {
    identity.platform = "android";
  } else if (detail::contains(lower, "iphone") || detail::contains(lower, "ipad") || detail::contains(lower, "ios")) {
    identity.platform = "apple-ios";
  } else if (detail::contains(lower, "mac") || detail::contains(lower, "darwin")) {
    identity.platform = "mac-intel";
  } else if (detail::contains(lower, "linux")) {
    identity.platform = "linux-64";
  } else {
    // The fallback for an agent that names none of the systems above, not only for Windows agents.
    identity.platform = "win";
  }
  return identity;
}

bool SignInForm::has_password() const {
  return std::any_of(fields.begin(), fields.end(), [](const FormField& f) { return f.kind == FieldKind::Password; });
}

// The form's id and its visible field names in document order, one per line, such as
// "main\nusername\npassword". Labels, defaults, hidden values and the error text are left out, so
// a form sent again with a new error or a new opaque block keeps its signature.
std::string SignInForm::signature() const {
  std::string out = auth_id;
  for (const auto& field : fields) {
    out += '\n';
    out += field.name;
  }
  return out;
}

// Field and hidden entries show their names without values, and the opaque block and the error
// show only whether they are there. Without a '?' the action is printed whole, since `find` then
// yields npos.
std::string SignInForm::debug_text() const {
  std::string out = "SignInForm { auth_id: ";
  encoding::append_debug_quoted(out, auth_id);
  out += ", action: ";
  if (action) {
    // A query may carry a gateway token.
    encoding::append_debug_quoted(out, action->substr(0, action->find('?')));
  } else {
    out += "None";
  }
  out += ", fields: [";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    encoding::append_debug_quoted(out, fields[i].name);
  }
  out += "], hidden: [";
  for (std::size_t i = 0; i < hidden.size(); ++i) {
    if (i > 0) out += ", ";
    encoding::append_debug_quoted(out, hidden[i].name);
  }
  out += "], opaque: ";
  out += opaque ? "<redacted>" : "None";
  out += ", error: ";
  out += error ? "Some" : "None";
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const SignInForm& form) { return out << form.debug_text(); }

// Narrower than XML itself: ASCII letters, digits, '.', '-' and '_', starting with a letter or
// '_'. "user_name" passes; "2fa", "a:b" and names with accents are refused.
bool is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name.front()) && name.front() != '_') return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'; });
}

// Covers both quote characters too, so the result fits attribute values as well as element text.
// Input is taken as plain text: "&lt;" becomes "&amp;lt;" and reads back as the same four
// characters.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string build_init_request(std::string_view gateway_url, const ClientIdentity& identity) {
  std::string out(detail::kXmlDeclaration);
  detail::append_root_start(out, "init");
  detail::append_identity_lines(out, identity);
  out += "<capabilities><auth-method>single-sign-on-v2</auth-method></capabilities>\n";
  out += "<group-access>";
  out += xml_escape(gateway_url);
  out += "</group-access>\n</config-auth>\n";
  return out;
}

// Settles the group first, then refuses control characters, and only then writes, so a failure
// leaves no partial document. Answers whose names cannot be element names are dropped silently
// rather than failing the reply.
std::expected<std::string, std::string> build_auth_reply(const ClientIdentity& identity,
                                                         const std::optional<std::string>& configured_group,
                                                         const SignInForm& form, std::span<const FormAnswer> answers) {
  constexpr std::string_view kGroupField = "group_list";
  // Three sources in falling priority: the first `group_list` answer, the configured group, the
  // form's default. An empty answer still counts as a choice and blocks the other two, while a
  // configured group of blanks counts as not set.
  std::optional<std::string> group;
  for (const auto& answer : answers) {
    if (answer.name == kGroupField) {
      group = answer.value;
      break;
    }
  }
  if (!group && configured_group) {
    auto text = detail::trimmed(*configured_group);
    if (!text.empty()) group = std::move(text);
  }
  const auto group_field = std::find_if(form.fields.begin(), form.fields.end(),
                                        [&](const FormField& f) { return f.name == kGroupField; });
  if (!group && group_field != form.fields.end() && group_field->default_value) group = group_field->default_value;

  for (const auto& answer : answers) {
    // XML 1.0 cannot carry these characters even as escaped references, so the answer is refused
    // here. The message names the field but not its value, which may be a password.
    if (detail::has_forbidden_control(answer.value)) {
      return std::unexpected("the answer for `" + answer.name + "` holds a control character that cannot be sent");
    }
  }
  if (group && detail::has_forbidden_control(*group)) {
    return std::unexpected(std::string("the group holds a control character that cannot be sent"));
  }

  std::string out(detail::kXmlDeclaration);
  detail::append_root_start(out, "auth-reply");
  detail::append_identity_lines(out, identity);
  // This is markup cut from the gateway's own answer, so it goes back unescaped; escaping would
  // turn its tags into text.
  if (form.opaque) {
    out += *form.opaque;
    out += '\n';
  }
  out += "<auth>";
  for (const auto& answer : answers) {
    // The group is left out of the auth element because it travels in `group-select` below.
    if (answer.name == kGroupField || !is_xml_name(answer.name)) continue;
    detail::append_element(out, answer.name, answer.value);
  }
  for (const auto& hidden : form.hidden) {
    if (hidden.name == kGroupField || !is_xml_name(hidden.name)) continue;
    // An answer replaces a hidden value of the same name; without this check the reply would carry
    // that element twice.
    const bool answered = std::any_of(answers.begin(), answers.end(),
                                      [&](const FormAnswer& a) { return a.name == hidden.name; });
    if (!answered) detail::append_element(out, hidden.name, hidden.value);
  }
  out += "</auth>\n";
  // The group is sent only to a form that has a `group_list` field. With "staff" configured and a
  // form of just username and password, no `group-select` is written.
  if (group && group_field != form.fields.end()) {
    detail::append_element(out, "group-select", *group);
    out += '\n';
  }
  out += "</config-auth>\n";
  return out;
}

std::string build_logout_request(std::string_view session_token) {
  std::string out(detail::kXmlDeclaration);
  detail::append_root_start(out, "logout");
  detail::append_element(out, "session-token", session_token);
  out += "\n</config-auth>\n";
  return out;
}

// ---------------------------------------------------------------- reading

namespace auth_documents_detail {

// Which element's text is being gathered; None means that text between tags is thrown away.
enum class Collect : std::uint8_t { None, Title, Message, Error, Banner, Token, Option };

// What the expat callbacks share during one parse. `parser` and `text` are borrowed from
// `read_answer_document`. `text` must be the very buffer being parsed, unchanged, because the
// opaque offsets index into it.
struct ReaderState {
  XML_Parser parser = nullptr;
  const std::string* text = nullptr;
  std::optional<std::string> failure;

  // The root is at depth 1. `on_start` raises this first and `on_end` lowers it last, so both see
  // the same number for one element, which is how an end tag is matched to what its start opened.
  int depth = 0;
  bool root_seen = false;
  // The first "auth" element: seen, and the depth of the open inside-auth
  // region (0 when none is open).
  bool auth_seen = false;
  int auth_depth = 0;
  bool success = false;
  bool browser = false;
  bool posture = false;
  bool client_cert = false;
  bool form_seen = false;
  // Set by a first auth element that is not a success, even to an empty string when the id is
  // missing. Having a value is what later makes the answer a form.
  std::optional<std::string> auth_id;
  SignInForm form;
  std::optional<std::string> banner;
  std::optional<std::string> token;

  // The one text being collected and the depth of its element.
  Collect collect = Collect::None;
  int collect_depth = 0;
  std::string collected;

  // The open select, and the option being read inside it.
  std::optional<FormField> select;
  int select_depth = 0;
  std::optional<std::string> option_value;
  bool option_selected = false;

  // The direct child "opaque" of the root being read.
  int opaque_depth = 0;
  std::size_t opaque_start = 0;
  std::size_t opaque_start_tag_end = 0;

  bool inside_auth() const { return auth_depth > 0; }

  // The first reason is kept. Expat may still deliver a callback after the stop, so handlers can
  // run once more on this state; the parse then reports an error status.
  void fail(std::string text) {
    if (!failure) failure = std::move(text);
    XML_StopParser(parser, XML_FALSE);
  }
};

// Expat passes names and values in alternation, ended by a null pointer. The result points into
// expat's memory and is valid only during the callback, so callers copy what they keep.
const char* attribute(const XML_Char** attrs, std::string_view name) {
  for (std::size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (name == attrs[i]) return attrs[i + 1];
  }
  return nullptr;
}

std::optional<std::string> non_empty_attribute(const XML_Char** attrs, std::string_view name) {
  const char* value = attribute(attrs, name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The ignored element's characters still join the outer text, because `on_text` appends while a
// collection is open. Inside auth, `<message>a<error>b</error>c</message>` gives the message "abc"
// and no error.
void start_collect(ReaderState& s, Collect what) {
  // A text element nested inside one already collecting is ignored.
  if (s.collect != Collect::None) return;
  s.collect = what;
  s.collect_depth = s.depth;
  s.collected.clear();
}

void append_joined(std::optional<std::string>& target, const std::string& text) {
  if (text.empty()) return;
  if (target) {
    *target += '\n';
    *target += text;
  } else {
    target = text;
  }
}

// Sorts an input by its type. Buttons and unnamed inputs are skipped before the name check, so a
// badly named button does not fail the document, while a badly named field does. Unknown types
// become text fields, and a missing label falls back to the name, so labels are never empty.
void on_input(ReaderState& s, const XML_Char** attrs) {
  const char* type_attr = attribute(attrs, "type");
  const auto type = encoding::ascii_lower(type_attr == nullptr ? "" : type_attr);
  if (type == "sso") {
    s.browser = true;
    return;
  }
  if (type == "submit" || type == "button" || type == "reset" || type == "image") return;
  const auto name = non_empty_attribute(attrs, "name");
  if (!name) return;
  if (!is_xml_name(*name)) {
    s.fail(std::string(answer_texts::kBadInputName));
    return;
  }
  if (type == "hidden") {
    const char* value = attribute(attrs, "value");
    s.form.hidden.push_back(FormAnswer{*name, value == nullptr ? std::string() : std::string(value)});
    return;
  }
  FormField field;
  field.name = *name;
  field.label = non_empty_attribute(attrs, "label").value_or(*name);
  if (const char* value = attribute(attrs, "value")) field.default_value = std::string(value);
  field.kind = type == "password" ? FieldKind::Password : FieldKind::Text;
  s.form.fields.push_back(std::move(field));
}

// Opens a field that collects options and joins the form only at its end tag. A select inside an
// open one is ignored; the options of a select without a name are dropped because none is open for
// them.
void on_select(ReaderState& s, const XML_Char** attrs) {
  if (s.select) return;
  const auto name = non_empty_attribute(attrs, "name");
  if (!name) return;
  if (!is_xml_name(*name)) {
    s.fail(std::string(answer_texts::kBadInputName));
    return;
  }
  FormField field;
  field.name = *name;
  field.label = non_empty_attribute(attrs, "label").value_or(*name);
  field.kind = FieldKind::Select;
  s.select = std::move(field);
  s.select_depth = s.depth;
}

void XMLCALL on_start(void* data, const XML_Char* raw_name, const XML_Char** attrs) {
  auto& s = *static_cast<ReaderState*>(data);
  ++s.depth;
  const std::string_view name(raw_name);
  if (!s.root_seen) {
    s.root_seen = true;
    if (name != "config-auth") s.fail(std::string(answer_texts::kWrongRoot));
    return;
  }
  // Only the first auth element counts; a later one neither signals success nor opens a second
  // form.
  if (name == "auth" && !s.auth_seen) {
    s.auth_seen = true;
    const char* id = attribute(attrs, "id");
    // Success leaves `auth_depth` at 0, so titles, messages and inputs within are skipped. The
    // banner and the token are still read, as they are handled before the `inside_auth` check.
    if (id != nullptr && std::string_view(id) == "success") {
      s.success = true;
    } else {
      s.auth_id = id == nullptr ? std::string() : std::string(id);
      s.auth_depth = s.depth;
    }
    return;
  }
  if (name == "banner") return start_collect(s, Collect::Banner);
  if (name == "session-token") return start_collect(s, Collect::Token);
  if (name == "csd" || name == "host-scan") {
    s.posture = true;
    return;
  }
  if (name == "sso-v2-login") {
    s.browser = true;
    return;
  }
  if (name == "client-cert-request" || name == "multiple-client-cert-request") {
    s.client_cert = true;
    return;
  }
  if (name == "opaque" && s.depth == 2) {
    s.opaque_depth = s.depth;
    // Byte offsets rather than parsed content, so the block can be returned exactly as it was
    // written, with its nested tags.
    s.opaque_start = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.parser));
    s.opaque_start_tag_end = s.opaque_start + static_cast<std::size_t>(XML_GetCurrentByteCount(s.parser));
    return;
  }
  if (!s.inside_auth()) return;
  if (name == "form") {
    if (!s.form_seen) {
      s.form_seen = true;
      if (const char* action = attribute(attrs, "action")) s.form.action = std::string(action);
    }
  } else if (name == "input") {
    on_input(s, attrs);
  } else if (name == "select") {
    on_select(s, attrs);
  } else if (name == "option") {
    // An option needs an open select, and must not start within another text being collected.
    if (!s.select || s.collect != Collect::None) return;
    const char* value = attribute(attrs, "value");
    s.option_value = value == nullptr ? std::nullopt : std::optional<std::string>(value);
    const char* selected = attribute(attrs, "selected");
    // The attribute's presence selects the option unless it reads exactly "false" or "0";
    // "selected", "true" and an empty value all count.
    s.option_selected = selected != nullptr && std::string_view(selected) != "false" &&
                        std::string_view(selected) != "0";
    start_collect(s, Collect::Option);
  } else if (name == "title") {
    start_collect(s, Collect::Title);
  } else if (name == "message") {
    start_collect(s, Collect::Message);
  } else if (name == "error") {
    start_collect(s, Collect::Error);
  }
}

// Repeats are settled by kind: the first title stays even if blank, the first non-empty banner and
// token stay, and non-empty messages and errors are joined line by line.
void finish_collect(ReaderState& s) {
  auto text = trimmed(s.collected);
  switch (s.collect) {
    case Collect::Title:
      if (!s.form.title) s.form.title = std::move(text);
      break;
    case Collect::Message:
      append_joined(s.form.message, text);
      break;
    case Collect::Error:
      append_joined(s.form.error, text);
      break;
    case Collect::Banner:
      if (!s.banner && !text.empty()) s.banner = std::move(text);
      break;
    case Collect::Token:
      if (!s.token && !text.empty()) s.token = std::move(text);
      break;
    case Collect::Option: {
      FormOption option;
      // Value and label stand in for each other: `<option>Staff</option>` gives "Staff" for both,
      // and `<option value="7"/>` gives "7" for both.
      option.value = s.option_value.value_or(text);
      option.label = text.empty() ? option.value : text;
      // The first selected option becomes the default. `select` is open here, since an option is
      // collected only inside one and closes before it.
      if (s.option_selected && !s.select->default_value) s.select->default_value = option.value;
      s.select->options.push_back(std::move(option));
      break;
    }
    case Collect::None:
      break;
  }
  s.collect = Collect::None;
  s.collected.clear();
}

void XMLCALL on_end(void* data, const XML_Char* /*name*/) {
  auto& s = *static_cast<ReaderState*>(data);
  if (s.collect != Collect::None && s.depth == s.collect_depth) finish_collect(s);
  if (s.select && s.depth == s.select_depth) {
    s.form.fields.push_back(std::move(*s.select));
    s.select.reset();
  }
  if (s.opaque_depth > 0 && s.depth == s.opaque_depth) {
    const auto index = static_cast<std::size_t>(XML_GetCurrentByteIndex(s.parser));
    const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(s.parser));
    // An empty element ends with its start tag.
    const std::size_t end = count > 0 ? index + count : s.opaque_start_tag_end;
    auto& block = s.form.opaque;
    if (!block) block.emplace();
    // Takes the tags along with the content. For `<opaque>x</opaque>` at byte 100 the end tag
    // starts at 109 and is 9 bytes long, so the end is 118 and 18 bytes are copied. Further opaque
    // children of the root are appended after the first.
    block->append(*s.text, s.opaque_start, end - s.opaque_start);
    s.opaque_depth = 0;
  }
  if (s.auth_depth > 0 && s.depth == s.auth_depth) s.auth_depth = 0;
  // Must stay last: the comparisons above need the depth of the element that is ending.
  --s.depth;
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  auto& s = *static_cast<ReaderState*>(data);
  // Expat may hand over one run of text in several calls, for instance around an entity or a line
  // break, so pieces are appended. `text` is not null-terminated.
  if (s.collect != Collect::None) s.collected.append(text, static_cast<std::size_t>(length));
}

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace auth_documents_detail

// Yields a document or a message that can be shown; an answer that is well-formed but holds
// nothing known is not an error and becomes NothingUsable.
std::expected<AnswerDocument, std::string> read_answer_document(std::span<const std::uint8_t> body) {
  auto text = encoding::utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (std::string_view(text).starts_with(kBom)) text.erase(0, kBom.size());

  // The body is decoded to UTF-8 already; the declaration may not say
  // otherwise.
  std::unique_ptr<XML_ParserStruct, detail::ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return std::unexpected(std::string("the gateway's answer cannot be read: out of memory"));
  detail::ReaderState s;
  s.parser = parser.get();
  s.text = &text;
  XML_SetUserData(parser.get(), &s);
  XML_SetElementHandler(parser.get(), detail::on_start, detail::on_end);
  XML_SetCharacterDataHandler(parser.get(), detail::on_text);

  // The whole body goes in at once and is marked final, so a document cut off in the middle is
  // reported as an error instead of waiting for more.
  const auto status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  // Checked before the status, because a stop from `fail` also makes the parse return an error and
  // the specific reason would be lost behind the general message.
  if (s.failure) return std::unexpected(*s.failure);
  if (status != XML_STATUS_OK) {
    // An empty or blank body gets the wrong-root text rather than the one about malformed XML.
    if (XML_GetErrorCode(parser.get()) == XML_ERROR_NO_ELEMENTS && !s.root_seen) {
      return std::unexpected(std::string(answer_texts::kWrongRoot));
    }
    return std::unexpected("the gateway's answer is not well-formed XML (near byte " +
                           std::to_string(XML_GetCurrentByteIndex(parser.get())) + ")");
  }
  if (!s.root_seen) return std::unexpected(std::string(answer_texts::kWrongRoot));

  AnswerDocument doc;
  doc.banner = std::move(s.banner);
  // Flags can be set together, so this order decides: success wins over the rest, and a form
  // counts only when nothing asks for a browser, a posture scan or a client certificate. A form
  // next to a `csd` element is therefore a PostureScan.
  if (s.success) {
    doc.kind = AnswerKind::Success;
    // Stays without a value when a success answer carried no token or a blank one, so the caller
    // has to check it.
    doc.session_token = std::move(s.token);
  } else if (s.browser) {
    doc.kind = AnswerKind::BrowserSignIn;
  } else if (s.posture) {
    doc.kind = AnswerKind::PostureScan;
  } else if (s.client_cert) {
    doc.kind = AnswerKind::ClientCertificate;
  } else if (s.auth_id) {
    doc.kind = AnswerKind::Form;
    // The id is kept apart until now and joins the form here; for the other kinds `doc.form` keeps
    // its initial state, even if inputs were read.
    s.form.auth_id = std::move(*s.auth_id);
    doc.form = std::move(s.form);
  } else {
    doc.kind = AnswerKind::NothingUsable;
  }
  return doc;
}

}  // namespace vexo::engine::proxy::openconnect
