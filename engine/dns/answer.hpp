#pragma once
// answer_with_resolver: the engine's query routine. One question message
// in, one answer message out, through the shared resolver; used by the DNS
// listeners and by the TUN inbound's DNS hijack, so a question gets the
// same answer whichever way it reaches the engine.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "engine/dns/dns_message.hpp"
#include "engine/dns/dns_resolver.hpp"

namespace vexo::engine::dns {

struct DnsServerError {
  enum class Kind : std::uint8_t { Io, InvalidOpQuery, QueryFailed };
  Kind kind = Kind::QueryFailed;
  std::string text;
  // The I/O text itself, "invalid OP code: {}" or "query failed: {}".
  std::string display() const;
};

boost::asio::awaitable<std::expected<DnsMessage, DnsServerError>> answer_with_resolver(const DnsResolverPtr& resolver,
                                                                                     const DnsMessage& question,
                                                                                     bool enhanced);

}  // namespace vexo::engine::dns
