// libFuzzer target: `answer_auth_form` over an arbitrary answer. The input
// is two bytes of status (little-endian), one flag byte (bit 0: answers were
// sent), a Set-Cookie value up to the first line feed, then the body.
// Besides crashes it checks the outcome's promises: a session has a token,
// Refused only follows answers with 401, a status outside 2xx is never read
// as a document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/proxy/openconnect/auth.hpp"

namespace {

using namespace vexo::engine::proxy::openconnect;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  GatewayAnswer answer;
  answer.status = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const bool answers_sent = (data[2] & 1) != 0;
  std::size_t at = 3;
  std::string cookie;
  while (at < size && data[at] != '\n') cookie.push_back(static_cast<char>(data[at++]));
  if (at < size) ++at;
  answer.headers.push_back({"Set-Cookie", cookie});
  answer.body.assign(data + at, data + size);

  SignInState state;
  state.exchange.address = GatewayAddress{"vpn.example.com", "/", 443};
  const auto outcome = answer_auth_form(state, answer, answers_sent);
  const bool ok_status = answer.status >= 200 && answer.status <= 299;
  if (const auto* error = std::get_if<SignInError>(&outcome)) {
    check(!error->text.empty());
    if (error->kind == SignInError::Kind::Refused) check(answers_sent && answer.status == 401);
    if (!ok_status) check(error->kind == SignInError::Kind::Refused || error->kind == SignInError::Kind::Rejected);
    return 0;
  }
  check(ok_status);
  if (const auto* signed_in = std::get_if<SignedInAnswer>(&outcome)) {
    check(!signed_in->session.session_token.empty());
    check(signed_in->session.gateway_url == "https://vpn.example.com/");
  }
  return 0;
}
