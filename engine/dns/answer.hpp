#pragma once
// answer_with_resolver: the engine's query routine. One question message
// in, one answer message out, through the shared resolver; used by the DNS
// listeners and by the TUN inbound's DNS hijack, so a question gets the
// same answer whichever way it reaches the engine.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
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

// `enhanced`: the hosts table and the fake-IP pool take part. An A or
// AAAA question for a name the hosts table holds in that family is
// answered from the table.
boost::asio::awaitable<std::expected<DnsMessage, DnsServerError>> answer_with_resolver(const DnsResolverPtr& resolver,
                                                                                       const DnsMessage& question,
                                                                                       bool enhanced);

// The largest UDP answer the asker of `request` takes: 512 bytes, or its
// EDNS payload size up to the largest UDP payload over IPv4.
std::size_t udp_answer_limit(const DnsMessage& request);

// `response` encoded for an answer of at most `limit` bytes. One too large
// goes out cut to its header and question with TC set, so the client asks
// again over TCP (records cut at an arbitrary place would mislead a client
// that takes what it got). Fails only when even that cannot be encoded.
std::expected<Bytes, DnsError> encode_answer_within(const DnsMessage& response, std::size_t limit);

}  // namespace vexo::engine::dns
