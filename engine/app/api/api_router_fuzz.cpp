// The request front over arbitrary request heads: parsing, routing,
// percent-decoding, the query readers, the bearer check and the trace
// redaction must neither crash nor let a head through without the secret.

#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/app/api/api_router.hpp"
#include "engine/app/api/api_server.hpp"

using namespace vexo::engine::api;

namespace {

const Router& router() {
  static const Router r([] {
    std::vector<Route> routes;
    for (auto pattern : {"/", "/configs", "/proxies/{name}", "/proxies/{name}/delay",
                         "/providers/proxies/{provider_name}/{proxy_name}/healthcheck", "/connections/{id}"}) {
      routes.push_back(Route{{http::verb::get, http::verb::put}, pattern, nullptr, nullptr});
    }
    return routes;
  }());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHead);
  parser.body_limit(kMaxRequestBody);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  HttpRequest request = parser.release();
  auto [path, query] = split_target(request.target());
  if (auto m = router().match(request.method(), path)) {
    for (const auto& [name, value] : m->params.values) (void)value.size();
  }
  (void)query_values(query, "token");
  (void)redacted_target(request.target());
  // The secret never appears in a head made of these few bytes, except
  // written out in full; a pass without it is a fault.
  constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
  if (check_bearer_secret(request, query, kSecret) && input.find("0123456789abcdef") == std::string_view::npos &&
      input.find('%') == std::string_view::npos) {
    std::abort();
  }
  fix_json_content_type(request);
  return 0;
}
