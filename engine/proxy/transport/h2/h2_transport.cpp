#include "engine/proxy/transport/h2/h2_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <random>

#include "base/log/log.hpp"
#include "engine/proxy/transport/h2/h2_stream.hpp"

namespace vexo::engine::proxy::transport::h2 {

namespace asio = boost::asio;
using session::IoError;
using session::IoErrorKind;
using session::IoResult;

namespace {

constexpr log::Logger kLog("vexo_wg_core::h2");

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::size_t random_index(std::size_t n) {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

asio::awaitable<void> drive(H2ClientConnectionPtr connection) {
  auto end = co_await connection->run();
  if (end.is_error()) kLog.error("h2 error: {}", end.display());
}

class H2Transport final : public StreamTransport {
 public:
  explicit H2Transport(H2Options options) : options_(std::move(options)) {}
  asio::awaitable<IoResult<ProxyStreamPtr>> proxy_stream(ProxyStreamPtr inner) const override {
    return h2_connect(options_, std::move(inner));
  }

 private:
  H2Options options_;
};

}  // namespace

std::expected<std::string, std::string> parse_request_path(std::string_view text) {
  if (text.empty()) return std::string("/");
  std::string path = text.front() == '/' ? std::string(text) : "/" + std::string(text);
  if (!boost::urls::parse_origin_form(path)) return std::unexpected(std::string("the path is not a path-and-query"));
  return path;
}

std::expected<H2Options, std::string> build_h2_options(const H2Opt& opt, std::string_view fallback_host) {
  H2Options out;
  if (opt.host && !opt.host->empty()) {
    out.hosts = *opt.host;
  } else {
    out.hosts = {std::string(fallback_host)};
  }
  auto path = parse_request_path(opt.path.value_or(""));
  if (!path) return std::unexpected(std::move(path.error()));
  out.path = std::move(*path);
  return out;
}

RequestHead h2_request_head(const H2Options& options, std::string_view host) {
  RequestHead head;
  head.method = "GET";
  head.scheme = "https";
  head.authority = std::string(host);
  head.path = options.path;
  for (const auto& h : options.headers) {
    std::string name = lower(h.name);
    if (name == "host") continue;  // the authority carries the host
    head.headers.push_back(Header{std::move(name), h.value});
  }
  return head;
}

asio::awaitable<IoResult<ProxyStreamPtr>> h2_connect(const H2Options& options, ProxyStreamPtr inner) {
  if (options.hosts.empty()) co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "build req: no host"));
  const std::string& host = options.hosts[random_index(options.hosts.size())];
  const RequestHead head = h2_request_head(options, host);
  if (auto problem = request_head_problem(head)) {
    co_return std::unexpected(IoError(IoErrorKind::InvalidInput, "build req: " + *problem));
  }
  const InnerFacts facts = InnerFacts::of(*inner);

  auto handshake = client_handshake(std::move(inner), ClientSettings::defaults());
  auto shaken = co_await std::move(handshake);
  if (!shaken) co_return std::unexpected(shaken.error().to_io_error());
  H2ClientConnectionPtr connection = std::move(*shaken);
  CloseUnlessReleased guard(connection);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, drive(connection), asio::detached);

  auto open = connection->open_stream(head);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(opened.error().to_io_error());
  H2RequestStreamPtr request = std::move(*opened);
  auto response = co_await request->response();
  if (!response) co_return std::unexpected(response.error().to_io_error());
  co_return std::make_unique<H2Stream>(std::move(request), guard.release(), facts);
}

StreamTransportPtr make_h2_transport(H2Options options) { return std::make_shared<H2Transport>(std::move(options)); }

}  // namespace vexo::engine::proxy::transport::h2
