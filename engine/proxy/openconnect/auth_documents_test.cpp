/*
 * Pins, byte for byte, the XML this client writes, and the form or outcome it reads from gateway
 * answers, with no network or file involved. The writing tests build an identity through
 * test_identity and a form through login_form, then compare the text returned with kHead plus the
 * part the case expects. The reading tests pass text through document_bytes into
 * read_answer_document and check the kind first, since the other members have meaning only for
 * certain kinds. The tests share constants and builders but no changing state, so they can run in
 * any order.
 */
#include "engine/proxy/openconnect/auth_documents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexo::engine::proxy::openconnect {
namespace {

// The span looks into the caller's characters without a copy, so the text must outlive it. The
// callers pass string literals or the body of a case that lives as long as the test.
std::span<const std::uint8_t> document_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ClientIdentityTest, VersionAndPlatformFromTheUserAgent) {
  struct Case {
    std::string agent;
    std::string version;
    std::string platform;
  };
  // The version is taken from the end of the agent once trailing spaces are gone, and only if it
  // is digits and dots: "AnyConnect Linux_64 4.7 " gives 4.7, while "Client 7.2b" falls back to
  // the default. The platform is found without regard to case, as "DARWIN" shows, and is "win"
  // when nothing matches. An agent naming both Linux and Android counts as android, so the Android
  // check must win over the Linux one.
  const std::vector<Case> cases = {
      {"", "5.1.6.103", "win"},
      {"  ", "5.1.6.103", "win"},
      {"AnyConnect Windows 5.1.6.103", "5.1.6.103", "win"},
      {"Open AnyConnect 7.2", "7.2", "win"},
      {"Client beta", "5.1.6.103", "win"},
      {"Client 7.2b", "5.1.6.103", "win"},
      {"Thing DARWIN 1.0", "1.0", "mac-intel"},
      {"AnyConnect Darwin_i386 4.10", "4.10", "mac-intel"},
      {"AnyConnect Linux_64 4.7 ", "4.7", "linux-64"},
      {"AnyConnect Android 4.0", "4.0", "android"},
      {"AnyConnect Linux Android 4.0", "4.0", "android"},
      {"Cisco iPad", "5.1.6.103", "apple-ios"},
  };
  for (const auto& c : cases) {
    const auto identity = client_identity(c.agent);
    EXPECT_EQ(identity.version, c.version) << c.agent;
    EXPECT_EQ(identity.platform, c.platform) << c.agent;
    // These two stay empty for every agent, the mobile ones included, and are still written as
    // empty attributes, as kHead shows.
    EXPECT_EQ(identity.platform_version, "");
    EXPECT_EQ(identity.unique_id, "");
  }
}

// The version and platform here are the ones spelled out in kHead and in the init document below,
// so a change to this agent has to be made there too.
ClientIdentity test_identity() { return client_identity("AnyConnect Windows 5.1.6.103"); }

// The start shared by every auth reply, up to and including the device-id line. A case then spells
// out only what its form, group and answers add.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config-auth client=\"vpn\" type=\"auth-reply\" aggregate-auth-version=\"2\">\n"
    "<version who=\"vpn\">5.1.6.103</version>\n"
    "<device-id platform-version=\"\" device-type=\"\" unique-id=\"\">win</device-id>\n";

// Compares whole documents, line feeds included. The query of the gateway URL has to be escaped
// inside the element, so `&b="2"` becomes `&amp;b=&quot;2&quot;`. The logout document carries the
// token alone, without the version and device-id lines the init has.
TEST(SignInDocumentsTest, InitAndLogoutAreExact) {
  EXPECT_EQ(build_init_request("https://vpn.example.com:8443/grp?a=1&b=\"2\"", test_identity()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<config-auth client=\"vpn\" type=\"init\" aggregate-auth-version=\"2\">\n"
            "<version who=\"vpn\">5.1.6.103</version>\n"
            "<device-id platform-version=\"\" device-type=\"\" unique-id=\"\">win</device-id>\n"
            "<capabilities><auth-method>single-sign-on-v2</auth-method></capabilities>\n"
            "<group-access>https://vpn.example.com:8443/grp?a=1&amp;b=&quot;2&quot;</group-access>\n"
            "</config-auth>\n");
  EXPECT_EQ(build_logout_request("ab<'>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<config-auth client=\"vpn\" type=\"logout\" aggregate-auth-version=\"2\">\n"
            "<session-token>ab&lt;&apos;&gt;</session-token>\n"
            "</config-auth>\n");
}

// The smallest form with a user name and a password: no hidden values, opaque block or group. Each
// case adds the one thing it is about to a copy of its own.
SignInForm login_form() {
  SignInForm form;
  form.auth_id = "main";
  form.fields = {FormField{"username", "Username:", std::nullopt, FieldKind::Text, {}},
                 FormField{"password", "Password:", std::nullopt, FieldKind::Password, {}}};
  return form;
}

TEST(SignInDocumentsTest, AuthReplyIsExact) {
  struct Case {
    std::string name;
    SignInForm form;
    std::optional<std::string> group;
    std::vector<FormAnswer> answers;
    std::string body;  // after the head
  };
  auto with_hidden = login_form();
  // Three hidden values with three fates: "password" is dropped because the user's answers already
  // hold that name, "group_list" because a group never travels inside the auth element, and
  // "token" is sent with its "&" escaped.
  with_hidden.hidden = {{"password", "h"}, {"group_list", "g"}, {"token", "t&1"}};
  auto with_opaque = login_form();
  // The block is markup already, so it must go back unescaped and with its inner line feeds;
  // escaping it would turn its tags into plain text. It stands before the auth element and gets
  // one line feed after it.
  with_opaque.opaque = "<opaque is-for=\"sg\">\n<x>1</x>\n</opaque>";
  auto with_group = login_form();
  // The default "staff" is the last choice for the group. The cases below put a configured group
  // above it, trimmed so that "  ops " is sent as "ops", and an answer to group_list above both.
  with_group.fields.push_back(FormField{"group_list", "GROUP:", "staff", FieldKind::Select, {{"staff", "staff"}}});
  // Answers keep the order they were given in, and a field without an answer gets no element. A
  // name that cannot be an element, such as "user name" or "9x", is left out without failing the
  // reply. A configured group is sent only if the form has a group_list field.
  const std::vector<Case> cases = {
      {"plain",
       login_form(),
       std::nullopt,
       {{"username", "al<ice"}, {"password", "p\"w\tx"}},
       "<auth><username>al&lt;ice</username><password>p&quot;w\tx</password></auth>\n</config-auth>\n"},
      {"hidden fields after the answers, never twice, never group_list",
       with_hidden,
       std::nullopt,
       {{"username", "u"}, {"password", "p"}},
       "<auth><username>u</username><password>p</password><token>t&amp;1</token></auth>\n</config-auth>\n"},
      {"opaque block as received",
       with_opaque,
       std::nullopt,
       {{"username", "u"}},
       "<opaque is-for=\"sg\">\n<x>1</x>\n</opaque>\n<auth><username>u</username></auth>\n</config-auth>\n"},
      {"bad element names left out",
       login_form(),
       std::nullopt,
       {{"user name", "u"}, {"9x", "v"}, {"a.b-c_", "w"}},
       "<auth><a.b-c_>w</a.b-c_></auth>\n</config-auth>\n"},
      {"group from the form's default",
       with_group,
       std::nullopt,
       {{"username", "u"}},
       "<auth><username>u</username></auth>\n<group-select>staff</group-select>\n</config-auth>\n"},
      {"configured group beats the default",
       with_group,
       std::string("  ops "),
       {{"username", "u"}},
       "<auth><username>u</username></auth>\n<group-select>ops</group-select>\n</config-auth>\n"},
      {"answered group beats all",
       with_group,
       std::string("ops"),
       {{"group_list", "dev"}, {"username", "u"}},
       "<auth><username>u</username></auth>\n<group-select>dev</group-select>\n</config-auth>\n"},
      {"no group-select without a group_list field",
       login_form(),
       std::string("ops"),
       {{"username", "u"}},
       "<auth><username>u</username></auth>\n</config-auth>\n"},
  };
  for (const auto& c : cases) {
    const auto reply = build_auth_reply(test_identity(), c.group, c.form, c.answers);
    // The error may be read only when there is no reply; the streamed message is evaluated only on
    // failure, which makes that hold. Stopping here also keeps the dereference below from touching
    // a missing reply.
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error();
    EXPECT_EQ(*reply, std::string(kHead) + c.body) << c.name;
  }
}

TEST(SignInDocumentsTest, ControlCharactersAreRefused) {
  auto with_group = login_form();
  // A form without this field sends no group at all, so the field is what brings the configured
  // group into the reply. With no default and no answer for it, the configured group is the only
  // source.
  with_group.fields.push_back(FormField{"group_list", "GROUP:", std::nullopt, FieldKind::Select, {}});
  struct Case {
    std::vector<FormAnswer> answers;
    std::optional<std::string> group;
    std::string error;
  };
  // 0x01 and 0x1f are refused, while 0x7f, carriage return and line feed pass, as does the tab in
  // the exact test above. The failure names the field but does not repeat its value, which may be
  // a password. An empty error text marks a reply that must succeed.
  const std::vector<Case> cases = {
      {{{"username", "u"}, {"password", std::string("p\x01")}},
       std::nullopt,
       "the answer for `password` holds a control character that cannot be sent"},
      {{{"username", "u"}}, std::string("a\x1f"), "the group holds a control character that cannot be sent"},
      {{{"username", std::string("\x7f ok\r\n")}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto reply = build_auth_reply(test_identity(), c.group, with_group, c.answers);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.has_value());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

// ocserv's first answer, as it sends it.
constexpr std::string_view kLoginForm =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<config-auth client=\"vpn\" type=\"auth-request\">\n"
    "<version who=\"sg\">0.1(1)</version>\n"
    "<opaque is-for=\"sg\"><tunnel-group>x</tunnel-group></opaque>"
    "<auth id=\"main\">\n"
    "<title>  Login </title><message>Please enter your username.</message>\n"
    "<message> and password </message><banner>Welcome</banner>\n"
    "<form method=\"post\" action=\"/auth?x=1\">\n"
    "<input type=\"text\" name=\"username\" label=\"Username:\" />\n"
    "<input type=\"Password\" name=\"password\" />\n"
    "<input type=\"hidden\" name=\"h1\" value=\"v&amp;1\" />\n"
    "<input type=\"submit\" name=\"go\" />\n"
    "<input type=\"text\" name=\"\" />\n"
    "<select name=\"group_list\" label=\"GROUP:\"><option value=\"a\" selected=\"true\"> A </option>"
    "<option>b</option><option value=\"c\" selected=\"1\"/></select>\n"
    "<select name=\"one\"><option>only</option></select>\n"
    "</form></auth>\n</config-auth>\n";

// Walks one realistic answer through the reader. The submit button and the input with an empty
// name leave no trace in the result, and the hidden input goes to `hidden` instead of the fields
// the user sees.
TEST(AnswerDocumentTest, ReadsALoginForm) {
  const auto doc = read_answer_document(document_bytes(kLoginForm));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->kind, AnswerKind::Form);
  const auto& form = doc->form;
  EXPECT_EQ(form.auth_id, "main");
  EXPECT_EQ(form.action, "/auth?x=1");
  EXPECT_EQ(form.title, "Login");
  // Each message is trimmed on its own and then joined to the one before by a line feed, so the
  // space before "and" is gone.
  EXPECT_EQ(form.message, "Please enter your username.\nand password");
  EXPECT_EQ(form.error, std::nullopt);
  EXPECT_EQ(doc->banner, "Welcome");
  // The block is kept as markup, tags and attribute included, because build_auth_reply writes it
  // back as it stands.
  EXPECT_EQ(form.opaque, "<opaque is-for=\"sg\"><tunnel-group>x</tunnel-group></opaque>");
  EXPECT_EQ(form.hidden, (std::vector<FormAnswer>{{"h1", "v&1"}}));
  // "Password" is matched without regard to case, and a missing label falls back to the field's
  // name. An option without a value uses its text ("b"), and one without text uses its value
  // ("c"). With both "a" and "c" marked as selected the default is "a"; the lone option of "one"
  // is not marked, so that field has no default.
  const std::vector<FormField> fields = {
      {"username", "Username:", std::nullopt, FieldKind::Text, {}},
      {"password", "password", std::nullopt, FieldKind::Password, {}},
      {"group_list", "GROUP:", "a", FieldKind::Select, {{"a", "A"}, {"b", "b"}, {"c", "c"}}},
      {"one", "one", std::nullopt, FieldKind::Select, {{"only", "only"}}},
  };
  EXPECT_EQ(form.fields, fields);
  EXPECT_TRUE(form.has_password());
  // Hidden values are not part of the signature: h1 is missing from it.
  EXPECT_EQ(form.signature(), "main\nusername\npassword\ngroup_list\none");
}

TEST(AnswerDocumentTest, OutcomesAndFailures) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<AnswerKind> kind;  // none: a failure
    std::string detail;              // the failure text, or the token
  };
  // When a document holds several signs, a browser sign-in beats a posture scan, and a posture
  // scan beats a form. A wrong or missing root is reported ahead of broken markup, so the unclosed
  // HTML page gets the root text. The byte in the other texts is an offset from the start: 13 is
  // the "&" right after `<config-auth>`, and 34 is the length of the truncated body.
  const std::vector<Case> cases = {
      {"success with a token", "<config-auth><auth id=\"success\"/><session-token> tok </session-token></config-auth>",
       AnswerKind::Success, "tok"},
      {"success without a token", "<config-auth><auth id=\"success\"><banner>hi</banner></auth></config-auth>",
       AnswerKind::Success, ""},
      {"browser beats posture", "<config-auth><csd/><sso-v2-login>u</sso-v2-login><auth id=\"a\"/></config-auth>",
       AnswerKind::BrowserSignIn, ""},
      {"sso input", "<config-auth><auth id=\"a\"><input type=\"SSO\"/></auth></config-auth>", AnswerKind::BrowserSignIn,
       ""},
      {"posture", "<config-auth><host-scan/><auth id=\"a\"/></config-auth>", AnswerKind::PostureScan, ""},
      {"client certificate", "<config-auth><multiple-client-cert-request/></config-auth>",
       AnswerKind::ClientCertificate, ""},
      {"nothing usable", "<config-auth><x/></config-auth>", AnswerKind::NothingUsable, ""},
      {"leading byte-order mark", "\xEF\xBB\xBF<config-auth><auth id=\"a\"/></config-auth>", AnswerKind::Form, ""},
      {"html root", "<html><body><p>oops<br></body></html>", std::nullopt,
       "the gateway's answer is not an aggregate-auth document"},
      {"no element", "<?xml version=\"1.0\"?>\n", std::nullopt,
       "the gateway's answer is not an aggregate-auth document"},
      {"empty", "", std::nullopt, "the gateway's answer is not an aggregate-auth document"},
      {"truncated", "<config-auth><auth id=\"a\"><title>x", std::nullopt,
       "the gateway's answer is not well-formed XML (near byte 34)"},
      {"bad character reference", "<config-auth>&#1;</config-auth>", std::nullopt,
       "the gateway's answer is not well-formed XML (near byte 13)"},
      {"input name with a space", "<config-auth><auth id=\"a\"><input name=\"a b\"/></auth></config-auth>",
       std::nullopt, "a form input has a name that cannot be sent back"},
      {"select name with a space", "<config-auth><auth id=\"a\"><select name=\"a b\"/></auth></config-auth>",
       std::nullopt, "a form input has a name that cannot be sent back"},
      {"bad name outside auth is ignored", "<config-auth><input name=\"a b\"/><auth id=\"a\"/></config-auth>",
       AnswerKind::Form, ""},
  };
  for (const auto& c : cases) {
    const auto doc = read_answer_document(document_bytes(c.body));
    if (!c.kind) {
      ASSERT_FALSE(doc.has_value()) << c.name;
      EXPECT_EQ(doc.error(), c.detail) << c.name;
      continue;
    }
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
    EXPECT_EQ(doc->kind, *c.kind) << c.name;
    if (*c.kind == AnswerKind::Success) {
      // Success without a token is still a success for the reader; the flow deals with the missing
      // token.
      EXPECT_EQ(doc->session_token.value_or(""), c.detail) << c.name;
    }
  }
}

TEST(AnswerDocumentTest, RegionAndTextRules) {
  // Only the first non-success auth counts; a nested text element adds to
  // the outer one; options read their text, or their value.
  const auto doc = read_answer_document(document_bytes(
      "<config-auth><title>outside</title><auth id=\"first\"><error>bad <b>pass</b></error>"
      "<error> again</error><message><title>inner</title></message>"
      "<input name=\"u\" value=\"\"/><form action=\"/one\"/><form action=\"/two\"/>"
      "<select name=\"s\"><option value=\"v\"></option><option><![CDATA[ lit ]]></option></select></auth>"
      "<auth id=\"second\"><input name=\"late\"/></auth><input name=\"outside\"/></config-auth>"));
  ASSERT_TRUE(doc.has_value()) << doc.error();
  ASSERT_EQ(doc->kind, AnswerKind::Form);
  EXPECT_EQ(doc->form.auth_id, "first");
  EXPECT_EQ(doc->form.title, std::nullopt);
  // The nested element's text is joined in place, giving "bad pass", and the second error is
  // trimmed and added on a new line.
  EXPECT_EQ(doc->form.error, "bad pass\nagain");
  // A title inside a message counts as message text, which is why the form's own title stays empty
  // above.
  EXPECT_EQ(doc->form.message, "inner");
  EXPECT_EQ(doc->form.action, "/one");
  // Only "u" and "s" remain: inputs in the second auth element or outside any are not fields of
  // this form.
  ASSERT_EQ(doc->form.fields.size(), 2u);
  // An empty value attribute is a default of its own, distinct from a missing one, which reads as
  // nullopt.
  EXPECT_EQ(doc->form.fields[0].default_value, "");
  EXPECT_EQ(doc->form.fields[1].options, (std::vector<FormOption>{{"v", "v"}, {"lit", "lit"}}));
  EXPECT_EQ(doc->form.fields[1].default_value, std::nullopt);
}

// Looks for the hidden value, the content of the opaque block and the query of the form's action,
// none of which may show. The hidden field's name must still appear, so that the text stays useful
// for tracing a sign-in.
TEST(AnswerDocumentTest, DebugFormHidesGatewaySecrets) {
  const auto doc = read_answer_document(document_bytes(kLoginForm));
  ASSERT_TRUE(doc.has_value());
  const auto text = doc->form.debug_text();
  EXPECT_EQ(text.find("v&1"), std::string::npos) << text;
  EXPECT_EQ(text.find("tunnel-group"), std::string::npos) << text;
  EXPECT_EQ(text.find("x=1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"h1\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vexo::engine::proxy::openconnect
