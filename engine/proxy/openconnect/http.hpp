#pragma once
// The small HTTP/1.1 client of the sign-in: the request text written from a
// path, a body and the session's cookies; one answer read with strict
// limits (head size, header count, informational answers, body size, chunk
// lines, trailers); the kept connection between requests with one reconnect
// when the gateway closed it meanwhile; the head-only reader of the tunnel
// request; the cookie store of a sign-in.
//
// The answer reader is the shared sans-I/O one (`engine/http1`) with the
// gateway's texts; the async functions only move bytes to it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http1/answer_reader.hpp"
#include "engine/proxy/openconnect/tls.hpp"
#include "engine/session/io_error.hpp"
#include "engine/stream/proxy_stream.hpp"

namespace vexo::engine::proxy::openconnect {

using http1::Header;
using http1::HeaderList;

// The cookies of one sign-in, in the order first set; names unique.
class CookieJar {
 public:
  // Replaces the value in place, or appends a new name.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;
  bool empty() const { return pairs_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
  // "name1=value1; name2=value2".
  std::string cookie_header() const;
  // "CookieJar { names: [a, b] }": the values are session secrets.
  std::string debug_text() const;
  bool operator==(const CookieJar&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};
std::ostream& operator<<(std::ostream& out, const CookieJar& jar);

// Every Set-Cookie header of `headers`, in order.
void apply_cookie_headers(CookieJar& jar, const HeaderList& headers);
// One Set-Cookie value.
void apply_set_cookie(CookieJar& jar, std::string_view value);

using http1::find_header;
using http1::header_has_token;

using http1::AnswerHead;
using GatewayAnswer = http1::Answer;

using http1::AnswerLimits;
inline constexpr AnswerLimits kSignInLimits{65536, 64};
inline constexpr AnswerLimits kZaviraLimits{262144, 2048};
// What every answer of a gateway may carry (AnswerLimits' own defaults).
inline constexpr std::size_t kMaxInformational = AnswerLimits{}.informational;
inline constexpr std::size_t kMaxBody = AnswerLimits{}.body;
inline constexpr std::size_t kMaxAnswerBytes = AnswerLimits{}.answer_bytes;
inline constexpr std::size_t kMaxChunkLine = AnswerLimits{}.chunk_line;
inline constexpr std::size_t kMaxTrailers = AnswerLimits{}.trailers;
using http1::kReadChunk;

// The shared reader with the gateway's wording of its failures.
class AnswerReader : public http1::AnswerReader {
 public:
  AnswerReader(AnswerLimits limits, bool with_body);
};

// The request bytes, or an I/O failure of kind invalid input.
IoResult<std::vector<std::uint8_t>> write_gateway_request(std::string_view host, std::string_view user_agent,
                                                          std::string_view path, const CookieJar& jar,
                                                          std::span<const std::uint8_t> body);
// The percent-encoding of a request path.
std::string encode_request_path(std::string_view path);

// Whether the failure is the marked "closed before answering" one.
bool connection_was_closed(const IoError& error);

struct GatewayRequest {
  std::string host;  // gateway_authority
  std::string user_agent;
  std::string path;
  const CookieJar* jar = nullptr;
  std::vector<std::uint8_t> body;
};

// Writes the request, flushes and reads one whole answer with the sign-in limits.
boost::asio::awaitable<IoResult<GatewayAnswer>> read_http_answer(stream::ProxyStream& connection,
                                                                 const GatewayRequest& request);

struct ZaviraAnswerHead {
  AnswerHead head;
  std::vector<std::uint8_t> rest;  // the tunnel's first bytes, to consume first
};
// One answer head with the tunnel limits.
boost::asio::awaitable<IoResult<ZaviraAnswerHead>> read_zavira_answer_head(stream::ProxyStream& connection);

// What one sign-in exchange needs and keeps between requests; the sign-in
// state embeds it. Owned by one step at a time.
struct GatewayExchange {
  GatewayAddress address;
  GatewayStream connection;  // kept from the previous request, or none
  bool connection_kept = false;
  GatewayTls tls;
  std::string user_agent;
  CookieJar jar;
  std::optional<std::string> gateway_pin;  // of the last connection opened
  dns::DnsResolverPtr resolver;
  stream::OutboundHandlerPtr dialer;  // none: direct
  stream::InterfacePtr iface;         // a direct connection's interface, if pinned
  // "GatewayExchange { address: ..., connection: open|none, jar: CookieJar { names: [...] }, ... }".
  std::string debug_text() const;
};

// One request and its answer within 30 seconds, opening a connection when
// none is kept and reconnecting once when a kept one was closed meanwhile.
boost::asio::awaitable<SignInResult<GatewayAnswer>> sign_in_request_loop(GatewayExchange& exchange, std::string path,
                                                                         std::vector<std::uint8_t> body,
                                                                         bool answers_sent);

}  // namespace vexo::engine::proxy::openconnect
