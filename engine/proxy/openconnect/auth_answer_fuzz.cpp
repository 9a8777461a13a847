// libFuzzer target: the answer document reader over arbitrary bytes. Besides
// crashes it checks what a form it reads promises the reply writer: every
// field and hidden name can be sent back, and the reply built from the
// form's own defaults either succeeds or names a control character.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/proxy/openconnect/auth_documents.hpp"

namespace {

using namespace vexo::engine::proxy::openconnect;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = read_answer_document({data, size});
  if (!doc) {
    check(!doc.error().empty());
    return 0;
  }
  if (doc->kind == AnswerKind::Success) check(!doc->session_token || !doc->session_token->empty());
  if (doc->banner) check(!doc->banner->empty());
  if (doc->kind != AnswerKind::Form) return 0;
  std::vector<FormAnswer> answers;
  for (const auto& field : doc->form.fields) {
    check(is_xml_name(field.name) && !field.label.empty());
    answers.push_back({field.name, field.default_value.value_or("")});
  }
  for (const auto& hidden : doc->form.hidden) check(is_xml_name(hidden.name));
  auto reply = build_auth_reply(client_identity(""), std::nullopt, doc->form, answers);
  if (!reply) check(reply.error().find("control character") != std::string::npos);
  return 0;
}
