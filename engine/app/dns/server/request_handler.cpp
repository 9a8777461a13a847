/*
 * Takes a decoded DNS request from a listener to the message sent back, or to no message at all.
 * handle_dns_request turns away what is not a plain query, answers AAAA itself when IPv6 is off,
 * and otherwise passes a fresh one-question query to the exchanger. build_dns_response then joins
 * the client's header fields and question with the resolver's records. Each refusal leaves through
 * request_failed, which logs the reason and yields the empty result that tells the listener to
 * stay silent.
 */
#include "engine/app/dns/server/request_handler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log/log.hpp"

namespace vexo::engine::dns {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog("vexo_wg_core::dns");

constexpr std::uint8_t kOpQuery = 0;

// Types without a case keep their number, so 99 is logged as "TYPE99".
std::string type_text(std::uint16_t type) {
  switch (type) {
    case rtype::A:
      return "A";
    case rtype::NS:
      return "NS";
    case rtype::CNAME:
      return "CNAME";
    case rtype::SOA:
      return "SOA";
    case rtype::PTR:
      return "PTR";
    case rtype::MX:
      return "MX";
    case rtype::TXT:
      return "TXT";
    case rtype::AAAA:
      return "AAAA";
    case 33:
      return "SRV";
    case 64:
      return "SVCB";
    case 65:
      return "HTTPS";
    default:
      return fmt::format("TYPE{}", type);
  }
}

std::string question_text(const DnsQuestion& q) {
  return fmt::format("{} IN {}", q.name.to_string(), type_text(q.type));
}

std::string records_text(const DnsMessage& answer) {
  std::string out = "[";
  for (const auto& record : answer.answers) {
    // The opening bracket alone makes the size 1, so the first record gets no separator.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{} {} {}", record.name.to_string(), record.ttl, type_text(record.type));
    if (auto a = record.a()) out += " " + a->to_string();
    else if (auto aaaa = record.aaaa()) out += " " + aaaa->to_string();
    else if (auto target = record.target()) out += " " + target->to_string();
  }
  return out + "]";
}

bool is_opt(const DnsRecord& record) { return record.type == rtype::OPT; }

std::optional<DnsMessage> request_failed(const DnsServerError& error) {
  kLog.debug("dns request error: {}", error.display());
  return std::nullopt;
}

// The header every response to `request` starts from.
DnsHeader response_header(const DnsHeader& request) {
  DnsHeader header;
  header.id = request.id;
  header.qr = true;
  header.opcode = request.opcode;
  header.rd = request.rd;
  header.cd = request.cd;
  header.rcode = rcode::NOERROR;
  return header;
}

}  // namespace

// A coroutine that holds `question` by reference: the caller must keep the message alive until the
// await ends. handle_dns_request does so by keeping its query in its own frame.
asio::awaitable<std::expected<DnsMessage, DnsServerError>> ResolverExchanger::exchange(
    const DnsMessage& question) const {
  auto answer = answer_with_resolver(resolver_, question, true);
  co_return co_await std::move(answer);
}

DnsMessage build_dns_response(const DnsMessage& request, const DnsMessage& answer) {
  DnsMessage response;
  response.header = response_header(request.header);
  response.header.rcode = answer.header.rcode;
  response.header.aa = answer.header.aa;
  response.header.ra = answer.header.ra;
  // Just the first question is echoed, as it is the one that was put to the resolver.
  if (!request.questions.empty()) response.questions.push_back(request.questions.front());
  response.answers = answer.answers;
  response.authorities = answer.authorities;
  // The answer's OPT record only goes back to a client that asked for
  // DNSSEC records; its first one, where the answer has it.
  const auto request_edns = request.edns();
  // Doubles as the "still wanted" flag. With DNSSEC-OK set and two OPT records in the answer, the
  // first is copied and clears the flag, so the second is dropped; without DNSSEC-OK none is
  // copied. Other additional records pass either way.
  bool keep_opt = request_edns && request_edns->dnssec_ok;
  for (const auto& record : answer.additionals) {
    if (!is_opt(record)) {
      response.additionals.push_back(record);
    } else if (keep_opt) {
      response.additionals.push_back(record);
      keep_opt = false;
    }
  }
  return response;
}

asio::awaitable<std::optional<DnsMessage>> handle_dns_request(ResolverExchangerPtr exchanger,
                                                              DnsServerRequest request) {
  const DnsMessage& message = request.message;
  // The level is tested first so that the texts are not built for each request when debug logging
  // is off.
  if (kLog.enabled(log::Level::Debug)) {
    const bool has_question = !message.questions.empty();
    kLog.debug("got dns request [{}][{}][{}] from {}", dns_transport_text(request.transport),
               has_question ? type_text(message.questions.front().type) : std::string("-"),
               has_question ? question_text(message.questions.front()) : std::string("-"),
               session::to_string(request.client));
  }
  if (message.header.opcode != kOpQuery) {
    co_return request_failed(
        DnsServerError{DnsServerError::Kind::InvalidOpQuery, fmt::format("{}", message.header.opcode)});
  }
  if (message.header.qr) {
    co_return request_failed(DnsServerError{DnsServerError::Kind::InvalidOpQuery, "invalid message type: Response"});
  }
  // Must come before the front() below, which is undefined on an empty list.
  if (message.questions.empty()) {
    co_return request_failed(DnsServerError{DnsServerError::Kind::QueryFailed, "no query"});
  }
  const DnsQuestion& question = message.questions.front();

  // With IPv6 off the client gets NOERROR and no records, not silence, so it learns at once that
  // there is no AAAA answer and need not wait for a timeout. The resolver is not asked.
  if (question.type == rtype::AAAA && !exchanger->ipv6()) {
    DnsMessage response;
    response.header = response_header(message.header);
    response.header.aa = true;
    response.questions.push_back(question);
    co_return response;
  }

  // The resolver sees the first question only, with the client's records
  // (EDNS, SIG(0)); its id stays 0, the response takes the client's.
  DnsMessage query;
  query.header.opcode = message.header.opcode;
  query.header.rd = message.header.rd;
  query.questions.push_back(question);
  query.authorities = message.authorities;
  query.additionals = message.additionals;

  auto exchange = exchanger->exchange(query);
  auto answer = co_await std::move(exchange);
  if (!answer) {
    kLog.debug("dns resolve error: {}", answer.error().display());
    // The query routine's error goes on as it is: wrapping it again would
    // only repeat its "query failed: " prefix.
    co_return request_failed(answer.error());
  }
  if (kLog.enabled(log::Level::Debug)) {
    kLog.debug("answering dns query {} with answer {}", question_text(question), records_text(*answer));
  }
  co_return build_dns_response(message, *answer);
}

DnsRequestHandler make_dns_request_handler(ResolverExchangerPtr exchanger) {
  // The body reads the captured exchanger when the coroutine first runs, so the handler object
  // must still exist then. From there on handle_dns_request's frame holds its own shared pointer
  // and keeps the exchanger alive through the await.
  return [exchanger = std::move(exchanger)](DnsServerRequest request) -> asio::awaitable<std::optional<DnsMessage>> {
    auto handled = handle_dns_request(exchanger, std::move(request));
    co_return co_await std::move(handled);
  };
}

}  // namespace vexo::engine::dns
