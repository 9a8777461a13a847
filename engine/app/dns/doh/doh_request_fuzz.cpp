// libFuzzer target: the DNS-over-HTTPS request path. The first byte
// chooses between the request rules alone (a head made of length-prefixed
// fields, and the body) and a whole server session fed the rest of the
// input as the client's bytes, after the HTTP/2 client preface when the
// byte is odd. Besides crashes it checks that a refusal carries a client
// or server error status and that an accepted GET never holds more than a
// DNS message.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/app/dns/doh/doh_request.hpp"
#include "engine/app/dns/doh/doh_session.hpp"
#include "engine/testing/fuzz_support.hpp"

namespace {

using namespace vexo::engine;
using namespace vexo::engine::dns;
namespace fz = vexo::engine::fuzz_support;

std::string text(const fz::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void fuzz_rules(fz::FuzzInput& in) {
  doh::DohRequestHead head;
  head.method = text(in.field());
  head.scheme = text(in.field());
  head.authority = text(in.field());
  head.path = text(in.take(in.u16()));
  const std::uint8_t present = in.byte();
  if (present & 1) head.content_type = text(in.field());
  if (present & 2) head.accept = text(in.field());
  if (present & 4) head.content_length = in.u16();
  doh::DohRequestRules rules;
  if (present & 8) rules.hostname = text(in.field());
  const auto body = in.rest();
  const auto accepted = doh::check_doh_head(head, rules);
  if (!accepted) {
    fz::check(accepted.error().status >= 400 && accepted.error().status < 600);
    return;
  }
  fz::check(accepted->get_message.size() <= doh::kMaxDnsMessage);
  const auto message = doh::decode_doh_message(accepted->method == doh::DohMethod::Get ? accepted->get_message : body);
  if (!message) fz::check(message.error().status == 400 || message.error().status == 413);
}

boost::asio::awaitable<std::optional<DnsMessage>> echo_handler(DnsServerRequest request) {
  request.message.header.qr = true;
  co_return std::move(request.message);
}

void fuzz_session(bool preface, fz::FuzzInput& in) {
  fz::Bytes script;
  if (preface) {
    const std::string magic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    script.assign(magic.begin(), magic.end());
  }
  const auto cuts = in.field();
  const auto rest = in.rest();
  script.insert(script.end(), rest.begin(), rest.end());
  boost::asio::io_context io;
  auto stream = fz::scripted_stream(io, std::move(script), cuts);
  DohServerOptions options;
  options.request_timeout = std::chrono::milliseconds(200);
  fz::run(io,
          doh::serve_doh_session(std::move(stream), session::SocketAddr{}, std::move(options), &echo_handler, "https"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode < 0x80) fuzz_rules(in);
  else fuzz_session((mode & 1) != 0, in);
  return 0;
}
