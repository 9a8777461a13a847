#pragma once
// The one request handler behind every DNS listener: checks a request,
// has its first question answered by answer_with_resolver through the
// shared resolver, and builds the response the listener sends back.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

#include "engine/dns/answer.hpp"
#include "engine/app/dns/server_types.hpp"
#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::dns {

// What the request handler holds: the shared resolver, used by every
// request task at once.
class ResolverExchanger {
 public:
  explicit ResolverExchanger(DnsResolverPtr resolver) : resolver_(std::move(resolver)) {}
  // answer_with_resolver with `enhanced` set.
  boost::asio::awaitable<std::expected<DnsMessage, DnsServerError>> exchange(const DnsMessage& question) const;
  bool ipv6() const { return resolver_->ipv6(); }

 private:
  DnsResolverPtr resolver_;
};
using ResolverExchangerPtr = std::shared_ptr<const ResolverExchanger>;

// The response to send for `request`, or none (the reason is logged at
// debug level): a request whose op code or message type is not a query,
// one without a question, and one the resolver could not answer get
// nothing.
boost::asio::awaitable<std::optional<DnsMessage>> handle_dns_request(ResolverExchangerPtr exchanger,
                                                                     DnsServerRequest request);

// handle_dns_request bound to `exchanger`, as the listeners take it.
DnsRequestHandler make_dns_request_handler(ResolverExchangerPtr exchanger);

// The response to `request` made of `answer`: the request's id, op code,
// RD and CD bits and first question; rcode, AA and RA of the answer; TC and
// AD clear; the answer's records in its order, and its OPT record only when
// the request's OPT record had DNSSEC-OK set.
DnsMessage build_dns_response(const DnsMessage& request, const DnsMessage& answer);

}  // namespace vexo::engine::dns
