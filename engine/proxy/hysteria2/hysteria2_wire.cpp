/*
 * Builds and parses Hysteria2's TCP request and response, its UDP messages and its authentication
 * headers, doing no network I/O itself. For an outgoing UDP packet, plan_fragments fixes the sizes
 * once, then encode_udp_fragment fills one reused buffer per fragment, which fragment_udp_packet
 * passes to the caller's callback. For incoming ones, decode_udp_message returns a view into the
 * datagram, and UdpReassembly::feed copies the pieces until a packet is whole. Partial packets
 * live in UdpReassembly, which follows one packet id at a time, so the fragments of a session must
 * go through the same object.
 */
#include "engine/proxy/hysteria2/hysteria2_wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/encoding/byte_order.hpp"
#include "base/encoding/host_port.hpp"
#include "base/encoding/text.hpp"
#include "base/encoding/utf8.hpp"
#include "engine/crypto/cipher_helpers.hpp"
#include "engine/quic/browser/tparams/quic_varint.hpp"

namespace vexo::engine::proxy::hysteria2 {

using session::IoErrorKind;
using session::SocketAddr;
using quic::browser::tparams::quic_varint_size;
using quic::browser::tparams::read_quic_varint;
using quic::browser::tparams::write_quic_varint;

namespace {

constexpr std::string_view kPaddingAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Fragment index and count each take one byte on the wire. The limit also lets the uint8_t loop in
// fragment_udp_packet end.
constexpr std::size_t kMaxFragments = 255;


void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

IoError invalid_data(std::string message) { return IoError(IoErrorKind::InvalidData, std::move(message)); }

// The whole text must be decimal digits that fit 64 bits: "53x", "+53", "-1" and an empty text all
// give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "1.2.3.4:53", "[::1]:53": the IP forms only.
std::optional<SocketAddr> parse_ip_socket_addr(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto port = parse_u64(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != bracketed) return std::nullopt;
  return SocketAddr{ip, static_cast<std::uint16_t>(*port)};
}

// Names match without regard to case and the first match wins. The pointer refers into the
// caller's headers and lives no longer than they do.
const std::string* find_header(std::span<const Header> headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (encoding::ascii_iequals(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

std::string random_padding(std::size_t min_len, std::size_t max_len) {
  const std::size_t len = crypto::random_range_u64(min_len, max_len + 1);
  // Each random byte is reduced to an index into the alphabet: 27 gives 'b', and 255 gives 255 %
  // 62 = 7, 'H'.
  Bytes raw(len);
  crypto::fill_random(raw);
  std::string text(len, '\0');
  // 256 is not a multiple of 62: the first letters come up a little more
  // often, which does not matter for padding.
  for (std::size_t i = 0; i < len; ++i) text[i] = kPaddingAlphabet[raw[i] % kPaddingAlphabet.size()];
  return text;
}

std::string address_text(const SocksAddr& addr) {
  if (const auto* ip = addr.socket_addr()) return session::to_string(*ip);
  return encoding::join_host_port(*addr.domain_name(), addr.port());
}

// ---------------------------------------------------------------- TCP

Bytes encode_tcp_request(const SocksAddr& destination) {
  return encode_tcp_request(address_text(destination), random_padding(64, 511));
}

// Both lengths precede their bytes as QUIC varints. The 16 in the reserve is only a capacity hint;
// the buffer still grows if the varints need more.
Bytes encode_tcp_request(std::string_view address, std::string_view padding) {
  Bytes out;
  out.reserve(16 + address.size() + padding.size());
  write_quic_varint(out, kTcpRequestId);
  write_quic_varint(out, address.size());
  append(out, address);
  write_quic_varint(out, padding.size());
  append(out, padding);
  return out;
}

// An empty optional means more bytes are needed and leaves the buffer untouched, so the caller
// appends to it and calls again; parsing then restarts from the status byte. Only a complete
// response is removed from the buffer.
IoResult<std::optional<TcpResponse>> decode_tcp_response(Bytes& buffer) {
  std::span<const std::uint8_t> rest(buffer);
  if (rest.empty()) return std::nullopt;
  const std::uint8_t status = rest[0];
  rest = rest.subspan(1);
  const auto message_len = read_quic_varint(rest);
  if (!message_len) return std::nullopt;
  // The cap is tested before waiting for the bytes; otherwise a huge announced length would keep
  // the caller buffering for a message that may never end.
  if (*message_len > kMaxResponseMessage) {
    return std::unexpected(
        invalid_data(fmt::format("hysteria2: message length {} over the {} cap", *message_len, kMaxResponseMessage)));
  }
  if (rest.size() < *message_len) return std::nullopt;
  const auto message = rest.first(*message_len);
  rest = rest.subspan(*message_len);
  const auto padding_len = read_quic_varint(rest);
  if (!padding_len) return std::nullopt;
  if (*padding_len > kMaxResponsePadding) {
    return std::unexpected(
        invalid_data(fmt::format("hysteria2: padding length {} over the {} cap", *padding_len, kMaxResponsePadding)));
  }
  if (rest.size() < *padding_len) return std::nullopt;
  if (!encoding::is_valid_utf8(message))
    return std::unexpected(invalid_data("hysteria2: response message is not UTF-8"));
  TcpResponse response{status, std::string(message.begin(), message.end())};
  // What follows the padding belongs to the stream and must stay. With 13 bytes buffered, a 2-byte
  // message, 3 bytes of padding and one-byte lengths, rest holds 8 here, so used is 13 - (8 - 3) =
  // 8 and 5 bytes remain. The message was copied above because the erase invalidates its view.
  const std::size_t used = buffer.size() - (rest.size() - *padding_len);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return response;
}

// ---------------------------------------------------------------- UDP

std::expected<UdpMessage, std::string> decode_udp_message(std::span<const std::uint8_t> datagram) {
  // The fixed fields are read at offsets 0 to 7 without further checks, so they depend on this
  // one.
  if (datagram.size() < kUdpFixedHeader) return std::unexpected(std::string("packet too short"));
  UdpMessage message;
  message.session_id = encoding::load_be<std::uint32_t>(datagram.data());
  message.packet_id = encoding::load_be<std::uint16_t>(datagram.data() + 4);
  message.fragment_id = datagram[6];
  message.fragment_count = datagram[7];
  auto rest = datagram.subspan(kUdpFixedHeader);
  const auto address_len = read_quic_varint(rest);
  if (!address_len) return std::unexpected(std::string("malformed address length"));
  // Compared as 64-bit values before any slicing, since first() requires a length within the span.
  if (*address_len > rest.size()) {
    return std::unexpected(
        fmt::format("address length {} exceeds the {} bytes left in the datagram", *address_len, rest.size()));
  }
  const auto raw = rest.first(*address_len);
  const std::string_view address(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!encoding::is_valid_utf8(address)) return std::unexpected(std::string("Invalid UTF-8 in address"));
  if (auto ip = parse_ip_socket_addr(address)) {
    message.address = *ip;
  } else {
    // Here the first colon splits, so a name cannot contain one: "::1:53", refused as an IP,
    // leaves ":1:53" as its port and fails.
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("Address must be in host:port format"));
    const auto port = parse_u64(address.substr(colon + 1));
    if (!port || *port > 0xffff) return std::unexpected(std::string("Invalid port number"));
    auto name = SocksAddr::domain(std::string(address.substr(0, colon)), static_cast<std::uint16_t>(*port));
    if (!name) return std::unexpected(name.error().message());
    message.address = std::move(*name);
  }
  // Still a view into the datagram, which must outlive the message or be copied from first, as
  // feed does. Fragment id and count are passed on unchecked; feed judges them.
  message.data = rest.subspan(*address_len);
  return message;
}

IoResult<FragmentPlan> plan_fragments(std::size_t address_len, std::size_t data_len, std::size_t max_datagram) {
  FragmentPlan plan;
  plan.header = kUdpFixedHeader + quic_varint_size(address_len) + address_len;
  // Equality is refused too: it would leave a payload of zero, by which the count below divides.
  if (max_datagram <= plan.header) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput,
                fmt::format("hysteria2: a {}-byte datagram leaves no room for data after the {}-byte header",
                            max_datagram, plan.header)));
  }
  plan.payload = max_datagram - plan.header;
  // An empty packet still takes one fragment, so that it is sent at all.
  const std::size_t count = data_len == 0 ? 1 : (data_len + plan.payload - 1) / plan.payload;
  // Tested before the narrowing to one byte, where 256 would turn into 0 and the packet would be
  // reported as sent without a single datagram.
  if (count > kMaxFragments) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput,
                fmt::format("hysteria2: a {}-byte packet needs {} fragments of {} bytes, over the {} "
                            "a packet can have",
                            data_len, count, plan.payload, kMaxFragments)));
  }
  plan.count = static_cast<std::uint8_t>(count);
  return plan;
}

void encode_udp_fragment(Bytes& out, std::uint32_t session_id, std::uint16_t packet_id, std::string_view address,
                         const FragmentPlan& plan, std::uint8_t index, std::span<const std::uint8_t> data) {
  // Only the last fragment is usually short: with 3000 bytes and a payload of 1181, index 2 runs
  // from 2362 to min(3000, 3543), which is 638 bytes.
  const std::size_t begin = std::min(data.size(), std::size_t{index} * plan.payload);
  const std::size_t end = std::min(data.size(), begin + plan.payload);
  // Cuts off the previous fragment's address and data while keeping the capacity; the fixed fields
  // are then overwritten in place.
  out.resize(kUdpFixedHeader);
  encoding::store_be<std::uint32_t>(out.data(), session_id);
  encoding::store_be<std::uint16_t>(out.data() + 4, packet_id);
  out[6] = index;
  out[7] = plan.count;
  write_quic_varint(out, address.size());
  append(out, address);
  out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
             data.begin() + static_cast<std::ptrdiff_t>(end));
}

// Stops at the first error from send and returns it; earlier fragments are not recalled. The span
// given to send is valid only during that call, because the next fragment overwrites the buffer.
IoResult<std::uint8_t> fragment_udp_packet(std::uint32_t session_id, std::uint16_t packet_id,
                                           const SocksAddr& destination, std::span<const std::uint8_t> data,
                                           std::size_t max_datagram,
                                           const std::function<IoResult<void>(std::span<const std::uint8_t>)>& send) {
  const std::string address = address_text(destination);
  auto plan = plan_fragments(address.size(), data.size(), max_datagram);
  if (!plan) return std::unexpected(std::move(plan.error()));
  Bytes datagram;
  // This is the size of the largest fragment, so one allocation serves them all.
  datagram.reserve(std::min(max_datagram, plan->header + data.size()));
  for (std::uint8_t i = 0; i < plan->count; ++i) {
    encode_udp_fragment(datagram, session_id, packet_id, address, *plan, i, data);
    if (auto sent = send(datagram); !sent) return std::unexpected(std::move(sent.error()));
  }
  return plan->count;
}

UdpReassembly::Outcome UdpReassembly::feed(const UdpMessage& message, UdpPacket& out) {
  // A whole packet bypasses the slots and leaves a partly gathered one undisturbed.
  if (message.fragment_count == 1) {
    out.data.assign(message.data.begin(), message.data.end());
    out.address = message.address;
    return Outcome::Complete;
  }
  // Also catches a count of zero, as no id is below it. From here on the count is at least 2.
  if (message.fragment_id >= message.fragment_count) return Outcome::Invalid;
  // A new packet id or a different count drops whatever was gathered: if a fragment of packet 10
  // arrives while 9 is incomplete, 9 is lost. Empty slots, as after a completed packet, never
  // match a count of 2 or more, so the next fragment starts afresh.
  if (message.packet_id != packet_id_ || slots_.size() != message.fragment_count) {
    packet_id_ = message.packet_id;
    slots_.assign(message.fragment_count, std::nullopt);
    received_ = 0;
  }
  auto& slot = slots_[message.fragment_id];
  if (slot) return Outcome::Duplicate;
  // Copied because the message only views its datagram. An empty fragment still fills its slot, so
  // it counts as received.
  slot.emplace(message.data.begin(), message.data.end());
  if (message.fragment_id == 0) address_ = message.address;
  // Duplicates returned earlier, so received_ counts filled slots. Reaching the total proves each
  // optional below holds a value and that fragment 0 has supplied the address, whatever the order
  // of arrival.
  if (++received_ < slots_.size()) return Outcome::Buffered;
  out.data.clear();
  for (const auto& part : slots_) out.data.insert(out.data.end(), part->begin(), part->end());
  out.address = std::move(address_);
  slots_.clear();
  received_ = 0;
  return Outcome::Complete;
}

// ---------------------------------------------------------------- auth

std::string cc_rx_request_value(std::optional<std::pair<std::uint64_t, std::uint64_t>> bandwidth) {
  if (!bandwidth || bandwidth->second == 0) return "0";
  constexpr std::uint64_t kBytesPerMegabit = 125'000;
  const std::uint64_t down = bandwidth->second;
  // Dividing first detects the overflow before it happens, and the result then saturates at the
  // largest 64-bit value. In the normal case 100 becomes "12500000".
  if (down > std::numeric_limits<std::uint64_t>::max() / kBytesPerMegabit) {
    return std::to_string(std::numeric_limits<std::uint64_t>::max());
  }
  return std::to_string(down * kBytesPerMegabit);
}

// The padding length is drawn anew for each call, so two requests with the same password usually
// differ in size.
std::vector<Header> auth_request_headers(std::string_view password,
                                         std::optional<std::pair<std::uint64_t, std::uint64_t>> bandwidth) {
  return {{"Hysteria-Auth", std::string(password)},
          {"Hysteria-CC-RX", cc_rx_request_value(bandwidth)},
          {"Hysteria-Padding", random_padding(256, 2047)}};
}

std::expected<AuthAnswer, std::string> check_auth_answer(unsigned status, std::span<const Header> headers) {
  if (status != 233) return std::unexpected(fmt::format("auth failed: response status code {}", status));
  // Every header is checked, even those not used below, and one bad value fails the
  // authentication. Bytes from 0x80 up fail whether char is signed or not; an empty value passes.
  for (const auto& [name, value] : headers) {
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (!visible) return std::unexpected(fmt::format("auth failed: header {} is not visible ASCII text", name));
  }
  AuthAnswer answer;
  const std::string* rx = find_header(headers, "Hysteria-CC-RX");
  if (!rx) return std::unexpected(std::string("auth failed: missing Hysteria-CC-RX header"));
  // "auto" leaves rx_rate empty, which keeps it distinct from a literal "0", stored as a rate of
  // zero.
  if (!encoding::ascii_iequals(*rx, "auto")) {
    answer.rx_rate = parse_u64(*rx);
    if (!answer.rx_rate)
      return std::unexpected(std::string("auth failed: invalid Hysteria-CC-RX header: invalid digit found in string"));
  }
  const std::string* udp = find_header(headers, "Hysteria-UDP");
  if (!udp) return std::unexpected(std::string("auth failed: missing Hysteria-UDP header"));
  // Unlike "auto", these words must match in exact case: "True" is an error.
  if (*udp == "true") {
    answer.udp = true;
  } else if (*udp != "false") {
    return std::unexpected(
        std::string("auth failed: invalid Hysteria-UDP header: provided string was not `true` or `false`"));
  }
  return answer;
}

std::string headers_debug_text(std::span<const Header> headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    if (!text.empty()) text += ", ";
    // Compared without regard to case, so a lower-case spelling of the header has its value masked
    // as well.
    const bool secret = encoding::ascii_iequals(name, "Hysteria-Auth");
    text += fmt::format("{}: {}", name, secret ? std::string_view("***") : std::string_view(value));
  }
  return text;
}

}  // namespace vexo::engine::proxy::hysteria2
