#include "engine/proxy/direct/system_resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

namespace vexo::engine::proxy::direct {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<dns::ResolveResult> lookup(std::string host, bool v4_only) {
  boost::system::error_code parse_error;
  auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) {
    if (v4_only && !literal.is_v4()) co_return std::optional<dns::IpAddr>{};
    co_return std::optional<dns::IpAddr>{literal};
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  if (v4_only) {
    std::tie(ec, results) = co_await resolver.async_resolve(tcp::v4(), host, "", asio::as_tuple(asio::use_awaitable));
  } else {
    std::tie(ec, results) = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  }
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    co_return std::optional<dns::IpAddr>{};
  }
  if (ec) co_return std::unexpected(ec.message());
  if (results.empty()) co_return std::optional<dns::IpAddr>{};
  co_return std::optional<dns::IpAddr>{results.begin()->endpoint().address()};
}

}  // namespace

asio::awaitable<dns::ResolveResult> SystemResolver::resolve(std::string host, bool) {
  co_return co_await lookup(std::move(host), false);
}

asio::awaitable<dns::ResolveResult> SystemResolver::resolve_v4(std::string host) {
  co_return co_await lookup(std::move(host), true);
}

const std::shared_ptr<dns::DnsResolver>& shared_system_resolver() {
  static const auto* resolver = new std::shared_ptr<dns::DnsResolver>(std::make_shared<SystemResolver>());
  return *resolver;
}

}  // namespace vexo::engine::proxy::direct
