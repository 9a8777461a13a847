#include "engine/proxy/tuic/codec/tuic_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/encoding/utf8.hpp"

namespace vexo::engine::proxy::tuic::codec {

namespace {

std::unexpected<CodecError> fail(CodecErrorKind kind, std::string message) {
  return std::unexpected(CodecError{kind, std::move(message)});
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

void put_address(Bytes& out, const Address& address) {
  out.push_back(static_cast<std::uint8_t>(address.type()));
  if (const auto* d = address.domain()) {
    out.push_back(static_cast<std::uint8_t>(d->name.size()));
    out.insert(out.end(), d->name.begin(), d->name.end());
    put_u16(out, d->port);
  } else if (const auto* s = address.socket_addr()) {
    if (s->ip.is_v4()) {
      const auto bytes = s->ip.to_v4().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
      const auto bytes = s->ip.to_v6().to_bytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    put_u16(out, s->port);
  }
}

// One step of a parse over bytes that may not all be there yet: the
// result, "more bytes needed" (none), or the error.
template <typename T>
using Step = CodecResult<std::optional<T>>;

struct Parsed {
  Address address;
  std::size_t end = 0;
};

Step<Parsed> parse_address(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() <= at) return std::nullopt;
  const std::uint8_t type = b[at];
  switch (type) {
    case static_cast<std::uint8_t>(AddressType::None):
      return Parsed{Address{}, at + 1};
    case static_cast<std::uint8_t>(AddressType::Domain): {
      if (b.size() <= at + 1) return std::nullopt;
      const std::size_t len = b[at + 1];
      // Refused at its length byte: nothing after it can mend it.
      if (len == 0) return fail(CodecErrorKind::BadDomain, "empty domain name");
      if (b.size() < at + 2 + len + 2) return std::nullopt;
      std::string name(reinterpret_cast<const char*>(b.data() + at + 2), len);
      auto address = Address::domain(std::move(name), get_u16(b, at + 2 + len));
      if (!address) return std::unexpected(address.error());
      return Parsed{std::move(*address), at + 2 + len + 2};
    }
    case static_cast<std::uint8_t>(AddressType::Ipv4): {
      if (b.size() < at + 1 + 4 + 2) return std::nullopt;
      boost::asio::ip::address_v4::bytes_type ip;
      std::memcpy(ip.data(), b.data() + at + 1, ip.size());
      return Parsed{Address{SocketAddr{boost::asio::ip::address_v4(ip), get_u16(b, at + 5)}}, at + 7};
    }
    case static_cast<std::uint8_t>(AddressType::Ipv6): {
      if (b.size() < at + 1 + 16 + 2) return std::nullopt;
      boost::asio::ip::address_v6::bytes_type ip;
      std::memcpy(ip.data(), b.data() + at + 1, ip.size());
      return Parsed{Address{SocketAddr{boost::asio::ip::address_v6(ip), get_u16(b, at + 17)}}, at + 19};
    }
    default:
      return fail(CodecErrorKind::BadAddressType, fmt::format("unknown address type 0x{:02x}", type));
  }
}

// The name of the command whose type byte is there, for a truncation text.
std::string_view partial_name(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[1] > static_cast<std::uint8_t>(CommandType::Heartbeat)) return "";
  return command_name(static_cast<CommandType>(b[1]));
}

std::string truncated_text(std::string_view where, std::span<const std::uint8_t> b) {
  const auto name = partial_name(b);
  if (name.empty()) return fmt::format("{} ends inside a command", where);
  return fmt::format("{} ends inside a {} command", where, name);
}

}  // namespace

session::IoError to_io_error(const CodecError& error) {
  return session::IoError(session::IoErrorKind::InvalidData, error.message);
}

// ---------------------------------------------------------------- addresses

CodecResult<Address> Address::domain(std::string name, std::uint16_t port) {
  if (name.empty()) return fail(CodecErrorKind::BadDomain, "empty domain name");
  if (name.size() > 255) {
    return fail(CodecErrorKind::BadDomain, fmt::format("domain name of {} bytes, over 255", name.size()));
  }
  if (!encoding::is_valid_utf8(std::string_view(name))) {
    return fail(CodecErrorKind::BadDomain, "domain name is not valid UTF-8");
  }
  Address a;
  a.value_ = Domain{std::move(name), port};
  return a;
}

Address Address::from_socks(const SocksAddr& addr) {
  if (const auto* s = addr.socket_addr()) return Address{*s};
  Address a;
  a.value_ = Domain{*addr.domain_name(), addr.port()};
  return a;
}

AddressType Address::type() const {
  if (is_none()) return AddressType::None;
  if (domain() != nullptr) return AddressType::Domain;
  return socket_addr()->ip.is_v4() ? AddressType::Ipv4 : AddressType::Ipv6;
}

std::size_t Address::encoded_size() const {
  switch (type()) {
    case AddressType::None:
      return 1;
    case AddressType::Domain:
      return 1 + 1 + domain()->name.size() + 2;
    case AddressType::Ipv4:
      return 1 + 4 + 2;
    case AddressType::Ipv6:
      return 1 + 16 + 2;
  }
  return 1;
}

CodecResult<SocksAddr> Address::to_socks() const {
  if (const auto* s = socket_addr()) return SocksAddr{*s};
  if (const auto* d = domain()) {
    auto addr = SocksAddr::domain(d->name, d->port);
    if (!addr) return fail(CodecErrorKind::BadDomain, addr.error().message());
    return std::move(*addr);
  }
  return fail(CodecErrorKind::MissingAddress, "packet carries no address");
}

std::string to_string(const Address& address) {
  if (const auto* s = address.socket_addr()) return session::to_string(*s);
  if (const auto* d = address.domain()) {
    auto addr = SocksAddr::domain(d->name, d->port);
    if (addr) return session::socks_addr_display(*addr);
  }
  return "none";
}

// ---------------------------------------------------------------- commands

std::string_view command_name(CommandType type) {
  switch (type) {
    case CommandType::Authenticate:
      return "authenticate";
    case CommandType::Connect:
      return "connect";
    case CommandType::Packet:
      return "packet";
    case CommandType::Dissociate:
      return "dissociate";
    case CommandType::Heartbeat:
      return "heartbeat";
  }
  return "unknown";
}

// The variant's alternatives are in type-byte order.
CommandType command_type(const Command& command) { return static_cast<CommandType>(command.index()); }

// ---------------------------------------------------------------- encoders

void encode_header(Bytes& out, const Command& command) {
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(command_type(command)));
  std::visit(
      [&out](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Authenticate>) {
          out.insert(out.end(), c.uuid.bytes.begin(), c.uuid.bytes.end());
          out.insert(out.end(), c.token.begin(), c.token.end());
        } else if constexpr (std::is_same_v<T, Connect>) {
          put_address(out, c.address);
        } else if constexpr (std::is_same_v<T, Packet>) {
          put_u16(out, c.assoc_id);
          put_u16(out, c.pkt_id);
          out.push_back(c.frag_total);
          out.push_back(c.frag_id);
          put_u16(out, c.size);
          put_address(out, c.address);
        } else if constexpr (std::is_same_v<T, Dissociate>) {
          put_u16(out, c.assoc_id);
        }
      },
      command);
}

std::size_t header_size(const Command& command) {
  return std::visit(
      [](const auto& c) -> std::size_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Authenticate>) return kAuthenticateSize;
        if constexpr (std::is_same_v<T, Connect>) return kCommandHead + c.address.encoded_size();
        if constexpr (std::is_same_v<T, Packet>) return kPacketFixed + c.address.encoded_size();
        if constexpr (std::is_same_v<T, Dissociate>) return kDissociateSize;
        return kHeartbeatSize;
      },
      command);
}

Bytes encode_authenticate(const encoding::Uuid& uuid, const std::array<std::uint8_t, 32>& token) {
  Bytes out;
  out.reserve(kAuthenticateSize);
  encode_header(out, Authenticate{uuid, token});
  return out;
}

Bytes encode_connect(const Address& address) {
  Bytes out;
  encode_header(out, Connect{address});
  return out;
}

CodecResult<Bytes> encode_packet(std::uint16_t assoc_id, std::uint16_t pkt_id, std::uint8_t frag_total,
                                 std::uint8_t frag_id, const Address& address, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxFragmentPayload) {
    return fail(CodecErrorKind::TooLarge,
                fmt::format("fragment payload of {} bytes, over the {} a packet command carries", payload.size(),
                            kMaxFragmentPayload));
  }
  const Packet header{assoc_id, pkt_id, frag_total, frag_id, static_cast<std::uint16_t>(payload.size()), address};
  Bytes out;
  out.reserve(header_size(header) + payload.size());
  encode_header(out, header);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes encode_dissociate(std::uint16_t assoc_id) {
  Bytes out;
  encode_header(out, Dissociate{assoc_id});
  return out;
}

Bytes encode_heartbeat() {
  Bytes out;
  encode_header(out, Heartbeat{});
  return out;
}

// ---------------------------------------------------------------- decoders

CodecResult<std::optional<DecodedHeader>> decode_header(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  if (b[0] != kVersion) {
    return fail(CodecErrorKind::UnknownVersion, fmt::format("unknown TUIC version 0x{:02x}, expected 0x05", b[0]));
  }
  if (b.size() < 2) return std::nullopt;
  switch (b[1]) {
    case static_cast<std::uint8_t>(CommandType::Authenticate): {
      if (b.size() < kAuthenticateSize) return std::nullopt;
      Authenticate auth;
      std::memcpy(auth.uuid.bytes.data(), b.data() + 2, 16);
      std::memcpy(auth.token.data(), b.data() + 18, 32);
      return DecodedHeader{auth, kAuthenticateSize};
    }
    case static_cast<std::uint8_t>(CommandType::Connect): {
      auto parsed = parse_address(b, kCommandHead);
      if (!parsed) return std::unexpected(parsed.error());
      if (!*parsed) return std::nullopt;
      if ((*parsed)->address.is_none()) {
        return fail(CodecErrorKind::MissingAddress, "connect command without an address");
      }
      return DecodedHeader{Connect{std::move((*parsed)->address)}, (*parsed)->end};
    }
    case static_cast<std::uint8_t>(CommandType::Packet): {
      if (b.size() < kPacketFixed) return std::nullopt;
      Packet p;
      p.assoc_id = get_u16(b, 2);
      p.pkt_id = get_u16(b, 4);
      p.frag_total = b[6];
      p.frag_id = b[7];
      p.size = get_u16(b, 8);
      if (p.frag_total == 0) return fail(CodecErrorKind::BadFragment, "packet command with a fragment total of 0");
      if (p.frag_id >= p.frag_total) {
        return fail(CodecErrorKind::BadFragment,
                    fmt::format("fragment id {} not below the fragment total {}", p.frag_id, p.frag_total));
      }
      auto parsed = parse_address(b, kPacketFixed);
      if (!parsed) return std::unexpected(parsed.error());
      if (!*parsed) return std::nullopt;
      p.address = std::move((*parsed)->address);
      return DecodedHeader{std::move(p), (*parsed)->end};
    }
    case static_cast<std::uint8_t>(CommandType::Dissociate):
      if (b.size() < kDissociateSize) return std::nullopt;
      return DecodedHeader{Dissociate{get_u16(b, 2)}, kDissociateSize};
    case static_cast<std::uint8_t>(CommandType::Heartbeat):
      return DecodedHeader{Heartbeat{}, kHeartbeatSize};
    default:
      return fail(CodecErrorKind::UnknownCommand, fmt::format("unknown TUIC command 0x{:02x}", b[1]));
  }
}

CodecResult<DatagramCommand> decode_datagram(std::span<const std::uint8_t> datagram) {
  auto header = decode_header(datagram);
  if (!header) return std::unexpected(header.error());
  if (!*header) return fail(CodecErrorKind::Truncated, truncated_text("datagram", datagram));
  DatagramCommand out{std::move((*header)->command), {}};
  std::size_t end = (*header)->length;
  if (const auto* p = std::get_if<Packet>(&out.command)) {
    if (datagram.size() - end < p->size) {
      return fail(CodecErrorKind::Truncated,
                  fmt::format("datagram ends inside a packet command: {} of its {} payload bytes",
                              datagram.size() - end, p->size));
    }
    out.payload = datagram.subspan(end, p->size);
    end += p->size;
  }
  if (end != datagram.size()) {
    return fail(CodecErrorKind::TrailingBytes,
                fmt::format("the datagram goes on for {} bytes after its {} command", datagram.size() - end,
                            command_name(command_type(out.command))));
  }
  return out;
}

void CommandReader::append(std::span<const std::uint8_t> bytes) {
  // What was taken is let go before the buffer grows again.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

CodecResult<std::optional<CommandReader::Frame>> CommandReader::next() {
  if (error_) return std::unexpected(*error_);
  const std::span<const std::uint8_t> rest = std::span(buffer_).subspan(offset_);
  auto header = decode_header(rest);
  if (!header) {
    error_ = header.error();
    return std::unexpected(*error_);
  }
  if (!*header) return std::nullopt;
  std::size_t end = (*header)->length;
  Frame frame{std::move((*header)->command), {}};
  if (const auto* p = std::get_if<Packet>(&frame.command)) {
    if (rest.size() - end < p->size) return std::nullopt;
    frame.payload.assign(rest.begin() + static_cast<std::ptrdiff_t>(end),
                         rest.begin() + static_cast<std::ptrdiff_t>(end + p->size));
    end += p->size;
  }
  offset_ += end;
  return frame;
}

CodecResult<void> CommandReader::finish() const {
  if (error_) return std::unexpected(*error_);
  if (buffered() == 0) return {};
  return fail(CodecErrorKind::Truncated, truncated_text("stream", std::span(buffer_).subspan(offset_)));
}

Bytes CommandReader::take_rest() {
  Bytes rest(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), buffer_.end());
  buffer_.clear();
  offset_ = 0;
  return rest;
}

// ---------------------------------------------------------------- fragments

CodecResult<FragmentPlan> plan_fragments(std::size_t address_size, std::size_t payload_size, std::size_t max_size) {
  FragmentPlan plan;
  plan.first_header = kPacketFixed + address_size;
  plan.other_header = kPacketFixed + 1;
  if (max_size < plan.first_header) {
    return fail(CodecErrorKind::TooLarge,
                fmt::format("a command of at most {} bytes cannot hold the {}-byte packet header", max_size,
                            plan.first_header));
  }
  plan.first_payload = std::min(max_size - plan.first_header, kMaxFragmentPayload);
  plan.other_payload = std::min(max_size - plan.other_header, kMaxFragmentPayload);
  if (payload_size == 0) {
    plan.count = 1;
    return plan;
  }
  if (plan.first_payload == 0) {
    return fail(CodecErrorKind::TooLarge,
                fmt::format("a command of at most {} bytes leaves no room for payload after the {}-byte packet header",
                            max_size, plan.first_header));
  }
  std::size_t count = 1;
  if (payload_size > plan.first_payload) {
    // The others' room is never smaller: their header has the 1-byte none.
    count += (payload_size - plan.first_payload + plan.other_payload - 1) / plan.other_payload;
  }
  if (count > kMaxFragments) {
    return fail(CodecErrorKind::TooLarge,
                fmt::format("a packet of {} bytes needs {} fragments of commands of at most {} bytes, over 255",
                            payload_size, count, max_size));
  }
  plan.count = static_cast<std::uint8_t>(count);
  return plan;
}

CodecResult<std::vector<Bytes>> fragment_packet(std::uint16_t assoc_id, std::uint16_t pkt_id, const Address& address,
                                                std::span<const std::uint8_t> payload, std::size_t max_size) {
  auto plan = plan_fragments(address.encoded_size(), payload.size(), max_size);
  if (!plan) return std::unexpected(plan.error());
  std::vector<Bytes> out;
  out.reserve(plan->count);
  std::size_t at = 0;
  for (std::uint8_t i = 0; i < plan->count; ++i) {
    const std::size_t room = i == 0 ? plan->first_payload : plan->other_payload;
    const auto part = payload.subspan(at, std::min(room, payload.size() - at));
    at += part.size();
    auto command = encode_packet(assoc_id, pkt_id, plan->count, i, i == 0 ? address : Address{}, part);
    if (!command) return std::unexpected(command.error());
    out.push_back(std::move(*command));
  }
  return out;
}

// ---------------------------------------------------------------- reassembly

CodecResult<std::optional<ReassembledPacket>> Reassembly::accept(const Packet& header,
                                                                 std::span<const std::uint8_t> payload,
                                                                 Clock::time_point now) {
  if (header.frag_total == 0) return fail(CodecErrorKind::BadFragment, "packet command with a fragment total of 0");
  if (header.frag_id >= header.frag_total) {
    return fail(CodecErrorKind::BadFragment,
                fmt::format("fragment id {} not below the fragment total {}", header.frag_id, header.frag_total));
  }
  if (payload.size() != header.size) {
    return fail(CodecErrorKind::BadFragment,
                fmt::format("fragment size field {} but {} bytes of payload", header.size, payload.size()));
  }
  const Key key{header.assoc_id, header.pkt_id};
  auto it = entries_.find(key);
  if (it != entries_.end() && (header.frag_total == 1 || it->second.total != header.frag_total)) {
    // The packet id came round again while an older packet was still
    // missing fragments: that one will not complete.
    ++stats_.replaced;
    erase(it);
    it = entries_.end();
  }
  if (header.frag_total == 1) {
    return ReassembledPacket{header.assoc_id, header.pkt_id, header.address, Bytes(payload.begin(), payload.end())};
  }
  if (payload.size() > limits_.max_buffered_bytes) {
    return fail(CodecErrorKind::Refused, fmt::format("fragment of {} bytes over the reassembly's {}-byte cap",
                                                     payload.size(), limits_.max_buffered_bytes));
  }
  if (it != entries_.end() && it->second.fragments[header.frag_id]) {
    ++stats_.duplicates;
    return std::nullopt;
  }
  if (it == entries_.end()) {
    while (entries_.size() >= std::max<std::size_t>(limits_.max_pending, 1) && evict_oldest(nullptr)) {
    }
    Entry entry;
    entry.started = now;
    entry.order = next_order_++;
    entry.total = header.frag_total;
    entry.fragments.resize(header.frag_total);
    by_order_.emplace(entry.order, key);
    it = entries_.emplace(key, std::move(entry)).first;
  }
  while (buffered_ + payload.size() > limits_.max_buffered_bytes && evict_oldest(&key)) {
  }
  if (buffered_ + payload.size() > limits_.max_buffered_bytes) {
    // Only this packet is left and it alone is over the cap.
    ++stats_.evicted;
    erase(it);
    return fail(CodecErrorKind::Refused, fmt::format("packet {} of association {} over the reassembly's {}-byte cap",
                                                     header.pkt_id, header.assoc_id, limits_.max_buffered_bytes));
  }
  Entry& entry = it->second;
  entry.fragments[header.frag_id].emplace(payload.begin(), payload.end());
  if (header.frag_id == 0) entry.address = header.address;
  ++entry.received;
  entry.bytes += payload.size();
  buffered_ += payload.size();
  if (entry.received < entry.total) return std::nullopt;
  ReassembledPacket packet{header.assoc_id, header.pkt_id, std::move(entry.address), {}};
  packet.payload.reserve(entry.bytes);
  for (const auto& f : entry.fragments) packet.payload.insert(packet.payload.end(), f->begin(), f->end());
  erase(it);
  return packet;
}

std::size_t Reassembly::collect_garbage(Clock::duration lifetime, Clock::time_point now) {
  std::size_t dropped = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (now - it->second.started > lifetime) {
      erase(it);
      ++dropped;
    }
    it = next;
  }
  stats_.expired += dropped;
  return dropped;
}

std::size_t Reassembly::drop_association(std::uint16_t assoc_id) {
  std::size_t dropped = 0;
  auto it = entries_.lower_bound(Key{assoc_id, 0});
  while (it != entries_.end() && it->first.first == assoc_id) {
    auto next = std::next(it);
    erase(it);
    ++dropped;
    it = next;
  }
  return dropped;
}

void Reassembly::erase(std::map<Key, Entry>::iterator it) {
  buffered_ -= it->second.bytes;
  by_order_.erase(it->second.order);
  entries_.erase(it);
}

bool Reassembly::evict_oldest(const Key* keep) {
  for (const auto& [order, key] : by_order_) {
    if (keep != nullptr && key == *keep) continue;
    ++stats_.evicted;
    erase(entries_.find(key));
    return true;
  }
  return false;
}

}  // namespace vexo::engine::proxy::tuic::codec
