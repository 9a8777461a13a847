/*
 * Reads and writes the EDNS option list, which lies in an OPT record's data as code, length and
 * value, one option after another. Changes to a message find the OPT record, parse its data, then
 * rewrite the list or append to it in wire form; data that does not parse is left untouched. A
 * subnet goes into the first OPT record, while padding is removed from every one.
 */
#include "engine/dns/edns.hpp"

#include <algorithm>

#include "base/encoding/byte_order.hpp"

namespace vexo::engine::dns {

namespace {

constexpr std::uint16_t kFamilyV4 = 1;
constexpr std::uint16_t kFamilyV6 = 2;

void put16(Bytes& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  encoding::store_be(out.data() + out.size() - 2, v);
}

// The message's first OPT record, the one its EDNS is read from.
DnsRecord* first_opt(DnsMessage& message) {
  // The pointer leads into additionals, so adding a record there can invalidate it.
  const auto it = std::ranges::find(message.additionals, rtype::OPT, &DnsRecord::type);
  return it == message.additionals.end() ? nullptr : &*it;
}

bool is_padding(const EdnsOption& option) { return option.code == edns_option::PADDING; }

}  // namespace

std::expected<std::vector<EdnsOption>, DnsError> parse_edns_options(std::span<const std::uint8_t> wire) {
  std::vector<EdnsOption> options;
  for (std::size_t at = 0; at < wire.size();) {
    // The position never passes the end, so the subtraction cannot wrap. One to three bytes left
    // over are an error, while empty input is a valid list without options.
    if (wire.size() - at < 4) return std::unexpected(DnsError::truncated);
    const std::uint16_t code = encoding::load_be<std::uint16_t>(wire.data() + at);
    const std::size_t length = encoding::load_be<std::uint16_t>(wire.data() + at + 2);
    at += 4;
    if (wire.size() - at < length) return std::unexpected(DnsError::truncated);
    options.push_back({code, Bytes(wire.begin() + at, wire.begin() + at + length)});
    at += length;
  }
  return options;
}

Bytes encode_edns_options(std::span<const EdnsOption> options) {
  Bytes out;
  for (const auto& option : options) {
    // An option longer than its 16-bit length can say is cut there; the
    // record as a whole is bounded by the message encoder.
    const std::size_t length = std::min<std::size_t>(option.data.size(), 0xffff);
    put16(out, option.code);
    put16(out, static_cast<std::uint16_t>(length));
    out.insert(out.end(), option.data.begin(), option.data.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return out;
}

bool has_edns_option(const DnsMessage& message, std::uint16_t code) {
  const auto edns = message.edns();
  if (!edns) return false;
  const auto options = parse_edns_options(edns->options);
  // A list that does not parse counts as not having the option.
  return options && std::ranges::any_of(*options, [code](const EdnsOption& o) { return o.code == code; });
}

void remove_edns_padding(DnsMessage& message) {
  for (auto& record : message.additionals) {
    if (record.type != rtype::OPT) continue;
    auto options = parse_edns_options(record.rdata);
    // A list that does not parse cannot have come off the wire; it is left
    // as it is rather than guessed at.
    if (!options || std::ranges::none_of(*options, is_padding)) continue;
    std::erase_if(*options, is_padding);
    record.rdata = encode_edns_options(*options);
  }
}

void add_client_subnet(DnsMessage& message, const boost::asio::ip::address& address, std::uint8_t prefix) {
  // A subnet already present is kept, whatever its address.
  if (has_edns_option(message, edns_option::CLIENT_SUBNET)) return;
  Bytes data;
  Bytes octets;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    octets.assign(b.begin(), b.end());
  } else {
    const auto b = address.to_v6().to_bytes();
    octets.assign(b.begin(), b.end());
  }
  const std::size_t bits = std::min<std::size_t>(prefix, octets.size() * 8);
  const std::size_t keep = (bits + 7) / 8;
  octets.resize(keep);
  if (bits % 8 != 0) octets.back() &= static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  put16(data, address.is_v4() ? kFamilyV4 : kFamilyV6);
  data.push_back(static_cast<std::uint8_t>(bits));
  data.push_back(0);  // scope prefix: always 0 in a query
  data.insert(data.end(), octets.begin(), octets.end());
  const EdnsOption option{edns_option::CLIENT_SUBNET, std::move(data)};

  DnsRecord* opt = first_opt(message);
  if (opt == nullptr) {
    message.additionals.push_back(DnsRecord::make_opt(DnsEdns{}));
    // Taken after push_back, which may move the records.
    opt = &message.additionals.back();
  }
  // Such data gets this far because has_edns_option answers false for it too.
  if (!parse_edns_options(opt->rdata)) return;  // not a list to append to
  const Bytes encoded = encode_edns_options(std::span(&option, 1));
  opt->rdata.insert(opt->rdata.end(), encoded.begin(), encoded.end());
}

DnsMessage build_response_for(const DnsMessage& request, bool recursion_available, bool authoritative) {
  DnsMessage response;
  auto& h = response.header;
  h.id = request.header.id;
  h.opcode = request.header.opcode;
  h.qr = true;
  h.ra = recursion_available;
  h.aa = authoritative;
  h.rd = request.header.rd;
  h.cd = request.header.cd;
  h.rcode = rcode::NOERROR;
  response.questions = request.questions;
  const auto it = std::ranges::find(request.additionals, rtype::OPT, &DnsRecord::type);
  if (it != request.additionals.end()) {
    // A copy, as the request must stay unchanged. The version and the DO flag sit in the lower 24
    // bits of the TTL and stay as the request had them.
    DnsRecord opt = *it;
    // The upper rcode bits belong to the response, whose code is NOERROR.
    opt.ttl &= 0x00ffffffu;
    response.additionals.push_back(std::move(opt));
    remove_edns_padding(response);
  }
  return response;
}

}  // namespace vexo::engine::dns
